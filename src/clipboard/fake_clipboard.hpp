// A clipboard worker without a display, for tests and the headless harness:
// it answers every command from a script of replies, remembers what it was
// asked to write, and reports local copies on request.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/clipboard.hpp"

namespace clipboard {

class FakeClipboard {
 public:
  // What the double answers and what it has seen. Guarded by `mutex`.
  struct Script {
    bool sync_enabled = false;
    std::vector<bool> set_enabled_requests;
    std::vector<std::pair<std::string, std::string>> written;  // event id, text
    int busy_writes = 0;                   // replies of 4 before a write succeeds
    std::optional<std::uint8_t> write_reply;  // forced reply to every write
    std::optional<UserErrorKind> read_files_error;
    CopiedFiles files;
    std::vector<std::uint8_t> offer_replies;  // answered in order, then offer_reply
    std::uint8_t offer_reply = status::from_kind(UserErrorKind::State);
    int offer_requests = 0;
    std::shared_ptr<files::ProgressiveReceive> offered;  // the receive of the last offer placed
    bool wake_fails = false;
    bool ignore_set_enabled = false;       // drops the reply of SetEnabled
    int read_files_requests = 0;
  };

  explicit FakeClipboard(runtime::Executor executor);

  // Starts the double's command loop; the returned handle is the worker.
  ClipboardWorker start(runtime::Sender<ClipboardEvent> events);

  // A text copied on this machine: reported as LocalText while sync is on;
  // a full event queue sets the dropped flag. False when nothing was queued.
  bool copy(std::string text);
  // Queues any report as the thread would (without waiting).
  bool report(ClipboardEvent event);

  // Called with each text written for a peer (from the runtime's thread).
  std::function<void(const std::string&)> on_write;
  // Called with the receive of each offer of received files that is placed.
  std::function<void(const std::shared_ptr<files::ProgressiveReceive>&)> on_offer;

  template <class F>
  auto with_script(F&& f) {
    std::lock_guard lock(mutex_);
    return f(script_);
  }

 private:
  runtime::Executor executor_;
  std::mutex mutex_;
  Script script_;
  std::optional<runtime::Sender<ClipboardEvent>> events_;
  std::shared_ptr<std::atomic<bool>> events_dropped_ = std::make_shared<std::atomic<bool>>(false);

  runtime::Task<void> serve(runtime::Receiver<ClipboardCommand> commands);
};

}  // namespace clipboard
