// The injection backend on X11: XTest fake input on a private connection.
#include <xcb/screensaver.h>
#include <xcb/xtest.h>

#include <chrono>

#include "platform/input_injector.hpp"
#include "platform/linux/input_x11_common.hpp"
#include "platform/linux/session_lock.hpp"

namespace platform {
namespace {

// How long a look at the session lock is trusted.
constexpr auto LOCK_CHECK_PERIOD = std::chrono::milliseconds(250);

class XTestInjection final : public InjectionBackend {
 public:
  XTestInjection(x11::Connection c, xcb_screen_t* screen)
      : c_(std::move(c)), screen_(screen), randr_(x11::randr_monitors_available(c_.get())) {
    const auto* ss = xcb_get_extension_data(c_.get(), &xcb_screensaver_id);
    screensaver_ = ss && ss->present;
    monitor_ = x11::primary_monitor(c_.get(), screen_, randr_);
  }

  bool session_locked() override {
    const auto now = std::chrono::steady_clock::now();
    if (checked_ && now - last_check_ < LOCK_CHECK_PERIOD) return locked_;
    checked_ = true;
    last_check_ = now;
    if (const auto hint = locked_hint_.read()) {
      locked_ = *hint;
      hint_answered_ = true;
    } else if (hint_answered_) {
      // logind has answered before: a late or lost answer (a busy machine)
      // keeps its last word rather than letting the screen saver, which a
      // locked session need not use, open a locked session to injection.
    } else if (screensaver_) {
      x11::ReplyPtr info(
          xcb_screensaver_query_info_reply(c_.get(), xcb_screensaver_query_info(c_.get(), screen_->root), nullptr));
      locked_ = info && info->state == XCB_SCREENSAVER_STATE_ON;
    } else {
      locked_ = false;
    }
    return locked_;
  }

  std::optional<ScreenSize> primary_screen() override {
    if (xcb_connection_has_error(c_.get())) return std::nullopt;
    monitor_ = x11::primary_monitor(c_.get(), screen_, randr_);
    return ScreenSize{monitor_.width, monitor_.height};
  }

  std::optional<ScreenPoint> cursor() override {
    x11::ReplyPtr pointer(xcb_query_pointer_reply(c_.get(), xcb_query_pointer(c_.get(), screen_->root), nullptr));
    if (!pointer || !pointer->same_screen) return std::nullopt;
    return ScreenPoint{pointer->root_x - monitor_.x, pointer->root_y - monitor_.y};
  }

  bool warp(std::int32_t x, std::int32_t y) override {
    return checked(xcb_warp_pointer_checked(c_.get(), XCB_NONE, screen_->root, 0, 0, 0, 0,
                                            static_cast<std::int16_t>(x + monitor_.x),
                                            static_cast<std::int16_t>(y + monitor_.y)));
  }

  bool move_by(std::int32_t dx, std::int32_t dy) override {
    // detail 1: the coordinates are relative to where the pointer is.
    return checked(xcb_test_fake_input_checked(c_.get(), XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE,
                                               static_cast<std::int16_t>(dx), static_cast<std::int16_t>(dy), 0));
  }

  bool button(std::uint8_t x_button, bool down) override {
    if (x_button == 0) return false;
    return checked(xcb_test_fake_input_checked(c_.get(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, x_button,
                                               XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
  }

  bool key(std::uint8_t x_keycode, bool down) override {
    if (x_keycode < 8) return false;
    return checked(xcb_test_fake_input_checked(c_.get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, x_keycode,
                                               XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
  }

 private:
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
  session_lock::LockedHint locked_hint_;
  bool checked_ = false;
  bool locked_ = false;
  bool hint_answered_ = false;
  std::chrono::steady_clock::time_point last_check_{};
};

}  // namespace

std::expected<std::unique_ptr<InjectionBackend>, std::string> open_xtest_injection() {
  x11::Connection c;
  xcb_screen_t* screen = nullptr;
  if (auto failure = x11::open_display(c, screen)) return std::unexpected(*failure);
  const auto* xtest = xcb_get_extension_data(c.get(), &xcb_test_id);
  if (!xtest || !xtest->present) return std::unexpected(std::string("the X display has no XTEST extension"));
  return std::make_unique<XTestInjection>(std::move(c), screen);
}

}  // namespace platform
