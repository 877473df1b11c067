// The crossing effects' desktop, used on the effects thread only: its event
// loop (wake signal, frame timer, display and setting changes), the monitors
// and their scale, and one overlay window that shows a buffer of
// premultiplied 0xAARRGGBB pixels above everything without taking input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/system_state.hpp"
#include "runtime/error.hpp"

namespace platform {

// A monitor's full rectangle in screen pixels and its scale (DPI ÷ 96).
struct MonitorArea {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  float scale = 1.0f;
  bool operator==(const MonitorArea&) const = default;
};

struct OverlayRect {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const OverlayRect&) const = default;
};

// A signal any thread raises without waiting; the effects loop wakes on it.
class WakeSignal {
 public:
  virtual ~WakeSignal() = default;
  // False when the signal could not be raised.
  virtual bool raise() noexcept = 0;
};

// What the effects loop reports, on the effects thread.
class OverlayEvents {
 public:
  virtual ~OverlayEvents() = default;
  virtual void on_wake() = 0;
  virtual void on_timer() = 0;
  // Monitors, their scale or the compositor changed.
  virtual void on_display_changed() = 0;
  // An animation or contrast setting changed.
  virtual void on_settings_changed() = 0;
  // A power setting changed: only the gates are looked at again.
  virtual void on_power_changed() = 0;
  virtual void on_session(SessionChange change) = 0;
};

class Overlay {
 public:
  virtual ~Overlay() = default;

  // The signal that wakes this loop; shared with the posting threads.
  virtual std::shared_ptr<WakeSignal> wake_signal() = 0;
  // Runs the loop until quit(); the failure when it cannot go on.
  virtual VoidResult run(OverlayEvents& events) = 0;
  virtual void quit() = 0;

  // The frame timer: fires on_timer every `period_ms` until killed.
  virtual bool set_timer(std::uint32_t period_ms) = 0;
  virtual void kill_timer() = 0;

  // The monitor holding the point, with its scale; none off every monitor.
  virtual std::optional<MonitorArea> monitor_area_at(std::int32_t x, std::int32_t y) = 0;
  // Whether a compositor draws transparent windows (without one the overlay
  // would be an opaque square).
  virtual bool compositing() = 0;

  // The pixels of a width × height overlay, kept while the size stays;
  // empty when they cannot be made.
  virtual std::span<std::uint32_t> surface(std::uint32_t width, std::uint32_t height) = 0;
  // Shows the surface's pixels at `where` (the surface's size), mapping the
  // window raised if it is hidden; false on failure.
  virtual bool present(const OverlayRect& where) = 0;
  virtual void hide() = 0;
  // Hides the window and frees the surface and window.
  virtual void release() = 0;
};

// The effects thread's desktop: its overlay loop and the settings that gate
// animation, opened on that thread.
struct EffectsDesktop {
  std::unique_ptr<Overlay> overlay;
  std::unique_ptr<SystemState> system;
};

// Opens the X display named by $DISPLAY for the calling thread. A display
// that refuses the connection now (a server still starting, or one resetting
// as its last client leaves) fails with std::errc::resource_unavailable_try_again
// as the error's code: asking again a moment later may succeed. Any other
// failure stays.
Result<EffectsDesktop> open_effects_desktop();

}  // namespace platform
