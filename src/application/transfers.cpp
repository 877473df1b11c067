// The controller's side of file transfer: one outgoing selection served to
// every connected peer, or one incoming transfer, at a time. The work runs in
// child tasks that report on the transfer queue; every task carries the
// transfer epoch it started in, and anything from an older epoch is ignored.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "application/state.hpp"
#include "clipboard/clipboard.hpp"
#include "runtime/log.hpp"

namespace application {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using protocol::Body;
using protocol::DeviceState;

constexpr auto kFailedStatusFor = std::chrono::seconds(8);
constexpr auto kReceivingStatusFor = std::chrono::seconds(30);
constexpr auto kAvailableStatusFor = std::chrono::seconds(6);

// Puts one message on a peer's session queue, waiting for room; false when
// the session has ended.
runtime::Task<bool> send_on_session(runtime::Sender<SessionCommand> commands, Body body) {
  SessionCommand command{SessionCommand::Send{std::move(body)}};
  const bool sent = co_await commands.send(std::move(command));
  co_return sent;
}

// The incoming transfer is this peer's, in this session, and still current.
bool is_incoming_from(const ControllerState& state, const std::string& peer_id, const std::string& generation) {
  return state.incoming_from && state.incoming_from->first == peer_id && state.incoming_from->second == generation;
}

runtime::Task<void> on_receive_ready(ControllerState& state, TransferEvent::ReceiveReady& ready, bool current) {
  Peer* peer = state.find_peer(ready.peer_id);
  const bool accepted = current && state.ui.enabled && state.incoming_event_id == ready.event_id &&
                        is_incoming_from(state, ready.peer_id, ready.generation) &&
                        is_current_session(peer, ready.generation) && ready.receive && state.clipboard;
  if (!accepted) {
    if (ready.receive) ready.receive->cancel();
    ready.reply.send(status::from_kind(UserErrorKind::State));
    co_return;
  }
  std::string origin = ready.event_id;
  std::shared_ptr<files::ProgressiveReceive> receive = ready.receive;
  const std::uint8_t result = co_await clipboard::request_offer_virtual_files(*state.clipboard, state.clock(),
                                                                              std::move(origin), receive,
                                                                              state.offer_sequence);
  if (result != status::kSuccess) {
    ready.receive->cancel();
    ready.reply.send(result);
    co_return;
  }
  state.current_receive = std::move(ready.receive);
  state.ui.file_status = std::string(notices::kFilesAvailable);
  state.file_status_deadline = state.now() + kAvailableStatusFor;
  ready.reply.send(status::kSuccess);
}

void on_receive_ended(ControllerState& state, const TransferEvent::ReceiveEnded& ended, bool current) {
  const Peer* peer = state.find_peer(ended.peer_id);
  if (!current || !state.ui.enabled || state.incoming_event_id != ended.event_id ||
      !is_incoming_from(state, ended.peer_id, ended.generation) || !is_current_session(peer, ended.generation))
    return;
  state.incoming_event_id.reset();
  state.incoming_from.reset();
  state.transfer_table.erase(ended.transfer_id);
  if (ended.result == status::kSuccess) {
    state.applied_ids.insert(ended.event_id);
    ++state.ui.received;
    send_to_peer(state, ended.peer_id, Body{Body::FileComplete{ended.transfer_id}});
    return;
  }
  if (auto receive = std::exchange(state.current_receive, nullptr)) receive->cancel();
  file_paste_failed(state);
  send_to_peer(state, ended.peer_id, Body{Body::FileError{ended.transfer_id}});
}

void on_offer_prepared(ControllerState& state, TransferEvent::OfferPrepared& prepared, bool current) {
  if (!current || !state.ui.enabled) return;
  if (!prepared.result) {
    file_paste_failed(state);
    return;
  }
  state.outgoing = std::move(*prepared.result);
  std::vector<std::string> ids;
  ids.reserve(state.peers.size());
  for (const auto& [id, peer] : state.peers) ids.push_back(id);
  for (const auto& id : ids) offer_to_peer(state, id, state.outgoing);
}

}  // namespace

void cancel_transfers(ControllerState& state) {
  if (auto receive = std::exchange(state.current_receive, nullptr)) receive->cancel();
  state.transfer_token.cancel();
  state.transfer_token = state.root_token.child();
  ++state.transfer_epoch;
  state.transfer_table.clear();
  state.outgoing.reset();
  state.ui.file_status.reset();
  state.file_status_deadline.reset();
  state.incoming_event_id.reset();
  state.incoming_from.reset();
}

void file_paste_failed(ControllerState& state) {
  state.ui.file_status = std::string(notices::kFilePasteFailed);
  state.file_status_deadline = state.now() + kFailedStatusFor;
}

void prepare_offer(ControllerState& state, std::string event_id, std::uint32_t sequence,
                   std::vector<std::string> paths) {
  cancel_transfers(state);
  if (!state.ui.enabled || !state.transfer_events) return;
  state.offer_sequence = sequence;
  state.children.spawn(state.services->executor,
                       run_offer_task(std::move(paths), std::move(event_id), state.identity->device_id,
                                      state.transfer_token, *state.transfer_events, state.transfer_epoch,
                                      *state.services->pool));
}

void offer_to_peer(ControllerState& state, const std::string& peer_id,
                   std::shared_ptr<const files::OutgoingSelection> selection) {
  if (!selection || !state.transfer_events) return;
  std::string key = selection->manifest.transfer_id + ":" + peer_id;
  if (auto it = state.transfer_table.find(key); it != state.transfer_table.end() && !it->second.is_cancelled())
    return;
  Peer* peer = state.find_peer(peer_id);
  if (!peer || peer->view.state != DeviceState::Connected || !peer->session_commands || !peer->session_token ||
      !peer->last_ip)
    return;
  runtime::CancellationToken serve_token = peer->session_token->child();
  state.transfer_table.insert_or_assign(key, serve_token);

  files::transport::ServeArgs args;
  args.identity = state.identity;
  args.peer_id = peer_id;
  args.send_offer = [commands = *peer->session_commands](Body body) {
    return send_on_session(commands, std::move(body));
  };
  args.peer_address = *peer->last_ip;
  args.session_token = std::move(serve_token);
  args.selection = std::move(selection);
  args.timeouts = state.services->transfer_timeouts;
  state.children.spawn(state.services->executor, run_serve_task(std::move(args), std::move(key), state.transfer_token,
                                                                *state.transfer_events, state.transfer_epoch));
}

runtime::Task<void> accept_file_offer(ControllerState& state, std::string peer_id, std::string generation,
                                      Body::FileOffer offer) {
  if (state.applied_ids.contains(offer.event_id) || state.incoming_event_id == offer.event_id) co_return;
  cancel_transfers(state);
  state.incoming_event_id = offer.event_id;
  Result<clipboard::CopiedFiles> copied = fail(UserErrorKind::State);
  if (state.clipboard) copied = co_await clipboard::request_copied_files(*state.clipboard);
  if (!copied) {
    state.incoming_event_id.reset();
    send_to_peer(state, peer_id, Body{Body::FileReject{offer.transfer_id}});
    co_return;
  }
  state.offer_sequence = copied->sequence;
  Peer* peer = state.find_peer(peer_id);
  // While the clipboard answered, the offer may have been overtaken.
  if (!peer || !peer->last_ip || !peer->session_token || !state.transfer_events ||
      state.incoming_event_id != offer.event_id) {
    if (state.incoming_event_id == offer.event_id) state.incoming_event_id.reset();
    co_return;
  }
  runtime::CancellationToken receive_token = peer->session_token->child();
  state.incoming_from.emplace(peer_id, generation);
  state.transfer_table.insert_or_assign(offer.transfer_id, receive_token);
  state.ui.file_status = std::string(notices::kReceivingFromPrefix) + peer->view.name +
                         std::string(notices::kReceivingFromSuffix);
  state.file_status_deadline = state.now() + kReceivingStatusFor;
  send_to_peer(state, peer_id, Body{Body::FileAccept{offer.transfer_id}});

  const boost::asio::ip::address peer_address = *peer->last_ip;
  files::transport::ReceiveArgs args{.identity = state.identity,
                                     .peer_id = std::move(peer_id),
                                     .generation = std::move(generation),
                                     .offer = std::move(offer),
                                     .peer_address = peer_address,
                                     .paste_cache = state.paste_cache.string(),
                                     .receive_token = std::move(receive_token),
                                     .events = *state.transfer_events,
                                     .epoch = state.transfer_epoch,
                                     .pool = state.services->pool,
                                     .timeouts = state.services->transfer_timeouts};
  state.children.spawn(state.services->executor, run_incoming_transfer_task(std::move(args), state.transfer_token));
}

runtime::Task<void> handle_transfer_event(ControllerState& state, TransferEvent event) {
  const bool current =
      std::visit([&](const auto& e) { return e.epoch == state.transfer_epoch; }, event.value);
  if (auto* ready = std::get_if<TransferEvent::ReceiveReady>(&event.value)) {
    co_await on_receive_ready(state, *ready, current);
  } else if (auto* ended = std::get_if<TransferEvent::ReceiveEnded>(&event.value)) {
    on_receive_ended(state, *ended, current);
  } else if (auto* prepared = std::get_if<TransferEvent::OfferPrepared>(&event.value)) {
    on_offer_prepared(state, *prepared, current);
  } else if (auto* failed = std::get_if<TransferEvent::ServeFailed>(&event.value)) {
    if (!current) co_return;
    state.transfer_table.erase(failed->key);
    file_paste_failed(state);
  }
}

runtime::Task<void> run_offer_task(std::vector<std::string> paths, std::string event_id, std::string local_id,
                                   runtime::CancellationToken token, runtime::Sender<TransferEvent> events,
                                   std::uint64_t epoch, runtime::BlockingPool& pool) {
  // The job owns copies: it runs on the pool and outlives nothing here.
  auto build = [paths, event_id, local_id, build_token = token]() {
    return files::build_manifest(paths, event_id, local_id, build_token);
  };
  auto built = co_await runtime::spawn_blocking(pool, std::move(build));
  Result<std::shared_ptr<const files::OutgoingSelection>> result = fail(UserErrorKind::State);
  if (built && *built) result = std::make_shared<const files::OutgoingSelection>(std::move(**built));
  else if (built) result = fail(built->error());
  if (token.is_cancelled()) co_return;
  TransferEvent prepared{TransferEvent::OfferPrepared{std::move(result), epoch}};
  auto send = events.send(std::move(prepared));
  auto cancelled = token.cancelled();
  (void)co_await (std::move(send) || std::move(cancelled));
}

runtime::Task<void> run_serve_task(files::transport::ServeArgs args, std::string key,
                                   runtime::CancellationToken transfer_token, runtime::Sender<TransferEvent> events,
                                   std::uint64_t epoch) {
  if (transfer_token.is_cancelled()) co_return;
  auto serve = files::transport::serve_file_transfer(std::move(args));
  auto cancelled = transfer_token.cancelled();
  auto outcome = co_await (std::move(serve) || std::move(cancelled));
  if (outcome.index() != 0 || std::get<0>(outcome) == status::kSuccess) co_return;
  logging::info("gromwellcap_sorn::application", "serving copied files failed",
                {{"result", static_cast<int>(std::get<0>(outcome))}});
  TransferEvent failed{TransferEvent::ServeFailed{std::move(key), epoch}};
  (void)events.try_send(std::move(failed));
}

runtime::Task<void> run_incoming_transfer_task(files::transport::ReceiveArgs args,
                                               runtime::CancellationToken transfer_token) {
  if (transfer_token.is_cancelled()) co_return;
  auto receive = files::transport::run_receive_task(std::move(args));
  auto cancelled = transfer_token.cancelled();
  (void)co_await (std::move(receive) || std::move(cancelled));
}

}  // namespace application
