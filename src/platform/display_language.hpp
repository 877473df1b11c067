// The desktop's display language, as the session's locale environment names
// it.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The locale name that decides the language of messages: the first entry of
// LANGUAGE, else LC_ALL, LC_MESSAGES or LANG, the first that is set and not
// empty (for example "fr_CA.UTF-8"); nothing when none is.
std::optional<std::string> display_locale();

}  // namespace platform
