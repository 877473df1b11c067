// The tray icon on the desktop's StatusNotifierItem host (AppIndicator): the
// menu with its five items and separator, the tooltip as the indicator's
// title. Main thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tray/tray.hpp"

namespace tray {

// The error of a tray without its icon.
std::string missing_icon_error();

// Writes the embedded icon into `icon_folder` (once) and builds the
// indicator with the menu in `language`. `on_item` gets the chosen item's
// id. AppIndicator reports no left click on the icon: the Open item is also
// what a middle click activates.
std::expected<std::unique_ptr<Tray>, std::string> build_tray_menu(
    std::string_view language, const std::filesystem::path& icon_folder,
    std::function<void(std::string_view item_id)> on_item);

}  // namespace tray
