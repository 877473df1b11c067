/*
 * Implements the caller-side handle of the crossing-effects engine and starts the effects thread.
 * Setters and cancels bump the shared revision and generation counters, which the effects loop
 * compares with each command to drop stale ones, and then wake that loop. Plays and previews are
 * stamped and placed in the one-slot mailbox. A thread that fails to open its desktop or to start
 * marks the engine disabled, and later posts are then refused.
 */
#include "crossing_fx/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "crossing_fx/fx_window.hpp"
#include "platform/thread_name.hpp"
#include "runtime/log.hpp"

namespace crossing_fx {
namespace {

constexpr std::string_view kLogTarget = "gromwellcap_sorn::crossing_fx";

// Lets a region's right and bottom edges (x + width, y + height) be checked for int32 overflow.
bool fits_i32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

// Coalesces wakes: wake_pending stays true from a raise until take_fx_command clears it, so a
// burst of calls raises once. Nothing is raised while no signal is published. A failed raise
// clears the flag so a later call can try again.
void wake_fx_window(CrossingFxShared& shared) {
  const std::shared_ptr<platform::WakeSignal> signal = shared.wake_signal.load();
  if (!signal) return;
  if (shared.wake_pending.exchange(true)) return;
  if (!signal->raise()) shared.wake_pending.store(false);
}

// A new post replaces any command not yet taken. Returns false when closing or disabled, or when
// anyone holds the lock; the poster then drops the command instead of waiting.
bool post_fx_command(CrossingFxShared& shared, FxCommand command) {
  if (shared.closing.load() || shared.disabled.load()) return false;
  {
    std::unique_lock lock(shared.command_lock, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    shared.command = std::move(command);
  }
  wake_fx_window(shared);
  return true;
}

CrossingFxHandle::CrossingFxHandle(std::shared_ptr<CrossingFxShared> shared, std::optional<std::thread> thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

CrossingFxHandle::~CrossingFxHandle() { stop(); }

// Only a real change counts; the bumped counters make every queued or running play and preview
// stale.
void CrossingFxHandle::set_effect_settings(std::uint32_t word) {
  if (shared_->settings.exchange(word) == word) return;
  ++shared_->effect_revision;
  ++shared_->preview_generation;
  wake_fx_window(*shared_);
}

// Bumps only the revision, so a running preview survives while plays for the old token go stale.
void CrossingFxHandle::set_peer_token(std::uint64_t token) {
  if (shared_->peer_token.exchange(token) == token) return;
  ++shared_->effect_revision;
  wake_fx_window(*shared_);
}

// A given seed becomes seq with fresh_seq false, so seeded and locally numbered plays never match
// in the dedupe list; a refused post drops the effect silently.
void CrossingFxHandle::play_crossing_effect(bool arriving, protocol::ScreenSide side, std::int32_t x, std::int32_t y,
                                            std::optional<std::uint64_t> seed) {
  const std::uint64_t token = shared_->peer_token.load();
  if (token == 0 || (shared_->settings.load() & 0xff) == 0) return;
  const std::uint64_t seq = seed ? *seed : ++shared_->sequence;
  PlayCommand play;
  play.revision = shared_->effect_revision.load();
  play.at = shared_->now();
  play.token = token;
  play.seq = seq;
  play.fresh_seq = !seed.has_value();
  play.arriving = arriving;
  play.x = x;
  play.y = y;
  play.side = side;
  post_fx_command(*shared_, play);
}

void CrossingFxHandle::cancel_effects() {
  ++shared_->effect_revision;
  ++shared_->preview_generation;
  wake_fx_window(*shared_);
}

void CrossingFxHandle::cancel_preview() {
  ++shared_->preview_generation;
  wake_fx_window(*shared_);
}

void CrossingFxHandle::invalidate_pending() { cancel_effects(); }

// Closing plus both bumps stop anything from showing, and the wake lets the loop quit. Swapping
// the thread out under thread_lock_ means concurrent calls, the destructor's among them, join it
// once.
void CrossingFxHandle::stop() {
  shared_->closing.store(true);
  ++shared_->effect_revision;
  ++shared_->preview_generation;
  wake_fx_window(*shared_);
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(thread_lock_);
    thread.swap(thread_);
  }
  if (!thread) return;
  // Joining the current thread would throw, so it is detached instead.
  if (thread->get_id() == std::this_thread::get_id()) {
    thread->detach();
    return;
  }
  if (thread->joinable()) thread->join();
}

// Same limits as preview_size_ok; e.g. 2400×1200 at scale 4 passes, width 79 is refused. The
// paused check applies only once the loop runs, since allowed starts false.
VoidResult CrossingFxHandle::start_preview(const PreviewRegion& region) {
  if (region.width < 80 || region.width > 2400 || region.height < 60 || region.height > 1200 ||
      !fits_i32(std::int64_t{region.x} + region.width) || !fits_i32(std::int64_t{region.y} + region.height) ||
      !std::isfinite(region.scale) || region.scale < 0.5f || region.scale > 4.0f)
    return refuse_preview("preview size", PreviewRefusal::AreaUnavailable);
  if ((shared_->settings.load() & 0xff) == 0) return refuse_preview("effect style", PreviewRefusal::EffectsOff);
  if (shared_->closing.load() || shared_->disabled.load())
    return refuse_preview("effects thread", PreviewRefusal::EffectsUnavailable);
  if (shared_->running.load() && !shared_->allowed.load())
    return refuse_preview("desktop gates", PreviewRefusal::EffectsPaused);
  PreviewCommand preview;
  preview.generation = ++shared_->preview_generation;
  preview.seq = ++shared_->sequence;
  preview.at = shared_->now();
  preview.x = region.x;
  preview.y = region.y;
  preview.width = region.width;
  preview.height = region.height;
  preview.scale = region.scale;
  if (!post_fx_command(*shared_, preview)) return refuse_preview("effects mailbox", PreviewRefusal::Busy);
  return {};
}

namespace {

// Turns effects off for the process and says why, once.
void disable_effects(CrossingFxShared& shared, std::string_view cause) {
  // With the signal cleared, later wakes do nothing.
  shared.disabled.store(true);
  shared.running.store(false);
  shared.wake_signal.store(nullptr);
  logging::warn(kLogTarget, "Crossing effects disabled; core sharing is unchanged", {{"cause", cause}});
}

// A desktop that refused for now is asked again, sooner first, for about
// three seconds in all: an X server that resets as its last client leaves
// drops the connections it was setting up meanwhile, and one that is still
// starting refuses them until it listens.
constexpr std::chrono::milliseconds kOpenRetryDelays[] = {std::chrono::milliseconds(50),
                                                          std::chrono::milliseconds(100),
                                                          std::chrono::milliseconds(200),
                                                          std::chrono::milliseconds(400),
                                                          std::chrono::milliseconds(800),
                                                          std::chrono::milliseconds(1600)};

// Waits `delay` unless the engine is stopped meanwhile; false when stopped.
bool wait_unless_closing(const CrossingFxShared& shared, std::chrono::milliseconds delay) {
  // Sleeps in slices of at most 10 ms, so a stop is noticed quickly.
  const auto end = std::chrono::steady_clock::now() + delay;
  while (!shared.closing.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
  }
  return false;
}

VoidResult open_and_run(const std::shared_ptr<CrossingFxShared>& shared, const DesktopOpener& open_desktop) {
  auto desktop = open_desktop();
  // Only resource_unavailable_try_again is retried: at most seven attempts, 3150 ms of waiting in
  // all.
  for (const auto delay : kOpenRetryDelays) {
    if (desktop || desktop.error().code() != std::errc::resource_unavailable_try_again) break;
    // A stop while waiting ends the thread as a stop does, not as a failure.
    if (!wait_unless_closing(*shared, delay)) return {};
    desktop = open_desktop();
  }
  if (!desktop) return std::unexpected(desktop.error());
  return windows::run_fx_windows(shared, *desktop);
}

}  // namespace

void run_crossing_fx_thread(const std::shared_ptr<CrossingFxShared>& shared, const DesktopOpener& open_desktop) {
  try {
    // Only std::exception is caught; both an error result and an exception disable the engine.
    if (auto result = open_and_run(shared, open_desktop); !result) disable_effects(*shared, describe(result.error()));
  } catch (const std::exception& e) {
    disable_effects(*shared, e.what());
  }
}

std::shared_ptr<CrossingFxHandle> start_crossing_fx(DesktopOpener open_desktop, FxClock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  auto shared = std::make_shared<CrossingFxShared>(std::move(clock));
  std::optional<std::thread> thread;
  try {
    // The lambda holds its own shared_ptr, so the shared state outlives the handle while the
    // thread runs.
    thread.emplace([shared, open = std::move(open_desktop)] {
      platform::name_this_thread("wicker-xing-fx");
      run_crossing_fx_thread(shared, open);
    });
  } catch (const std::system_error& e) {
    // The handle is still returned, with no thread; it refuses posts, and stop returns without
    // joining.
    disable_effects(*shared, e.what());
  }
  return std::make_shared<CrossingFxHandle>(std::move(shared), std::move(thread));
}

}  // namespace crossing_fx
