/*
 * Plays the clipboard thread for tests. start hands out a worker whose commands are answered,
 * under one mutex, by a coroutine on the given executor from the shared Script. The wake callback
 * fails while the script says so, and the stop callback drops the event sender, after which copy
 * and report queue nothing. Callbacks for written texts and placed offers run with the mutex
 * released.
 */
#include "clipboard/fake_clipboard.hpp"

#include <utility>

#include "runtime/random.hpp"
#include "runtime/task.hpp"

namespace clipboard {

FakeClipboard::FakeClipboard(runtime::Executor executor) : executor_(std::move(executor)) {}

ClipboardWorker FakeClipboard::start(runtime::Sender<ClipboardEvent> events) {
  {
    std::lock_guard lock(mutex_);
    events_.emplace(std::move(events));
  }
  auto [tx, rx] = runtime::channel<ClipboardCommand>(CLIPBOARD_COMMAND_CAPACITY);
  runtime::spawn(executor_, serve(std::move(rx)));
  return ClipboardWorker(std::move(tx), events_dropped_,
                         [this] { return with_script([](Script& s) { return !s.wake_fails; }); },
                         [this] {
                           std::lock_guard lock(mutex_);
                           events_.reset();
                         });
}

bool FakeClipboard::copy(std::string text) {
  std::lock_guard lock(mutex_);
  if (!script_.sync_enabled || !events_) return false;
  // A copied text also advances the file sequence, so a later ReadFiles reports a newer sequence.
  ++script_.files.sequence;
  auto r = events_->try_send(ClipboardEvent{ClipboardEvent::LocalText{runtime::new_uuid_v4(), std::move(text)}});
  if (!r) events_dropped_->store(true);
  return r.has_value();
}

bool FakeClipboard::report(ClipboardEvent event) {
  std::lock_guard lock(mutex_);
  if (!events_) return false;
  // Unlike copy, this ignores whether sync is on and leaves the dropped flag alone.
  return events_->try_send(std::move(event)).has_value();
}

runtime::Task<void> FakeClipboard::serve(runtime::Receiver<ClipboardCommand> commands) {
  for (;;) {
    auto command = co_await commands.recv();
    // An empty receive means the command queue is closed, which ends the loop.
    if (!command) break;
    // Like the clipboard thread, the double lets go of the files it offers
    // once a received text or the next files replace them or sync is turned
    // off; the last holder of an incoming transfer removes its staging
    // folder. Released after the lock and after the reply, so a new offer's
    // reply does not wait for the removal of the files before it.
    std::shared_ptr<files::ProgressiveReceive> released;
    std::visit(
        [this, &released](auto& c) {
          using C = std::decay_t<decltype(c)>;
          std::unique_lock lock(mutex_);
          Script& s = script_;
          if constexpr (std::is_same_v<C, ClipboardCommand::SetEnabled>) {
            s.set_enabled_requests.push_back(c.enabled);
            // The request is still recorded, but its reply sender is dropped unanswered, so the
            // requester sees no reply.
            if (s.ignore_set_enabled) return;
            s.sync_enabled = c.enabled;
            if (!c.enabled) released = std::exchange(s.offered, nullptr);
            c.reply.send(std::monostate{});
          } else if constexpr (std::is_same_v<C, ClipboardCommand::WriteText>) {
            // Order of precedence: a forced reply, then sync off, then the busy countdown. With
            // busy_writes of 2, the first two writes are answered busy and the third is stored.
            if (s.write_reply) {
              c.reply.send(*s.write_reply);
            } else if (!s.sync_enabled) {
              c.reply.send(status::from_kind(UserErrorKind::State));
            } else if (s.busy_writes > 0) {
              --s.busy_writes;
              c.reply.send(status::from_kind(UserErrorKind::Permission));
            } else {
              s.written.emplace_back(c.event_id, c.text);
              released = std::exchange(s.offered, nullptr);
              // The callback is copied under the lock and called after unlocking, so it may call
              // with_script without locking the non-recursive mutex twice.
              auto callback = on_write;
              lock.unlock();
              if (callback) callback(c.text);
              c.reply.send(status::kSuccess);
            }
          } else if constexpr (std::is_same_v<C, ClipboardCommand::ReadFiles>) {
            ++s.read_files_requests;
            if (s.read_files_error) c.reply.send(fail(*s.read_files_error));
            else c.reply.send(s.files);
          } else {
            ++s.offer_requests;
            std::uint8_t reply = s.offer_reply;
            // Scripted replies are used front first; once they run out, every offer gets
            // offer_reply.
            if (!s.offer_replies.empty()) {
              reply = s.offer_replies.front();
              s.offer_replies.erase(s.offer_replies.begin());
            }
            if (reply == status::kSuccess) {
              // Only a placed offer replaces the held receive; the previous one is released when
              // this loop iteration ends.
              released = std::exchange(s.offered, c.receive);
              auto callback = on_offer;
              lock.unlock();
              if (callback) callback(c.receive);
            }
            c.reply.send(reply);
          }
        },
        command->value);
  }
}

}  // namespace clipboard
