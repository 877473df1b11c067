/*
 * Parses the page's preview region argument and turns a checked client-area region into a
 * screen-space preview request for the engine. parse_preview_region accepts a five-element array
 * or an object with exactly five keys, rejecting repeated keys by watching the parser's key
 * events, and passes the values to from_values, which range-checks each one through integer<T>.
 * preview_command then checks the window facts and the region in a fixed order, each failure
 * giving its own refusal, and adds the client origin in 64-bit arithmetic before narrowing to 32
 * bits.
 */
#include "crossing_fx/preview.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <set>

namespace crossing_fx {
namespace {

using nlohmann::json;

// Yields a value only for an integral JSON number inside T's range; floats, strings and
// out-of-range numbers give none. Unsigned numbers are read as uint64 so values above INT64_MAX
// still compare correctly, e.g. -1 for uint32 fails the min check and gives none.
template <typename T>
std::optional<T> integer(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(v);
  }
  return std::nullopt;
}

// Scale accepts any JSON number, integral or not; its range is checked later by preview_command.
std::optional<ClientPreviewRegion> from_values(const json& x, const json& y, const json& width, const json& height,
                                               const json& scale) {
  const auto rx = integer<std::int32_t>(x), ry = integer<std::int32_t>(y);
  const auto rw = integer<std::uint32_t>(width), rh = integer<std::uint32_t>(height);
  if (!rx || !ry || !rw || !rh || !scale.is_number()) return std::nullopt;
  return ClientPreviewRegion{*rx, *ry, *rw, *rh, static_cast<float>(scale.get<double>())};
}

bool fits_i32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

std::optional<ClientPreviewRegion> parse_preview_region(std::string_view text) {
  // The parsed object keeps one of two equal keys; count them while parsing.
  bool repeated = false;
  std::set<std::string> keys;
  // Only keys at depth 1 are recorded, so nested objects cannot set the flag; returning true keeps
  // every value in the result.
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  // The false argument turns off exceptions, so malformed text gives a discarded value here
  // instead of throwing.
  const json value = json::parse(text, watch, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  if (value.is_array()) {
    if (value.size() != 5) return std::nullopt;
    return from_values(value[0], value[1], value[2], value[3], value[4]);
  }
  // A size of five plus all five required keys being present means no extra key can slip in.
  if (!value.is_object() || value.size() != 5) return std::nullopt;
  for (const char* key : {"x", "y", "width", "height", "scale"})
    if (!value.contains(key)) return std::nullopt;
  return from_values(value["x"], value["y"], value["width"], value["height"], value["scale"]);
}

VoidResult preview_command(const PreviewWindowFacts& window, const CrossingFx& fx, const ClientPreviewRegion& region) {
  if (window.label != "main" || !window.visible)
    return refuse_preview("preview window", PreviewRefusal::AreaUnavailable);
  if (!std::isfinite(region.scale) || region.scale < 0.5f || region.scale > 4.0f || region.width == 0 ||
      region.height == 0 || region.x < 0 || region.y < 0)
    return refuse_preview("preview region", PreviewRefusal::AreaUnavailable);
  if (!window.native_window) return refuse_preview("preview native window", PreviewRefusal::WindowUnavailable);
  // Widening to 64 bits keeps x + width from wrapping; e.g. x 100 and width 300 against a client
  // width of 350 gives 400 > 350 and is refused.
  if (!window.client || std::int64_t{region.x} + region.width > std::int64_t{window.client->width} ||
      std::int64_t{region.y} + region.height > std::int64_t{window.client->height})
    return refuse_preview("preview client area", PreviewRefusal::KeepVisible);
  // Each part is in range, but the sum with the client origin may not be, so fits_i32 checks it
  // before the casts below.
  const std::int64_t x = std::int64_t{region.x} + window.client->origin_x;
  const std::int64_t y = std::int64_t{region.y} + window.client->origin_y;
  if (!fits_i32(x) || !fits_i32(y)) return refuse_preview("preview screen point", PreviewRefusal::InvalidCoordinates);
  return fx->start_preview(
      {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), region.width, region.height, region.scale});
}

void cancel_preview_command(const CrossingFx& fx) { cancel_preview(fx); }

}  // namespace crossing_fx
