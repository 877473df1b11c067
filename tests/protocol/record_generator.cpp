// Writes pseudo-random records of every written kind, one JSON text a line,
// after checking that each reads back as the same record. The Python check
// beside it compares every line with Python's own compact JSON writer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "protocol/protocol.hpp"
#include "runtime/random.hpp"

namespace {

using namespace protocol;

// Shared by every generator helper so that none needs a parameter. main sets it before any helper
// runs.
runtime::RandomSource* rng;

// Returns a value below n from the shared source; every random choice in this file goes through it
// or next_u64.
std::uint64_t below(std::uint64_t n) { return rng->below(n); }

// Encodes one code point as 1 to 4 UTF-8 bytes, chosen by range. Example: 0xE9 is below 0x800,
// giving 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9. Callers keep cp out of the surrogate range and at
// most 0x10FFFF.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Builds 0 to 23 characters, each drawn from one of eight classes. The classes are control
// characters, JSON's escapable quote, backslash and slash, DEL, two-, three- and four-byte UTF-8,
// and printable ASCII. Two of the eight draws go to the printable class.
std::string text() {
  std::string out;
  auto n = below(24);
  for (std::uint64_t i = 0; i < n; ++i) {
    switch (below(8)) {
      case 0: put_utf8(out, static_cast<char32_t>(below(0x20))); break;  // controls
      // The literal holds three characters: quote, backslash and slash.
      case 1: out += "\"\\/"[below(3)]; break;
      case 2: out += '\x7f'; break;
      case 3: put_utf8(out, static_cast<char32_t>(0x80 + below(0x800 - 0x80))); break;
      case 4: {
        char32_t cp = static_cast<char32_t>(0x800 + below(0x10000 - 0x800));
        // Surrogate code points cannot be encoded as UTF-8, so they are remapped to 0x2028 or
        // 0x2029 by their low bit.
        if (cp >= 0xd800 && cp <= 0xdfff) cp = 0x2028 + (cp & 1);
        put_utf8(out, cp);
        break;
      }
      case 5: put_utf8(out, static_cast<char32_t>(0x10000 + below(0x110000 - 0x10000))); break;
      // 0x20 plus a value below 0x5f covers 0x20 through 0x7e.
      default: out += static_cast<char>(0x20 + below(0x5f)); break;
    }
  }
  return out;
}

// Absent half the time, so null and string forms of optional fields are both written.
std::optional<std::string> maybe_text() { return below(2) ? std::optional<std::string>(text()) : std::nullopt; }
// Mixes small values, the three largest values and full random ones. The casts in body() narrow
// them, so ~0ull - 1 becomes 254 as a uint8 or -2 as an int16, reaching both ends of narrow
// fields.
std::uint64_t u64() {
  switch (below(3)) {
    case 0: return below(10);
    case 1: return ~0ull - below(3);
    default: return rng->next_u64();
  }
}
bool flag() { return below(2) == 1; }

// The index is the variant position. Every case from 0 to 20 except 14 is listed, so the default
// yields InputPause for 14. Fields are arbitrary text, not valid ids or hashes, because only
// writing and reading are tested here.
Body body(std::size_t index) {
  switch (index) {
    case 0: return Body{Body::Hello{text(), text()}};
    case 6: return Body{Body::Clipboard{text(), text(), text()}};
    case 7: return Body{Body::Ack{text()}};
    case 8: return Body{Body::InputBegin{static_cast<std::uint8_t>(u64()), static_cast<std::uint16_t>(u64()),
                                         static_cast<std::uint16_t>(u64())}};
    case 9: return Body{Body::InputMove{static_cast<std::int16_t>(u64()), static_cast<std::int16_t>(u64())}};
    case 10: return Body{Body::InputMouseButton{static_cast<std::uint8_t>(u64()), flag()}};
    case 11: return Body{Body::InputWheel{static_cast<std::int16_t>(u64()), static_cast<std::int16_t>(u64())}};
    case 12: return Body{Body::InputKey{static_cast<std::uint16_t>(u64()), flag(), flag()}};
    case 15: return Body{Body::FileOffer{text(), text(), text(), static_cast<std::uint16_t>(u64()), u64(), u64()}};
    case 16: return Body{Body::FileAccept{text()}};
    case 17: return Body{Body::FileReject{text()}};
    case 18: return Body{Body::FileCancel{text()}};
    case 19: return Body{Body::FileComplete{text()}};
    case 20: return Body{Body::FileError{text()}};
    case 1: return Body{Body::Approve{}};
    case 2: return Body{Body::Deny{}};
    case 3: return Body{Body::Ready{}};
    case 4: return Body{Body::Ping{}};
    case 5: return Body{Body::Pong{}};
    case 13: return Body{Body::InputReturn{}};
    default: return Body{Body::InputPause{}};
  }
}

// Side and feel are free text, which the preferences reader accepts as given.
InputPreferences input() { return {flag(), maybe_text(), text(), text()}; }
EffectsPreferences effects() {
  // below(4) and below(3) span the four styles and three intensities.
  return {static_cast<EffectStyle>(below(4)), static_cast<EffectIntensity>(below(3)), flag()};
}
Settings settings() { return {flag(), flag(), flag(), flag()}; }

Entry entry() {
  return {text(), below(2) ? EntryKind::File : EntryKind::Directory, u64(), maybe_text()};
}

// Counts records that fail to read back; it decides main's exit status.
int failures = 0;

// Reads the written line back and compares it with the original. A mismatch or read error is
// reported and counted, and generation continues, so one run lists every failure.
template <class T, class Read>
void check(const T& value, const std::string& line, Read read) {
  auto back = read(line);
  if (!back || !(*back == value)) {
    std::cerr << "does not read back: " << line << (back ? "" : " -> " + back.error()) << "\n";
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An optional count of rounds; 200 by default. Non-numeric text makes atoi return 0, giving no
  // rounds.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  // A fixed seed makes every run print the same lines, which the outside comparison relies on.
  auto random = runtime::seeded_random(20261213);
  rng = random.get();
  std::string out;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < BODY_VARIANT_COUNT; ++i) {
      // Protocol, id, sender and timestamp are random, not valid, since the envelope is only
      // written and read back.
      Envelope e{static_cast<std::uint8_t>(u64()), text(), text(), u64(), body(i)};
      runtime::SecureChars buf;
      serialize_envelope(e, buf);
      std::string line(runtime::as_string_view(buf));
      check(e, line, deserialize_envelope);
      out += line + "\n";
    }
    // One string is reused for several records and cleared before each new writer, so it holds one
    // record at a time.
    std::string line;
    Settings s = settings();
    serialize_settings(s, line);
    check(s, line, deserialize_settings);
    out += line + "\n";
    line.clear();
    InputPreferences ip = input();
    serialize_input_preferences(ip, line);
    check(ip, line, deserialize_input_preferences);
    out += line + "\n";
    line.clear();
    EffectsPreferences ep = effects();
    serialize_effects_preferences(ep, line);
    check(ep, line, deserialize_effects_preferences);
    out += line + "\n";
    line.clear();
    Advertisement ad{text(), static_cast<std::uint8_t>(u64()), text(), text(), static_cast<std::uint16_t>(u64())};
    serialize_advertisement(ad, line);
    check(ad, line, deserialize_advertisement);
    out += line + "\n";

    Manifest m{text(), text(), text(), {}, {}, u64(), u64()};
    for (auto n = below(4); n > 0; --n) m.top_level.push_back(text());
    for (auto n = below(5); n > 0; --n) m.entries.push_back(entry());
    // serialize_manifest returns its text instead of filling a buffer, so assignment replaces the
    // previous line.
    line = serialize_manifest(m);
    check(m, line, deserialize_manifest);
    out += line + "\n";

    // The UI state has no reader, so it is written without a read-back check.
    UiState ui;
    ui.revision = u64();
    ui.phase = text();
    ui.local_name = text();
    for (auto n = below(3); n > 0; --n) ui.local_addresses.push_back(text());
    ui.enabled = flag();
    ui.input = input();
    ui.effects = effects();
    for (auto n = below(3); n > 0; --n) {
      // below(7) spans the seven device states.
      ui.devices.push_back(DeviceView{text(), text(), static_cast<DeviceState>(below(7)), flag(), maybe_text(),
                                      flag(), maybe_text(), flag()});
    }
    ui.notice = maybe_text();
    ui.sent = u64();
    ui.received = u64();
    ui.file_status = maybe_text();
    ui.settings = settings();
    ui.language = text();
    ui.system_language = text();
    line.clear();
    serialize_ui_state(ui, line);
    out += line + "\n";
  }
  // All lines are written at once, even when some failed; the exit status then reports the
  // failures.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return failures == 0 ? 0 : 1;
}
