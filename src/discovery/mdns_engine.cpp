/*
 * Implements an mDNS responder and browser as a clock-driven state machine that does no I/O
 * itself. Callers pass in received packets through receive and the passage of time through
 * advance, then drain queued packets and events with take_packets and take_events, using
 * next_deadline to learn when advance is next due. The responder side takes a registered service
 * through probing and announcing into running, answers matching queries with rate-limited
 * multicast or unicast replies, and checks responses for conflicting records. The browser side
 * caches relevant PTR, SRV, TXT and A records under entry_key, derives services from live PTR
 * records, resolves them from SRV, TXT and A records, and schedules browse, resolve and refresh
 * queries at growing intervals. shutdown sends goodbyes and stops all further work.
 */
#include "discovery/mdns_engine.hpp"

#include <algorithm>
#include <set>

namespace discovery::mdns {
namespace {

using namespace std::chrono_literals;

// Probing sends kProbeCount probes kProbeInterval apart, then announcing sends kAnnounceCount
// announcements kAnnounceInterval apart.
constexpr Duration kProbeInterval = 250ms;
constexpr int kProbeCount = 3;
constexpr Duration kAnnounceInterval = 1s;
constexpr int kAnnounceCount = 2;
constexpr Duration kFirstBrowseInterval = 1s;
// Browse queries start kFirstBrowseInterval apart and double each time, up to this cap.
constexpr Duration kMaxBrowseInterval = 3600s;
constexpr Duration kMulticastRateLimit = 1s;
constexpr Duration kGoodbyeGrace = 1s;
// TTL cap applied to replies for queries that come from a port other than kMdnsPort.
constexpr std::uint32_t kLegacyUnicastTtl = 10;
// After this many resolve queries without a result, a service is not queried again unless it
// resolves from other responses.
constexpr int kMaxResolveQueries = 3;
constexpr std::size_t kPacketBudget = 1400;  // keeps queries with known answers within one frame

// Compares the last labels of `name` with `suffix` through Name::equals; a name equal to the
// suffix also counts.
bool ends_with(const dns::Name& name, const dns::Name& suffix) {
  if (name.labels.size() < suffix.labels.size()) return false;
  dns::Name tail;
  tail.labels.assign(name.labels.end() - static_cast<std::ptrdiff_t>(suffix.labels.size()), name.labels.end());
  return tail.equals(suffix);
}

// `unique` becomes the cache-flush bit, which the engine sets on SRV, TXT and A records but not on
// PTR.
dns::ResourceRecord make_record(const dns::Name& name, std::uint16_t type, std::uint32_t ttl, bool unique) {
  dns::ResourceRecord r;
  r.name = name;
  r.type = type;
  r.klass = dns::kClassIn;
  r.ttl = ttl;
  r.cache_flush = unique;
  return r;
}

// True for any byte that is not a UTF-8 continuation byte (10xxxxxx), which includes ASCII.
bool is_valid_utf8_lead(unsigned char c) { return (c & 0xc0) != 0x80; }

// Splits each TXT string at its first '=', so "a=b=c" gives key "a" and value "b=c". A string
// without '=' gives a key with no value, and empty strings or strings starting with '=' are
// dropped.
std::vector<TxtEntry> split_txt(const std::vector<std::string>& strings) {
  std::vector<TxtEntry> entries;
  for (const auto& s : strings) {
    if (s.empty()) continue;
    const auto eq = s.find('=');
    if (eq == 0) continue;  // no key
    if (eq == std::string::npos)
      entries.push_back(TxtEntry{s, std::nullopt});
    else
      entries.push_back(TxtEntry{s.substr(0, eq), s.substr(eq + 1)});
  }
  return entries;
}

}  // namespace

// Cuts at `limit`, then moves back while the byte at the cut is a continuation byte, so no
// character is split. "abcé" (5 bytes) with limit 4 becomes "abc".
std::string cut_utf8(std::string_view entry, std::size_t limit) {
  if (entry.size() <= limit) return std::string(entry);
  std::size_t end = limit;
  while (end > 0 && !is_valid_utf8_lead(static_cast<unsigned char>(entry[end]))) --end;
  return std::string(entry.substr(0, end));
}

Result<ServiceDescription> describe_service(std::string_view service_type, std::string_view instance_label,
                                            std::string_view host_name, std::string_view addresses,
                                            std::uint16_t port,
                                            std::span<const std::pair<std::string, std::string>> txt) {
  ServiceDescription d;
  auto type = dns::Name::from_text(service_type);
  auto host = dns::Name::from_text(host_name);
  // The service type needs at least two labels and the host at least one.
  if (!type || !host || type->labels.size() < 2 || host->labels.empty()) return fail(UserErrorKind::Discovery);
  if (instance_label.empty() || instance_label.size() > dns::kMaxLabelLength) return fail(UserErrorKind::Discovery);
  d.service_type = *type;
  d.instance.labels.emplace_back(instance_label);
  d.instance.labels.insert(d.instance.labels.end(), type->labels.begin(), type->labels.end());
  // The length check applies to the whole instance name, after the label has been added in front
  // of the type.
  if (d.instance.wire_length() > dns::kMaxNameLength) return fail(UserErrorKind::Discovery);
  d.host = *host;
  // An empty string gives no addresses, and a trailing comma simply ends the loop; any segment
  // that fails to parse refuses the whole description.
  while (!addresses.empty()) {
    const auto comma = addresses.find(',');
    auto address = Ipv4Address::parse(addresses.substr(0, comma));
    if (!address) return fail(UserErrorKind::Discovery);
    d.addresses.push_back(*address);
    if (comma == std::string_view::npos) break;
    addresses.remove_prefix(comma + 1);
  }
  d.port = port;
  for (const auto& [key, value] : txt) {
    if (key.empty() || key.find('=') != std::string::npos) return fail(UserErrorKind::Discovery);
    // Each "key=value" entry is cut to kMaxTxtEntry bytes on a character boundary, so a long value
    // is shortened rather than refused.
    d.txt.push_back(cut_utf8(key + "=" + value, kMaxTxtEntry));
  }
  return d;
}

Engine::Engine(runtime::RandomSource& random) : random_(random) {}

void Engine::set_interfaces(std::vector<Interface> interfaces) { interfaces_ = std::move(interfaces); }

Duration Engine::jitter(int min_ms, int max_ms) {
  // Whole milliseconds from min_ms upward, with max_ms - min_ms + 1 as the bound passed to
  // random_.below; jitter(20, 120) passes 101.
  return std::chrono::milliseconds(min_ms + static_cast<int>(random_.below(static_cast<std::uint64_t>(max_ms - min_ms + 1))));
}

const Interface* Engine::find_interface(std::uint32_t index) const {
  for (const auto& i : interfaces_)
    if (i.index == index) return &i;
  return nullptr;
}

// Combines canonical name, type and record data so that identical records share one key. TXT
// strings carry a length prefix, so ["ab","c"] gives "2:ab1:c" and ["a","bc"] gives "1:a2:bc".
std::string Engine::entry_key(const dns::ResourceRecord& r) {
  std::string key = dns::canonical_key(r.name);
  key += '|' + std::to_string(r.type) + '|';
  switch (r.type) {
    case dns::kTypeA: key += std::to_string(r.a); break;
    case dns::kTypePtr: key += dns::canonical_key(r.ptr); break;
    case dns::kTypeSrv:
      key += std::to_string(r.srv.port) + ',' + std::to_string(r.srv.priority) + ',' +
             std::to_string(r.srv.weight) + ',' + dns::canonical_key(r.srv.target);
      break;
    case dns::kTypeTxt:
      for (const auto& s : r.txt) key += std::to_string(s.size()) + ':' + s;
      break;
    default: key.append(r.raw.begin(), r.raw.end()); break;
  }
  return key;
}

// ---- responder -------------------------------------------------------------

std::vector<dns::ResourceRecord> Engine::own_records(const Interface& interface, std::uint32_t ttl) const {
  // A ttl of 0 zeroes every TTL to build goodbyes; any other value only selects the normal TTLs,
  // which is why callers pass 1. The PTR is shared, while SRV, TXT and A carry cache-flush.
  std::vector<dns::ResourceRecord> records;
  if (!service_) return records;
  const auto& s = *service_;
  auto ptr = make_record(s.service_type, dns::kTypePtr, ttl == 0 ? 0 : kOtherRecordTtl, false);
  ptr.ptr = s.instance;
  records.push_back(ptr);
  auto srv = make_record(s.instance, dns::kTypeSrv, ttl == 0 ? 0 : kHostRecordTtl, true);
  srv.srv.port = s.port;
  srv.srv.target = s.host;
  records.push_back(srv);
  auto txt = make_record(s.instance, dns::kTypeTxt, ttl == 0 ? 0 : kOtherRecordTtl, true);
  // An empty TXT list is sent as a single empty string.
  txt.txt = s.txt.empty() ? std::vector<std::string>{""} : s.txt;
  records.push_back(txt);
  // Addresses of this interface only; every address when none is on it.
  std::vector<Ipv4Address> addresses;
  for (auto a : s.addresses)
    for (const auto& la : interface.addresses)
      if (la.address == a) addresses.push_back(a);
  // When none of the service's addresses belongs to this interface, all of them are advertised.
  if (addresses.empty()) addresses = s.addresses;
  for (auto a : addresses) {
    auto rec = make_record(s.host, dns::kTypeA, ttl == 0 ? 0 : kHostRecordTtl, true);
    rec.a = a.bits;
    records.push_back(rec);
  }
  return records;
}

// Ignored after shutdown. Registering again restarts both counters, so probing repeats and
// ServiceAnnounced is raised again; the first probe is due 0–250 ms after now.
void Engine::register_service(ServiceDescription service, TimePoint now) {
  if (phase_ == Phase::Stopped) return;
  service_ = std::move(service);
  phase_ = Phase::Probing;
  probes_sent_ = 0;
  announcements_sent_ = 0;
  next_service_step_ = now + jitter(0, 250);
}

void Engine::send_probe(TimePoint now) {
  for (const auto& interface : interfaces_) {
    dns::Message probe;
    // The unicast-response bit is set only on the first probe.
    dns::Question q1{service_->instance, dns::kTypeAny, dns::kClassIn, probes_sent_ == 0};
    dns::Question q2{service_->host, dns::kTypeAny, dns::kClassIn, probes_sent_ == 0};
    probe.questions = {q1, q2};
    // Proposed records travel as authorities, without the shared PTR and without cache-flush, and
    // their normal TTLs are restored because own_records was given 1.
    for (auto& r : own_records(interface, 1)) {
      if (r.type == dns::kTypePtr) continue;
      r.ttl = r.type == dns::kTypeTxt ? kOtherRecordTtl : kHostRecordTtl;
      r.cache_flush = false;
      probe.authorities.push_back(std::move(r));
    }
    if (auto bytes = dns::serialize_message(probe))
      packets_.push_back(OutgoingPacket{interface.index, std::nullopt, std::move(*bytes)});
  }
  (void)now;
}

void Engine::send_announcement(TimePoint now, std::uint32_t ttl) {
  for (const auto& interface : interfaces_) {
    dns::Message response;
    response.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    response.answers = own_records(interface, ttl);
    // Recording send times here makes answer_query's one-second rate limit count announcements as
    // well.
    for (const auto& r : response.answers)
      last_multicast_[entry_key(r) + '#' + std::to_string(interface.index)] = now;
    if (auto bytes = dns::serialize_message(response))
      packets_.push_back(OutgoingPacket{interface.index, std::nullopt, std::move(*bytes)});
  }
}

// At most one conflict is ever reported. A conflict is an SRV or TXT record on the instance name,
// or an A record on the host name, with a nonzero TTL that matches none of this engine's records
// on any interface.
void Engine::check_conflicts(const dns::Message& message) {
  if (!service_ || conflict_reported_) return;
  for (const auto* section : {&message.answers, &message.additionals}) {
    for (const auto& r : *section) {
      const bool ours = (r.name.equals(service_->instance) && (r.type == dns::kTypeSrv || r.type == dns::kTypeTxt)) ||
                        (r.name.equals(service_->host) && r.type == dns::kTypeA);
      if (!ours || r.ttl == 0) continue;
      bool same = false;
      for (const auto& interface : interfaces_)
        for (const auto& own : own_records(interface, 1))
          if (own.same_record(r)) same = true;
      if (!same) {
        conflict_reported_ = true;
        events_.push_back(ResponderError{"another responder answers for this service's names"});
        return;
      }
    }
  }
}

void Engine::answer_query(const dns::Message& query, Endpoint source, const Interface& interface, TimePoint now) {
  // No answers are given while probing or before a service is registered.
  if (!service_ || (phase_ != Phase::Announcing && phase_ != Phase::Running)) return;
  // A query from a source port other than kMdnsPort gets a legacy unicast reply.
  const bool legacy = source.port != kMdnsPort;
  const auto records = own_records(interface, 1);
  std::vector<dns::ResourceRecord> answers;
  std::vector<dns::ResourceRecord> additionals;
  bool unicast = legacy;
  auto add_unique = [](std::vector<dns::ResourceRecord>& list, const dns::ResourceRecord& r) {
    for (const auto& have : list)
      if (have.same_record(r)) return;
    list.push_back(r);
  };
  for (const auto& q : query.questions) {
    // Class 255 is the DNS ANY class.
    if (q.klass != dns::kClassIn && q.klass != 255) continue;
    bool matched = false;
    for (const auto& r : records) {
      if (!r.name.equals(q.name) || (q.type != dns::kTypeAny && q.type != r.type)) continue;
      // Known-answer suppression: the asker already holds it with at least half its TTL.
      bool known = false;
      for (const auto& k : query.answers)
        if (k.same_record(r) && k.ttl >= r.ttl / 2) known = true;
      if (known) continue;
      add_unique(answers, r);
      matched = true;
    }
    // The reply goes unicast if any question that produced an answer asked for it.
    if (matched && q.unicast_response) unicast = true;
  }
  if (answers.empty()) return;
  // A PTR answer brings in SRV, TXT and A records as additionals, and an SRV answer brings in A
  // records.
  for (const auto& a : answers) {
    for (const auto& r : records) {
      const bool wanted = (a.type == dns::kTypePtr && r.type != dns::kTypePtr) ||
                          (a.type == dns::kTypeSrv && r.type == dns::kTypeA);
      if (wanted) add_unique(additionals, r);
    }
  }
  // Additionals already present as answers are removed so no record is sent twice.
  std::erase_if(additionals, [&](const dns::ResourceRecord& r) {
    return std::ranges::any_of(answers, [&](const auto& a) { return a.same_record(r); });
  });

  dns::Message response;
  response.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  // A legacy reply echoes the query's id and questions, caps TTLs at kLegacyUnicastTtl and clears
  // cache-flush.
  if (legacy) {
    response.id = query.id;
    response.questions = query.questions;
    for (auto* list : {&answers, &additionals})
      for (auto& r : *list) {
        r.ttl = std::min(r.ttl, kLegacyUnicastTtl);
        r.cache_flush = false;
      }
  } else if (!unicast) {
    // Each record goes to the group at most once a second per interface.
    const std::string suffix = '#' + std::to_string(interface.index);
    // Answers multicast on this interface less than kMulticastRateLimit ago are dropped; when all
    // are dropped, no packet is sent.
    std::erase_if(answers, [&](const dns::ResourceRecord& r) {
      auto it = last_multicast_.find(entry_key(r) + suffix);
      return it != last_multicast_.end() && now - it->second < kMulticastRateLimit;
    });
    if (answers.empty()) return;
    for (const auto& r : answers) last_multicast_[entry_key(r) + suffix] = now;
  }
  response.answers = std::move(answers);
  response.additionals = std::move(additionals);
  auto bytes = dns::serialize_message(response);
  if (!bytes) return;
  std::optional<Endpoint> to;
  // A destination is set only for unicast; otherwise it stays empty and the packet goes to the
  // group.
  if (unicast) to = source;
  packets_.push_back(OutgoingPacket{interface.index, to, std::move(*bytes)});
}

// ---- browser ---------------------------------------------------------------

void Engine::browse(const dns::Name& service_type, TimePoint now) {
  if (phase_ == Phase::Stopped) return;
  // The first query goes out 20–120 ms after now; the interval then starts at
  // kFirstBrowseInterval.
  browsed_.push_back(Browsed{service_type, now + jitter(20, 120), kFirstBrowseInterval});
}

bool Engine::is_browsed_name(const dns::Name& name) const {
  for (const auto& b : browsed_)
    if (name.equals(b.type) || ends_with(name, b.type)) return true;
  return false;
}

void Engine::cache_response(const dns::Message& message, TimePoint now) {
  std::vector<const dns::ResourceRecord*> records;
  for (const auto* section : {&message.answers, &message.additionals})
    for (const auto& r : *section) records.push_back(&r);

  // A record with the cache-flush bit replaces older records of its name and
  // type that are more than a second old.
  for (const auto* r : records) {
    // Old entries of the same name and type, but not the same record, expire within kGoodbyeGrace
    // unless they arrived within the last second, so records of one set sent in quick succession
    // survive together.
    if (!r->cache_flush || r->ttl == 0) continue;
    for (auto& [key, entry] : cache_) {
      if (entry.record.type == r->type && entry.record.name.equals(r->name) && !entry.record.same_record(*r) &&
          now - entry.received > 1s && entry.expires > now + kGoodbyeGrace)
        entry.expires = now + kGoodbyeGrace;
    }
  }
  for (const auto* r : records) {
    if (r->klass != dns::kClassIn) continue;
    // A PTR is kept only if its owner is a browsed type and its target lies under that owner; SRV
    // and TXT records only under a browsed type. Every A record passes here and is pruned below.
    const bool relevant = (r->type == dns::kTypePtr && is_browsed_name(r->name) && ends_with(r->ptr, r->name)) ||
                          ((r->type == dns::kTypeSrv || r->type == dns::kTypeTxt) && is_browsed_name(r->name)) ||
                          r->type == dns::kTypeA;
    if (!relevant) continue;
    const std::string key = entry_key(*r);
    auto it = cache_.find(key);
    if (r->ttl == 0) {
      // A goodbye only shortens an existing entry to kGoodbyeGrace; a goodbye for an unknown
      // record is ignored.
      if (it != cache_.end()) it->second.expires = std::min(it->second.expires, now + kGoodbyeGrace);
      continue;
    }
    if (it == cache_.end()) {
      // When the cache is full, new records are dropped while existing ones are still renewed.
      if (cache_.size() >= kMaxCacheEntries) continue;
      it = cache_.emplace(key, CacheEntry{}).first;
    }
    auto& entry = it->second;
    entry.record = *r;
    entry.record.cache_flush = false;
    entry.received = now;
    entry.expires = now + std::chrono::seconds(r->ttl);
    entry.refresh_stage = 0;
    // The first refresh falls at 80% of the TTL plus up to 2% jitter: for TTL 120 that is 96 s
    // plus 0–2400 ms. The TTL is capped at 4500 inside the jitter bound.
    entry.next_refresh = now + std::chrono::milliseconds(std::uint64_t{r->ttl} * 800) + jitter(0, 20 * static_cast<int>(std::min<std::uint32_t>(r->ttl, 4500)));
  }
  // Address records nobody points at are not kept.
  std::set<std::string> targets;
  for (const auto& [key, entry] : cache_)
    if (entry.record.type == dns::kTypeSrv) targets.insert(dns::canonical_key(entry.record.srv.target));
  // An A record whose name is no SRV target in the cache is removed, including one that arrives in
  // a packet before the SRV that points at it.
  std::erase_if(cache_, [&](const auto& item) {
    return item.second.record.type == dns::kTypeA && !targets.contains(dns::canonical_key(item.second.record.name));
  });
}

// Takes the most recently received unexpired SRV and TXT for the name, and needs both plus at
// least one unexpired A record for the SRV target. Addresses are sorted so that the comparison
// with last_reported does not depend on cache order.
std::optional<ServiceResolved> Engine::resolve(const Service& service, TimePoint now) const {
  const dns::ResourceRecord* srv = nullptr;
  const dns::ResourceRecord* txt = nullptr;
  TimePoint srv_time{}, txt_time{};
  for (const auto& [key, entry] : cache_) {
    if (entry.expires <= now || !entry.record.name.equals(service.name)) continue;
    if (entry.record.type == dns::kTypeSrv && (!srv || entry.received > srv_time)) {
      srv = &entry.record;
      srv_time = entry.received;
    }
    if (entry.record.type == dns::kTypeTxt && (!txt || entry.received > txt_time)) {
      txt = &entry.record;
      txt_time = entry.received;
    }
  }
  if (!srv || !txt) return std::nullopt;
  ServiceResolved resolved;
  resolved.full_name = service.full_name;
  resolved.port = srv->srv.port;
  resolved.txt = split_txt(txt->txt);
  for (const auto& [key, entry] : cache_)
    if (entry.expires > now && entry.record.type == dns::kTypeA && entry.record.name.equals(srv->srv.target))
      resolved.addresses.push_back(Ipv4Address{entry.record.a});
  if (resolved.addresses.empty()) return std::nullopt;
  std::ranges::sort(resolved.addresses);
  return resolved;
}

void Engine::update_services(TimePoint now) {
  std::set<std::string> live;
  for (const auto& [key, entry] : cache_) {
    if (entry.record.type != dns::kTypePtr || entry.expires <= now) continue;
    const std::string service_key = dns::canonical_key(entry.record.ptr);
    live.insert(service_key);
    // New services are added only below kMaxServices; those past the cap are not tracked until
    // room appears on a later pass.
    if (!services_.contains(service_key) && services_.size() < kMaxServices) {
      Service s;
      s.full_name = entry.record.ptr.to_text();
      s.name = entry.record.ptr;
      services_.emplace(service_key, std::move(s));
    }
  }
  for (auto it = services_.begin(); it != services_.end();) {
    // A tracked service with no live PTR left raises ServiceRemoved and is forgotten.
    if (!live.contains(it->first)) {
      events_.push_back(ServiceRemoved{it->second.full_name});
      it = services_.erase(it);
      continue;
    }
    auto& service = it->second;
    auto resolved = resolve(service, now);
    if (resolved) {
      service.next_resolve.reset();
      service.resolve_queries = 0;
      // Raises an event on the first resolution and on any later change, not on every pass.
      if (service.last_reported != resolved) {
        service.last_reported = resolved;
        events_.push_back(*resolved);
      }
    } else if (!service.next_resolve && service.resolve_queries < kMaxResolveQueries) {
      // The first resolve query is scheduled 20–120 ms later, unless one is already pending or the
      // query limit has been reached.
      service.next_resolve = now + jitter(20, 120);
    }
    ++it;
  }
}

// Asks for SRV and TXT, plus A for each known SRV target. The second query follows 1 s after the
// first and the third 2 s after the second; after the third nothing more is scheduled.
void Engine::send_resolve_query(Service& service, TimePoint now) {
  dns::Message query;
  query.questions.push_back(dns::Question{service.name, dns::kTypeSrv, dns::kClassIn, false});
  query.questions.push_back(dns::Question{service.name, dns::kTypeTxt, dns::kClassIn, false});
  for (const auto& [key, entry] : cache_) {
    if (entry.expires > now && entry.record.type == dns::kTypeSrv && entry.record.name.equals(service.name))
      query.questions.push_back(dns::Question{entry.record.srv.target, dns::kTypeA, dns::kClassIn, false});
  }
  send_to_all(query);
  ++service.resolve_queries;
  if (service.resolve_queries < kMaxResolveQueries)
    service.next_resolve = now + kFirstBrowseInterval * (1 << (service.resolve_queries - 1));
  else
    service.next_resolve.reset();
}

// Known answers are PTRs with more than half their TTL left, sent with that remaining TTL, and the
// list stops when kPacketBudget would be exceeded. The interval doubles from 1 s (1, 2, 4, …) up
// to kMaxBrowseInterval.
void Engine::send_browse_query(Browsed& browsed, TimePoint now) {
  dns::Message query;
  query.questions.push_back(dns::Question{browsed.type, dns::kTypePtr, dns::kClassIn, false});
  // 12 bytes of DNS header, the question name, and 4 bytes of type and class.
  std::size_t size = 12 + browsed.type.wire_length() + 4;
  for (const auto& [key, entry] : cache_) {
    if (entry.record.type != dns::kTypePtr || !entry.record.name.equals(browsed.type)) continue;
    const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(entry.expires - now).count();
    if (remaining <= static_cast<long long>(entry.record.ttl / 2)) continue;
    // Counted as 2 bytes for the owner name, 10 for type, class, TTL and length, plus the target
    // name.
    const std::size_t record_size = 2 + 10 + entry.record.ptr.wire_length();
    if (size + record_size > kPacketBudget) break;
    size += record_size;
    auto known = entry.record;
    known.ttl = static_cast<std::uint32_t>(remaining);
    query.answers.push_back(std::move(known));
  }
  send_to_all(query);
  browsed.next_query = now + browsed.interval;
  browsed.interval = std::min(browsed.interval * 2, kMaxBrowseInterval);
}

// Each entry gets up to four refresh questions, batched into one query: at about 80%, 85%, 90% and
// 95% of its TTL. For TTL 120 that is about 96, 102, 108 and 114 s after receipt.
void Engine::send_refresh_queries(TimePoint now) {
  dns::Message query;
  for (auto& [key, entry] : cache_) {
    if (entry.refresh_stage >= 4 || entry.next_refresh > now || entry.expires <= now) continue;
    dns::Question q{entry.record.name, entry.record.type, dns::kClassIn, false};
    // Several records of the same name and type, such as multiple A records, share one question.
    if (std::ranges::find(query.questions, q) == query.questions.end()) query.questions.push_back(q);
    ++entry.refresh_stage;
    const auto ttl_ms = std::uint64_t{entry.record.ttl} * 1000;
    entry.next_refresh = entry.received + std::chrono::milliseconds(ttl_ms * (80 + 5 * static_cast<std::uint64_t>(entry.refresh_stage)) / 100);
  }
  if (!query.questions.empty()) send_to_all(query);
}

void Engine::expire_cache(TimePoint now) {
  // Services are not updated here; advance does that when the size changed.
  std::erase_if(cache_, [&](const auto& item) { return item.second.expires <= now; });
}

void Engine::send_to_all(const dns::Message& message) {
  // Serialized once and copied for every interface as multicast; when serialization fails, nothing
  // is queued.
  auto bytes = dns::serialize_message(message);
  if (!bytes) return;
  for (const auto& interface : interfaces_) packets_.push_back(OutgoingPacket{interface.index, std::nullopt, *bytes});
}

// ---- driving ---------------------------------------------------------------

void Engine::receive(std::span<const std::uint8_t> packet, Endpoint source, std::uint32_t interface_index,
                     TimePoint now) {
  // Packets are ignored after shutdown or when they arrive on an interface the engine does not
  // know.
  if (phase_ == Phase::Stopped) return;
  const Interface* interface = find_interface(interface_index);
  if (!interface) return;
  // Only what comes from a neighbour on the interface's own subnet counts.
  const bool local = std::ranges::any_of(interface->addresses, [&](const LanAddress& a) {
    return a.subnet_contains(source.address);
  });
  if (!local) return;
  auto message = dns::parse_message(packet);
  if (!message) return;
  // Due timers run first, so expired records and pending steps are settled before the packet is
  // handled.
  advance(now);
  if (message->is_response()) {
    // Responses from other ports are ignored entirely, including for conflict checks.
    if (source.port != kMdnsPort) return;
    check_conflicts(*message);
    // Responses are cached only while some type is being browsed.
    if (!browsed_.empty()) {
      cache_response(*message, now);
      update_services(now);
    }
  } else {
    answer_query(*message, source, *interface, now);
  }
}

void Engine::advance(TimePoint now) {
  if (phase_ == Phase::Stopped) return;
  // The loop catches up on several steps if advance runs late. Probes keep a fixed cadence from
  // their start, and the first announcement follows the third probe by kProbeInterval; later
  // announcements are timed from now.
  while ((phase_ == Phase::Probing || phase_ == Phase::Announcing) && next_service_step_ <= now) {
    if (phase_ == Phase::Probing) {
      send_probe(now);
      ++probes_sent_;
      next_service_step_ += kProbeInterval;
      if (probes_sent_ == kProbeCount) phase_ = Phase::Announcing;
    } else {
      send_announcement(now, 1);
      ++announcements_sent_;
      if (announcements_sent_ == 1) events_.push_back(ServiceAnnounced{});
      next_service_step_ = now + kAnnounceInterval;
      if (announcements_sent_ == kAnnounceCount) phase_ = Phase::Running;
    }
  }
  // Services are recomputed only when something actually expired.
  const std::size_t before = cache_.size();
  expire_cache(now);
  if (cache_.size() != before) update_services(now);
  send_refresh_queries(now);
  for (auto& b : browsed_)
    if (b.next_query <= now) send_browse_query(b, now);
  for (auto& [key, service] : services_)
    if (service.next_resolve && *service.next_resolve <= now) send_resolve_query(service, now);
}

void Engine::shutdown(TimePoint now) {
  if (phase_ == Phase::Stopped) return;
  // Goodbyes are sent only if announcing had begun. Afterwards every entry point returns early,
  // and ShutdownComplete is the last event raised.
  if (service_ && (phase_ == Phase::Announcing || phase_ == Phase::Running)) send_announcement(now, 0);
  phase_ = Phase::Stopped;
  cache_.clear();
  services_.clear();
  browsed_.clear();
  events_.push_back(ShutdownComplete{});
}

std::optional<TimePoint> Engine::next_deadline() const {
  // Returns the earliest pending time: service step, browse query, cache expiry, refresh (until
  // stage 4) or resolve query. It is empty when stopped or when nothing is scheduled.
  if (phase_ == Phase::Stopped) return std::nullopt;
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  if (phase_ == Phase::Probing || phase_ == Phase::Announcing) consider(next_service_step_);
  for (const auto& b : browsed_) consider(b.next_query);
  for (const auto& [key, entry] : cache_) {
    consider(entry.expires);
    if (entry.refresh_stage < 4) consider(entry.next_refresh);
  }
  for (const auto& [key, service] : services_)
    if (service.next_resolve) consider(*service.next_resolve);
  return next;
}

// Hands over the queued packets and leaves the queue empty.
std::vector<OutgoingPacket> Engine::take_packets() { return std::exchange(packets_, {}); }
std::vector<Event> Engine::take_events() { return std::exchange(events_, {}); }

}  // namespace discovery::mdns
