// The injection backend on X11: XTest fake input on a private connection.
// The program's key and button codes and wheel clicks become X's keycodes
// and button numbers here (input_codes_x11.hpp).
//
// Keys held by injection must not autorepeat: repeats come from the
// controlling PC's keyboard as further presses, so a held key stops the
// moment that PC goes quiet. The server starts its own repeat for the last
// key pressed that repeats and stops it when another repeating key is
// pressed and released; so after the press of a key that repeats here the
// backend presses and releases a spare key (a keycode with no symbols, no
// modifier and repeat on) and the held key is never the one the server
// repeats. No keyboard setting is touched, so nothing needs restoring, after
// a crash or a kill included. (The alternatives all change settings that
// outlive the process: the per-key repeat bits and the repeat control are
// the keyboard's, shared by every client, and stay as left when the process
// dies.) The spare key's press and release reach the focused window as a key
// without symbols, which programs ignore.
//
// Keys the server does not repeat get no spare tap, so each arrives as its
// own press and release and nothing else: a modifier tapped alone is a lone
// modifier to the desktop (the overview on Super, the menu bar on Alt, a
// layout switched by modifiers alone). What repeats is the server's per-key
// repeat map under its global switch; keys bound to a modifier, or whose
// first symbol is one, count as not repeating whatever the map says. When
// the map cannot be read every other key counts as repeating, so the tap
// stays where it may be needed. The map is read again when the server
// announces a new keyboard mapping and at every input.begin (a change of the
// repeat bits alone is announced to nobody).
//
// A press of a key already held is a repeat; the server drops a second
// press of a held key, so the backend sends a release and a press, which is
// how most programs see the server's own repeats. Keys that do not repeat
// here are left held as they are.
//
// The X server keeps down what a dead client held, and may drop what the
// client sent last (a press's spare tap among it) when it finds the client
// gone. So what this connection holds, or is about to press, is marked for
// the input guard (input_guard.hpp) before each press and after each release
// the server has taken: when the program ends without letting go, the guard
// does, once the server has closed this connection.
#include <xcb/screensaver.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/input_injector.hpp"
#include "platform/linux/input_codes_x11.hpp"
#include "platform/linux/input_guard.hpp"
#include "platform/linux/input_x11_common.hpp"
#include "platform/linux/session_lock.hpp"

namespace platform {
namespace {

// How long a look at the X screen saver is trusted.
constexpr auto SAVER_CHECK_PERIOD = std::chrono::milliseconds(250);

// Keysyms of modifier, lock and group keys: Shift_L … Hyper_R, the ISO
// lock, latch, level and group keys, Mode_switch and Num_Lock.
bool is_modifier_symbol(xcb_keysym_t sym) {
  return (sym >= 0xffe1 && sym <= 0xffee) || (sym >= 0xfe01 && sym <= 0xfe13) || sym == 0xff7e || sym == 0xff7f;
}

class XTestInjection final : public InjectionBackend {
 public:
  XTestInjection(x11::Connection c, xcb_screen_t* screen)
      : c_(std::move(c)), screen_(screen), randr_(x11::randr_monitors_available(c_.get())) {
    const auto* ss = xcb_get_extension_data(c_.get(), &xcb_screensaver_id);
    screensaver_ = ss && ss->present;
    monitor_ = x11::primary_monitor(c_.get(), screen_, randr_);
    read_keyboard();
  }
  // The connection closes before the guard's pipe ends: a guard that finds
  // something still marked lets go of it once the connection has closed.
  ~XTestInjection() override { c_.reset(); }

  // The lock as the session watch last heard it: no call is made here. With
  // no logind to ask, the X screen saver decides; while logind's first answer
  // is awaited, nothing is injected; logind's last word stands once it has
  // gone away. The first look (on the replay's thread) waits, at most a
  // second from the watch's start, until the watch knows whether logind is
  // there, so input that comes at once is not refused for that alone.
  bool session_locked() override {
    if (!watch_looked_) {
      watch_->wait_settled();
      watch_looked_ = true;
    }
    switch (watch_->state()) {
      case session_lock::State::Locked:
      case session_lock::State::Pending: return true;
      case session_lock::State::Unlocked: return false;
      case session_lock::State::Unknown: break;
    }
    return screen_saver_on();
  }

  bool screen_saver_on() {
    if (!screensaver_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (saver_checked_ && now - saver_last_check_ < SAVER_CHECK_PERIOD) return saver_on_;
    saver_checked_ = true;
    saver_last_check_ = now;
    const auto info = x11::owned(
        xcb_screensaver_query_info_reply(c_.get(), xcb_screensaver_query_info(c_.get(), screen_->root), nullptr));
    saver_on_ = info && info->state == XCB_SCREENSAVER_STATE_ON;
    return saver_on_;
  }

  // Reads the keyboard's mapping: the spare key and what repeats here.
  void read_keyboard() {
    spare_ = 0;
    std::memset(repeats_, 0, sizeof repeats_);
    const xcb_setup_t* setup = xcb_get_setup(c_.get());
    const std::uint8_t first = setup->min_keycode, last = setup->max_keycode;
    const auto control = x11::owned(xcb_get_keyboard_control_reply(c_.get(), xcb_get_keyboard_control(c_.get()), nullptr));
    const auto modifiers = x11::owned(
        xcb_get_modifier_mapping_reply(c_.get(), xcb_get_modifier_mapping(c_.get()), nullptr));
    const auto mapping = x11::owned(xcb_get_keyboard_mapping_reply(
        c_.get(), xcb_get_keyboard_mapping(c_.get(), first, static_cast<std::uint8_t>(last - first + 1)), nullptr));
    if (!control) std::memset(repeats_, 0xff, sizeof repeats_);  // unknown: any key may repeat
    else if (control->global_auto_repeat) std::memcpy(repeats_, control->auto_repeats, sizeof repeats_);
    const auto not_repeating = [&](int code) {
      repeats_[code / 8] &= static_cast<std::uint8_t>(~(1u << (code % 8)));
    };
    if (modifiers) {
      const xcb_keycode_t* mods = xcb_get_modifier_mapping_keycodes(modifiers.get());
      const int mod_count = xcb_get_modifier_mapping_keycodes_length(modifiers.get());
      for (int i = 0; i < mod_count; ++i)
        if (mods[i] != 0) not_repeating(mods[i]);
    }
    if (!mapping) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int per = mapping->keysyms_per_keycode;
    if (per <= 0) return;
    for (int code = first; code <= last; ++code)
      if (is_modifier_symbol(syms[(code - first) * per])) not_repeating(code);
    for (int code = last; code >= first; --code) {
      bool bare = true;
      for (int j = 0; j < per && bare; ++j) bare = syms[(code - first) * per + j] == 0;
      if (bare && (repeats_[code / 8] & (1u << (code % 8)))) {
        spare_ = static_cast<std::uint8_t>(code);
        break;
      }
    }
  }

  // Takes note of a new keyboard mapping announced since the last look.
  void follow_mapping() {
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_.get())) {
      changed |= (event->response_type & 0x7f) == XCB_MAPPING_NOTIFY;
      std::free(event);
    }
    if (changed) read_keyboard();
  }

  std::optional<ScreenSize> primary_screen() override {
    if (xcb_connection_has_error(c_.get())) return std::nullopt;
    monitor_ = x11::primary_monitor(c_.get(), screen_, randr_);
    return ScreenSize{monitor_.width, monitor_.height};
  }

  std::optional<ScreenPoint> cursor() override {
    const auto pointer = x11::owned(xcb_query_pointer_reply(c_.get(), xcb_query_pointer(c_.get(), screen_->root), nullptr));
    if (!pointer || !pointer->same_screen) return std::nullopt;
    return ScreenPoint{pointer->root_x - monitor_.x, pointer->root_y - monitor_.y};
  }

  bool warp(std::int32_t x, std::int32_t y) override {
    read_keyboard();  // once per input.begin: the mapping may have changed
    return checked(xcb_warp_pointer_checked(c_.get(), XCB_NONE, screen_->root, 0, 0, 0, 0,
                                            static_cast<std::int16_t>(x + monitor_.x),
                                            static_cast<std::int16_t>(y + monitor_.y)));
  }

  bool move_by(std::int32_t dx, std::int32_t dy) override {
    // detail 1: the coordinates are relative to where the pointer is.
    return checked(xcb_test_fake_input_checked(c_.get(), XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE,
                                               static_cast<std::int16_t>(dx), static_cast<std::int16_t>(dy), 0));
  }

  bool button(std::uint16_t code, bool down) override {
    const auto x = x11::x_button(code);
    return x && fake_button(*x, down);
  }

  bool wheel(std::int32_t vertical, std::int32_t horizontal) override {
    for (const auto& [clicks, is_vertical] : {std::pair{vertical, true}, std::pair{horizontal, false}}) {
      const std::uint8_t x = x11::x_wheel_button(is_vertical, clicks > 0);
      for (std::int32_t i = 0; i < (clicks > 0 ? clicks : -clicks); ++i)
        if (!fake_button(x, true) || !fake_button(x, false)) return false;
    }
    return true;
  }

  bool key(std::uint16_t code, bool down) override {
    const auto keycode = x11::x_keycode(code);
    if (!keycode) return false;
    follow_mapping();
    const std::uint8_t x_keycode = *keycode;
    const auto bit = static_cast<std::uint8_t>(1u << (x_keycode % 8));
    const bool held = (held_[x_keycode / 8] & bit) != 0;
    const bool repeats = (repeats_[x_keycode / 8] & bit) != 0;
    if (down && held) {
      // A repeat: only where this key repeats.
      if (!repeats) return true;
      if (!fake_key(x_keycode, false)) return false;
      held_[x_keycode / 8] &= static_cast<std::uint8_t>(~bit);
    }
    // Marked before the press goes out (a repeat's key stays marked all
    // along).
    if (down) mark_for_guard(x_keycode, 0);
    const auto sent = xcb_test_fake_input_checked(c_.get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, x_keycode,
                                                  XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (down && repeats && spare_ != 0 && spare_ != x_keycode) {
      // Takes the server's repeat off the held key (see above). The tap is
      // queued behind the press and goes in the same write; a server that
      // finds this client dead may still run the press and drop the tap,
      // and the input guard then lets go of the key.
      xcb_test_fake_input(c_.get(), XCB_KEY_PRESS, spare_, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(c_.get(), XCB_KEY_RELEASE, spare_, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    if (!checked(sent)) return false;
    if (down) {
      held_[x_keycode / 8] |= bit;
    } else {
      held_[x_keycode / 8] &= static_cast<std::uint8_t>(~bit);
      mark_for_guard(0, 0);
    }
    return true;
  }

 private:
  // Marks for the input guard what is held, with a key or button about to be
  // pressed (0: none).
  void mark_for_guard(std::uint8_t key_to_press, std::uint8_t button_to_press) {
    std::uint8_t keys[32], buttons[32];
    std::memcpy(keys, held_, sizeof keys);
    std::memcpy(buttons, buttons_, sizeof buttons);
    if (key_to_press != 0) keys[key_to_press / 8] |= static_cast<std::uint8_t>(1u << (key_to_press % 8));
    if (button_to_press != 0) buttons[button_to_press / 8] |= static_cast<std::uint8_t>(1u << (button_to_press % 8));
    guard_.mark(c_.get(), screen_->root, keys, buttons, spare_);
  }

  // Wheel clicks too: a click is a press and a release of its button.
  bool fake_button(std::uint8_t x_button, bool down) {
    if (down) mark_for_guard(0, x_button);
    if (!checked(xcb_test_fake_input_checked(c_.get(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, x_button,
                                             XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0)))
      return false;
    const auto bit = static_cast<std::uint8_t>(1u << (x_button % 8));
    if (down) {
      buttons_[x_button / 8] |= bit;
    } else {
      buttons_[x_button / 8] &= static_cast<std::uint8_t>(~bit);
      mark_for_guard(0, 0);
    }
    return true;
  }

  bool fake_key(std::uint8_t x_keycode, bool down) {
    return checked(xcb_test_fake_input_checked(c_.get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, x_keycode,
                                               XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
  }

  bool checked(xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(c_.get(), cookie);
    if (error != nullptr) {
      std::free(error);
      return false;
    }
    return !xcb_connection_has_error(c_.get());
  }

  x11::Connection c_;
  xcb_screen_t* screen_;
  bool randr_ = false;
  bool screensaver_ = false;
  x11::Monitor monitor_;
  std::uint8_t spare_ = 0;         // the spare key, 0 when the keyboard has none
  std::uint8_t repeats_[32] = {};  // keys that repeat here
  std::uint8_t held_[32] = {};     // keys this backend holds down
  std::uint8_t buttons_[32] = {};  // buttons this backend holds down
  x11::InputGuard guard_;          // its pipe ends after the connection has closed (see the destructor)
  std::shared_ptr<session_lock::Watch> watch_ = session_lock::Watch::shared();
  bool watch_looked_ = false;
  bool saver_checked_ = false;
  bool saver_on_ = false;
  std::chrono::steady_clock::time_point saver_last_check_{};
};

}  // namespace

Result<std::unique_ptr<InjectionBackend>> open_xtest_injection() {
  auto display = WF_TRY(x11::open_input_display());
  const auto* xtest = xcb_get_extension_data(display.get(), &xcb_test_id);
  if (!xtest || !xtest->present) return fail(UserErrorKind::Permission, "the X display has no XTEST extension");
  xcb_screen_t* screen = display.screen;
  return std::make_unique<XTestInjection>(std::move(display.connection), screen);
}

}  // namespace platform
