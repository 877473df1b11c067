/*
 * Runs mDNS discovery for this device: it starts a responder limited to the LAN interfaces,
 * publishes this device's service with a TXT record, then browses for the same service type and
 * turns resolved peers into Found events. The loop in serve_mdns selects among cancellation, the
 * responder's monitor stream, a refresh interval and the browse stream, and hands each to a
 * handler that returns a Step. Browsing holds the state these handlers share, chiefly the map of
 * services already accepted. Start-up must come before publishing and browsing, and a failure that
 * ends the loop is reported as a Limited event.
 */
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
  // Only a reference is kept, so the wrapped source must outlive this wrapper.
  explicit EndAware(runtime::SelectSource& inner) : inner_(inner) {}
  runtime::Readiness poll() override {
    const auto r = inner_.poll();
    // Reporting Closed as Ready makes select return this source's index, so the handler's try_recv
    // sees RecvFailure::Closed and fails the loop rather than letting it wait forever.
    return r == runtime::Readiness::Closed ? runtime::Readiness::Ready : r;
  }
  // Subscription passes straight through; only the poll result differs from the wrapped source.
  runtime::Registration subscribe(const runtime::WaiterPtr& waiter) override {
    return inner_.subscribe(waiter);
  }

 private:
  runtime::SelectSource& inner_;
};

// Lowers ASCII A–Z only; every other byte, including UTF-8 multibyte bytes, is returned unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `key` is lowered, so `wanted` must already be lowercase: "Device_ID" matches wanted
// "device_id", but nothing matches a wanted "Device_ID".
bool key_is(std::string_view key, std::string_view wanted) {
  return key.size() == wanted.size() &&
         std::equal(key.begin(), key.end(), wanted.begin(), [](char a, char b) { return lower(a) == b; });
}

// The first entry of `key` (letter case ignored); empty text when missing,
// without value or not valid UTF-8.
const mdns::TxtEntry* find_txt(const std::vector<mdns::TxtEntry>& txt, std::string_view key) {
  // The scan returns the first match, so a later entry with the same key is never seen.
  for (const auto& e : txt)
    if (key_is(e.key, key)) return &e;
  return nullptr;
}

std::string txt_text(const std::vector<mdns::TxtEntry>& txt, std::string_view key) {
  const auto* e = find_txt(txt, key);
  // Callers cannot tell an absent key from an empty or rejected value.
  if (!e || !e->value || !protocol::is_valid_utf8(*e->value)) return {};
  return *e->value;
}

}  // namespace

// Accepts an optional leading '+' followed only by decimal digits, giving 0 for anything else. For
// example "+7" gives 7, "256" gives 0, "-1" gives 0 and " 5" gives 0.
std::uint8_t parse_txt_protocol(const std::optional<std::string>& value) {
  if (!value) return 0;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  unsigned number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<unsigned>(c - '0');
    // The check after each digit keeps `number` from growing past 255; leading zeros do not raise
    // it, so "000255" still gives 255.
    if (number > 255) return 0;
  }
  return static_cast<std::uint8_t>(number);
}

// The type is fixed to DISCOVER_RESPONSE. Protocol, id and name come from TXT keys matched
// regardless of letter case, and the port comes from the SRV record.
protocol::Advertisement advertisement_from_service(const mdns::ServiceResolved& service) {
  protocol::Advertisement ad;
  ad.type = "DISCOVER_RESPONSE";
  const auto* version = find_txt(service.txt, "protocol_version");
  // find_txt is used here rather than txt_text so that parse_txt_protocol receives the raw
  // optional value; a key without a value gives protocol 0.
  ad.protocol = version ? parse_txt_protocol(version->value) : 0;
  ad.device_id = txt_text(service.txt, "device_id");
  ad.device_name = txt_text(service.txt, "device_name");
  ad.port = service.port;
  return ad;
}

namespace {

// Start-up: the responder on the mDNS port, listening on exactly the LAN
// interfaces, with its monitor stream.
struct Started {
  std::unique_ptr<MdnsResponder> responder;
  runtime::Receiver<MonitorEvent> monitor;
};

// Each failing step is mapped to a Discovery error and returns at once, and the responder is
// destroyed along with the local unique_ptr.
Result<Started> start_responder(DiscoverySystem& system, const std::vector<LanAddress>& lan_addresses) {
  auto started = system.start_mdns(mdns::kMdnsPort);
  if (!started) return fail(started.error().as(UserErrorKind::Discovery));
  std::unique_ptr<MdnsResponder> responder = std::move(*started);
  auto monitor = responder->monitor();
  if (!monitor) return fail(monitor.error().as(UserErrorKind::Discovery));
  // Disabling every interface before enabling the LAN ones is what restricts the responder to
  // exactly those addresses.
  if (auto r = responder->disable_all_interfaces(); !r) return fail(r.error().as(UserErrorKind::Discovery));
  for (const auto& lan : lan_addresses)
    if (auto r = responder->enable_interface(lan.address); !r) return fail(r.error().as(UserErrorKind::Discovery));
  return Started{std::move(responder), std::move(*monitor)};
}

// Publishing: this device's service with its TXT record, on every LAN address.
VoidResult publish_service(MdnsResponder& responder, const std::vector<LanAddress>& lan_addresses,
                           const database::DeviceIdentity& identity, std::uint16_t session_port) {
  // The short device id serves both as the instance label and as the basis of the host name.
  auto label = short_device_id(identity.device_id);
  if (!label) return fail(UserErrorKind::Protocol, "device id has no short form");
  const std::string host = mdns_host_name(*label);
  std::string addresses;
  for (const auto& lan : lan_addresses) {
    if (!addresses.empty()) addresses += ',';
    addresses += lan.address.to_string();
  }
  const std::vector<std::pair<std::string, std::string>> txt = {
      {"device_id", identity.device_id},
      {"device_name", identity.device_name},
      {"platform", std::string(MDNS_PLATFORM)},
      {"app_version", std::string(CURRENT_VERSION)},
      {"protocol_version", std::to_string(protocol::PROTOCOL_VERSION)},
  };
  auto description = mdns::describe_service(MDNS_SERVICE_TYPE, *label, host, addresses, session_port, txt);
  // describe_service refuses a bad type or host name, an empty or too long label, an address that
  // fails to parse, or a TXT key that is empty or contains '='.
  if (!description) return fail(UserErrorKind::Discovery, "service description refused");
  if (auto r = responder.register_service(std::move(*description)); !r) {
    return fail(r.error().as(UserErrorKind::Discovery));
  }
  return {};
}

// What the browse loop keeps between events.
struct Browsing {
  // These references point at locals of run_mdns_discovery, so a Browsing must not outlive that
  // coroutine's frame.
  DiscoverySystem& system;
  const std::vector<LanAddress>& lan_addresses;
  const database::DeviceIdentity& identity;
  runtime::Sender<DiscoveryEvent>& events;
  const runtime::CancellationToken& token;
  // Keyed by service full name and holding the devices accepted at the last resolution; on_refresh
  // replays them, and on_browse caps the number of keys at MAX_MDNS_SERVICES.
  std::map<std::string, std::vector<DiscoveredDevice>> resolved_services;
  // Latches so that only the first ServiceAnnounced is logged.
  bool announced = false;
};

// The outcome of one step of the loop: go on, stop quietly, or fail.
enum class Step { Continue, Stop };

// Cancelled: asks the responder to shut down and waits a little for it.
runtime::Task<void> shut_down(Browsing& b, MdnsResponder& responder) {
  // When shutdown gives no status stream, this returns at once without waiting.
  if (auto status = responder.shutdown()) {
    EndAware status_source(status->select_source());
    runtime::Deadline give_up(b.system.clock(), b.system.clock().now() + b.system.timings.mdns_shutdown_wait);
    // Waits until the status channel is ready or has ended, or until mdns_shutdown_wait has
    // passed; which of them fired is ignored.
    co_await runtime::select(b.system.random(), status_source, give_up);
  }
}

// News of the responder: the first announcement is logged, an error limits
// discovery.
runtime::Task<Result<Step>> on_monitor(Browsing& b, runtime::Receiver<MonitorEvent>& monitor) {
  auto event = monitor.try_recv();
  // A failure other than Closed means nothing was waiting after all, so the loop just goes on.
  if (!event) {
    if (event.error() == runtime::RecvFailure::Closed) co_return fail(UserErrorKind::Discovery, "monitor stream ended");
    co_return Step::Continue;
  }
  if (event->kind == MonitorEvent::Kind::ServiceAnnounced) {
    if (!b.announced) {
      b.announced = true;
      logging::info(kLogTarget, "Bonjour service announced");
    }
  } else if (event->kind == MonitorEvent::Kind::Error) {
    logging::warn(kLogTarget, "Bonjour daemon reported a discovery error");
    DiscoveryEvent limited{DiscoveryEvent::Limited{}};
    // A false result from forward_event ends the loop as a success rather than an error.
    if (!co_await forward_event(std::move(limited), b.events, b.token, b.system.random())) co_return Step::Stop;
  }
  co_return Step::Continue;
}

// The refresh: every device still resolved is reported again.
runtime::Task<Step> on_refresh(Browsing& b) {
  // Devices are sent in the map's key order; a stop part-way through leaves the rest unsent.
  for (const auto& [name, devices] : b.resolved_services)
    for (const auto& device : devices) {
      DiscoveryEvent event{DiscoveryEvent::Found{device}};
      if (!co_await forward_event(std::move(event), b.events, b.token, b.system.random())) co_return Step::Stop;
    }
  co_return Step::Continue;
}

// News of a browsed service: a removal forgets it; a resolution reports each
// of its addresses that passes validation (up to MAX_MDNS_SERVICES services).
runtime::Task<Result<Step>> on_browse(Browsing& b, runtime::Receiver<BrowseEvent>& browse) {
  auto event = browse.try_recv();
  if (!event) {
    if (event.error() == runtime::RecvFailure::Closed) co_return fail(UserErrorKind::Discovery, "browse stream ended");
    co_return Step::Continue;
  }
  if (event->kind == BrowseEvent::Kind::Removed) {
    // After erasing, refresh no longer reports this service; an unknown name is a no-op.
    b.resolved_services.erase(event->full_name);
    co_return Step::Continue;
  }
  // Kinds other than Removed and Resolved are ignored.
  if (event->kind != BrowseEvent::Kind::Resolved) co_return Step::Continue;
  const auto& service = event->resolved;
  // New names past the cap are dropped, while names already held can still be updated, so the map
  // never grows beyond MAX_MDNS_SERVICES entries.
  if (b.resolved_services.size() >= MAX_MDNS_SERVICES && !b.resolved_services.contains(service.full_name)) {
    co_return Step::Continue;
  }
  const auto ad = advertisement_from_service(service);
  // The copy is sorted and deduplicated so that each distinct address is validated and reported
  // once, in ascending order.
  std::vector<Ipv4Address> addresses = service.addresses;
  std::ranges::sort(addresses);
  addresses.erase(std::ranges::unique(addresses).begin(), addresses.end());
  std::vector<DiscoveredDevice> accepted;
  for (auto address : addresses) {
    auto device = validate_advertisement(ad, address, b.lan_addresses, b.identity.device_id);
    // A rejected address is skipped silently; the others of the same service are still tried.
    if (!device) continue;
    accepted.push_back(*device);
    DiscoveryEvent found{DiscoveryEvent::Found{std::move(*device)}};
    if (!co_await forward_event(std::move(found), b.events, b.token, b.system.random())) co_return Step::Stop;
  }
  // The stored list is replaced only when something was accepted; when nothing was, any earlier
  // list for this name stays.
  if (!accepted.empty()) b.resolved_services[service.full_name] = std::move(accepted);
  co_return Step::Continue;
}

// Start-up, publishing and the browse loop; ok when cancelled or when the
// events channel is gone, the failure that stopped it otherwise.
runtime::Task<VoidResult> serve_mdns(Browsing& b, std::unique_ptr<MdnsResponder>& responder,
                                     std::uint16_t session_port) {
  // The responder goes to the caller's out-parameter before publishing, so it is still handed back
  // if a later step fails.
  WF_CO_TRY_ASSIGN(Started started, start_responder(b.system, b.lan_addresses));
  responder = std::move(started.responder);
  WF_CO_TRY(publish_service(*responder, b.lan_addresses, b.identity, session_port));
  auto browse = responder->browse(MDNS_SERVICE_TYPE);
  if (!browse) co_return fail(browse.error().as(UserErrorKind::Discovery));

  runtime::Interval refresh(b.system.clock(), b.system.timings.mdns_refresh_interval);
  EndAware monitor_source(started.monitor.select_source());
  EndAware browse_source(browse->select_source());
  for (;;) {
    // The returned index follows argument order: 0 is the token, 1 the monitor, 2 the refresh
    // interval and 3 the browse stream.
    const std::size_t ready =
        co_await runtime::select(b.system.random(), b.token, monitor_source, refresh, browse_source);
    Step step = Step::Continue;
    if (ready == 0) {
      // On cancellation the responder is asked to shut down before the loop ends successfully.
      co_await shut_down(b, *responder);
      co_return VoidResult{};
    } else if (ready == 1) {
      WF_CO_TRY_ASSIGN(step, co_await on_monitor(b, started.monitor));
    } else if (ready == 2) {
      // try_tick guards against a wake-up that brought no tick, in which case nothing is
      // refreshed.
      if (refresh.try_tick()) step = co_await on_refresh(b);
    } else {
      WF_CO_TRY_ASSIGN(step, co_await on_browse(b, *browse));
    }
    if (step == Step::Stop) co_return VoidResult{};
  }
}

}  // namespace

runtime::Task<void> run_mdns_discovery(std::shared_ptr<DiscoverySystem> system, std::vector<LanAddress> lan_addresses,
                                       database::SharedIdentity identity, runtime::Sender<DiscoveryEvent> events,
                                       runtime::CancellationToken token, std::uint16_t session_port) {
  // Without LAN addresses, nothing is started and no event is sent.
  if (lan_addresses.empty()) co_return;
  std::unique_ptr<MdnsResponder> responder;
  // Browsing borrows these parameters, which stay alive in this coroutine frame until serve_mdns
  // completes.
  Browsing browsing{*system, lan_addresses, *identity, events, token};
  const VoidResult outcome = co_await serve_mdns(browsing, responder, session_port);
  // The responder is destroyed in every case, before any Limited event is forwarded.
  responder.reset();
  if (!outcome) {
    logging::warn(kLogTarget, "Bonjour discovery stopped", {{"cause", describe(outcome.error())}});
    DiscoveryEvent event{DiscoveryEvent::Limited{}};
    // The result is ignored because nothing follows the send.
    co_await forward_event(std::move(event), events, token, system->random());
  }
}

}  // namespace discovery
