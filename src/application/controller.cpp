#include <boost/asio/detached.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>
#include <variant>

#include "application/application.hpp"
#include "application/fingerprint.hpp"
#include "application/state.hpp"
#include "runtime/log.hpp"

namespace application {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::DeviceState;

constexpr std::string_view kLogTarget = "gromwellcap_sorn::application";

// Everything the loop reads besides ControllerState.
struct LoopSources {
  runtime::Receiver<ActionRequest> commands;
  runtime::Receiver<discovery::DiscoveryEvent> discovery;
  runtime::Receiver<Accepted> accepted;
  runtime::Receiver<SessionEvent> sessions;
  runtime::WatchReceiver<std::uint64_t> crossing_ended;
  runtime::Receiver<input::controller::OutboundInput> input;
  runtime::Receiver<TransferEvent> transfers;
  runtime::Receiver<clipboard::ClipboardEvent> clipboard;
  DiscoveryWake wake;
  runtime::JoinSet<void> discovery_task;
};

// Takes connections while the acceptor is open and hands each to the loop.
runtime::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, runtime::Sender<Accepted> out) {
  for (;;) {
    tcp::socket socket(acceptor->get_executor());
    boost::system::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // an accept error is ignored
    const auto remote = socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    Accepted accepted{std::move(socket), remote};  // named: see dispatch_action
    const bool queued = co_await out.send(std::move(accepted));
    if (!queued) co_return;
  }
}

Endpoint endpoint_of(const discovery::DiscoveredDevice& device);

void on_discovery(ControllerState& state, discovery::DiscoveryEvent event) {
  if (auto* found = std::get_if<discovery::DiscoveryEvent::Found>(&event.value)) {
    const auto& device = found->device;
    Peer* peer = state.find_peer(device.device_id);
    if (!peer) {
      if (state.peers.size() >= MAX_DISCOVERED_PEERS) return;
      peer = &state.peers
                  .emplace(device.device_id, new_peer(device.device_id, device.device_name, false, false, state.now()))
                  .first->second;
    }
    if (!peer->view.trusted) peer->view.name = device.device_name;
    peer->endpoint = endpoint_of(device);
    peer->last_seen = state.now();
    if (peer->view.state == DeviceState::Offline && !peer->view.trusted) peer->view.state = DeviceState::Discovered;
  } else if (std::holds_alternative<discovery::DiscoveryEvent::NetworkChanged>(event.value)) {
    state.ui.local_addresses = local_addresses(*state.services);
    for (auto& [id, peer] : state.peers) {
      mark_peer_offline(peer);
      if (!peer.view.trusted) peer.endpoint.reset();
    }
  } else if (std::holds_alternative<discovery::DiscoveryEvent::Limited>(event.value)) {
    state.ui.notice = std::string(notices::kDiscoveryLimited);
  }
}

void log_refusal(ControllerState& state, InboundAdmission::Verdict verdict, discovery::Ipv4Address remote) {
  const auto count = state.inbound.refused(verdict, state.now());
  if (!count) return;
  const bool address_busy = verdict == InboundAdmission::Verdict::AddressBusy;
  logging::warn(kLogTarget, "Incoming connection refused",
                {{"reason", address_busy ? "too many handshakes from this address" : "no free slot for untrusted connections"},
                 {"address", remote.to_string()},
                 {"refused", *count}});
}

void on_accepted(ControllerState& state, Accepted accepted) {
  if (state.children.size() >= MAX_CHILD_TASKS) return;
  const auto& remote = accepted.remote;
  if (!remote.address().is_v4()) return;
  const auto locals = state.services->lan_addresses();
  if (!locals || locals->empty()) return;
  const auto bytes = remote.address().to_v4().to_bytes();
  const auto ip = discovery::Ipv4Address::from_octets(bytes[0], bytes[1], bytes[2], bytes[3]);
  if (!accepts_remote_ipv4(ip, *locals)) return;
  const auto verdict = state.inbound.check(ip);
  if (verdict != InboundAdmission::Verdict::Admit) {
    log_refusal(state, verdict, ip);
    return;
  }
  start_inbound_session(state, std::move(accepted.stream), ip);
}

void on_clipboard(ControllerState& state, LoopSources& sources, clipboard::ClipboardEvent event) {
  using clipboard::ClipboardEvent;
  if (auto* text = std::get_if<ClipboardEvent::LocalText>(&event.value)) {
    send_clipboard_text(state, std::move(text->event_id), std::move(text->text));
  } else if (std::holds_alternative<ClipboardEvent::Resumed>(event.value)) {
    sources.wake->notify();
  } else if (std::holds_alternative<ClipboardEvent::Unreadable>(event.value)) {
    state.ui.notice = std::string(notices::kClipboardUnreadable);
  } else if (auto* copied = std::get_if<ClipboardEvent::LocalFiles>(&event.value)) {
    prepare_offer(state, std::move(copied->event_id), copied->sequence, std::move(copied->paths));
  } else if (std::holds_alternative<ClipboardEvent::Cleared>(event.value)) {
    cancel_transfers(state);
  }
}

void on_second(ControllerState& state) {
  const auto now = state.now();
  if (state.file_status_deadline && now >= *state.file_status_deadline) {
    state.ui.file_status.reset();
    state.file_status_deadline.reset();
  }
  if (state.clipboard && state.clipboard->take_events_dropped())
    state.ui.notice = std::string(notices::kCopiesDropped);
  std::erase_if(state.peers, [&](const auto& entry) {
    const Peer& p = entry.second;
    return !p.view.trusted && now - p.last_seen >= std::chrono::seconds(60) &&
           p.view.state != DeviceState::Pairing && p.view.state != DeviceState::Connected;
  });
  for (auto& [id, peer] : state.peers)
    if (peer.view.state == DeviceState::Discovered && now - peer.last_seen >= std::chrono::seconds(15))
      peer.view.state = DeviceState::Offline;
  for (const auto& id : peers_due_for_reconnect(state.peers, state.ui.settings, now)) (void)connect_peer(state, id);
}

runtime::Task<void> on_hourly(ControllerState& state) {
  std::erase_if(state.transfer_table, [](const auto& entry) { return entry.second.is_cancelled(); });
  if (!state.transfer_table.empty() || state.incoming_event_id) co_return;
  if (!state.services->purge_staging || !state.clipboard) co_return;
  auto files = co_await clipboard::request_copied_files(*state.clipboard);
  if (!files) co_return;
  auto purge = state.services->purge_staging;
  auto* pool = state.services->pool;
  state.children.spawn(state.services->executor,
                       [](runtime::BlockingPool* pool, decltype(purge) purge, std::filesystem::path folder,
                          std::vector<std::string> keep) -> runtime::Task<void> {
                         (void)co_await runtime::spawn_blocking(*pool, [&] { purge(folder, keep); });
                       }(pool, purge, state.paste_cache, std::move(files->paths)));
}

// The checks run after every event but the stop.
runtime::Task<void> after_event(ControllerState& state, LoopSources& sources) {
  bool any_connected = false;
  for (const auto& [id, peer] : state.peers) any_connected |= peer.view.state == DeviceState::Connected;
  const bool active = state.ui.enabled && any_connected;
  if (active != state.sync_active) {
    if (!active) cancel_transfers(state);
    // Reports queued before the change no longer apply, but a resume from
    // sleep still must restart discovery.
    bool resumed = false;
    while (auto event = sources.clipboard.try_recv())
      resumed |= std::holds_alternative<clipboard::ClipboardEvent::Resumed>(event->value);
    if (resumed) sources.wake->notify();
    std::uint8_t r = status::from_kind(UserErrorKind::State);
    if (state.clipboard) r = co_await clipboard::request_set_enabled(*state.clipboard, active);
    if (r == status::kSuccess) state.sync_active = active;
    else state.ui.notice = std::string(notices::kClipboardUnavailable);
  }

  bool ready = false;
  std::uint64_t token = 0;
  if (state.ui.input.enabled && state.ui.input.target) {
    const Peer* target = state.find_peer(*state.ui.input.target);
    ready = target && target->view.state == DeviceState::Connected && target->view.input_capable;
    if (ready && target->view.generation) token = string_fingerprint(*target->view.generation);
  }
  state.effects->set_peer_token(token);
  state.input->set_target_ready(ready);
  publish_ui_state(state);
}

runtime::Task<void> stop_controller(ControllerState& state, LoopSources& sources) {
  state.transfer_token.cancel();
  for (auto& [id, peer] : state.peers) mark_peer_offline(peer);
  if (state.clipboard) (void)co_await clipboard::request_set_enabled(*state.clipboard, false);
  state.input->set_target_ready(false);
  (void)co_await state.input->start(false, protocol::ScreenSide::Right);
  if (state.injector) (void)platform::release_all_input(*state.injector);
  while (co_await sources.discovery_task.join_next()) {
  }
  while (co_await state.children.join_next()) {
  }
}

// ---- The loop's events -------------------------------------------------------

// What one pass of the loop took from its sources. A source that won the wait
// but had nothing to give (a tick already taken, a queue that closed) yields
// Nothing, and the pass still runs the after-event checks.
struct Nothing {};
struct HourlyTick {};
struct Stop {};
struct CrossingEnded {};
struct SecondTick {};
struct ChildEnded {};

using LoopEvent = std::variant<Nothing, HourlyTick, Stop, ActionRequest, discovery::DiscoveryEvent, Accepted,
                               SessionEvent, CrossingEnded, input::controller::OutboundInput, TransferEvent,
                               clipboard::ClipboardEvent, SecondTick, ChildEnded>;

// Each source pairs what select waits on with how its winner is taken and
// which event that becomes.
template <class T>
struct QueueSource {
  runtime::Receiver<T>& queue;
  runtime::Receiver<T>& waitable() { return queue; }
  LoopEvent take() {
    if (auto value = queue.try_recv()) return LoopEvent(std::in_place_type<T>, std::move(*value));
    return Nothing{};
  }
};

template <class Tick>
struct TickSource {
  runtime::Interval& interval;
  runtime::Interval& waitable() { return interval; }
  LoopEvent take() {
    if (interval.try_tick()) return Tick{};
    return Nothing{};
  }
};

struct StopSource {
  runtime::CancellationToken& token;
  runtime::CancellationToken& waitable() { return token; }
  LoopEvent take() { return Stop{}; }
};

struct CrossingEndedSource {
  runtime::WatchReceiver<std::uint64_t>& watch;
  runtime::WatchReceiver<std::uint64_t>& waitable() { return watch; }
  LoopEvent take() {
    watch.mark_seen();
    return CrossingEnded{};
  }
};

// A finished child task: its outcome, an abnormal end included, is discarded.
struct ChildSource {
  runtime::JoinSet<void>& children;
  runtime::JoinSet<void>& waitable() { return children; }
  LoopEvent take() {
    (void)children.try_join_next();
    return ChildEnded{};
  }
};

template <class... S>
LoopEvent take_winner(std::size_t winner, S&... sources) {
  LoopEvent event{Nothing{}};
  std::size_t index = 0;
  ((index++ == winner ? (void)(event = sources.take()) : (void)0), ...);
  return event;
}

// Waits on every source at once, starting each scan at a random one, and
// takes the event of the source that won. A source's position in the tuple
// is its position in the wait, so the event always comes from the source
// that was ready.
template <class... S>
runtime::Task<LoopEvent> next_event(runtime::RandomSource& random, std::tuple<S...>& sources) {
  auto wait = std::apply([&](S&... s) { return runtime::select(random, s.waitable()...); }, sources);
  const std::size_t winner = co_await std::move(wait);
  co_return std::apply([&](S&... s) { return take_winner(winner, s...); }, sources);
}

enum class Pass { Next, Stopped };

// Serves each kind of event; a kind without a handler does not compile.
struct EventLoop {
  ControllerState& state;
  LoopSources& sources;
  std::shared_ptr<tcp::acceptor> acceptor;

  runtime::Task<Pass> serve(Nothing&) { co_return Pass::Next; }

  runtime::Task<Pass> serve(HourlyTick&) {
    co_await on_hourly(state);
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(Stop&) {
    co_await stop_controller(state, sources);
    asio::post(acceptor->get_executor(), [acceptor = acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
    sources.accepted.close();
    state.clipboard.reset();
    co_return Pass::Stopped;
  }

  runtime::Task<Pass> serve(ActionRequest& request) {
    const std::uint8_t outcome = co_await apply_action(state, request.action);
    request.reply.send(outcome);
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(discovery::DiscoveryEvent& event) {
    on_discovery(state, std::move(event));
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(Accepted& accepted) {
    on_accepted(state, std::move(accepted));
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(SessionEvent& event) {
    co_await handle_session_event(state, std::move(event));
    co_return Pass::Next;
  }

  // A local crossing ended: the peer being controlled gets its input back.
  runtime::Task<Pass> serve(CrossingEnded&) {
    if (state.ui.input.target)
      send_or_drop_peer(state, *state.ui.input.target, protocol::Body{protocol::Body::InputReturn{}});
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(input::controller::OutboundInput& message) {
    forward_input(state, std::move(message), sources.crossing_ended);
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(TransferEvent& event) {
    co_await handle_transfer_event(state, std::move(event));
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(clipboard::ClipboardEvent& event) {
    on_clipboard(state, sources, std::move(event));
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(SecondTick&) {
    on_second(state);
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(ChildEnded&) { co_return Pass::Next; }
};

Endpoint endpoint_of(const discovery::DiscoveredDevice& device) {
  return Endpoint{device.device_id, device.device_name, socket_address(device.address, device.port)};
}

}  // namespace

protocol::UiState initial_ui_state(std::string system_language) {
  protocol::UiState s;
  s.revision = 0;
  s.phase = "starting";
  s.platform = std::string(protocol::PLATFORM_NAME);
  s.local_name = "This PC";
  s.enabled = false;
  s.input = protocol::InputPreferences{};
  s.effects = protocol::EffectsPreferences{};
  s.settings = protocol::Settings{};
  s.language = "automatic";
  s.system_language = system_language.empty() ? std::string("en-US") : std::move(system_language);
  return s;
}

runtime::Task<std::uint8_t> run_application(std::filesystem::path data_folder,
                                            runtime::Receiver<ActionRequest> commands,
                                            runtime::WatchSender<protocol::UiState>& publisher,
                                            runtime::CancellationToken stop, crossing_fx::CrossingFx effects,
                                            Services& services) {
  // The store.
  const std::filesystem::path paste_cache = data_folder / "paste-cache";
  auto stored = co_await services.open_store(data_folder);
  if (!stored) co_return status::from_kind(stored.error());

  // The clipboard worker, then a purge of staging folders the clipboard no
  // longer offers.
  auto clipboard_tx_and_clipboard_rx = runtime::channel<clipboard::ClipboardEvent>(clipboard::CLIPBOARD_EVENT_CAPACITY);
  auto& clipboard_tx = clipboard_tx_and_clipboard_rx.first;
  auto& clipboard_rx = clipboard_tx_and_clipboard_rx.second;
  auto worker = services.start_clipboard_worker(std::move(clipboard_tx));
  if (!worker) co_return status::from_kind(worker.error());
  if (services.purge_staging) {
    auto files = co_await clipboard::request_copied_files(*worker);
    if (files) {
      auto purge = services.purge_staging;
      (void)co_await runtime::spawn_blocking(*services.pool, [&] { purge(paste_cache, files->paths); });
    }
  }

  // The queues, the stored effects settings and the sharing controller.
  auto transfer_tx_and_transfer_rx = runtime::channel<TransferEvent>(files::TRANSFER_QUEUE_CAPACITY);
  auto& transfer_tx = transfer_tx_and_transfer_rx.first;
  auto& transfer_rx = transfer_tx_and_transfer_rx.second;
  effects->set_effect_settings(effect_settings_word(stored->crossing_effects));
  auto input_tx_and_input_rx = runtime::channel<input::controller::OutboundInput>(input::controller::CAPTURE_QUEUE_CAPACITY);
  auto& input_tx = input_tx_and_input_rx.first;
  auto& input_rx = input_tx_and_input_rx.second;
  auto sharing = services.create_input_controller(crossing_feel_from_name(stored->input_preferences.feel),
                                                  std::move(input_tx), effects);
  auto crossing_ended = sharing->crossing_ended.subscribe();
  auto session_tx_and_session_rx = runtime::channel<SessionEvent>(network::session::SESSION_EVENT_CAPACITY);
  auto& session_tx = session_tx_and_session_rx.first;
  auto& session_rx = session_tx_and_session_rx.second;
  auto discovery_tx_and_discovery_rx = runtime::channel<discovery::DiscoveryEvent>(discovery::DISCOVERY_CHANNEL_CAPACITY);
  auto& discovery_tx = discovery_tx_and_discovery_rx.first;
  auto& discovery_rx = discovery_tx_and_discovery_rx.second;

  // The control listener.
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(services.executor));
  {
    boost::system::error_code ec;
    acceptor->open(services.listen_on.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(services.listen_on, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return status::from_kind(UserErrorKind::ListenPort);
  }
  std::uint16_t port = 0;
  {
    boost::system::error_code ec;
    const auto local = acceptor->local_endpoint(ec);
    if (ec) co_return status::from_kind(UserErrorKind::Network);
    port = local.port();
  }

  // The state record, filled from the store.
  auto accepted_tx_and_accepted_rx = runtime::channel<Accepted>(1);
  auto& accepted_tx = accepted_tx_and_accepted_rx.first;
  auto& accepted_rx = accepted_tx_and_accepted_rx.second;
  LoopSources sources{std::move(commands), std::move(discovery_rx), std::move(accepted_rx),
                      std::move(session_rx), std::move(crossing_ended), std::move(input_rx),
                      std::move(transfer_rx), std::move(clipboard_rx), std::make_shared<runtime::Notify>(), {}};

  ControllerState state;
  state.services = &services;
  state.clipboard.emplace(std::move(*worker));
  state.paste_cache = paste_cache;
  state.injector = services.make_injector ? services.make_injector() : nullptr;
  state.identity = stored->identity;
  state.database.emplace(stored->database);
  state.publisher = &publisher;
  state.root_token = stop;
  state.session_events.emplace(std::move(session_tx));
  state.transfer_token = stop.child();
  state.transfer_events.emplace(std::move(transfer_tx));
  state.input = sharing;
  state.effects = effects;
  state.ui = initial_ui_state(services.system_language ? services.system_language() : std::string());
  state.ui.phase = "ready";
  state.ui.local_addresses = local_addresses(services);
  state.ui.local_name = stored->identity->device_name;
  state.ui.enabled = stored->clipboard_sync;
  state.ui.input = stored->input_preferences;
  state.ui.effects = stored->crossing_effects;
  state.ui.settings = stored->desktop_preferences;
  state.ui.language = stored->interface_language;

  // Keyboard-and-mouse sharing, when the stored preferences have it on.
  if (stored->input_preferences.enabled) {
    const auto side = parse_screen_side(stored->input_preferences.side);
    bool started = false;
    if (side) {
      const auto failure = co_await sharing->start(true, *side);
      started = !failure.has_value();
    }
    if (!started) {
      state.ui.input.enabled = false;
      state.ui.notice = std::string(notices::kSharingStartFailed);
    }
  }

  // The paired devices, offline until found or reconnected.
  for (const auto& device : stored->trusted_devices) {
    Peer peer = new_peer(device.device_id, device.device_name, true, device.blocked, state.now());
    if (!device.blocked) {
      peer.view.state = DeviceState::Offline;
      if (device.address) {
        peer.endpoint = Endpoint{device.device_id, device.device_name, *device.address};
        peer.last_ip = asio::ip::address_v4(device.address->octets);
      }
    }
    state.peers.insert_or_assign(device.device_id, std::move(peer));
  }

  // Discovery, and the listener's task.
  sources.discovery_task.spawn(services.executor,
                               services.run_discovery(DiscoveryStart{state.identity, std::move(discovery_tx),
                                                                     sources.wake, stop.child(), port}));
  if (services.accept_connections) {
    runtime::spawn(services.executor, services.accept_connections(std::move(accepted_tx)));
  } else {
    runtime::spawn(acceptor->get_executor(), accept_loop(acceptor, std::move(accepted_tx)));
  }

  // The first ready state.
  publish_ui_state(state);

  // The timers; the hourly one has its first tick taken now, as start-up has
  // just purged.
  runtime::Interval second(state.clock(), std::chrono::seconds(1));
  runtime::Interval hourly(state.clock(), std::chrono::hours(1));
  (void)hourly.try_tick();

  // The loop: one event at a time, each served to its end; after every event
  // but the stop come the after-event checks and the publish.
  auto loop_sources = std::make_tuple(
      TickSource<HourlyTick>{hourly}, StopSource{stop}, QueueSource<ActionRequest>{sources.commands},
      QueueSource<discovery::DiscoveryEvent>{sources.discovery}, QueueSource<Accepted>{sources.accepted},
      QueueSource<SessionEvent>{sources.sessions}, CrossingEndedSource{sources.crossing_ended},
      QueueSource<input::controller::OutboundInput>{sources.input}, QueueSource<TransferEvent>{sources.transfers},
      QueueSource<clipboard::ClipboardEvent>{sources.clipboard}, TickSource<SecondTick>{second},
      ChildSource{state.children});
  EventLoop loop{state, sources, acceptor};
  for (;;) {
    LoopEvent event = co_await next_event(*services.random, loop_sources);
    auto serve = std::visit([&](auto& e) { return loop.serve(e); }, event);
    if (co_await std::move(serve) == Pass::Stopped) co_return status::kSuccess;
    co_await after_event(state, sources);
  }
}

}  // namespace application
