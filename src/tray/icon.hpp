// The program's icon, embedded.
#pragma once

#include <cstdint>
#include <span>

namespace tray {

std::span<const std::uint8_t> icon_png();

}  // namespace tray
