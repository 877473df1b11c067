// Keyring work that never holds its caller longer than a bound.
//
// The steps of one pass (libsecret's and GDBus's synchronous calls, each given
// the pass's GCancellable) run on a thread of their own that nobody joins. The
// caller waits for them to finish, for the bound to pass or for a cancel,
// whichever comes first; on giving up it cancels the GCancellable and returns
// at once, and the thread ends whenever GLib and the keyring let it. What the
// two share lives as long as either needs it (reference counted), so an answer
// that comes late, or never, touches nothing freed; the steps hand their
// result over through objects they own a share of, and the caller reads it
// only when they finished.
//
// Used by the protector at start-up (secret_protector.cpp) and by the
// uninstaller's removal of the keys (identity_key_removal.cpp); the steps they
// run are secret_service.hpp's.
#pragma once

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/secret_protector.hpp"

namespace platform::keyring {

namespace detail {
// The lock and the wake-up that a stop shares with every pass run under it.
struct StopShared {
  std::mutex mutex;
  std::condition_variable woken;
  bool cancelled = false;
};
struct PassState;
}  // namespace detail

// Ends every pass run under it, the ones under way at once and later ones
// before they start. Any thread; idempotent.
class Stop {
 public:
  void cancel() noexcept;
  bool cancelled() const noexcept;
  const std::shared_ptr<detail::StopShared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<detail::StopShared> shared_ = std::make_shared<detail::StopShared>();
};

// How a pass ended.
enum class PassEnd {
  Finished,          // the steps returned; their result is complete
  NoAnswer,          // the keyring's answers took longer than the bound
  PromptUnanswered,  // an unlock prompt stayed unanswered for its bound (it stays with the keyring)
  Cancelled,         // the stop was cancelled
};

// What the steps see: the cancellable for every call, and the unlock prompt.
class Steps {
 public:
  explicit Steps(std::shared_ptr<detail::PassState> state) : state_(std::move(state)) {}
  GCancellable* cancellable() const noexcept;
  // True once the caller gave up: start nothing new.
  bool given_up() const noexcept;
  // Shows the keyring's prompt at `prompt_path` and waits for its answer; the
  // time it is on screen counts against the prompt bound, not the answers'.
  // When the caller gives up, the prompt stays with the keyring and this
  // thread goes on waiting for its answer (nobody waits for this thread).
  // Returns the prompt's result, or nullptr when it was dismissed (by the
  // user) or failed (`cause` then says why when the keyring did).
  GVariant* prompt(SecretService* service, const char* prompt_path, std::string& cause);

 private:
  void mark_prompt(bool on) noexcept;
  std::shared_ptr<detail::PassState> state_;
};

// Runs `steps` on a thread of its own under `stop`, within `bounds`.
// `prompt_shown`, when set, is called on the caller's thread when the steps
// begin an unlock prompt. The steps must own (or share) everything they use.
PassEnd run(Stop& stop, const KeyringBounds& bounds, std::function<void(Steps&)> steps,
            const std::function<void()>& prompt_shown = {});

}  // namespace platform::keyring
