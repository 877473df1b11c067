// Keyring passes on a thread of their own, waited for within bounds.
// libsecret's prompt-by-path call belongs to the part of its interface it
// marks as open to change (it has been the same since it was added).
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "platform/linux/keyring_pass.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_name.hpp"

namespace platform::keyring {

using Clock = std::chrono::steady_clock;

namespace detail {

// Shared by the caller and the steps' thread; the flags and times are
// guarded by stop->mutex.
struct PassState {
  PassState() = default;
  PassState(const PassState&) = delete;
  PassState& operator=(const PassState&) = delete;
  ~PassState() { g_object_unref(cancellable); }

  std::shared_ptr<StopShared> stop;
  GCancellable* cancellable = g_cancellable_new();
  std::function<void(Steps&)> steps;  // touched by the steps' thread only once it started
  bool finished = false;
  bool given_up = false;
  bool in_prompt = false;
  Clock::duration answers_spent{};  // before phase_began, outside prompts
  Clock::time_point phase_began = Clock::now();
};

}  // namespace detail

void Stop::cancel() noexcept {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->cancelled = true;
  }
  shared_->woken.notify_all();
}

bool Stop::cancelled() const noexcept {
  std::lock_guard lock(shared_->mutex);
  return shared_->cancelled;
}

GCancellable* Steps::cancellable() const noexcept { return state_->cancellable; }

bool Steps::given_up() const noexcept {
  std::lock_guard lock(state_->stop->mutex);
  return state_->given_up;
}

void Steps::mark_prompt(bool on) noexcept {
  {
    std::lock_guard lock(state_->stop->mutex);
    const auto now = Clock::now();
    if (!state_->in_prompt) state_->answers_spent += now - state_->phase_began;
    state_->in_prompt = on;
    state_->phase_began = now;
  }
  state_->stop->woken.notify_all();
}

namespace {

struct PromptWait {
  GAsyncResult* result = nullptr;
};

void on_prompt_done(GObject*, GAsyncResult* result, gpointer wait) {
  static_cast<PromptWait*>(wait)->result = G_ASYNC_RESULT(g_object_ref(result));
}

}  // namespace

GVariant* Steps::prompt(SecretService* service, const char* prompt_path, std::string& cause) {
  if (given_up()) return nullptr;
  mark_prompt(true);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // The prompt is never dismissed from here: a keyring daemon may end when a
  // client dismisses a prompt that is on screen (gnome-keyring 42 aborts).
  // A caller that gives up stops waiting; this thread, which nobody waits
  // for, keeps the answer's slot until the keyring answers (the user may
  // still answer, or the process ends first).
  PromptWait wait;
  secret_service_prompt_at_dbus_path(service, prompt_path, nullptr, nullptr, on_prompt_done, &wait);
  while (wait.result == nullptr) g_main_context_iteration(context, TRUE);
  GError* error = nullptr;
  GVariant* answer = secret_service_prompt_at_dbus_path_finish(service, wait.result, &error);
  if (error != nullptr) {
    cause = error->message;
    g_error_free(error);
  }
  g_object_unref(wait.result);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  mark_prompt(false);
  return answer;
}

PassEnd run(Stop& stop, const KeyringBounds& bounds, std::function<void(Steps&)> steps,
            const std::function<void()>& prompt_shown) {
  const std::shared_ptr<detail::StopShared>& shared = stop.shared();
  auto state = std::make_shared<detail::PassState>();
  state->stop = shared;
  state->steps = std::move(steps);
  {
    std::lock_guard lock(shared->mutex);
    if (shared->cancelled) return PassEnd::Cancelled;
    state->phase_began = Clock::now();
  }
  try {
    std::thread([state] {
      name_this_thread("wf-keyring");
      {
        Steps view(state);
        state->steps(view);
        state->steps = nullptr;  // what the steps own goes here, on their thread
      }
      {
        std::lock_guard lock(state->stop->mutex);
        state->finished = true;
      }
      state->stop->woken.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return PassEnd::NoAnswer;
  }

  std::unique_lock lock(shared->mutex);
  bool prompt_told = false;
  for (;;) {
    if (state->finished) return PassEnd::Finished;
    const auto now = Clock::now();
    Clock::time_point deadline;
    PassEnd end = PassEnd::Finished;
    if (shared->cancelled) {
      end = PassEnd::Cancelled;
    } else if (state->in_prompt) {
      deadline = state->phase_began + bounds.prompt;
      if (now >= deadline) end = PassEnd::PromptUnanswered;
    } else {
      deadline = state->phase_began + (bounds.answers - state->answers_spent);
      if (now >= deadline) end = PassEnd::NoAnswer;
    }
    if (end != PassEnd::Finished) {
      state->given_up = true;
      lock.unlock();
      g_cancellable_cancel(state->cancellable);
      return end;
    }
    if (state->in_prompt && !prompt_told && prompt_shown) {
      prompt_told = true;
      lock.unlock();
      prompt_shown();
      lock.lock();
      continue;
    }
    shared->woken.wait_until(lock, deadline);
  }
}

}  // namespace platform::keyring
