#include "application/stop_bound.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include "database/database.hpp"
#include "runtime/log.hpp"

namespace application {

namespace {

constexpr std::string_view kLogTarget = "gromwellcap_sorn::application";
// How long a store operation under way may still take once the bound has
// passed.
constexpr std::chrono::milliseconds kStoreCloseWait{500};
// How long the end waits for the stores to close and its line to be written
// before the process ends regardless.
constexpr std::chrono::milliseconds kLastStepWait{1000};

}  // namespace

struct BoundedStop::State {
  std::chrono::milliseconds limit;
  std::mutex mutex;
  std::optional<Handle> handle;
  bool begun = false;

  std::string_view controller() {
    std::lock_guard lock(mutex);
    if (!handle) return "not started";
    return handle->stopped_flag.borrow().get() ? "stopped" : "still running";
  }
};

namespace {

// The end's last step: it closes the stores and writes the log line. Closing
// the stores and writing the log take locks that other threads hold, and a
// write can wait for ever on a reader that does not read (a pipe nobody
// empties holds the thread that writes to it, with its stream's lock): a
// thread of its own does both, and the end waits for it only so long. That
// thread is made when the stop begins and waits there until the bound has
// passed: making a thread can itself take seconds on a busy machine (over two
// were seen while the toolkit was still starting), and the end waits for
// nothing it does not bound.
struct LastStep {
  std::binary_semaphore go{0};
  std::binary_semaphore done{0};
  // Whether its thread was made; without one the process ends without it.
  std::atomic<bool> present{false};
};

void write_last_step(BoundedStop::State& state) {
  const std::string_view controller = state.controller();
  const std::size_t left_open = database::close_open_stores(kStoreCloseWait);
  logging::warn(kLogTarget, "The stop did not finish in order in time; Wickerfrond ends now",
                {{"waited_ms", state.limit.count()}, {"controller", controller}, {"stores_left_open", left_open}});
}

// The end, once the bound has passed. Nothing here takes a lock that another
// thread can hold, makes a thread, nor flushes a stream: every line the
// program writes was flushed as it was written.
[[noreturn]] void end_now(LastStep& last) {
  if (last.present.load()) {
    last.go.release();
    (void)last.done.try_acquire_for(kLastStepWait);
  }
  std::_Exit(1);
}

}  // namespace

BoundedStop::BoundedStop(std::chrono::milliseconds limit) : state_(std::make_shared<State>()) {
  state_->limit = limit;
}

void BoundedStop::attach(const Handle& handle) {
  std::lock_guard lock(state_->mutex);
  state_->handle = handle;
  if (state_->begun) state_->handle->stop_token.cancel();
}

void BoundedStop::begin() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->begun) return;
    state_->begun = true;
    if (state_->handle) state_->handle->stop_token.cancel();
  }
  const auto until = std::chrono::steady_clock::now() + state_->limit;
  auto last = std::make_shared<LastStep>();
  // The last step's thread is made first: the bound may pass while the
  // timer's is still being made, and the end then finds it there.
  try {
    std::thread([state = state_, last] {
      last->go.acquire();
      write_last_step(*state);
      last->done.release();
    }).detach();
    last->present.store(true);
  } catch (...) {
    // No thread for the last step: the process ends without it.
  }
  // Never joined: in time, the process ends before it wakes.
  std::thread([last, until] {
    std::this_thread::sleep_until(until);
    end_now(*last);
  }).detach();
}

}  // namespace application
