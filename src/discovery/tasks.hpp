// The tasks of one discovery pass, callable on their own for tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"
#include "discovery/system.hpp"

namespace discovery {

inline constexpr std::string_view kLogTarget = "gromwellcap_sorn::discovery";

// Broadcasts this device every 2 s on each network of `lan_addresses`,
// answers broadcasts and reports their senders, until `token` is cancelled.
runtime::Task<void> run_udp_discovery(std::shared_ptr<DiscoverySystem> system, database::SharedIdentity identity,
                                      std::uint16_t session_port, std::vector<LanAddress> lan_addresses,
                                      runtime::Sender<DiscoveryEvent> events, runtime::CancellationToken token);
// One socket's life within the task above.
runtime::Task<void> run_udp_socket(DiscoverySystem& system, const database::DeviceIdentity& identity,
                                   std::uint16_t session_port, const std::vector<LanAddress>& lan_addresses,
                                   runtime::Sender<DiscoveryEvent>& events, const runtime::CancellationToken& token);

// Publishes this device as an mDNS service, browses for others and reports
// them, until `token` is cancelled.
runtime::Task<void> run_mdns_discovery(std::shared_ptr<DiscoverySystem> system, std::vector<LanAddress> lan_addresses,
                                       database::SharedIdentity identity, runtime::Sender<DiscoveryEvent> events,
                                       runtime::CancellationToken token, std::uint16_t session_port);

// The advertisement a resolved service stands for.
protocol::Advertisement advertisement_from_service(const mdns::ServiceResolved& service);
// A TXT protocol_version value as a number: optional '+', decimal digits, at
// most 255; anything else is 0.
std::uint8_t parse_txt_protocol(const std::optional<std::string>& value);

}  // namespace discovery
