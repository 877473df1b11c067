// The portal: an oval opening pressed against the crossing edge, with glowing
// rims, a bright slit along the edge, a travelling swirl, two sparkles and
// particles. Arriving it starts long and thin and settles while rings open
// around it; departing it swells, collapses and draws streaks into itself.
#include <algorithm>
#include <cmath>
#include <utility>

#include "crossing_fx/render.hpp"

namespace crossing_fx::render {
namespace {

constexpr float PI = 3.14159265358979f;

// Intensities above 2 fall back to the standard count, as in intensity_index.
std::uint32_t portal_particles(std::uint8_t intensity) {
  constexpr std::uint32_t counts[] = {5, 8, 10};
  return counts[intensity > 2 ? 1 : intensity];
}

// The along semi-axis gets the reach factor here, since portal_shape leaves it out. Layers in
// order: two glows, four nested half-arc rims, the slit along the edge, the swirl and two
// sparkles.
void draw_body(const FxCanvas& c, const PortalShape& shape, std::uint8_t intensity, float t) {
  const float S = size_factor(intensity);
  const float alpha = shape.alpha;
  const float R_a = shape.across;
  const float B = reach_factor(intensity) * shape.along;

  draw_soft_glow(c, 3.0f, 0.0f, 15.0f * S, 0.9f * B, BLUE, 0.23f * alpha);
  draw_soft_glow(c, 2.0f, 0.0f, 7.0f * S, B, VIOLET, 0.2f * alpha);

  draw_arc(c, 0.7f, R_a, B, -PI / 2.0f, PI, 0.8f, CYAN, 0.55f * alpha);
  draw_arc(c, 0.7f, R_a + 3.8f, B + 2.66f, -PI / 2.0f, PI, 0.8f, MID, 0.32f * alpha);
  draw_arc(c, 0.7f, R_a + 7.6f, B + 5.32f, -PI / 2.0f, PI, 0.8f, VIOLET, 0.15f * alpha);
  draw_arc(c, 0.7f, R_a + 1.7f, B + 1.2f, -PI / 2.0f, PI, 0.75f, DEEP_BLUE, 0.4f * alpha);

  // The slit spans v from -B to B in 28 segments; w = 1 - m², with m the segment midpoint in [-1,
  // 1], so it is widest and furthest in at the middle and thins to nothing at the ends. E.g. j 14
  // gives m ≈ 0.036 and w ≈ 0.999.
  for (int j = 0; j < 28; ++j) {
    const float f0 = static_cast<float>(j) / 28.0f;
    const float f1 = static_cast<float>(j + 1) / 28.0f;
    const float m = f0 + f1 - 1.0f;
    const float w = std::max(1.0f - m * m, 0.0f);
    const Colour colour = gradient(ss(f0));
    const float u = 0.8f + 0.6f * w;
    const float v0 = (2.0f * f0 - 1.0f) * B, v1 = (2.0f * f1 - 1.0f) * B;
    draw_streak(c, u, v0, u, v1, 6.0f * S * w, colour, 0.09f * alpha);
    draw_streak(c, u, v0, u, v1, 2.0f * w + 0.2f, colour, 0.76f * alpha);
    draw_streak(c, u, v0, u, v1, 0.55f * w + 0.15f, ICE, 0.8f * alpha);
  }

  // A 30-point wave whose phase moves with 3πt; the sin(πf) factor pins both ends at u = 1.8, and
  // the weight below fades them.
  const auto swirl = [&](int k) {
    const float f = static_cast<float>(k) / 30.0f;
    const float u = 1.8f + 0.66f * std::sin(4.0f * PI * f - 3.0f * PI * t) * std::sin(PI * f);
    return std::pair{u, (2.0f * f - 1.0f) * 0.92f * B};
  };
  auto previous = swirl(0);
  for (int k = 1; k <= 30; ++k) {
    const auto next = swirl(k);
    const float f = static_cast<float>(k) / 30.0f;
    const float weight = std::sin(PI * f) * alpha;
    draw_streak(c, previous.first, previous.second, next.first, next.second, 4.5f * S, gradient(f), weight * 0.12f);
    draw_streak(c, previous.first, previous.second, next.first, next.second, 0.7f, ICE, weight * 0.58f);
    previous = next;
  }

  // Two cross sparkles, cyan near the top at -0.82B and violet near the bottom at 0.79B.
  const float top = -0.82f * B;
  draw_streak(c, -0.8f, top, 3.4f, top, 0.55f, CYAN, 0.64f * alpha);
  draw_streak(c, 1.3f, top - 1.47f, 1.3f, top + 1.47f, 0.55f, CYAN, 0.64f * 0.7f * alpha);
  const float bottom = 0.79f * B;
  draw_streak(c, -0.3f, bottom, 2.9f, bottom, 0.55f, VIOLET, 0.58f * alpha);
  draw_streak(c, 1.3f, bottom - 1.12f, 1.3f, bottom + 1.12f, 0.55f, VIOLET, 0.58f * 0.7f * alpha);
}

// The oval's along axis grows from 11 to 44, times reach, while across rises from a quarter of it
// to equal it by t 0.27; two slowly turning arcs sit outside it.
void draw_arriving_tail(const FxCanvas& c, const EffectParams& p, float t) {
  const float A = alpha_factor(p.intensity), S = size_factor(p.intensity), W = reach_factor(p.intensity);
  const float alpha = envelope(t, 0.07f, 0.4f, 0.6f) * A;
  const float e = ec(std::min(t, 1.0f));
  const float b = (11.0f + 33.0f * e) * W;
  const float a = (0.25f + 0.75f * rise(t, 0.27f)) * b;
  draw_ellipse_outline(c, a, b, 8.0f * S, BLUE, 0.1f * alpha);
  draw_ellipse_outline(c, a - 1.8f, b - 1.8f, 0.85f, DEEP_BLUE, 0.5f * alpha);
  draw_ellipse_outline(c, a, b, 1.15f, CYAN, 0.86f * alpha);
  draw_ellipse_outline(c, a + 3.8f, b + 3.8f, 0.55f, VIOLET, 0.54f * alpha);
  draw_arc(c, 0.0f, b + 7.0f, b + 7.0f, 0.5f * t - 0.95f, 0.77f, 1.0f, CYAN, 0.82f * alpha);
  draw_arc(c, 0.0f, b + 6.0f, b + 6.0f, 0.5f * t + 0.35f, 0.68f, 0.65f, VIOLET, 0.62f * alpha);
  draw_particles(c, p.seq, p.intensity, t, portal_particles(p.intensity), false, false);
}

// Mirrored pairs for sign ±1 converge on the edge as s rises: at s 0 the blue streak runs from
// (39, ±22) to (12, ±4), and at s 1 from (3, ±6) to (0, ±4).
void draw_departing_tail(const FxCanvas& c, const EffectParams& p, float t) {
  const float s = ss(std::min(t, 1.0f));
  const float alpha = envelope(t, 0.1f, 0.58f, 0.42f) * alpha_factor(p.intensity);
  for (const float sign : {-1.0f, 1.0f}) {
    draw_streak(c, 3.0f + 36.0f * (1.0f - s), sign * (22.0f - 16.0f * s), 12.0f * (1.0f - s), sign * 4.0f, 0.65f,
                BLUE, 0.38f * alpha);
    draw_streak(c, 12.0f * (1.0f - s), sign * 4.0f, 0.7f, sign * 1.0f, 0.7f, CYAN, 0.55f * alpha);
  }
  draw_particles(c, p.seq, p.intensity, t, portal_particles(p.intensity), true, false);
}

}  // namespace

// Arriving, across grows from 5 to 10 by t 0.2 and along shrinks from 56 to 30 by t 0.6, with a
// quick rise and two overlapping fades. Departing, both swell over the first 28% of t, then q from
// t 0.38 cuts across by up to 65% and along by 16; e.g. t 1 gives across 4.2 and along 46.
PortalShape portal_shape(bool arriving, float t, std::uint8_t intensity) {
  const float A = alpha_factor(intensity);
  if (arriving) {
    return {5.0f + 5.0f * rise(t, 0.2f), 56.0f - 26.0f * rise(t, 0.6f),
            rise(t, 0.055f) * (1.0f - fall(t, 0.18f, 0.45f)) * (1.0f - fall(t, 0.22f, 0.78f)) * A};
  }
  const float e = ec(std::min(t / 0.28f, 1.0f));
  const float q = fall(t, 0.38f, 0.62f);
  return {(1.0f - 0.65f * q) * (6.0f + 6.0f * e), 26.0f + 36.0f * e - 16.0f * q,
          envelope(t, 0.12f, 0.62f, 0.38f) * A};
}

void draw_portal(const FxCanvas& c, const EffectParams& p, float t) {
  const PortalShape shape = portal_shape(p.arriving, t, p.intensity);
  // A negligible body is skipped, but the tail is still drawn because it has its own envelope.
  if (shape.alpha > 0.001f) draw_body(c, shape, p.intensity, t);
  if (p.arriving) {
    draw_arriving_tail(c, p, t);
  } else {
    draw_departing_tail(c, p, t);
  }
}

}  // namespace crossing_fx::render
