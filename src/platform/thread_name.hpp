// Names the calling thread as tools show it (at most 15 characters on Linux;
// a longer name is cut).
#pragma once

#include <string_view>

namespace platform {

void name_this_thread(std::string_view name) noexcept;

}  // namespace platform
