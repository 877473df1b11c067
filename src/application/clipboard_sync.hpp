// Clipboard sync: the clipboard worker, the sharing switch, and copied texts
// sent to and received from connected peers. The ids of copies already
// applied here (texts and file sets) are kept here too, so a copy that
// arrives twice is applied once.
#pragma once

#include <optional>
#include <string>

#include "application/context.hpp"
#include "application/peers.hpp"
#include "application/ui_board.hpp"

namespace application {

class ClipboardSync final : public UiPart {
 public:
  // `enabled` is the stored sharing switch.
  ClipboardSync(Context& context, UiBoard& board, PeerSessions& peers, clipboard::ClipboardWorker worker,
                bool enabled);

  // The user's sharing switch.
  bool enabled() const { return enabled_; }
  // The worker, while the controller runs.
  clipboard::ClipboardWorker* worker() { return worker_ ? &*worker_ : nullptr; }

  bool applied(const std::string& event_id) const { return applied_ids_.contains(event_id); }
  void mark_applied(const std::string& event_id) { applied_ids_.insert(event_id); }

  // A text copied here goes to every connected peer, unless it is too large
  // for one message (then to nobody, with a notice).
  void send_text(std::string event_id, std::string text);
  // Whether a text of this peer's session is taken at all.
  bool takes_text_from(const std::string& peer_id, const std::string& generation) const;
  // Writes a peer's text to the clipboard (once per event id) and
  // acknowledges it; a write that fails after its retries is not
  // acknowledged.
  runtime::Task<void> receive_text(std::string peer_id, std::string event_id, std::string text);
  void receive_ack(const std::string& peer_id, const std::string& generation, const std::string& event_id);

  // The worker syncs while sharing is on and a peer is connected; the
  // controller asks for a change whenever the two differ, until the worker
  // confirms it.
  bool sync_active() const { return sync_active_; }
  runtime::Task<void> set_sync_active(bool active);

  // The sharing switch action: stores it first. Turning it off asks the
  // worker to stop syncing.
  runtime::Task<std::uint8_t> store_enabled(bool enabled);
  runtime::Task<std::uint8_t> stop_syncing();

  // Whether copies were dropped since the last look (the worker's queue was
  // full); taking the flag clears it.
  bool take_events_dropped();

  // At stop: syncing off (the outcome ignored), then the worker ends.
  runtime::Task<void> stop();
  void close() { worker_.reset(); }

  void write_ui(protocol::UiState& ui) const override;

 private:
  Context& context_;
  UiBoard& board_;
  PeerSessions& peers_;
  std::optional<clipboard::ClipboardWorker> worker_;
  network::session::SeenMessageIds applied_ids_;
  bool enabled_ = false;
  bool sync_active_ = false;
};

}  // namespace application
