// The application's version: the one place it is written. CMakeLists.txt reads
// it from here for project(), the Hello body carries it and the mDNS record
// advertises it as app_version.
#pragma once

#include <string_view>

namespace runtime {

inline constexpr std::string_view APP_VERSION = "0.3.2";

}  // namespace runtime
