/*
 * Turns raw input records from a platform capture thread into wire input events queued for the
 * peer, and decides which records also go to the local desktop. The thread feeds CaptureContext
 * through on_started, on_raw, on_timer, on_resync and on_stopping. Relative motion is summed into
 * pending deltas and sent once per MOTION_INTERVAL, at once near a screen edge while not
 * capturing, or later from a desktop timer; buttons, wheels and keys are queued only after that
 * pending motion has gone out, so the order holds. A Snapshot of the shared generation, the
 * release count and the capture state goes with each submit: any change drops pending motion, and
 * an older generation is refused. start_input_capture allows one capture per process through a
 * mutex-guarded flag, which CaptureHandle's destructor clears.
 */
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
// Distance in pixels from any screen side that counts as near the edge; on a 1920-wide screen, x
// below 5 or from 1915 up is near.
constexpr std::int32_t EDGE_BAND = 5;

// Returns 0 for any key that is not one of the six modifiers, which on_key reads as "no modifier".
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

// Adds in 64 bits and clamps, so INT32_MAX + 1 stays INT32_MAX instead of wrapping to a negative
// delta.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Packs a pair into one 64-bit value so it fits in a single atomic: a in the high half, b in the
// low; (-1, 2) gives 0xFFFFFFFF00000002, and unpack returns exactly (-1, 2).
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
// Guarded by g_slot_mutex; set by start_input_capture and cleared by the handle's destructor or a
// failed start.
bool g_slot_taken = false;

}  // namespace

// last_flush_ starts one interval in the past, so the first motion is sent at once instead of
// waiting for the timer.
CaptureContext::CaptureContext(runtime::Clock& clock, std::shared_ptr<std::atomic<std::uint64_t>> generation,
                               runtime::Sender<CapturedInput> events)
    : clock_(clock),
      generation_(std::move(generation)),
      events_(std::move(events)),
      release_signal_(runtime::watch<std::uint64_t>(0).first),
      last_flush_(clock.now() - MOTION_INTERVAL) {}

std::optional<ScreenSize> CaptureContext::screen() const {
  const std::int64_t v = screen_.load();
  // 0 means no size: on_screen stores 0 for a missing or non-positive size, and a valid width
  // keeps the high half non-zero.
  if (v == 0) return std::nullopt;
  const auto [w, h] = unpack(v);
  return ScreenSize{w, h};
}

std::optional<ScreenPoint> CaptureContext::cursor() const {
  // A separate flag is needed because a packed (0, 0) is a real cursor position.
  if (!cursor_known_.load()) return std::nullopt;
  const auto [x, y] = unpack(cursor_.load());
  return ScreenPoint{x, y};
}

void CaptureContext::wake() {
  if (auto* desktop = desktop_.load()) desktop->wake();
}

// The generation bump makes submit refuse every snapshot taken earlier; the release count change
// makes the next recheck drop pending motion; watchers of release_signal_ see a new value.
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

// Returns the previous value; only a real change bumps release_count_ and wakes the desktop, so
// setting the same value twice keeps pending motion.
bool CaptureContext::set_capturing(bool on) {
  const bool was = capturing_.exchange(on);
  if (was != on) {
    release_count_.fetch_add(1);
    wake();
  }
  return was;
}

CaptureContext::Snapshot CaptureContext::snapshot() const {
  // Counts as capturing only while capture is wanted and the grab is held.
  return Snapshot{generation_->load(), release_count_.load(), capturing_.load() && grabbed_.load()};
}

void CaptureContext::recheck(const Snapshot& snap) {
  // Any change of generation, release count or capture state discards the summed motion and
  // rewinds last_flush_, so the next motion is sent at once.
  if (snap == seen_) return;
  pending_dx_ = pending_dy_ = 0;
  last_flush_ = clock_.now() - MOTION_INTERVAL;
  seen_ = snap;
}

bool CaptureContext::submit(InputEvent event, const Snapshot& snap) {
  // A snapshot from an older generation is refused without sending.
  if (snap.generation != generation_->load()) return false;
  const bool motion = std::holds_alternative<Motion>(event);
  auto sent = events_.try_send(CapturedInput{clock_.now(), snap.generation, std::move(event), snap.capturing});
  if (sent) return true;
  // A full queue loses only motion, which the caller keeps and retries; a full queue for any other
  // event, or any other failure, releases capture.
  if (sent.error().reason == runtime::SendFailure::Full && motion) return false;
  release_capture();
  return false;
}

void CaptureContext::arm_flush_timer() {
  auto* desktop = desktop_.load();
  // timer_armed_ keeps at most one timer pending; a failure to arm releases capture.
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
  // Nothing pending counts as success, so callers chaining "&& submit" still queue their event.
  if (pending_dx_ == 0 && pending_dy_ == 0) return true;
  last_flush_ = clock_.now();
  const std::int32_t dx = std::exchange(pending_dx_, 0);
  const std::int32_t dy = std::exchange(pending_dy_, 0);
  const bool sent = submit(Motion{cursor_x_, cursor_y_, dx, dy}, snap);
  // On loss in the same generation: key, button and wheel paths release capture, while the timer
  // path puts the deltas back and re-arms; after a generation change the deltas are dropped.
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

void CaptureContext::pass_on_if_held(const RawInput& record, bool taken) {
  auto* desktop = desktop_.load();
  // Codes from CODE_COUNT up are outside the passed-key bitsets and are ignored.
  if (desktop == nullptr || record.code >= platform::input_code::CODE_COUNT) return;
  const bool key = record.kind == RawInput::Kind::KeyPress || record.kind == RawInput::Kind::KeyRelease;
  const bool down = record.kind == RawInput::Kind::KeyPress || record.kind == RawInput::Kind::ButtonPress;
  auto& passed = key ? passed_keys_ : passed_buttons_;
  if (down) {
    // A press taken for the peer, or one the desktop is not grabbing, is not handed on; otherwise
    // it is marked so its release follows it.
    if (taken || !grabbed_.load()) return;
    passed.set(record.code);
    desktop->pass_on(record);
  } else if (passed.test(record.code)) {
    // Its press went to the local desktop: so does its release, grabbed or not.
    passed.reset(record.code);
    desktop->pass_on(record);
  } else if (!taken && grabbed_.load()) {
    // A release whose press was never handed on goes to the desktop only when untaken and grabbed.
    desktop->pass_on(record);
  }
}

void CaptureContext::on_stopping() {
  if (auto* desktop = desktop_.load()) {
    desktop->disarm_timer();
    // The exchange ungrabs only when the grab was actually held.
    if (grabbed_.exchange(false)) desktop->ungrab();
  }
  timer_armed_ = false;
  // Nothing handed on stays down on the local desktop once capture ends.
  if (auto* desktop = desktop_.load()) {
    // Synthesizes a release for every key and button handed on and still down.
    for (std::uint16_t code = 0; code < platform::input_code::CODE_COUNT; ++code) {
      if (passed_keys_.test(code)) desktop->pass_on(RawInput{RawInput::Kind::KeyRelease, false, false, 0, 0, code});
      if (passed_buttons_.test(code))
        desktop->pass_on(RawInput{RawInput::Kind::ButtonRelease, false, false, 0, 0, code});
    }
  }
  passed_keys_.reset();
  passed_buttons_.reset();
  // With no desktop, later timer, resync and input calls do nothing.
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
  // Grabs when capture is wanted and the grab is not held; a failed grab releases capture.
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
  // The timer was disarmed above, so leftover motion needs it again.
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
    case RawInput::Kind::Wheel: on_wheel(record); break;
  }
}

void CaptureContext::on_motion(const RawInput& record) {
  // Absolute and zero moves are ignored; the position comes from the record, or else from the
  // desktop's cursor.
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
  // If the last flush was 3 ms ago and the interval is longer, the deltas stay pending and the
  // timer is armed below.
  if ((!snap.capturing && near_edge) || now - last_flush_ >= MOTION_INTERVAL) {
    last_flush_ = now;
    const std::int32_t dx = std::exchange(pending_dx_, 0);
    const std::int32_t dy = std::exchange(pending_dy_, 0);
    desktop->disarm_timer();
    timer_armed_ = false;
    // Put back only while the generation is unchanged; a release drops them.
    if (!submit(Motion{at->x, at->y, dx, dy}, snap) && generation_->load() == snap.generation) {
      pending_dx_ = saturating_add(pending_dx_, dx);
      pending_dy_ = saturating_add(pending_dy_, dy);
    }
  }
  if (pending_dx_ != 0 || pending_dy_ != 0) arm_flush_timer();
}

void CaptureContext::on_button(const RawInput& record) {
  const bool down = record.kind == RawInput::Kind::ButtonPress;
  const std::uint8_t button = wire_button_from_evdev(record.code);
  // Buttons with no wire code are never queued, only handed on.
  if (button == 0) {
    pass_on_if_held(record, false);
    return;
  }
  // Taken only when queued while the peer has the input; anything else the
  // grab holds goes to the local desktop.
  const Snapshot snap = snapshot();
  // The snapshot is taken before the flush, and both go with the same one, so a change between
  // them makes submit refuse the button.
  const bool queued = flush_pending_motion(true) && submit(Button{button, down}, snap);
  pass_on_if_held(record, queued && snap.capturing);
}

void CaptureContext::on_wheel(const RawInput& record) {
  if (record.wheel_vertical == 0 && record.wheel_horizontal == 0) return;
  // Wire units, held to what the wire carries.
  const auto wire = [](std::int16_t clicks) {
    constexpr std::int32_t low = std::numeric_limits<std::int16_t>::min(),
                           high = std::numeric_limits<std::int16_t>::max();
    // Scaled in 32 bits, then clamped into the int16 the wire carries, so large click counts
    // saturate instead of wrapping.
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(clicks * WHEEL_CLICK, low, high));
  };
  const Snapshot snap = snapshot();
  const bool queued = flush_pending_motion(true) &&
                      submit(Wheel{wire(record.wheel_vertical), wire(record.wheel_horizontal)}, snap);
  // Clicks have no release to follow them: one not taken while grabbed goes
  // to the local desktop whole.
  auto* desktop = desktop_.load();
  if (desktop != nullptr && !(queued && snap.capturing) && grabbed_.load()) desktop->pass_on(record);
}

void CaptureContext::on_key(const RawInput& record) {
  const std::uint16_t evdev = record.code;
  const bool down = record.kind == RawInput::Kind::KeyPress;
  if (record.repeat) {
    // The keyboard's own repeat of a held key: one more key-down for the
    // peer, only while its input is taken from this desktop.
    const Snapshot snap = snapshot();
    const auto key = scan_key_from_evdev(evdev);
    // Only while capturing, only for keys in the table, and only after pending motion goes out.
    if (!snap.capturing || !key || !flush_pending_motion(true)) return;
    (void)submit(Key{key->extended, true, key->scan}, snap);
    return;
  }
  // Tracked before the chord check, so the press that completes the held set counts.
  if (const std::uint8_t bit = modifier_bit(evdev)) {
    if (down) modifiers_.fetch_or(bit);
    else modifiers_.fetch_and(static_cast<std::uint8_t>(~bit));
  }
  const Snapshot snap = snapshot();
  const std::uint8_t held = modifiers_.load();
  // Esc pressed while at least one Ctrl, one Alt and one Shift are held.
  if (down && evdev == EV_ESC && (held & (LEFT_CTRL | RIGHT_CTRL)) && (held & (LEFT_ALT | RIGHT_ALT)) &&
      (held & (LEFT_SHIFT | RIGHT_SHIFT))) {
    release_capture();
    (void)submit(Release{}, snapshot());
    // Swallowed when the peer had the input, as the grab does.
    pass_on_if_held(record, snap.capturing);
    return;
  }
  // A key without a row in the key table (media, browser, mail keys) is the
  // local desktop's; so is one that could not be queued.
  const auto key = scan_key_from_evdev(evdev);
  // Keys are queued only after pending motion is sent; a failed flush keeps the key local.
  const bool queued = key && flush_pending_motion(true) && submit(Key{key->extended, down, key->scan}, snap);
  pass_on_if_held(record, queued && snap.capturing);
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

Result<std::unique_ptr<CaptureHandle>> start_input_capture(
    runtime::Clock& clock, std::shared_ptr<std::atomic<std::uint64_t>> generation, const CaptureBackend& backend) {
  auto [tx, rx] = runtime::channel<CapturedInput>(CAPTURE_QUEUE_CAPACITY);
  auto context = std::make_shared<CaptureContext>(clock, std::move(generation), std::move(tx));
  {
    std::lock_guard lock(g_slot_mutex);
    // The slot is claimed before the backend runs; the failure returned here drops the new context
    // and both queue ends.
    if (g_slot_taken) return fail(UserErrorKind::State, "input capture already running");
    g_slot_taken = true;
  }
  auto thread = backend ? backend(context)
                        : Result<std::unique_ptr<platform::CaptureThread>>(
                              fail(UserErrorKind::Permission, "no input capture on this desktop"));
  // A missing backend or a failed start frees the slot again, so a later start can try.
  if (!thread) {
    std::lock_guard lock(g_slot_mutex);
    g_slot_taken = false;
    return fail(thread.error());
  }
  return std::make_unique<CaptureHandle>(std::move(context), std::move(rx), std::move(*thread));
}

}  // namespace input::capture
