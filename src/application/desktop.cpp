#include "application/desktop.hpp"

#include <cstdlib>

#include "clipboard/listener.hpp"
#include "crossing_fx/engine.hpp"
#include "input/replay.hpp"
#include "input/sharing.hpp"
#include "platform/clipboard.hpp"
#include "platform/input_capture.hpp"
#include "platform/input_injector.hpp"
#include "platform/virtual_files.hpp"
#include "runtime/log.hpp"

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

VoidResult use_desktop_services(Services& services) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0')
    return fail(UserErrorKind::State, "no X display is named ($DISPLAY is not set)");
  // The display must open (and have XTest) before anything is replaced.
  if (auto probe = platform::open_xtest_injection(); !probe) {
    logging::warn("gromwellcap_sorn::application", "The X display cannot be used",
                  {{"display", display}, {"cause", describe(probe.error())}});
    return fail(UserErrorKind::State, "the X display cannot be used");
  }
  services.start_clipboard_worker = start_x11_clipboard;
  // Each desktop service takes its place here as its X11 backend lands.
  services.start_crossing_fx = [] {
    return crossing_fx::CrossingFx(crossing_fx::start_crossing_fx(platform::open_effects_desktop));
  };

  // Keyboard and mouse: XInput 2 capture and XTest replay, each on a
  // connection of its own.
  runtime::Clock* clock = services.clock != nullptr ? services.clock : &runtime::real_clock();
  services.create_input_controller = [clock](protocol::CrossingFeel feel,
                                             runtime::Sender<input::controller::OutboundInput> queue,
                                             crossing_fx::CrossingFx fx) -> input::controller::SharedInputController {
    return input::controller::create_input_controller(
        feel, std::move(queue), std::move(fx), *clock,
        [](std::shared_ptr<platform::CaptureSink> sink) { return platform::start_x11_capture(std::move(sink)); });
  };
  services.make_injector = []() -> std::unique_ptr<input::InputInjector> {
    auto backend = platform::open_xtest_injection();
    if (!backend) {
      logging::warn("gromwellcap_sorn::application", "Input from the other PC cannot be replayed",
                    {{"cause", describe(backend.error())}});
      return nullptr;
    }
    return std::make_unique<input::Replay>(std::move(*backend));
  };
  return {};
}

}  // namespace application
