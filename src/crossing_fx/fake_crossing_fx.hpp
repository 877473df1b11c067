// A crossing-effects engine without a thread or windows, for tests and the
// headless harness: it keeps the values it is given and counts the calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "crossing_fx/crossing_fx.hpp"

namespace crossing_fx {

class FakeCrossingFx final : public CrossingFxEngine {
 public:
  void set_effect_settings(std::uint32_t word) override;
  void set_peer_token(std::uint64_t token) override;
  void play_crossing_effect(bool arriving, protocol::ScreenSide side, std::int32_t x, std::int32_t y,
                            std::optional<std::uint64_t> seed) override;
  void cancel_effects() override;
  void cancel_preview() override;
  void invalidate_pending() override;
  void stop() override;

  std::atomic<std::uint32_t> settings{0x0101};
  std::atomic<std::uint64_t> peer_token{0};
  std::atomic<std::uint64_t> effect_revision{0};
  std::atomic<std::uint64_t> preview_generation{0};
  std::atomic<std::uint64_t> plays{0};
  std::atomic<std::uint64_t> wakes{0};
  std::atomic<std::uint32_t> stops{0};
};

}  // namespace crossing_fx
