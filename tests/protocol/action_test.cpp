// The page's action argument: every record it can carry and every message a
// refusal returns to the page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/action.hpp"
#include "protocol/page_message.hpp"

namespace {

using protocol::Action;
using protocol::deserialize_action;

// Parses and reads `text`, and on refusal records a failure naming the text and the reader's
// message. It still returns a default `Action`, so the caller's comparison fails too and the
// remaining cases keep running. `result.error()` is read only when there is no value.
Action read_ok(const char* text) {
  auto result = deserialize_action(nlohmann::json::parse(text));
  EXPECT_TRUE(result.has_value()) << text << " -> " << (result ? "" : result.error());
  return result ? *result : Action{};
}

// Each record may come as an object, whose keys may stand in any order, or as an array holding the
// tag and then the fields by position. Every spelling of one record must read to the same
// `Action`.
TEST(ActionReader, ObjectAndArrayFormsGiveTheSameRecord) {
  // `texts` lists spellings that must all decode to `expected`; one text alone still checks that
  // the form is accepted.
  struct Case {
    std::vector<const char*> texts;
    Action expected;
  };
  // Effects shows the widest range: style as a plain string, as a one-key map to null or to `{}`,
  // or positionally inside a nested array. The object forms give no intensity and still compare
  // equal to `Standard`, which the reader fills in. The `connect` case shows that an empty id is a
  // valid record.
  const Case cases[] = {
      {{R"({"type":"sync","enabled":true})", R"({"enabled":true,"type":"sync"})", R"(["sync",true])"},
       Action{Action::Sync{true}}},
      {{R"({"type":"approve","id":"a","generation":"g","code":"123456"})", R"(["approve","a","g","123456"])",
        R"({"code":"123456","generation":"g","id":"a","type":"approve"})"},
       Action{Action::Approve{"a", "g", "123456"}}},
      {{R"({"type":"connect_address","address":"192.168.1.20"})", R"(["connect_address","192.168.1.20"])"},
       Action{Action::ConnectAddress{"192.168.1.20"}}},
      {{R"({"type":"connect","id":""})"}, Action{Action::Connect{""}}},
      {{R"({"type":"deny","id":"d","generation":"g"})", R"(["deny","d","g"])"}, Action{Action::Deny{"d", "g"}}},
      {{R"({"type":"disconnect","id":"d"})"}, Action{Action::Disconnect{"d"}}},
      {{R"({"type":"forget","id":"d"})"}, Action{Action::Forget{"d"}}},
      {{R"({"type":"block","id":"d"})"}, Action{Action::Block{"d"}}},
      {{R"({"type":"input","enabled":true,"id":"x","side":"sideways","feel":"wobbly"})",
        R"(["input",true,"x","sideways","wobbly"])"},
       Action{Action::Input{true, "x", "sideways", "wobbly"}}},
      {{R"({"type":"effects","preferences":{"style":"ripple","follow_system":false}})",
        R"(["effects",{"style":{"ripple":null},"follow_system":false}])",
        R"(["effects",["ripple"  ,"standard",false]])", R"({"type":"effects","preferences":{"style":{"ripple":{}},"follow_system":false}})"},
       Action{Action::Effects{{protocol::EffectStyle::Ripple, protocol::EffectIntensity::Standard, false}}}},
      {{R"({"type":"settings","settings":{"start_with_windows":true,"keep_in_tray":false,"reconnect":true,"notifications":false}})",
        R"(["settings",[true,false,true,false]])"},
       Action{Action::Settings{{true, false, true, false}}}},
      {{R"({"type":"language","language":"fr-FR"})"}, Action{Action::Language{"fr-FR"}}},
  };
  // Every text is checked separately, and the text is streamed into the failure so the spelling
  // that differs is named.
  for (const auto& c : cases) {
    for (const char* text : c.texts) {
      EXPECT_EQ(read_ok(text), c.expected) << text;
    }
  }
  // The array form keeps its tag; a one-digit code is taken as it stands, so the reader puts no
  // length rule on `code`.
  EXPECT_EQ(read_ok(R"(["approve","a","g","1"])").tag(), "approve");
}

// Each case gives either the reader's exact refusal text or `nullptr` for a text that must be
// accepted. Among the accepted ones is an id holding a quote, a backslash and a newline, followed
// by trailing whitespace. A short array names the struct variant and its field count ("with 3
// elements"), while a long one says "expected N elements in sequence". `1e3` is reported as
// `1000.0`.
TEST(ActionReader, RefusalsCarryTheExactMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The list runs from the top-level shape through the tag to field types, then unknown and
  // missing fields, and ends with the nested Settings and EffectsPreferences records. Within those
  // records, keys are judged in sorted order, and a style map must hold exactly one key whose
  // value is a unit: null or an empty object.
  const Case cases[] = {
      {R"(["approve","a","g"])", "invalid length 2, expected struct variant Action::Approve with 3 elements"},
      {R"(["connect"])", "invalid length 0, expected struct variant Action::Connect with 1 element"},
      {R"(["connect","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["input",true,"a","b","c",null])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["input",true,"a","b","c",{"x":[1]}])", "invalid length 5, expected 4 elements in sequence"},
      {R"([])", "missing field `type`"},
      {R"({"id":"a"})", "missing field `type`"},
      {R"({"type":"Sync","enabled":true})",
       "unknown variant `Sync`, expected one of `connect_address`, `connect`, `approve`, `deny`, `disconnect`, "
       "`forget`, `block`, `sync`, `input`, `effects`, `settings`, `language`"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"([7])", "invalid type: integer `7`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"(null)", "invalid type: null, expected internally tagged enum Action"},
      {R"("sync")", "invalid type: string \"sync\", expected internally tagged enum Action"},
      {R"(12)", "invalid type: integer `12`, expected internally tagged enum Action"},
      {R"(-12)", "invalid type: integer `-12`, expected internally tagged enum Action"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected internally tagged enum Action"},
      {R"(5.0)", "invalid type: floating point `5.0`, expected internally tagged enum Action"},
      {R"(1e3)", "invalid type: floating point `1000.0`, expected internally tagged enum Action"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Action"},
      {R"({"type":"bogus","id":5})",
       "unknown variant `bogus`, expected one of `connect_address`, `connect`, `approve`, `deny`, `disconnect`, "
       "`forget`, `block`, `sync`, `input`, `effects`, `settings`, `language`"},
      {R"({"type":"connect","id":"a","address":"b"})", "unknown field `address`, expected `id`"},
      {R"({"type":"deny","address":"b"})", "unknown field `address`, expected `id` or `generation`"},
      {R"({"type":"input","enabled":true,"id":"a","side":"left","feel":"instant","target":"x"})",
       "unknown field `target`, expected one of `enabled`, `id`, `side`, `feel`"},
      {R"({"type":"approve","address":"b"})", "unknown field `address`, expected one of `id`, `generation`, `code`"},
      {R"({"type":"approve","code":"123456"})", "missing field `id`"},
      {R"({"type":"input","enabled":"yes","id":5})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"sync","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"sync","enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"connect","id":null})", "invalid type: null, expected a string"},
      {R"({"type":"connect","id":["a"]})", "invalid type: sequence, expected a string"},
      {R"({"type":"connect","id":{}})", "invalid type: map, expected a string"},
      {R"(["connect",1])", "invalid type: integer `1`, expected a string"},
      {R"(["approve",1])", "invalid type: integer `1`, expected a string"},
      {R"({"type":"connect","id":"a\"b\\c\nd"} )", nullptr},
      {R"({"type":"language","language":false})", "invalid type: boolean `false`, expected a string"},
      // Nested preference records.
      {R"({"type":"settings","settings":{"start_with_windows":true,"keep_in_tray":true,"reconnect":true}})",
       "missing field `notifications`"},
      {R"({"type":"settings","settings":{}})", "missing field `start_with_windows`"},
      {R"({"type":"settings","settings":[true,true,true]})",
       "invalid length 3, expected struct Settings with 4 elements"},
      {R"({"type":"settings","settings":[true,true,true,true,true]})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"settings","settings":null})", "invalid type: null, expected struct Settings"},
      {R"({"type":"settings","settings":{"keep_in_tray":true,"bogus":1}})",
       "unknown field `bogus`, expected one of `start_with_windows`, `keep_in_tray`, `reconnect`, `notifications`"},
      {R"({"type":"effects","preferences":null})", "invalid type: null, expected struct EffectsPreferences"},
      {R"({"type":"effects","preferences":"portal"})",
       "invalid type: string \"portal\", expected struct EffectsPreferences"},
      {R"(["effects",["portal","standard",true,1]])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"effects","preferences":["portal","standard",true,1]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"effects","preferences":{"enabled":true}})",
       "unknown field `enabled`, expected one of `style`, `intensity`, `follow_system`"},
      {R"({"type":"effects","preferences":{"style":"Portal"}})",
       "unknown variant `Portal`, expected one of `off`, `portal`, `ripple`, `particle_jump`"},
      {R"({"type":"effects","preferences":{"style":" portal"}})",
       "unknown variant ` portal`, expected one of `off`, `portal`, `ripple`, `particle_jump`"},
      {R"({"type":"effects","preferences":{"style":"particle-jump"}})",
       "unknown variant `particle-jump`, expected one of `off`, `portal`, `ripple`, `particle_jump`"},
      {R"({"type":"effects","preferences":{"intensity":1}})", "invalid type: integer `1`, expected string or map"},
      {R"({"type":"effects","preferences":{"intensity":"loud"}})",
       "unknown variant `loud`, expected one of `subtle`, `standard`, `vivid`"},
      {R"({"type":"effects","preferences":{"follow_system":null}})", "invalid type: null, expected a boolean"},
      {R"({"type":"effects","preferences":{"follow_system":"true"}})",
       "invalid type: string \"true\", expected a boolean"},
      // follow_system sorts before style, so it is judged first.
      {R"({"type":"effects","preferences":{"style":"nope","follow_system":"x"}})",
       "invalid type: string \"x\", expected a boolean"},
      {R"({"type":"effects","preferences":{"style":{"ripple":null,"portal":null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"effects","preferences":{"style":{}}})", "invalid value: map, expected map with a single key"},
      {R"({"type":"effects","preferences":{"style":{"ripple":0}}})", "invalid type: integer `0`, expected unit"},
      {R"({"type":"effects","preferences":{"style":{"ripple":{"a":null}}}})", "invalid type: map, expected unit"},
      {R"({"type":"effects","preferences":{"style":{"rippl":null}}})",
       "unknown variant `rippl`, expected one of `off`, `portal`, `ripple`, `particle_jump`"},
      {R"({"type":"effects","preferences":{"style":[]}})", "invalid type: sequence, expected string or map"},
  };
  // Every text is read on its own; a refusal's text is compared whole, not by prefix.
  for (const auto& c : cases) {
    auto result = deserialize_action(nlohmann::json::parse(c.text));
    // A `nullptr` message means success is expected; `continue` skips the error comparison, which
    // has nothing to read.
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.text;
      continue;
    }
    // This is `ASSERT`, so a text accepted by mistake ends the test before `result.error()` is
    // read on a value.
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.message) << c.text;
  }
}

// Missing keys in a nested effects record take defaults. Given only `"off"`, intensity becomes
// `Standard` and follow_system becomes true. An empty array is accepted too, and reads as a
// default-built `EffectsPreferences`.
TEST(ActionReader, NestedDefaultsFillMissingEffectsKeys) {
  auto a = read_ok(R"({"type":"effects","preferences":{"style":"off"}})");
  const auto* e = a.get_if<Action::Effects>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->preferences.style, protocol::EffectStyle::Off);
  EXPECT_EQ(e->preferences.intensity, protocol::EffectIntensity::Standard);
  EXPECT_TRUE(e->preferences.follow_system);
  auto b = read_ok(R"({"type":"effects","preferences":[]})");
  EXPECT_EQ(b.get_if<Action::Effects>()->preferences, protocol::EffectsPreferences{});
}

TEST(ActionReader, StringWordingEscapesQuotesBackslashesAndControls) {
  auto result = deserialize_action(nlohmann::json::parse(R"({"type":"sync","enabled":"a\"b\\c\nd\te\u0001"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid type: string \"a\\\"b\\\\c\\nd\\te\\u{1}\", expected a boolean");
}

// 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value, so it is held as
// floating point and printed as `18446744073709552000.0`. The largest unsigned value and the
// smallest signed 64-bit value stay integers. 0.0000001 is printed in plain decimals, not in
// exponent form.
TEST(ActionReader, HugeIntegersAreFloatingPoint) {
  auto result = deserialize_action(nlohmann::json::parse(R"({"type":"sync","enabled":18446744073709551616})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid type: floating point `18446744073709552000.0`, expected a boolean");
  result = deserialize_action(nlohmann::json::parse(R"({"type":"sync","enabled":18446744073709551615})"));
  EXPECT_EQ(result.error(), "invalid type: integer `18446744073709551615`, expected a boolean");
  result = deserialize_action(nlohmann::json::parse(R"({"type":"sync","enabled":-9223372036854775808})"));
  EXPECT_EQ(result.error(), "invalid type: integer `-9223372036854775808`, expected a boolean");
  result = deserialize_action(nlohmann::json::parse(R"({"type":"sync","enabled":0.0000001})"));
  EXPECT_EQ(result.error(), "invalid type: floating point `0.0000001`, expected a boolean");
}

}  // namespace

namespace {

// All three refusals share the prefix naming the `action` argument and the `sorn_action` command.
// A missing key (`nullptr`) and a bytes payload get their own wording after that prefix. A reader
// refusal is appended to the prefix unchanged.
TEST(ActionArgument, RejectionTexts) {
  EXPECT_EQ(protocol::read_action_argument(nullptr).error(),
            "invalid args `action` for command `sorn_action`: command sorn_action missing required key action");
  EXPECT_EQ(protocol::action_argument_error(protocol::ACTION_ARGUMENT_BYTES),
            "invalid args `action` for command `sorn_action`: command sorn_action expected a value for key action "
            "but the IPC call used a bytes payload");
  auto args = nlohmann::json::parse(R"({"action":{"type":"sync","enabled":1}})");
  EXPECT_EQ(protocol::read_action_argument(&args["action"]).error(),
            "invalid args `action` for command `sorn_action`: invalid type: integer `1`, expected a boolean");
  auto ok = nlohmann::json::parse(R"({"type":"sync","enabled":false})");
  // A readable argument gives its `Action` through the same reader as above.
  EXPECT_EQ(*protocol::read_action_argument(&ok), (Action{Action::Sync{false}}));
}

}  // namespace

namespace {

// The bridge's whole message, read strictly: a key written twice anywhere is
// refused, and the fault is placed in the argument that holds it.
TEST(PageMessage, RepeatedKeysAreRefusedWhereverTheyStand) {
  // Each case gives the command and argument the fault is charged to, with the exact detail text.
  struct Case {
    const char* text;
    const char* command;
    const char* argument;
    const char* detail;
  };
  // A duplicate is found even inside an array element, and is charged to the argument holding that
  // array (`list`). A repeated `cmd` leaves both command and argument empty. A repeated `args`
  // still names the command but no argument, and a repeated argument key is charged to that
  // argument.
  const Case cases[] = {
      {R"({"cmd":"sorn_action","args":{"action":{"type":"sync","enabled":true,"enabled":false}}})", "sorn_action",
       "action", "duplicate field `enabled`"},
      {R"({"cmd":"sorn_action","args":{"action":{"type":"effects","preferences":{"style":"off","style":"ripple"}}}})",
       "sorn_action", "action", "duplicate field `style`"},
      {R"({"cmd":"crossing_fx_preview","args":{"region":{"x":1,"x":999}}})", "crossing_fx_preview", "region",
       "duplicate field `x`"},
      {R"({"cmd":"x","args":{"list":[{"a":1},{"a":2,"a":3}]}})", "x", "list", "duplicate field `a`"},
      {R"({"cmd":"sorn_action","args":{"action":1,"action":2}})", "sorn_action", "action", "duplicate field `action`"},
      {R"({"cmd":"sorn_snapshot","cmd":"sorn_action"})", "", "", "duplicate field `cmd`"},
      {R"({"cmd":"sorn_snapshot","args":{},"args":{}})", "sorn_snapshot", "", "duplicate field `args`"},
  };
  // Every field of the error is compared, so a duplicate charged to the wrong argument fails even
  // when the detail matches.
  for (const auto& c : cases) {
    auto read = protocol::read_page_message(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().command, c.command) << c.text;
    EXPECT_EQ(read.error().argument, c.argument) << c.text;
    EXPECT_EQ(read.error().detail, c.detail) << c.text;
  }
  // The same key in sibling objects is no repeat.
  auto ok = protocol::read_page_message(R"({"cmd":"x","args":{"a":{"k":1},"b":{"k":2},"c":[{"k":3},{"k":4}]}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->command, "x");
  // `args` is kept as JSON with its arrays and values intact: element 1 of `c` still holds 4.
  EXPECT_EQ(ok->args["c"][1]["k"], 4);
  // A message without `args` reads as having an empty object for them.
  EXPECT_EQ(protocol::read_page_message(R"({"cmd":"sorn_snapshot"})")->args, nlohmann::json::object());
  // These are refused whole: empty text, a top level that is not an object, a missing or
  // non-string `cmd`, and text trailing the object.
  for (const char* bad : {"", "[1]", R"({"args":{}})", R"({"cmd":1})", R"({"cmd":"x"} x)"})
    EXPECT_FALSE(protocol::read_page_message(bad).has_value()) << bad;
}

}  // namespace

namespace {

// A message whose deepest container stands `depth` levels down, the message
// object itself counting as one.
std::string nested_message(std::size_t depth) {
  // The message object counts as level 1 and `args` as level 2, and `depth - 2` empty arrays nest
  // inside `a`. For 4 this gives `{"cmd":"x","args":{"a":[[]]}}`, whose inner array sits at level
  // 4. `depth` must be at least 2.
  return R"({"cmd":"x","args":{"a":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
}

// Deeper text than the page ever sends is refused before it is parsed, with
// a text that says why; a million levels neither take long nor use the stack.
TEST(PageMessage, NestingDeeperThanThePageSendsIsRefused) {
  // Exactly the limit is accepted; one level more, or a million, is refused.
  EXPECT_TRUE(protocol::read_page_message(nested_message(protocol::MAX_PAGE_MESSAGE_DEPTH)).has_value());
  for (std::size_t depth : {protocol::MAX_PAGE_MESSAGE_DEPTH + 1, std::size_t{1'000'000}}) {
    SCOPED_TRACE(depth);
    // The refusal comes before parsing, so no command is known and `command` stays empty. The
    // detail names 64 levels.
    auto read = protocol::read_page_message(nested_message(depth));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().command, "");
    EXPECT_EQ(read.error().detail, "the message nests deeper than 64 levels");
  }
  // Objects count as arrays do.
  std::string objects;
  for (int i = 0; i < 100; ++i) objects += R"({"k":)";
  objects += "1" + std::string(100, '}');
  EXPECT_EQ(protocol::read_page_message(objects).error().detail, "the message nests deeper than 64 levels");
}

// A refusal quotes at most 64 characters of what the page sent, cut between
// characters, never inside one.
TEST(PageMessage, EchoedTextIsCutAfterSixtyFourCharacters) {
  // The two keys are identical and 100,000 characters long, so the duplicate's detail would echo
  // the whole key without the cut.
  const std::string long_key(100'000, 'k');
  auto read = protocol::read_page_message(R"({"cmd":"x","args":{"a":{")" + long_key + R"(":1,")" + long_key +
                                          R"(":2}}})");
  ASSERT_FALSE(read.has_value());
  // Only the first 64 characters are kept, followed by the ellipsis U+2026.
  EXPECT_EQ(read.error().detail, "duplicate field `" + std::string(64, 'k') + "\u2026`");
  // Each `é` takes two bytes in UTF-8, so 65 of them are 130 bytes. The kept text is 64 whole
  // characters (128 bytes) plus the ellipsis, which shows the limit counts characters, not bytes.
  std::string accented;
  for (int i = 0; i < 65; ++i) accented += "\u00e9";
  std::string cut;
  for (int i = 0; i < 64; ++i) cut += "\u00e9";
  EXPECT_EQ(protocol::echoed(accented), cut + "\u2026");
  // Text of exactly 64 characters, or shorter, is returned unchanged, with no ellipsis.
  EXPECT_EQ(protocol::echoed(cut), cut);
  EXPECT_EQ(protocol::echoed("short"), "short");
}

}  // namespace
