// The tray icon on the desktop's StatusNotifierItem host (AppIndicator): the
// menu with its five items and separator, the tooltip as the indicator's
// title. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "runtime/error.hpp"
#include "tray/tray.hpp"

namespace tray {

// Why there is no tray: the codes of tray_refusals(), whose texts are
// "asset not found: Wickerfrond tray icon" and "the tray icon could not be
// created".
enum class TrayRefusal { MissingIcon = 1, NotCreated };
const RefusalCategory& tray_refusals() noexcept;

// Writes the embedded icon into `icon_folder` (once) and builds the
// indicator with the menu in `language`. `on_item` gets the chosen item's
// id. AppIndicator reports no left click on the icon: the Open item is also
// what a middle click activates.
Result<std::unique_ptr<Tray>> build_tray_menu(
    std::string_view language, const std::filesystem::path& icon_folder,
    std::function<void(std::string_view item_id)> on_item);

}  // namespace tray
