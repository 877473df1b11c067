// The portable capture core: fed raw records by the desktop's capture thread
// (platform/input_capture.hpp), it translates buttons, wheels and keys,
// coalesces motion, watches for the release chord Ctrl+Alt+Shift+Esc and puts
// captured input on the capture queue, stamped with the shared generation.
// Local input is taken from the desktop by a grab while the controller task
// wants it; input counts as captured only once the grab is confirmed.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "input/crossing.hpp"
#include "platform/input_capture.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/watch.hpp"

namespace input::capture {

inline constexpr std::size_t CAPTURE_QUEUE_CAPACITY = 512;
// Motion is submitted at most once per this interval (at once near an edge).
inline constexpr auto MOTION_INTERVAL = std::chrono::milliseconds(8);
// Motion left pending is submitted by a timer after this long.
inline constexpr auto FLUSH_DELAY = std::chrono::milliseconds(10);
// A wheel click, in wire units.
inline constexpr std::int16_t WHEEL_CLICK = 120;

// Held modifiers, one bit per key.
inline constexpr std::uint8_t LEFT_CTRL = 0x01, RIGHT_CTRL = 0x02, LEFT_ALT = 0x04, RIGHT_ALT = 0x08,
                              LEFT_SHIFT = 0x10, RIGHT_SHIFT = 0x20;

struct Motion {
  std::int32_t x = 0, y = 0;    // the cursor when the motion was read
  std::int32_t dx = 0, dy = 0;  // raw motion summed since the last submission
  bool operator==(const Motion&) const = default;
};
struct Button {
  std::uint8_t button = 0;  // 1 left, 2 right, 3 middle, 4 X1, 5 X2
  bool down = false;
  bool operator==(const Button&) const = default;
};
struct Wheel {
  std::int16_t vertical = 0;
  std::int16_t horizontal = 0;
  bool operator==(const Wheel&) const = default;
};
struct Key {
  bool extended = false;
  bool down = false;
  std::uint16_t scan = 0;
  bool operator==(const Key&) const = default;
};
struct Release {
  bool operator==(const Release&) const = default;
};
using InputEvent = std::variant<Motion, Button, Wheel, Key, Release>;

struct CapturedInput {
  runtime::TimePoint at{};
  std::uint64_t generation = 0;
  InputEvent event;
  bool capturing = false;
};

// The state of one running capture, shared between the capture thread (as
// its sink) and the controller task.
class CaptureContext final : public platform::CaptureSink {
 public:
  CaptureContext(runtime::Clock& clock, std::shared_ptr<std::atomic<std::uint64_t>> generation,
                 runtime::Sender<CapturedInput> events);

  // Ends local capture at once: the generation moves on, the grab is given
  // back and the release signal counts up. Any thread.
  void release_capture();
  // The controller task's switch. A change counts in release_count and makes
  // the capture thread grab or ungrab. Returns the previous value.
  bool set_capturing(bool on);
  // What the controller task asked for, and whether the grab holds it.
  bool capturing_wanted() const { return capturing_.load(); }
  bool grabbed() const { return grabbed_.load(); }
  std::uint64_t release_count() const { return release_count_.load(); }
  std::uint8_t modifiers() const { return modifiers_.load(); }
  runtime::WatchReceiver<std::uint64_t> subscribe_release() const { return release_signal_.subscribe(); }
  // The primary monitor and the cursor as last read on the capture thread.
  std::optional<ScreenSize> screen() const;
  std::optional<ScreenPoint> cursor() const;

  // ---- platform::CaptureSink (capture thread) ----
  void on_started(platform::CaptureDesktop& desktop, std::optional<ScreenSize> screen) override;
  void on_raw(const platform::RawInput& record) override;
  void on_timer() override;
  void on_resync() override;
  void on_screen(std::optional<ScreenSize> screen) override;
  void on_stopping() override;

 private:
  struct Snapshot {
    std::uint64_t generation = 0;
    std::uint64_t release_count = 0;
    bool capturing = false;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() const;
  void recheck(const Snapshot& now_seen);
  bool submit(InputEvent event, const Snapshot& snap);
  bool flush_pending_motion(bool release_on_loss);
  void arm_flush_timer();
  void on_motion(const platform::RawInput& record);
  void on_button(const platform::RawInput& record);
  void on_key(const platform::RawInput& record);
  void on_wheel(const platform::RawInput& record);
  // The grab holds a key or button record the capture did not take: it goes
  // to the local desktop. Releases of what went there follow it.
  void pass_on_if_held(const platform::RawInput& record, bool taken);
  void wake();

  runtime::Clock& clock_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  runtime::Sender<CapturedInput> events_;
  runtime::WatchSender<std::uint64_t> release_signal_;
  std::atomic<std::uint64_t> release_count_{0};
  std::atomic<bool> capturing_{false};
  std::atomic<bool> grabbed_{false};
  std::atomic<std::uint8_t> modifiers_{0};
  std::atomic<platform::CaptureDesktop*> desktop_{nullptr};
  std::atomic<std::int64_t> screen_{0};  // width << 32 | height, 0: none
  std::atomic<std::int64_t> cursor_{0};
  std::atomic<bool> cursor_known_{false};

  // Motion gathered and not yet queued (capture thread only).
  runtime::TimePoint last_flush_{};
  std::int32_t cursor_x_ = 0, cursor_y_ = 0;
  Snapshot seen_{1, 0, false};
  std::int32_t pending_dx_ = 0, pending_dy_ = 0;
  bool timer_armed_ = false;
  // Keys and buttons whose press was handed on to the local desktop and not
  // yet released (capture thread only).
  std::bitset<platform::input_code::CODE_COUNT> passed_keys_, passed_buttons_;
};

// Starts the capture thread for a context; the desktop's start function.
using CaptureBackend =
    std::function<Result<std::unique_ptr<platform::CaptureThread>>(std::shared_ptr<platform::CaptureSink>)>;

// One running capture, owned by the controller task. Destroying it stops the
// capture: it stops wanting capture (without moving the generation), ends and
// joins the thread, and frees the process's one capture place.
class CaptureHandle {
 public:
  CaptureHandle(std::shared_ptr<CaptureContext> context, runtime::Receiver<CapturedInput> events,
                std::unique_ptr<platform::CaptureThread> thread);
  ~CaptureHandle();
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;

  CaptureContext& context() { return *context_; }
  runtime::Receiver<CapturedInput>& events() { return events_; }

 private:
  std::shared_ptr<CaptureContext> context_;
  runtime::Receiver<CapturedInput> events_;
  std::unique_ptr<platform::CaptureThread> thread_;
};

// Starts a capture with the shared generation counter. Only one runs in the
// process: a second start fails with State, "input capture already running".
Result<std::unique_ptr<CaptureHandle>> start_input_capture(
    runtime::Clock& clock, std::shared_ptr<std::atomic<std::uint64_t>> generation, const CaptureBackend& backend);

}  // namespace input::capture
