// The page's command message as the window bridge carries it:
// {"cmd": name, "args": {...}}, read by the same strict rules as every record
// the program reads from text, so that a key written twice anywhere in it is
// refused rather than silently taking its last value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/common.hpp"

namespace protocol {

// How deep the page's message may nest, the message object itself counting
// as one level. The page's deepest message (a settings or effects action)
// nests four levels; the rest is margin. Deeper text is refused before it is
// parsed.
inline constexpr std::size_t MAX_PAGE_MESSAGE_DEPTH = 64;

// At most how many characters of a name from the page (a command, an
// argument, a key) a refusal quotes back.
inline constexpr std::size_t MAX_ECHOED_CHARACTERS = 64;

// `text` as a refusal quotes it: whole when it has at most `limit`
// characters (code points), else its first `limit` followed by "…".
std::string echoed(std::string_view text, std::size_t limit = MAX_ECHOED_CHARACTERS);

struct PageMessage {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // an object, or whatever the page sent as "args"
};

// Why a message was refused. `command` is the message's command name when it
// could be told, `argument` the member of "args" that holds the fault (empty
// when the fault lies elsewhere), `detail` the reader's message, such as
// "duplicate field `x`".
struct PageMessageError {
  std::string command;
  std::string argument;
  std::string detail;
};

// Refuses, among the rest, a message nesting deeper than
// MAX_PAGE_MESSAGE_DEPTH; a repeated key is quoted as echoed() cuts it.
std::expected<PageMessage, PageMessageError> read_page_message(std::string_view text);

}  // namespace protocol
