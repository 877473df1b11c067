// The desktop's display language, as the session's locale environment names
// it.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The locale names that may decide the language of messages, most preferred
// first, in the order gettext reads them. The locale is LC_ALL, else
// LC_MESSAGES, else LANG (the first that is set and not empty). When there is
// none, or it is "C" or "POSIX" (with or without a codeset), the list is empty:
// messages are in English and LANGUAGE is ignored. Otherwise the list holds
// the entries of LANGUAGE (colon-separated, empty ones skipped), then the
// locale itself.
std::vector<std::string> display_locales();

}  // namespace platform
