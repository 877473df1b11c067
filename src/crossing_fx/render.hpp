// The crossing-effect renderer: draws one layer of an effect, at one moment of
// its life, into a caller's buffer of premultiplied 0xAARRGGBB pixels. It is a
// pure function of its arguments and keeps nothing between frames, so any
// frame can be drawn at any time and the same sequence number gives the same
// particles on every frame. Built with -ffp-contract=off and no fast-math so
// that a picture is the same in every build.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crossing_fx::render {

// One layer of an effect.
struct EffectParams {
  std::uint64_t seq = 0;
  std::uint8_t style = 0;      // 1 portal, 2 ripple, 3 particle jump (0 draws nothing)
  std::uint8_t side = 0;       // the screen edge: left 0, right 1, above 2, below 3
  std::uint8_t intensity = 1;  // 0 subtle, 1 standard, 2 vivid
  bool arriving = false;
};

// Red, green, blue, 0 to 255.
struct Colour {
  float r, g, b;
};

inline constexpr Colour BLUE{67.0f, 125.0f, 255.0f};
inline constexpr Colour CYAN{89.0f, 216.0f, 255.0f};
inline constexpr Colour VIOLET{156.0f, 133.0f, 255.0f};
inline constexpr Colour DEEP_BLUE{60.0f, 76.0f, 192.0f};
inline constexpr Colour ICE{215.0f, 246.0f, 255.0f};
inline constexpr Colour MID{122.5f, 174.5f, 255.0f};

// Cyan at 0, violet at 1.
Colour gradient(float g);

// What the primitives draw on. Lengths handed to a primitive are in 1/96 inch
// in edge coordinates (u into the screen from the crossing point, v along the
// edge) and are multiplied by `scale`.
struct FxCanvas {
  std::uint32_t* pixels = nullptr;
  std::size_t count = 0;
  float cx = 0, cy = 0;  // the crossing point, in buffer pixels
  std::int32_t width = 0, height = 0;
  float scale = 1;
  std::uint8_t side = 0;
};

// The pixel box of a primitive centred at (x, y) with half extents rx, ry,
// limited to the buffer; end exclusive.
struct PixelBox {
  std::int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// The layer's length in milliseconds; 0 for style 0.
std::uint32_t layer_duration_ms(std::uint8_t style, bool arriving);

// Clears the first pixels.size() pixels and draws the layer centred at
// (cx, cy). Nothing is drawn when the time is at or past the layer's length,
// the centre is not finite, the scale is not in (0, 8] or the picture does
// not fit the buffer.
void render_effect(const EffectParams& params, std::int32_t width, std::int32_t height, float cx, float cy,
                   float scale, std::chrono::nanoseconds elapsed, std::span<std::uint32_t> pixels);

// Blends `colour` at coverage `k` (alpha already applied) over one pixel.
void blend_pixel(std::uint32_t& pixel, Colour colour, float k);
PixelBox clip_to_surface(const FxCanvas& canvas, float x, float y, float rx, float ry);

void draw_ring(const FxCanvas& canvas, float radius, float line_width, Colour colour, float alpha);
void draw_ellipse_outline(const FxCanvas& canvas, float across, float along, float line_width, Colour colour,
                          float alpha);
void draw_soft_glow(const FxCanvas& canvas, float u, float v, float radius_across, float radius_along, Colour colour,
                    float alpha);
void draw_streak(const FxCanvas& canvas, float u0, float v0, float u1, float v1, float width, Colour colour,
                 float alpha);
void draw_arc(const FxCanvas& canvas, float centre_u, float across, float along, float start, float span, float width,
              Colour colour, float alpha);
void draw_particles(const FxCanvas& canvas, std::uint64_t seq, std::uint8_t intensity, float t, std::uint32_t count,
                    bool departing, bool jump_style);

// The particle generator: a number from 0 to 1 for particle k and a salt.
float particle_random(std::uint64_t seq, std::uint64_t k, std::uint64_t salt);
inline constexpr std::uint64_t SALT_HUE = 0xA13, SALT_REACH = 0xB91, SALT_DELAY = 0xC45, SALT_SIZE = 0xD23;

// The shared curves.
float ss(float x);
float ec(float x);
float rise(float x, float w);
float fall(float x, float s, float w);
float envelope(float x, float w, float s, float d);

// Intensity tables: alpha, size and reach factors.
float alpha_factor(std::uint8_t intensity);
float size_factor(std::uint8_t intensity);
float reach_factor(std::uint8_t intensity);

// The portal style (its own file); t is the layer's progress.
void draw_portal(const FxCanvas& canvas, const EffectParams& params, float t);

// The oval's semi-axes across and along the edge and its alpha at progress t
// (the reach factor not yet applied to the length along the edge).
struct PortalShape {
  float across, along, alpha;
};
PortalShape portal_shape(bool arriving, float t, std::uint8_t intensity);

}  // namespace crossing_fx::render
