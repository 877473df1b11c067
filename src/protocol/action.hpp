// One request of the user interface, read from the page's parsed JSON value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "protocol/common.hpp"
#include "protocol/preferences.hpp"

namespace protocol {

struct Action {
  struct ConnectAddress {  // "connect_address"
    std::string address;
    bool operator==(const ConnectAddress&) const = default;
  };
  struct Connect {  // "connect"
    std::string id;
    bool operator==(const Connect&) const = default;
  };
  struct Approve {  // "approve"
    std::string id;
    std::string generation;
    std::string code;
    bool operator==(const Approve&) const = default;
  };
  struct Deny {  // "deny"
    std::string id;
    std::string generation;
    bool operator==(const Deny&) const = default;
  };
  struct Disconnect {  // "disconnect"
    std::string id;
    bool operator==(const Disconnect&) const = default;
  };
  struct Forget {  // "forget"
    std::string id;
    bool operator==(const Forget&) const = default;
  };
  struct Block {  // "block"
    std::string id;
    bool operator==(const Block&) const = default;
  };
  struct Sync {  // "sync"
    bool enabled = false;
    bool operator==(const Sync&) const = default;
  };
  struct Input {  // "input"
    bool enabled = false;
    std::string id;
    std::string side;
    std::string feel;
    bool operator==(const Input&) const = default;
  };
  struct Effects {  // "effects"
    EffectsPreferences preferences;
    bool operator==(const Effects&) const = default;
  };
  struct Settings {  // "settings"
    ::protocol::Settings settings;
    bool operator==(const Settings&) const = default;
  };
  struct Language {  // "language"
    std::string language;
    bool operator==(const Language&) const = default;
  };

  using Variant = std::variant<ConnectAddress, Connect, Approve, Deny, Disconnect, Forget, Block,
                               Sync, Input, Effects, Settings, Language>;

  Variant value;

  std::string_view tag() const noexcept;
  std::size_t index() const noexcept { return value.index(); }

  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  template <class T>
  T* get_if() noexcept { return std::get_if<T>(&value); }

  bool operator==(const Action&) const = default;
};

// Reads the `action` argument of the page's command. The value's objects are
// visited in ascending byte order of their keys (nlohmann::json's own order).
// On failure the message is the one returned to the page.
ReadResult<Action> deserialize_action(const nlohmann::json& value);

// Why the page's `sorn_action` command could not take its `action` argument:
// the member is missing, or the call carried raw bytes instead of JSON.
inline constexpr std::string_view ACTION_ARGUMENT_MISSING = "command sorn_action missing required key action";
inline constexpr std::string_view ACTION_ARGUMENT_BYTES =
    "command sorn_action expected a value for key action but the IPC call used a bytes payload";

// The text the command is rejected with: "invalid args `action` for command
// `sorn_action`: " followed by `detail` (one of the two above or the reader's
// message). The shell hands it to the page as one JSON string.
std::string action_argument_error(std::string_view detail);

// Reads the command's `action` member (null when the arguments lack it); a
// failure carries the whole rejection text.
ReadResult<Action> read_action_argument(const nlohmann::json* action);

}  // namespace protocol
