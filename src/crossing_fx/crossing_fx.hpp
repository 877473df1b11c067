// The handle of the crossing-effects engine: the only way the rest of the
// program reaches the effects thread. Every operation may be called from any
// thread and never waits for the effects thread, except stopping it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "protocol/preferences.hpp"
#include "runtime/error.hpp"

namespace crossing_fx {

// A preview rectangle in screen pixels and the page's pixel scale.
struct PreviewRegion {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  float scale = 1.0f;
};

inline constexpr const char* EFFECTS_UNAVAILABLE = "Screen crossing effects are unavailable on this PC.";
inline constexpr const char* EFFECTS_OFF = "Screen crossing effects are off.";
inline constexpr const char* EFFECTS_PAUSED =
    "Your desktop's animation, high contrast, or power saver settings have paused effects.";
inline constexpr const char* PREVIEW_BUSY = "The local preview is busy. Try again.";
inline constexpr const char* PREVIEW_AREA_UNAVAILABLE = "The local preview area is not available.";
inline constexpr const char* PREVIEW_WINDOW_UNAVAILABLE = "The local preview window is not available.";
inline constexpr const char* PREVIEW_KEEP_VISIBLE = "Keep the local preview area visible and try again.";
inline constexpr const char* PREVIEW_INVALID_COORDINATES = "Invalid preview coordinates.";

// Why a preview does not play: the codes of preview_refusals(), whose texts
// are the page's answers above.
enum class PreviewRefusal {
  AreaUnavailable = 1,
  WindowUnavailable,
  KeepVisible,
  InvalidCoordinates,
  EffectsOff,
  EffectsUnavailable,
  EffectsPaused,
  Busy,
};

inline const RefusalCategory& preview_refusals() noexcept {
  static constexpr std::string_view texts[] = {PREVIEW_AREA_UNAVAILABLE, PREVIEW_WINDOW_UNAVAILABLE,
                                               PREVIEW_KEEP_VISIBLE,     PREVIEW_INVALID_COORDINATES,
                                               EFFECTS_OFF,              EFFECTS_UNAVAILABLE,
                                               EFFECTS_PAUSED,           PREVIEW_BUSY};
  static const RefusalCategory category("crossing_fx.preview", texts);
  return category;
}

// A preview's refusal (the user is told the refusal's text; the kind is State).
inline std::unexpected<Error> refuse_preview(ErrorCause cause, PreviewRefusal refusal) {
  return fail(UserErrorKind::State, cause, preview_refusals().code(refusal));
}

// The settings word the controller makes from the effect preferences: byte 1
// the intensity, byte 0 the style; 0 when follow_system is false.
inline std::uint32_t settings_word(const protocol::EffectsPreferences& preferences) {
  if (!preferences.follow_system) return 0;
  return (static_cast<std::uint32_t>(preferences.intensity) << 8) | static_cast<std::uint32_t>(preferences.style);
}

class CrossingFxEngine {
 public:
  virtual ~CrossingFxEngine() = default;

  // Stores a new settings word (byte 0 the style, byte 1 the intensity; 0
  // plays nothing). Storing the word already held does nothing.
  virtual void set_effect_settings(std::uint32_t word) = 0;
  // Stores the fingerprint of the input target's session, 0 when there is no
  // ready target; a change stops effects made under the old token.
  virtual void set_peer_token(std::uint64_t token) = 0;
  // Posts a crossing effect at a screen point, seeded or with a fresh
  // sequence number.
  virtual void play_crossing_effect(bool arriving, protocol::ScreenSide side, std::int32_t x, std::int32_t y,
                                    std::optional<std::uint64_t> seed) = 0;
  // Stops whatever plays, the preview included.
  virtual void cancel_effects() = 0;
  // Stops a running or pending preview only.
  virtual void cancel_preview() = 0;
  // Makes every pending or running effect and preview stale (effect revision
  // and preview generation both advance) and wakes the effects thread.
  virtual void invalidate_pending() = 0;
  // Stops the engine and joins its thread; a second call does no harm.
  virtual void stop() = 0;
  // Validates and posts a preview of the effect at a screen rectangle, or
  // says why not. An engine without a thread has none to show.
  virtual VoidResult start_preview(const PreviewRegion&) {
    return refuse_preview("no effects thread", PreviewRefusal::EffectsUnavailable);
  }
};

// Shared by reference count between the controller, the window shell and the
// input controller.
using CrossingFx = std::shared_ptr<CrossingFxEngine>;

inline void set_effect_settings(const CrossingFx& fx, std::uint32_t word) { fx->set_effect_settings(word); }
inline void set_peer_token(const CrossingFx& fx, std::uint64_t token) { fx->set_peer_token(token); }
inline void cancel_effects(const CrossingFx& fx) { fx->cancel_effects(); }
inline void cancel_preview(const CrossingFx& fx) { fx->cancel_preview(); }
inline void stop_crossing_fx(const CrossingFx& fx) { fx->stop(); }
inline void play_crossing_effect(const CrossingFx& fx, bool arriving, protocol::ScreenSide side, std::int32_t x,
                                 std::int32_t y, std::optional<std::uint64_t> seed = std::nullopt) {
  fx->play_crossing_effect(arriving, side, x, y, seed);
}

}  // namespace crossing_fx
