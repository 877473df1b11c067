// The effects desktop's double: monitors and gates the test sets, an overlay
// that records what it is asked to do (timers, each presented rectangle with
// a digest and the count of non-zero pixels, hides, releases) and fails on
// demand, and a loop that serves wakes and the frame timer on real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/overlay.hpp"
#include "platform/system_state.hpp"

namespace platform::fake {

struct FakePresent {
  OverlayRect rect;
  std::uint64_t digest = 0;   // of the surface's pixels
  std::size_t non_zero = 0;   // pixels that are not 0
  std::vector<std::uint32_t> pixels;
};

class FakeWakeSignal final : public WakeSignal {
 public:
  bool raise() noexcept override;
  // Waits up to `limit` for a raise; true (and cleared) when there was one.
  bool wait(std::chrono::milliseconds limit);

  std::mutex lock;
  std::condition_variable changed;
  bool raised = false;
  std::uint64_t raises = 0;
  bool fail = false;
};

class FakeOverlay final : public Overlay {
 public:
  FakeOverlay();

  std::shared_ptr<WakeSignal> wake_signal() override { return wake; }
  VoidResult run(OverlayEvents& events) override;
  void quit() override { quitting = true; }
  bool set_timer(std::uint32_t period_ms) override;
  void kill_timer() override;
  std::optional<MonitorArea> monitor_area_at(std::int32_t x, std::int32_t y) override;
  bool compositing() override { return compositor; }
  std::span<std::uint32_t> surface(std::uint32_t width, std::uint32_t height) override;
  bool present(const OverlayRect& where) override;
  void hide() override;
  void release() override;

  // Set by the test.
  std::vector<MonitorArea> monitors;
  bool compositor = true;
  bool fail_surface = false, fail_present = false, fail_timer = false;
  std::function<void()> on_present;  // runs inside present (a test advances its clock here)
  bool record_presents = true;       // false: count them only (benchmarks)

  // Recorded. Only the loop's thread touches them while run() runs.
  std::shared_ptr<FakeWakeSignal> wake;
  std::uint32_t timer_period = 0;
  std::vector<std::uint32_t> timer_periods;  // every set_timer
  std::vector<FakePresent> presents;
  std::size_t present_count = 0;
  std::size_t hides = 0, releases = 0, surfaces_made = 0;
  bool shown = false;
  bool quitting = false;
  std::vector<std::uint32_t> pixels;
  std::uint32_t width = 0, height = 0;
};

class FakeSystemState final : public SystemState {
 public:
  AnimationGates read() override { return gates; }
  AnimationGates gates;
};

}  // namespace platform::fake
