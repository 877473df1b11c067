/*
 * Checks received advertisements and device ids, and bridges discovery events and interface-change
 * callbacks. validate_advertisement refuses anything from the wrong protocol, from itself, with a
 * malformed id or name, or from outside the sender's own LAN subnets. forward_event reduces a send
 * outcome to a bool. register_interface_changes wires a subscription to interface_change_callback
 * through a raw context pointer.
 */
#include "discovery/discovery.hpp"
#include "protocol/rules.hpp"
#include "runtime/send_unless_cancelled.hpp"

namespace discovery {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 67 is "gc_" followed by 64 lower-case hex digits; upper-case hex is refused.
bool is_device_id(std::string_view id) {
  if (id.size() != 67 || !id.starts_with("gc_")) return false;
  for (char c : id.substr(3))
    if (!is_lower_hex(c)) return false;
  return true;
}

}  // namespace

Result<DiscoveredDevice> validate_advertisement(const protocol::Advertisement& ad, Ipv4Address sender,
                                                const std::vector<LanAddress>& lan_addresses,
                                                std::string_view own_device_id) {
  const auto refuse = fail(UserErrorKind::Protocol);
  if (ad.protocol != protocol::PROTOCOL_VERSION || ad.port == 0) return refuse;
  if (ad.device_id == own_device_id) return refuse;
  if (ad.type != "DISCOVER" && ad.type != "DISCOVER_RESPONSE") return refuse;
  if (ad.device_id.size() != 67) return refuse;
  if (!ad.device_id.starts_with("gc_")) return refuse;
  if (!is_device_id(ad.device_id)) return refuse;
  if (lan_addresses.empty()) return refuse;
  if (!is_private_ipv4(sender)) return refuse;
  // The sender must be inside some LAN's subnet but not that LAN's own address, so this device's
  // own broadcast echoed back is refused here too.
  const bool on_link = std::ranges::any_of(lan_addresses, [&](const LanAddress& lan) {
    return lan.address != sender && lan.subnet_contains(sender);
  });
  if (!on_link) return refuse;
  // A bad name returns the name check's own error rather than the generic refusal.
  WF_TRY(protocol::validate_device_name(ad.device_name));
  return DiscoveredDevice{ad.device_id, ad.device_name, sender, ad.port};
}

Result<std::string> short_device_id(std::string_view device_id) {
  if (!is_device_id(device_id)) return fail(UserErrorKind::Protocol);
  // Keeps "gc-" plus the first 32 of the 64 hex digits, giving a 35-character label.
  return "gc-" + std::string(device_id.substr(3, 32));
}

std::string mdns_host_name(std::string_view instance_label) { return std::string(instance_label) + ".local."; }

runtime::Task<bool> forward_event(DiscoveryEvent event, runtime::Sender<DiscoveryEvent>& events,
                                  const runtime::CancellationToken& token, runtime::RandomSource& random) {
  const auto outcome = co_await runtime::send_unless_cancelled(events, std::move(event), token, random);
  // Any outcome other than Sent, such as cancellation, yields false.
  co_return outcome == runtime::SendOutcome::Sent;
}

Result<InterfaceChangeRegistration> register_interface_changes(platform::NetworkInterfaces& interfaces,
                                                               std::shared_ptr<DiscoveryWake> wake) {
  // The callback captures only the raw pointer; the shared pointer is handed to the registration
  // together with the handle.
  void* context = wake.get();
  auto handle = interfaces.subscribe([context] { interface_change_callback(context); });
  if (!handle) return fail(UserErrorKind::Discovery);
  return InterfaceChangeRegistration(std::move(wake), std::move(*handle));
}

// Null is tolerated so a callback with no context does nothing.
void interface_change_callback(void* context) noexcept {
  if (context == nullptr) return;
  static_cast<DiscoveryWake*>(context)->notify();
}

}  // namespace discovery
