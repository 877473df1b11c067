// The renderer's time per frame for each style at 1× and 2× scale (the
// vivid intensity, the most particles; a sweep over the layer's life in 17 ms
// steps), and the effects thread's CPU time while one effect plays at 60
// frames a second on the recording overlay (rendering and pacing; no X
// server).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "crossing_fx/engine.hpp"
#include "crossing_fx/render.hpp"
#include "platform/fake/overlay.hpp"

namespace {

using namespace std::chrono_literals;

void render_frames(benchmark::State& state) {
  const auto style = static_cast<std::uint8_t>(state.range(0));
  const bool arriving = state.range(1) != 0;
  const float scale = static_cast<float>(state.range(2));
  const auto half = static_cast<std::int32_t>(std::ceil(120.0f * scale));
  const std::int32_t size = 2 * half;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size) * size);
  const crossing_fx::render::EffectParams params{12345, style, 0, 2, arriving};
  const auto length = std::chrono::milliseconds(crossing_fx::render::layer_duration_ms(style, arriving));
  auto elapsed = 0ms;
  for (auto _ : state) {
    crossing_fx::render::render_effect(params, size, size, static_cast<float>(half), static_cast<float>(half), scale,
                                       elapsed, pixels);
    benchmark::DoNotOptimize(pixels.data());
    elapsed += 17ms;
    if (elapsed >= length) elapsed = 0ms;
  }
  state.SetLabel(std::string(style == 1 ? "portal" : style == 2 ? "ripple" : "particle jump") +
                 (arriving ? " arriving " : " departing ") + std::to_string(static_cast<int>(scale)) + "x");
}
BENCHMARK(render_frames)
    ->ArgsProduct({{1, 2, 3}, {0, 1}, {1, 2}})
    ->Unit(benchmark::kMicrosecond);

double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void effects_thread_cpu(benchmark::State& state) {
  auto fx = crossing_fx::start_crossing_fx([]() -> Result<platform::EffectsDesktop> {
    auto overlay = std::make_unique<platform::fake::FakeOverlay>();
    overlay->monitors = {{0, 0, 3840, 2160, 2.0f}};
    overlay->record_presents = false;
    return platform::EffectsDesktop{std::move(overlay), std::make_unique<platform::fake::FakeSystemState>()};
  });
  while (!fx->shared()->running.load()) std::this_thread::sleep_for(1ms);
  fx->set_effect_settings(0x0201);  // portal, vivid
  fx->set_peer_token(1);
  double cpu = 0;
  std::int64_t effects = 0;
  for (auto _ : state) {
    const double before = process_cpu_ms();
    fx->play_crossing_effect(true, protocol::ScreenSide::Left, 1920, 1080, std::nullopt);
    std::this_thread::sleep_for(360ms);  // the 300 ms effect and its last frame
    cpu += process_cpu_ms() - before;
    ++effects;
  }
  fx->stop();
  state.counters["cpu_ms_per_effect"] = cpu / static_cast<double>(effects);
  state.SetLabel("arriving portal, vivid, 2x scale, 300 ms");
}
BENCHMARK(effects_thread_cpu)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
