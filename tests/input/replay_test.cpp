/*
 * Drives input::Replay with a backend that logs each desktop call as text, and checks which calls
 * each protocol message becomes and what status inject returns. The fixture gives the backend to
 * the replay but keeps a raw pointer to it, so tests can switch on refusals, a lock or a new
 * screen size mid-sequence. take_log empties the log after every step, so each step is compared
 * only with its own calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/replay.hpp"

namespace {

using protocol::Body;
using enum input::InjectStatus;

// Logs every desktop call as text; call number `fail_at` (1-based) and every
// call while `failing` is set are refused.
struct LoggingBackend final : platform::InjectionBackend {
  // Owned by the fixture, which outlives this backend.
  std::vector<std::string>* log;
  int calls = 0;
  // Compared with the running call count, so setting it to calls+n refuses the n-th call from now
  // and no other; 0 never matches because counting starts at 1.
  int fail_at = 0;
  bool failing = false;
  bool locked = false;
  platform::ScreenSize screen{1920, 1080};
  platform::ScreenPoint at{0, 0};

  explicit LoggingBackend(std::vector<std::string>* log) : log(log) {}
  // The call is logged even when refused, with " refused" appended, and the return value is what
  // the replay sees as the desktop's answer.
  bool record(std::string call) {
    ++calls;
    const bool ok = !failing && calls != fail_at;
    log->push_back(std::move(call) + (ok ? "" : " refused"));
    return ok;
  }
  bool session_locked() override { return locked; }
  std::optional<platform::ScreenSize> primary_screen() override { return screen; }
  std::optional<platform::ScreenPoint> cursor() override { return at; }
  bool warp(std::int32_t x, std::int32_t y) override {
    at = {x, y};
    return record("warp " + std::to_string(x) + "," + std::to_string(y));
  }
  bool move_by(std::int32_t dx, std::int32_t dy) override {
    return record("move " + std::to_string(dx) + "," + std::to_string(dy));
  }
  bool button(std::uint16_t b, bool down) override {
    return record("button " + std::to_string(b) + (down ? " down" : " up"));
  }
  bool key(std::uint16_t k, bool down) override { return record("key " + std::to_string(k) + (down ? " down" : " up")); }
  bool wheel(std::int32_t vertical, std::int32_t horizontal) override {
    return record("wheel " + std::to_string(vertical) + "," + std::to_string(horizontal));
  }
};

class ReplayTest : public ::testing::Test {
 protected:
  // The backend is built first so its address can be kept before ownership moves into the replay,
  // which sits in an optional so it can be built here.
  ReplayTest() {
    auto b = std::make_unique<LoggingBackend>(&log);
    backend = b.get();
    replay.emplace(std::move(b));
  }
  input::InjectStatus inject(Body body) { return replay->inject(body); }
  std::vector<std::string> take_log() { return std::exchange(log, {}); }

  std::vector<std::string> log;
  LoggingBackend* backend = nullptr;
  std::optional<input::Replay> replay;
};

// Input before input.begin, a second input.begin, and a zero scan code are NotExpected. Wheel
// values are in steps of 120 per click: 240 gives two clicks, and -60 is kept until a second -60
// makes one. Button 6 has no mapping and fails. InputReturn releases every held key and button,
// keys first in this case, and ends control, so the next key is NotExpected.
TEST_F(ReplayTest, MessagesBecomeDesktopCalls) {
  const struct {
    Body body;
    input::InjectStatus status;
    std::vector<std::string> calls;
  } steps[] = {
      {Body{Body::InputMove{1, 1}}, NotExpected, {}},  // before input.begin
      {Body{Body::InputBegin{1, 1, 32768}}, Applied, {"warp 0,539"}},
      {Body{Body::InputBegin{1, 1, 1}}, NotExpected, {}},  // a second input.begin
      {Body{Body::InputMove{-5, 7}}, Applied, {"move -5,7"}},
      {Body{Body::InputMouseButton{2, true}}, Applied, {"button 273 down"}},  // right: BTN_RIGHT
      {Body{Body::InputMouseButton{5, true}}, Applied, {"button 276 down"}},  // X2: BTN_EXTRA
      {Body{Body::InputMouseButton{6, true}}, Failed, {}},
      {Body{Body::InputWheel{0, 0}}, Applied, {}},
      {Body{Body::InputWheel{240, -120}}, Applied, {"wheel 2,0", "wheel 0,-1"}},
      {Body{Body::InputWheel{-60, 0}}, Applied, {}},  // half a click is kept
      {Body{Body::InputWheel{-60, 0}}, Applied, {"wheel -1,0"}},
      {Body{Body::InputKey{0x1E, false, true}}, Applied, {"key 30 down"}},
      {Body{Body::InputKey{0x45, true, true}}, Applied, {"key 69 down"}},    // NumLock
      {Body{Body::InputKey{0x45, false, true}}, Applied, {"key 119 down"}},  // Pause
      {Body{Body::InputKey{0, false, true}}, NotExpected, {}},
      {Body{Body::InputReturn{}}, Applied,
       {"key 30 up", "key 119 up", "key 69 up", "button 273 up", "button 276 up"}},
      {Body{Body::InputKey{0x1E, false, true}}, NotExpected, {}},  // control has ended
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inject(steps[i].body), steps[i].status);
    EXPECT_EQ(take_log(), steps[i].calls);
  }
}

// Sides 0 and 2 put the warp on x=1919 or y=1079, and sides 1 and 3 put it on x=0 or y=0. The
// other coordinate comes from the wire, so 65535 gives 1919 or 1079. InputPause after each case
// lets the next input.begin be accepted.
TEST_F(ReplayTest, EntryEdgeFollowsTheSide) {
  const struct {
    std::uint8_t side;
    std::uint16_t x, y;
    std::string warp;
  } cases[] = {
      {0, 100, 65535, "warp 1919,1079"},  // left: enters at this screen's right edge
      {1, 65535, 0, "warp 0,0"},
      {2, 65535, 100, "warp 1919,1079"},
      {3, 0, 65535, "warp 0,0"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(inject(Body{Body::InputBegin{c.side, c.x, c.y}}), Applied);
    EXPECT_EQ(take_log(), std::vector<std::string>{c.warp});
    ASSERT_EQ(inject(Body{Body::InputPause{}}), Applied);
  }
  EXPECT_EQ(inject(Body{Body::InputBegin{4, 0, 0}}), NotExpected);
  // Height 239 is below the 240 minimum, so input.begin fails.
  backend->screen = {1920, 239};
  EXPECT_EQ(inject(Body{Body::InputBegin{1, 0, 0}}), Failed);
}

// A release refused by the desktop leaves the key recorded as held. While anything is held,
// input.begin fails. The later release uses evdev 97, the code right Ctrl was pressed with.
TEST_F(ReplayTest, AKeyThatWillNotComeUpStaysHeldForTheNextRelease) {
  ASSERT_EQ(inject(Body{Body::InputBegin{1, 0, 0}}), Applied);
  ASSERT_EQ(inject(Body{Body::InputKey{0x1D, true, true}}), Applied);  // right Ctrl
  take_log();
  backend->failing = true;
  EXPECT_EQ(replay->release_all(), Failed);
  EXPECT_EQ(replay->held_keys().size(), 1u);
  EXPECT_EQ(inject(Body{Body::InputBegin{1, 0, 0}}), Failed) << "held input makes input.begin fail";
  backend->failing = false;
  take_log();
  EXPECT_EQ(replay->release_all(), Applied);
  EXPECT_EQ(take_log(), std::vector<std::string>{"key 97 up"}) << "released with the code it was pressed with";
}

TEST_F(ReplayTest, ARefusedInjectionFailsAndIsNotHeld) {
  ASSERT_EQ(inject(Body{Body::InputBegin{1, 0, 0}}), Applied);
  // The first key is call calls+1 and succeeds; the second is calls+2 and is refused, so only the
  // first is held.
  backend->fail_at = backend->calls + 2;
  EXPECT_EQ(inject(Body{Body::InputKey{0x1E, false, true}}), Applied);
  EXPECT_EQ(inject(Body{Body::InputKey{0x1F, false, true}}), Failed);
  EXPECT_EQ(replay->held_keys().size(), 1u);
  // The two clicks go out as one wheel call, so refusing the next call fails the whole message.
  backend->fail_at = backend->calls + 1;  // the clicks
  EXPECT_EQ(inject(Body{Body::InputWheel{240, 0}}), Failed);
  backend->fail_at = backend->calls + 1;
  EXPECT_EQ(inject(Body{Body::InputMove{1, 0}}), Failed);
}

// While the session is locked, presses, motion, buttons and wheel all fail without any desktop
// call, but held input can still be released. input.begin also fails while locked.
TEST_F(ReplayTest, NothingIsInjectedWhileTheSessionIsLocked) {
  ASSERT_EQ(inject(Body{Body::InputBegin{1, 0, 0}}), Applied);
  ASSERT_EQ(inject(Body{Body::InputKey{0x2A, false, true}}), Applied);  // left Shift
  take_log();
  backend->locked = true;
  EXPECT_EQ(inject(Body{Body::InputKey{0x1E, false, true}}), Failed);
  EXPECT_EQ(inject(Body{Body::InputMove{3, 3}}), Failed);
  EXPECT_EQ(inject(Body{Body::InputMouseButton{1, true}}), Failed);
  EXPECT_EQ(inject(Body{Body::InputWheel{120, 0}}), Failed);
  EXPECT_TRUE(take_log().empty());
  EXPECT_EQ(replay->release_all(), Applied) << "releasing is still allowed";
  EXPECT_EQ(take_log(), std::vector<std::string>{"key 42 up"});
  EXPECT_EQ(inject(Body{Body::InputBegin{1, 0, 0}}), Failed);
}

}  // namespace
