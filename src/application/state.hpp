// The controller's state record and everything it is built from: the peer
// table, the services it calls, and the queues it reads.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "application/admission.hpp"
#include "application/rules.hpp"
#include "clipboard/clipboard.hpp"
#include "crossing_fx/crossing_fx.hpp"
#include "database/database.hpp"
#include "database/identity.hpp"
#include "database/store.hpp"
#include "discovery/discovery.hpp"
#include "discovery/lan_address.hpp"
#include "files/transfer_event.hpp"
#include "files/transport.hpp"
#include "input/controller.hpp"
#include "network/session.hpp"
#include "platform/autostart.hpp"
#include "platform/input_injector.hpp"
#include "protocol/action.hpp"
#include "protocol/ui_state.hpp"
#include "runtime/runtime.hpp"

namespace application {

using network::session::SessionCommand;
using network::session::SessionEvent;
using Clock = std::chrono::steady_clock;

// Where a device was last found, dialled or connected: the address that
// connect_peer dials.
struct Endpoint {
  std::string device_id;
  std::string device_name;
  SocketAddressV4 address;
};

// The controller's record of one known device.
struct Peer {
  protocol::DeviceView view;
  std::optional<Endpoint> endpoint;
  runtime::TimePoint last_seen{};
  runtime::TimePoint reconnect_at{};
  std::optional<SocketAddressV4> reconnect_address;
  std::set<std::string> pending_acks;
  std::optional<runtime::Sender<SessionCommand>> session_commands;
  std::optional<runtime::CancellationToken> session_token;
  std::uint32_t attempts = 0;
  bool closed_by_user = false;
  bool outbound = false;
  std::optional<boost::asio::ip::address> last_ip;
};

using PeerTable = std::unordered_map<std::string, Peer>;

// Signals discovery to start a new pass (network change, resume).
using DiscoveryWake = std::shared_ptr<runtime::Notify>;

// The arguments of one control session, as the controller hands them over.
struct SessionStart {
  boost::asio::ip::tcp::socket stream;
  std::optional<std::string> expected_peer_id;
  bool outbound = false;
  database::SharedIdentity identity;
  database::Database database;
  runtime::Sender<SessionEvent> events;
  std::string generation;
  runtime::CancellationToken token;
};

// The arguments of the discovery task.
struct DiscoveryStart {
  database::SharedIdentity identity;
  runtime::Sender<discovery::DiscoveryEvent> events;
  DiscoveryWake wake;
  runtime::CancellationToken token;
  std::uint16_t port = CONTROL_PORT;
};

// One incoming TCP connection taken by the listener, with its remote address.
struct Accepted {
  boost::asio::ip::tcp::socket stream;
  boost::asio::ip::tcp::endpoint remote;
};

// Everything the controller reaches outside itself. The program fills it with
// the real services; tests and the headless harness put doubles in place.
struct Services {
  runtime::Executor executor;
  runtime::Clock* clock = nullptr;
  runtime::RandomSource* random = nullptr;
  runtime::BlockingPool* pool = nullptr;

  // Opens the store in the data folder (on the blocking pool).
  std::function<runtime::Task<Result<database::StoredState>>(std::filesystem::path)> open_store;
  std::function<Result<clipboard::ClipboardWorker>(runtime::Sender<clipboard::ClipboardEvent>)>
      start_clipboard_worker;
  std::function<input::controller::SharedInputController(protocol::CrossingFeel,
                                                         runtime::Sender<input::controller::OutboundInput>,
                                                         crossing_fx::CrossingFx)>
      create_input_controller;
  std::function<std::unique_ptr<platform::InputInjector>()> make_injector;
  std::function<crossing_fx::CrossingFx()> start_crossing_fx;
  std::shared_ptr<platform::Autostart> autostart;
  std::function<Result<std::vector<discovery::LanAddress>>()> lan_addresses;
  std::function<runtime::Task<void>(DiscoveryStart)> run_discovery;
  std::function<runtime::Task<void>(SessionStart)> run_session;
  // Opens a TCP connection within `limit`, given up when `token` is
  // cancelled first; Network on timeout, error or cancellation.
  std::function<runtime::Task<Result<boost::asio::ip::tcp::socket>>(SocketAddressV4, runtime::Duration,
                                                                     runtime::CancellationToken)>
      dial;
  // Removes stale staging folders (blocking), keeping those that hold a path
  // of the list; absent: nothing is purged.
  std::function<void(const std::filesystem::path&, const std::vector<std::string>&)> purge_staging;
  // Called with every state the controller publishes (after it is published).
  std::function<void(const protocol::UiState&)> on_publish;
  // The system display language shown in the state.
  std::function<std::string()> system_language;
  // Time limits of file transfers; tests shorten them.
  files::transport::TransferTimeouts transfer_timeouts{};
  // The control listener's address; the program binds 0.0.0.0:38421.
  boost::asio::ip::tcp::endpoint listen_on{boost::asio::ip::address_v4::any(), CONTROL_PORT};
  // Hands incoming connections to the controller in place of the bound
  // listener's own loop; tests use it to connect from addresses of their
  // choice. Absent: the listener's own connections.
  std::function<runtime::Task<void>(runtime::Sender<Accepted>)> accept_connections;
};

// The program's own services on `executor`: the store, discovery, sessions,
// TCP dialling, the interface list, start at login and the display language.
// The desktop services (clipboard, sharing, effects, staging purge) are left
// for the caller to fill.
Services default_services(runtime::Executor executor, runtime::Clock& clock, runtime::RandomSource& random,
                          runtime::BlockingPool& pool);

// A TCP connection to `address` within `limit`, given up when `token` fires.
runtime::Task<Result<boost::asio::ip::tcp::socket>> dial_tcp(runtime::Executor executor, runtime::Clock& clock,
                                                             runtime::RandomSource& random, SocketAddressV4 address,
                                                             runtime::Duration limit,
                                                             runtime::CancellationToken token);

using files::TransferEvent;

// The controller's own state record: one owner, lent by reference to the
// controller's functions.
struct ControllerState {
  Services* services = nullptr;

  std::optional<clipboard::ClipboardWorker> clipboard;
  protocol::UiState ui;
  network::session::SeenMessageIds applied_ids;
  std::filesystem::path paste_cache;
  // The incoming transfer: the offer's event id, then the peer and session.
  std::optional<std::string> incoming_event_id;
  std::optional<std::pair<std::string, std::string>> incoming_from;
  std::optional<runtime::TimePoint> file_status_deadline;
  std::unique_ptr<platform::InputInjector> injector;
  database::SharedIdentity identity;
  std::optional<database::Database> database;
  PeerTable peers;
  runtime::WatchSender<protocol::UiState>* publisher = nullptr;
  runtime::CancellationToken root_token;
  std::optional<runtime::Sender<SessionEvent>> session_events;
  runtime::JoinSet<void> children;
  runtime::CancellationToken transfer_token;
  std::unordered_map<std::string, runtime::CancellationToken> transfer_table;
  std::uint64_t transfer_epoch = 0;
  std::optional<runtime::Sender<TransferEvent>> transfer_events;
  // The prepared offer of files copied here, shared with every serve task.
  std::shared_ptr<const files::OutgoingSelection> outgoing;
  // The incoming transfer once it is offered to the clipboard.
  std::shared_ptr<files::ProgressiveReceive> current_receive;
  input::controller::SharedInputController input;
  crossing_fx::CrossingFx effects;
  std::uint32_t offer_sequence = 0;
  bool sync_active = false;
  // Incoming sessions not yet trusted, for the listener's fair shares.
  InboundAdmission inbound;

  runtime::Clock& clock() const { return *services->clock; }
  runtime::TimePoint now() const { return services->clock->now(); }
  Peer* find_peer(const std::string& id);
};

// Discovery adds no new device once the table holds this many.
inline constexpr std::size_t MAX_DISCOVERED_PEERS = 128;
// A peer with this many unacknowledged texts is dropped instead of sent more.
inline constexpr std::size_t MAX_PENDING_ACKS = 256;

// ---- Peer table --------------------------------------------------------------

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
// Rebuilds the device list and publishes the state when anything changed.
void publish_ui_state(ControllerState& state);

// ---- Sessions ----------------------------------------------------------------

std::uint8_t connect_peer(ControllerState& state, const std::string& peer_id);
void start_session_on_stream(ControllerState& state, boost::asio::ip::tcp::socket stream, bool outbound);
// The session of a connection the listener took from `remote`, counted by
// state.inbound until it is trusted or ends.
void start_inbound_session(ControllerState& state, boost::asio::ip::tcp::socket stream,
                           discovery::Ipv4Address remote);
runtime::Task<void> handle_session_event(ControllerState& state, SessionEvent event);
void send_to_peer(ControllerState& state, const std::string& peer_id, protocol::Body body);
bool send_or_drop_peer(ControllerState& state, const std::string& peer_id, protocol::Body body);

// ---- Clipboard text and input -------------------------------------------------

void send_clipboard_text(ControllerState& state, std::string event_id, std::string text);
runtime::Task<void> receive_clipboard_text(ControllerState& state, std::string peer_id, std::string generation,
                                           std::string event_id, std::string text);
void receive_clipboard_ack(ControllerState& state, const std::string& peer_id, const std::string& generation,
                           const std::string& event_id);
void forward_input(ControllerState& state, input::controller::OutboundInput message,
                   runtime::WatchReceiver<std::uint64_t>& crossing_ended);
void handle_incoming_input(ControllerState& state, const std::string& peer_id, const std::string& generation,
                           const std::string& message_id, const protocol::Body& body);
void end_remote_control(ControllerState& state);

// ---- Transfers -----------------------------------------------------------------

void cancel_transfers(ControllerState& state);
void file_paste_failed(ControllerState& state);
// Starts building an offer of files copied on this PC (after ending every
// transfer); nothing is built while sharing is off.
void prepare_offer(ControllerState& state, std::string event_id, std::uint32_t sequence,
                   std::vector<std::string> paths);
// Serves the prepared selection to one connected peer, once per live offer.
void offer_to_peer(ControllerState& state, const std::string& peer_id,
                   std::shared_ptr<const files::OutgoingSelection> selection);
// Accepts a peer's file.offer and starts receiving it.
runtime::Task<void> accept_file_offer(ControllerState& state, std::string peer_id, std::string generation,
                                      protocol::Body::FileOffer offer);
// The transfer queue's branch of the loop.
runtime::Task<void> handle_transfer_event(ControllerState& state, TransferEvent event);

// The transfer tasks, spawned into the controller's child tasks.
runtime::Task<void> run_offer_task(std::vector<std::string> paths, std::string event_id, std::string local_id,
                                   runtime::CancellationToken token, runtime::Sender<TransferEvent> events,
                                   std::uint64_t epoch, runtime::BlockingPool& pool);
runtime::Task<void> run_serve_task(files::transport::ServeArgs args, std::string key,
                                   runtime::CancellationToken transfer_token, runtime::Sender<TransferEvent> events,
                                   std::uint64_t epoch);
runtime::Task<void> run_incoming_transfer_task(files::transport::ReceiveArgs args,
                                               runtime::CancellationToken transfer_token);

// ---- Actions -------------------------------------------------------------------

// Serves one action to its end and returns the outcome byte (255 applied).
runtime::Task<std::uint8_t> apply_action(ControllerState& state, const protocol::Action& action);

}  // namespace application
