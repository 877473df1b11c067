/*
 * Test doubles for the overlay. A wake flag is guarded by a mutex and condition variable. The
 * overlay's run loop fires on_timer at the set period and on_wake whenever the flag is raised,
 * until quit. surface() hands out a pixel buffer that present() copies and summarizes.
 */
#include "platform/fake/overlay.hpp"

namespace platform::fake {

bool FakeWakeSignal::raise() noexcept {
  std::lock_guard guard(lock);
  if (fail) return false;
  raised = true;
  ++raises;
  changed.notify_all();
  return true;
}

bool FakeWakeSignal::wait(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock);
  // The predicate catches a raise made before the wait began; clearing the flag lets one raise
  // satisfy one wait.
  changed.wait_for(guard, limit, [&] { return raised; });
  const bool was = raised;
  raised = false;
  return was;
}

FakeOverlay::FakeOverlay() : wake(std::make_shared<FakeWakeSignal>()) {}

VoidResult FakeOverlay::run(OverlayEvents& events) {
  auto next_tick = std::chrono::steady_clock::now();
  while (!quitting) {
    const auto now = std::chrono::steady_clock::now();
    if (timer_period != 0 && now >= next_tick) {
      // The next tick is counted from now, not from the missed one, so a late loop fires once
      // rather than catching up.
      next_tick = now + std::chrono::milliseconds(timer_period);
      events.on_timer();
      // Loops back so that quitting is rechecked before any wait.
      continue;
    }
    const auto limit = timer_period != 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now)
                                         : std::chrono::milliseconds(50);
    if (wake->wait(limit)) events.on_wake();
    // With no timer, next_tick follows the clock, so a timer set later fires on the loop's next
    // pass.
    if (timer_period == 0) next_tick = std::chrono::steady_clock::now();
  }
  return {};
}

bool FakeOverlay::set_timer(std::uint32_t period_ms) {
  if (fail_timer) return false;
  timer_period = period_ms;
  timer_periods.push_back(period_ms);
  return true;
}

void FakeOverlay::kill_timer() { timer_period = 0; }

std::optional<MonitorArea> FakeOverlay::monitor_area_at(std::int32_t x, std::int32_t y) {
  for (const auto& m : monitors) {
    // Half-open ranges summed in 64 bits so left + width cannot overflow; with left 1920 and width
    // 1920, x 3839 is inside and 3840 is not. The first matching monitor wins.
    if (x >= m.left && std::int64_t{x} < std::int64_t{m.left} + m.width && y >= m.top &&
        std::int64_t{y} < std::int64_t{m.top} + m.height)
      return m;
  }
  return std::nullopt;
}

std::span<std::uint32_t> FakeOverlay::surface(std::uint32_t w, std::uint32_t h) {
  if (fail_surface) return {};
  // Reuses the buffer with its old pixels when the size is unchanged; after release() the empty
  // buffer forces a fresh zeroed one.
  if (w != width || h != height || pixels.empty()) {
    pixels.assign(std::size_t{w} * h, 0);
    width = w;
    height = h;
    ++surfaces_made;
  }
  return pixels;
}

bool FakeOverlay::present(const OverlayRect& where) {
  // Runs before the failure check, so the hook fires even for a failing present.
  if (on_present) on_present();
  if (fail_present) return false;
  ++present_count;
  shown = true;
  if (!record_presents) return true;
  // The digest starts from a fixed seed and folds in each pixel by xor and multiply, so equal
  // frames give equal digests.
  FakePresent p{where, 0xcbf29ce484222325ULL, 0, pixels};
  for (const std::uint32_t px : pixels) {
    p.digest = (p.digest ^ px) * 0x100000001b3ULL;
    if (px != 0) ++p.non_zero;
  }
  presents.push_back(std::move(p));
  shown = true;
  return true;
}

void FakeOverlay::hide() {
  ++hides;
  shown = false;
}

void FakeOverlay::release() {
  ++releases;
  shown = false;
  // Emptying the pixels makes the next surface() call allocate again.
  pixels.clear();
  width = height = 0;
}

}  // namespace platform::fake
