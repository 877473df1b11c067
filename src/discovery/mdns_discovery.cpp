#include <map>

#include "discovery/tasks.hpp"
#include "protocol/rules.hpp"
#include "runtime/log.hpp"
#include "runtime/select.hpp"

namespace discovery {
namespace {

// A channel's readiness with its end counted as ready, so that a loop learns
// at once when a stream has ended (select skips ended sources).
class EndAware final : public runtime::SelectSource {
 public:
  explicit EndAware(runtime::SelectSource& inner) : inner_(inner) {}
  runtime::Readiness poll() override {
    const auto r = inner_.poll();
    return r == runtime::Readiness::Closed ? runtime::Readiness::Ready : r;
  }
  runtime::Registration subscribe(const runtime::WaiterPtr& waiter) override {
    return inner_.subscribe(waiter);
  }

 private:
  runtime::SelectSource& inner_;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool key_is(std::string_view key, std::string_view wanted) {
  return key.size() == wanted.size() &&
         std::equal(key.begin(), key.end(), wanted.begin(), [](char a, char b) { return lower(a) == b; });
}

// The first entry of `key` (letter case ignored); empty text when missing,
// without value or not valid UTF-8.
const mdns::TxtEntry* find_txt(const std::vector<mdns::TxtEntry>& txt, std::string_view key) {
  for (const auto& e : txt)
    if (key_is(e.key, key)) return &e;
  return nullptr;
}

std::string txt_text(const std::vector<mdns::TxtEntry>& txt, std::string_view key) {
  const auto* e = find_txt(txt, key);
  if (!e || !e->value || !protocol::is_valid_utf8(*e->value)) return {};
  return *e->value;
}

}  // namespace

std::uint8_t parse_txt_protocol(const std::optional<std::string>& value) {
  if (!value) return 0;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  unsigned number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 255) return 0;
  }
  return static_cast<std::uint8_t>(number);
}

protocol::Advertisement advertisement_from_service(const mdns::ServiceResolved& service) {
  protocol::Advertisement ad;
  ad.type = "DISCOVER_RESPONSE";
  const auto* version = find_txt(service.txt, "protocol_version");
  ad.protocol = version ? parse_txt_protocol(version->value) : 0;
  ad.device_id = txt_text(service.txt, "device_id");
  ad.device_name = txt_text(service.txt, "device_name");
  ad.port = service.port;
  return ad;
}

runtime::Task<void> run_mdns_discovery(std::shared_ptr<DiscoverySystem> system, std::vector<LanAddress> lan_addresses,
                                       database::SharedIdentity identity, runtime::Sender<DiscoveryEvent> events,
                                       runtime::CancellationToken token, std::uint16_t session_port) {
  if (lan_addresses.empty()) co_return;
  auto& random = system->random();
  std::unique_ptr<MdnsResponder> responder;
  std::optional<UserErrorKind> outcome;  // nothing: ok

  // Runs the start-up and the main loop; returns the outcome.
  auto run = [&]() -> runtime::Task<std::optional<UserErrorKind>> {
    auto started = system->start_mdns(mdns::kMdnsPort);
    if (!started) co_return UserErrorKind::Discovery;
    responder = std::move(*started);
    auto monitor = responder->monitor();
    if (!monitor) co_return UserErrorKind::Discovery;
    if (!responder->disable_all_interfaces()) co_return UserErrorKind::Discovery;
    for (const auto& lan : lan_addresses)
      if (!responder->enable_interface(lan.address)) co_return UserErrorKind::Discovery;
    auto label = short_device_id(identity->device_id);
    if (!label) co_return UserErrorKind::Protocol;
    const std::string host = mdns_host_name(*label);
    std::string addresses;
    for (const auto& lan : lan_addresses) {
      if (!addresses.empty()) addresses += ',';
      addresses += lan.address.to_string();
    }
    const std::vector<std::pair<std::string, std::string>> txt = {
        {"device_id", identity->device_id},
        {"device_name", identity->device_name},
        {"platform", std::string(MDNS_PLATFORM)},
        {"app_version", std::string(CURRENT_VERSION)},
        {"protocol_version", std::to_string(protocol::PROTOCOL_VERSION)},
    };
    auto description = mdns::describe_service(MDNS_SERVICE_TYPE, *label, host, addresses, session_port, txt);
    if (!description) co_return UserErrorKind::Discovery;
    if (!responder->register_service(std::move(*description))) co_return UserErrorKind::Discovery;
    auto browse = responder->browse(MDNS_SERVICE_TYPE);
    if (!browse) co_return UserErrorKind::Discovery;

    std::map<std::string, std::vector<DiscoveredDevice>> resolved_services;
    bool announced = false;
    runtime::Interval refresh(system->clock(), system->timings.mdns_refresh_interval);
    EndAware monitor_source(monitor->select_source());
    EndAware browse_source(browse->select_source());

    while (true) {
      const std::size_t ready = co_await runtime::select(random, token, monitor_source, refresh, browse_source);
      if (ready == 0) {
        if (auto status = responder->shutdown()) {
          EndAware status_source(status->select_source());
          runtime::Deadline give_up(system->clock(), system->clock().now() + system->timings.mdns_shutdown_wait);
          co_await runtime::select(random, status_source, give_up);
        }
        co_return std::nullopt;
      }
      if (ready == 1) {
        auto event = monitor->try_recv();
        if (!event) {
          if (event.error() == runtime::RecvFailure::Closed) co_return UserErrorKind::Discovery;
          continue;
        }
        if (event->kind == MonitorEvent::Kind::ServiceAnnounced) {
          if (!announced) {
            announced = true;
            logging::info(kLogTarget, "Bonjour service announced");
          }
        } else if (event->kind == MonitorEvent::Kind::Error) {
          logging::warn(kLogTarget, "Bonjour daemon reported a discovery error");
          DiscoveryEvent event{DiscoveryEvent::Limited{}};
          if (!co_await forward_event(std::move(event), events, token, random))
            co_return std::nullopt;
        }
        continue;
      }
      if (ready == 2) {
        if (!refresh.try_tick()) continue;
        for (const auto& [name, devices] : resolved_services)
          for (const auto& device : devices) {
            DiscoveryEvent event{DiscoveryEvent::Found{device}};
            if (!co_await forward_event(std::move(event), events, token, random)) co_return std::nullopt;
          }
        continue;
      }
      auto event = browse->try_recv();
      if (!event) {
        if (event.error() == runtime::RecvFailure::Closed) co_return UserErrorKind::Discovery;
        continue;
      }
      if (event->kind == BrowseEvent::Kind::Removed) {
        resolved_services.erase(event->full_name);
        continue;
      }
      if (event->kind != BrowseEvent::Kind::Resolved) continue;
      const auto& service = event->resolved;
      if (resolved_services.size() >= MAX_MDNS_SERVICES && !resolved_services.contains(service.full_name)) continue;
      const auto ad = advertisement_from_service(service);
      std::vector<Ipv4Address> addresses = service.addresses;
      std::ranges::sort(addresses);
      addresses.erase(std::ranges::unique(addresses).begin(), addresses.end());
      std::vector<DiscoveredDevice> accepted;
      for (auto address : addresses) {
        auto device = validate_advertisement(ad, address, lan_addresses, identity->device_id);
        if (!device) continue;
        accepted.push_back(*device);
        DiscoveryEvent event{DiscoveryEvent::Found{std::move(*device)}};
        if (!co_await forward_event(std::move(event), events, token, random))
          co_return std::nullopt;
      }
      if (!accepted.empty()) resolved_services[service.full_name] = std::move(accepted);
    }
  };

  outcome = co_await run();
  responder.reset();
  if (outcome) {
    logging::warn(kLogTarget, "Bonjour discovery stopped");
    {
      DiscoveryEvent event{DiscoveryEvent::Limited{}};
      co_await forward_event(std::move(event), events, token, random);
    }
  }
}

}  // namespace discovery
