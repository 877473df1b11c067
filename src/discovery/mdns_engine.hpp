// The multicast DNS responder and browser as a pure state machine: packets and
// the current time go in; packets to send, events and the next time it wants
// to be called come out. The socket layer drives it; tests drive it with a
// manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "discovery/dns_message.hpp"
#include "discovery/lan_address.hpp"
#include "runtime/error.hpp"
#include "runtime/random.hpp"

namespace discovery::mdns {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr Ipv4Address kMdnsGroup = Ipv4Address::from_octets(224, 0, 0, 251);
inline constexpr std::uint32_t kHostRecordTtl = 120;     // SRV and A
inline constexpr std::uint32_t kOtherRecordTtl = 4500;   // PTR and TXT
inline constexpr std::size_t kMaxCacheEntries = 1024;
inline constexpr std::size_t kMaxServices = 512;
inline constexpr std::size_t kMaxTxtEntry = 255;

struct Endpoint {
  Ipv4Address address;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// One interface the engine works on, with its addresses.
struct Interface {
  std::uint32_t index = 0;
  std::vector<LanAddress> addresses;
};

struct OutgoingPacket {
  std::uint32_t interface_index = 0;
  std::optional<Endpoint> unicast;  // nothing: the group 224.0.0.251:5353
  std::vector<std::uint8_t> bytes;
};

struct TxtEntry {
  std::string key;
  std::optional<std::string> value;  // nothing when the entry has no '='
  friend bool operator==(const TxtEntry&, const TxtEntry&) = default;
};

// A service to publish, as `describe_service` checked it.
struct ServiceDescription {
  dns::Name service_type;  // "_x._tcp.local."
  dns::Name instance;      // instance label + service type
  dns::Name host;          // "<host>.local."
  std::vector<Ipv4Address> addresses;
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" strings, each at most 255 bytes
};

// Checks the names and builds a description. A TXT entry longer than 255
// bytes is cut at the last whole UTF-8 character that fits. Discovery for a
// malformed name or address text.
Result<ServiceDescription> describe_service(std::string_view service_type, std::string_view instance_label,
                                            std::string_view host_name, std::string_view addresses,
                                            std::uint16_t port,
                                            std::span<const std::pair<std::string, std::string>> txt);

// Cuts `entry` to at most `limit` bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string_view entry, std::size_t limit);

struct ServiceAnnounced {};
struct ResponderError {
  std::string reason;
};
struct ServiceResolved {
  std::string full_name;  // "<instance>._x._tcp.local."
  std::uint16_t port = 0;
  std::vector<Ipv4Address> addresses;  // ascending
  std::vector<TxtEntry> txt;           // in record order
  friend bool operator==(const ServiceResolved&, const ServiceResolved&) = default;
};
struct ServiceRemoved {
  std::string full_name;
};
struct ShutdownComplete {};
using Event = std::variant<ServiceAnnounced, ResponderError, ServiceResolved, ServiceRemoved, ShutdownComplete>;

class Engine {
 public:
  explicit Engine(runtime::RandomSource& random);

  void set_interfaces(std::vector<Interface> interfaces);
  // Starts probing for the service's names, then announces it and answers for it.
  void register_service(ServiceDescription service, TimePoint now);
  // Starts browsing for instances of `service_type`.
  void browse(const dns::Name& service_type, TimePoint now);
  // One packet that arrived on `interface_index` from `source`.
  void receive(std::span<const std::uint8_t> packet, Endpoint source, std::uint32_t interface_index, TimePoint now);
  // Does whatever is due at `now`.
  void advance(TimePoint now);
  // Says goodbye for the published records and stops; ShutdownComplete follows.
  void shutdown(TimePoint now);

  std::optional<TimePoint> next_deadline() const;
  std::vector<OutgoingPacket> take_packets();
  std::vector<Event> take_events();

 private:
  enum class Phase { Idle, Probing, Announcing, Running, Stopped };

  struct CacheEntry {
    dns::ResourceRecord record;
    TimePoint received;
    TimePoint expires;
    int refresh_stage = 0;  // queries sent at 80, 85, 90 and 95 % of the TTL
    TimePoint next_refresh;
  };

  struct Browsed {
    dns::Name type;
    TimePoint next_query;
    Duration interval{};
  };

  struct Service {
    std::string full_name;
    dns::Name name;
    std::optional<ServiceResolved> last_reported;
    int resolve_queries = 0;
    std::optional<TimePoint> next_resolve;
  };

  // Responder side.
  std::vector<dns::ResourceRecord> own_records(const Interface& interface, std::uint32_t ttl) const;
  void send_probe(TimePoint now);
  void send_announcement(TimePoint now, std::uint32_t ttl);
  void answer_query(const dns::Message& query, Endpoint source, const Interface& interface, TimePoint now);
  void check_conflicts(const dns::Message& message);

  // Browser side.
  void cache_response(const dns::Message& message, TimePoint now);
  void update_services(TimePoint now);
  void expire_cache(TimePoint now);
  void send_browse_query(Browsed& browsed, TimePoint now);
  void send_refresh_queries(TimePoint now);
  void send_resolve_query(Service& service, TimePoint now);
  std::optional<ServiceResolved> resolve(const Service& service, TimePoint now) const;
  bool is_browsed_name(const dns::Name& name) const;

  void send_to_all(const dns::Message& message);
  const Interface* find_interface(std::uint32_t index) const;
  Duration jitter(int min_ms, int max_ms);
  static std::string entry_key(const dns::ResourceRecord& record);

  runtime::RandomSource& random_;
  std::vector<Interface> interfaces_;
  Phase phase_ = Phase::Idle;
  std::optional<ServiceDescription> service_;
  int probes_sent_ = 0;
  int announcements_sent_ = 0;
  TimePoint next_service_step_{};
  bool conflict_reported_ = false;
  std::map<std::string, TimePoint> last_multicast_;  // record key + interface -> last time sent

  std::vector<Browsed> browsed_;
  std::map<std::string, CacheEntry> cache_;
  std::map<std::string, Service> services_;  // canonical key of the instance name

  std::vector<OutgoingPacket> packets_;
  std::vector<Event> events_;
};

}  // namespace discovery::mdns
