// Runs real discovery on this host and prints what it reports, one line per
// event: "FOUND <device id> <address>:<port>", "NETWORK_CHANGED", "LIMITED".
// For tests on hosts in network namespaces; it refuses to run in the
// machine's own network namespace, since discovery broadcasts and multicasts.
//
//   discovery_node --id <digit> [--name NAME] [--no-udp] [--no-mdns]
//
// It stops when its standard input ends.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery.hpp"
#include "discovery/system.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace {

namespace asio = boost::asio;
using namespace discovery;

// True unless this process is certainly on a namespaced test host. When
// /proc/1/ns/net cannot be read (some containers hide it), the namespace must
// be one that `ip netns add` made, which the machine's own never is.
bool in_initial_network_namespace() {
  struct stat self {}, init {};
  if (::stat("/proc/self/ns/net", &self) != 0) return true;
  if (::stat("/proc/1/ns/net", &init) == 0) return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
    struct stat named {};
    if (::stat(entry.path().c_str(), &named) == 0 && named.st_ino == self.st_ino && named.st_dev == self.st_dev)
      return false;
  }
  return true;
}

// The real system with either half switched off: the switched-off half fails
// to open, as if its port were taken.
class Restricted final : public DiscoverySystem {
 public:
  Restricted(std::shared_ptr<DiscoverySystem> real, bool udp, bool mdns) : real_(std::move(real)), udp_(udp), mdns_(mdns) {}
  platform::NetworkInterfaces& interfaces() override { return real_->interfaces(); }
  std::expected<std::unique_ptr<DatagramSocket>, std::error_code> open_udp(std::uint16_t port) override {
    if (!udp_) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    return real_->open_udp(port);
  }
  Result<std::unique_ptr<MdnsResponder>> start_mdns(std::uint16_t port) override {
    if (!mdns_) return fail(UserErrorKind::Discovery);
    return real_->start_mdns(port);
  }
  runtime::Clock& clock() override { return real_->clock(); }
  runtime::RandomSource& random() override { return real_->random(); }

 private:
  std::shared_ptr<DiscoverySystem> real_;
  bool udp_, mdns_;
};

runtime::Task<void> print_events(runtime::Receiver<DiscoveryEvent> events) {
  while (auto event = co_await events.recv()) {
    std::string line;
    if (auto* found = std::get_if<DiscoveryEvent::Found>(&event->value))
      line = "FOUND " + found->device.device_id + " " + found->device.address.to_string() + ":" +
             std::to_string(found->device.port) + " " + found->device.device_name;
    else if (std::holds_alternative<DiscoveryEvent::NetworkChanged>(event->value))
      line = "NETWORK_CHANGED";
    else
      line = "LIMITED";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (in_initial_network_namespace()) {
    std::fprintf(stderr, "discovery_node: refusing to run in the initial network namespace\n");
    return 2;
  }
  char digit = 0;
  std::string name = "Node";
  bool udp = true, mdns = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--id" && i + 1 < argc) digit = argv[++i][0];
    else if (arg == "--name" && i + 1 < argc) name = argv[++i];
    else if (arg == "--no-udp") udp = false;
    else if (arg == "--no-mdns") mdns = false;
    else {
      std::fprintf(stderr, "discovery_node: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'))) {
    std::fprintf(stderr, "discovery_node: --id takes one lower-case hex digit\n");
    return 2;
  }
  auto identity = std::make_shared<database::DeviceIdentity>();
  identity->device_id = "gc_" + std::string(64, digit);
  identity->device_name = name;

  asio::io_context io;
  auto [tx, rx] = runtime::channel<DiscoveryEvent>(DISCOVERY_CHANNEL_CAPACITY);
  auto wake = std::make_shared<DiscoveryWake>();
  runtime::CancellationToken stop;
  auto system = std::make_shared<Restricted>(make_system_discovery(io.get_executor()), udp, mdns);
  std::atomic<bool> finished = false;
  asio::co_spawn(io, run_discovery(system, identity, std::move(tx), wake, stop, 38421),
                 [&](std::exception_ptr) { finished = true; });
  asio::co_spawn(io, print_events(std::move(rx)), asio::detached);
  // Standard input's end stops discovery.
  std::thread watcher([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    stop.cancel();
  });
  // Several threads run the context, as the program's runtime does.
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  watcher.join();
  return finished ? 0 : 1;
}
