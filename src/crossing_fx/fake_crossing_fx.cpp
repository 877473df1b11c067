/*
 * Implements the engine interface without a thread, bumping the same counters as the real handle
 * on the same changes and counting wakes and plays instead of posting.
 */
#include "crossing_fx/fake_crossing_fx.hpp"

namespace crossing_fx {

void FakeCrossingFx::set_effect_settings(std::uint32_t word) {
  if (settings.exchange(word) != word) {
    ++effect_revision;
    ++preview_generation;
    ++wakes;
  }
}

void FakeCrossingFx::set_peer_token(std::uint64_t token) {
  if (peer_token.exchange(token) != token) {
    ++effect_revision;
    ++wakes;
  }
}

void FakeCrossingFx::play_crossing_effect(bool, protocol::ScreenSide, std::int32_t, std::int32_t,
                                          std::optional<std::uint64_t>) {
  // Unlike the real handle, plays are also refused after any stop.
  if (peer_token.load() == 0 || (settings.load() & 0xff) == 0 || stops.load() != 0) return;
  ++plays;
  ++wakes;
}

void FakeCrossingFx::cancel_effects() { invalidate_pending(); }

void FakeCrossingFx::cancel_preview() {
  ++preview_generation;
  ++wakes;
}

void FakeCrossingFx::invalidate_pending() {
  ++effect_revision;
  ++preview_generation;
  ++wakes;
}

void FakeCrossingFx::stop() {
  ++stops;
  ++effect_revision;
  ++preview_generation;
}

}  // namespace crossing_fx
