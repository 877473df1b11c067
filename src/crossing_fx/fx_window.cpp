/*
 * Runs on the effects thread as the overlay's event handler and draws each crossing effect. start
 * publishes the wake signal, and every wake runs take_fx_command. That call takes the one-slot
 * mailbox and drops stale, gated, too-old or duplicate commands. It then places the effect on a
 * monitor, sizes the surface and starts the frame timer. Each tick renders a frame until the
 * duration passes or the command goes stale. Every handler runs inside guarded, so an exception
 * disables the renderer instead of escaping the loop.
 */
#include "crossing_fx/fx_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "crossing_fx/render.hpp"
#include "runtime/log.hpp"

namespace crossing_fx::windows {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "gromwellcap_sorn::crossing_fx::windows";

bool fits_i32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// Repeats start_preview's limits on the command as taken from the mailbox.
bool preview_size_ok(const PreviewCommand& p) {
  return p.width >= 80 && p.width <= 2400 && p.height >= 60 && p.height <= 1200 &&
         fits_i32(std::int64_t{p.x} + p.width) && fits_i32(std::int64_t{p.y} + p.height) && std::isfinite(p.scale) &&
         p.scale >= 0.5f && p.scale <= 4.0f;
}

// The intersection of two rectangles; width or height 0 when they miss.
platform::OverlayRect intersect(std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom,
                                const platform::MonitorArea& m) {
  // 64-bit math keeps monitor edges from wrapping; e.g. 100..200 against a monitor at left 0,
  // width 150 gives left 100, width 50.
  const std::int64_t l = std::max<std::int64_t>(left, m.left);
  const std::int64_t t = std::max<std::int64_t>(top, m.top);
  const std::int64_t r = std::min<std::int64_t>(right, std::int64_t{m.left} + m.width);
  const std::int64_t b = std::min<std::int64_t>(bottom, std::int64_t{m.top} + m.height);
  if (r <= l || b <= t) return {};
  return {static_cast<std::int32_t>(l), static_cast<std::int32_t>(t), static_cast<std::int32_t>(r - l),
          static_cast<std::int32_t>(b - t)};
}

// Half-open: x equal to left + width lies outside.
bool inside(const platform::MonitorArea& m, std::int32_t x, std::int32_t y) {
  return m.left <= x && std::int64_t{x} < std::int64_t{m.left} + m.width && m.top <= y &&
         std::int64_t{y} < std::int64_t{m.top} + m.height;
}

std::int64_t edge_distance(const platform::MonitorArea& m, protocol::ScreenSide side, std::int32_t x,
                           std::int32_t y) {
  // Pixels from the point to the crossed edge; the last column on the Right side gives 0. An
  // unlisted side gives −1, which place rejects.
  switch (side) {
    case protocol::ScreenSide::Left:
      return std::int64_t{x} - m.left;
    case protocol::ScreenSide::Right:
      return std::int64_t{m.left} + m.width - 1 - x;
    case protocol::ScreenSide::Above:
      return std::int64_t{y} - m.top;
    case protocol::ScreenSide::Below:
      return std::int64_t{m.top} + m.height - 1 - y;
  }
  return -1;
}

// Lays `top` over `bottom`: every channel becomes top + bottom × (255 − top
// alpha) ÷ 255, rounded, at most 255.
void lay_over(std::span<std::uint32_t> bottom, std::span<const std::uint32_t> top) {
  for (std::size_t i = 0; i < bottom.size() && i < top.size(); ++i) {
    const std::uint64_t src = top[i];
    // A zero top pixel leaves the bottom as the formula would. E.g. bottom channel 200 under top
    // alpha 127 keeps ((200×128+127)×32897)>>23 = 100.
    if (src == 0) continue;
    const std::uint64_t dst = bottom[i];
    const std::uint64_t keep = 255 - (src >> 24);
    std::uint64_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      const std::uint64_t d = (dst >> shift) & 0xff;
      const std::uint64_t value = ((src >> shift) & 0xff) + (((d * keep + 127) * 32897) >> 23);
      out |= std::min<std::uint64_t>(value, 255) << shift;
    }
    bottom[i] = static_cast<std::uint32_t>(out);
  }
}

std::chrono::nanoseconds elapsed_since(FxTime at, FxTime now) {
  // A timestamp later than now counts as zero age.
  return now > at ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - at) : std::chrono::nanoseconds{0};
}

}  // namespace

std::chrono::milliseconds play_duration(std::uint8_t style, bool arriving) {
  return std::chrono::milliseconds(render::layer_duration_ms(style, arriving));
}

std::chrono::milliseconds preview_duration(std::uint8_t style) {
  switch (style) {
    case 2:
      return 380ms;
    case 3:
      return 480ms;
    default:
      return 420ms;
  }
}

FxWindow::FxWindow(std::shared_ptr<CrossingFxShared> shared, platform::Overlay& overlay,
                   platform::SystemState& system)
    : shared_(std::move(shared)), overlay_(overlay), system_(system) {}

template <typename Step>
void FxWindow::guarded(Step step) {
  // catch (...) also turns allocation failures, as in prepare_surface, into a disabled renderer.
  try {
    step();
  } catch (...) {
    disable_renderer();
  }
}

void FxWindow::start() {
  // Gates are read before running is published, so start_preview's paused check sees them. The
  // on_wake below takes any command posted before the signal existed; such a post succeeds but
  // raises nothing.
  guarded([&] { refresh_gating(); });
  shared_->wake_signal.store(overlay_.wake_signal());
  shared_->running.store(true);
  on_wake();
}

void FxWindow::on_wake() {
  guarded([&] { take_fx_command(); });
}

void FxWindow::on_timer() {
  guarded([&] { render_frame(); });
}

void FxWindow::on_display_changed() {
  // Drops the surface so the next effect allocates a fresh one, then rereads the gates.
  guarded([&] {
    halt();
    release();
    refresh_gating();
  });
}

void FxWindow::on_settings_changed() { on_display_changed(); }

// A power change (the profile among them) stops an effect only when it
// closes a gate.
void FxWindow::on_power_changed() {
  guarded([&] { refresh_gating(); });
}

void FxWindow::on_session(platform::SessionChange change) {
  guarded([&] {
    switch (change) {
      case platform::SessionChange::Locked:
      case platform::SessionChange::Suspending:
        // Keeps gated() true until an unlock or resume.
        session_active_ = false;
        halt();
        release();
        break;
      case platform::SessionChange::Unlocked:
      case platform::SessionChange::Resumed:
        session_active_ = true;
        refresh_gating();
        break;
    }
  });
}

// Stops the timer, forgets the animation and hides the overlay, but keeps the surface for reuse.
void FxWindow::halt() {
  if (timer_period_ != 0) {
    overlay_.kill_timer();
    timer_period_ = 0;
  }
  animation_.reset();
  if (shown_) {
    overlay_.hide();
    shown_ = false;
  }
}

// Every caller here halts first, so the overlay is already hidden.
void FxWindow::release() {
  shown_ = false;
  pixels_ = {};
  surface_width_ = surface_height_ = 0;
  second_ = {};
  overlay_.release();
}

void FxWindow::disable_renderer() {
  // Keeps gated() true and makes the handle refuse posts.
  shared_->disabled.store(true);
  halt();
  release();
  logging::warn(kLogTarget, "Crossing renderer disabled; core sharing is unchanged");
}

void FxWindow::shutdown_fx_window() {
  halt();
  release();
  // No later wake raises the signal, and running false turns off start_preview's paused check.
  shared_->wake_signal.store(nullptr);
  shared_->running.store(false);
}

bool FxWindow::gated() const {
  return !session_active_ || !shared_->allowed.load() || shared_->disabled.load() ||
         style_of(shared_->settings.load()) == 0;
}

void FxWindow::refresh_gating() {
  const platform::AnimationGates gates = system_.read();
  // A running effect is kept unless a gate now closes.
  const bool allowed =
      gates.animations_enabled && !gates.high_contrast && !gates.power_saver && overlay_.compositing();
  shared_->allowed.store(allowed);
  if (!gated()) return;
  halt();
  release();
}

bool FxWindow::stale(const FxCommand& command) const {
  // A play is stale once the token is cleared or changed or the revision is bumped. A preview is
  // stale once any later generation exists: settings, cancels, stop or a newer preview.
  if (const auto* play = std::get_if<PlayCommand>(&command)) {
    return play->token == 0 || play->token != shared_->peer_token.load() ||
           play->revision != shared_->effect_revision.load();
  }
  return std::get<PreviewCommand>(command).generation != shared_->preview_generation.load();
}

bool FxWindow::seen_before(const PlayCommand& play, FxTime now) {
  while (!dedupe_.empty() && now - dedupe_.front().seen > FX_DEDUPE_WINDOW) dedupe_.pop_front();
  for (const auto& entry : dedupe_) {
    if (entry.token == play.token && entry.seq == play.seq && entry.fresh_seq == play.fresh_seq &&
        entry.arriving == play.arriving)
      return true;
  }
  if (dedupe_.size() >= FX_DEDUPE_CAPACITY) dedupe_.pop_front();
  dedupe_.push_back({play.token, play.seq, play.fresh_seq, play.arriving, now});
  return false;
}

std::optional<FxAnimation> FxWindow::place(const FxCommand& command, std::uint32_t word) const {
  const std::uint8_t style = style_of(word);
  const std::uint8_t intensity = intensity_of(word);
  // The preview's centre must lie on a monitor, and its rectangle is clipped to that monitor.
  if (const auto* preview = std::get_if<PreviewCommand>(&command)) {
    if (!preview_size_ok(*preview)) return std::nullopt;
    const std::int64_t cx = std::int64_t{preview->x} + preview->width / 2;
    const std::int64_t cy = std::int64_t{preview->y} + preview->height / 2;
    if (!fits_i32(cx) || !fits_i32(cy)) return std::nullopt;
    const auto monitor = overlay_.monitor_area_at(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy));
    if (!monitor || !inside(*monitor, static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy)))
      return std::nullopt;
    const platform::OverlayRect rect = intersect(preview->x, preview->y, std::int64_t{preview->x} + preview->width,
                                                 std::int64_t{preview->y} + preview->height, *monitor);
    if (rect.width <= 0 || rect.height <= 0) return std::nullopt;
    return FxAnimation{command, preview_duration(style), rect, preview->scale, intensity, style};
  }
  const auto& play = std::get<PlayCommand>(command);
  const auto monitor = overlay_.monitor_area_at(play.x, play.y);
  // Departing plays must also lie within FX_DEPARTING_EDGE_DISTANCE of the crossed edge.
  if (!monitor || monitor->width < 0 || monitor->height < 0 || !inside(*monitor, play.x, play.y))
    return std::nullopt;
  if (!play.arriving) {
    const std::int64_t distance = edge_distance(*monitor, play.side, play.x, play.y);
    if (distance < 0 || distance >= FX_DEPARTING_EDGE_DISTANCE) return std::nullopt;
  }
  if (!std::isfinite(monitor->scale) || monitor->scale < 0.5f || monitor->scale > 8.0f) return std::nullopt;
  // A square of side 2 × ceil(FX_EFFECT_RADIUS × scale) around the point, clipped to the monitor.
  const auto half = static_cast<std::int64_t>(std::ceil(FX_EFFECT_RADIUS * monitor->scale));
  const platform::OverlayRect rect =
      intersect(std::int64_t{play.x} - half, std::int64_t{play.y} - half, std::int64_t{play.x} + half,
                std::int64_t{play.y} + half, *monitor);
  if (rect.width <= 0 || rect.height <= 0) return std::nullopt;
  return FxAnimation{command, play_duration(style, play.arriving), rect, monitor->scale, intensity, style};
}

bool FxWindow::prepare_surface(const platform::OverlayRect& rect) {
  // Hides any shown frame first. A same-sized surface is reused. Otherwise the second layer is
  // allocated before the overlay surface; false means a size out of range or a short overlay
  // buffer.
  if (shown_) {
    overlay_.hide();
    shown_ = false;
  }
  const auto width = static_cast<std::uint32_t>(rect.width);
  const auto height = static_cast<std::uint32_t>(rect.height);
  if (!pixels_.empty() && surface_width_ == width && surface_height_ == height) return true;
  const std::uint64_t count = std::uint64_t{width} * height;
  if (count < 1 || count > FX_MAX_SURFACE_PIXELS) return false;
  std::vector<std::uint32_t> second(count, 0);
  const std::span<std::uint32_t> pixels = overlay_.surface(width, height);
  if (pixels.size() < count) return false;
  pixels_ = pixels.first(count);
  second_ = std::move(second);
  surface_width_ = width;
  surface_height_ = height;
  return true;
}

void FxWindow::take_fx_command() {
  // Cleared first, so a post during this call raises a fresh wake instead of being absorbed.
  shared_->wake_pending.store(false);
  if (shared_->closing.load()) {
    shutdown_fx_window();
    overlay_.quit();
    return;
  }
  if (animation_ && stale(animation_->command)) halt();
  if (gated()) {
    halt();
    release();
    // While gated, a waiting command is discarded, not kept.
    std::lock_guard lock(shared_->command_lock);
    shared_->command.reset();
    return;
  }
  std::optional<FxCommand> command;
  {
    // Held only for the swap; a poster that hits this window drops its command.
    std::lock_guard lock(shared_->command_lock);
    command.swap(shared_->command);
  }
  if (!command) return;

  const FxTime now = shared_->now();
  const FxTime at = std::visit([](const auto& c) { return c.at; }, *command);
  const std::uint32_t word = shared_->settings.load();
  // The counters or closing may have changed since the post; commands older than
  // FX_COMMAND_MAX_AGE are dropped too.
  if (shared_->closing.load() || stale(*command) || style_of(word) == 0 || elapsed_since(at, now) > FX_COMMAND_MAX_AGE)
    return;
  if (const auto* play = std::get_if<PlayCommand>(&*command)) {
    if (seen_before(*play, now)) return;
  }
  std::optional<FxAnimation> placed = place(*command, word);
  // The running effect stops even when the new command cannot be placed.
  halt();
  if (!placed) return;
  if (!prepare_surface(placed->rect)) {
    disable_renderer();
    return;
  }
  animation_ = std::move(placed);
  if (!overlay_.set_timer(FX_FRAME_PERIOD_MS)) {
    disable_renderer();
    return;
  }
  timer_period_ = FX_FRAME_PERIOD_MS;
  // Draws the first frame now instead of one period later.
  render_frame();
}

void FxWindow::render_frame() {
  if (!animation_) return;
  // Checked every tick, so a cancel or settings change ends the effect at the next frame.
  if (gated() || shared_->closing.load() || stale(animation_->command)) {
    halt();
    return;
  }
  const FxTime start = shared_->now();
  const FxTime at = std::visit([](const auto& c) { return c.at; }, animation_->command);
  const std::chrono::nanoseconds elapsed = elapsed_since(at, start);
  if (elapsed >= animation_->duration) {
    halt();
    return;
  }
  if (pixels_.empty()) {
    disable_renderer();
    return;
  }
  const FxAnimation& a = *animation_;
  const platform::OverlayRect& rect = a.rect;
  if (const auto* play = std::get_if<PlayCommand>(&a.command)) {
    const render::EffectParams params{play->seq, a.style, static_cast<std::uint8_t>(play->side), a.intensity,
                                      play->arriving};
    render::render_effect(params, rect.width, rect.height, static_cast<float>(play->x - rect.left),
                          static_cast<float>(play->y - rect.top), a.scale, elapsed, pixels_);
  } else {
    const auto& preview = std::get<PreviewCommand>(a.command);
    const float left = static_cast<float>(std::int64_t{preview.x} - rect.left);
    const float cy = static_cast<float>(std::int64_t{preview.y} - rect.top) + 0.5f * static_cast<float>(preview.height);
    // The departing layer sits at 45% of the width. After FX_PREVIEW_SECOND_LAYER_DELAY an
    // arriving layer at 55% is drawn into second_ and laid over it, with the same seq.
    const render::EffectParams departing{preview.seq, a.style, 1, a.intensity, false};
    render::render_effect(departing, rect.width, rect.height, left + 0.45f * static_cast<float>(preview.width), cy,
                          a.scale, elapsed, pixels_);
    if (elapsed >= FX_PREVIEW_SECOND_LAYER_DELAY) {
      const render::EffectParams arriving{preview.seq, a.style, 0, a.intensity, true};
      render::render_effect(arriving, rect.width, rect.height, left + 0.55f * static_cast<float>(preview.width), cy,
                            a.scale, elapsed - FX_PREVIEW_SECOND_LAYER_DELAY, second_);
      lay_over(pixels_, second_);
    }
  }
  if (!overlay_.present(rect)) {
    disable_renderer();
    return;
  }
  shown_ = true;
  const auto frame = std::chrono::duration_cast<std::chrono::microseconds>(shared_->now() - start);
  // A frame slower than FX_SLOW_FRAME drops the effect to subtle intensity and the slower period.
  // This happens once, since timer_period_ stays slow until halt.
  if (frame > FX_SLOW_FRAME && timer_period_ < FX_SLOW_FRAME_PERIOD_MS) {
    animation_->intensity = 0;
    if (!overlay_.set_timer(FX_SLOW_FRAME_PERIOD_MS)) {
      disable_renderer();
      return;
    }
    timer_period_ = FX_SLOW_FRAME_PERIOD_MS;
  }
}

VoidResult run_fx_windows(const std::shared_ptr<CrossingFxShared>& shared, platform::EffectsDesktop& desktop) {
  // The window lives on this stack frame; run blocks until quit, and shutdown follows so the
  // signal never outlives the window.
  FxWindow window(shared, *desktop.overlay, *desktop.system);
  window.start();
  auto result = desktop.overlay->run(window);
  window.shutdown_fx_window();
  return result;
}

}  // namespace crossing_fx::windows
