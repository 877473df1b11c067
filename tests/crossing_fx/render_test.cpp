/*
 * Tests the effect renderer from single pixels up to whole frames. Blending and the ring, streak
 * and clipping primitives are checked against values worked out here, and the particle generator
 * and portal shape against fixed numbers. Whole frames are drawn through draw() into a buffer
 * prefilled with a marker and checked against invariants across styles, sides, intensities and
 * directions. Golden pictures compare frames with PNG files under WF_SOURCE_DIR, which png::read
 * loads and png::write rewrites when WF_UPDATE_GOLDEN is set. Mirror and golden comparisons let
 * each channel differ by 1.
 */
#include "crossing_fx/render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "png.hpp"

namespace crossing_fx::render {
namespace {

using namespace std::chrono_literals;

// The drawing styles; style 0 draws nothing, as the off case below shows, and intensities run from
// 0 to 2.
constexpr std::uint8_t STYLES[] = {1, 2, 3};
constexpr std::uint8_t INTENSITIES[] = {0, 1, 2};

// A drawn picture, row-major, with pixel (x, y) at y * width + x; blank means every pixel is 0,
// which is how a frame that draws nothing comes back.
struct Frame {
  std::int32_t width, height;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(std::int32_t x, std::int32_t y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  bool blank() const {
    for (auto p : pixels)
      if (p != 0) return false;
    return true;
  }
};

Frame draw(const EffectParams& p, std::int32_t w, std::int32_t h, float cx, float cy, float scale,
           std::chrono::nanoseconds elapsed) {
  // Prefilled with a marker that is not 0, so a blank result proves render_effect wrote every
  // pixel rather than leaving the buffer as it was given.
  Frame f{w, h, std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h, 0xdeadbeef)};
  render_effect(p, w, h, cx, cy, scale, elapsed, f.pixels);
  return f;
}

// Converts a fraction of the layer's life to nanoseconds: t 0.45 of a 400 ms layer gives 180 ms,
// or 1.8e8 ns.
std::chrono::nanoseconds at_progress(const EffectParams& p, float t) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(t * layer_duration_ms(p.style, p.arriving) * 1e6));
}

std::string describe(const EffectParams& p) {
  return "style " + std::to_string(p.style) + " intensity " + std::to_string(p.intensity) +
         (p.arriving ? " arriving" : " departing") + " side " + std::to_string(p.side);
}

// --- blending ----------------------------------------------------------------

TEST(BlendPixel, ExactValues) {
  struct Case {
    std::uint32_t under;
    Colour colour;
    float k;
    std::uint32_t expected;
  };
  // Expected values follow premultiplied over: alpha is coverage times 255, rounded, and each
  // channel is the colour scaled by alpha/255 plus what was under scaled by (255 − alpha)/255.
  const Case cases[] = {
      {0x00000000, {255, 255, 255}, 1.0f, 0xFFFFFFFF},
      {0x00000000, {255, 255, 255}, 0.5f, 0x80808080},  // a = trunc(127.5 + 0.5) = 128
      {0x00000000, CYAN, 0.5f, 0x802D6C80},             // 89·128/255 = 44.7 → 45, 216·128/255 = 108.4 → 108
      {0x80808080, BLUE, 0.25f, 0xA0717FA0},            // a 64, under 128·191/255 → 96 on every channel
      {0x12345678, CYAN, 0.0015f, 0x12345678},          // rounds to a = 0: untouched
      {0x00000000, {300, -20, 255}, 3.0f, 0xFFFF00FF},  // colour limited to 0..255, coverage to 1
      {0x00FFFFFF, {255, 255, 255}, 0.5f, 0x80808080},  // a colour never ends above its alpha
  };
  for (const auto& c : cases) {
    std::uint32_t pixel = c.under;
    blend_pixel(pixel, c.colour, c.k);
    EXPECT_EQ(pixel, c.expected) << std::hex << c.under << " k " << c.k;
  }
  // A NaN coverage leaves the pixel as it was.
  std::uint32_t pixel = 0x40404040;
  blend_pixel(pixel, CYAN, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(pixel, 0x40404040u);
}

// A ring computed here from its geometry, in double, against the renderer.
TEST(Primitives, SmallRingMatchesItsGeometry) {
  constexpr int N = 15;
  std::vector<std::uint32_t> pixels(N * N, 0);
  // The canvas centre (7.5, 7.0) and scale 1.5 are the values the expectation uses: radius 3 and
  // width 1 become r 4.5 and half-width 0.75, with coverage falling off over one pixel at each
  // edge. For pixel (12, 7), d ≈ 5.025, so k = (1.25 − 0.525) × 0.8 = 0.58 and alpha is 148.
  const FxCanvas canvas{pixels.data(), pixels.size(), 7.5f, 7.0f, N, N, 1.5f, 0};
  draw_ring(canvas, 3.0f, 1.0f, {255, 255, 255}, 0.8f);
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      const double r = 4.5, h = 0.75;
      const double d = std::hypot(x + 0.5 - 7.5, y + 0.5 - 7.0);
      const double k = std::clamp(h + 0.5 - std::abs(d - r), 0.0, 1.0) * 0.8;
      const auto a = static_cast<std::uint32_t>(k * 255 + 0.5);
      const std::uint32_t got = pixels[y * N + x] >> 24;
      EXPECT_NEAR(static_cast<double>(got), static_cast<double>(a), 1.0) << x << "," << y;
      EXPECT_EQ(pixels[y * N + x] & 0xff, got) << "white keeps every channel at its alpha";
    }
  }
}

TEST(Primitives, StreakWithCoincidentEndsIsARoundDot) {
  constexpr int N = 21;
  std::vector<std::uint32_t> pixels(N * N, 0);
  // With both ends at 0, 0, which the expectation places at the canvas centre (10.5, 10.5), width
  // 8 gives a disc of radius 4 whose edge is softened over one pixel as 4.5 − d.
  const FxCanvas canvas{pixels.data(), pixels.size(), 10.5f, 10.5f, N, N, 1.0f, 0};
  draw_streak(canvas, 0, 0, 0, 0, 8.0f, {255, 255, 255}, 1.0f);
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      const double d = std::hypot(x + 0.5 - 10.5, y + 0.5 - 10.5);
      const double k = std::clamp(4.5 - d, 0.0, 1.0);
      EXPECT_NEAR(static_cast<double>(pixels[y * N + x] >> 24), std::floor(k * 255 + 0.5), 1.0) << x << "," << y;
    }
  }
}

TEST(Primitives, ClipBoxIsLimitedToTheSurface) {
  std::uint32_t pixel = 0;
  const FxCanvas canvas{&pixel, 1, 0, 0, 10, 8, 1.0f, 0};
  // Low edges floor and high edges ceil: 5.2 ± 1.5 spans 3.7 to 6.7, giving 3 and 7, and 4 ± 1
  // gives 3 and 5. In the edge case, −4 to 2 and 5.5 to 9.5 are cut to the 10 by 8 surface, giving
  // 0 to 2 and 5 to 8.
  const PixelBox inside = clip_to_surface(canvas, 5.2f, 4.0f, 1.5f, 1.0f);
  EXPECT_EQ((std::array{inside.x0, inside.x1, inside.y0, inside.y1}), (std::array{3, 7, 3, 5}));
  const PixelBox edge = clip_to_surface(canvas, -1.0f, 7.5f, 3.0f, 2.0f);
  EXPECT_EQ((std::array{edge.x0, edge.x1, edge.y0, edge.y1}), (std::array{0, 2, 5, 8}));
  // A box wholly off the surface, or one at a NaN position, comes back empty.
  EXPECT_TRUE(clip_to_surface(canvas, 40.0f, 4.0f, 3.0f, 3.0f).empty());
  EXPECT_TRUE(clip_to_surface(canvas, std::numeric_limits<float>::quiet_NaN(), 4.0f, 3.0f, 3.0f).empty());
}

// --- the generator and the portal's shape --------------------------------------

TEST(Particles, GeneratorValuesForTheFirstParticle) {
  // Exact equality with fixed numbers, so any change to the generator's arithmetic fails here.
  EXPECT_EQ(particle_random(0, 0, SALT_HUE), 4437674.0f / 16777215.0f);
  EXPECT_EQ(particle_random(0, 0, SALT_REACH), 7763734.0f / 16777215.0f);
  EXPECT_EQ(particle_random(0, 0, SALT_DELAY), 201204.0f / 16777215.0f);
  EXPECT_EQ(particle_random(0, 0, SALT_SIZE), 3656102.0f / 16777215.0f);
  EXPECT_EQ(particle_random(1, 0, SALT_HUE), 7888495.0f / 16777215.0f);
  EXPECT_EQ(particle_random(1, 0, SALT_REACH), 2100240.0f / 16777215.0f);
  EXPECT_EQ(particle_random(1, 0, SALT_DELAY), 16247751.0f / 16777215.0f);
  EXPECT_EQ(particle_random(1, 0, SALT_SIZE), 15529499.0f / 16777215.0f);
}

TEST(Portal, ShapeValues) {
  EXPECT_EQ(portal_shape(true, 0.0f, 1).alpha, 0.0f);
  EXPECT_EQ(portal_shape(true, 0.63f, 1).alpha, 0.0f) << "the arriving body has faded out by 0.63";
  EXPECT_GT(portal_shape(true, 0.62f, 1).alpha, 0.0f);
  // Departing, the shape holds at 12 across and 62 along from 0.28 to 0.38, and is shorter before
  // and after that.
  for (float t : {0.28f, 0.33f, 0.38f}) {
    const PortalShape s = portal_shape(false, t, 1);
    EXPECT_FLOAT_EQ(s.across, 12.0f) << t;
    EXPECT_FLOAT_EQ(s.along, 62.0f) << t;
  }
  EXPECT_LT(portal_shape(false, 0.2f, 1).along, 62.0f);
  EXPECT_LT(portal_shape(false, 0.5f, 1).along, 62.0f);
  // Arriving: long and thin at first, settling to 10 across and 30 along.
  EXPECT_FLOAT_EQ(portal_shape(true, 0.0f, 1).across, 5.0f);
  EXPECT_FLOAT_EQ(portal_shape(true, 0.0f, 1).along, 56.0f);
  EXPECT_FLOAT_EQ(portal_shape(true, 0.6f, 1).along, 30.0f);
  // Intensity 1's alpha is 0.86 of intensity 2's, and intensity 0's is 0.62 of intensity 2's; both
  // are derived here from the intensity 1 value.
  const float standard = portal_shape(false, 0.3f, 1).alpha;
  EXPECT_FLOAT_EQ(portal_shape(false, 0.3f, 0).alpha, standard / 0.86f * 0.62f);
  EXPECT_FLOAT_EQ(portal_shape(false, 0.3f, 2).alpha, standard / 0.86f);
  EXPECT_EQ((std::array{size_factor(0), size_factor(1), size_factor(2)}), (std::array{0.72f, 1.0f, 1.25f}));
  EXPECT_EQ((std::array{reach_factor(0), reach_factor(1), reach_factor(2)}), (std::array{0.92f, 1.0f, 1.12f}));
}

// --- invariants of whole frames -------------------------------------------------

TEST(RenderEffect, NothingOutsideItsLifeOrWithBadGeometry) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each style, in both directions, must draw something halfway through its layer, and nothing at
  // or past its end, at a non-finite centre or at any of the listed bad scales.
  for (auto style : STYLES) {
    for (bool arriving : {false, true}) {
      const EffectParams p{7, style, 0, 1, arriving};
      const auto length = std::chrono::milliseconds(layer_duration_ms(style, arriving));
      ASSERT_FALSE(draw(p, 240, 240, 20, 120, 1.0f, length / 2).blank()) << describe(p);
      EXPECT_TRUE(draw(p, 240, 240, 20, 120, 1.0f, length).blank()) << describe(p);
      EXPECT_TRUE(draw(p, 240, 240, 20, 120, 1.0f, length + 1h).blank()) << describe(p);
      for (auto [cx, cy] : {std::pair{nan, 120.0f}, {20.0f, nan}, {inf, 120.0f}})
        EXPECT_TRUE(draw(p, 240, 240, cx, cy, 1.0f, length / 2).blank()) << describe(p);
      for (float scale : {0.0f, -1.0f, 8.01f, nan, inf})
        EXPECT_TRUE(draw(p, 240, 240, 20, 120, scale, length / 2).blank()) << describe(p) << " scale " << scale;
      // A picture larger than its buffer is not drawn.
      std::vector<std::uint32_t> small(100, 1);
      // The buffer holds only 100 of the 57600 pixels needed; it comes back cleared to 0 with
      // nothing drawn.
      render_effect(p, 240, 240, 20, 120, 1.0f, length / 2, small);
      EXPECT_EQ(std::count(small.begin(), small.end(), 0u), 100);
    }
  }
  const EffectParams off{7, 0, 0, 1, true};
  EXPECT_TRUE(draw(off, 50, 50, 20, 20, 1.0f, 10ms).blank());
  const EffectParams ripple{7, 2, 0, 1, true};
  EXPECT_TRUE(draw(ripple, 200, 200, 20, 100, 1.0f, 0ns).blank()) << "an arriving ripple starts empty";
  const EffectParams portal{7, 1, 0, 1, true};
  EXPECT_TRUE(draw(portal, 200, 200, 20, 100, 1.0f, 0ns).blank()) << "an arriving portal starts empty";
}

TEST(RenderEffect, SameSequenceSameFrameOtherSequenceOtherParticles) {
  for (auto style : STYLES) {
    for (bool arriving : {false, true}) {
      const EffectParams a{41, style, 0, 1, arriving}, b{42, style, 0, 1, arriving};
      const auto when = at_progress(a, 0.45f);
      const Frame first = draw(a, 240, 240, 30, 120, 1.25f, when);
      EXPECT_EQ(first.pixels, draw(a, 240, 240, 30, 120, 1.25f, when).pixels) << describe(a);
      // Ripples are left out of the difference check, since their frames may be the same for both
      // values of the first field.
      if (style != 2) {
        EXPECT_NE(first.pixels, draw(b, 240, 240, 30, 120, 1.25f, when).pixels) << describe(a);
      }
    }
  }
}

TEST(RenderEffect, PremultipliedAndWithinTheEffectRadius) {
  for (float scale : {1.0f, 2.0f}) {
    // The half-side is 120 at scale 1 and 240 at scale 2, with a 20-pixel margin on each side,
    // giving squares of 280 and 520. Every pixel must be premultiplied, and every drawn pixel's
    // centre must lie within the half-side of the centre on both axes.
    const auto half = static_cast<std::int32_t>(std::ceil(120.0f * scale));
    const std::int32_t size = 2 * half + 40;
    const float centre = static_cast<float>(size) / 2.0f;
    for (auto style : STYLES) {
      for (auto intensity : INTENSITIES) {
        for (bool arriving : {false, true}) {
          for (std::uint8_t side = 0; side < 4; ++side) {
            // The first field changes with the side, so each side draws its own particles.
            const EffectParams p{0x5eedu + side, style, side, intensity, arriving};
            for (float t : {0.1f, 0.3f, 0.5f, 0.8f}) {
              const Frame f = draw(p, size, size, centre, centre, scale, at_progress(p, t));
              for (std::int32_t y = 0; y < size; ++y) {
                for (std::int32_t x = 0; x < size; ++x) {
                  const std::uint32_t px = f.at(x, y);
                  const std::uint32_t a = px >> 24;
                  ASSERT_TRUE(((px >> 16) & 0xff) <= a && ((px >> 8) & 0xff) <= a && (px & 0xff) <= a)
                      << describe(p) << " t " << t << " at " << x << "," << y;
                  if (px != 0) {
                    ASSERT_LE(std::abs(x + 0.5f - centre), static_cast<float>(half)) << describe(p) << " t " << t;
                    ASSERT_LE(std::abs(y + 0.5f - centre), static_cast<float>(half)) << describe(p) << " t " << t;
                  }
                }
              }
            }
          }
        }
      }
    }
  }
}

// Right mirrors left across the vertical axis; above is left with x and y
// exchanged; below mirrors above top to bottom. Channels agree within 1.
TEST(RenderEffect, SidesMirrorTheLeftPicture) {
  constexpr std::int32_t N = 200;
  // True when all four bytes of the two pixels are within 1 of each other.
  const auto near = [](std::uint32_t a, std::uint32_t b) {
    for (int shift = 0; shift < 32; shift += 8)
      if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 1) return false;
    return true;
  };
  for (auto style : STYLES) {
    for (bool arriving : {false, true}) {
      for (float t : {0.2f, 0.5f}) {
        EffectParams p{99, style, 0, 2, arriving};
        const auto when = at_progress(p, t);
        // Each side's centre sits 60 pixels in from its own edge, so that the left picture's pixel
        // (x, y) meets the mirrored and exchanged indices read below.
        const Frame left = draw(p, N, N, 60.0f, 100.0f, 1.5f, when);
        p.side = 1;
        const Frame right = draw(p, N, N, N - 60.0f, 100.0f, 1.5f, when);
        p.side = 2;
        const Frame above = draw(p, N, N, 100.0f, 60.0f, 1.5f, when);
        p.side = 3;
        const Frame below = draw(p, N, N, 100.0f, N - 60.0f, 1.5f, when);
        int mismatches = 0;
        // At most five mismatches are reported for each style, direction and time, so a broken
        // mirror does not flood the output.
        for (std::int32_t y = 0; y < N && mismatches < 5; ++y) {
          for (std::int32_t x = 0; x < N && mismatches < 5; ++x) {
            const std::uint32_t l = left.at(x, y);
            const std::pair<const char*, std::uint32_t> others[] = {
                {"right", right.at(N - 1 - x, y)}, {"above", above.at(y, x)}, {"below", below.at(y, N - 1 - x)}};
            for (const auto& [name, other] : others) {
              if (!near(l, other)) {
                ++mismatches;
                ADD_FAILURE() << name << " " << describe(p) << " t " << t << " at " << x << "," << y << std::hex
                              << " left " << l << " other " << other;
              }
            }
          }
        }
      }
    }
  }
}

// --- golden pictures -------------------------------------------------------------
//
// WF_UPDATE_GOLDEN=1 rewrites them; each was looked at when it was made.

struct Golden {
  const char* name;
  EffectParams params;
  float t;
};

constexpr std::int32_t GOLDEN_SIZE = 160;

// Each picture is a 160-pixel square drawn at scale 1 with its centre at (40, 80), first field 11
// and side 0. Names give the style, direction and progress in percent, plus the intensity when it
// is not 1.
const Golden GOLDENS[] = {
    {"portal-arriving-25", {11, 1, 0, 1, true}, 0.25f},
    {"portal-arriving-60", {11, 1, 0, 1, true}, 0.6f},
    {"portal-departing-30", {11, 1, 0, 1, false}, 0.3f},
    {"portal-departing-70", {11, 1, 0, 1, false}, 0.7f},
    {"portal-arriving-25-subtle", {11, 1, 0, 0, true}, 0.25f},
    {"portal-arriving-25-vivid", {11, 1, 0, 2, true}, 0.25f},
    {"ripple-arriving-30", {11, 2, 0, 1, true}, 0.3f},
    {"ripple-arriving-60", {11, 2, 0, 1, true}, 0.6f},
    {"ripple-departing-40", {11, 2, 0, 1, false}, 0.4f},
    {"jump-arriving-25", {11, 3, 0, 1, true}, 0.25f},
    {"jump-arriving-60", {11, 3, 0, 1, true}, 0.6f},
    {"jump-departing-40", {11, 3, 0, 1, false}, 0.4f},
    {"jump-departing-40-vivid", {11, 3, 0, 2, false}, 0.4f},
};

TEST(RenderEffect, GoldenPictures) {
  const char* source = std::getenv("WF_SOURCE_DIR");
  // The pictures live in the source tree, so the run must name it.
  ASSERT_NE(source, nullptr);
  const std::filesystem::path folder = std::filesystem::path(source) / "tests/crossing_fx/golden";
  const bool update = std::getenv("WF_UPDATE_GOLDEN") != nullptr;
  for (const auto& g : GOLDENS) {
    const Frame f = draw(g.params, GOLDEN_SIZE, GOLDEN_SIZE, 40.0f, 80.0f, 1.0f, at_progress(g.params, g.t));
    const std::string path = (folder / (std::string(g.name) + ".png")).string();
    // With WF_UPDATE_GOLDEN set, the frame is written in place of the old file and not compared.
    if (update) {
      std::filesystem::create_directories(folder);
      ASSERT_TRUE(png::write(path, {GOLDEN_SIZE, GOLDEN_SIZE, f.pixels})) << path;
      continue;
    }
    const auto expected = png::read(path);
    ASSERT_TRUE(expected.has_value()) << path;
    ASSERT_EQ(expected->width, static_cast<std::uint32_t>(GOLDEN_SIZE));
    ASSERT_EQ(expected->height, static_cast<std::uint32_t>(GOLDEN_SIZE));
    int off = 0;
    // Stops after three differing pixels per picture; the break counts a pixel once, however many
    // of its channels are off by more than 1.
    for (std::size_t i = 0; i < f.pixels.size() && off < 3; ++i) {
      for (int shift = 0; shift < 32; shift += 8) {
        const int got = static_cast<int>((f.pixels[i] >> shift) & 0xff);
        const int want = static_cast<int>((expected->pixels[i] >> shift) & 0xff);
        if (std::abs(got - want) > 1) {
          ++off;
          ADD_FAILURE() << g.name << " pixel " << i % GOLDEN_SIZE << "," << i / GOLDEN_SIZE << std::hex << " got "
                        << f.pixels[i] << " want " << expected->pixels[i];
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace crossing_fx::render
