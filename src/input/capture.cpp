#include "input/capture.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "input/keymap.hpp"

namespace input::capture {
namespace {

using platform::RawInput;

// evdev codes of the keys the release chord watches.
constexpr std::uint16_t EV_ESC = 1, EV_LEFTCTRL = 29, EV_LEFTSHIFT = 42, EV_RIGHTSHIFT = 54, EV_LEFTALT = 56,
                        EV_RIGHTCTRL = 97, EV_RIGHTALT = 100;
constexpr std::int32_t EDGE_BAND = 5;

std::uint8_t modifier_bit(std::uint16_t evdev) {
  switch (evdev) {
    case EV_LEFTCTRL: return LEFT_CTRL;
    case EV_RIGHTCTRL: return RIGHT_CTRL;
    case EV_LEFTALT: return LEFT_ALT;
    case EV_RIGHTALT: return RIGHT_ALT;
    case EV_LEFTSHIFT: return LEFT_SHIFT;
    case EV_RIGHTSHIFT: return RIGHT_SHIFT;
    default: return 0;
  }
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::int64_t pack(std::int32_t a, std::int32_t b) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
                                   static_cast<std::uint32_t>(b));
}
std::pair<std::int32_t, std::int32_t> unpack(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(u >> 32)),
          static_cast<std::int32_t>(static_cast<std::uint32_t>(u))};
}

// The process's one capture place.
std::mutex g_slot_mutex;
bool g_slot_taken = false;

}  // namespace

std::uint8_t wire_button_from_x(std::uint32_t x_button) noexcept {
  switch (x_button) {
    case 1: return 1;
    case 3: return 2;
    case 2: return 3;
    case 8: return 4;
    case 9: return 5;
    default: return 0;
  }
}

std::uint8_t x_button_from_wire(std::uint8_t button) noexcept {
  switch (button) {
    case 1: return 1;
    case 2: return 3;
    case 3: return 2;
    case 4: return 8;
    case 5: return 9;
    default: return 0;
  }
}

CaptureContext::CaptureContext(runtime::Clock& clock, std::shared_ptr<std::atomic<std::uint64_t>> generation,
                               runtime::Sender<CapturedInput> events)
    : clock_(clock),
      generation_(std::move(generation)),
      events_(std::move(events)),
      release_signal_(runtime::watch<std::uint64_t>(0).first),
      last_flush_(clock.now() - MOTION_INTERVAL) {}

std::optional<ScreenSize> CaptureContext::screen() const {
  const std::int64_t v = screen_.load();
  if (v == 0) return std::nullopt;
  const auto [w, h] = unpack(v);
  return ScreenSize{w, h};
}

std::optional<ScreenPoint> CaptureContext::cursor() const {
  if (!cursor_known_.load()) return std::nullopt;
  const auto [x, y] = unpack(cursor_.load());
  return ScreenPoint{x, y};
}

void CaptureContext::wake() {
  if (auto* desktop = desktop_.load()) desktop->wake();
}

void CaptureContext::release_capture() {
  generation_->fetch_add(1);
  capturing_.store(false);
  release_count_.fetch_add(1);
  release_signal_.send_if_modified([](std::uint64_t& v) {
    ++v;
    return true;
  });
  wake();
}

bool CaptureContext::set_capturing(bool on) {
  const bool was = capturing_.exchange(on);
  if (was != on) {
    release_count_.fetch_add(1);
    wake();
  }
  return was;
}

CaptureContext::Snapshot CaptureContext::snapshot() const {
  return Snapshot{generation_->load(), release_count_.load(), capturing_.load() && grabbed_.load()};
}

void CaptureContext::recheck(const Snapshot& snap) {
  if (snap == seen_) return;
  pending_dx_ = pending_dy_ = 0;
  last_flush_ = clock_.now() - MOTION_INTERVAL;
  seen_ = snap;
}

bool CaptureContext::submit(InputEvent event, const Snapshot& snap) {
  if (snap.generation != generation_->load()) return false;
  const bool motion = std::holds_alternative<Motion>(event);
  auto sent = events_.try_send(CapturedInput{clock_.now(), snap.generation, std::move(event), snap.capturing});
  if (sent) return true;
  if (sent.error().reason == runtime::SendFailure::Full && motion) return false;
  release_capture();
  return false;
}

void CaptureContext::arm_flush_timer() {
  auto* desktop = desktop_.load();
  if (desktop == nullptr || timer_armed_) return;
  timer_armed_ = true;
  if (!desktop->arm_timer(FLUSH_DELAY)) {
    timer_armed_ = false;
    release_capture();
  }
}

bool CaptureContext::flush_pending_motion(bool release_on_loss) {
  if (auto* desktop = desktop_.load()) desktop->disarm_timer();
  timer_armed_ = false;
  const Snapshot snap = snapshot();
  recheck(snap);
  if (pending_dx_ == 0 && pending_dy_ == 0) return true;
  last_flush_ = clock_.now();
  const std::int32_t dx = std::exchange(pending_dx_, 0);
  const std::int32_t dy = std::exchange(pending_dy_, 0);
  const bool sent = submit(Motion{cursor_x_, cursor_y_, dx, dy}, snap);
  if (!sent && generation_->load() == snap.generation) {
    if (release_on_loss) {
      release_capture();
    } else {
      pending_dx_ = saturating_add(pending_dx_, dx);
      pending_dy_ = saturating_add(pending_dy_, dy);
      arm_flush_timer();
    }
  }
  return sent;
}

void CaptureContext::on_started(platform::CaptureDesktop& desktop, std::optional<ScreenSize> screen) {
  desktop_.store(&desktop);
  on_screen(screen);
}

void CaptureContext::on_screen(std::optional<ScreenSize> screen) {
  screen_.store(screen && screen->width > 0 && screen->height > 0 ? pack(screen->width, screen->height) : 0);
}

void CaptureContext::on_stopping() {
  if (auto* desktop = desktop_.load()) {
    desktop->disarm_timer();
    if (grabbed_.exchange(false)) desktop->ungrab();
  }
  timer_armed_ = false;
  desktop_.store(nullptr);
}

void CaptureContext::on_timer() {
  timer_armed_ = false;
  (void)flush_pending_motion(false);
}

void CaptureContext::on_resync() {
  auto* desktop = desktop_.load();
  if (desktop == nullptr) return;
  desktop->disarm_timer();
  timer_armed_ = false;
  const bool want = capturing_.load();
  if (want && !grabbed_.load()) {
    if (desktop->grab()) {
      grabbed_.store(true);
      // A release may have come between the look and the grab.
      if (!capturing_.load()) {
        desktop->ungrab();
        grabbed_.store(false);
      }
    } else {
      release_capture();
    }
  } else if (!want && grabbed_.load()) {
    desktop->ungrab();
    grabbed_.store(false);
  }
  const Snapshot snap = snapshot();
  recheck(snap);
  if (pending_dx_ != 0 || pending_dy_ != 0) arm_flush_timer();
}

void CaptureContext::on_raw(const RawInput& record) {
  if (record.injected) return;  // injected input passes untouched, modifiers included
  switch (record.kind) {
    case RawInput::Kind::Motion: on_motion(record); break;
    case RawInput::Kind::ButtonPress:
    case RawInput::Kind::ButtonRelease: on_button(record); break;
    case RawInput::Kind::KeyPress:
    case RawInput::Kind::KeyRelease: on_key(record); break;
  }
}

void CaptureContext::on_motion(const RawInput& record) {
  if (record.absolute || (record.dx == 0 && record.dy == 0)) return;
  auto* desktop = desktop_.load();
  if (desktop == nullptr) return;
  const auto at = record.at ? record.at : desktop->cursor();
  if (!at) return;
  cursor_.store(pack(at->x, at->y));
  cursor_known_.store(true);
  const auto size = screen();
  const bool near_edge = size && (at->x < EDGE_BAND || at->y < EDGE_BAND || at->x >= size->width - EDGE_BAND ||
                                  at->y >= size->height - EDGE_BAND);
  const Snapshot snap = snapshot();
  recheck(snap);
  pending_dx_ = saturating_add(pending_dx_, record.dx);
  pending_dy_ = saturating_add(pending_dy_, record.dy);
  cursor_x_ = at->x;
  cursor_y_ = at->y;
  const auto now = clock_.now();
  if ((!snap.capturing && near_edge) || now - last_flush_ >= MOTION_INTERVAL) {
    last_flush_ = now;
    const std::int32_t dx = std::exchange(pending_dx_, 0);
    const std::int32_t dy = std::exchange(pending_dy_, 0);
    desktop->disarm_timer();
    timer_armed_ = false;
    if (!submit(Motion{at->x, at->y, dx, dy}, snap) && generation_->load() == snap.generation) {
      pending_dx_ = saturating_add(pending_dx_, dx);
      pending_dy_ = saturating_add(pending_dy_, dy);
    }
  }
  if (pending_dx_ != 0 || pending_dy_ != 0) arm_flush_timer();
}

void CaptureContext::on_button(const RawInput& record) {
  const bool down = record.kind == RawInput::Kind::ButtonPress;
  InputEvent event;
  switch (record.detail) {
    case 4:
    case 5:
    case 6:
    case 7: {
      if (!down) return;  // a wheel click is its press
      const std::int16_t sign = (record.detail == 4 || record.detail == 7) ? 1 : -1;
      const std::int16_t delta = static_cast<std::int16_t>(sign * WHEEL_CLICK);
      event = record.detail <= 5 ? Wheel{delta, 0} : Wheel{0, delta};
      break;
    }
    default: {
      const std::uint8_t button = wire_button_from_x(record.detail);
      if (button == 0) return;
      event = Button{button, down};
    }
  }
  const Snapshot snap = snapshot();
  if (!flush_pending_motion(true)) return;
  (void)submit(std::move(event), snap);
}

void CaptureContext::on_key(const RawInput& record) {
  if (record.detail < X_KEYCODE_OFFSET) return;
  const auto evdev = static_cast<std::uint16_t>(record.detail - X_KEYCODE_OFFSET);
  const bool down = record.kind == RawInput::Kind::KeyPress;
  if (record.repeat) {
    // The keyboard's own repeat of a held key: one more key-down for the
    // peer, only while its input is taken from this desktop.
    const Snapshot snap = snapshot();
    const auto key = scan_key_from_evdev(evdev);
    if (!snap.capturing || !key || !flush_pending_motion(true)) return;
    (void)submit(Key{key->extended, true, key->scan}, snap);
    return;
  }
  if (const std::uint8_t bit = modifier_bit(evdev)) {
    if (down) modifiers_.fetch_or(bit);
    else modifiers_.fetch_and(static_cast<std::uint8_t>(~bit));
  }
  const Snapshot snap = snapshot();
  const std::uint8_t held = modifiers_.load();
  if (down && evdev == EV_ESC && (held & (LEFT_CTRL | RIGHT_CTRL)) && (held & (LEFT_ALT | RIGHT_ALT)) &&
      (held & (LEFT_SHIFT | RIGHT_SHIFT))) {
    release_capture();
    (void)submit(Release{}, snapshot());
    return;
  }
  const auto key = scan_key_from_evdev(evdev);
  if (!key) return;
  if (!flush_pending_motion(true)) return;
  (void)submit(Key{key->extended, down, key->scan}, snap);
}

CaptureHandle::CaptureHandle(std::shared_ptr<CaptureContext> context, runtime::Receiver<CapturedInput> events,
                             std::unique_ptr<platform::CaptureThread> thread)
    : context_(std::move(context)), events_(std::move(events)), thread_(std::move(thread)) {}

CaptureHandle::~CaptureHandle() {
  (void)context_->set_capturing(false);
  thread_.reset();
  std::lock_guard lock(g_slot_mutex);
  g_slot_taken = false;
}

std::expected<std::unique_ptr<CaptureHandle>, std::string> start_input_capture(
    runtime::Clock& clock, std::shared_ptr<std::atomic<std::uint64_t>> generation, const CaptureBackend& backend) {
  auto [tx, rx] = runtime::channel<CapturedInput>(CAPTURE_QUEUE_CAPACITY);
  auto context = std::make_shared<CaptureContext>(clock, std::move(generation), std::move(tx));
  {
    std::lock_guard lock(g_slot_mutex);
    if (g_slot_taken) return std::unexpected(std::string("input capture already running"));
    g_slot_taken = true;
  }
  auto thread = backend ? backend(context) : std::unexpected(std::string("no input capture on this desktop"));
  if (!thread) {
    std::lock_guard lock(g_slot_mutex);
    g_slot_taken = false;
    return std::unexpected(thread.error());
  }
  return std::make_unique<CaptureHandle>(std::move(context), std::move(rx), std::move(*thread));
}

}  // namespace input::capture
