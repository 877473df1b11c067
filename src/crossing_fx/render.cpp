/*
 * Implements the shared drawing primitives and curves, the ripple and particle-jump styles, and
 * render_effect, which clears the buffer, validates its inputs and dispatches by style, sending
 * style 1 and any unknown non-zero style to the portal. Primitives take edge coordinates that
 * to_buffer rotates onto the canvas for the layer's side, bound themselves with clip_to_surface,
 * then let fill_box evaluate a coverage lambda at each pixel centre and blend it with blend_pixel.
 * Particle properties come from particle_random keyed by the command's sequence number, so they
 * repeat identically on every frame.
 */
#include "crossing_fx/render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace crossing_fx::render {
namespace {

constexpr float PI = 3.14159265358979f;

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

// Keeps table lookups in bounds: 0, 1 and 2 map to themselves and anything above 2 maps to 1.
std::size_t intensity_index(std::uint8_t intensity) { return intensity > 2 ? 1 : intensity; }

// An edge point (u, v) in buffer pixels.
struct Point {
  float x, y;
};

// Side 0 maps u to +x, side 1 mirrors it to -x, side 2 maps u to +y with v on +x, side 3 maps u to
// -y. E.g. side 1, u 10, scale 2 gives x = cx - 20.
Point to_buffer(const FxCanvas& c, float u, float v) {
  switch (c.side) {
    case 1:
      return {c.cx - u * c.scale, c.cy + v * c.scale};
    case 2:
      return {c.cx + v * c.scale, c.cy + u * c.scale};
    case 3:
      return {c.cx + v * c.scale, c.cy - u * c.scale};
    default:
      return {c.cx + u * c.scale, c.cy + v * c.scale};
  }
}

// True for the left and right edges, where the across axis is horizontal.
bool across_is_horizontal(const FxCanvas& c) { return c.side == 0 || c.side == 1; }

// Whole pixels of a float bound, limited to [0, limit] (NaN gives 0).
std::int32_t to_bound(float value, std::int32_t limit) {
  // The negated test catches NaN and non-positive values together.
  if (!(value > 0.0f)) return 0;
  if (value >= static_cast<float>(limit)) return limit;
  return static_cast<std::int32_t>(value);
}

// Samples coverage at pixel centres; the box must already be clipped to the canvas so each row *
// width + col index stays inside the buffer.
template <typename Coverage>
void fill_box(const FxCanvas& c, const PixelBox& box, Colour colour, Coverage coverage) {
  for (std::int32_t row = box.y0; row < box.y1; ++row) {
    const float py = static_cast<float>(row) + 0.5f;
    std::uint32_t* line = c.pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(c.width);
    for (std::int32_t col = box.x0; col < box.x1; ++col) {
      const float px = static_cast<float>(col) + 0.5f;
      const float k = coverage(px, py);
      if (k > 0.0f) blend_pixel(line[col], colour, k);
    }
  }
}

}  // namespace

// Linear in g: 0 gives cyan (89, 216, 255) and 1 gives violet (156, 133, 255).
Colour gradient(float g) { return {89.0f + 67.0f * g, 216.0f - 83.0f * g, 255.0f}; }

// Smoothstep, meant for x in [0, 1]; callers clamp before calling.
float ss(float x) { return x * x * (3.0f - 2.0f * x); }
// Ease-out cubic; e.g. x 0.5 gives 1 - 0.125 = 0.875.
float ec(float x) {
  const float r = 1.0f - x;
  return 1.0f - r * r * r;
}
// rise reaches 1 at x = w and stays there; fall is 0 until s and eases to 1 over w more.
float rise(float x, float w) { return ss(std::min(x / w, 1.0f)); }
float fall(float x, float s, float w) { return ss(std::min(std::max((x - s) / w, 0.0f), 1.0f)); }
// Fades in over w and out from s over d; e.g. envelope(0.5, 0.1, 0.4, 0.6) = 1 * (1 - ss(0.167)) ≈
// 0.926.
float envelope(float x, float w, float s, float d) { return rise(x, w) * (1.0f - fall(x, s, d)); }

float alpha_factor(std::uint8_t intensity) {
  constexpr float table[] = {0.62f, 0.86f, 1.0f};
  return table[intensity_index(intensity)];
}
float size_factor(std::uint8_t intensity) {
  constexpr float table[] = {0.72f, 1.0f, 1.25f};
  return table[intensity_index(intensity)];
}
float reach_factor(std::uint8_t intensity) {
  constexpr float table[] = {0.92f, 1.0f, 1.12f};
  return table[intensity_index(intensity)];
}

// Arriving layers last longer than departing ones; unknown styles take the portal's lengths.
std::uint32_t layer_duration_ms(std::uint8_t style, bool arriving) {
  switch (style) {
    case 0:
      return 0;
    case 2:
      return arriving ? 260 : 100;
    case 3:
      return arriving ? 360 : 160;
    default:
      return arriving ? 300 : 160;
  }
}

// Source-over blend into a premultiplied ARGB pixel in integer arithmetic with rounding: coverage
// becomes an alpha a in 1 to 255, the old alpha and channels are scaled by 255 - a, and the colour
// premultiplied by a is added. E.g. k 1 gives a 255 and inv 0, so the pixel becomes the opaque
// colour.
void blend_pixel(std::uint32_t& pixel, Colour colour, float k) {
  if (!(k > 0.0f)) return;
  // Rounds to nearest; coverage below about 0.002 rounds to 0 and leaves the pixel untouched.
  const auto a = static_cast<std::uint64_t>(std::min(k, 1.0f) * 255.0f + 0.5f);
  if (a == 0) return;
  const std::uint64_t inv = 255 - a;
  const std::uint64_t old = pixel;
  const std::uint64_t alpha = a + ((old >> 24) * inv + 127) / 255;
  const float channels[3] = {colour.r, colour.g, colour.b};
  std::uint64_t out = alpha << 24;
  for (int i = 0; i < 3; ++i) {
    const int shift = 16 - 8 * i;
    const float c = std::clamp(channels[i], 0.0f, 255.0f);
    const auto own = static_cast<std::uint64_t>(c * static_cast<float>(a) / 255.0f + 0.5f);
    const std::uint64_t under = (((old >> shift) & 0xff) * inv + 127) / 255;
    // Capping each channel at the new alpha keeps the pixel valid premultiplied.
    const std::uint64_t value = std::min({own + under, alpha, std::uint64_t{255}});
    out |= value << shift;
  }
  pixel = static_cast<std::uint32_t>(out);
}

// floor and ceil widen the extent to every touched pixel; to_bound clamps to the buffer, so a
// primitive entirely off the surface yields an empty box.
PixelBox clip_to_surface(const FxCanvas& c, float x, float y, float rx, float ry) {
  PixelBox box;
  box.x0 = to_bound(std::floor(x - rx), c.width);
  box.x1 = to_bound(std::ceil(x + rx), c.width);
  box.y0 = to_bound(std::floor(y - ry), c.height);
  box.y1 = to_bound(std::ceil(y + ry), c.height);
  return box;
}

// Antialiased circle about the crossing point: coverage is full where the distance from the radius
// is at most h - 0.5 and falls linearly to zero at h + 0.5. The box adds a one-pixel margin for
// that falloff.
void draw_ring(const FxCanvas& c, float radius, float line_width, Colour colour, float alpha) {
  if (!(alpha > 0.001f)) return;
  const float r = radius * c.scale;
  const float h = line_width * c.scale * 0.5f;
  const float outer = r + h + 1.0f;
  const float inner = std::max(r - h - 1.0f, 0.0f);
  const PixelBox box = clip_to_surface(c, c.cx, c.cy, outer, outer);
  if (box.empty()) return;
  // Squared bounds reject pixels outside the annulus before paying for sqrt.
  const float lo = inner * inner, hi = outer * outer;
  fill_box(c, box, colour, [&](float px, float py) {
    const float dx = px - c.cx, dy = py - c.cy;
    const float d2 = dx * dx + dy * dy;
    if (d2 < lo || d2 > hi) return 0.0f;
    return clamp01(h + 0.5f - std::fabs(std::sqrt(d2) - r)) * alpha;
  });
}

// The across and along semi-axes are swapped into X and Y for the side. Distance to the outline is
// approximated to first order by (sqrt(I) - 1) divided by the length of its gradient, g / sqrt(I),
// which gives the expression below.
void draw_ellipse_outline(const FxCanvas& c, float across, float along, float line_width, Colour colour,
                          float alpha) {
  if (!(alpha > 0.001f)) return;
  const float a = std::max(across * c.scale, 0.1f);
  const float b = std::max(along * c.scale, 0.1f);
  const float X = across_is_horizontal(c) ? a : b;
  const float Y = across_is_horizontal(c) ? b : a;
  const float h = line_width * c.scale * 0.5f;
  const PixelBox box = clip_to_surface(c, c.cx, c.cy, X + h + 1.0f, Y + h + 1.0f);
  if (box.empty()) return;
  const float X2 = X * X, Y2 = Y * Y;
  // tau is the half-width plus a pixel margin in units of sqrt(I), measured against the smaller
  // semi-axis, so lo and hi reject pixels well off the outline; the I < 0.0001 test skips the
  // centre, where the gradient is zero.
  const float tau = (h + 1.0f) / std::min(X, Y);
  const float inner = std::max(1.0f - tau, 0.0f);
  const float lo = inner * inner, hi = (tau + 1.0f) * (tau + 1.0f);
  fill_box(c, box, colour, [&](float px, float py) {
    const float dx = px - c.cx, dy = py - c.cy;
    const float I = dx * dx / X2 + dy * dy / Y2;
    if (I < 0.0001f || I < lo || I > hi) return 0.0f;
    const float gx = dx / X2, gy = dy / Y2;
    const float root = std::sqrt(I);
    const float distance = (root - 1.0f) * root / std::sqrt(gx * gx + gy * gy);
    return clamp01(h + 0.5f - std::fabs(distance)) * alpha;
  });
}

// Radii are floored at 0.1 px so the divisions stay finite; coverage is (1 - d²)³ inside the
// normalised ellipse and zero outside.
void draw_soft_glow(const FxCanvas& c, float u, float v, float radius_across, float radius_along, Colour colour,
                    float alpha) {
  const Point centre = to_buffer(c, u, v);
  const float ra = std::max(radius_across * c.scale, 0.1f);
  const float rb = std::max(radius_along * c.scale, 0.1f);
  const float RX = across_is_horizontal(c) ? ra : rb;
  const float RY = across_is_horizontal(c) ? rb : ra;
  const PixelBox box = clip_to_surface(c, centre.x, centre.y, RX, RY);
  if (box.empty()) return;
  fill_box(c, box, colour, [&](float px, float py) {
    const float dx = (px - centre.x) / RX, dy = (py - centre.y) / RY;
    const float q = std::max(1.0f - dx * dx - dy * dy, 0.0f);
    return clamp01(alpha * q * q * q);
  });
}

// A capsule: coverage follows the pixel's distance to the segment, with the projection clamped to
// the ends. A zero-length segment becomes a round dot, which draw_particles uses for particle
// heads.
void draw_streak(const FxCanvas& c, float u0, float v0, float u1, float v1, float width, Colour colour,
                 float alpha) {
  if (!(width > 0.0f) || !(alpha > 0.001f)) return;
  const Point p0 = to_buffer(c, u0, v0);
  const Point p1 = to_buffer(c, u1, v1);
  const float dx = p1.x - p0.x, dy = p1.y - p0.y;
  const float h = width * c.scale * 0.5f;
  const PixelBox box = clip_to_surface(c, (p0.x + p1.x) * 0.5f, (p0.y + p1.y) * 0.5f,
                                       std::fabs(dx) / 2.0f + h + 1.0f, std::fabs(dy) / 2.0f + h + 1.0f);
  if (box.empty()) return;
  const float length2 = dx * dx + dy * dy;
  fill_box(c, box, colour, [&](float px, float py) {
    const float ox = px - p0.x, oy = py - p0.y;
    const float s = length2 > 0.0001f ? clamp01((ox * dx + oy * dy) / length2) : 0.0f;
    const float ex = ox - s * dx, ey = oy - s * dy;
    return clamp01(h + 0.5f - std::sqrt(ex * ex + ey * ey)) * alpha;
  });
}

void draw_arc(const FxCanvas& c, float centre_u, float across, float along, float start, float span, float width,
              Colour colour, float alpha) {
  // Segment count is the span times the larger radius over 4, clamped to 6..48, with NaN giving 6;
  // e.g. span π and radius 20 gives ceil(15.7) = 16.
  const float wanted = std::ceil(span * std::max(across, along) / 4.0f);
  const int n = !(wanted >= 6.0f) ? 6 : wanted > 48.0f ? 48 : static_cast<int>(wanted);
  const auto point = [&](int k) {
    const float theta = start + span * static_cast<float>(k) / static_cast<float>(n);
    // Points are in edge coordinates; start -π/2 with span π keeps cos ≥ 0, so the arc bulges into
    // the screen from centre_u.
    return Point{centre_u + across * std::cos(theta), along * std::sin(theta)};
  };
  Point previous = point(0);
  for (int k = 1; k <= n; ++k) {
    const Point next = point(k);
    const float f = static_cast<float>(k) / static_cast<float>(n);
    // The first and last eighth of the arc fade in and out, floored at 0.08 so the ends never
    // vanish.
    const float fade = std::max(ss(clamp01(8.0f * std::min(f, 1.0f - f))), 0.08f);
    draw_streak(c, previous.x, previous.y, next.x, next.y, width, colour, alpha * fade);
    previous = next;
  }
}

// A deterministic mix of seq, particle index and salt; the top 24 bits divided by 2^24 - 1 give a
// value in [0, 1], and each salt gives a separate value for the same particle.
float particle_random(std::uint64_t seq, std::uint64_t k, std::uint64_t salt) {
  const std::uint64_t z = (k * 0x9E3779B97F4A7C15ULL) ^ seq;
  const std::uint64_t o = z ^ (z >> 30);
  std::uint64_t x = (o ^ salt) * 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return static_cast<float>(x >> 40) / 16777215.0f;
}

void draw_particles(const FxCanvas& c, std::uint64_t seq, std::uint8_t intensity, float t, std::uint32_t count,
                    bool departing, bool jump_style) {
  const float A = alpha_factor(intensity), S = size_factor(intensity), W = reach_factor(intensity);
  for (std::uint32_t k = 0; k < count; ++k) {
    const float hue = particle_random(seq, k, SALT_HUE);
    const float reach = particle_random(seq, k, SALT_REACH);
    const float delay = particle_random(seq, k, SALT_DELAY);
    const float size = particle_random(seq, k, SALT_SIZE);

    // spread is the offset along the edge, within ±30 for the jump style and ±21 otherwise; w is
    // how far the head travels into the screen, scaled by reach.
    const float spread = (2.0f * hue - 1.0f) * (jump_style ? 30.0f : 21.0f);
    const float w = (jump_style ? 26.0f + 29.0f * reach : 12.0f + 17.0f * reach) * W;
    // Each particle starts up to 0.1 of the layer late and runs over 0.9 of it; e.g. delay 1
    // starts at t 0.1 and reaches 1 at t 1.
    const float v = clamp01((t - 0.1f * delay) / 0.9f);

    float u_h, lateral, e, fade_start, fade_length;
    // Departing heads move in from 1 + w to u = 1 while lateral shrinks to 0, with the tail behind
    // them (e = +1). Arriving heads ease out from u = 3 to 3 + w while spread grows from 0.3 to
    // full, with the tail toward the edge (e = -1).
    if (departing) {
      lateral = 1.0f - ss(v);
      u_h = 1.0f + w * lateral;
      e = 1.0f;
      fade_start = 0.66f;
      fade_length = 0.34f;
    } else {
      const float F = ec(v);
      u_h = 3.0f + w * F;
      lateral = 0.3f + 0.7f * F;
      e = -1.0f;
      fade_start = 0.4f;
      fade_length = 0.6f;
    }
    const float v_h = lateral * spread;
    const float tail = jump_style ? 3.5f + 6.0f * reach : 2.0f + 3.0f * reach;
    const float u_t = u_h + e * tail;
    const float v_t = v_h + 0.1f * e * spread;

    const float N = 0.75f + size * (jump_style ? 0.75f : 0.55f);
    const float O = 2.4f * N;
    const float Q = envelope(v, 0.08f, fade_start, fade_length) * A;
    const Colour colour = gradient(hue);
    const Colour head{colour.r + (ICE.r - colour.r) * 0.45f, colour.g + (ICE.g - colour.g) * 0.45f,
                      colour.b + (ICE.b - colour.b) * 0.45f};

    // Four layers per particle: a wide faint streak, a thin core, a glow at the head and a dot
    // head. Every fifth jump-style particle also gets a cross sparkle.
    draw_streak(c, u_t, v_t, u_h, v_h, S * O, colour, 0.1f * Q);
    draw_streak(c, u_t, v_t, u_h, v_h, 0.55f, colour, 0.57f * Q);
    draw_soft_glow(c, u_h, v_h, 3.2f * N * S, 3.2f * N * S, colour, 0.18f * Q);
    draw_streak(c, u_h, v_h, u_h, v_h, 2.0f * N, head, 0.9f * Q);
    if (jump_style && k % 5 == 0) {
      draw_streak(c, u_h - O, v_h, u_h + O, v_h, 0.55f, colour, 0.68f * Q);
      draw_streak(c, u_h, v_h - 0.7f * O, u_h, v_h + 0.7f * O, 0.55f, colour, 0.68f * 0.7f * Q);
    }
  }
}

namespace {

// Arriving draws two expanding rings, each a thin bright line plus a wide faint halo. Departing
// draws two half arcs shrinking from 20 to 6 units, times reach.
void draw_ripple(const FxCanvas& c, const EffectParams& p, float t) {
  const float A = alpha_factor(p.intensity), S = size_factor(p.intensity), W = reach_factor(p.intensity);
  if (p.arriving) {
    if (t > 0.0f) {
      const float radius = (10.0f + 26.0f * ec(std::min(t, 1.0f))) * W;
      const float a1 = envelope(t, 0.08f, 0.28f, 0.72f) * A;
      draw_ring(c, radius, 0.9f, CYAN, 0.68f * a1);
      draw_ring(c, radius, 3.2f * S, CYAN, 0.07f * a1);
    }
    // The second ring starts 2/13 into the layer and runs over the remaining 11/13, so both end at
    // t = 1; e.g. t 0.5 gives t2 ≈ 0.409.
    const float t2 = (t - 2.0f / 13.0f) / (11.0f / 13.0f);
    if (t2 > 0.0f) {
      const float radius = (10.0f + 38.0f * ec(std::min(t2, 1.0f))) * W;
      const float a2 = envelope(t2, 0.08f, 0.28f, 0.72f) * A;
      draw_ring(c, radius, 0.9f, VIOLET, 0.68f * a2);
      draw_ring(c, radius, 3.2f * S, VIOLET, 0.07f * a2);
    }
    return;
  }
  const float r = (20.0f - 14.0f * ss(std::min(t, 1.0f))) * W;
  const float alpha = envelope(t, 0.1f, 0.38f, 0.62f) * A;
  draw_arc(c, 0.0f, r, r, -PI / 2.0f, PI, 0.85f, CYAN, 0.76f * alpha);
  draw_arc(c, 0.0f, r + 3.0f, r + 3.0f, -0.48f * PI, 0.96f * PI, 2.8f * S, VIOLET, 0.09f * alpha);
}

// Departing draws only particles. Arriving draws three streaks whose length L shrinks from 9 to 5,
// plus more particles.
void draw_particle_jump(const FxCanvas& c, const EffectParams& p, float t) {
  if (!p.arriving) {
    constexpr std::uint32_t counts[] = {5, 8, 10};
    draw_particles(c, p.seq, p.intensity, t, counts[intensity_index(p.intensity)], true, true);
    return;
  }
  const float A = alpha_factor(p.intensity), S = size_factor(p.intensity);
  const float alpha = envelope(t, 0.06f, 0.35f, 0.65f) * A;
  const float L = 9.0f - 4.0f * ec(std::min(t, 1.0f));
  const float m = 0.3f * L;
  draw_streak(c, 2.0f + m, 0.0f, L, 0.0f, 5.8f * S, BLUE, 0.13f * alpha);
  draw_streak(c, 3.0f + m, 0.0f, L, 0.0f, 0.75f, CYAN, 0.64f * alpha);
  draw_streak(c, 5.0f + m, 2.4f, L + 2.4f, 2.4f, 0.45f, VIOLET, 0.36f * alpha);
  constexpr std::uint32_t counts[] = {8, 13, 16};
  draw_particles(c, p.seq, p.intensity, t, counts[intensity_index(p.intensity)], false, true);
}

}  // namespace

void render_effect(const EffectParams& params, std::int32_t width, std::int32_t height, float cx, float cy,
                   float scale, std::chrono::nanoseconds elapsed, std::span<std::uint32_t> pixels) {
  // The buffer is cleared first, so every early return below leaves it fully transparent.
  std::fill(pixels.begin(), pixels.end(), 0u);
  if (params.style == 0) return;
  const std::uint32_t duration = layer_duration_ms(params.style, params.arriving);
  if (!std::isfinite(scale) || width <= 0 || height <= 0) return;
  // The product of two int32 values in 64 bits cannot overflow; the whole picture must fit the
  // buffer.
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > pixels.size()) return;
  const std::int64_t ns = std::max<std::int64_t>(elapsed.count(), 0);
  // Negative elapsed counts as 0; at or past the layer's length nothing is drawn.
  if (ns >= static_cast<std::int64_t>(duration) * 1'000'000) return;
  if (!std::isfinite(cx) || !std::isfinite(cy) || !(scale > 0.0f) || scale > 8.0f) return;

  // Progress is elapsed milliseconds over the length, in [0, 1); e.g. 150 ms of a 300 ms layer
  // gives t = 0.5.
  const float t = static_cast<float>(ns) / 1e9f * 1000.0f / static_cast<float>(duration);
  const FxCanvas canvas{pixels.data(), pixels.size(), cx, cy, width, height, scale, params.side};
  switch (params.style) {
    case 2:
      draw_ripple(canvas, params, t);
      break;
    case 3:
      draw_particle_jump(canvas, params, t);
      break;
    default:
      draw_portal(canvas, params, t);
      break;
  }
}

}  // namespace crossing_fx::render
