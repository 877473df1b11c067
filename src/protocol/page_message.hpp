// The page's command message as the window bridge carries it:
// {"cmd": name, "args": {...}}, read by the same strict rules as every record
// the program reads from text, so that a key written twice anywhere in it is
// refused rather than silently taking its last value.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "protocol/common.hpp"

namespace protocol {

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

std::expected<PageMessage, PageMessageError> read_page_message(std::string_view text);

}  // namespace protocol
