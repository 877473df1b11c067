/*
 * Sits between the clipboard worker, peer sessions and the UI board. send_text sends a local copy
 * to connected peers only while sync is enabled and the text fits in one encrypted message.
 * receive_text writes a peer's text through the worker with short retries, remembers applied event
 * ids so a resent copy is not written twice, and acknowledges it. Acks from peers bump the sent
 * count. enabled_ is the stored preference and changes only after the store accepts it.
 * sync_active_ records whether the worker last accepted being switched on or off.
 */
#include "application/clipboard_sync.hpp"

#include <chrono>

#include "database/settings.hpp"
#include "network/secure.hpp"
#include "protocol/envelope.hpp"
#include "protocol/rules.hpp"

namespace application {
namespace {

using protocol::Body;

// One attempt to write a received text: 255 written, 4 busy (try again), any
// other value a failure.
runtime::Task<std::uint8_t> write_text_once(clipboard::ClipboardWorker& worker, const std::string& event_id,
                                            const std::string& text) {
  // The command carries the reply sender to the worker. A refused submit, or a reply slot dropped
  // unanswered, becomes State.
  auto tx_and_rx = runtime::oneshot<std::uint8_t>();
  auto& tx = tx_and_rx.first;
  auto& rx = tx_and_rx.second;
  clipboard::ClipboardCommand command{clipboard::ClipboardCommand::WriteText{event_id, text, std::move(tx)}};
  auto sent = co_await worker.submit(std::move(command));
  if (!sent) co_return status::from_kind(UserErrorKind::State);
  auto reply = co_await rx.recv();
  if (!reply) co_return status::from_kind(UserErrorKind::State);
  co_return *reply;
}

}  // namespace

ClipboardSync::ClipboardSync(Context& context, UiBoard& board, PeerSessions& peers, clipboard::ClipboardWorker worker,
                             bool enabled)
    : context_(context), board_(board), peers_(peers), worker_(std::move(worker)), enabled_(enabled) {}

void ClipboardSync::send_text(std::string event_id, std::string text) {
  if (!enabled_) return;
  std::string hash = protocol::sha256_hex(text);
  const Body body{Body::Clipboard{event_id, std::move(text), std::move(hash)}};
  // A text whose envelope is larger than one encrypted message can carry
  // would end every session that tried to send it: send it to nobody and say
  // why, as for a copy that could not be read.
  if (protocol::max_serialized_envelope_size(context_.identity->device_id, body) > network::secure::MAX_PLAINTEXT) {
    board_.notice(notices::kClipboardUnreadable);
    return;
  }
  // send_to_connected returning true raises the fell-behind notice.
  if (peers_.send_to_connected(body, event_id)) board_.notice(notices::kFellBehind);
}

bool ClipboardSync::takes_text_from(const std::string& peer_id, const std::string& generation) const {
  return enabled_ && peers_.is_current(peer_id, generation);
}

runtime::Task<void> ClipboardSync::receive_text(std::string peer_id, std::string event_id, std::string text) {
  // An id already applied skips the write but is still acknowledged, so a peer that resends after
  // a lost ack gets its ack without a second write.
  if (!applied_ids_.contains(event_id)) {
    bool written = false;
    // Text over the size limit, text containing a NUL, or no worker at all means no write is
    // tried, which ends in the busy notice with no ack.
    if (text.size() <= clipboard::MAX_CLIPBOARD_TEXT_BYTES && text.find('\0') == std::string::npos && worker_) {
      using std::chrono::milliseconds;
      // Up to four attempts: the first is immediate, then waits of 25, 50 and 100 ms, at most 175
      // ms of sleeping in total.
      for (const auto wait : {milliseconds(0), milliseconds(25), milliseconds(50), milliseconds(100)}) {
        if (wait.count() > 0) co_await runtime::sleep_for(context_.clock(), wait);
        const std::uint8_t reply = co_await write_text_once(*worker_, event_id, text);
        if (reply == status::kSuccess) {
          written = true;
          break;
        }
        // Only a reply equal to the Permission kind's byte is retried; any other failure ends the
        // attempts at once.
        if (reply != status::from_kind(UserErrorKind::Permission)) break;
      }
    }
    if (!written) {
      board_.notice(notices::kClipboardBusy);
      co_return;
    }
    // The id is remembered only after a successful write. The set gains one entry for every
    // distinct id written.
    applied_ids_.insert(event_id);
    board_.count_received();
  }
  peers_.send_to(peer_id, Body{Body::Ack{event_id}});
}

void ClipboardSync::receive_ack(const std::string& peer_id, const std::string& generation,
                                const std::string& event_id) {
  if (peers_.acknowledged(peer_id, generation, event_id)) board_.count_sent();
}

runtime::Task<void> ClipboardSync::set_sync_active(bool active) {
  std::uint8_t r = status::from_kind(UserErrorKind::State);
  // Without a worker, r stays State, which raises the unavailable notice and leaves sync_active_
  // unchanged.
  if (worker_) r = co_await clipboard::request_set_enabled(*worker_, active);
  if (r == status::kSuccess) sync_active_ = active;
  else board_.notice(notices::kClipboardUnavailable);
}

runtime::Task<std::uint8_t> ClipboardSync::store_enabled(bool enabled) {
  auto operation = [enabled](database::Connection& c) { return database::save_clipboard_sync(c, enabled); };
  const auto saved = co_await context_.database->call(std::move(operation));
  if (!saved) co_return status::from_result(saved);
  // The flag changes only after the store write succeeds, so memory and store stay in agreement on
  // failure.
  enabled_ = enabled;
  co_return status::kSuccess;
}

runtime::Task<std::uint8_t> ClipboardSync::stop_syncing() {
  const std::uint8_t off = co_await clipboard::request_set_enabled(*worker_, false);
  if (off != status::kSuccess) co_return off;
  // sync_active_ is cleared only when the worker accepted being switched off.
  sync_active_ = false;
  co_return status::kSuccess;
}

// Reports false when there is no worker.
bool ClipboardSync::take_events_dropped() { return worker_ && worker_->take_events_dropped(); }

runtime::Task<void> ClipboardSync::stop() {
  // Switching the worker off at stop ignores the worker's reply.
  if (worker_) (void)co_await clipboard::request_set_enabled(*worker_, false);
}

void ClipboardSync::write_ui(protocol::UiState& ui) const { ui.enabled = enabled_; }

}  // namespace application
