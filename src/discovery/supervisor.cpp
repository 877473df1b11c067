/*
 * Runs nearby discovery as a supervisor loop. Each pass spawns the mDNS and UDP discovery tasks
 * over the LAN addresses of that moment, under one child cancellation token, then waits for the
 * outer stop token or the interface-change wake. A taken wake is reported as NetworkChanged, both
 * tasks are cancelled and joined, and after a short settle delay a new pass starts with freshly
 * listed addresses. If subscribing to interface changes fails, Limited is reported once and the
 * loop runs without change wakeups.
 */
#include <boost/asio/this_coro.hpp>

#include "discovery/tasks.hpp"
#include "runtime/log.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace discovery {

runtime::Task<void> run_discovery(std::shared_ptr<DiscoverySystem> system, database::SharedIdentity identity,
                                  runtime::Sender<DiscoveryEvent> events, std::shared_ptr<DiscoveryWake> wake,
                                  runtime::CancellationToken stop, std::uint16_t session_port) {
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto& random = system->random();
  auto& clock = system->clock();

  // Dropped last whichever way this task ends, also when its frame is destroyed.
  std::optional<InterfaceChangeRegistration> registration;
  if (auto subscribed = register_interface_changes(system->interfaces(), wake))
    registration.emplace(std::move(*subscribed));
  else {
    DiscoveryEvent event{DiscoveryEvent::Limited{}};
    co_await forward_event(std::move(event), events, stop, random);
  }

  while (true) {
    // A failed listing gives an empty address list, so the tasks still start.
    auto lan_addresses = lan_ipv4_addresses(system->interfaces()).value_or(std::vector<LanAddress>{});
    logging::info(kLogTarget, "Starting nearby discovery", {{"interface_count", lan_addresses.size()}});
    auto pass = stop.child();
    runtime::JoinSet<void> mdns_task;
    runtime::JoinSet<void> udp_task;
    mdns_task.spawn(executor, run_mdns_discovery(system, lan_addresses, identity, events, pass, session_port));
    udp_task.spawn(executor, run_udp_discovery(system, identity, session_port, std::move(lan_addresses), events, pass));

    // Awaits stay out of loop conditions (runtime/await_safety.hpp).
    for (;;) {
      // Index 0 is the stop token and 1 the wake. Any other result ends the wait as a stop.
      const std::size_t woken = co_await runtime::select(random, stop, *wake);
      if (woken != 1) break;
      // A wake whose notification was already taken is spurious, so the wait resumes.
      if (!wake->try_take()) continue;
      DiscoveryEvent event{DiscoveryEvent::NetworkChanged{}};
      co_await forward_event(std::move(event), events, stop, random);
      break;
    }

    // Both tasks hold `pass`, so one cancel ends both. Joining them before the stop check keeps
    // either from outliving its pass.
    pass.cancel();
    co_await mdns_task.join_next();
    co_await udp_task.join_next();
    if (stop.is_cancelled()) break;

    // Lets interface changes finish before addresses are listed again. A stop during the delay
    // (index 0) ends the loop.
    runtime::Deadline settle(clock, clock.now() + system->timings.interface_settle_delay);
    if (co_await runtime::select(random, stop, settle) == 0) break;
  }
  registration.reset();
}

// Builds the real system bundle on the current executor and runs the loop above with it.
runtime::Task<void> run_discovery(database::SharedIdentity identity, runtime::Sender<DiscoveryEvent> events,
                                  std::shared_ptr<DiscoveryWake> wake, runtime::CancellationToken stop,
                                  std::uint16_t session_port) {
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto system = make_system_discovery(executor);
  co_await run_discovery(system, identity, events, wake, stop, session_port);
}

}  // namespace discovery
