// What the X11 capture and injection share: opening a private xcb connection
// and finding the primary monitor (RandR 1.5: the primary monitor, else the
// first, else the whole root window).
#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace platform::x11 {

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

struct Monitor {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

template <class T>
struct ReplyPtr {
  T* p = nullptr;
  explicit ReplyPtr(T* reply) : p(reply) {}
  ~ReplyPtr() { std::free(p); }
  ReplyPtr(const ReplyPtr&) = delete;
  ReplyPtr& operator=(const ReplyPtr&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Opens $DISPLAY; the reason as text when that fails.
inline std::optional<std::string> open_display(Connection& out, xcb_screen_t*& screen) {
  int screen_number = 0;
  Connection c(xcb_connect(nullptr, &screen_number));
  if (!c || xcb_connection_has_error(c.get())) return std::string("cannot open the X display");
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::string("the X display has no such screen");
  screen = it.data;
  out = std::move(c);
  return std::nullopt;
}

// Whether RandR 1.5 monitors can be asked for.
inline bool randr_monitors_available(xcb_connection_t* c) {
  const auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return false;
  ReplyPtr version(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  return version && (version->major_version > 1 || version->minor_version >= 5);
}

inline Monitor primary_monitor(xcb_connection_t* c, const xcb_screen_t* screen, bool randr) {
  Monitor fallback{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  if (!randr) return fallback;
  ReplyPtr reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
  if (!reply) {
    // The root may have been resized since the connection was set up.
    ReplyPtr geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, screen->root), nullptr));
    if (geometry) return Monitor{0, 0, geometry->width, geometry->height};
    return fallback;
  }
  std::optional<Monitor> first;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.p); it.rem; xcb_randr_monitor_info_next(&it)) {
    const Monitor m{it.data->x, it.data->y, it.data->width, it.data->height};
    if (it.data->primary) return m;
    if (!first) first = m;
  }
  if (first) return *first;
  ReplyPtr geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, screen->root), nullptr));
  if (geometry) return Monitor{0, 0, geometry->width, geometry->height};
  return fallback;
}

}  // namespace platform::x11
