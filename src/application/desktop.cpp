#include "application/desktop.hpp"

#include <cstdlib>

#include "clipboard/listener.hpp"
#include "crossing_fx/engine.hpp"
#include "platform/clipboard.hpp"
#include "platform/virtual_files.hpp"

namespace application {

namespace {

// The X11 clipboard, with pasted files served through the mount when FUSE is
// there and handed out once complete when it is not.
Result<clipboard::ClipboardWorker> start_x11_clipboard(runtime::Sender<clipboard::ClipboardEvent> events) {
  std::unique_ptr<platform::PasteMount> mount;
  if (const auto folder = platform::paste_mount_folder()) {
    if (auto mounted = platform::mount_paste_folder(*folder)) mount = std::move(*mounted);
  }
  return clipboard::start_clipboard_worker(platform::make_x11_clipboard(), std::move(mount), std::move(events));
}

}  // namespace

std::expected<void, std::string> use_desktop_services(Services& services) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::unexpected(std::string("no X display is named ($DISPLAY is not set)"));
  services.start_clipboard_worker = start_x11_clipboard;
  // Each desktop service takes its place here as its X11 backend lands.
  services.start_crossing_fx = [] {
    return crossing_fx::CrossingFx(crossing_fx::start_crossing_fx(platform::open_effects_desktop));
  };
  return {};
}

}  // namespace application
