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
#include "application/controller.hpp"
#include "input/capture.hpp"
#include "platform/app_data_dir.hpp"
#include "runtime/log.hpp"

namespace application {
namespace {

// The first state the controller publishes: ready, under this device's name.
protocol::UiState ready_state(const Services& services, const database::StoredState& stored) {
  protocol::UiState ui = initial_ui_state(services.system_language ? services.system_language() : std::string());
  ui.phase = "ready";
  ui.local_name = stored.identity->device_name;
  return ui;
}

}  // namespace

Controller::Controller(Services& services, const database::StoredState& stored, runtime::CancellationToken stop,
                       ControllerLinks links)
    : context{&services, stored.identity, stored.database, std::move(stop), {}},
      board(ready_state(services, stored), links.publisher, services.on_publish),
      peers(context, board, std::move(links.session_events)),
      clipboard(context, board, peers, std::move(links.clipboard), stored.clipboard_sync),
      transfers(context, board, peers, clipboard, std::move(links.transfer_events), std::move(links.paste_cache)),
      input(context, board, peers, std::move(links.input), services.make_injector ? services.make_injector() : nullptr,
            std::move(links.effects), stored.input_preferences, stored.crossing_effects) {
  peers.read_local_addresses();
  preferences.settings = stored.desktop_preferences;
  preferences.language = stored.interface_language;
  board.attach(preferences);
  board.attach(peers);
  board.attach(clipboard);
  board.attach(transfers);
  board.attach(input);
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kLogTarget = "gromwellcap_sorn::application";

// Everything the loop reads besides the controller's components.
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

void log_refusal(Controller& ctl, InboundAdmission::Verdict verdict, protocol::Ipv4Address remote) {
  const auto count = ctl.peers.admission().refused(verdict, ctl.context.now());
  if (!count) return;
  const bool address_busy = verdict == InboundAdmission::Verdict::AddressBusy;
  logging::warn(kLogTarget, "Incoming connection refused",
                {{"reason", address_busy ? "too many handshakes from this address" : "no free slot for untrusted connections"},
                 {"address", remote.to_string()},
                 {"refused", *count}});
}

void on_accepted(Controller& ctl, Accepted accepted) {
  if (ctl.context.children.size() >= MAX_CHILD_TASKS) return;
  const auto& remote = accepted.remote;
  if (!remote.address().is_v4()) return;
  const auto locals = ctl.context.services->lan_addresses();
  if (!locals || locals->empty()) return;
  const protocol::Ipv4Address ip{remote.address().to_v4().to_uint()};
  if (!accepts_remote_ipv4(ip, *locals)) return;
  const auto verdict = ctl.peers.admission().check(ip);
  if (verdict != InboundAdmission::Verdict::Admit) {
    log_refusal(ctl, verdict, ip);
    return;
  }
  ctl.peers.start_inbound_session(std::move(accepted.stream), ip);
}

// The checks run after every event but the stop.
runtime::Task<void> after_event(Controller& ctl, LoopSources& sources) {
  // The worker syncs while sharing is on and a peer is connected.
  const bool active = ctl.clipboard.enabled() && ctl.peers.any_connected();
  if (active != ctl.clipboard.sync_active()) {
    if (!active) ctl.transfers.cancel();
    // Reports queued before the change no longer apply, but a resume from
    // sleep still must restart discovery.
    bool resumed = false;
    while (auto event = sources.clipboard.try_recv())
      resumed |= std::holds_alternative<clipboard::ClipboardEvent::Resumed>(event->value);
    if (resumed) sources.wake->notify();
    co_await ctl.clipboard.set_sync_active(active);
  }
  ctl.input.update_readiness();
  ctl.board.publish();
}

runtime::Task<void> stop_controller(Controller& ctl, LoopSources& sources) {
  ctl.transfers.stop();
  ctl.peers.mark_all_offline();
  co_await ctl.clipboard.stop();
  co_await ctl.input.stop();
  // The awaits stay out of the loop conditions (runtime/await_safety.hpp).
  for (;;) {
    const auto ended = co_await sources.discovery_task.join_next();
    if (!ended) break;
  }
  for (;;) {
    const auto ended = co_await ctl.context.children.join_next();
    if (!ended) break;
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
                               clipboard::ClipboardEvent, SecondTick, ChildEnded, input::InjectionOutcome>;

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
  Controller& ctl;
  LoopSources& sources;
  std::shared_ptr<tcp::acceptor> acceptor;

  runtime::Task<Pass> serve(Nothing&) { co_return Pass::Next; }

  runtime::Task<Pass> serve(HourlyTick&) {
    co_await ctl.transfers.purge_staging();
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(Stop&) {
    co_await stop_controller(ctl, sources);
    asio::post(acceptor->get_executor(), [acceptor = acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
    sources.accepted.close();
    ctl.clipboard.close();
    co_return Pass::Stopped;
  }

  runtime::Task<Pass> serve(ActionRequest& request) {
    const std::uint8_t outcome = co_await apply_action(ctl, request.action);
    request.reply.send(outcome);
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(discovery::DiscoveryEvent& event) {
    using discovery::DiscoveryEvent;
    if (const auto* found = std::get_if<DiscoveryEvent::Found>(&event.value)) {
      ctl.peers.found(found->device);
    } else if (std::holds_alternative<DiscoveryEvent::NetworkChanged>(event.value)) {
      ctl.peers.network_changed();
    } else if (std::holds_alternative<DiscoveryEvent::Limited>(event.value)) {
      ctl.board.notice(notices::kDiscoveryLimited);
    }
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(Accepted& accepted) {
    on_accepted(ctl, std::move(accepted));
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(SessionEvent& event) {
    auto session = std::visit([&](auto& e) { return on_session(e); }, event.value);
    co_await std::move(session);
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(CrossingEnded&) {
    ctl.input.crossing_ended();
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(input::controller::OutboundInput& message) {
    ctl.input.forward(std::move(message), sources.crossing_ended);
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(TransferEvent& event) {
    co_await ctl.transfers.handle(std::move(event));
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(clipboard::ClipboardEvent& event) {
    using clipboard::ClipboardEvent;
    if (auto* text = std::get_if<ClipboardEvent::LocalText>(&event.value)) {
      ctl.transfers.cancel();
      ctl.clipboard.send_text(std::move(text->event_id), std::move(text->text));
    } else if (std::holds_alternative<ClipboardEvent::Resumed>(event.value)) {
      sources.wake->notify();
    } else if (std::holds_alternative<ClipboardEvent::Unreadable>(event.value)) {
      ctl.board.notice(notices::kClipboardUnreadable);
    } else if (auto* copied = std::get_if<ClipboardEvent::LocalFiles>(&event.value)) {
      ctl.transfers.prepare_offer(std::move(copied->event_id), copied->sequence, std::move(copied->paths));
    } else if (std::holds_alternative<ClipboardEvent::Cleared>(event.value)) {
      ctl.transfers.cancel();
    }
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(SecondTick&) {
    ctl.transfers.tick();
    if (ctl.clipboard.take_events_dropped()) ctl.board.notice(notices::kCopiesDropped);
    ctl.peers.tick(ctl.preferences.settings);
    co_return Pass::Next;
  }

  runtime::Task<Pass> serve(ChildEnded&) { co_return Pass::Next; }

  runtime::Task<Pass> serve(input::InjectionOutcome& outcome) {
    ctl.input.injected(outcome);
    co_return Pass::Next;
  }

  // ---- Session events, each served to its end ----

  runtime::Task<void> on_session(SessionEvent::Opened& opened) { co_await ctl.peers.opened(std::move(opened)); }

  runtime::Task<void> on_session(SessionEvent::Connected& connected) {
    if (!ctl.peers.connected(connected)) co_return;
    ctl.transfers.offer_to(connected.peer_id);
    co_await ctl.peers.remember_address(connected.peer_id);
  }

  runtime::Task<void> on_session(SessionEvent::ClipboardText& text) {
    if (!ctl.clipboard.takes_text_from(text.peer_id, text.generation)) co_return;
    ctl.transfers.cancel();
    co_await ctl.clipboard.receive_text(std::move(text.peer_id), std::move(text.event_id), std::move(text.text));
  }

  runtime::Task<void> on_session(SessionEvent::ClipboardAck& ack) {
    ctl.clipboard.receive_ack(ack.peer_id, ack.generation, ack.event_id);
    co_return;
  }

  runtime::Task<void> on_session(SessionEvent::File& file) { co_await ctl.transfers.on_file(std::move(file)); }

  runtime::Task<void> on_session(SessionEvent::Input& input) {
    ctl.input.incoming(input.peer_id, input.generation, input.message_id, input.body);
    co_return;
  }

  runtime::Task<void> on_session(SessionEvent::Ended& ended) {
    ctl.input.session_ended(ended.generation);
    ctl.transfers.session_ended(ended.generation);
    ctl.peers.session_ended(ended.generation);
    co_return;
  }
};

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
  // Once a stop is asked nothing more is set up: before the store, or once
  // it has opened (it closes again as `stored` goes).
  if (stop.is_cancelled()) co_return status::kSuccess;
  auto stored = co_await services.open_store(data_folder, stop);
  if (!stored) {
    // A stop that came while the store opened gave up its waits: that is the
    // stop, not a start-up that failed.
    if (stop.is_cancelled()) co_return status::kSuccess;
    co_return status::from_kind(stored.error());
  }
  if (stop.is_cancelled()) co_return status::kSuccess;
  // Staging opens nothing through a link below the paste cache; the links
  // above it are the user's layout (a home or data folder moved to another
  // disk) and are resolved once here.
  auto resolve_job = [folder = data_folder] { return platform::resolve_links(folder); };
  auto resolved = co_await runtime::spawn_blocking(*services.pool, std::move(resolve_job));
  const std::filesystem::path paste_cache = (resolved && *resolved ? **resolved : data_folder) / "paste-cache";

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
  effects->set_effect_settings(crossing_fx::settings_word(stored->crossing_effects));
  auto input_tx_and_input_rx = runtime::channel<input::controller::OutboundInput>(input::capture::CAPTURE_QUEUE_CAPACITY);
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

  // The controller's components, filled from the store.
  auto accepted_tx_and_accepted_rx = runtime::channel<Accepted>(1);
  auto& accepted_tx = accepted_tx_and_accepted_rx.first;
  auto& accepted_rx = accepted_tx_and_accepted_rx.second;
  LoopSources sources{std::move(commands), std::move(discovery_rx), std::move(accepted_rx),
                      std::move(session_rx), std::move(crossing_ended), std::move(input_rx),
                      std::move(transfer_rx), std::move(clipboard_rx), std::make_shared<runtime::Notify>(), {}};

  Controller ctl(services, *stored, stop,
                 ControllerLinks{&publisher, std::move(*worker), std::move(session_tx), std::move(transfer_tx), sharing,
                                 effects, paste_cache});

  // Keyboard-and-mouse sharing, when the stored preferences have it on.
  co_await ctl.input.start_as_stored();

  // The paired devices, offline until found or reconnected.
  for (const auto& device : stored->trusted_devices) ctl.peers.add_paired(device);

  // Discovery, and the listener's task.
  sources.discovery_task.spawn(services.executor,
                               services.run_discovery(DiscoveryStart{ctl.context.identity, std::move(discovery_tx),
                                                                     sources.wake, stop.child(), port}));
  if (services.accept_connections) {
    runtime::spawn(services.executor, services.accept_connections(std::move(accepted_tx)));
  } else {
    runtime::spawn(acceptor->get_executor(), accept_loop(acceptor, std::move(accepted_tx)));
  }

  // The first ready state.
  ctl.board.publish();

  // The timers; the hourly one has its first tick taken now, as start-up has
  // just purged.
  runtime::Interval second(ctl.context.clock(), std::chrono::seconds(1));
  runtime::Interval hourly(ctl.context.clock(), std::chrono::hours(1));
  (void)hourly.try_tick();

  // The loop: one event at a time, each served to its end; after every event
  // but the stop come the after-event checks and the publish.
  auto loop_sources = std::make_tuple(
      TickSource<HourlyTick>{hourly}, StopSource{stop}, QueueSource<ActionRequest>{sources.commands},
      QueueSource<discovery::DiscoveryEvent>{sources.discovery}, QueueSource<Accepted>{sources.accepted},
      QueueSource<SessionEvent>{sources.sessions}, CrossingEndedSource{sources.crossing_ended},
      QueueSource<input::controller::OutboundInput>{sources.input}, QueueSource<TransferEvent>{sources.transfers},
      QueueSource<clipboard::ClipboardEvent>{sources.clipboard}, TickSource<SecondTick>{second},
      ChildSource{ctl.context.children}, QueueSource<input::InjectionOutcome>{ctl.input.injection_outcomes()});
  EventLoop loop{ctl, sources, acceptor};
  for (;;) {
    LoopEvent event = co_await next_event(*services.random, loop_sources);
    auto serve = std::visit([&](auto& e) { return loop.serve(e); }, event);
    const Pass pass = co_await std::move(serve);
    if (pass == Pass::Stopped) co_return status::kSuccess;
    co_await after_event(ctl, sources);
  }
}

}  // namespace application
