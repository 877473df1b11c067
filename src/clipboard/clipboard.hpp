// The clipboard worker as the application controller sees it: the handle of
// the clipboard thread, its requests and its reports, and the request calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runtime/awaitable.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/oneshot.hpp"

namespace files {
class ProgressiveReceive;
}

namespace clipboard {

inline constexpr std::size_t CLIPBOARD_COMMAND_CAPACITY = 32;
inline constexpr std::size_t CLIPBOARD_EVENT_CAPACITY = 256;
// The largest text reported as a local copy or written for a peer, in UTF-8 bytes.
inline constexpr std::size_t MAX_CLIPBOARD_TEXT_BYTES = 32768;

// The clipboard's current file list with its sequence number.
struct CopiedFiles {
  std::uint32_t sequence = 0;
  std::vector<std::string> paths;
};

struct ClipboardCommand {
  // Puts received files on the clipboard; 255 placed, 4 not placed, 9 sync
  // off or the clipboard changed since `expected_sequence`.
  struct OfferVirtualFiles {
    std::string origin;
    std::shared_ptr<files::ProgressiveReceive> receive;
    runtime::OneshotSender<std::uint8_t> reply;
    std::uint32_t expected_sequence = 0;
  };
  // Turns reading the clipboard on or off; always answered.
  struct SetEnabled {
    bool enabled = false;
    runtime::OneshotSender<std::monostate> reply;
  };
  // Writes a peer's text; 255 written or already present, 4 clipboard busy,
  // 9 sync off.
  struct WriteText {
    std::string event_id;
    std::string text;
    runtime::OneshotSender<std::uint8_t> reply;
  };
  // Reads the clipboard's file list; error 4 unreadable, 8 over a limit.
  struct ReadFiles {
    runtime::OneshotSender<Result<CopiedFiles>> reply;
  };

  std::variant<OfferVirtualFiles, SetEnabled, WriteText, ReadFiles> value;
};

struct ClipboardEvent {
  struct LocalText {
    std::string event_id;
    std::string text;
  };
  struct Resumed {};
  struct Unreadable {};
  struct LocalFiles {
    std::string event_id;
    std::vector<std::string> paths;
    std::uint32_t sequence = 0;
  };
  struct Cleared {};

  std::variant<LocalText, Resumed, Unreadable, LocalFiles, Cleared> value;
};

// The handle of the clipboard thread. Destroying it stops and joins the thread.
class ClipboardWorker {
 public:
  ClipboardWorker(runtime::Sender<ClipboardCommand> commands, std::shared_ptr<std::atomic<bool>> events_dropped,
                  std::function<bool()> wake, std::function<void()> stop);
  ClipboardWorker(ClipboardWorker&&) noexcept = default;
  ClipboardWorker& operator=(ClipboardWorker&&) noexcept;
  ~ClipboardWorker();

  // Queues a command (waiting for room) and wakes the thread. Errors: State
  // when the queue is closed, Permission when the wake could not be posted.
  runtime::Task<VoidResult> submit(ClipboardCommand command);

  // Reads and clears the flag the thread sets when it had to drop a copy.
  bool take_events_dropped() { return events_dropped_->exchange(false); }

 private:
  void shut_down();

  runtime::Sender<ClipboardCommand> commands_;
  std::shared_ptr<std::atomic<bool>> events_dropped_;
  std::function<bool()> wake_;
  std::function<void()> stop_;
};

// The clipboard's file list. Errors: State (worker gone), Permission (no wake
// or no reply), or the worker's own error.
runtime::Task<Result<CopiedFiles>> request_copied_files(ClipboardWorker& worker);
// Turns sync on or off: 255 done, 9 the queue is closed, 4 no wake or no reply.
runtime::Task<std::uint8_t> request_set_enabled(ClipboardWorker& worker, bool enabled);
// Writes one text once: the worker's reply, 9 when the queue is closed or the
// reply slot was dropped, 4 when the wake could not be posted.
runtime::Task<std::uint8_t> request_write_text(ClipboardWorker& worker, std::string event_id, std::string text);
// Offers received files, up to four tries while the clipboard is busy (waits
// of 0, 25, 50 and 100 ms before the tries): 255 placed, 9 queue closed or
// reply dropped, 4 no wake or busy four times, or the worker's reply.
runtime::Task<std::uint8_t> request_offer_virtual_files(ClipboardWorker& worker, runtime::Clock& clock,
                                                        std::string origin,
                                                        std::shared_ptr<files::ProgressiveReceive> receive,
                                                        std::uint32_t expected_sequence);

}  // namespace clipboard
