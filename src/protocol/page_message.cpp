#include "protocol/page_message.hpp"

#include <optional>
#include <set>
#include <vector>

#include "protocol/detail/json_text.hpp"
#include "protocol/detail/messages.hpp"

namespace protocol {

namespace {

using detail::Kind;
using detail::TextReader;

// Walks the whole text with the strict reader. Returns the first key that an
// object repeats, with the member of the top-level "args" it lies in; throws
// the reader's error for text that is not one strict JSON value.
struct Repeat {
  std::string key;
  std::string argument;
};

std::optional<Repeat> first_repeated_key(std::string_view text) {
  TextReader r(text);
  struct Open {
    bool object;
    std::set<std::string, std::less<>> keys;
    std::string key;  // the key whose value is being read (objects)
  };
  std::vector<Open> open;
  // The member of "args" being read, if the reader is inside one.
  auto argument = [&]() -> std::string {
    if (open.size() >= 2 && open[0].object && open[0].key == "args" && open[1].object) return open[1].key;
    return {};
  };
  // Opens a container, or reads past any other value. Depth is checked
  // before the container is opened, so deeper text is never walked.
  auto value = [&] {
    const Kind kind = r.peek();
    if ((kind == Kind::Object || kind == Kind::Array) && open.size() >= MAX_PAGE_MESSAGE_DEPTH)
      detail::throw_error("the message nests deeper than " + std::to_string(MAX_PAGE_MESSAGE_DEPTH) + " levels");
    switch (kind) {
      case Kind::Object:
        r.begin_object();
        open.push_back({true, {}, {}});
        break;
      case Kind::Array:
        r.begin_array();
        open.push_back({false, {}, {}});
        break;
      default:
        r.skip_value();
    }
  };
  value();
  while (!open.empty()) {
    Open& top = open.back();
    if (top.object) {
      std::string_view key;
      if (!r.next_key(key)) {
        open.pop_back();
        continue;
      }
      top.key = std::string(key);
      if (!top.keys.emplace(key).second) {
        // Inside "args" the fault belongs to the member it lies in; a
        // repeated top-level key is a fault of the message.
        return Repeat{std::string(key), argument()};
      }
    } else if (!r.next_element()) {
      open.pop_back();
      continue;
    }
    value();
  }
  r.finish();
  return std::nullopt;
}

}  // namespace

std::string echoed(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each character starts at a byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == limit) return std::string(text.substr(0, i)) + "\u2026";
    ++characters;
  }
  return std::string(text);
}

std::expected<PageMessage, PageMessageError> read_page_message(std::string_view text) {
  std::optional<Repeat> repeat;
  try {
    repeat = first_repeated_key(text);
  } catch (const detail::JsonError& e) {
    return std::unexpected(PageMessageError{{}, {}, e.message});
  }
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return std::unexpected(PageMessageError{{}, {}, "the message is not an object"});
  const auto cmd = message.find("cmd");
  const bool named = cmd != message.end() && cmd->is_string();
  if (repeat) {
    // A repeated "cmd" leaves no command to name.
    std::string command = named && !(repeat->key == "cmd" && repeat->argument.empty()) ? cmd->get<std::string>() : "";
    return std::unexpected(PageMessageError{std::move(command), repeat->argument, detail::duplicate_field(echoed(repeat->key))});
  }
  if (!named) return std::unexpected(PageMessageError{{}, {}, "missing field `cmd`"});
  PageMessage out;
  out.command = cmd->get<std::string>();
  if (auto it = message.find("args"); it != message.end()) out.args = std::move(*it);
  return out;
}

}  // namespace protocol
