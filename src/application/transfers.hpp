// File transfer coordination: one outgoing selection served to every
// connected peer, or one incoming transfer, at a time. The work runs in child
// tasks that report on the transfer queue; every task carries the transfer
// epoch it started in, and anything from an older epoch is ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "application/clipboard_sync.hpp"
#include "application/context.hpp"
#include "application/peers.hpp"
#include "application/ui_board.hpp"

namespace application {

using files::TransferEvent;

class Transfers final : public UiPart {
 public:
  Transfers(Context& context, UiBoard& board, PeerSessions& peers, ClipboardSync& clipboard,
            runtime::Sender<TransferEvent> events, std::filesystem::path paste_cache);

  // Ends every transfer: the transfer token is cancelled and replaced, the
  // epoch moves on, and the outgoing selection, the incoming transfer and the
  // file status are dropped.
  void cancel();
  // Shows that copied files could not be made ready to paste.
  void paste_failed();

  // Starts building an offer of files copied on this PC (after ending every
  // transfer); nothing is built while sharing is off.
  void prepare_offer(std::string event_id, std::uint32_t sequence, std::vector<std::string> paths);
  // Serves the prepared selection to a peer that has just connected.
  void offer_to(const std::string& peer_id);
  // A file message of a peer's session.
  runtime::Task<void> on_file(SessionEvent::File file);
  // One report of a transfer task.
  runtime::Task<void> handle(TransferEvent event);

  // The peer is the one this PC receives from.
  bool is_incoming_from(const std::string& peer_id) const;
  // The receive from that session ended with it.
  void session_ended(const std::string& generation);

  // The once-a-second pass: a file status whose time is up is cleared.
  void tick();
  // The hourly pass: with no transfer running, staging folders the clipboard
  // no longer offers are removed (in a child task).
  runtime::Task<void> purge_staging();
  // At stop: every transfer task is told to end.
  void stop();

  void write_ui(protocol::UiState& ui) const override;

  // The current epoch and the receive on the clipboard, for tests.
  std::uint64_t epoch() const { return epoch_; }
  const std::shared_ptr<files::ProgressiveReceive>& current_receive() const { return current_receive_; }
  // Records an accepted offer as accept does, for tests that drive the
  // transfer queue directly.
  void record_incoming(std::string event_id, std::string peer_id, std::string generation);

 private:
  struct Incoming {
    std::string peer_id;
    std::string generation;
  };

  void offer_to(const std::string& peer_id, std::shared_ptr<const files::OutgoingSelection> selection);
  runtime::Task<void> accept_offer(std::string peer_id, std::string generation, protocol::Body::FileOffer offer);
  runtime::Task<void> on_receive_ready(TransferEvent::ReceiveReady& ready, bool current);
  void on_receive_ended(const TransferEvent::ReceiveEnded& ended, bool current);
  void on_offer_prepared(TransferEvent::OfferPrepared& prepared, bool current);
  bool is_incoming_from(const std::string& peer_id, const std::string& generation) const;
  void show_status(std::string text, runtime::Duration for_how_long);
  std::optional<runtime::CancellationToken> take(const std::string& key);

  Context& context_;
  UiBoard& board_;
  PeerSessions& peers_;
  ClipboardSync& clipboard_;
  runtime::Sender<TransferEvent> events_;
  std::filesystem::path paste_cache_;

  runtime::CancellationToken token_;
  std::uint64_t epoch_ = 0;
  // Serve tasks by "transfer id:peer id", the receive by its transfer id.
  std::unordered_map<std::string, runtime::CancellationToken> table_;
  // The prepared offer of files copied here, shared with every serve task.
  std::shared_ptr<const files::OutgoingSelection> outgoing_;
  // The incoming transfer: the offer's event id, then the peer and session
  // once accepted.
  std::optional<std::string> incoming_event_id_;
  std::optional<Incoming> incoming_from_;
  // The incoming transfer once it is offered to the clipboard.
  std::shared_ptr<files::ProgressiveReceive> current_receive_;
  std::uint32_t offer_sequence_ = 0;
  std::optional<std::string> file_status_;
  std::optional<runtime::TimePoint> file_status_deadline_;
};

// The transfer tasks, spawned into the controller's child tasks.
runtime::Task<void> run_offer_task(std::vector<std::string> paths, std::string event_id, std::string local_id,
                                   runtime::CancellationToken token, runtime::Sender<TransferEvent> events,
                                   std::uint64_t epoch, runtime::BlockingPool& pool);
runtime::Task<void> run_serve_task(files::transport::ServeArgs args, std::string key,
                                   runtime::CancellationToken transfer_token, runtime::Sender<TransferEvent> events,
                                   std::uint64_t epoch);
runtime::Task<void> run_incoming_transfer_task(files::transport::ReceiveArgs args,
                                               runtime::CancellationToken transfer_token);

}  // namespace application
