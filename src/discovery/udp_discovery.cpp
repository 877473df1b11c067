/*
 * Runs UDP discovery as a retry loop around one socket's life. run_udp_discovery calls
 * run_udp_socket, then waits the retry delay, and repeats until the token is cancelled.
 * run_udp_socket binds the discovery port and builds both payloads once. It then waits on
 * cancellation, the broadcast interval or socket readiness: each tick broadcasts DISCOVER to every
 * LAN, and each datagram is filtered, validated, answered if it is a DISCOVER, and reported as
 * Found. An open failure or a fatal receive error sends Limited and returns to the outer loop.
 */
#include <cerrno>
#include <unordered_set>

#include "discovery/tasks.hpp"
#include "runtime/log.hpp"
#include "runtime/select.hpp"

namespace discovery {
namespace {

// `type` selects DISCOVER or DISCOVER_RESPONSE; identity and port come from the caller, so both
// payloads are fixed for the socket's life.
std::string build_payload(const database::DeviceIdentity& identity, std::uint16_t session_port, const char* type) {
  protocol::Advertisement ad;
  ad.type = type;
  ad.protocol = protocol::PROTOCOL_VERSION;
  ad.device_id = identity.device_id;
  ad.device_name = identity.device_name;
  ad.port = session_port;
  std::string out;
  out.reserve(128);
  protocol::serialize_advertisement(ad, out);
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

runtime::Task<void> run_udp_socket(DiscoverySystem& system, const database::DeviceIdentity& identity,
                                   std::uint16_t session_port, const std::vector<LanAddress>& lan_addresses,
                                   runtime::Sender<DiscoveryEvent>& events, const runtime::CancellationToken& token) {
  auto& random = system.random();
  auto opened = system.open_udp(DISCOVERY_PORT);
  if (!opened) {
    logging::warn(kLogTarget, "UDP discovery stopped");
    {
      DiscoveryEvent event{DiscoveryEvent::Limited{}};
      co_await forward_event(std::move(event), events, token, random);
    }
    co_return;
  }
  auto socket = std::move(*opened);
  const std::string discover = build_payload(identity, session_port, "DISCOVER");
  const std::string response = build_payload(identity, session_port, "DISCOVER_RESPONSE");
  runtime::Interval interval(system.clock(), system.timings.broadcast_interval);
  // One byte past the limit makes an oversize datagram show a length above MAX_DISCOVERY_DATAGRAM
  // instead of fitting exactly.
  std::vector<std::uint8_t> buffer(MAX_DISCOVERY_DATAGRAM + 1);
  std::unordered_set<std::uint32_t> seen_senders;
  seen_senders.reserve(MAX_DISCOVERY_SENDERS);

  while (true) {
    // Index 0 is cancellation, 1 the interval and 2 the readable socket; cancellation ends the
    // task.
    const std::size_t ready = co_await runtime::select(random, token, interval, socket->readable());
    if (ready == 0) co_return;
    if (ready == 1) {
      if (!interval.try_tick()) continue;
      // The per-sender filter is reset on each broadcast tick, so any sender is handled at most
      // once per interval.
      seen_senders.clear();
      for (const auto& lan : lan_addresses) {
        if (auto error = socket->send_to(bytes_of(discover), lan.directed_broadcast(), DISCOVERY_PORT))
          logging::warn(kLogTarget, "Nearby broadcast could not be sent", {{"os_error", error.value()}});
      }
      continue;
    }
    auto received = socket->try_receive(buffer);
    if (!received) {
      const auto error = received.error();
      // Transient errors just wait for the next readiness.
      if (error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again ||
          error == std::errc::interrupted)
        continue;
      // On UDP these report an earlier send that bounced, not a failure of this socket, so
      // receiving goes on.
      if (error == std::errc::connection_reset || error == std::errc::connection_refused) {
        logging::warn(kLogTarget, "Ignoring a failed discovery datagram", {{"os_error", error.value()}});
        continue;
      }
      // The socket is dropped before awaiting the event send.
      socket.reset();
      logging::warn(kLogTarget, "UDP discovery stopped");
      {
        DiscoveryEvent event{DiscoveryEvent::Limited{}};
        co_await forward_event(std::move(event), events, token, random);
      }
      co_return;
    }
    // A datagram too long for the buffer is cut short by the kernel; its
    // full length is known and it is ignored like any oversize datagram.
    if (received->length > MAX_DISCOVERY_DATAGRAM) continue;
    // Once the cap of distinct senders is reached, every datagram is ignored until the next tick.
    if (seen_senders.size() >= MAX_DISCOVERY_SENDERS) continue;
    // Keyed on the source address only. The slot is taken before parsing, so a malformed datagram
    // still uses up that sender's turn for the interval.
    if (!seen_senders.insert(received->source.bits).second) continue;
    auto ad = protocol::deserialize_advertisement(
        std::string_view(reinterpret_cast<const char*>(buffer.data()), received->length));
    if (!ad) continue;
    auto device = validate_advertisement(*ad, received->source, lan_addresses, identity.device_id);
    if (!device) continue;
    // Only DISCOVER gets an answer, so two devices never answer each other's responses back and
    // forth; a failed reply is ignored.
    if (ad->type == "DISCOVER") (void)socket->send_to(bytes_of(response), received->source, received->port);
    DiscoveryEvent event{DiscoveryEvent::Found{std::move(*device)}};
    const bool forwarded = co_await forward_event(std::move(event), events, token, random);
    // False means the event was not sent, which ends the task.
    if (!forwarded) co_return;
  }
}

runtime::Task<void> run_udp_discovery(std::shared_ptr<DiscoverySystem> system, database::SharedIdentity identity,
                                      std::uint16_t session_port, std::vector<LanAddress> lan_addresses,
                                      runtime::Sender<DiscoveryEvent> events, runtime::CancellationToken token) {
  // With no LAN there is nothing to broadcast on, and validation would refuse every sender anyway.
  if (lan_addresses.empty()) co_return;
  while (true) {
    if (token.is_cancelled()) co_return;
    // Returns on open failure, fatal error or cancellation; the token check above and the select
    // below tell these apart.
    co_await run_udp_socket(*system, *identity, session_port, lan_addresses, events, token);
    runtime::Deadline retry(system->clock(), system->clock().now() + system->timings.udp_retry_delay);
    // Waits out the retry delay unless cancelled first (index 0).
    if (co_await runtime::select(system->random(), token, retry) == 0) co_return;
  }
}

}  // namespace discovery
