// The crossing-effects engine: the state callers share with the effects
// thread (a one-slot command mailbox, counters, the settings word and the peer
// token) and the handle that posts to it. Posters never wait for the effects
// thread; they try the mailbox lock once and wake the thread's loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "crossing_fx/crossing_fx.hpp"
#include "crossing_fx/preview.hpp"
#include "platform/overlay.hpp"
#include "protocol/preferences.hpp"
#include "runtime/error.hpp"

namespace crossing_fx {

using FxTime = std::chrono::steady_clock::time_point;
using FxClock = std::function<FxTime()>;

struct PlayCommand {
  FxTime at;
  std::uint64_t token = 0;
  std::uint64_t seq = 0;
  bool fresh_seq = false;
  bool arriving = false;
  std::uint64_t revision = 0;
  std::int32_t x = 0, y = 0;
  protocol::ScreenSide side = protocol::ScreenSide::Left;
};

struct PreviewCommand {
  FxTime at;
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  float scale = 1.0f;
};

using FxCommand = std::variant<PlayCommand, PreviewCommand>;

struct CrossingFxShared {
  explicit CrossingFxShared(FxClock clock_) : clock(std::move(clock_)) {}

  FxClock clock;
  std::mutex command_lock;
  std::optional<FxCommand> command;
  std::atomic<std::uint64_t> peer_token{0};
  std::atomic<std::uint64_t> effect_revision{0};
  std::atomic<std::uint64_t> preview_generation{0};
  std::atomic<std::uint64_t> sequence{0};
  // The effects loop's wake signal, published once its loop is up.
  std::atomic<std::shared_ptr<platform::WakeSignal>> wake_signal;
  std::atomic<bool> running{false};
  std::atomic<bool> disabled{false};
  std::atomic<bool> allowed{false};
  std::atomic<std::uint32_t> settings{0x0101};
  std::atomic<bool> closing{false};
  std::atomic<bool> wake_pending{false};

  FxTime now() const { return clock(); }
};

// Settings word: byte 0 the style (0 off, 4 or more read as portal), byte 1
// the intensity (0 subtle, 2 vivid, anything else standard).
inline std::uint8_t style_of(std::uint32_t word) {
  const std::uint8_t style = word & 0xff;
  return style >= 4 ? 1 : style;
}
inline std::uint8_t intensity_of(std::uint32_t word) {
  const std::uint8_t intensity = (word >> 8) & 0xff;
  return intensity == 0 || intensity == 2 ? intensity : 1;
}

void wake_fx_window(CrossingFxShared& shared);
bool post_fx_command(CrossingFxShared& shared, FxCommand command);

// Opens the effects thread's desktop, on that thread.
using DesktopOpener = std::function<Result<platform::EffectsDesktop>()>;

// The real engine: the shared state and the effects thread.
class CrossingFxHandle final : public CrossingFxEngine {
 public:
  CrossingFxHandle(std::shared_ptr<CrossingFxShared> shared, std::optional<std::thread> thread);
  ~CrossingFxHandle() override;

  void set_effect_settings(std::uint32_t word) override;
  void set_peer_token(std::uint64_t token) override;
  void play_crossing_effect(bool arriving, protocol::ScreenSide side, std::int32_t x, std::int32_t y,
                            std::optional<std::uint64_t> seed) override;
  void cancel_effects() override;
  void cancel_preview() override;
  void invalidate_pending() override;
  void stop() override;

  VoidResult start_preview(const PreviewRegion& region) override;

  const std::shared_ptr<CrossingFxShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<CrossingFxShared> shared_;
  std::mutex thread_lock_;
  std::optional<std::thread> thread_;
};

// Starts the engine and its thread "wicker-xing-fx", which opens its desktop
// with `open_desktop`. A thread that cannot start leaves the engine disabled.
std::shared_ptr<CrossingFxHandle> start_crossing_fx(DesktopOpener open_desktop, FxClock clock = {});

// The effects thread's body: opens the desktop (asking again for a few
// seconds while it refuses for now) and runs the windows until stopped; a
// failure disables the engine and is logged once.
void run_crossing_fx_thread(const std::shared_ptr<CrossingFxShared>& shared, const DesktopOpener& open_desktop);

}  // namespace crossing_fx
