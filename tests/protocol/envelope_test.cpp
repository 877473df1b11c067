// The wire envelope and its 21 bodies: writing, strict reading and the
// acceptance check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "protocol/envelope.hpp"
#include "protocol/rules.hpp"

namespace {

using protocol::Body;
using protocol::Envelope;

const std::string kPeer = "gc_" + std::string(64, 'a');
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUuid2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Writes the envelope into a runtime::SecureChars buffer and copies its text into a std::string,
// so the tests can compare, measure and search it.
std::string write(const Envelope& e) {
  runtime::SecureChars out;
  protocol::serialize_envelope(e, out);
  return std::string(runtime::as_string_view(out));
}

// Every envelope the tests build gets protocol 2, kUuid, kPeer and timestamp 1700000000. head()
// spells out these same four values, so a change to one must be made in the other.
Envelope make(Body body) { return Envelope{2, kUuid, kPeer, 1700000000, std::move(body)}; }

// Gives the four header members in the writer's order, without braces or a trailing comma. Callers
// wrap it as "{" + head() + "," + type and payload + "}".
std::string head() {
  return R"("protocol":2,"id":")" + kUuid + R"(","source_device":")" + kPeer + R"(","timestamp":1700000000)";
}

// One body of every kind, valid under the acceptance check.
std::vector<Body> every_body() {
  // Non-ASCII bytes, quotes, a line break and a tab exercise string escaping. The hash is taken
  // from this exact text so that the acceptance check passes.
  std::string text = "héllo \"quoted\"\n\ttab";
  // The list order must follow Body's variant order, because the test asserts index() == position.
  // Values sit at the accepted edges: side 3, x 65535, button 5, and a 64-character mixed-case
  // token. The offer carries file_count 100000 and total_bytes at the largest uint64.
  return {
      Body{Body::Hello{"Desk PC", "0.3.2"}},
      Body{Body::Approve{}},
      Body{Body::Deny{}},
      Body{Body::Ready{}},
      Body{Body::Ping{}},
      Body{Body::Pong{}},
      Body{Body::Clipboard{kUuid2, text, protocol::sha256_hex(text)}},
      Body{Body::Ack{kUuid2}},
      Body{Body::InputBegin{3, 65535, 0}},
      Body{Body::InputMove{-32768, 32767}},
      Body{Body::InputMouseButton{5, true}},
      Body{Body::InputWheel{-120, 120}},
      Body{Body::InputKey{0x1e, true, false}},
      Body{Body::InputReturn{}},
      Body{Body::InputPause{}},
      Body{Body::FileOffer{kUuid2, kUuid, std::string(32, 'a') + std::string(32, 'F'), 1, 100000,
                           18446744073709551615ull}},
      Body{Body::FileAccept{kUuid2}},
      Body{Body::FileReject{kUuid2}},
      Body{Body::FileCancel{kUuid2}},
      Body{Body::FileComplete{kUuid2}},
      Body{Body::FileError{kUuid2}},
  };
}

TEST(Envelope, EveryBodyRoundTripsAndPasses) {
  auto bodies = every_body();
  // Adding a Body variant fails here until every_body gains a matching entry.
  ASSERT_EQ(bodies.size(), protocol::BODY_VARIANT_COUNT);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ASSERT_EQ(bodies[i].index(), i);
    // The envelope gets its own body through clone(), so bodies[i] stays usable for the tag
    // lookups below.
    Envelope e = make(bodies[i].clone());
    std::string text = write(e);
    // The size helper must predict the written length exactly, not just bound it.
    EXPECT_EQ(protocol::serialized_envelope_size(e), text.size());
    auto back = protocol::deserialize_envelope(text);
    ASSERT_TRUE(back) << text << " -> " << back.error();
    EXPECT_EQ(*back, e) << text;
    EXPECT_TRUE(protocol::validate_envelope(*back, kPeer)) << text;
    // A message with no payload member is a unit message; this is decided from the written text.
    bool unit = text.find("\"payload\"") == std::string::npos;
    // Finds the type member with its tag in quotes; the tag comes from Body::tag(), not from a
    // literal.
    std::size_t type_at = text.find(R"("type":")" + std::string(bodies[i].tag()) + "\"");
    ASSERT_NE(type_at, std::string::npos) << text;
    // The prefix "type":" is 8 characters. Add 1 for the closing quote after the tag and 1 for the
    // final brace. Example: device.ping (11) gives type_at + 9 + 11 + 1, which is the 21
    // characters of "type":"device.ping"}.
    if (unit) {
      // A message without fields ends with its type.
      EXPECT_EQ(text.size(), type_at + 9 + bodies[i].tag().size() + 1) << text;
    }
  }
}

TEST(Envelope, WrittenFormIsExact) {
  // The writer is compact and keeps a fixed key order. A unit message gets no payload member at
  // all, not "payload":null.
  EXPECT_EQ(write(make(Body{Body::Ping{}})), "{" + head() + R"(,"type":"device.ping"})");
  EXPECT_EQ(write(make(Body{Body::InputMove{-1, 2}})),
            "{" + head() + R"(,"type":"input.move","payload":{"dx":-1,"dy":2}})");
  // The offer's fields are far from valid here, which shows the writer does no validation of its
  // own. Payload members appear in declaration order.
  EXPECT_EQ(write(make(Body{Body::FileOffer{"e", "t", "k", 9, 0, 7}})),
            "{" + head() +
                R"(,"type":"file.offer","payload":{"event_id":"e","transfer_id":"t","token":"k","port":9,"file_count":0,"total_bytes":7}})");
}

TEST(Envelope, EveryKeyOrderIsRead) {
  // Six top-level members. The payload itself lists dy before dx, so member order inside the
  // payload is also free.
  std::vector<std::string> members = {R"("protocol":2)", R"("id":")" + kUuid + "\"",
                                      R"("source_device":")" + kPeer + "\"", R"("timestamp":1700000000)",
                                      R"("type":"input.move")", R"("payload":{"dy":2,"dx":-1})"};
  // The order must start sorted so that next_permutation visits every permutation before it
  // returns false.
  std::vector<int> order = {0, 1, 2, 3, 4, 5};
  Envelope expected = make(Body{Body::InputMove{-1, 2}});
  int count = 0;
  do {
    std::string text = "{";
    // A comma goes before every member except the first; a size above 1 means something already
    // follows the opening brace.
    for (int i : order) text += (text.size() > 1 ? "," : "") + members[i];
    text += "}";
    auto e = protocol::deserialize_envelope(text);
    ASSERT_TRUE(e) << text << " -> " << e.error();
    EXPECT_EQ(*e, expected);
    ++count;
  } while (std::next_permutation(order.begin(), order.end()));
  // 6! = 720, so every order was read, including ones with payload before type and protocol.
  EXPECT_EQ(count, 720);
}

// One reader case: a name for failure output, the input text, and whether deserialize_envelope
// must accept it.
struct ReadCase {
  std::string name;
  std::string text;
  bool ok;
};

// Puts the given members after the header, inside one object.
std::string env(const std::string& body) { return "{" + head() + "," + body + "}"; }

// Only the reader runs here, never the acceptance check. That is why short ids like "i" and "s"
// count as readable.
TEST(Envelope, ReaderTable) {
  // A file.offer payload cut off right after "file_count": so that each case can append its own
  // count and total_bytes.
  const std::string t15 =
      R"("payload":{"event_id":"e","transfer_id":"t","token":"k","port":1,"file_count":)";
  // The reader's rules, case by case. A unit body takes an absent or null payload, never {}, [],
  // false or 0. The type is a string tag, or an object with one member whose value is null or {}.
  // Integers must fit their exact width, with no fraction, exponent, leading zero or quotes; -0
  // passes. Duplicate or unknown keys fail, white space around is allowed, and a byte-order mark
  // is refused.
  const ReadCase cases[] = {
      {"null payload on a unit message", env(R"("type":"device.ping","payload":null)"), true},
      {"reversed keys", R"({"type":"device.ping","timestamp":1,"source_device":"s","id":"i","protocol":2})", true},
      {"white space around", " \t\r\n" + env(R"("type":"device.ping")") + " \n", true},
      {"empty-object payload on a unit message", env(R"("type":"device.ping","payload":{})"), false},
      {"array payload on a unit message", env(R"("type":"pair.approve","payload":[])"), false},
      {"false payload on a unit message", env(R"("type":"pair.deny","payload":false)"), false},
      {"zero payload on a unit message", env(R"("type":"input.pause","payload":0)"), false},
      {"type as one-member object with null", env(R"("type":{"device.ping":null})"), true},
      {"type as one-member object with {}", env(R"("type":{"device.ping":{}})"), true},
      {"type object with 0", env(R"("type":{"device.ping":0})"), false},
      {"type object with true", env(R"("type":{"device.ping":true})"), false},
      {"type object with non-empty object", env(R"("type":{"device.ping":{"a":null}})"), false},
      {"type object with two members", env(R"("type":{"device.ping":null,"device.pong":null})"), false},
      {"type empty object", env(R"("type":{})"), false},
      {"type variant name", env(R"("type":"Ping")"), false},
      {"type index text", env(R"("type":"4")"), false},
      {"type index", env(R"("type":4)"), false},
      {"type null", env(R"("type":null)"), false},
      {"type array", env(R"("type":["device.ping"])"), false},
      {"type upper case", env(R"("type":"Device.ping")"), false},
      {"missing type", env(R"("payload":null)"), false},
      {"two types", env(R"("type":"device.ping","type":"device.ping")"), false},
      {"two payloads", env(R"("type":"device.ping","payload":null,"payload":null)"), false},
      {"escaped tag and member names", "{" + head() + R"(,"t\u0079pe":"input.mov\u0065","p\u0061yload":{"\u0064x":1,"dy":2}})", true},
      {"payload before type and protocol",
       R"({"payload":{"dx":1,"dy":2},"type":"input.move","protocol":2,"id":"i","source_device":"s","timestamp":0})", true},
      {"extra top-level key", env(R"("type":"device.ping","version":2)"), false},
      {"repeated id", "{" + head() + R"(,"id":"x","type":"device.ping"})", false},
      {"missing timestamp", R"({"protocol":2,"id":"i","source_device":"s","type":"device.ping"})", false},
      {"array form", R"([2,"i","s",0,"device.ping"])", false},
      {"trailing value", env(R"("type":"device.ping")") + "{}", false},
      {"protocol 256", R"({"protocol":256,"id":"i","source_device":"s","timestamp":0,"type":"device.ping"})", false},
      {"protocol 255", R"({"protocol":255,"id":"i","source_device":"s","timestamp":0,"type":"device.ping"})", true},
      {"timestamp 2^64-1", R"({"protocol":2,"id":"i","source_device":"s","timestamp":18446744073709551615,"type":"device.ping"})", true},
      {"timestamp 2^64", R"({"protocol":2,"id":"i","source_device":"s","timestamp":18446744073709551616,"type":"device.ping"})", false},
      {"timestamp -1", R"({"protocol":2,"id":"i","source_device":"s","timestamp":-1,"type":"device.ping"})", false},
      {"hello without payload", env(R"("type":"device.hello")"), false},
      {"hello with null payload", env(R"("type":"device.hello","payload":null)"), false},
      {"input.begin as array", env(R"("type":"input.begin","payload":[1,2,3])"), false},
      {"ack with extra member", env(R"("type":"clipboard.ack","payload":{"event_id":"e","content":"c"})"), false},
      {"ack with event_id twice", env(R"("type":"clipboard.ack","payload":{"event_id":"e","event_id":"e"})"), false},
      {"ack with no member", env(R"("type":"clipboard.ack","payload":{})"), false},
      {"file.offer reversed", env(R"("type":"file.offer","payload":{"total_bytes":7,"file_count":0,"port":9,"token":"k","transfer_id":"t","event_id":"e"})"), true},
      {"side 255", env(R"("type":"input.begin","payload":{"side":255,"x":65535,"y":0})"), true},
      {"side 256", env(R"("type":"input.begin","payload":{"side":256,"x":0,"y":0})"), false},
      {"x 65536", env(R"("type":"input.begin","payload":{"side":0,"x":65536,"y":0})"), false},
      {"x -1", env(R"("type":"input.begin","payload":{"side":0,"x":-1,"y":0})"), false},
      {"dx -32768", env(R"("type":"input.move","payload":{"dx":-32768,"dy":32767})"), true},
      {"dx -32769", env(R"("type":"input.move","payload":{"dx":-32769,"dy":0})"), false},
      {"dx 32768", env(R"("type":"input.move","payload":{"dx":32768,"dy":0})"), false},
      {"dx 1.0", env(R"("type":"input.move","payload":{"dx":1.0,"dy":0})"), false},
      {"dx 1e0", env(R"("type":"input.move","payload":{"dx":1e0,"dy":0})"), false},
      {"dx -0", env(R"("type":"input.move","payload":{"dx":-0,"dy":0})"), true},
      {"dx quoted", env(R"("type":"input.move","payload":{"dx":"1","dy":0})"), false},
      {"file_count 2^64-1", env(R"("type":"file.offer",)" + t15 + R"(18446744073709551615,"total_bytes":0})"), true},
      {"file_count 2^64", env(R"("type":"file.offer",)" + t15 + R"(18446744073709551616,"total_bytes":0})"), false},
      {"down as 1", env(R"("type":"input.mouse_button","payload":{"button":1,"down":1})"), false},
      {"down as string", env(R"("type":"input.mouse_button","payload":{"button":1,"down":"true"})"), false},
      {"leading zero", env(R"("type":"input.move","payload":{"dx":01,"dy":0})"), false},
      {"byte-order mark", "\xEF\xBB\xBF" + env(R"("type":"device.ping")"), false},
  };
  // On failure the message also carries the reader's error text, to show why a case was refused.
  for (const auto& c : cases) {
    auto e = protocol::deserialize_envelope(c.text);
    EXPECT_EQ(e.has_value(), c.ok) << c.name << ": " << c.text << (e ? "" : " -> " + e.error());
  }
}

TEST(Envelope, EscapedNamesReadAsPlainNames) {
  auto e = protocol::deserialize_envelope(
      "{" + head() + R"(,"t\u0079pe":"input.mov\u0065","p\u0061yload":{"\u0064x":1,"dy":2}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body, (Body{Body::InputMove{1, 2}}));
}

TEST(Envelope, ReaderMessagesNameTheProblem) {
  // Returns "ok" on success, so an unexpected acceptance shows as a string mismatch rather than a
  // crash on error().
  auto msg = [](const std::string& text) {
    auto e = protocol::deserialize_envelope(text);
    return e ? std::string("ok") : e.error();
  };
  // Whole error strings are compared, so any rewording of the reader's messages breaks these
  // expectations.
  EXPECT_EQ(msg(env(R"("type":"device.hello")")), "missing field `payload`");
  EXPECT_EQ(msg(env(R"("type":"device.hello","payload":[])")),
            "invalid type: sequence, expected struct variant Body::Hello");
  EXPECT_EQ(msg(env(R"("type":"pair.approve","payload":{})")),
            "invalid type: map, expected unit variant Body::Approve");
  // The unknown-variant message lists all 21 tags in variant order.
  EXPECT_EQ(msg(env(R"("type":"nope")")),
            "unknown variant `nope`, expected one of `device.hello`, `pair.approve`, `pair.deny`, `pair.ready`, "
            "`device.ping`, `device.pong`, `clipboard.text`, `clipboard.ack`, `input.begin`, `input.move`, "
            "`input.mouse_button`, `input.wheel`, `input.key`, `input.return`, `input.pause`, `file.offer`, "
            "`file.accept`, `file.reject`, `file.cancel`, `file.complete`, `file.error`");
  EXPECT_EQ(msg(env(R"("payload":null)")), "missing field `type`");
  EXPECT_EQ(msg(env(R"("type":"device.ping","type":"device.ping")")), "duplicate field `type`");
  EXPECT_EQ(msg(env(R"("type":"clipboard.ack","payload":{"content":"c"})")),
            "unknown field `content`, expected `event_id`");
  // An out-of-range integer is reported with its value and the target width.
  EXPECT_EQ(msg(env(R"("type":"input.begin","payload":{"side":256,"x":0,"y":0})")),
            "invalid value: integer `256`, expected u8");
  // For an unknown top-level key, the expected list names only the four header fields, not type or
  // payload.
  EXPECT_EQ(msg(env(R"("type":"device.ping","extra":1)")),
            "unknown field `extra`, expected one of `protocol`, `id`, `source_device`, `timestamp`");
}

// ---------------------------------------------------------------- validation

TEST(Envelope, ValidationChecksInOrder) {
  // A message that breaks every check is refused; each check alone refuses too.
  Envelope good = make(Body{Body::Ping{}});
  // validate_envelope returns a result whose error() is a UserErrorKind; a passing envelope
  // converts to true.
  EXPECT_TRUE(protocol::validate_envelope(good, kPeer));
  Envelope e = good;
  // Any protocol other than 2 is refused with the Protocol kind.
  e.protocol = 3;
  EXPECT_EQ(protocol::validate_envelope(e, kPeer).error(), UserErrorKind::Protocol);
  e = good;
  // Changing one letter's case in the sender makes it differ from the expected peer. This is also
  // refused with the Protocol kind.
  e.source_device[5] = 'A';
  EXPECT_EQ(protocol::validate_envelope(e, kPeer).error(), UserErrorKind::Protocol);
  // An expected peer one character longer than the sender is refused, so the match is exact, not a
  // prefix.
  EXPECT_FALSE(protocol::validate_envelope(good, kPeer + "a"));
  e = good;
  e.id = "not a uuid";
  EXPECT_FALSE(protocol::validate_envelope(e, kPeer));
  e = good;
  // The timestamp is not checked: both 0 and the largest uint64 pass.
  e.timestamp = 0;
  EXPECT_TRUE(protocol::validate_envelope(e, kPeer));
  e.timestamp = ~0ull;
  EXPECT_TRUE(protocol::validate_envelope(e, kPeer));
}

TEST(Envelope, UuidForms) {
  // One id text and whether it counts as a UUID.
  struct Case {
    std::string id;
    bool ok;
  };
  // Accepted forms: hyphenated in either case, 32 bare hex digits, braced, and a lowercase
  // urn:uuid: prefix. An uppercase prefix, a wrong length, a misplaced hyphen, a non-hex digit, an
  // unbalanced brace, parentheses and the empty string are refused.
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"(0f8fad5b-d9cb-469f-a165-70867728950e)", false},
      {"", false},
  };
  // Each form is checked three ways, and all must agree: directly, as an Ack event id, and as the
  // envelope id. Ids in bodies therefore follow the same rule as the envelope id.
  for (const auto& c : cases) {
    EXPECT_EQ(protocol::is_uuid_text(c.id), c.ok) << c.id;
    Envelope e = make(Body{Body::Ack{c.id}});
    EXPECT_EQ(protocol::validate_envelope(e, kPeer).has_value(), c.ok) << c.id;
    e.id = c.id;
    e.body = Body{Body::Ping{}};
    EXPECT_EQ(protocol::validate_envelope(e, kPeer).has_value(), c.ok) << c.id;
  }
}

TEST(Envelope, PerMessageLimits) {
  // The clipboard text limit is 32768 bytes, inclusive; one more byte is refused.
  std::string max_text(32768, 'x');
  std::string over_text(32769, 'x');
  // The explicit length of 3 keeps the embedded NUL; built from the char pointer alone, the string
  // would end at it.
  std::string nul_text = std::string("a\0b", 3);
  // 64 hex digits in mixed case; the token accepts uppercase, while the clipboard hash below must
  // be lowercase.
  std::string token = std::string(32, 'a') + std::string(32, 'F');
  auto offer = [&](std::string event, std::string transfer, std::string tok, std::uint16_t port,
                   std::uint64_t count) {
    // total_bytes is always 0 here; only ids, token, port and count vary.
    return Body{Body::FileOffer{std::move(event), std::move(transfer), std::move(tok), port, count, 0}};
  };
  struct Case {
    const char* name;
    Body body;
    bool ok;
  };
  // Limits shown: version up to 32 characters; the hash must be the lowercase SHA-256 of the text;
  // side 0 to 3; button 1 to 5; scan code nonzero; port nonzero; file_count up to 100000. Move and
  // wheel take any value.
  const Case cases[] = {
      {"hello", Body{Body::Hello{"PC", std::string(32, 'v')}}, true},
      {"hello long version", Body{Body::Hello{"PC", std::string(33, 'v')}}, false},
      {"hello blank name, bad version", Body{Body::Hello{"   ", std::string(100, 'v')}}, false},
      {"clipboard max", Body{Body::Clipboard{kUuid, max_text, protocol::sha256_hex(max_text)}}, true},
      {"clipboard over", Body{Body::Clipboard{kUuid, over_text, protocol::sha256_hex(over_text)}}, false},
      {"clipboard NUL", Body{Body::Clipboard{kUuid, nul_text, protocol::sha256_hex(nul_text)}}, false},
      {"clipboard bad id", Body{Body::Clipboard{"x", "a", protocol::sha256_hex("a")}}, false},
      {"clipboard upper hash", Body{Body::Clipboard{kUuid, "a", "CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB"}}, false},
      {"clipboard wrong hash", Body{Body::Clipboard{kUuid, "a", protocol::sha256_hex("b")}}, false},
      {"ack bad id", Body{Body::Ack{"x"}}, false},
      {"begin side 3", Body{Body::InputBegin{3, 0, 0}}, true},
      {"begin side 4", Body{Body::InputBegin{4, 0, 0}}, false},
      {"button 0", Body{Body::InputMouseButton{0, true}}, false},
      {"button 1", Body{Body::InputMouseButton{1, true}}, true},
      {"button 6", Body{Body::InputMouseButton{6, true}}, false},
      {"key scan 0", Body{Body::InputKey{0, false, true}}, false},
      {"offer ok", offer(kUuid, kUuid2, token, 1, 100000), true},
      {"offer bad event", offer("x", kUuid2, token, 1, 1), false},
      {"offer bad transfer", offer(kUuid, "x", token, 1, 1), false},
      {"offer token 63", offer(kUuid, kUuid2, token.substr(1), 1, 1), false},
      {"offer token 65", offer(kUuid, kUuid2, token + "a", 1, 1), false},
      {"offer token g", offer(kUuid, kUuid2, "g" + token.substr(1), 1, 1), false},
      {"offer port 0", offer(kUuid, kUuid2, token, 0, 1), false},
      {"offer count 100001", offer(kUuid, kUuid2, token, 1, 100001), false},
      {"offer count 2^64-1", offer(kUuid, kUuid2, token, 1, ~0ull), false},
      {"accept bad", Body{Body::FileAccept{"x"}}, false},
      {"reject bad", Body{Body::FileReject{"x"}}, false},
      {"cancel bad", Body{Body::FileCancel{"x"}}, false},
      {"complete bad", Body{Body::FileComplete{"x"}}, false},
      {"error bad", Body{Body::FileError{"x"}}, false},
      {"move anything", Body{Body::InputMove{-32768, 32767}}, true},
      {"wheel anything", Body{Body::InputWheel{-32768, 32767}}, true},
  };
  for (const auto& c : cases) {
    // Each body is cloned into a fresh envelope from make(), so only the body decides the outcome.
    EXPECT_EQ(protocol::validate_envelope(make(c.body.clone()), kPeer).has_value(), c.ok) << c.name;
  }
}

TEST(Envelope, NewEnvelopeFillsIdSenderAndTime) {
  // A fixed seed gives a source of randomness for the id; new_envelope receives it by reference.
  auto random = runtime::seeded_random(7);
  // The same clock as the envelope's: std::time reads a coarser one that can
  // trail it across a second's turn.
  const auto seconds_now = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  // The timestamp must fall between two readings of the same clock, inclusive. This stays true
  // even if a second boundary passes during the call.
  const auto before = seconds_now();
  Envelope e = protocol::new_envelope(kPeer, Body{Body::Pong{}}, *random);
  const auto after = seconds_now();
  EXPECT_EQ(e.protocol, 2);
  // 36 characters is the hyphenated form; the loop below also requires lowercase hex.
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_TRUE(protocol::is_uuid_text(e.id));
  for (char c : e.id) EXPECT_FALSE(c >= 'A' && c <= 'F');
  EXPECT_EQ(e.source_device, kPeer);
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, after);
  EXPECT_TRUE(protocol::validate_envelope(e, kPeer));
  // Called without a random source, new_envelope still produces an id different from the seeded
  // one.
  Envelope f = protocol::new_envelope(kPeer, Body{Body::Pong{}});
  EXPECT_NE(e.id, f.id);
}

TEST(Envelope, ClipboardTextCanOutgrowThePlaintextLimitOnceEscaped) {
  // 32,768 bytes of tabs and line breaks pass the text limit but double when
  // escaped; the size helper lets the sender see that before sending.
  std::string text;
  // 16384 pairs make 32768 bytes, exactly the text limit. Each byte is written as a two-character
  // escape, so the text grows to 65536 characters on the wire.
  for (int i = 0; i < 16384; ++i) text += "\t\n";
  Body body{Body::Clipboard{kUuid, text, protocol::sha256_hex(text)}};
  // The bound is computed from the sender and body alone, before any envelope exists.
  std::size_t bound = protocol::max_serialized_envelope_size(kPeer, body);
  EXPECT_GT(bound, 65519u);
  Envelope e = protocol::new_envelope(kPeer, body.clone());
  // new_envelope stamps the current time, which has fewer digits than ~0ull, so the actual size
  // can fall below the bound.
  std::size_t actual = write(e).size();
  EXPECT_LE(actual, bound);
  EXPECT_EQ(actual, protocol::serialized_envelope_size(e));
  // With the widest timestamp the bound is exact.
  e.timestamp = ~0ull;
  // ~0ull is 20 decimal digits, the widest timestamp, and reaching the bound exactly shows the
  // bound assumes that width.
  EXPECT_EQ(write(e).size(), bound);
}

}  // namespace
