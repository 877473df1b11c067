/*
 * Tests for the DNS message codec. A sample message is serialized and parsed back, and the result
 * must compare equal with one copy of the repeated service name. Name length limits, parsing of
 * malformed packets, and the writer's refusal of data too long for its length fields are each
 * checked in turn.
 */
#include "discovery/dns_message.hpp"

#include <gtest/gtest.h>

namespace discovery::dns {
namespace {

// Unwraps the parsed name. It is used only with literals the tests know to be valid.
Name name(const char* text) { return *Name::from_text(text); }

// The sample covers each record kind with its own field: PTR, SRV, TXT (including an empty
// string), A, and a type kept as raw bytes. It also sets the cache-flush and unicast-response
// bits, so the round trip must keep all of them.
Message sample() {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back({name("_gc-sorn._tcp.local."), kTypePtr, kClassIn, true});
  ResourceRecord ptr;
  ptr.name = name("_gc-sorn._tcp.local.");
  ptr.type = kTypePtr;
  ptr.ttl = 4500;
  ptr.ptr = name("gc-0123._gc-sorn._tcp.local.");
  ResourceRecord srv;
  srv.name = ptr.ptr;
  srv.type = kTypeSrv;
  srv.cache_flush = true;
  srv.ttl = 120;
  srv.srv = {0, 0, 38421, name("gc-0123.local.")};
  ResourceRecord txt;
  txt.name = ptr.ptr;
  txt.type = kTypeTxt;
  txt.txt = {"device_id=gc_abc", "platform=linux", ""};
  ResourceRecord a;
  // The upper-case owner name is later compared against lower case to show that equals ignores
  // letter case.
  a.name = name("GC-0123.local.");
  a.type = kTypeA;
  a.a = 0x0a4d0001;
  ResourceRecord other;
  other.name = name("x.local.");
  other.type = kTypeAaaa;
  other.raw = std::vector<std::uint8_t>(16, 7);
  m.answers = {ptr, srv, txt};
  m.additionals = {a, other};
  return m;
}

TEST(DnsMessageTest, RoundTripsWithCompression) {
  const Message m = sample();
  auto bytes = serialize_message(m);
  ASSERT_TRUE(bytes);
  auto back = parse_message(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // The service type is written once; later names point back to it.
  std::string text(bytes->begin(), bytes->end());
  // If the first and last occurrences are at the same offset, the label text appears only once in
  // the packet.
  EXPECT_EQ(text.find("_gc-sorn"), text.rfind("_gc-sorn"));
  EXPECT_TRUE(back->answers[1].cache_flush);
  EXPECT_TRUE(back->questions[0].unicast_response);
  EXPECT_TRUE(back->additionals[0].name.equals(name("gc-0123.local")));  // letter case ignored
}

TEST(DnsMessageTest, NameBounds) {
  // A 63-byte label is accepted, a 64-byte label is refused, and so is an empty label between two
  // dots.
  EXPECT_TRUE(Name::from_text(std::string(63, 'a') + ".local."));
  EXPECT_FALSE(Name::from_text(std::string(64, 'a') + ".local."));
  EXPECT_FALSE(Name::from_text("a..local"));
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += std::string(63, 'b') + ".";
  EXPECT_FALSE(Name::from_text(long_name));  // 4 * 64 + 1 = 257 bytes
  EXPECT_EQ(name("a.b.").to_text(), "a.b.");
}

// Builds a 12-byte header with only the question and answer counts set, each big-endian. For
// example, qd 0x0102 gives bytes 1 and 2 at offsets 4 and 5.
std::vector<std::uint8_t> header(std::uint16_t qd, std::uint16_t an) {
  return {0, 0, 0, 0, static_cast<std::uint8_t>(qd >> 8), static_cast<std::uint8_t>(qd), static_cast<std::uint8_t>(an >> 8),
          static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}

TEST(DnsMessageTest, RefusesHostilePackets) {
  // Appends a body to a header.
  auto packet = [](std::vector<std::uint8_t> head, std::initializer_list<std::uint8_t> body) {
    head.insert(head.end(), body);
    return head;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"shorter than a header", {0, 0, 0}},
      {"counts the packet cannot hold", packet(header(0xffff, 0), {1, 'a', 0, 0, 1, 0, 1})},
      {"pointer to itself", packet(header(1, 0), {0xc0, 12, 0, 1, 0, 1})},
      {"pointer forwards", packet(header(1, 0), {0xc0, 18, 0, 1, 0, 1, 1, 'a', 0})},
      {"pointer loop through two names",
       packet(header(2, 0), {1, 'a', 0xc0, 21, 0, 1, 0, 1, 1, 'b', 0xc0, 12, 0, 1, 0, 1})},
      {"reserved label kind", packet(header(1, 0), {0x40, 'a', 0, 0, 1, 0, 1})},
      {"label past the end", packet(header(1, 0), {5, 'a', 'b'})},
      {"record data past the end", packet(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2, 3, 4})},
      {"A record of 5 bytes", packet(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5})},
      {"TXT string past its record", packet(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'})},
      {"bytes after the last record", packet(header(1, 0), {0, 0, 1, 0, 1, 9})},
  };
  // Every malformed case must be refused.
  for (const auto& c : cases) EXPECT_FALSE(parse_message(c.bytes)) << c.what;

  // A backwards pointer is fine.
  EXPECT_TRUE(parse_message(packet(header(2, 0), {1, 'a', 0, 0, 1, 0, 1, 0xc0, 12, 0, 1, 0, 1})));
  // So is a chain of backwards pointers.
  EXPECT_TRUE(parse_message(packet(header(3, 0), {1, 'a', 0, 0, 1, 0, 1, 1, 'b', 0xc0, 12, 0, 1, 0, 1,
                                                  1, 'c', 0xc0, 19, 0, 1, 0, 1})));
  // A name of more than 255 bytes built from pointers is refused.
  std::vector<std::uint8_t> big = header(5, 0);
  // Builds five questions. The first name is one 60-byte label ending in the root. Each later name
  // is one 60-byte label followed by a pointer to the previous name. The fifth name expands to 5 *
  // 61 + 1 = 306 bytes, over the 255-byte limit, so the parse must fail.
  std::size_t previous = 0;
  for (int i = 0; i < 5; ++i) {
    const std::size_t start = big.size();
    big.push_back(60);
    big.insert(big.end(), 60, 'x');
    // The first name starts at offset 12, not 0, so previous is 0 only before the first name.
    if (previous) {
      // The pointer is the two top bits set plus the offset's high bits, followed by the offset's
      // low byte.
      big.push_back(static_cast<std::uint8_t>(0xc0 | (previous >> 8)));
      big.push_back(static_cast<std::uint8_t>(previous));
    } else {
      big.push_back(0);
    }
    big.insert(big.end(), {0, 1, 0, 1});
    previous = start;
  }
  EXPECT_FALSE(parse_message(big));
  // A packet one byte over the size limit is refused whatever its content.
  EXPECT_FALSE(parse_message(std::vector<std::uint8_t>(kMaxMessageSize + 1, 0)));
}

TEST(DnsMessageTest, WriterRefusesOversizeData) {
  Message m;
  ResourceRecord txt;
  txt.name = name("a.local.");
  txt.type = kTypeTxt;
  // A TXT string carries a one-byte length, so 256 bytes is refused and 255 is accepted.
  txt.txt = {std::string(256, 'x')};
  m.answers.push_back(txt);
  EXPECT_FALSE(serialize_message(m));
  m.answers[0].txt = {std::string(255, 'x')};
  EXPECT_TRUE(serialize_message(m));
  Message bad;
  // Building the Name directly bypasses from_text, so this checks that the writer itself refuses a
  // 64-byte label.
  bad.questions.push_back({Name{{std::string(64, 'a')}}, kTypeA, kClassIn, false});
  EXPECT_FALSE(serialize_message(bad));
}

}  // namespace
}  // namespace discovery::dns
