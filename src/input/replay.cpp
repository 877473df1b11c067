#include "input/replay.hpp"

#include "input/capture.hpp"
#include "input/crossing.hpp"
#include "input/keymap.hpp"

namespace input {
namespace {

using protocol::Body;
constexpr InjectStatus APPLIED = InjectStatus::Applied, NOT_EXPECTED = InjectStatus::NotExpected,
                       FAILED = InjectStatus::Failed, REFUSED = InjectStatus::Refused;

}  // namespace

Replay::Replay(std::unique_ptr<platform::InjectionBackend> backend) : backend_(std::move(backend)) {}

Replay::~Replay() { (void)release_all(); }

std::optional<platform::ScreenSize> Replay::primary_screen_size() { return usable_screen(backend_->primary_screen()); }

void Replay::release_pressed_keys() {
  for (auto it = held_keys_.begin(); it != held_keys_.end();) {
    const auto evdev = evdev_from_scan_key(ScanKey{it->first, it->second});
    if (evdev && backend_->key(*evdev, false)) it = held_keys_.erase(it);
    else ++it;
  }
}

void Replay::release_pressed_buttons() {
  for (auto it = held_buttons_.begin(); it != held_buttons_.end();) {
    if (backend_->button(evdev_button_from_wire(*it), false)) it = held_buttons_.erase(it);
    else ++it;
  }
}

InjectStatus Replay::release_all() {
  active_ = false;
  release_pressed_keys();
  release_pressed_buttons();
  return held_keys_.empty() && held_buttons_.empty() ? APPLIED : FAILED;
}

InjectStatus Replay::begin(const Body::InputBegin& m) {
  if (active_ || m.side >= 4) return NOT_EXPECTED;
  std::uint32_t x = m.x, y = m.y;
  switch (static_cast<protocol::ScreenSide>(m.side)) {
    case protocol::ScreenSide::Left: x = 65535; break;
    case protocol::ScreenSide::Right: x = 0; break;
    case protocol::ScreenSide::Above: y = 65535; break;
    case protocol::ScreenSide::Below: y = 0; break;
  }
  if (release_all() != APPLIED) return FAILED;
  if (backend_->session_locked()) return FAILED;
  const auto screen = primary_screen_size();
  if (!screen) return FAILED;
  if (!backend_->warp(scale_from_wire(static_cast<std::uint16_t>(x), screen->width),
                      scale_from_wire(static_cast<std::uint16_t>(y), screen->height)))
    return FAILED;
  wheel_vertical_ = wheel_horizontal_ = 0;
  active_ = true;
  return APPLIED;
}

InjectStatus Replay::wheel_clicks(std::int32_t& remainder, std::int16_t delta, bool vertical) {
  remainder += delta;
  const std::int32_t clicks = remainder / capture::WHEEL_CLICK;
  remainder -= clicks * capture::WHEEL_CLICK;
  if (clicks == 0) return APPLIED;
  return backend_->wheel(vertical ? clicks : 0, vertical ? 0 : clicks) ? APPLIED : FAILED;
}

InjectStatus Replay::inject(const Body& body) {
  if (const auto* m = body.get_if<Body::InputBegin>()) return begin(*m);
  if (body.is<Body::InputReturn>() || body.is<Body::InputPause>()) return release_all();
  const bool input = body.is<Body::InputMove>() || body.is<Body::InputMouseButton>() ||
                     body.is<Body::InputWheel>() || body.is<Body::InputKey>();
  if (!input || !active_) return NOT_EXPECTED;

  if (const auto* m = body.get_if<Body::InputMove>()) {
    if (backend_->session_locked()) return FAILED;
    return backend_->move_by(m->dx, m->dy) ? APPLIED : FAILED;
  }
  if (const auto* m = body.get_if<Body::InputMouseButton>()) {
    const std::uint16_t code = evdev_button_from_wire(m->button);
    if (code == 0 || backend_->session_locked()) return FAILED;
    if (!backend_->button(code, m->down)) return FAILED;
    if (m->down) held_buttons_.insert(m->button);
    else held_buttons_.erase(m->button);
    return APPLIED;
  }
  if (const auto* m = body.get_if<Body::InputWheel>()) {
    if (m->vertical == 0 && m->horizontal == 0) return APPLIED;
    if (backend_->session_locked()) return FAILED;
    if (m->vertical != 0 && wheel_clicks(wheel_vertical_, m->vertical, true) != APPLIED) return FAILED;
    if (m->horizontal != 0 && wheel_clicks(wheel_horizontal_, m->horizontal, false) != APPLIED) return FAILED;
    return APPLIED;
  }
  const auto& m = *body.get_if<Body::InputKey>();
  if (m.scan == 0) return NOT_EXPECTED;
  const std::pair<std::uint16_t, bool> key{m.scan, m.extended};
  if (m.down && held_keys_.size() >= MAX_HELD_KEYS && !held_keys_.contains(key)) return REFUSED;
  const auto evdev = evdev_from_scan_key(ScanKey{m.scan, m.extended});
  if (!evdev) return APPLIED;  // a key this desktop has no code for is left out
  if (backend_->session_locked()) return FAILED;
  if (!backend_->key(*evdev, m.down)) return FAILED;
  if (m.down) held_keys_.insert(key);
  else held_keys_.erase(key);
  return APPLIED;
}

}  // namespace input
