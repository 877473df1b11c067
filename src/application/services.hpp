// What the controller reaches outside itself: the services the program fills
// with the real ones and tests and the headless harness with doubles, and the
// arguments it hands to the tasks it starts.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
#include "files/transport.hpp"
#include "input/controller.hpp"
#include "input/injector.hpp"
#include "network/session.hpp"
#include "platform/autostart.hpp"
#include "protocol/action.hpp"
#include "protocol/ui_state.hpp"
#include "runtime/runtime.hpp"

namespace application {

using network::session::SessionCommand;
using network::session::SessionEvent;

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

  // Opens the store in the data folder (on the blocking pool); a stop that
  // comes first gives up what the opening waits for outside the process (the
  // keyring), so it ends at once.
  std::function<runtime::Task<Result<database::StoredState>>(std::filesystem::path, runtime::CancellationToken)>
      open_store;
  // A text that says more than its kind about why start-up stopped (for
  // example a locked keyring), when one is known; called after a failure.
  std::function<std::optional<std::string>()> start_failure_notice;
  std::function<Result<clipboard::ClipboardWorker>(runtime::Sender<clipboard::ClipboardEvent>)>
      start_clipboard_worker;
  std::function<input::controller::SharedInputController(protocol::CrossingFeel,
                                                         runtime::Sender<input::controller::OutboundInput>,
                                                         crossing_fx::CrossingFx)>
      create_input_controller;
  std::function<std::unique_ptr<input::InputInjector>()> make_injector;
  std::function<crossing_fx::CrossingFx()> start_crossing_fx;
  std::shared_ptr<platform::Autostart> autostart;
  std::function<Result<std::vector<discovery::LanAddress>>()> lan_addresses;
  std::function<runtime::Task<void>(DiscoveryStart)> run_discovery;
  std::function<runtime::Task<void>(SessionStart)> run_session;
  // Opens a TCP connection within `limit`, given up when `token` is
  // cancelled first; Network on timeout, error or cancellation.
  std::function<runtime::Task<Result<boost::asio::ip::tcp::socket>>(protocol::Ipv4SocketAddress, runtime::Duration,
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
                                                             runtime::RandomSource& random, protocol::Ipv4SocketAddress address,
                                                             runtime::Duration limit,
                                                             runtime::CancellationToken token);

}  // namespace application
