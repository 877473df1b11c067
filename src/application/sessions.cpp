/*
 * Starts the controller's control sessions and handles the events they send back. A session is
 * started by dialling a known peer, or on a stream dialled or accepted elsewhere. Each session
 * gets a fresh generation id and a child of the root cancellation token. Connected, file and ended
 * events act only on peers whose recorded generation matches, so a replaced session cannot change
 * a peer. handle_session_event keeps the inbound admission informed, then routes Opened to
 * pairing, Connected to the connected state and stored address, and Ended to offline with a
 * back-off reconnect time. Clipboard, file and input messages go to their own handlers.
 */
#include <boost/asio/ip/address_v4.hpp>

#include "application/state.hpp"
#include "runtime/random.hpp"

namespace application {
namespace {

using protocol::DeviceState;
// The time services.dial is given to open the connection.
constexpr auto kDialLimit = std::chrono::seconds(10);

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The port comes from the caller rather than the endpoint. An IPv6 endpoint gives nullopt, and
// callers then leave the endpoint or reconnect address unset.
std::optional<SocketAddressV4> v4_of(const boost::asio::ip::tcp::endpoint& endpoint, std::uint16_t port) {
  if (!endpoint.address().is_v4()) return std::nullopt;
  const auto bytes = endpoint.address().to_v4().to_bytes();
  SocketAddressV4 out;
  out.octets = {bytes[0], bytes[1], bytes[2], bytes[3]};
  out.port = port;
  return out;
}

// A random UUID v4 from the services' random source, so sessions started in any order get distinct
// generations.
std::string new_generation(ControllerState& state) { return runtime::new_uuid_v4(*state.services->random); }

// All arguments are taken by value so they live in the coroutine frame across the dial's
// suspension; the session runs as outbound, expecting `peer_id`.
runtime::Task<void> run_session_task(Services& services, std::string peer_id, std::string generation,
                                     SocketAddressV4 address, database::SharedIdentity identity,
                                     database::Database database, runtime::Sender<SessionEvent> events,
                                     runtime::CancellationToken token) {
  auto stream = co_await services.dial(address, kDialLimit, token);
  if (stream) {
    // A named value: g++ 12 destroys a braced aggregate temporary in a
    // co_await expression twice.
    SessionStart start{std::move(*stream), std::move(peer_id), true,          std::move(identity),
                       std::move(database), std::move(events),  std::move(generation), std::move(token)};
    co_await services.run_session(std::move(start));
    co_return;
  }
  // A failed dial has no session to report its end, so this task sends Ended itself; on_ended then
  // marks the peer offline and schedules its reconnect like any ended session.
  SessionEvent ended{SessionEvent::Ended{std::move(generation)}};
  co_await network::session::send_session_end(events, std::move(ended), token);
}

// Runs `session` while holding `held`.
runtime::Task<void> holding(std::shared_ptr<const void> held, runtime::Task<void> session) {
  co_await std::move(session);
}

void reject_session(SessionEvent::Opened& opened) {
  // Refusing a session means cancelling its token; the peer record's own session fields are left
  // as they were.
  opened.cancel.cancel();
}

runtime::Task<void> on_opened(ControllerState& state, SessionEvent::Opened opened) {
  Peer* peer = state.find_peer(opened.peer_id);
  // A device not yet in the table gets a new record, trusted as the session reports and not
  // blocked.
  if (!peer) {
    peer = &state.peers
                .emplace(opened.peer_id, new_peer(opened.peer_id, opened.peer_name, opened.trusted, false, state.now()))
                .first->second;
  }
  if (peer->view.state == DeviceState::Blocked || peer->closed_by_user) {
    reject_session(opened);
    co_return;
  }
  // Another session is already on record for this peer; a connected one always wins over the
  // newcomer.
  if (peer->view.generation && *peer->view.generation != opened.generation) {
    if (peer->view.state == DeviceState::Connected) {
      reject_session(opened);
      co_return;
    }
    // Of two sessions between the same pair, the one dialled by the device
    // whose id sorts first survives on both sides.
    const bool local_first = id_sorts_first(state.identity->device_id, peer->view.id);
    if (local_first == peer->outbound) {
      reject_session(opened);
      co_return;
    }
    mark_peer_offline(*peer);
  }
  // Only an outbound session's address is one this PC dialled, so only then does it become the
  // endpoint and count as a sighting.
  if (opened.outbound) {
    if (auto address = v4_of(opened.peer_address, opened.peer_address.port()))
      peer->endpoint = Endpoint{opened.peer_id, opened.peer_name, *address};
    peer->last_seen = state.now();
  }
  peer->view.name = opened.peer_name;
  peer->view.trusted = opened.trusted;
  peer->view.generation = opened.generation;
  peer->view.pairing_code = opened.pairing_code;
  peer->view.approved = opened.trusted;
  peer->view.state = DeviceState::Pairing;
  peer->session_commands = std::move(opened.commands);
  peer->session_token = std::move(opened.cancel);
  peer->outbound = opened.outbound;
  peer->last_ip = opened.peer_address.address();
  // An outbound session keeps its dialled port. An inbound one keeps the remote IP with
  // CONTROL_PORT in place of the connection's remote port, since that is the port a later dial
  // uses.
  peer->reconnect_address = v4_of(opened.peer_address, opened.outbound ? opened.peer_address.port() : CONTROL_PORT);
}

runtime::Task<void> on_connected(ControllerState& state, SessionEvent::Connected connected) {
  Peer* peer = state.find_peer(connected.peer_id);
  // A Connected event from a replaced or unknown session is ignored.
  if (!peer || !peer->view.generation || *peer->view.generation != connected.generation) co_return;
  peer->view.state = DeviceState::Connected;
  peer->view.trusted = true;
  peer->view.input_capable = connected.supports_input;
  peer->view.pairing_code.reset();
  // Resetting the count makes the next back-off after this session ends 2 s.
  peer->attempts = 0;
  if (state.ui.enabled && state.outgoing) offer_to_peer(state, connected.peer_id, state.outgoing);
  // Without a reconnect address (an IPv6 remote) the peer stays connected but is neither given an
  // endpoint nor stored.
  if (!peer->reconnect_address) co_return;
  const SocketAddressV4 address = *peer->reconnect_address;
  peer->endpoint = Endpoint{connected.peer_id, peer->view.name, address};
  const std::string id = connected.peer_id;
  // Captures copies of the id and address, so the store operation does not refer to the peer
  // record while the controller awaits it.
  auto operation = [id, address](database::Connection& connection) {
    return database::remember_peer_address(connection, id, address);
  };
  const auto saved = co_await state.database->call(std::move(operation));
  // A failed save only sets a notice; the session stays connected.
  if (!saved) state.ui.notice = std::string(notices::kAddressNotSaved);
}

runtime::Task<void> on_file(ControllerState& state, SessionEvent::File file) {
  if (!state.ui.enabled) co_return;
  Peer* peer = state.find_peer(file.peer_id);
  // File messages are dropped while sharing is off or when they come from a session that is not
  // the peer's current one.
  if (!is_current_session(peer, file.generation)) co_return;
  auto& body = file.body;
  // Removes and returns a transfer's token. A serve to a peer is keyed "transfer_id:peer_id"
  // (transfer "t1" to peer "p" is "t1:p"); the receive is keyed by transfer_id alone.
  auto take = [&](const std::string& key) -> std::optional<runtime::CancellationToken> {
    auto it = state.transfer_table.find(key);
    if (it == state.transfer_table.end()) return std::nullopt;
    auto token = std::move(it->second);
    state.transfer_table.erase(it);
    return token;
  };
  auto stopped = [&](const std::string& transfer_id) {
    if (auto serve = take(transfer_id + ":" + file.peer_id)) serve->cancel();
    // A sender offers one transfer id to every peer it serves: only the peer
    // this PC receives from, in that session, may end the receive.
    const bool from_sender = state.incoming_from && state.incoming_from->first == file.peer_id &&
                             state.incoming_from->second == file.generation;
    if (!from_sender) return;
    if (auto receive = take(transfer_id)) {
      receive->cancel();
      cancel_transfers(state);
      file_paste_failed(state);
    }
  };
  if (auto* offer = body.get_if<protocol::Body::FileOffer>()) {
    protocol::Body::FileOffer accepted = std::move(*offer);
    co_await accept_file_offer(state, file.peer_id, file.generation, std::move(accepted));
  } else if (const auto* reject = body.get_if<protocol::Body::FileReject>()) {
    stopped(reject->transfer_id);
  } else if (const auto* cancel = body.get_if<protocol::Body::FileCancel>()) {
    stopped(cancel->transfer_id);
  } else if (const auto* error = body.get_if<protocol::Body::FileError>()) {
    stopped(error->transfer_id);
  } else if (const auto* complete = body.get_if<protocol::Body::FileComplete>()) {
    // A completion counts as sent only while that peer's serve is still recorded, so a repeated
    // FileComplete is counted once.
    if (take(complete->transfer_id + ":" + file.peer_id)) ++state.ui.sent;
  }
}

void on_ended(ControllerState& state, const std::string& generation) {
  if (const auto& target = state.ui.input.target) {
    const Peer* peer = state.find_peer(*target);
    // Remote control ends only when the ended generation is the target peer's current one.
    if (peer && peer->view.generation && *peer->view.generation == generation) end_remote_control(state);
  }
  if (state.incoming_from && state.incoming_from->second == generation) {
    cancel_transfers(state);
    file_paste_failed(state);
  }
  for (auto& [id, peer] : state.peers) {
    if (!peer.view.generation || *peer.view.generation != generation) continue;
    // A pairing that ended without the user closing it leaves a notice.
    if (peer.view.state == DeviceState::Pairing && !peer.closed_by_user)
      state.ui.notice = std::string(notices::kPairingEnded);
    mark_peer_offline(peer);
    // Example: a peer at 2 attempts is due for redial 4 s from now.
    peer.reconnect_at = state.now() + reconnect_delay(peer.attempts);
  }
}

}  // namespace

std::uint8_t connect_peer(ControllerState& state, const std::string& peer_id) {
  // Refuses with State when the child-task limit is reached, when the peer is unknown or has no
  // endpoint, or when it is already connecting, pairing or connected.
  if (state.children.size() >= MAX_CHILD_TASKS) return status::from_kind(UserErrorKind::State);
  Peer* peer = state.find_peer(peer_id);
  if (!peer || !peer->endpoint) return status::from_kind(UserErrorKind::State);
  const auto s = peer->view.state;
  if (s != DeviceState::Discovered && s != DeviceState::Trusted && s != DeviceState::Offline)
    return status::from_kind(UserErrorKind::State);
  const auto locals = state.services->lan_addresses();
  if (!locals) return status::from_kind(locals.error());
  // The stored endpoint is rechecked against the current interfaces, so an address from another
  // network is refused before any dial.
  const auto checked = parse_peer_address(database::format_socket_address(peer->endpoint->address), *locals);
  if (!checked) return status::from_kind(checked.error());

  peer->view.state = DeviceState::Connecting;
  peer->closed_by_user = false;
  // Counts this dial: 0 becomes 1, and at 5 the count stays 5, capping the delay at 32 s.
  peer->attempts = next_attempt_count(peer->attempts);
  const std::string generation = new_generation(state);
  peer->view.generation = generation;
  runtime::CancellationToken token = state.root_token.child();
  // The generation and token are recorded on the peer before the task starts, so the Ended sent by
  // a failed dial matches this peer.
  peer->session_token = token;
  peer->outbound = true;
  state.children.spawn(state.services->executor,
                       run_session_task(*state.services, peer_id, generation, peer->endpoint->address, state.identity,
                                        *state.database, *state.session_events, token));
  return status::kSuccess;
}

void start_session_on_stream(ControllerState& state, boost::asio::ip::tcp::socket stream, bool outbound) {
  // No peer is named or recorded here; the peer learns this generation and token from the
  // session's Opened event.
  const std::string generation = new_generation(state);
  runtime::CancellationToken token = state.root_token.child();
  state.children.spawn(state.services->executor,
                       state.services->run_session(SessionStart{std::move(stream), std::nullopt, outbound,
                                                                state.identity, *state.database,
                                                                *state.session_events, generation, token}));
}

void start_inbound_session(ControllerState& state, boost::asio::ip::tcp::socket stream,
                           discovery::Ipv4Address remote) {
  const std::string generation = new_generation(state);
  runtime::CancellationToken token = state.root_token.child();
  // The admission counts this remote under the new generation until Connected or Ended releases
  // it.
  auto held = state.inbound.track(generation, remote);
  // Named values: g++ 12 mishandles class prvalues bound to a coroutine's
  // by-value parameters.
  SessionStart start{std::move(stream),   std::nullopt,           false,      state.identity,
                     *state.database,     *state.session_events,  generation, std::move(token)};
  runtime::Task<void> session = state.services->run_session(std::move(start));
  state.children.spawn(state.services->executor, holding(std::move(held), std::move(session)));
}

runtime::Task<void> handle_session_event(ControllerState& state, SessionEvent event) {
  if (auto* opened = std::get_if<SessionEvent::Opened>(&event.value)) {
    // The admission is told of each Opened, Connected and Ended before the peer handlers run.
    state.inbound.opened(opened->generation, opened->trusted);
    co_await on_opened(state, std::move(*opened));
  } else if (auto* connected = std::get_if<SessionEvent::Connected>(&event.value)) {
    state.inbound.release(connected->generation);
    co_await on_connected(state, std::move(*connected));
  } else if (auto* text = std::get_if<SessionEvent::ClipboardText>(&event.value)) {
    co_await receive_clipboard_text(state, std::move(text->peer_id), std::move(text->generation),
                                    std::move(text->event_id), std::move(text->text));
  } else if (auto* ack = std::get_if<SessionEvent::ClipboardAck>(&event.value)) {
    receive_clipboard_ack(state, ack->peer_id, ack->generation, ack->event_id);
  } else if (auto* file = std::get_if<SessionEvent::File>(&event.value)) {
    co_await on_file(state, std::move(*file));
  } else if (auto* input = std::get_if<SessionEvent::Input>(&event.value)) {
    handle_incoming_input(state, input->peer_id, input->generation, input->message_id, input->body);
  } else if (auto* ended = std::get_if<SessionEvent::Ended>(&event.value)) {
    state.inbound.release(ended->generation);
    on_ended(state, ended->generation);
  }
}

void send_to_peer(ControllerState& state, const std::string& peer_id, protocol::Body body) {
  Peer* peer = state.find_peer(peer_id);
  // A full command queue drops the message without affecting the peer or its session.
  if (!peer || !peer->session_commands) return;
  (void)peer->session_commands->try_send(SessionCommand{SessionCommand::Send{std::move(body)}});
}

bool send_or_drop_peer(ControllerState& state, const std::string& peer_id, protocol::Body body) {
  Peer* peer = state.find_peer(peer_id);
  if (!peer) return false;
  if (peer->session_commands && peer->session_commands->try_send(SessionCommand{SessionCommand::Send{std::move(body)}}))
    return true;
  // No session or a full queue ends the peer's session; if it is the input target, pending
  // crossing effects are invalidated.
  mark_peer_offline(*peer);
  if (state.ui.input.target && *state.ui.input.target == peer_id) state.effects->invalidate_pending();
  return false;
}

}  // namespace application
