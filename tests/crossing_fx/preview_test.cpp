// The page's preview command against the main window's client area, with the
// real handle (its mailbox shows what would reach the effects thread).
#include "crossing_fx/preview.hpp"

#include <gtest/gtest.h>

#include "crossing_fx/engine.hpp"

namespace crossing_fx {
namespace {

// The text the page is answered with; empty for a preview that plays.
std::string_view refusal(const VoidResult& r) { return r ? std::string_view() : user_error_text(r.error()); }

// A real handle over a shared state that uses the steady clock. The main window's client area
// starts at (100, 50) and is 1000 by 700, so regions here are in client coordinates and are posted
// shifted by that origin.
struct Preview : ::testing::Test {
  std::shared_ptr<CrossingFxShared> shared =
      std::make_shared<CrossingFxShared>([] { return std::chrono::steady_clock::now(); });
  CrossingFx fx = std::make_shared<CrossingFxHandle>(shared, std::nullopt);
  PreviewWindowFacts main{"main", true, true, ClientArea{100, 50, 1000, 700}};

  // Reads the command the handle left in the shared state, if any; std::get throws if it holds a
  // command of another kind, which fails the test.
  std::optional<PreviewCommand> posted() {
    if (!shared->command) return std::nullopt;
    return std::get<PreviewCommand>(*shared->command);
  }
};

TEST_F(Preview, ChecksTheRegionAgainstTheClientArea) {
  struct Case {
    const char* name;
    ClientPreviewRegion region;
    const char* answer;  // nullptr: posted
  };
  // Each case sits on one side of a limit: 80 by 60 is the smallest size taken, x 800 plus width
  // 200 lands exactly on the client's width of 1000 while 801 passes it, and 600 plus 100 meets
  // the height of 700.
  const Case cases[] = {
      {"smallest", {0, 0, 80, 60, 0.5f}, nullptr},
      {"79 wide", {0, 0, 79, 60, 1.0f}, PREVIEW_AREA_UNAVAILABLE},
      {"59 high", {0, 0, 80, 59, 1.0f}, PREVIEW_AREA_UNAVAILABLE},
      {"no width", {0, 0, 0, 60, 1.0f}, PREVIEW_AREA_UNAVAILABLE},
      {"negative x", {-1, 0, 200, 100, 1.0f}, PREVIEW_AREA_UNAVAILABLE},
      {"scale above 4", {0, 0, 200, 100, 4.01f}, PREVIEW_AREA_UNAVAILABLE},
      {"scale not finite", {0, 0, 200, 100, std::numeric_limits<float>::infinity()}, PREVIEW_AREA_UNAVAILABLE},
      {"right edge on the client's", {800, 0, 200, 100, 1.0f}, nullptr},
      {"one pixel past it", {801, 0, 200, 100, 1.0f}, PREVIEW_KEEP_VISIBLE},
      {"bottom edge on the client's", {0, 600, 200, 100, 1.0f}, nullptr},
      {"one pixel below it", {0, 601, 200, 100, 1.0f}, PREVIEW_KEEP_VISIBLE},
  };
  for (const auto& c : cases) {
    // Clears the mailbox so a refused case cannot see a command posted by the case before it.
    shared->command.reset();
    const auto answer = preview_command(main, fx, c.region);
    if (c.answer == nullptr) {
      EXPECT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
      ASSERT_TRUE(posted()) << c.name;
      EXPECT_EQ(posted()->x, c.region.x + 100) << c.name;
      EXPECT_EQ(posted()->y, c.region.y + 50) << c.name;
      EXPECT_EQ(posted()->width, c.region.width) << c.name;
    } else {
      EXPECT_EQ(user_error_text(answer.error()), c.answer) << c.name;
      EXPECT_FALSE(posted()) << c.name;
    }
  }
}

// A label other than main and a hidden window give the area answer, a missing native window gives
// its own answer, and a client area not yet measured asks for the window to be kept visible.
TEST_F(Preview, ChecksTheWindowFirst) {
  const ClientPreviewRegion region{10, 10, 200, 100, 1.0f};
  PreviewWindowFacts notice = main;
  notice.label = "paste-notice";
  EXPECT_EQ(refusal(preview_command(notice, fx, region)), PREVIEW_AREA_UNAVAILABLE);
  PreviewWindowFacts hidden = main;
  hidden.visible = false;
  EXPECT_EQ(refusal(preview_command(hidden, fx, region)), PREVIEW_AREA_UNAVAILABLE);
  PreviewWindowFacts no_native = main;
  no_native.native_window = false;
  EXPECT_EQ(refusal(preview_command(no_native, fx, region)), PREVIEW_WINDOW_UNAVAILABLE);
  EXPECT_EQ(refusal(preview_command(no_native, fx, {10, 10, 200, 100, 9.0f})), PREVIEW_AREA_UNAVAILABLE)
      << "the region's own checks come before the native window";
  PreviewWindowFacts unmeasured = main;
  unmeasured.client.reset();
  EXPECT_EQ(refusal(preview_command(unmeasured, fx, region)), PREVIEW_KEEP_VISIBLE);
  PreviewWindowFacts far = main;
  // Adding the region's x of 10 to this origin passes the int32 limit, and the command answers
  // with invalid coordinates.
  far.client->origin_x = std::numeric_limits<std::int32_t>::max() - 5;
  EXPECT_EQ(refusal(preview_command(far, fx, region)), PREVIEW_INVALID_COORDINATES);
  EXPECT_FALSE(posted());
}

TEST_F(Preview, EngineAnswersComeThrough) {
  const ClientPreviewRegion region{10, 10, 200, 100, 1.0f};
  // With disabled set, the answer depends on the effect settings: 0 gives the off text, and the
  // other value gives the unavailable one.
  shared->disabled = true;
  fx->set_effect_settings(0);
  EXPECT_EQ(refusal(preview_command(main, fx, region)), "Screen crossing effects are off.");
  fx->set_effect_settings(0x0101);
  EXPECT_EQ(refusal(preview_command(main, fx, region)), "Screen crossing effects are unavailable on this PC.");
  shared->disabled = false;

  // A second preview replaces the first, whose generation is then stale.
  ASSERT_TRUE(preview_command(main, fx, region));
  // Each accepted preview takes the next generation, and the posted command carries the same
  // number as preview_generation; cancelling advances it once more, leaving the posted preview
  // stale.
  const auto first = posted()->generation;
  ASSERT_TRUE(preview_command(main, fx, region));
  EXPECT_EQ(posted()->generation, first + 1);
  EXPECT_EQ(shared->preview_generation.load(), first + 1);
  const auto revision = shared->effect_revision.load();
  cancel_preview_command(fx);
  EXPECT_EQ(shared->preview_generation.load(), first + 2);
  EXPECT_EQ(shared->effect_revision.load(), revision) << "a running play is not touched";
}

// Both forms hold five numbers: x and y as int32, width and height as uint32, and a scale that may
// be written as an integer. The fourth assertion hits each range's limit; a height of 0 is parsed
// here and left to the command's checks.
TEST(PreviewRegion, ReadsBothForms) {
  const ClientPreviewRegion expected{10, 20, 300, 200, 1.5f};
  EXPECT_EQ(parse_preview_region("[10, 20, 300, 200, 1.5]"), expected);
  EXPECT_EQ(parse_preview_region(R"({"scale": 1.5, "x": 10, "y": 20, "width": 300, "height": 200})"), expected);
  EXPECT_EQ(parse_preview_region("[10, 20, 300, 200, 2]")->scale, 2.0f);
  EXPECT_EQ(parse_preview_region("[-5, -2147483648, 4294967295, 0, 1e3]"),
            (ClientPreviewRegion{-5, INT32_MIN, 4294967295u, 0, 1000.0f}));
  // Refused inputs: a wrong count, a missing or extra key, a repeated key, a fraction, an integer
  // out of range, a value of the wrong type, a bare number or empty object, and text cut short.
  const char* refused[] = {
      "[10, 20, 300, 200]",
      "[10, 20, 300, 200, 1.5, 1]",
      R"({"x": 10, "y": 20, "width": 300, "height": 200})",
      R"({"x": 10, "y": 20, "width": 300, "height": 200, "scale": 1, "z": 0})",
      R"({"x": 10, "y": 20, "width": 300, "x": 11, "scale": 1})",
      R"({"x": 10, "x": 20, "y": 20, "width": 300, "height": 200, "scale": 1})",
      "[10.5, 20, 300, 200, 1]",
      "[2147483648, 20, 300, 200, 1]",
      "[10, 20, -1, 200, 1]",
      "[10, 20, 4294967296, 200, 1]",
      "[10, 20, 300, 200, \"1\"]",
      "[10, 20, 300, null, 1]",
      "{}",
      "7",
      "[10, 20, 300, 200, 1",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_preview_region(text).has_value()) << text;
}

}  // namespace
}  // namespace crossing_fx
