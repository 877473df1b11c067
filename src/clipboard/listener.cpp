/*
 * Implements the clipboard thread's listener declared in listener.hpp. Backend callbacks (changes,
 * retries, completion checks, finished reads) and commands drained from the controller's channel
 * all run here and share one read slot, `reading_`. A files read for the controller takes
 * precedence: a content read it interrupts is remembered in `content_wanted_` and run again after
 * the answer. EchoGuard keeps the sequence number and SHA-256 digests that stop own writes and
 * handled changes from being reported. Files offered for pasting are held in `own_` and are let go
 * through PasteRelease's thread. start_clipboard_worker ties one backend and one listener together
 * behind the worker handle.
 */
#include "clipboard/listener.hpp"

#include <set>
#include <system_error>
#include <utility>

#include "clipboard/file_list.hpp"
#include "files/path_rule.hpp"
#include "files/progressive.hpp"
#include "protocol/rules.hpp"
#include "runtime/random.hpp"

namespace clipboard {

// ---- EchoGuard ----

bool EchoGuard::note_sequence(std::uint32_t sequence) {
  // A sequence already recorded is a change already handled or one this thread wrote, so its
  // digests are left as they are.
  if (recorded_sequence == sequence) return false;
  recorded_sequence = sequence;
  written_digest.reset();
  seen_digest.reset();
  return true;
}

bool EchoGuard::should_send(std::string_view content) {
  const std::string digest = protocol::sha256_hex(content);
  // Content over the limit is not sent, but its digest is still recorded as seen and last.
  const bool send = content.size() <= MAX_CLIPBOARD_TEXT_BYTES && written_digest != digest;
  seen_digest = digest;
  last_digest = digest;
  written_digest.reset();
  return send;
}

bool EchoGuard::remember_written(std::string_view event_id, std::string_view content) {
  // A duplicate event id leaves every digest and the sequence untouched.
  if (!seen_ids.insert(event_id)) return false;
  const std::string digest = protocol::sha256_hex(content);
  seen_digest = digest;
  written_digest = digest;
  last_digest = digest;
  return true;
}

bool EchoGuard::already_current(std::uint32_t sequence, std::string_view text) const {
  // Lets WriteText skip a write when the clipboard has not changed since it was recorded and
  // already shows this text.
  return recorded_sequence == sequence && seen_digest == protocol::sha256_hex(text);
}

bool EchoGuard::repeats_last(std::string_view content) const {
  // `last_digest` is not reset by note_sequence, so it still matches content that reappears under
  // a new sequence number.
  return last_digest == protocol::sha256_hex(content);
}

// ---- checks of pasted entries ----

bool check_pasted_entries(const std::vector<platform::PasteEntry>& entries) {
  // `seen` holds views into `entries`, valid only for this call; duplicates are exact byte
  // matches.
  if (entries.empty() || entries.size() > MAX_FILE_LIST_NAMES) return false;
  std::set<std::string_view> seen;
  for (const auto& e : entries) {
    if (!files::check_relative_path(e.relative_path)) return false;
    const auto units = files::utf16_units(e.relative_path);
    // Fewer than 1 unit means an empty path.
    if (units < 1 || static_cast<std::size_t>(units) > MAX_PASTED_PATH_UNITS) return false;
    std::size_t start = 0;
    // Splits at '/' and checks each component's byte length; `<=` also checks the part after a
    // trailing '/'. For "a/bb" the components are [0,1) and [2,4), then `start` becomes 5 and the
    // loop ends.
    while (start <= e.relative_path.size()) {
      auto end = e.relative_path.find('/', start);
      if (end == std::string::npos) end = e.relative_path.size();
      if (end - start > MAX_PASTED_NAME_BYTES) return false;
      start = end + 1;
    }
    if (!seen.insert(e.relative_path).second) return false;
    if (e.is_folder && e.size != 0) return false;
  }
  return true;
}

namespace {

// The paste side of an incoming transfer as the mount reads it.
class ReceiveSource final : public platform::PasteSource {
 public:
  explicit ReceiveSource(std::shared_ptr<files::ProgressiveReceive> receive) : receive_(std::move(receive)) {}

  std::expected<std::size_t, platform::PasteError> read_at(std::size_t index, std::uint64_t offset,
                                                          std::span<std::uint8_t> out) override {
    auto r = receive_->read_at(index, offset, out);
    if (!r) return std::unexpected(map(r.error()));
    return *r;
  }
  std::expected<void, platform::PasteError> wait_file(std::size_t index) override {
    auto r = receive_->wait_file(index);
    if (!r) return std::unexpected(map(r.error()));
    return {};
  }

 private:
  // Any error other than Failed is reported to the mount as a cancellation.
  static platform::PasteError map(files::SourceError e) {
    return e == files::SourceError::Failed ? platform::PasteError::Failed : platform::PasteError::Cancelled;
  }
  std::shared_ptr<files::ProgressiveReceive> receive_;
};

// The answer to a read of the clipboard's file list.
Result<CopiedFiles> copied_files(const platform::ClipboardData& data, std::uint32_t sequence) {
  // An unreadable clipboard answers Permission.
  if (!data.ok) return fail(UserErrorKind::Permission);
  // Any non-file format is not an error: an empty list at `sequence`.
  if (data.format != platform::ClipboardFormat::UriList && data.format != platform::ClipboardFormat::GnomeFiles)
    return CopiedFiles{sequence, {}};
  auto paths = parse_file_list(data.bytes, data.format == platform::ClipboardFormat::GnomeFiles);
  if (!paths) return fail(paths.error());
  return CopiedFiles{sequence, std::move(*paths)};
}

// Only entries without '/' are top level. Folder "/m/1" with entries "a" and "a/b" gives
// ["/m/1/a"].
std::vector<std::string> top_level_paths(const std::string& folder, const std::vector<platform::PasteEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries)
    if (e.relative_path.find('/') == std::string::npos) paths.push_back(folder + "/" + e.relative_path);
  return paths;
}

}  // namespace

std::shared_ptr<platform::PasteSource> paste_source(std::shared_ptr<files::ProgressiveReceive> receive) {
  return std::make_shared<ReceiveSource>(std::move(receive));
}

std::vector<platform::PasteEntry> paste_entries(const protocol::Manifest& manifest) {
  std::vector<platform::PasteEntry> entries;
  entries.reserve(manifest.entries.size());
  for (const auto& e : manifest.entries)
    entries.push_back({e.relative_path, e.size, e.kind == protocol::EntryKind::Directory});
  return entries;
}

// ---- PasteRelease ----

PasteRelease::~PasteRelease() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so run() sees it when woken; run() lets go of everything still queued
    // before it returns.
    stopping_ = true;
  }
  queued_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void PasteRelease::release(std::shared_ptr<files::ProgressiveReceive> receive) {
  // A null transfer is ignored.
  if (!receive) return;
  {
    std::lock_guard lock(mutex_);
    // The thread starts lazily on the first transfer, under the lock, so two calls cannot both
    // start it.
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // Returning drops this only reference held here, so the transfer is let go on the caller's
        // thread.
        return;  // no thread: `receive` is let go here
      }
    }
    queue_.push_back(std::move(receive));
  }
  queued_.notify_one();
}

void PasteRelease::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // run() returns only when the queue is empty, so a stop waits until every queued transfer has
    // been let go.
    if (queue_.empty()) return;  // stopping, and everything is let go
    auto next = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while the reference drops, so release() can go on queuing during a slow
    // staging-folder removal.
    lock.unlock();
    next.reset();
    lock.lock();
  }
}

// ---- ClipboardListener ----

ClipboardListener::ClipboardListener(platform::ClipboardBackend& backend, runtime::Receiver<ClipboardCommand> commands,
                                     runtime::Sender<ClipboardEvent> events,
                                     std::shared_ptr<std::atomic<bool>> events_dropped,
                                     std::unique_ptr<platform::PasteMount> mount)
    : backend_(backend),
      commands_(std::move(commands)),
      events_(std::move(events)),
      events_dropped_(std::move(events_dropped)),
      mount_(std::move(mount)) {}

ClipboardListener::~ClipboardListener() = default;

void ClipboardListener::on_clipboard_changed() {
  if (!sync_enabled_) return;
  // A fresh change starts the retry count over; on_retry_due keeps it.
  retries_ = 0;
  start_content_read();
}

void ClipboardListener::on_retry_due() {
  if (!sync_enabled_) return;
  start_content_read();
}

void ClipboardListener::on_resumed() { report(ClipboardEvent{ClipboardEvent::Resumed{}}, false); }

void ClipboardListener::on_wake() { drain(); }

// Releases files placed on the clipboard, so nothing refers to a mount or transfer that is going
// away.
void ClipboardListener::on_stopping() {
  backend_.kill_retry_timer();
  backend_.cancel_read();
  reading_ = Reading::None;
  files_reply_.reset();
  release_own();
}

void ClipboardListener::drain() {
  // While a files read awaits its answer, commands stay queued; files_read_done drains again after
  // replying.
  while (!files_reply_) {
    auto command = commands_.try_recv();
    if (!command) break;
    std::visit([this](auto& c) { handle(c); }, command->value);
  }
}

void ClipboardListener::handle(ClipboardCommand::OfferVirtualFiles& c) {
  // On success handle_offer moves `c.receive` into `own_`, so only a transfer that was not placed
  // is still here.
  handle_offer(c);
  // A transfer that was not placed is let go off this thread too, in case
  // this is its last holder.
  if (c.receive) release_.release(std::move(c.receive));
}

void ClipboardListener::handle_offer(ClipboardCommand::OfferVirtualFiles& c) {
  // State when sync is off, when the clipboard changed since the controller saw
  // `expected_sequence`, or when no transfer came.
  if (!sync_enabled_ || backend_.sequence() != c.expected_sequence || !c.receive) {
    c.reply.send(status::from_kind(UserErrorKind::State));
    return;
  }
  auto entries = paste_entries(c.receive->manifest());
  if (!check_pasted_entries(entries)) {
    c.reply.send(status::from_kind(UserErrorKind::Permission));
    return;
  }
  // Without a mount the offer waits at the current sequence; the reply goes out first, then one
  // check runs at once so an already complete transfer is placed without waiting for the timer.
  if (!mount_) {
    // Handed out once complete, from the staging folder.
    drop_own();
    own_ = OwnFiles{std::move(c.receive), std::move(c.origin), {}, true, backend_.sequence()};
    backend_.set_check_timer(CLIPBOARD_COMPLETE_CHECK);
    c.reply.send(status::kSuccess);
    on_check_due();
    return;
  }
  auto folder = mount_->add_offer(entries, paste_source(c.receive));
  if (!folder) {
    c.reply.send(status::from_kind(UserErrorKind::Permission));
    return;
  }
  // If the clipboard write fails, the mount folder just made is removed again.
  if (!place_files(top_level_paths(*folder, entries), c.origin)) {
    mount_->remove_offer(*folder);
    c.reply.send(status::from_kind(UserErrorKind::Permission));
    return;
  }
  // The previous offer is dropped only after the new one is on the clipboard, so a failed offer
  // keeps the old one.
  drop_own();
  own_ = OwnFiles{std::move(c.receive), std::move(c.origin), std::move(*folder), false, 0};
  c.reply.send(status::kSuccess);
}

bool ClipboardListener::place_files(const std::vector<std::string>& paths, const std::string& origin) {
  auto sequence = backend_.write_files(encode_uri_list(paths), encode_copied_files(paths), origin);
  if (!sequence) return false;
  // Recording the returned sequence makes start_content_read skip the change this write causes.
  echo_guard_.remember_written(origin, origin);
  echo_guard_.recorded_sequence = *sequence;
  return true;
}

void ClipboardListener::on_check_due() {
  // With nothing waiting, the timer is stopped and nothing else happens.
  if (!own_ || !own_->waiting) {
    backend_.set_check_timer(std::nullopt);
    return;
  }
  const auto& receive = own_->receive;
  // A cancelled transfer is dropped; drop_own also stops the timer because it is still waiting.
  if (receive->token().is_cancelled()) {
    drop_own();
    return;
  }
  // Still incomplete: the timer keeps running and checks again.
  if (!receive->is_complete()) return;
  backend_.set_check_timer(std::nullopt);
  own_->waiting = false;
  // Only while nothing else was copied since the files were accepted.
  if (!sync_enabled_ || backend_.sequence() != own_->sequence) return;
  const auto entries = paste_entries(receive->manifest());
  (void)place_files(top_level_paths(receive->staging_root(), entries), own_->origin);
}

void ClipboardListener::handle(ClipboardCommand::SetEnabled& c) {
  // Only disabling releases own files; a files read in progress is left to finish.
  if (!c.enabled) release_own();
  backend_.kill_retry_timer();
  if (reading_ == Reading::Content) {
    backend_.cancel_read();
    reading_ = Reading::None;
  }
  content_wanted_ = false;
  retries_ = 0;
  sync_enabled_ = c.enabled;
  // A new guard at the current sequence keeps what is already on the clipboard from being reported
  // after enabling.
  echo_guard_ = EchoGuard(backend_.sequence());
  c.reply.send(std::monostate{});
}

void ClipboardListener::handle(ClipboardCommand::WriteText& c) {
  if (!sync_enabled_) {
    c.reply.send(status::from_kind(UserErrorKind::State));
    return;
  }
  const std::uint32_t current = backend_.sequence();
  if (echo_guard_.already_current(current, c.text)) {
    c.reply.send(status::kSuccess);
    return;
  }
  auto sequence = backend_.write_text(c.text);
  if (!sequence) {
    c.reply.send(status::from_kind(UserErrorKind::Permission));
    return;
  }
  echo_guard_.remember_written(c.event_id, c.text);
  echo_guard_.recorded_sequence = *sequence;
  // The text replaces any offered files on the clipboard, so they are let go.
  drop_own();
  c.reply.send(status::kSuccess);
}

void ClipboardListener::handle(ClipboardCommand::ReadFiles& c) {
  // drain() stops while a reply is pending, so only one files read is ever outstanding.
  files_reply_ = std::move(c.reply);
  files_restarts_ = 0;
  start_files_read();
}

void ClipboardListener::start_files_read() {
  // An interrupted content read is cancelled and remembered for after the answer.
  if (reading_ == Reading::Content) {
    backend_.cancel_read();
    content_wanted_ = true;
  }
  reading_ = Reading::Files;
  read_sequence_ = backend_.sequence();
  // The first field is true here and false for content reads.
  backend_.start_read({true, MAX_CLIPBOARD_TEXT_BYTES, MAX_FILE_LIST_BYTES});
}

void ClipboardListener::start_content_read() {
  backend_.kill_retry_timer();
  // During a files read the content read is postponed, not started.
  if (reading_ == Reading::Files) {
    content_wanted_ = true;
    return;
  }
  if (reading_ == Reading::Content) backend_.cancel_read();
  reading_ = Reading::None;
  read_sequence_ = backend_.sequence();
  // Own writes and changes already handled are never read again.
  if (echo_guard_.recorded_sequence == read_sequence_) return;
  reading_ = Reading::Content;
  backend_.start_read({false, MAX_CLIPBOARD_TEXT_BYTES, MAX_FILE_LIST_BYTES});
}

void ClipboardListener::on_read_done(platform::ClipboardData data) {
  // With `reading_` at None, the result of a cancelled read is ignored.
  if (reading_ == Reading::Files) {
    files_read_done(std::move(data));
  } else if (reading_ == Reading::Content) {
    reading_ = Reading::None;
    content_read_done(std::move(data));
  }
}

void ClipboardListener::files_read_done(platform::ClipboardData data) {
  reading_ = Reading::None;
  const std::uint32_t now = backend_.sequence();
  // If the clipboard changed during the read, it is read again up to 3 times; the fourth result is
  // answered even if it changed again, with the sequence at which that read started.
  if (now != read_sequence_ && files_restarts_ < 3) {
    ++files_restarts_;
    start_files_read();
    return;
  }
  Result<CopiedFiles> result = copied_files(data, read_sequence_);
  // The reply is taken out before draining, so drain can run the next queued commands, another
  // ReadFiles included.
  auto reply = std::move(*files_reply_);
  files_reply_.reset();
  reply.send(std::move(result));
  drain();
  // The postponed content read runs only if the drain did not start another files read.
  if (content_wanted_ && !files_reply_ && reading_ == Reading::None) {
    content_wanted_ = false;
    if (sync_enabled_) start_content_read();
  }
}

void ClipboardListener::content_read_done(platform::ClipboardData data) {
  if (!sync_enabled_) return;
  const std::uint32_t s = read_sequence_;
  // A change during the read restarts it at the new sequence instead of reporting stale data.
  if (backend_.sequence() != s) {
    start_content_read();
    return;
  }
  if (!data.ok) {
    read_failed();
    return;
  }
  using platform::ClipboardFormat;
  switch (data.format) {
    // No content, or content marked as remote, counts as a clear.
    case ClipboardFormat::None:
    case ClipboardFormat::RemoteOrigin:
      record_clear(s);
      return;
    case ClipboardFormat::UriList:
    case ClipboardFormat::GnomeFiles: {
      auto paths = parse_file_list(data.bytes, data.format == ClipboardFormat::GnomeFiles);
      if (!paths) {
        read_failed();
        return;
      }
      // Files are compared by a hash of their paths, so the same list in another order counts as
      // new.
      const std::string h = hash_clipboard_items(*paths);
      decide(s, h, data.manager_owned,
             ClipboardEvent{ClipboardEvent::LocalFiles{runtime::new_uuid_v4(), std::move(*paths), s}});
      return;
    }
    case ClipboardFormat::Utf8Text:
    case ClipboardFormat::Latin1Text: {
      auto text =
          decode_clipboard_text(data.bytes, data.format == ClipboardFormat::Latin1Text, MAX_CLIPBOARD_TEXT_BYTES);
      if (!text) {
        read_failed();
        return;
      }
      // Copied because the text itself is moved into the event.
      const std::string content = *text;
      decide(s, content, data.manager_owned,
             ClipboardEvent{ClipboardEvent::LocalText{runtime::new_uuid_v4(), std::move(*text)}});
      return;
    }
  }
}

void ClipboardListener::decide(std::uint32_t sequence, std::string_view content, bool manager_owned,
                               ClipboardEvent event) {
  if (!echo_guard_.note_sequence(sequence)) return;
  // A clipboard manager that took over what was already there.
  if (manager_owned && echo_guard_.repeats_last(content)) {
    echo_guard_.seen_digest = protocol::sha256_hex(content);
    return;
  }
  if (!echo_guard_.should_send(content)) return;
  report(std::move(event), true);
}

void ClipboardListener::read_failed() {
  // After CLIPBOARD_READ_RETRIES (4) retries, the fifth failure is reported as Unreadable; each
  // retry waits 25 ms, then on_retry_due reads again.
  if (retries_ >= CLIPBOARD_READ_RETRIES) {
    report(ClipboardEvent{ClipboardEvent::Unreadable{}}, false);
    return;
  }
  ++retries_;
  backend_.set_retry_timer(CLIPBOARD_RETRY_DELAY);
}

void ClipboardListener::record_clear(std::uint32_t sequence) {
  // A clear is reported once per sequence number.
  if (echo_guard_.recorded_sequence == sequence) return;
  echo_guard_.recorded_sequence = sequence;
  echo_guard_.written_digest.reset();
  echo_guard_.seen_digest.reset();
  report(ClipboardEvent{ClipboardEvent::Cleared{}}, false);
}

void ClipboardListener::report(ClipboardEvent event, bool counts) {
  // try_send does not wait; a failed send sets the shared flag only for events that count, the
  // local copies.
  if (!events_.try_send(std::move(event)) && counts) events_dropped_->store(true);
}

// Removes the mount folder, stops a pending completion check and hands the transfer to the release
// thread instead of dropping it here.
void ClipboardListener::drop_own() {
  if (!own_) return;
  if (mount_ && !own_->folder.empty()) mount_->remove_offer(own_->folder);
  if (own_->waiting) backend_.set_check_timer(std::nullopt);
  release_.release(std::move(own_->receive));
  own_.reset();
}

void ClipboardListener::release_own() {
  if (!own_) return;
  // The clipboard is cleared only if the files were placed on it.
  if (!own_->waiting) backend_.release_files();
  drop_own();
}

// ---- the worker ----

namespace {

// Shared by the worker's two closures; the listener holds the backend by reference, so both must
// live together.
struct Running {
  std::unique_ptr<platform::ClipboardBackend> backend;
  std::unique_ptr<ClipboardListener> listener;
};

}  // namespace

Result<ClipboardWorker> start_clipboard_worker(std::unique_ptr<platform::ClipboardBackend> backend,
                                               std::unique_ptr<platform::PasteMount> mount,
                                               runtime::Sender<ClipboardEvent> events) {
  // `first` is the sending end for the handle, `second` the receiving end for the listener.
  auto commands = runtime::channel<ClipboardCommand>(CLIPBOARD_COMMAND_CAPACITY);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<Running>();
  running->backend = std::move(backend);
  running->listener = std::make_unique<ClipboardListener>(*running->backend, std::move(commands.second),
                                                          std::move(events), dropped, std::move(mount));
  // On failure `running` is freed with the backend and the listener.
  if (auto started = running->backend->start(*running->listener); !started) return fail(UserErrorKind::Permission);
  return ClipboardWorker(
      std::move(commands.first), dropped, [running] { return running->backend->wake(); },
      [running] {
        // The backend stops before the listener is destroyed, so no callback reaches a destroyed
        // listener.
        running->backend->stop();
        // Closes the command queue (queued requests see their reply dropped)
        // and unmounts the pasted files.
        running->listener.reset();
      });
}

}  // namespace clipboard
