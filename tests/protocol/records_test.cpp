// Preference, UI state, manifest, advertisement and release records: their
// written forms and the rules of their text readers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/advertisement.hpp"
#include "protocol/manifest.hpp"
#include "protocol/preferences.hpp"
#include "protocol/release.hpp"
#include "protocol/ui_state.hpp"

namespace {

using namespace protocol;

// Runs a writer into a fresh string. T is deduced from value, so the writer must take exactly
// const T& and std::string&.
template <class T>
std::string written(const T& value, void (*writer)(const T&, std::string&)) {
  std::string out;
  writer(value, out);
  return out;
}

// ---------------------------------------------------------------- preferences

TEST(Preferences, DefaultsAreWrittenExactlyAndReadBack) {
  // Each default is pinned byte for byte, including key order and the null target.
  EXPECT_EQ(written(default_settings(), serialize_settings),
            R"({"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true})");
  EXPECT_EQ(written(default_input_preferences(), serialize_input_preferences),
            R"({"enabled":false,"target":null,"side":"right","feel":"instant"})");
  EXPECT_EQ(written(default_effects_preferences(), serialize_effects_preferences),
            R"({"style":"portal","intensity":"standard","follow_system":true})");
  EXPECT_EQ(*deserialize_settings(written(default_settings(), serialize_settings)), default_settings());
  EXPECT_EQ(*deserialize_input_preferences(written(default_input_preferences(), serialize_input_preferences)),
            default_input_preferences());
  // With a target, the optional is written as a string; side and feel are written as the texts
  // given.
  InputPreferences with_target{true, "abc", "left", "deliberate"};
  std::string text = written(with_target, serialize_input_preferences);
  EXPECT_EQ(text, R"({"enabled":true,"target":"abc","side":"left","feel":"deliberate"})");
  EXPECT_EQ(*deserialize_input_preferences(text), with_target);
}

TEST(Preferences, EveryStyleAndIntensityRoundTrips) {
  // 4 styles × 3 intensities × 2 follow values = 24 round trips. Each written text must contain
  // the style's name in quotes.
  for (auto style : {EffectStyle::Off, EffectStyle::Portal, EffectStyle::Ripple, EffectStyle::ParticleJump}) {
    for (auto intensity : {EffectIntensity::Subtle, EffectIntensity::Standard, EffectIntensity::Vivid}) {
      for (bool follow : {false, true}) {
        EffectsPreferences p{style, intensity, follow};
        std::string text = written(p, serialize_effects_preferences);
        EXPECT_NE(text.find(std::string("\"") + std::string(effect_style_name(style)) + "\""), std::string::npos);
        auto back = deserialize_effects_preferences(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, p);
      }
    }
  }
  // The parse functions match only the exact lowercase names: "Below" gives nullopt.
  EXPECT_EQ(parse_effect_style("particle_jump"), EffectStyle::ParticleJump);
  EXPECT_EQ(parse_effect_intensity("vivid"), EffectIntensity::Vivid);
  EXPECT_EQ(parse_screen_side("below"), ScreenSide::Below);
  EXPECT_EQ(parse_screen_side("Below"), std::nullopt);
  EXPECT_EQ(parse_crossing_feel("balanced"), CrossingFeel::Balanced);
  EXPECT_EQ(screen_side_name(ScreenSide::Above), "above");
  EXPECT_EQ(crossing_feel_name(CrossingFeel::Deliberate), "deliberate");
}

TEST(Preferences, TextReaderTable) {
  struct Case {
    // Picks which reader runs; any other text falls to the effects reader.
    const char* what;  // "settings", "input" or "effects"
    const char* text;
    const char* message;  // null when accepted
  };
  // Settings needs all four members in any order, or an array of exactly four. Input and effects
  // fill missing members from defaults. The effects reader takes at most three array elements.
  // Enum values need an exact lowercase name or a one-member object with null. Trailing text is
  // reported at column 24, because the object before it is 23 characters.
  const Case cases[] = {
      {"settings", "{}", "missing field `start_with_windows`"},
      {"settings", R"({"start_with_windows":true,"keep_in_tray":true})", "missing field `reconnect`"},
      {"settings", R"({"notifications":false,"reconnect":false,"keep_in_tray":false,"start_with_windows":true})", nullptr},
      {"settings", " \n{\"start_with_windows\":true,\"keep_in_tray\":true,\"reconnect\":true,\"notifications\":true}\t\r\n", nullptr},
      {"settings", R"({"start_with_windows":true,"keep_in_tray":true,"keep_in_tray":true,"reconnect":true,"notifications":true})",
       "duplicate field `keep_in_tray`"},
      {"settings", R"([true,true,true])", "invalid length 3, expected struct Settings with 4 elements"},
      {"settings", R"([true,true,true,true])", nullptr},
      {"settings", R"("x")", "invalid type: string \"x\", expected struct Settings"},
      {"settings", R"(null)", "invalid type: null, expected struct Settings"},
      {"settings", R"({"start_with_windows":1})", "invalid type: integer `1`, expected a boolean"},
      {"input", "{}", nullptr},
      {"input", "[true]", nullptr},
      {"input", "[]", nullptr},
      {"input", R"({"side":"sideways","feel":""})", nullptr},
      {"input", R"({"target":null})", nullptr},
      {"input", R"({"target":5})", "invalid type: integer `5`, expected a string"},
      {"input", R"({"Enabled":true})", "unknown field `Enabled`, expected one of `enabled`, `target`, `side`, `feel`"},
      {"input", R"(true)", "invalid type: boolean `true`, expected struct InputPreferences"},
      {"effects", "{}", nullptr},
      {"effects", R"({"enabled":true})", "unknown field `enabled`, expected one of `style`, `intensity`, `follow_system`"},
      {"effects", R"({"style":"Portal"})", "unknown variant `Portal`, expected one of `off`, `portal`, `ripple`, `particle_jump`"},
      {"effects", R"({"style":" portal"})", "unknown variant ` portal`, expected one of `off`, `portal`, `ripple`, `particle_jump`"},
      {"effects", R"({"style":"particle-jump"})", "unknown variant `particle-jump`, expected one of `off`, `portal`, `ripple`, `particle_jump`"},
      {"effects", R"({"style":{"ripple":null}})", nullptr},
      {"effects", R"({"intensity":1})", "invalid type: integer `1`, expected string or map"},
      {"effects", R"({"follow_system":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"effects", R"({"follow_system":1})", "invalid type: integer `1`, expected a boolean"},
      {"effects", R"({"follow_system":null})", "invalid type: null, expected a boolean"},
      {"effects", R"({"follow_system":false}{})", "trailing characters at line 1 column 24"},
      {"effects", R"({"follow_system":false}x)", "trailing characters at line 1 column 24"},
      {"effects", R"(["off","vivid",false,true])", "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : cases) {
    std::string what = c.what;
    std::optional<std::string> error;
    if (what == "settings") {
      auto r = deserialize_settings(c.text);
      if (!r) error = r.error();
    } else if (what == "input") {
      auto r = deserialize_input_preferences(c.text);
      if (!r) error = r.error();
    } else {
      auto r = deserialize_effects_preferences(c.text);
      if (!r) error = r.error();
    }
    // A null message means the case must be accepted. value_or("accepted") turns an unexpected
    // acceptance into a readable mismatch.
    if (c.message) {
      EXPECT_EQ(error.value_or("accepted"), c.message) << c.what << " " << c.text;
    } else {
      EXPECT_FALSE(error) << c.what << " " << c.text << " -> " << *error;
    }
  }
  // A one-element array sets only enabled; target, side and feel take their defaults.
  EXPECT_EQ(*deserialize_input_preferences("[true]"), (InputPreferences{true, std::nullopt, "right", "instant"}));
  // Side and feel are kept as plain strings, with no check against the ScreenSide or CrossingFeel
  // names.
  EXPECT_EQ(*deserialize_input_preferences(R"({"side":"sideways","feel":""})"),
            (InputPreferences{false, std::nullopt, "sideways", ""}));
  EXPECT_EQ(*deserialize_effects_preferences("{}"), default_effects_preferences());
}

// ---------------------------------------------------------------- UI state

TEST(UiState, FirstStateIsWrittenExactly) {
  // A default-constructed state with only a name set. Everything else writes as its defaults,
  // nested preferences included.
  UiState s;
  s.local_name = "This PC";
  std::string out;
  serialize_ui_state(s, out);
  EXPECT_EQ(out,
            R"({"revision":0,"phase":"starting","platform":"linux","local_name":"This PC","local_addresses":[],)"
            R"("enabled":false,"input":{"enabled":false,"target":null,"side":"right","feel":"instant"},)"
            R"("effects":{"style":"portal","intensity":"standard","follow_system":true},"devices":[],"notice":null,)"
            R"("sent":0,"received":0,"file_status":null,)"
            R"("settings":{"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true},)"
            R"("language":"automatic","system_language":"en-US"})");
}

TEST(UiState, DevicesStatesAndTextsAreWrittenAsAnyReaderExpects) {
  UiState s;
  // Non-ASCII text, a quote, a backslash and a line break test escaping; the JSON library below
  // must read them back unchanged.
  s.local_name = "Büro \"PC\"\\\n";
  s.local_addresses = {"192.168.1.20", "10.0.0.2"};
  s.notice = "line\r\nbreak";
  s.sent = 0;
  // The largest uint64 must appear as a plain integer.
  s.received = 18446744073709551615ull;
  // One device per state, 0 to 6. Odd ones carry a pairing code and generation; even ones must
  // write null for both.
  for (int i = 0; i <= 6; ++i) {
    DeviceView d;
    d.id = "gc_" + std::to_string(i);
    d.name = "名前";
    d.state = static_cast<DeviceState>(i);
    if (i % 2) {
      d.pairing_code = "123456";
      d.generation = "g";
    }
    s.devices.push_back(d);
  }
  std::string out;
  serialize_ui_state(s, out);
  EXPECT_NE(out.find(R"("received":18446744073709551615)"), std::string::npos);
  EXPECT_NE(out.find("名前"), std::string::npos);
  // Parsing with a separate JSON library checks that the escaping is standard, not just readable
  // by this code's own reader.
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["local_name"], s.local_name);
  EXPECT_EQ(j["notice"], *s.notice);
  EXPECT_TRUE(j["file_status"].is_null());
  const char* names[] = {"discovered", "pairing", "trusted", "connecting", "connected", "offline", "blocked"};
  for (int i = 0; i <= 6; ++i) {
    const auto& d = j["devices"][i];
    EXPECT_EQ(d["state"], names[i]);
    EXPECT_EQ(d["pairing_code"].is_null(), i % 2 == 0);
    EXPECT_EQ(d["generation"].is_null(), i % 2 == 0);
    std::string state;
    serialize_device_state(static_cast<DeviceState>(i), state);
    EXPECT_EQ(state, "\"" + std::string(names[i]) + "\"");
  }
  std::string device;
  // A device written on its own matches its form inside the state, down to key order.
  serialize_device_view(s.devices[1], device);
  EXPECT_EQ(device,
            R"({"id":"gc_1","name":"名前","state":"pairing","trusted":false,"pairing_code":"123456",)"
            R"("approved":false,"generation":"g","input_capable":false})");
  // Key order.
  std::vector<std::string> keys;
  // Walks the text, skipping each string literal by stepping two characters past every backslash,
  // and tracks the depth of braces and brackets. A string at depth 1 followed by a colon is a
  // top-level key. The nested "enabled" inside input sits at depth 2 and is not collected.
  std::size_t depth = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (out[end] != '"') end += out[end] == '\\' ? 2 : 1;
      if (depth == 1 && out[end + 1] == ':') keys.push_back(out.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  // Sixteen top-level keys, in the writer's order.
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "phase", "platform", "local_name", "local_addresses",
                                            "enabled", "input", "effects", "devices", "notice", "sent", "received",
                                            "file_status", "settings", "language", "system_language"}));
}

// ---------------------------------------------------------------- manifest

Manifest sample_manifest() {
  // Covers a directory with size 0 and no hash, a file with the largest size and a hash, and a
  // file without one. The counts are set by hand, not summed from the entries; writing and reading
  // keep them as given.
  Manifest m;
  m.transfer_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.event_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  m.source_device = "gc_x";
  m.top_level = {"Ordner", "café.txt"};
  m.entries = {Entry{"Ordner", EntryKind::Directory, 0, std::nullopt},
               Entry{"Ordner/ä b.bin", EntryKind::File, 18446744073709551615ull, std::string(64, 'e')},
               Entry{"café.txt", EntryKind::File, 3, std::nullopt}};
  m.file_count = 2;
  m.total_bytes = 5;
  return m;
}

TEST(Manifest, WrittenFormIsExactAndReadsBack) {
  Manifest m = sample_manifest();
  // Unlike the other writers, serialize_manifest returns its text.
  std::string text = serialize_manifest(m);
  EXPECT_EQ(text,
            R"({"transfer_id":"0f8fad5b-d9cb-469f-a165-70867728950e","event_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
            R"("source_device":"gc_x","top_level":["Ordner","café.txt"],"entries":[)"
            R"({"relative_path":"Ordner","kind":"directory","size":0,"sha256":null},)"
            R"({"relative_path":"Ordner/ä b.bin","kind":"file","size":18446744073709551615,"sha256":")" +
                std::string(64, 'e') +
                R"("},{"relative_path":"café.txt","kind":"file","size":3,"sha256":null}],"file_count":2,"total_bytes":5})");
  auto back = deserialize_manifest(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  // An empty manifest writes empty strings, empty arrays and zeros, and reads back equal.
  EXPECT_EQ(*deserialize_manifest(serialize_manifest(Manifest{})), Manifest{});
  EXPECT_EQ(serialize_manifest(Manifest{}),
            R"({"transfer_id":"","event_id":"","source_device":"","top_level":[],"entries":[],"file_count":0,"total_bytes":0})");
}

TEST(Manifest, ReaderTable) {
  const std::string entry = R"({"relative_path":"a","kind":"file","size":1,"sha256":null})";
  // Builds a manifest with the given count text and entries; with no entries given, it uses the
  // one valid entry above.
  auto manifest = [&](const std::string& count, const std::string& entries = "") {
    return R"({"transfer_id":"t","event_id":"e","source_device":"s","top_level":["a"],"entries":[)" +
           (entries.empty() ? entry : entries) + R"(],"file_count":)" + count + R"(,"total_bytes":1})";
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // An array form needs exactly seven members, and an entry array four. A missing sha256 reads as
  // none, but every other member is required. kind must be an exact lowercase name or a one-member
  // object with null. Counts are plain uint64 integers; only trailing white space may follow.
  const Case cases[] = {
      {"plain", manifest("1"), true},
      {"reordered", R"({"total_bytes":1,"file_count":1,"entries":[],"top_level":[],"source_device":"s","event_id":"e","transfer_id":"t"})", true},
      {"array of seven", R"(["t","e","s",[],[["a","file",1,null]],1,1])", true},
      {"array of six", R"(["t","e","s",[],[],1])", false},
      {"array of eight", R"(["t","e","s",[],[],1,1,1])", false},
      {"entry array of three", R"(["t","e","s",[],[["a","file",1]],1,1])", false},
      {"missing sha256", manifest("1", R"({"relative_path":"a","kind":"file","size":1})"), true},
      {"extra manifest member", manifest("1").insert(1, R"("x":1,)"), false},
      {"extra entry member", manifest("1", R"({"relative_path":"a","kind":"file","size":1,"sha256":null,"x":1})"), false},
      {"repeated member", manifest("1").insert(1, R"("transfer_id":"t",)"), false},
      {"missing entries", R"({"transfer_id":"t","event_id":"e","source_device":"s","top_level":[],"file_count":0,"total_bytes":0})", false},
      {"kind capital", manifest("1", R"({"relative_path":"a","kind":"File","size":1,"sha256":null})"), false},
      {"kind folder", manifest("1", R"({"relative_path":"a","kind":"folder","size":1,"sha256":null})"), false},
      {"kind object null", manifest("1", R"({"relative_path":"a","kind":{"file":null},"size":1,"sha256":null})"), true},
      {"kind object empty", manifest("1", R"({"relative_path":"a","kind":{"file":{}},"size":1,"sha256":null})"), false},
      {"kind object two", manifest("1", R"({"relative_path":"a","kind":{"file":null,"directory":null},"size":1,"sha256":null})"), false},
      {"count 1.0", manifest("1.0"), false},
      {"count -1", manifest("-1"), false},
      {"count quoted", manifest("\"1\""), false},
      {"count 2^64", manifest("18446744073709551616"), false},
      {"count 2^64-1", manifest("18446744073709551615"), true},
      {"count leading zero", manifest("01"), false},
      {"count exponent", manifest("1e2"), false},
      {"trailing white space", manifest("1") + " \r\n\t", true},
      {"trailing character", manifest("1") + " x", false},
      {"top_level number", R"(["t","e","s",[1],[],1,1])", false},
      {"sha256 number", manifest("1", R"({"relative_path":"a","kind":"file","size":1,"sha256":5})"), false},
      {"not an object", R"("manifest")", false},
  };
  for (const auto& c : cases) {
    auto r = deserialize_manifest(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << c.text << (r ? "" : " -> " + r.error());
  }
  // Length errors name the record whose size was wrong: the manifest, or an entry inside it.
  EXPECT_EQ(deserialize_manifest(R"(["t","e","s",[],[],1])").error(),
            "invalid length 6, expected struct Manifest with 7 elements");
  EXPECT_EQ(deserialize_manifest(R"(["t","e","s",[],[["a","file",1]],1,1])").error(),
            "invalid length 3, expected struct Entry with 4 elements");
  EXPECT_EQ(deserialize_manifest(manifest("1", R"({"relative_path":"a","kind":"folder","size":1})")).error(),
            "unknown variant `folder`, expected `file` or `directory`");
  EXPECT_EQ(deserialize_manifest(R"(7)").error(), "invalid type: integer `7`, expected struct Manifest");
  EXPECT_EQ(deserialize_entry("[]").error(), "invalid length 0, expected struct Entry with 4 elements");
  EXPECT_EQ(deserialize_manifest(R"({"transfer_id":"t","event_id":"e","source_device":"s","top_level":[],"file_count":0,"total_bytes":0})").error(),
            "missing field `entries`");
  // An entry read alone follows the same rules: the object form of kind selects Directory, and a
  // missing sha256 gives nullopt.
  auto kind = deserialize_entry(R"({"relative_path":"a","kind":{"directory":null},"size":0})");
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->kind, EntryKind::Directory);
  EXPECT_EQ(kind->sha256, std::nullopt);
}

// ---------------------------------------------------------------- advertisement

TEST(Advertisement, RoundTripAndReaderTable) {
  Advertisement a{"DISCOVER", 2, "gc_" + std::string(64, 'b'), "Desk \"1\"", 38421};
  std::string out;
  serialize_advertisement(a, out);
  // The quotes in the name are escaped, and the members are written in declaration order.
  EXPECT_EQ(out, R"({"type":"DISCOVER","protocol":2,"device_id":"gc_)" + std::string(64, 'b') +
                     R"(","device_name":"Desk \"1\"","port":38421})");
  EXPECT_EQ(*deserialize_advertisement(out), a);
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // The reader checks only presence, types and widths. A type "X", protocol 3 and port 0 all pass,
  // while 256 and 65536 overflow their widths.
  const Case cases[] = {
      {"reordered", R"({"port":1,"device_name":"n","device_id":"d","protocol":2,"type":"DISCOVER"})", true},
      {"missing port", R"({"type":"DISCOVER","protocol":2,"device_id":"d","device_name":"n"})", false},
      {"repeated id", R"({"type":"DISCOVER","protocol":2,"device_id":"d","device_id":"d","device_name":"n","port":1})", false},
      {"sixth key", R"({"type":"DISCOVER","protocol":2,"device_id":"d","device_name":"n","port":1,"x":0})", false},
      {"protocol 256", R"({"type":"DISCOVER","protocol":256,"device_id":"d","device_name":"n","port":1})", false},
      {"port 65536", R"({"type":"DISCOVER","protocol":2,"device_id":"d","device_name":"n","port":65536})", false},
      {"protocol 3 port 0", R"({"type":"X","protocol":3,"device_id":"d","device_name":"n","port":0})", true},
      {"array", R"(["DISCOVER",2,"d","n",1])", true},
      {"short array", R"(["DISCOVER",2,"d","n"])", false},
      {"long array", R"(["DISCOVER",2,"d","n",1,1])", false},
      {"array then value", R"(["DISCOVER",2,"d","n",1] [])", false},
      {"name number", R"(["DISCOVER",2,"d",5,1])", false},
  };
  for (const auto& c : cases) {
    auto r = deserialize_advertisement(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : " -> " + r.error());
  }
  EXPECT_EQ(deserialize_advertisement(R"({"type":"DISCOVER","protocol":2,"device_id":"d","device_name":"n","port":1,"x":0})").error(),
            "unknown field `x`, expected one of `type`, `protocol`, `device_id`, `device_name`, `port`");
}

// ---------------------------------------------------------------- release

TEST(Release, ReaderTable) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // Unlike the other records, unknown keys are skipped here, including nested values. A skipped
  // value must still be well-formed JSON. The array form takes exactly three members.
  const Case cases[] = {
      {"plain", R"({"version":"1.2.3","published":true,"download_url":"https://x/y"})", true},
      {"unknown nested key skipped", R"({"notes":{"a":[1,{"b":null}],"c":"d"},"version":"1.2.3","published":false,"download_url":"u","z":-1.5e3})", true},
      {"missing published", R"({"version":"1.2.3","download_url":"u"})", false},
      {"repeated version", R"({"version":"1","version":"1","published":true,"download_url":"u"})", false},
      {"published string", R"({"version":"1","published":"true","download_url":"u"})", false},
      {"published number", R"({"version":"1","published":1,"download_url":"u"})", false},
      {"second value", R"({"version":"1","published":true,"download_url":"u"} {})", false},
      {"line feed after", "{\"version\":\"1\",\"published\":true,\"download_url\":\"u\"}\n", true},
      {"array", R"(["1",true,"u"])", true},
      {"array of four", R"(["1",true,"u","x"])", false},
      {"malformed unknown value", R"({"x":[1,,2],"version":"1","published":true,"download_url":"u"})", false},
  };
  for (const auto& c : cases) {
    auto r = deserialize_release(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : " -> " + r.error());
  }
  // The unknown notes member is skipped, and only the three known fields fill the Release.
  auto r = deserialize_release(R"({"notes":{"a":1},"version":"1.2.3","published":true,"download_url":"https://h/p"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Release{"1.2.3", true, "https://h/p"}));
  // Skipping hostile depth costs no stack.
  std::string deep = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') +
                     R"(,"version":"1","published":true,"download_url":"u"})";
  // 200000 balanced nested arrays are skipped and the record is accepted; the same depth left
  // unclosed is refused.
  EXPECT_TRUE(deserialize_release(deep));
  std::string unbalanced = R"({"x":)" + std::string(200000, '[') + R"(,"version":"1"})";
  EXPECT_FALSE(deserialize_release(unbalanced));
}

TEST(UpdateCheck, WrittenWithMessageThenAvailable) {
  std::string out;
  serialize_update_check(UpdateCheck{"Wickerfrond 1.2.3 is available.", true}, out);
  // The message is written before available.
  EXPECT_EQ(out, R"({"message":"Wickerfrond 1.2.3 is available.","available":true})");
}

}  // namespace
