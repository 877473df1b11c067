// The clipboard thread's listener: the commands of the controller and the
// reports of local copies, over a desktop clipboard backend that owns the
// thread. Everything here runs on the backend's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clipboard/clipboard.hpp"
#include "network/seen_ids.hpp"
#include "platform/clipboard.hpp"
#include "platform/virtual_files.hpp"
#include "protocol/manifest.hpp"

namespace clipboard {

inline constexpr std::uint8_t CLIPBOARD_READ_RETRIES = 4;
inline constexpr std::chrono::milliseconds CLIPBOARD_RETRY_DELAY{25};
// How often a finished transfer is looked for when files are handed out only
// once complete.
inline constexpr std::chrono::milliseconds CLIPBOARD_COMPLETE_CHECK{100};
// The longest name of a pasted file or folder in UTF-16 units, and of one
// component in bytes.
inline constexpr std::size_t MAX_PASTED_PATH_UNITS = 259;
inline constexpr std::size_t MAX_PASTED_NAME_BYTES = 255;

// Keeps the listener from reporting what it wrote itself.
class EchoGuard {
 public:
  explicit EchoGuard(std::optional<std::uint32_t> recorded = std::nullopt) : recorded_sequence(recorded) {}

  // False when `sequence` was already handled; otherwise records it, forgets
  // the digests of the last change and returns true.
  bool note_sequence(std::uint32_t sequence);
  // Records `content` as seen; true when it is at most 32,768 bytes and not
  // what this thread just wrote. Forgets the written digest in every case.
  bool should_send(std::string_view content);
  // Records an own write of `event_id`; false (nothing changes) when that id
  // was written before.
  bool remember_written(std::string_view event_id, std::string_view content);
  // True when the clipboard is still at `sequence` and holds `text`.
  bool already_current(std::uint32_t sequence, std::string_view text) const;
  // True when `content` is the last content seen or written, whatever has
  // happened to the sequence number since (a clipboard manager taking over
  // what was there).
  bool repeats_last(std::string_view content) const;

  network::session::SeenMessageIds seen_ids;
  std::optional<std::string> written_digest;
  std::optional<std::string> seen_digest;
  std::optional<std::uint32_t> recorded_sequence;
  std::optional<std::string> last_digest;
};

// Checks the entries of received files before they are offered for pasting:
// 1 to 100,000 entries, each path passing the relative-path rule and at most
// 259 UTF-16 units with no component over 255 bytes, no path twice, folders
// of size 0.
bool check_pasted_entries(const std::vector<platform::PasteEntry>& entries);

// An incoming transfer as the mount of pasted files reads it, and the entries
// it offers (in manifest order).
std::shared_ptr<platform::PasteSource> paste_source(std::shared_ptr<files::ProgressiveReceive> receive);
std::vector<platform::PasteEntry> paste_entries(const protocol::Manifest& manifest);

// Lets go of the transfers of earlier pastes on a thread of its own, one after
// another in the order they were handed over. The last holder of a transfer
// removes its staging folder, which takes seconds for many files on a busy
// disk, and the clipboard thread must go on answering paste requests
// meanwhile. The thread starts with the first transfer handed over; when it
// cannot start, the transfer is let go where it was handed over. Destroying
// this lets go of everything still queued before it returns, so a stop leaves
// no folder half removed.
class PasteRelease {
 public:
  PasteRelease() = default;
  ~PasteRelease();
  PasteRelease(const PasteRelease&) = delete;
  PasteRelease& operator=(const PasteRelease&) = delete;

  void release(std::shared_ptr<files::ProgressiveReceive> receive);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::shared_ptr<files::ProgressiveReceive>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

class ClipboardListener final : public platform::ClipboardHost {
 public:
  // `mount` absent: received files go on the clipboard only once complete,
  // as paths into their staging folder.
  ClipboardListener(platform::ClipboardBackend& backend, runtime::Receiver<ClipboardCommand> commands,
                    runtime::Sender<ClipboardEvent> events, std::shared_ptr<std::atomic<bool>> events_dropped,
                    std::unique_ptr<platform::PasteMount> mount);
  ~ClipboardListener() override;

  void on_clipboard_changed() override;
  void on_retry_due() override;
  void on_check_due() override;
  void on_wake() override;
  void on_resumed() override;
  void on_read_done(platform::ClipboardData data) override;
  void on_stopping() override;

 private:
  enum class Reading { None, Content, Files };
  struct OwnFiles {
    std::shared_ptr<files::ProgressiveReceive> receive;
    std::string origin;
    std::string folder;     // its folder in the mount, when mounted
    bool waiting = false;   // not yet on the clipboard: waits for completion
    std::uint32_t sequence = 0;
  };

  void drain();
  void handle(ClipboardCommand::OfferVirtualFiles& c);
  void handle_offer(ClipboardCommand::OfferVirtualFiles& c);
  void handle(ClipboardCommand::SetEnabled& c);
  void handle(ClipboardCommand::WriteText& c);
  void handle(ClipboardCommand::ReadFiles& c);

  void start_content_read();
  void start_files_read();
  void content_read_done(platform::ClipboardData data);
  void files_read_done(platform::ClipboardData data);
  void read_failed();
  void record_clear(std::uint32_t sequence);
  void decide(std::uint32_t sequence, std::string_view content, bool manager_owned, ClipboardEvent event);
  void report(ClipboardEvent event, bool counts);
  bool place_files(const std::vector<std::string>& paths, const std::string& origin);
  void drop_own();
  void release_own();

  platform::ClipboardBackend& backend_;
  // First, so that it goes last: whatever is let go below is let go there.
  PasteRelease release_;
  runtime::Receiver<ClipboardCommand> commands_;
  runtime::Sender<ClipboardEvent> events_;
  std::shared_ptr<std::atomic<bool>> events_dropped_;
  std::unique_ptr<platform::PasteMount> mount_;

  EchoGuard echo_guard_;
  bool sync_enabled_ = false;
  std::uint8_t retries_ = 0;
  std::optional<OwnFiles> own_;

  Reading reading_ = Reading::None;
  std::uint32_t read_sequence_ = 0;
  bool content_wanted_ = false;
  int files_restarts_ = 0;
  std::optional<runtime::OneshotSender<Result<CopiedFiles>>> files_reply_;
};

// Starts `backend`'s thread serving a listener; the handle stops it. `mount`
// as for ClipboardListener. Failure: UserErrorKind::Permission.
Result<ClipboardWorker> start_clipboard_worker(std::unique_ptr<platform::ClipboardBackend> backend,
                                               std::unique_ptr<platform::PasteMount> mount,
                                               runtime::Sender<ClipboardEvent> events);

}  // namespace clipboard
