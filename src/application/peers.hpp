// Peers and sessions: the table of known devices, the sessions the
// controller starts and accepts, discovery's reports and the per-second
// ageing and reconnecting. The table is this component's alone; the other
// components borrow one peer at a time through find().
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "application/context.hpp"
#include "application/ui_board.hpp"

namespace application {

// Where a device was last found, dialled or connected: the address that
// connect() dials.
struct Endpoint {
  std::string device_id;
  std::string device_name;
  protocol::Ipv4SocketAddress address;
};

// The controller's record of one known device.
struct Peer {
  protocol::DeviceView view;
  std::optional<Endpoint> endpoint;
  runtime::TimePoint last_seen{};
  runtime::TimePoint reconnect_at{};
  std::optional<protocol::Ipv4SocketAddress> reconnect_address;
  std::set<std::string> pending_acks;
  std::optional<runtime::Sender<SessionCommand>> session_commands;
  std::optional<runtime::CancellationToken> session_token;
  std::uint32_t attempts = 0;
  bool closed_by_user = false;
  bool outbound = false;
  std::optional<boost::asio::ip::address> last_ip;
};

using PeerTable = std::unordered_map<std::string, Peer>;

// Discovery adds no new device once the table holds this many.
inline constexpr std::size_t MAX_DISCOVERED_PEERS = 128;
// A peer with this many unacknowledged texts is dropped instead of sent more.
inline constexpr std::size_t MAX_PENDING_ACKS = 256;

Peer new_peer(std::string id, std::string name, bool trusted, bool blocked, runtime::TimePoint now);
// Ends the controller's hold on the peer's session and shows it offline
// (unless blocked).
void mark_peer_offline(Peer& peer);
// The ids of every trusted, not user-closed, discovered or offline peer with
// an endpoint whose reconnect time has come, while reconnecting is on.
std::vector<std::string> peers_due_for_reconnect(const PeerTable& peers, const protocol::Settings& settings,
                                                 runtime::TimePoint now);
// True when a pairing or connected peer's last address has this IP.
bool find_active_peer_by_address(const PeerTable& peers, const boost::asio::ip::address& ip);
bool is_current_session(const Peer* peer, const std::string& generation);
// The local private addresses as texts; empty when they cannot be read.
std::vector<std::string> local_addresses(Services& services);

class PeerSessions final : public UiPart {
 public:
  PeerSessions(Context& context, UiBoard& board, runtime::Sender<SessionEvent> session_events);

  Peer* find(const std::string& id);
  const Peer* find(const std::string& id) const;
  // The peer's session with this generation is the connected one.
  bool is_current(const std::string& peer_id, const std::string& generation) const;
  bool any_connected() const;
  std::vector<std::string> ids() const;

  // A device from the store: paired, offline until found or reconnected.
  void add_paired(const database::TrustedDevice& device);

  // ---- Discovery and time ----
  // The local private addresses, shown with the state.
  void read_local_addresses();
  // The device was advertised; a new one is added while the table has room.
  void found(const discovery::DiscoveredDevice& device);
  // Every session ends, and strangers lose the address they were found at.
  void network_changed();
  // The once-a-second pass: strangers not seen for a minute are forgotten,
  // discoveries not seen for 15 s go offline, and paired peers whose time
  // has come are dialled again.
  void tick(const protocol::Settings& settings);

  // ---- Sessions ----
  // Dials the peer's endpoint in a new session; the outcome byte (255 started).
  std::uint8_t connect(const std::string& peer_id);
  // Dials a typed address, then starts an outgoing session on it.
  runtime::Task<std::uint8_t> connect_address(const std::string& text);
  // Runs a session on a connection dialled by the controller.
  void start_session(boost::asio::ip::tcp::socket stream, bool outbound);
  // The session of a connection the listener took from `remote`, counted by
  // the admission until it is trusted or ends.
  void start_inbound_session(boost::asio::ip::tcp::socket stream, protocol::Ipv4Address remote);
  // The fair shares of the connection slots for incoming connections.
  InboundAdmission& admission() { return inbound_; }
  runtime::Task<void> opened(SessionEvent::Opened opened);
  // The pairing completed; false when the event is not the peer's session.
  bool connected(const SessionEvent::Connected& connected);
  // Stores the address the connected peer can be dialled at again.
  runtime::Task<void> remember_address(const std::string& peer_id);
  // Every peer of that session goes offline and is dialled again later.
  void session_ended(const std::string& generation);

  // ---- Pairing, closing ----
  std::uint8_t approve(const protocol::Action::Approve& action);
  std::uint8_t deny(const protocol::Action::Deny& action);
  // Ends the peer's session and keeps it from reconnecting; false when unknown.
  bool close(const std::string& peer_id);
  void mark_offline(const std::string& peer_id);
  void mark_all_offline();

  // ---- Sending ----
  // Queues a message for the peer's session; dropped when it does not fit.
  void send_to(const std::string& peer_id, protocol::Body body);
  // Queues a message, or ends the peer's session when it does not fit; false
  // when the peer is unknown or its session was ended.
  bool send_or_drop(const std::string& peer_id, protocol::Body body);
  // Sends a copied text to every connected peer that keeps up; one that does
  // not is marked offline. True when one fell behind.
  bool send_to_connected(const protocol::Body& body, const std::string& event_id);
  // The peer acknowledged a text of this session; true when it was pending.
  bool acknowledged(const std::string& peer_id, const std::string& generation, const std::string& event_id);

  void write_ui(protocol::UiState& ui) const override;

  // The store has forgotten or blocked the peer: blocked it stays listed as
  // blocked, forgotten it shows as a stranger, discovered when seen lately.
  void forgotten(const std::string& peer_id, bool blocked);

 private:
  std::string new_generation();

  Context& context_;
  UiBoard& board_;
  runtime::Sender<SessionEvent> session_events_;
  PeerTable peers_;
  // Incoming sessions not yet trusted, for the listener's fair shares.
  InboundAdmission inbound_;
  std::vector<std::string> local_addresses_;
};

}  // namespace application
