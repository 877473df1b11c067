// What the X11 capture and injection share beyond the toolkit: opening the
// display with their failure causes and finding the primary monitor (RandR
// 1.5: the primary monitor, else the first, else the whole root window).
#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "platform/linux/x11_toolkit.hpp"
#include "runtime/error.hpp"

#include <cstdlib>
#include <memory>
#include <optional>

namespace platform::x11 {

struct Monitor {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// Opens $DISPLAY; a failure is Permission.
inline Result<Display> open_input_display() {
  auto display = x11::open_display();
  if (!display) {
    if (display.error() == DisplayError::CannotOpen) return fail(UserErrorKind::Permission, "cannot open the X display");
    return fail(UserErrorKind::Permission, "the X display has no such screen");
  }
  return std::move(*display);
}

// Whether RandR 1.5 monitors can be asked for.
inline bool randr_monitors_available(xcb_connection_t* c) {
  const auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return false;
  const auto version = owned(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  return version && (version->major_version > 1 || version->minor_version >= 5);
}

inline Monitor primary_monitor(xcb_connection_t* c, const xcb_screen_t* screen, bool randr) {
  Monitor fallback{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  if (!randr) return fallback;
  const auto reply = owned(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
  if (!reply) {
    // The root may have been resized since the connection was set up.
    const auto geometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, screen->root), nullptr));
    if (geometry) return Monitor{0, 0, geometry->width, geometry->height};
    return fallback;
  }
  std::optional<Monitor> first;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    const Monitor m{it.data->x, it.data->y, it.data->width, it.data->height};
    if (it.data->primary) return m;
    if (!first) first = m;
  }
  if (first) return *first;
  const auto geometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, screen->root), nullptr));
  if (geometry) return Monitor{0, 0, geometry->width, geometry->height};
  return fallback;
}

}  // namespace platform::x11
