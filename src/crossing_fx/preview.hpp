// The page's preview commands: play the chosen effect over the settings
// panel's preview stage, and stop it. The shell passes what it knows of the
// calling window; the stage's rectangle comes relative to the window's client
// area and is checked against it before it goes to the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crossing_fx/crossing_fx.hpp"
#include "runtime/error.hpp"

namespace crossing_fx {

// The stage, in physical pixels from the client area's top-left corner, and
// the page's device pixel ratio.
struct ClientPreviewRegion {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  float scale = 1.0f;
  bool operator==(const ClientPreviewRegion&) const = default;
};

// Reads the command's `region` argument: an array [x, y, width, height,
// scale] or an object with exactly those keys, each once. None for anything
// else (the shell answers with its argument error).
std::optional<ClientPreviewRegion> parse_preview_region(std::string_view json);

// The client area of the main window: its origin on the screen and its size.
struct ClientArea {
  std::int64_t origin_x = 0, origin_y = 0;
  std::uint32_t width = 0, height = 0;
};

// What the shell knows of the window that sent the command.
struct PreviewWindowFacts {
  std::string label;                  // "main" for the main window
  bool visible = false;               // a failure to ask counts as not visible
  bool native_window = false;         // its native window could be obtained
  std::optional<ClientArea> client;   // none when it cannot be measured
};

// The body of the page's preview command: resolves with no value or fails
// with the refusal the page is answered with.
VoidResult preview_command(const PreviewWindowFacts& window, const CrossingFx& fx, const ClientPreviewRegion& region);

// The body of the page's cancel command; always resolves.
void cancel_preview_command(const CrossingFx& fx);

}  // namespace crossing_fx
