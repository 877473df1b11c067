/*
 * Keeps the table of known peers, keyed by device id, and moves each peer's state as stored
 * pairings, discovery sightings and session events arrive. Each session is spawned as a child task
 * tagged with a fresh random generation. Events carrying a generation that no longer matches the
 * peer's are ignored or rejected, so a stale session cannot act on a newer one. Messages reach a
 * session only through its command queue with try_send, and a full queue usually ends that
 * session. tick ages out sightings and starts due reconnects, and write_ui publishes the sorted
 * device views.
 */
#include "application/peers.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "application/rules.hpp"
#include "runtime/await_safety.hpp"
#include "runtime/random.hpp"

namespace application {
namespace {

using protocol::DeviceState;

// Gives nullopt for a non-IPv4 endpoint. The port comes from the argument rather than the
// endpoint, so callers choose it: opened passes CONTROL_PORT for inbound sessions.
std::optional<protocol::Ipv4SocketAddress> v4_of(const boost::asio::ip::tcp::endpoint& endpoint, std::uint16_t port) {
  if (!endpoint.address().is_v4()) return std::nullopt;
  return protocol::Ipv4SocketAddress{protocol::Ipv4Address{endpoint.address().to_v4().to_uint()}, port};
}

// Rebuilds an asio address from the stored bits so it can be compared with Peer::last_ip.
boost::asio::ip::address ip_address_of(const protocol::Ipv4SocketAddress& a) { return boost::asio::ip::address_v4(a.address.bits); }

Endpoint endpoint_of(const discovery::DiscoveredDevice& device) {
  return Endpoint{device.device_id, device.device_name, protocol::Ipv4SocketAddress{device.address, device.port}};
}

// Dials with the session's own token, so cancelling the peer's session token also abandons the
// dial. Only a successful dial runs a session, with the peer id already known and the session
// marked outbound.
runtime::Task<void> run_session_task(Services& services, std::string peer_id, std::string generation,
                                     protocol::Ipv4SocketAddress address, database::SharedIdentity identity,
                                     database::Database database, runtime::Sender<SessionEvent> events,
                                     runtime::CancellationToken token) {
  auto stream = co_await services.dial(address, DIAL_LIMIT, token);
  if (stream) {
    co_await services.run_session(runtime::made<SessionStart>(std::move(*stream), std::move(peer_id), true,
                                                              std::move(identity), std::move(database),
                                                              std::move(events), std::move(generation),
                                                              std::move(token)));
    co_return;
  }
  // A failed dial still reports an Ended event for this generation, so the attempt ends the same
  // way a session that ran would.
  SessionEvent ended{SessionEvent::Ended{std::move(generation)}};
  co_await network::session::send_session_end(events, std::move(ended), token);
}

// Runs `session` while holding `held`.
runtime::Task<void> holding([[maybe_unused]] std::shared_ptr<const void> held, runtime::Task<void> session) {
  co_await std::move(session);
}

// Only cancels the new session's token; the peer's state and generation are left untouched.
void reject_session(SessionEvent::Opened& opened) { opened.cancel.cancel(); }

}  // namespace

// reconnect_at starts at now, so a trusted peer with an endpoint is due for reconnect on the next
// tick.
Peer new_peer(std::string id, std::string name, bool trusted, bool blocked, runtime::TimePoint now) {
  Peer peer;
  peer.view.id = std::move(id);
  peer.view.name = std::move(name);
  peer.view.state = blocked ? protocol::DeviceState::Blocked : protocol::DeviceState::Discovered;
  peer.view.trusted = trusted;
  peer.last_seen = now;
  peer.reconnect_at = now;
  return peer;
}

// Clearing the generation makes every later event from the old session fail its generation check.
// Dropping the command queue makes sends to the peer no-ops until a new session opens. A Blocked
// state is kept.
void mark_peer_offline(Peer& peer) {
  if (peer.session_token) {
    peer.session_token->cancel();
    peer.session_token.reset();
  }
  peer.session_commands.reset();
  peer.pending_acks.clear();
  peer.view.generation.reset();
  peer.view.pairing_code.reset();
  peer.view.approved = false;
  if (peer.view.state != protocol::DeviceState::Blocked) peer.view.state = protocol::DeviceState::Offline;
}

// Returns nothing while reconnect is off. Otherwise it selects peers that are trusted, not closed
// by the user, in Discovered or Offline, have an endpoint, and whose reconnect_at has passed.
std::vector<std::string> peers_due_for_reconnect(const PeerTable& peers, const protocol::Settings& settings,
                                                 runtime::TimePoint now) {
  std::vector<std::string> due;
  if (!settings.reconnect) return due;
  for (const auto& [id, peer] : peers) {
    const auto s = peer.view.state;
    if (peer.view.trusted && !peer.closed_by_user &&
        (s == protocol::DeviceState::Discovered || s == protocol::DeviceState::Offline) && peer.endpoint &&
        now >= peer.reconnect_at)
      due.push_back(id);
  }
  return due;
}

// Only Pairing and Connected peers count, so an address whose session has ended or is still
// Connecting does not block a new dial.
bool find_active_peer_by_address(const PeerTable& peers, const boost::asio::ip::address& ip) {
  for (const auto& [id, peer] : peers) {
    const auto s = peer.view.state;
    if ((s == protocol::DeviceState::Pairing || s == protocol::DeviceState::Connected) && peer.last_ip &&
        *peer.last_ip == ip)
      return true;
  }
  return false;
}

// Null-safe. A session counts only once it is Connected with the same generation; a Pairing
// session is never current.
bool is_current_session(const Peer* peer, const std::string& generation) {
  return peer && peer->view.state == protocol::DeviceState::Connected && peer->view.generation &&
         *peer->view.generation == generation;
}

// A failed address lookup yields an empty list rather than an error.
std::vector<std::string> local_addresses(Services& services) {
  auto list = services.lan_addresses();
  if (!list) return {};
  return address_texts(*list);
}

// ---- PeerSessions ----------------------------------------------------------------

PeerSessions::PeerSessions(Context& context, UiBoard& board, runtime::Sender<SessionEvent> session_events)
    : context_(context),
      board_(board),
      session_events_(std::move(session_events)) {}

// Cached so write_ui does not query the network on every call.
void PeerSessions::read_local_addresses() { local_addresses_ = local_addresses(*context_.services); }

Peer* PeerSessions::find(const std::string& id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

const Peer* PeerSessions::find(const std::string& id) const {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

bool PeerSessions::is_current(const std::string& peer_id, const std::string& generation) const {
  return is_current_session(find(peer_id), generation);
}

bool PeerSessions::any_connected() const {
  bool any = false;
  for (const auto& [id, peer] : peers_) any |= peer.view.state == DeviceState::Connected;
  return any;
}

std::vector<std::string> PeerSessions::ids() const {
  std::vector<std::string> ids;
  ids.reserve(peers_.size());
  for (const auto& [id, peer] : peers_) ids.push_back(id);
  return ids;
}

// A blocked device gets no endpoint, so peers_due_for_reconnect never picks it. Others start
// Offline, and a stored address gives them both an endpoint and last_ip. insert_or_assign replaces
// any existing entry for the id as a whole.
void PeerSessions::add_paired(const database::TrustedDevice& device) {
  Peer peer = new_peer(device.device_id, device.device_name, true, device.blocked, context_.now());
  if (!device.blocked) {
    peer.view.state = DeviceState::Offline;
    if (device.address) {
      peer.endpoint = Endpoint{device.device_id, device.device_name, *device.address};
      peer.last_ip = boost::asio::ip::address_v4(device.address->address.bits);
    }
  }
  peers_.insert_or_assign(device.device_id, std::move(peer));
}

// New devices are added only while the table holds fewer than MAX_DISCOVERED_PEERS. A trusted peer
// keeps its stored name. Only an untrusted Offline peer returns to Discovered; a trusted one stays
// Offline for reconnect to handle.
void PeerSessions::found(const discovery::DiscoveredDevice& device) {
  Peer* peer = find(device.device_id);
  if (!peer) {
    if (peers_.size() >= MAX_DISCOVERED_PEERS) return;
    peer = &peers_.emplace(device.device_id, new_peer(device.device_id, device.device_name, false, false, context_.now()))
                .first->second;
  }
  if (!peer->view.trusted) peer->view.name = device.device_name;
  peer->endpoint = endpoint_of(device);
  peer->last_seen = context_.now();
  if (peer->view.state == DeviceState::Offline && !peer->view.trusted) peer->view.state = DeviceState::Discovered;
}

// Every session ends. Untrusted peers also lose their endpoint, so they cannot be connected until
// sighted again, while trusted ones keep theirs for reconnect.
void PeerSessions::network_changed() {
  read_local_addresses();
  for (auto& [id, peer] : peers_) {
    mark_peer_offline(peer);
    if (!peer.view.trusted) peer.endpoint.reset();
  }
}

// First, untrusted peers unseen for at least 60 seconds are erased unless Pairing or Connected; an
// Offline stranger last seen 61 seconds ago is removed. Discovered peers older than
// SIGHTING_LIFETIME then go Offline. Due reconnects run last, and their statuses are discarded.
void PeerSessions::tick(const protocol::Settings& settings) {
  const auto now = context_.now();
  std::erase_if(peers_, [&](const auto& entry) {
    const Peer& p = entry.second;
    return !p.view.trusted && now - p.last_seen >= std::chrono::seconds(60) &&
           p.view.state != DeviceState::Pairing && p.view.state != DeviceState::Connected;
  });
  for (auto& [id, peer] : peers_)
    if (peer.view.state == DeviceState::Discovered && now - peer.last_seen >= SIGHTING_LIFETIME)
      peer.view.state = DeviceState::Offline;
  for (const auto& id : peers_due_for_reconnect(peers_, settings, now)) (void)connect(id);
}

// A random UUID v4, so generations from separate sessions do not collide in practice.
std::string PeerSessions::new_generation() { return runtime::new_uuid_v4(*context_.services->random); }

// Refuses when the child-task limit is reached, the peer is unknown or has no endpoint, or a
// session is already Connecting, Pairing or Connected. The stored endpoint is re-checked against
// the current LAN addresses, since the network may have changed since it was saved.
std::uint8_t PeerSessions::connect(const std::string& peer_id) {
  if (context_.children.size() >= MAX_CHILD_TASKS) return status::from_kind(UserErrorKind::State);
  Peer* peer = find(peer_id);
  if (!peer || !peer->endpoint) return status::from_kind(UserErrorKind::State);
  const auto s = peer->view.state;
  if (s != DeviceState::Discovered && s != DeviceState::Trusted && s != DeviceState::Offline)
    return status::from_kind(UserErrorKind::State);
  const auto locals = context_.services->lan_addresses();
  if (!locals) return status::from_kind(locals.error());
  const auto checked = parse_peer_address(database::format_socket_address(peer->endpoint->address), *locals);
  if (!checked) return status::from_kind(checked.error());

  // The state and generation are set before spawning, so events from run_session_task match this
  // peer. attempts grows on each try and feeds reconnect_delay when the session ends.
  peer->view.state = DeviceState::Connecting;
  peer->closed_by_user = false;
  peer->attempts = next_attempt_count(peer->attempts);
  const std::string generation = new_generation();
  peer->view.generation = generation;
  runtime::CancellationToken token = context_.root_token.child();
  peer->session_token = token;
  peer->outbound = true;
  context_.children.spawn(context_.services->executor,
                          run_session_task(*context_.services, peer_id, generation, peer->endpoint->address,
                                           context_.identity, *context_.database, session_events_, token));
  return status::kSuccess;
}

// Validation runs before the dial in this order: address, child limit, then an active session to
// the same IP.
runtime::Task<std::uint8_t> PeerSessions::connect_address(const std::string& text) {
  const auto locals = context_.services->lan_addresses();
  if (!locals) co_return status::from_kind(locals.error());
  const auto address = parse_peer_address(text, *locals);
  if (!address) co_return status::from_kind(address.error());
  if (context_.children.size() >= MAX_CHILD_TASKS) co_return status::from_kind(UserErrorKind::State);
  if (find_active_peer_by_address(peers_, ip_address_of(*address))) co_return status::from_kind(UserErrorKind::State);
  // The dial gives up when the program stops, so a stop request is never
  // held back by an unanswering address.
  auto stream = co_await context_.services->dial(*address, DIAL_LIMIT, context_.root_token);
  if (!stream) co_return status::from_kind(UserErrorKind::Network);
  // The table may have changed during the dial, so matching peers are found afresh by IP or
  // endpoint. Each non-blocked match has closed_by_user cleared, letting an explicit connect
  // override an earlier close or deny.
  const auto ip = ip_address_of(*address);
  for (auto& [id, peer] : peers_) {
    if (peer.view.state == DeviceState::Blocked) continue;
    const bool same_ip = peer.last_ip && *peer.last_ip == ip;
    const bool same_endpoint = peer.endpoint && peer.endpoint->address == *address;
    if (same_ip || same_endpoint) peer.closed_by_user = false;
  }
  start_session(std::move(*stream), true);
  co_return status::kSuccess;
}

// The peer id is unknown here (nullopt). No peer holds this generation until opened assigns it.
void PeerSessions::start_session(boost::asio::ip::tcp::socket stream, bool outbound) {
  const std::string generation = new_generation();
  runtime::CancellationToken token = context_.root_token.child();
  context_.children.spawn(context_.services->executor,
                          context_.services->run_session(SessionStart{std::move(stream), std::nullopt, outbound,
                                                                      context_.identity, *context_.database,
                                                                      session_events_, generation, token}));
}

// inbound_ tracks the generation together with the remote address. The handle it returns lives as
// long as the session through holding, while connected and session_ended release the tracking by
// generation.
void PeerSessions::start_inbound_session(boost::asio::ip::tcp::socket stream, protocol::Ipv4Address remote) {
  const std::string generation = new_generation();
  runtime::CancellationToken token = context_.root_token.child();
  auto held = inbound_.track(generation, remote);
  SessionStart start{std::move(stream),   std::nullopt,     false,      context_.identity,
                     *context_.database,  session_events_,  generation, std::move(token)};
  runtime::Task<void> session = context_.services->run_session(std::move(start));
  context_.children.spawn(context_.services->executor, holding(std::move(held), std::move(session)));
}

// An unknown peer is added here without the MAX_DISCOVERED_PEERS limit. Sessions with blocked
// peers, or peers the user closed, are cancelled at once.
runtime::Task<void> PeerSessions::opened(SessionEvent::Opened opened) {
  inbound_.opened(opened.generation, opened.trusted);
  Peer* peer = find(opened.peer_id);
  if (!peer) {
    peer = &peers_.emplace(opened.peer_id, new_peer(opened.peer_id, opened.peer_name, opened.trusted, false,
                                                    context_.now()))
                .first->second;
  }
  if (peer->view.state == DeviceState::Blocked || peer->closed_by_user) {
    reject_session(opened);
    co_return;
  }
  // When the peer already has a different generation, a Connected session always wins and the new
  // one is rejected.
  if (peer->view.generation && *peer->view.generation != opened.generation) {
    if (peer->view.state == DeviceState::Connected) {
      reject_session(opened);
      co_return;
    }
    // Of two sessions between the same pair, the one dialled by the device
    // whose id sorts first survives on both sides.
    const bool local_first = sorts_first_by_bytes(context_.identity->device_id, peer->view.id);
    // Example: the local id sorts first and the existing session is outbound, meaning this side
    // dialled it. The existing session is the first-sorting device's, so the new one is rejected.
    // Otherwise the old session is ended and the new one proceeds.
    if (local_first == peer->outbound) {
      reject_session(opened);
      co_return;
    }
    mark_peer_offline(*peer);
  }
  // Only for an outbound session is the remote port the one it listens on, so only then is the
  // endpoint refreshed. An inbound session's reconnect address uses CONTROL_PORT instead of the
  // remote source port.
  if (opened.outbound) {
    if (auto address = v4_of(opened.peer_address, opened.peer_address.port()))
      peer->endpoint = Endpoint{opened.peer_id, opened.peer_name, *address};
    peer->last_seen = context_.now();
  }
  peer->view.name = opened.peer_name;
  peer->view.trusted = opened.trusted;
  peer->view.generation = opened.generation;
  peer->view.pairing_code = opened.pairing_code;
  peer->view.approved = opened.trusted;
  peer->view.state = DeviceState::Pairing;
  // A new pairing under way: "pairing ended" no longer tells the truth.
  board_.clear_notice_if(notices::kPairingEnded);
  peer->session_commands = std::move(opened.commands);
  peer->session_token = std::move(opened.cancel);
  peer->outbound = opened.outbound;
  peer->last_ip = opened.peer_address.address();
  peer->reconnect_address = v4_of(opened.peer_address, opened.outbound ? opened.peer_address.port() : CONTROL_PORT);
}

// Returns false for an unknown peer or a stale generation. Resetting attempts makes the next
// reconnect delay start again from its first step.
bool PeerSessions::connected(const SessionEvent::Connected& connected) {
  inbound_.release(connected.generation);
  Peer* peer = find(connected.peer_id);
  if (!peer || !peer->view.generation || *peer->view.generation != connected.generation) return false;
  peer->view.state = DeviceState::Connected;
  board_.clear_notice_if(notices::kPairingEnded);
  peer->view.trusted = true;
  peer->view.input_capable = connected.supports_input;
  peer->view.pairing_code.reset();
  peer->attempts = 0;
  return true;
}

// The endpoint changes at once, but the database write is asynchronous. Its failure only raises a
// notice. The lambda holds copies, so it does not refer to the peer table, which may change while
// the call is pending.
runtime::Task<void> PeerSessions::remember_address(const std::string& peer_id) {
  Peer* peer = find(peer_id);
  if (!peer || !peer->reconnect_address) co_return;
  const protocol::Ipv4SocketAddress address = *peer->reconnect_address;
  peer->endpoint = Endpoint{peer_id, peer->view.name, address};
  const std::string id = peer_id;
  auto operation = [id, address](database::Connection& connection) {
    return database::remember_peer_address(connection, id, address);
  };
  const auto saved = co_await context_.database->call(std::move(operation));
  if (!saved) board_.notice(notices::kAddressNotSaved);
}

// The pairing-ended notice appears only when a pairing ended without the user closing it. The next
// reconnect waits reconnect_delay(attempts) from now.
void PeerSessions::session_ended(const std::string& generation) {
  inbound_.release(generation);
  for (auto& [id, peer] : peers_) {
    if (!peer.view.generation || *peer.view.generation != generation) continue;
    if (peer.view.state == DeviceState::Pairing && !peer.closed_by_user) board_.notice(notices::kPairingEnded);
    mark_peer_offline(peer);
    peer.reconnect_at = context_.now() + reconnect_delay(peer.attempts);
  }
}

// The generation, pairing code and command queue must all match or exist. approved is set only
// after the Approve command was queued.
std::uint8_t PeerSessions::approve(const protocol::Action::Approve& a) {
  constexpr std::uint8_t kState = status::from_kind(UserErrorKind::State);
  Peer* peer = find(a.id);
  if (!peer || !peer->view.generation || *peer->view.generation != a.generation || !peer->view.pairing_code ||
      *peer->view.pairing_code != a.code || !peer->session_commands)
    return kState;
  if (!peer->session_commands->try_send(SessionCommand{SessionCommand::Approve{a.code}})) return kState;
  peer->view.approved = true;
  return status::kSuccess;
}

// closed_by_user is set even when the Deny command could not be queued. This makes opened reject
// later sessions from this peer and stops reconnects until a connect clears it.
std::uint8_t PeerSessions::deny(const protocol::Action::Deny& a) {
  Peer* peer = find(a.id);
  if (!peer || !peer->view.generation || *peer->view.generation != a.generation)
    return status::from_kind(UserErrorKind::State);
  if (peer->session_commands) (void)peer->session_commands->try_send(SessionCommand{SessionCommand::Deny{}});
  peer->closed_by_user = true;
  return status::kSuccess;
}

// Like deny, but the session also ends here through mark_peer_offline.
bool PeerSessions::close(const std::string& peer_id) {
  Peer* peer = find(peer_id);
  if (!peer) return false;
  mark_peer_offline(*peer);
  peer->closed_by_user = true;
  return true;
}

// A blocked peer only changes state. Otherwise the peer loses trust and shows as Discovered only
// if it has an endpoint and was sighted within SIGHTING_LIFETIME.
void PeerSessions::forgotten(const std::string& peer_id, bool blocked) {
  Peer* peer = find(peer_id);
  if (!peer) return;
  if (blocked) {
    peer->view.state = DeviceState::Blocked;
    return;
  }
  peer->view.trusted = false;
  const bool recent = peer->endpoint && context_.now() - peer->last_seen < SIGHTING_LIFETIME;
  peer->view.state = recent ? DeviceState::Discovered : DeviceState::Offline;
}

void PeerSessions::mark_offline(const std::string& peer_id) {
  if (Peer* peer = find(peer_id)) mark_peer_offline(*peer);
}

void PeerSessions::mark_all_offline() {
  for (auto& [id, peer] : peers_) mark_peer_offline(peer);
}

// Drops the body silently when there is no session or its queue is full, leaving the session
// running.
void PeerSessions::send_to(const std::string& peer_id, protocol::Body body) {
  Peer* peer = find(peer_id);
  if (!peer || !peer->session_commands) return;
  (void)peer->session_commands->try_send(SessionCommand{SessionCommand::Send{std::move(body)}});
}

// Returns false for an unknown peer. A missing or full queue ends the session through
// mark_peer_offline.
bool PeerSessions::send_or_drop(const std::string& peer_id, protocol::Body body) {
  Peer* peer = find(peer_id);
  if (!peer) return false;
  if (peer->session_commands && peer->session_commands->try_send(SessionCommand{SessionCommand::Send{std::move(body)}}))
    return true;
  mark_peer_offline(*peer);
  return false;
}

// Each Connected peer gets its own clone, and event_id is recorded until acknowledged. A peer with
// MAX_PENDING_ACKS outstanding, or with a full queue, is marked offline. The result tells whether
// any peer was dropped.
bool PeerSessions::send_to_connected(const protocol::Body& body, const std::string& event_id) {
  bool fell_behind = false;
  for (auto& [id, peer] : peers_) {
    if (peer.view.state != DeviceState::Connected) continue;
    if (peer.pending_acks.size() < MAX_PENDING_ACKS && peer.session_commands &&
        peer.session_commands->try_send(SessionCommand{SessionCommand::Send{body.clone()}})) {
      peer.pending_acks.insert(event_id);
      continue;
    }
    mark_peer_offline(peer);
    fell_behind = true;
  }
  return fell_behind;
}

// True only for the first acknowledgement of an event pending in the current generation; a repeat
// or a stale one returns false.
bool PeerSessions::acknowledged(const std::string& peer_id, const std::string& generation,
                                const std::string& event_id) {
  Peer* peer = find(peer_id);
  if (!peer || !peer->view.generation || *peer->view.generation != generation) return false;
  return peer->pending_acks.erase(event_id) > 0;
}

// Publishes copies of the views, sorted by sort_device_views, together with the cached local
// addresses.
void PeerSessions::write_ui(protocol::UiState& ui) const {
  std::vector<protocol::DeviceView> views;
  views.reserve(peers_.size());
  for (const auto& [id, peer] : peers_) views.push_back(peer.view);
  sort_device_views(views);
  ui.devices = std::move(views);
  ui.local_addresses = local_addresses_;
}

}  // namespace application
