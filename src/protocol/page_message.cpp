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
  // Opens a container, or reads past any other value.
  auto value = [&] {
    switch (r.peek()) {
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
    return std::unexpected(PageMessageError{std::move(command), repeat->argument, detail::duplicate_field(repeat->key)});
  }
  if (!named) return std::unexpected(PageMessageError{{}, {}, "missing field `cmd`"});
  PageMessage out;
  out.command = cmd->get<std::string>();
  if (auto it = message.find("args"); it != message.end()) out.args = std::move(*it);
  return out;
}

}  // namespace protocol
