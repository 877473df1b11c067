/*
 * Starting the controller wires a bounded command queue, a UI state watch, a stop token and a
 * stopped watch, then spawns a task that runs run_application. If start-up fails, that task
 * publishes an error state before shutting down effects. dispatch_action sends each action with a
 * oneshot reply slot and turns the byte it gets back into a result. dial_tcp races a connect on a
 * strand against a deadline and cancellation. default_services fills Services with the platform's
 * own store opening, autostart, discovery, sessions and dialing, and opens the store on the
 * blocking pool while a side task gives up keyring waits if stop arrives first.
 */
#include "application/application.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>

#include "application/services.hpp"
#include "files/progressive.hpp"
#include "localization/localization.hpp"
#include "platform/secret_protector.hpp"
#include "runtime/await_safety.hpp"
#include "runtime/log.hpp"

namespace application {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kLogTarget = "gromwellcap_sorn::application";

runtime::Task<void> application_task(std::filesystem::path data_folder, runtime::Receiver<ActionRequest> commands,
                                     runtime::WatchSender<protocol::UiState> publisher,
                                     runtime::CancellationToken stop, crossing_fx::CrossingFx effects,
                                     runtime::WatchSender<bool> stopped, std::shared_ptr<Services> services) {
  // The task frame holds the shared_ptr, so the Services that run_application borrows by reference
  // stays alive until it returns.
  const std::uint8_t result =
      co_await run_application(std::move(data_folder), std::move(commands), publisher, stop, effects, *services);
  if (result != status::kSuccess) {
    std::optional<std::string> known;
    if (services->start_failure_notice) known = services->start_failure_notice();
    // A keyring-locked notice from the services takes precedence over the generic start-up failure
    // message.
    const auto text = known.value_or(std::string(user_error_message(failure_kind(result, "start-up"))));
    // The failure state starts from the last published state, with its revision bumped so watchers
    // see a change.
    protocol::UiState failed = publisher.borrow().get();
    ++failed.revision;
    failed.phase = "error";
    failed.notice = text;
    publisher.send_replace(failed);
    if (services->on_publish) services->on_publish(failed);
    logging::error(kLogTarget, "Wickerfrond startup stopped", {{"category", text}});
  }
  // Effects are stopped and the stopped flag is set on every path, after any failure state is
  // published. The flag comes last, so whoever waits on it sees it only after cleanup.
  crossing_fx::stop_crossing_fx(effects);
  stopped.send_replace(true);
}

// Gives up the keyring's waits of a store still opening when the stop comes
// first.
runtime::Task<void> cancel_on_stop(runtime::RandomSource& random, runtime::CancellationToken stop,
                                   runtime::OneshotReceiver<bool> opened,
                                   std::shared_ptr<platform::SecretProtector> protector) {
  // Index 0 is the store having opened and index 1 the stop. The protector is cancelled only when
  // the stop wins.
  const std::size_t winner = co_await runtime::select(random, opened, stop);
  if (winner == 1) protector->cancel();
}

}  // namespace

Handle start_application(std::filesystem::path data_folder, std::shared_ptr<Services> services) {
  crossing_fx::CrossingFx effects = services->start_crossing_fx();
  auto command_tx_and_command_rx = runtime::channel<ActionRequest>(ACTION_QUEUE_CAPACITY);
  auto& command_tx = command_tx_and_command_rx.first;
  auto& command_rx = command_tx_and_command_rx.second;
  auto ui_tx_and_ui_rx = runtime::watch<protocol::UiState>(
      initial_ui_state(services->system_language ? services->system_language() : std::string()));
  auto& ui_tx = ui_tx_and_ui_rx.first;
  auto& ui_rx = ui_tx_and_ui_rx.second;
  runtime::CancellationToken stop;
  auto stopped_tx_and_stopped_rx = runtime::watch<bool>(false);
  auto& stopped_tx = stopped_tx_and_stopped_rx.first;
  auto& stopped_rx = stopped_tx_and_stopped_rx.second;
  // The executor is copied out before services is moved into the task.
  const runtime::Executor executor = services->executor;
  runtime::spawn(executor, application_task(std::move(data_folder), std::move(command_rx), std::move(ui_tx), stop,
                                            effects, std::move(stopped_tx), std::move(services)));
  return Handle{std::move(command_tx), std::move(ui_rx), std::move(stop), std::move(effects), std::move(stopped_rx)};
}

runtime::Task<VoidResult> dispatch_action(const Handle& handle, protocol::Action action) {
  auto reply_tx_and_reply_rx = runtime::oneshot<std::uint8_t>();
  auto& reply_tx = reply_tx_and_reply_rx.first;
  auto& reply_rx = reply_tx_and_reply_rx.second;
  runtime::Sender<ActionRequest> queue = handle.action_queue;
  const bool queued = co_await queue.send(runtime::made<ActionRequest>(std::move(action), std::move(reply_tx)));
  // A send that fails, meaning the queue no longer takes requests, and a reply slot dropped
  // without an answer both come back as State. Any other byte except success is mapped through
  // failure_kind.
  if (!queued) co_return fail(UserErrorKind::State);
  const auto reply = co_await reply_rx.recv();
  if (!reply) co_return fail(UserErrorKind::State);
  if (*reply == status::kSuccess) co_return VoidResult{};
  co_return fail(failure_kind(*reply, "action reply"));
}

runtime::Task<Result<tcp::socket>> dial_tcp(runtime::Executor executor, runtime::Clock& clock,
                                            runtime::RandomSource& random, protocol::Ipv4SocketAddress address,
                                            runtime::Duration limit, runtime::CancellationToken token) {
  // The connect and the later close both run on this strand, so they never run at the same time on
  // the socket.
  auto strand = asio::make_strand(executor);
  // The socket is shared between the connect coroutine and the close lambda, so it outlives
  // whichever of them finishes last.
  auto socket = std::make_shared<tcp::socket>(strand);
  auto done_tx_and_done_rx = runtime::oneshot<boost::system::error_code>();
  auto& done_tx = done_tx_and_done_rx.first;
  auto& done_rx = done_tx_and_done_rx.second;
  const tcp::endpoint endpoint(asio::ip::address_v4(address.address.bits), address.port);
  asio::co_spawn(
      strand,
      [](std::shared_ptr<tcp::socket> socket, tcp::endpoint endpoint,
         runtime::OneshotSender<boost::system::error_code> done) -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await socket->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        done.send(ec);
      }(socket, endpoint, std::move(done_tx)),
      asio::detached);
  runtime::Deadline deadline(clock, clock.now() + limit);
  // Index 0 means the connect completed, 1 the deadline passed and 2 the token was cancelled. Only
  // a completed connect with no error returns the socket; a cancellation is not logged.
  const std::size_t winner = co_await runtime::select(random, done_rx, deadline, token);
  if (winner == 0) {
    auto ec = done_rx.try_recv();
    if (ec && !*ec) co_return std::move(*socket);
    if (ec) logging::info(kLogTarget, "A connection could not be made", {{"cause", ec->message()}});
  } else if (winner == 1) {
    logging::info(kLogTarget, "A connection could not be made", {{"cause", "timed out"}});
  }
  // Timed out, cancelled or failed: closing the socket ends a pending connect.
  asio::post(strand, [socket] {
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  co_return fail(UserErrorKind::Network);
}

Services default_services(runtime::Executor executor, runtime::Clock& clock, runtime::RandomSource& random,
                          runtime::BlockingPool& pool) {
  Services s;
  s.executor = executor;
  s.clock = &clock;
  s.random = &random;
  s.pool = &pool;
  // The flag is written by the blocking job on a pool thread and read later by
  // start_failure_notice, hence the atomic.
  auto keyring_locked = std::make_shared<std::atomic<bool>>(false);
  // random and pool, and clock below, are captured by reference: whoever calls default_services
  // must keep them alive as long as the returned Services is used.
  s.open_store = [executor, &random, &pool, keyring_locked](
                     std::filesystem::path folder,
                     runtime::CancellationToken stop) -> runtime::Task<Result<database::StoredState>> {
    std::shared_ptr<platform::SecretProtector> protector = platform::make_system_secret_protector();
    // The keyring may be silent: a stop before the store has opened gives up
    // its waits.
    auto opened_tx_and_opened_rx = runtime::oneshot<bool>();
    runtime::spawn(executor, cancel_on_stop(random, std::move(stop), std::move(opened_tx_and_opened_rx.second),
                                            protector));
    // Named first (runtime/await_safety.hpp).
    auto job = [&pool, folder, keyring_locked, protector] {
      auto opened = database::open_database(folder, pool, *protector);
      // A locked keyring is recorded only when opening the store failed.
      keyring_locked->store(!opened && protector->keyring_locked());
      return opened;
    };
    auto opened = co_await runtime::spawn_blocking(pool, std::move(job));
    (void)opened_tx_and_opened_rx.first.send(true);
    if (!opened) {
      logging::warn(kLogTarget, "Opening the store ended abnormally", {{"error", runtime::describe(opened.error())}});
      co_return fail(UserErrorKind::State);
    }
    co_return std::move(*opened);
  };
  s.start_failure_notice = [keyring_locked]() -> std::optional<std::string> {
    if (keyring_locked->load()) return std::string(KEYRING_LOCKED_TEXT);
    return std::nullopt;
  };
  s.autostart = platform::make_autostart();
  s.lan_addresses = [] { return discovery::lan_ipv4_addresses(); };
  s.run_discovery = [](DiscoveryStart start) -> runtime::Task<void> {
    co_await discovery::run_discovery(std::move(start.identity), std::move(start.events), std::move(start.wake),
                                      std::move(start.token), start.port);
  };
  s.run_session = [](SessionStart start) -> runtime::Task<void> {
    co_await network::session::run_session(std::move(start.stream), std::move(start.expected_peer_id),
                                           std::move(start.generation), std::move(start.identity),
                                           std::move(start.database), std::move(start.events),
                                           std::move(start.token), start.outbound);
  };
  s.dial = [executor, &clock, &random](protocol::Ipv4SocketAddress address, runtime::Duration limit,
                                       runtime::CancellationToken token) {
    return dial_tcp(executor, clock, random, address, limit, std::move(token));
  };
  s.system_language = [] { return localization::system_ui_language(); };
  // The result of purging stale staging files is ignored.
  s.purge_staging = [](const std::filesystem::path& folder, const std::vector<std::string>& keep) {
    (void)files::progressive::purge_stale_staging(folder.string(), keep);
  };
  return s;
}

}  // namespace application
