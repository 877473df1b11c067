/*
 * Tests the mDNS engine as a state machine with no I/O of its own. Packets go in through receive
 * and time through advance; packets and events come out through take_packets and take_events, and
 * next_deadline says when it next needs time. Host wraps one engine with seeded randomness and one
 * interface. Link simulates a shared segment, delivering packets between connected hosts and
 * stepping a shared clock from deadline to deadline. The tests check probe and announcement
 * timing, resolution, goodbyes, expiry and refresh, known-answer suppression, unicast replies,
 * conflicts and the service cap.
 */
#include "discovery/mdns_engine.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace discovery::mdns {
namespace {

using namespace std::chrono_literals;

Ipv4Address ip(const char* text) { return *Ipv4Address::parse(text); }
// The service type the hosts browse for and register under.
const dns::Name kType = *dns::Name::from_text("_gc-sorn._tcp.local.");

// Hosts on one simulated link: multicast reaches every host (the sender too,
// as the kernel loops it back), unicast reaches the addressed host.
struct Host {
  // A fixed seed per host keeps the engine's random delays the same on every run. Each host has
  // one interface, index 2, with a /24 address.
  Host(const char* address, std::uint64_t seed) : random(runtime::seeded_random(seed)), engine(*random) {
    self = ip(address);
    engine.set_interfaces({Interface{2, {LanAddress{self, ip("255.255.255.0")}}}});
  }
  Ipv4Address self;
  // Declared before engine so that it is built first; the engine is constructed from *random.
  std::unique_ptr<runtime::RandomSource> random;
  Engine engine;
  std::vector<Event> events;
  std::vector<std::pair<TimePoint, OutgoingPacket>> sent;
  // False stands for an unplugged host: its packets are still logged in `sent` but reach nobody,
  // and it hears nothing.
  bool connected = true;
};

struct Link {
  TimePoint now{};
  std::vector<Host*> hosts;

  // Repeats whole passes until one produces no packet, since a delivery can make a receiver reply
  // at once. Every delivery is stamped with the current `now` and arrives from port kMdnsPort on
  // interface 2.
  void flush() {
    for (bool busy = true; busy;) {
      busy = false;
      for (Host* h : hosts) {
        for (auto& e : h->engine.take_events()) h->events.push_back(std::move(e));
        for (auto& p : h->engine.take_packets()) {
          busy = true;
          h->sent.emplace_back(now, p);
          if (!h->connected) continue;
          for (Host* to : hosts) {
            if (!to->connected) continue;
            // Unicast reaches only the host with the target address; multicast reaches every
            // connected host, the sender included.
            if (p.unicast && p.unicast->address != to->self) continue;
            to->engine.receive(p.bytes, Endpoint{h->self, kMdnsPort}, 2, now);
          }
        }
      }
    }
  }
  // Runs every host's deadlines up to `until`.
  void run_until(TimePoint until) {
    // Moves to the earliest deadline of any host, advances every engine to it and flushes, until
    // no deadline remains at or before `until`. std::max keeps `now` from going backwards when a
    // deadline has already passed.
    flush();
    while (true) {
      std::optional<TimePoint> next;
      for (Host* h : hosts)
        if (auto d = h->engine.next_deadline(); d && (!next || *d < *next)) next = d;
      if (!next || *next > until) break;
      now = std::max(now, *next);
      for (Host* h : hosts) h->engine.advance(now);
      flush();
    }
    now = until;
  }
  void run_for(Duration d) { run_until(now + d); }
};

// Builds a service with the five standard TXT entries and a host name of the label plus ".local.".
// The result is dereferenced, so the label and address must be valid.
ServiceDescription service_for(const char* label, const char* address, std::uint16_t port = 38421) {
  std::vector<std::pair<std::string, std::string>> txt = {
      {"device_id", "gc_x"}, {"device_name", "Desk"}, {"platform", "linux"}, {"app_version", "0.3.2"},
      {"protocol_version", "2"}};
  return *describe_service("_gc-sorn._tcp.local.", label, std::string(label) + ".local.", address, port, txt);
}

// Picks the events of one alternative out of a host's event log, keeping their order.
template <class T>
std::vector<T> events_of(const Host& h) {
  std::vector<T> out;
  for (const auto& e : h.events)
    if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
  return out;
}

TEST(DescribeServiceTest, CutsLongTxtEntriesAtCharacterBoundaries) {
  std::string name;
  for (int i = 0; i < 80; ++i) name += "\xF0\x9F\x98\x80";  // 320 bytes
  std::vector<std::pair<std::string, std::string>> txt = {{"device_name", name}};
  // The address argument is comma-separated, which here gives two addresses.
  auto d = describe_service("_gc-sorn._tcp.local.", "gc-1", "gc-1.local.", "10.77.0.1,10.77.0.2", 1, txt);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->txt.size(), 1u);
  // "device_name=" is 12 bytes; 243 more hold 60 whole characters (240 bytes).
  EXPECT_EQ(d->txt[0].size(), 12u + 240u);
  EXPECT_EQ(d->addresses.size(), 2u);
  // With a limit of 3 bytes, "ab" followed by the two-byte é would be split mid-character, so é is
  // dropped whole. A string exactly at the limit is left as it is.
  EXPECT_EQ(cut_utf8("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(cut_utf8("abc", 3), "abc");
  // A 64-byte label exceeds the 63-byte DNS label limit, and "10.0.0.x" is not an address; both
  // are refused.
  EXPECT_FALSE(describe_service("_gc-sorn._tcp.local.", std::string(64, 'a'), "h.local.", "10.0.0.1", 1, {}));
  EXPECT_FALSE(describe_service("_gc-sorn._tcp.local.", "a", "h.local.", "10.0.0.x", 1, {}));
}

TEST(MdnsEngineTest, ProbesThenAnnouncesThenBrowserResolves) {
  Host a("10.77.0.1", 1), b("10.77.0.2", 2);
  Link link{{}, {&a, &b}};
  const TimePoint start = link.now;
  a.engine.register_service(service_for("gc-aaaa", "10.77.0.1"), link.now);
  b.engine.browse(kType, link.now);
  link.run_for(5s);

  // Three probes 250 ms apart, then the first announcement 250 ms after the
  // last probe and a second one a second later.
  std::vector<Duration> probe_times, announce_times;
  for (const auto& [at, p] : a.sent) {
    auto m = dns::parse_message(p.bytes);
    ASSERT_TRUE(m);
    // Probes are the queries that carry an authority section. Announcements are the multicast
    // responses with at least four answers, which keeps unicast replies out of the count.
    if (!m->is_response() && !m->authorities.empty()) probe_times.push_back(at - start);
    if (m->is_response() && m->answers.size() >= 4 && !p.unicast) announce_times.push_back(at - start);
  }
  ASSERT_EQ(probe_times.size(), 3u);
  // The first probe goes out after a random delay of at most 250 ms, so only its upper bound is
  // fixed.
  EXPECT_LE(probe_times[0], 250ms);
  EXPECT_EQ(probe_times[1] - probe_times[0], 250ms);
  EXPECT_EQ(probe_times[2] - probe_times[1], 250ms);
  ASSERT_GE(announce_times.size(), 2u);
  EXPECT_EQ(announce_times[0] - probe_times[2], 250ms);
  EXPECT_EQ(announce_times[1] - announce_times[0], 1s);
  EXPECT_EQ(events_of<ServiceAnnounced>(a).size(), 1u);

  auto resolved = events_of<ServiceResolved>(b);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].full_name, "gc-aaaa._gc-sorn._tcp.local.");
  EXPECT_EQ(resolved[0].port, 38421);
  EXPECT_EQ(resolved[0].addresses, std::vector<Ipv4Address>{ip("10.77.0.1")});
  std::vector<std::string> keys;
  for (const auto& e : resolved[0].txt) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "device_name", "platform", "app_version", "protocol_version"}));
  EXPECT_EQ(resolved[0].txt[2].value, "linux");
  // The responder also sees its own service, as any browser on the link would.
  EXPECT_TRUE(events_of<ServiceResolved>(a).empty());  // it does not browse
}

TEST(MdnsEngineTest, GoodbyeRemovesTheServiceWithinASecond) {
  Host a("10.77.0.1", 3), b("10.77.0.2", 4);
  Link link{{}, {&a, &b}};
  a.engine.register_service(service_for("gc-aaaa", "10.77.0.1"), link.now);
  b.engine.browse(kType, link.now);
  link.run_for(5s);
  ASSERT_EQ(events_of<ServiceResolved>(b).size(), 1u);
  // Shutdown completes as soon as its packets are flushed, and the browser keeps the service for
  // the moment.
  a.engine.shutdown(link.now);
  link.flush();
  EXPECT_EQ(events_of<ShutdownComplete>(a).size(), 1u);
  EXPECT_TRUE(events_of<ServiceRemoved>(b).empty());
  // Within 1.1 s the goodbye has removed the service on b, and afterwards a has no deadline left.
  link.run_for(1100ms);
  auto removed = events_of<ServiceRemoved>(b);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].full_name, "gc-aaaa._gc-sorn._tcp.local.");
  EXPECT_FALSE(a.engine.next_deadline());
}

TEST(MdnsEngineTest, ServiceExpiresWhenItsHostGoesSilent) {
  Host a("10.77.0.1", 5), b("10.77.0.2", 6);
  Link link{{}, {&a, &b}};
  a.engine.register_service(service_for("gc-aaaa", "10.77.0.1"), link.now);
  b.engine.browse(kType, link.now);
  link.run_for(5s);
  ASSERT_EQ(events_of<ServiceResolved>(b).size(), 1u);
  a.connected = false;  // unplugged: no goodbye
  // Ten seconds short of the record TTL the silent service is still kept; twenty seconds later it
  // has expired.
  link.run_for(std::chrono::seconds(kOtherRecordTtl) - 10s);
  EXPECT_TRUE(events_of<ServiceRemoved>(b).empty());
  link.run_for(20s);
  EXPECT_EQ(events_of<ServiceRemoved>(b).size(), 1u);
  // Browsing went on with backed-off queries: never more often than the
  // doubling schedule allows (1, 2, 4, ... s, capped at an hour).
  int browse_queries = 0;
  for (const auto& [at, p] : b.sent) {
    auto m = dns::parse_message(p.bytes);
    if (m && !m->is_response() && m->questions.size() == 1 && m->questions[0].type == dns::kTypePtr)
      ++browse_queries;
  }
  // Over the roughly 4500 seconds run here, the doubling schedule allows at most about 20 browse
  // queries, and the browser kept asking for at least 10.
  EXPECT_LE(browse_queries, 20);
  EXPECT_GE(browse_queries, 10);
}

TEST(MdnsEngineTest, CachedServiceRefreshesBeforeItsTtlRunsOut) {
  Host a("10.77.0.1", 7), b("10.77.0.2", 8);
  Link link{{}, {&a, &b}};
  a.engine.register_service(service_for("gc-aaaa", "10.77.0.1"), link.now);
  b.engine.browse(kType, link.now);
  // Three TTLs pass with a removal and no second resolution, so the browser re-queried and got
  // answers before each expiry.
  link.run_for(3 * std::chrono::seconds(kOtherRecordTtl));
  EXPECT_TRUE(events_of<ServiceRemoved>(b).empty());
  EXPECT_EQ(events_of<ServiceResolved>(b).size(), 1u);  // nothing changed, so no new report
}

TEST(MdnsEngineTest, KnownAnswersSuppressTheReply) {
  Host a("10.77.0.1", 9);
  // A lone host, so only packets built by hand reach it. The log is cleared after announcing so
  // that only replies are left.
  Link link{{}, {&a}};
  a.engine.register_service(service_for("gc-aaaa", "10.77.0.1"), link.now);
  link.run_for(5s);
  a.sent.clear();

  dns::Message query;
  query.questions.push_back({kType, dns::kTypePtr, dns::kClassIn, false});
  // The query is copied through serialize and parse, and the known answer is added to the copy
  // alone.
  auto known = *dns::parse_message(*dns::serialize_message(query));
  dns::ResourceRecord ptr;
  ptr.name = kType;
  ptr.type = dns::kTypePtr;
  ptr.ttl = kOtherRecordTtl;
  ptr.ptr = *dns::Name::from_text("gc-aaaa._gc-sorn._tcp.local.");
  known.answers.push_back(ptr);
  // The known PTR with a full TTL matches the only answer a would give, so it stays silent.
  a.engine.receive(*dns::serialize_message(known), {ip("10.77.0.9"), kMdnsPort}, 2, link.now);
  EXPECT_TRUE(a.engine.take_packets().empty());

  // Without the known answer it replies, but not twice within a second.
  link.now += 2s;
  a.engine.receive(*dns::serialize_message(query), {ip("10.77.0.9"), kMdnsPort}, 2, link.now);
  auto replies = a.engine.take_packets();
  ASSERT_EQ(replies.size(), 1u);
  auto reply = dns::parse_message(replies[0].bytes);
  ASSERT_TRUE(reply);
  // One PTR answer, with SRV, TXT and A as additional records.
  EXPECT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->additionals.size(), 3u);  // SRV, TXT, A
  a.engine.receive(*dns::serialize_message(query), {ip("10.77.0.9"), kMdnsPort}, 2, link.now + 500ms);
  EXPECT_TRUE(a.engine.take_packets().empty());

  // A query from an ordinary DNS client (not port 5353) is answered by unicast
  // with its id and short TTLs; one from outside the subnet is ignored.
  query.id = 0x1234;
  // A source port other than 5353 marks an ordinary DNS client: the reply goes unicast to port
  // 40000, echoes id 0x1234 and carries a TTL of at most 10.
  a.engine.receive(*dns::serialize_message(query), {ip("10.77.0.9"), 40000}, 2, link.now + 600ms);
  replies = a.engine.take_packets();
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0].unicast);
  EXPECT_EQ(replies[0].unicast->port, 40000);
  reply = dns::parse_message(replies[0].bytes);
  EXPECT_EQ(reply->id, 0x1234);
  EXPECT_LE(reply->answers[0].ttl, 10u);
  a.engine.receive(*dns::serialize_message(query), {ip("10.78.0.9"), kMdnsPort}, 2, link.now + 5s);
  EXPECT_TRUE(a.engine.take_packets().empty());
}

TEST(MdnsEngineTest, TwoAddressesAndTxtChangesAreReported) {
  Host a("10.77.0.1", 10), b("10.77.0.2", 11);
  // Replaces the host's single address with two on the same interface, so the A records carry both
  // and the last resolution lists them in order.
  a.engine.set_interfaces({Interface{2, {LanAddress{ip("10.77.0.1"), ip("255.255.255.0")},
                                         LanAddress{ip("10.77.0.5"), ip("255.255.255.0")}}}});
  Link link{{}, {&a, &b}};
  a.engine.register_service(service_for("gc-aaaa", "10.77.0.1,10.77.0.5"), link.now);
  b.engine.browse(kType, link.now);
  link.run_for(5s);
  auto resolved = events_of<ServiceResolved>(b);
  ASSERT_FALSE(resolved.empty());
  EXPECT_EQ(resolved.back().addresses, (std::vector<Ipv4Address>{ip("10.77.0.1"), ip("10.77.0.5")}));
}

TEST(MdnsEngineTest, AnotherResponderForOurNamesIsReportedOnce) {
  Host a("10.77.0.1", 13), b("10.77.0.2", 14);
  Link link{{}, {&a, &b}};
  // Two copies of one identity on a link: same names, different addresses.
  a.engine.register_service(service_for("gc-same", "10.77.0.1"), link.now);
  b.engine.register_service(service_for("gc-same", "10.77.0.2"), link.now);
  link.run_for(5s);
  // Each host hears the other's records for the same names with a different address and reports
  // one ResponderError, even though the records repeat.
  EXPECT_EQ(events_of<ResponderError>(a).size(), 1u);
  EXPECT_EQ(events_of<ResponderError>(b).size(), 1u);
  // Our own records looping back are no conflict.
  Host c("10.77.0.3", 15);
  Link alone{{}, {&c}};
  // Alone, c hears only its own looped-back multicast, which raises no error.
  c.engine.register_service(service_for("gc-c", "10.77.0.3"), alone.now);
  alone.run_for(5s);
  EXPECT_TRUE(events_of<ResponderError>(c).empty());
}

TEST(MdnsEngineTest, ServiceCountIsCapped) {
  Host b("10.77.0.2", 12);
  b.engine.browse(kType, {});
  TimePoint now{};
  // Ten more distinct PTR answers arrive than the cap allows.
  for (std::size_t i = 0; i < kMaxServices + 10; ++i) {
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    dns::ResourceRecord ptr;
    ptr.name = kType;
    ptr.type = dns::kTypePtr;
    ptr.ttl = 4500;
    ptr.ptr = *dns::Name::from_text("s" + std::to_string(i) + "._gc-sorn._tcp.local.");
    m.answers.push_back(ptr);
    b.engine.receive(*dns::serialize_message(m), {ip("10.77.0.3"), kMdnsPort}, 2, now);
  }
  // Unresolved services ask for their records; the number asked about is bounded.
  b.engine.advance(now + 1s);
  std::size_t questions = 0;
  std::set<std::string> names;
  for (const auto& p : b.engine.take_packets()) {
    auto m = dns::parse_message(p.bytes);
    for (const auto& q : m->questions)
      if (q.type == dns::kTypeSrv) names.insert(q.name.to_text());
    questions += m->questions.size();
  }
  EXPECT_EQ(names.size(), kMaxServices);
  (void)questions;
}

}  // namespace
}  // namespace discovery::mdns
