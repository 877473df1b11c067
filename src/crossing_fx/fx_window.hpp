// The effects thread's logic: it decides whether an effect may play (session,
// desktop settings, compositor), validates and places each command taken from
// the mailbox, and animates it at about 60 frames a second on the overlay,
// falling back to 33 ms frames and the subtle intensity after a slow frame.
// It runs on the effects thread only, driven by the overlay's loop; any failure
// of the overlay turns effects off for the rest of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "crossing_fx/engine.hpp"
#include "platform/overlay.hpp"
#include "platform/system_state.hpp"
#include "runtime/error.hpp"

namespace crossing_fx::windows {

inline constexpr auto FX_COMMAND_MAX_AGE = std::chrono::milliseconds{180};
inline constexpr auto FX_DEDUPE_WINDOW = std::chrono::seconds{8};
inline constexpr std::size_t FX_DEDUPE_CAPACITY = 128;
inline constexpr std::uint32_t FX_FRAME_PERIOD_MS = 17;
inline constexpr std::uint32_t FX_SLOW_FRAME_PERIOD_MS = 33;
inline constexpr auto FX_SLOW_FRAME = std::chrono::microseconds{12000};
inline constexpr float FX_EFFECT_RADIUS = 120.0f;
inline constexpr std::uint64_t FX_MAX_SURFACE_PIXELS = 4'000'000;
inline constexpr std::int32_t FX_DEPARTING_EDGE_DISTANCE = 9;
inline constexpr auto FX_PREVIEW_SECOND_LAYER_DELAY = std::chrono::milliseconds{120};

// How long a command's animation lasts.
std::chrono::milliseconds play_duration(std::uint8_t style, bool arriving);
std::chrono::milliseconds preview_duration(std::uint8_t style);

struct FxAnimation {
  FxCommand command;
  std::chrono::milliseconds duration{0};
  platform::OverlayRect rect;
  float scale = 1.0f;
  std::uint8_t intensity = 1;
  std::uint8_t style = 1;
};

class FxWindow final : public platform::OverlayEvents {
 public:
  FxWindow(std::shared_ptr<CrossingFxShared> shared, platform::Overlay& overlay, platform::SystemState& system);

  // Reads the gates, publishes the wake signal, marks the engine running and
  // takes a command posted before the loop existed.
  void start();
  // Halts, releases the overlay and unpublishes the loop.
  void shutdown_fx_window();

  void on_wake() override;
  void on_timer() override;
  void on_display_changed() override;
  void on_settings_changed() override;
  void on_power_changed() override;
  void on_session(platform::SessionChange change) override;

  const std::optional<FxAnimation>& animation() const { return animation_; }
  std::uint32_t timer_period() const { return timer_period_; }
  bool session_active() const { return session_active_; }

 private:
  struct DedupeEntry {
    std::uint64_t token, seq;
    bool fresh_seq, arriving;
    FxTime seen;
  };

  template <typename Step>
  void guarded(Step step);
  void take_fx_command();
  void render_frame();
  void refresh_gating();
  void disable_renderer();
  void halt();
  void release();
  bool stale(const FxCommand& command) const;
  bool gated() const;
  bool seen_before(const PlayCommand& play, FxTime now);
  std::optional<FxAnimation> place(const FxCommand& command, std::uint32_t word) const;
  bool prepare_surface(const platform::OverlayRect& rect);

  std::shared_ptr<CrossingFxShared> shared_;
  platform::Overlay& overlay_;
  platform::SystemState& system_;
  std::optional<FxAnimation> animation_;
  std::deque<DedupeEntry> dedupe_;
  std::uint32_t timer_period_ = 0;
  bool session_active_ = true;
  bool shown_ = false;
  // The overlay's pixels (while an animation's size stays) and the preview's
  // second layer of the same size.
  std::span<std::uint32_t> pixels_;
  std::uint32_t surface_width_ = 0, surface_height_ = 0;
  std::vector<std::uint32_t> second_;
};

// Runs the windows on an opened desktop until the engine closes; the
// overlay's failure when its loop cannot go on.
VoidResult run_fx_windows(const std::shared_ptr<CrossingFxShared>& shared, platform::EffectsDesktop& desktop);

}  // namespace crossing_fx::windows
