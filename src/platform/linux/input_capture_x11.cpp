// The capture thread on X11: XInput 2.2 raw events from the root window on a
// private xcb connection, run by the toolkit's worker (the connection, the
// wake and stop, and the motion flush timer). Events from XTest
// slave devices are marked injected; devices with absolute X/Y are marked
// absolute. X's keycodes and button numbers become the program's own codes
// here, the wheel's buttons 4–7 one Wheel record per click
// (input_codes_x11.hpp).
//
// The grab takes the physical devices (the slaves attached to a master), not
// the masters, wherever the server lets it: what other programs inject
// through the XTest devices then still reaches the local desktop, and so
// does a tablet or touch screen (absolute devices are not captured). A
// grabbed slave no longer moves its master's pointer. Where a slave cannot be
// grabbed, its master is grabbed instead: the keyboard by an XI2 grab, the
// pointer by a core grab confined to a 1×1 InputOnly window at the cursor.
// XI2 grabs deliver the keyboard's own autorepeat (key presses flagged as
// repeats), which raw events never carry; they are handed on as repeats.
// A key or button released while its slave was grabbed never reaches the
// master, which would keep it down: the ungrab releases, through XTest, what
// the master holds and none of its slaves does. A grabbed slave's motion
// moves that slave's own position, from which its first motion after the
// ungrab would move the master: the ungrab first puts each grabbed pointer
// back where its master is, so the pointer does not jump by all the motion
// the crossing took.
//
// Raw motion carries no screen position. The server sends each raw motion
// right before the pointer motion it causes, with the same timestamp, so the
// raw record is held until that motion (selected on the root too) brings the
// root coordinates. While grabbed the pointer cannot leave the 1×1 window,
// so its place is known. Only when the motion went elsewhere (a window below
// the root took it, or another client's grab) is the pointer asked for.
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>
#include <unordered_map>
#include <vector>
#include <algorithm>

#include "platform/input_capture.hpp"
#include "platform/linux/input_codes_x11.hpp"
#include "platform/linux/input_x11_common.hpp"

namespace platform {
namespace {

struct DeviceKind {
  bool xtest = false;
  bool absolute = false;
  std::uint16_t type = 0;        // XCB_INPUT_DEVICE_TYPE_*
  std::uint16_t attachment = 0;  // a slave's master, a master's paired master
};

// XI2 event masks of one 32-bit word.
constexpr std::uint32_t bit(int event) { return 1u << event; }
constexpr std::uint32_t KEYBOARD_GRAB_MASK = bit(XCB_INPUT_KEY_PRESS) | bit(XCB_INPUT_KEY_RELEASE) |
                                             bit(XCB_INPUT_RAW_KEY_PRESS) | bit(XCB_INPUT_RAW_KEY_RELEASE);
constexpr std::uint32_t POINTER_GRAB_MASK = bit(XCB_INPUT_BUTTON_PRESS) | bit(XCB_INPUT_BUTTON_RELEASE) |
                                            bit(XCB_INPUT_RAW_MOTION) | bit(XCB_INPUT_RAW_BUTTON_PRESS) |
                                            bit(XCB_INPUT_RAW_BUTTON_RELEASE);

// The key and button bits of one XI 1 device state reply.
struct DeviceState {
  std::uint8_t keys[32] = {};
  std::uint8_t buttons[32] = {};
};

class X11Capture final : public CaptureDesktop, public CaptureThread {
 public:
  explicit X11Capture(std::shared_ptr<CaptureSink> sink) : sink_(std::move(sink)) {
    worker_.on_settle([this] { return settle(); });
    worker_.on_wake([this] {
      if (resync_.exchange(false)) sink_->on_resync();
    });
    flush_timer_ = worker_.add_timer([this] {
      timer_set_ = false;  // one-shot: it has expired
      sink_->on_timer();
    });
  }

  ~X11Capture() override {
    if (thread_.joinable()) {
      worker_.stop();
      thread_.join();
    }
  }

  VoidResult start() {
    if (!worker_.ready()) return fail(UserErrorKind::Permission, "cannot create the capture thread's wake-ups");
    std::promise<VoidResult> started;
    auto reply = started.get_future();
    thread_ = std::thread([this, &started] { run(started); });
    auto result = reply.get();
    if (!result) thread_.join();
    return result;
  }

  // ---- CaptureDesktop ----
  std::optional<ScreenPoint> cursor() override {
    const auto pointer = x11::owned(xcb_query_pointer_reply(c_.get(), xcb_query_pointer(c_.get(), screen_->root), nullptr));
    if (!pointer || !pointer->same_screen) return std::nullopt;
    return on_monitor(pointer->root_x, pointer->root_y);
  }

  bool arm_timer(std::chrono::milliseconds after) override {
    worker_.arm(flush_timer_, after);
    timer_set_ = true;
    return true;
  }

  // Every submission disarms: a system call only when the timer is set.
  void disarm_timer() override {
    if (!timer_set_) return;
    worker_.disarm(flush_timer_);
    timer_set_ = false;
  }

  bool grab() override {
    const auto pointer = x11::owned(xcb_query_pointer_reply(c_.get(), xcb_query_pointer(c_.get(), screen_->root), nullptr));
    if (!pointer) return false;
    grab_x_ = pointer->root_x;
    grab_y_ = pointer->root_y;
    if (!grab_keyboards() || !grab_pointers()) {
      ungrab();
      return false;
    }
    grabbed_ = true;
    return true;
  }

  void ungrab() override {
    const bool slaves = !slave_grabs_.empty();
    put_slaves_where_masters_are();
    for (const auto id : slave_grabs_) xcb_input_xi_ungrab_device(c_.get(), XCB_CURRENT_TIME, id);
    for (const auto id : master_grabs_) xcb_input_xi_ungrab_device(c_.get(), XCB_CURRENT_TIME, id);
    slave_grabs_.clear();
    master_grabs_.clear();
    if (grab_window_ != XCB_NONE) xcb_ungrab_pointer(c_.get(), XCB_CURRENT_TIME);
    drop_grab_window();
    grabbed_ = false;
    if (slaves) release_what_only_masters_hold();
    xcb_flush(c_.get());
  }

  void pass_on(const RawInput& record) override {
    if (!xtest_) return;
    switch (record.kind) {
      case RawInput::Kind::KeyPress:
      case RawInput::Kind::KeyRelease:
        if (const auto keycode = x11::x_keycode(record.code))
          fake(record.kind == RawInput::Kind::KeyPress ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode);
        break;
      case RawInput::Kind::ButtonPress:
      case RawInput::Kind::ButtonRelease:
        if (const auto button = x11::x_button(record.code))
          fake(record.kind == RawInput::Kind::ButtonPress ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, *button);
        break;
      case RawInput::Kind::Wheel:
        for (const auto& [clicks, vertical] :
             {std::pair{record.wheel_vertical, true}, std::pair{record.wheel_horizontal, false}}) {
          const std::uint8_t button = x11::x_wheel_button(vertical, clicks > 0);
          for (int i = 0; i < (clicks > 0 ? clicks : -clicks); ++i) {
            fake(XCB_BUTTON_PRESS, button);
            fake(XCB_BUTTON_RELEASE, button);
          }
        }
        break;
      case RawInput::Kind::Motion: return;
    }
    xcb_flush(c_.get());
  }

  void wake() override {
    resync_.store(true);
    (void)worker_.wake();
  }

 private:
  ScreenPoint on_monitor(std::int32_t root_x, std::int32_t root_y) const {
    return ScreenPoint{root_x - monitor_.x, root_y - monitor_.y};
  }

  // The physical slaves attached to a master of `master_type`, absolute
  // pointers left out.
  std::vector<std::uint16_t> physical_slaves(std::uint16_t slave_type) const {
    std::vector<std::uint16_t> out;
    for (const auto& [id, kind] : devices_)
      if (kind.type == slave_type && !kind.xtest && !kind.absolute) out.push_back(id);
    return out;
  }
  std::vector<std::uint16_t> masters(std::uint16_t master_type) const {
    std::vector<std::uint16_t> out;
    for (const auto& [id, kind] : devices_)
      if (kind.type == master_type) out.push_back(id);
    return out;
  }

  bool xi_grab(std::uint16_t device, std::uint32_t mask) {
    const auto reply = x11::owned(xcb_input_xi_grab_device_reply(
        c_.get(),
        xcb_input_xi_grab_device(c_.get(), screen_->root, XCB_CURRENT_TIME, XCB_NONE, device,
                                 XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                 XCB_INPUT_GRAB_OWNER_NO_OWNER, 1, &mask),
        nullptr));
    return reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
  }

  // Every physical device of one type, all or none: a refusal ungrabs the
  // ones already taken. False too when there is no such device.
  bool grab_every_slave(std::uint16_t type, std::uint32_t mask) {
    std::vector<std::uint16_t> taken;
    for (const auto id : physical_slaves(type)) {
      if (!xi_grab(id, mask)) {
        for (const auto t : taken) xcb_input_xi_ungrab_device(c_.get(), XCB_CURRENT_TIME, t);
        return false;
      }
      taken.push_back(id);
    }
    slave_grabs_.insert(slave_grabs_.end(), taken.begin(), taken.end());
    return !taken.empty();
  }

  // Every physical keyboard, else the master keyboards.
  bool grab_keyboards() {
    if (grab_every_slave(XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD, KEYBOARD_GRAB_MASK)) return true;
    for (const auto id : masters(XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD)) {
      if (!xi_grab(id, KEYBOARD_GRAB_MASK)) return false;
      master_grabs_.push_back(id);
    }
    return !master_grabs_.empty();
  }

  // Every physical relative pointer, else the master pointer held in place
  // by a core grab confined to a 1×1 window at the cursor.
  bool grab_pointers() {
    if (grab_every_slave(XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER, POINTER_GRAB_MASK)) return true;
    grab_window_ = xcb_generate_id(c_.get());
    const std::uint32_t values[] = {1};  // override-redirect
    xcb_create_window(c_.get(), XCB_COPY_FROM_PARENT, grab_window_, screen_->root, grab_x_, grab_y_, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_.get(), grab_window_);
    const auto pointer_grab = x11::owned(xcb_grab_pointer_reply(
        c_.get(),
        xcb_grab_pointer(c_.get(), 0, grab_window_, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, grab_window_,
                         XCB_NONE, XCB_CURRENT_TIME),
        nullptr));
    if (!pointer_grab || pointer_grab->status != XCB_GRAB_STATUS_SUCCESS) {
      drop_grab_window();
      return false;
    }
    return true;
  }

  std::optional<DeviceState> device_state(std::uint16_t device) {
    const auto reply = x11::owned(
        xcb_input_query_device_state_reply(c_.get(), xcb_input_query_device_state(c_.get(), device), nullptr));
    if (!reply) return std::nullopt;
    DeviceState state;
    const auto* at = reinterpret_cast<const std::uint8_t*>(reply.get() + 1);
    const auto* end = reinterpret_cast<const std::uint8_t*>(reply.get() + 1) + reply->length * 4;
    for (int i = 0; i < reply->num_classes && at + 2 <= end; ++i) {
      const std::uint8_t cls = at[0], len = at[1];
      if (len < 2 || at + len > end) break;
      if ((cls == XCB_INPUT_INPUT_CLASS_KEY || cls == XCB_INPUT_INPUT_CLASS_BUTTON) && len >= 36)
        std::memcpy(cls == XCB_INPUT_INPUT_CLASS_KEY ? state.keys : state.buttons, at + 4, 32);
      at += len;
    }
    return state;
  }

  // While grabbed a slave floats and only a floating slave can be warped.
  void put_slaves_where_masters_are() {
    for (const auto id : slave_grabs_) {
      const auto found = devices_.find(id);
      if (found == devices_.end() || found->second.type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER) continue;
      const auto master = x11::owned(xcb_input_xi_query_pointer_reply(
          c_.get(), xcb_input_xi_query_pointer(c_.get(), screen_->root, found->second.attachment), nullptr));
      if (!master) continue;
      xcb_input_xi_warp_pointer(c_.get(), XCB_NONE, screen_->root, 0, 0, 0, 0, master->root_x, master->root_y, id);
    }
  }

  // Releases, through XTest, every key and button a master holds that none
  // of its slaves holds any more: released while its slave was grabbed.
  void release_what_only_masters_hold() {
    if (!xtest_) return;
    for (const auto master : masters(XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD)) {
      const auto keymap = x11::owned(xcb_query_keymap_reply(c_.get(), xcb_query_keymap(c_.get()), nullptr));
      if (!keymap) return;
      std::uint8_t held[32];
      std::memcpy(held, keymap->keys, 32);
      for (const auto& [id, kind] : devices_) {
        if (kind.type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD || kind.attachment != master) continue;
        const auto state = device_state(id);
        if (!state) return;  // unsure: leave the master as it is
        for (int i = 0; i < 32; ++i) held[i] &= static_cast<std::uint8_t>(~state->keys[i]);
      }
      for (int code = 8; code < 256; ++code)
        if (held[code / 8] & (1u << (code % 8)))
          xcb_test_fake_input(c_.get(), XCB_KEY_RELEASE, static_cast<std::uint8_t>(code), XCB_CURRENT_TIME,
                              XCB_NONE, 0, 0, 0);
      break;  // core requests speak for the first master only
    }
    for (const auto master : masters(XCB_INPUT_DEVICE_TYPE_MASTER_POINTER)) {
      const auto pointer = x11::owned(xcb_input_xi_query_pointer_reply(
          c_.get(), xcb_input_xi_query_pointer(c_.get(), screen_->root, master), nullptr));
      if (!pointer) return;
      std::uint8_t held[32] = {};
      const int words = std::min<int>(xcb_input_xi_query_pointer_buttons_length(pointer.get()), 8);
      std::memcpy(held, xcb_input_xi_query_pointer_buttons(pointer.get()), static_cast<std::size_t>(words) * 4);
      for (const auto& [id, kind] : devices_) {
        if (kind.type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER || kind.attachment != master) continue;
        const auto state = device_state(id);
        if (!state) return;
        for (int i = 0; i < 32; ++i) held[i] &= static_cast<std::uint8_t>(~state->buttons[i]);
      }
      for (int button = 1; button < 256; ++button)
        if (held[button / 8] & (1u << (button % 8)))
          xcb_test_fake_input(c_.get(), XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(button), XCB_CURRENT_TIME,
                              XCB_NONE, 0, 0, 0);
      break;
    }
  }

  // Hands a held raw motion on; without its pointer motion the sink asks
  // for the pointer itself.
  void release_held() {
    if (!held_) return;
    const RawInput record = *held_;
    held_.reset();
    sink_->on_raw(record);
  }

  void fake(std::uint8_t type, std::uint8_t detail) {
    xcb_test_fake_input(c_.get(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  void drop_grab_window() {
    if (grab_window_ == XCB_NONE) return;
    xcb_destroy_window(c_.get(), grab_window_);
    grab_window_ = XCB_NONE;
    xcb_flush(c_.get());
  }

  VoidResult setup() {
    auto display = WF_TRY(x11::open_input_display());
    c_ = std::move(display.connection);
    screen_ = display.screen;
    const auto* xi = xcb_get_extension_data(c_.get(), &xcb_input_id);
    if (!xi || !xi->present) return fail(UserErrorKind::Permission, "the X display has no XInput extension");
    xi_opcode_ = xi->major_opcode;
    const auto version = x11::owned(
        xcb_input_xi_query_version_reply(c_.get(), xcb_input_xi_query_version(c_.get(), 2, 2), nullptr));
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 2))
      return fail(UserErrorKind::Permission, "the X display lacks XInput 2.2");
    randr_ = x11::randr_monitors_available(c_.get());
    if (randr_) {
      const auto* rr = xcb_get_extension_data(c_.get(), &xcb_randr_id);
      randr_event_base_ = rr->first_event;
      xcb_randr_select_input(c_.get(), screen_->root,
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    xtest_atom_ = intern("XTEST Device");
    const auto* xtest = xcb_get_extension_data(c_.get(), &xcb_test_id);
    xtest_ = xtest && xtest->present;
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } masters{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
              XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_MOTION |
                  XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                  XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS |
                  XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE},
        all{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
    for (auto* selection : {&masters, &all}) {
      xcb_generic_error_t* error = xcb_request_check(
          c_.get(), xcb_input_xi_select_events_checked(c_.get(), screen_->root, 1, &selection->head));
      if (error != nullptr) {
        std::free(error);
        return fail(UserErrorKind::Permission, "the X display refused the raw input selection");
      }
    }
    read_devices();
    monitor_ = x11::primary_monitor(c_.get(), screen_, randr_);
    return {};
  }

  xcb_atom_t intern(const char* name) {
    const auto atom = x11::owned(
        xcb_intern_atom_reply(c_.get(), xcb_intern_atom(c_.get(), 1, std::strlen(name), name), nullptr));
    return atom ? atom->atom : XCB_NONE;
  }

  void read_devices() {
    devices_.clear();
    const auto reply = x11::owned(
        xcb_input_xi_query_device_reply(c_.get(), xcb_input_xi_query_device(c_.get(), XCB_INPUT_DEVICE_ALL), nullptr));
    if (!reply) return;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
      DeviceKind kind;
      kind.type = it.data->type;
      kind.attachment = it.data->attachment;
      for (auto cls = xcb_input_xi_device_info_classes_iterator(it.data); cls.rem; xcb_input_device_class_next(&cls)) {
        if (cls.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_VALUATOR) continue;
        const auto* valuator = reinterpret_cast<const xcb_input_valuator_class_t*>(cls.data);
        if (valuator->number <= 1 && valuator->mode == XCB_INPUT_VALUATOR_MODE_ABSOLUTE) kind.absolute = true;
      }
      if (xtest_atom_ != XCB_NONE) {
        const auto property = x11::owned(xcb_input_xi_get_property_reply(
            c_.get(), xcb_input_xi_get_property(c_.get(), it.data->deviceid, 0, xtest_atom_, XCB_ATOM_ANY, 0, 1),
            nullptr));
        if (property && property->num_items > 0 && property->type != XCB_NONE) {
          const auto* data = static_cast<const std::uint8_t*>(xcb_input_xi_get_property_items(property.get()));
          kind.xtest = data != nullptr && data[0] != 0;
        }
      }
      devices_[it.data->deviceid] = kind;
    }
  }

  // Puts an X key or button record's keycode or button number into the
  // program's codes: a wheel button's press becomes one Wheel click, its
  // release nothing. False for a record that carries nothing.
  static bool to_codes(RawInput& record, std::uint32_t detail) {
    switch (record.kind) {
      case RawInput::Kind::Motion:
      case RawInput::Kind::Wheel: return true;
      case RawInput::Kind::KeyPress:
      case RawInput::Kind::KeyRelease:
        if (const auto code = x11::key_from_x(detail)) {
          record.code = *code;
          return true;
        }
        return false;
      case RawInput::Kind::ButtonPress:
      case RawInput::Kind::ButtonRelease:
        if (const auto click = x11::wheel_click_from_x(detail)) {
          if (record.kind == RawInput::Kind::ButtonRelease) return false;
          record.kind = RawInput::Kind::Wheel;
          record.wheel_vertical = click->vertical;
          record.wheel_horizontal = click->horizontal;
          return true;
        }
        if (const auto code = x11::button_from_x(detail)) {
          record.code = *code;
          return true;
        }
        return false;
    }
    return false;
  }

  void handle_raw(const xcb_ge_generic_event_t* ge) {
    const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(ge);
    RawInput record;
    switch (ge->event_type) {
      case XCB_INPUT_RAW_MOTION: record.kind = RawInput::Kind::Motion; break;
      case XCB_INPUT_RAW_BUTTON_PRESS: record.kind = RawInput::Kind::ButtonPress; break;
      case XCB_INPUT_RAW_BUTTON_RELEASE: record.kind = RawInput::Kind::ButtonRelease; break;
      case XCB_INPUT_RAW_KEY_PRESS: record.kind = RawInput::Kind::KeyPress; break;
      case XCB_INPUT_RAW_KEY_RELEASE: record.kind = RawInput::Kind::KeyRelease; break;
      default: return;
    }
    const auto found = devices_.find(raw->sourceid);
    if (found != devices_.end()) {
      record.injected = found->second.xtest;
      record.absolute = found->second.absolute;
    }
    if (!to_codes(record, raw->detail)) return;
    if (record.kind == RawInput::Kind::Motion) {
      const std::uint32_t* mask = xcb_input_raw_button_press_valuator_mask(raw);
      const xcb_input_fp3232_t* values = xcb_input_raw_button_press_axisvalues_raw(raw);
      int index = 0;
      double dx = 0, dy = 0;
      for (int axis = 0; axis < raw->valuators_len * 32; ++axis) {
        if (!(mask[axis / 32] & (1u << (axis % 32)))) continue;
        const double v = values[index].integral + values[index].frac / 4294967296.0;
        if (axis == 0) dx = v;
        else if (axis == 1) dy = v;
        ++index;
      }
      // Whole pixels go out; fractions are kept for the next event.
      rest_x_ += dx;
      rest_y_ += dy;
      record.dx = static_cast<std::int32_t>(std::trunc(rest_x_));
      record.dy = static_cast<std::int32_t>(std::trunc(rest_y_));
      rest_x_ -= record.dx;
      rest_y_ -= record.dy;
      if (!record.injected && !record.absolute && (record.dx != 0 || record.dy != 0)) {
        if (grabbed_) {
          record.at = on_monitor(grab_x_, grab_y_);
        } else {
          held_ = record;
          held_device_ = raw->deviceid;
          held_time_ = raw->time;
          return;
        }
      }
    }
    sink_->on_raw(record);
  }

  // A device event of a grab: only the keyboard's own repeats matter (raw
  // events bring every real press and release).
  void handle_grabbed(const xcb_ge_generic_event_t* ge) {
    if (ge->event_type != XCB_INPUT_KEY_PRESS) return;
    const auto* key = reinterpret_cast<const xcb_input_key_press_event_t*>(ge);
    if (!(key->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT)) return;
    RawInput record;
    record.kind = RawInput::Kind::KeyPress;
    record.repeat = true;
    if (!to_codes(record, key->detail)) return;
    const auto found = devices_.find(key->sourceid);
    if (found != devices_.end()) record.injected = found->second.xtest;
    sink_->on_raw(record);
  }

  // The pointer motion on the root: the position for the raw motion held
  // before it.
  void handle_motion(const xcb_ge_generic_event_t* ge) {
    const auto* motion = reinterpret_cast<const xcb_input_motion_event_t*>(ge);
    if (!held_) return;
    if (motion->deviceid != held_device_ || motion->time != held_time_ || motion->root != screen_->root) {
      release_held();
      return;
    }
    held_->at = on_monitor(motion->root_x >> 16, motion->root_y >> 16);
    release_held();
  }

  void handle(xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_GE_GENERIC) {
      const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
      if (ge->extension != xi_opcode_) return;
      if (ge->event_type == XCB_INPUT_MOTION) {
        handle_motion(ge);
        return;
      }
      if (ge->event_type == XCB_INPUT_KEY_PRESS || ge->event_type == XCB_INPUT_KEY_RELEASE ||
          ge->event_type == XCB_INPUT_BUTTON_PRESS || ge->event_type == XCB_INPUT_BUTTON_RELEASE) {
        release_held();
        handle_grabbed(ge);
        return;
      }
      release_held();
      if (ge->event_type == XCB_INPUT_HIERARCHY) read_devices();
      else handle_raw(ge);
      return;
    }
    release_held();
    if (randr_ && type == randr_event_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
      monitor_ = x11::primary_monitor(c_.get(), screen_, randr_);
      sink_->on_screen(ScreenSize{monitor_.width, monitor_.height});
    } else if (randr_ && type == randr_event_base_ + XCB_RANDR_NOTIFY) {
      monitor_ = x11::primary_monitor(c_.get(), screen_, randr_);
      sink_->on_screen(ScreenSize{monitor_.width, monitor_.height});
    }
  }

  void run(std::promise<VoidResult>& started) {
    if (auto set_up = setup(); !set_up) {
      started.set_value(set_up);
      return;
    }
    sink_->on_started(*this, ScreenSize{monitor_.width, monitor_.height});
    started.set_value({});
    // The loop takes the connection's events in as it settles.
    worker_.watch(xcb_get_file_descriptor(c_.get()), [] {});
    worker_.run();
    sink_->on_stopping();
    if (grabbed_ || grab_window_ != XCB_NONE) ungrab();
    xcb_flush(c_.get());
    c_.reset();
  }

  // Before each wait: every event xcb holds; false once the display is gone.
  bool settle() {
    for (;;) {
      while (const x11::Event event{xcb_poll_for_event(c_.get())}) handle(event.get());
      if (!held_) break;
      // Its pointer motion did not come with it: it went elsewhere. The
      // sink then asks for the pointer, and the reply may bring events.
      release_held();
    }
    if (xcb_connection_has_error(c_.get())) return false;
    xcb_flush(c_.get());
    return true;
  }

  std::shared_ptr<CaptureSink> sink_;
  std::thread thread_;
  std::atomic<bool> resync_{false};
  x11::Worker worker_;
  x11::Worker::Timer flush_timer_ = 0;
  bool timer_set_ = false;  // capture thread only
  x11::Connection c_;
  xcb_screen_t* screen_ = nullptr;
  std::uint8_t xi_opcode_ = 0;
  bool randr_ = false;
  std::uint8_t randr_event_base_ = 0;
  xcb_atom_t xtest_atom_ = XCB_NONE;
  x11::Monitor monitor_;
  std::unordered_map<std::uint16_t, DeviceKind> devices_;
  bool xtest_ = false;
  bool grabbed_ = false;
  std::vector<std::uint16_t> slave_grabs_, master_grabs_;  // XI2 grabs held
  xcb_window_t grab_window_ = XCB_NONE;                    // the core pointer grab's, when one is held
  std::int32_t grab_x_ = 0, grab_y_ = 0;                   // root coordinates of the pointer at the grab
  double rest_x_ = 0, rest_y_ = 0;
  std::optional<RawInput> held_;  // a raw motion waiting for its pointer motion
  std::uint16_t held_device_ = 0;
  xcb_timestamp_t held_time_ = 0;
};

}  // namespace

Result<std::unique_ptr<CaptureThread>> start_x11_capture(std::shared_ptr<CaptureSink> sink) {
  auto capture = std::make_unique<X11Capture>(std::move(sink));
  WF_TRY(capture->start());
  return capture;
}

}  // namespace platform
