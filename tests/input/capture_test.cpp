/*
 * These tests drive the input capture context by hand: raw platform inputs go in through on_raw
 * and come out as wire events (button numbers, wheel steps of 120, keys as scan codes). Each event
 * is queued on a bounded channel, tagged with the shared generation and whether a grab is
 * confirmed. set_capturing only records the wanted state; on_resync applies it to the fake
 * desktop's grab. Motion is summed and sent at most once per interval, with on_timer flushing what
 * is pending. A release, whether from the chord, a failed grab, a full queue or a closed queue,
 * advances the generation, while stopping does not. start_input_capture admits one running capture
 * at a time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "input/capture.hpp"
#include "platform/fake/input_capture.hpp"
#include "runtime/fake_clock.hpp"

namespace {

using namespace std::chrono_literals;
using input::capture::Button;
using input::capture::CaptureContext;
using input::capture::CapturedInput;
using input::capture::InputEvent;
using input::capture::Key;
using input::capture::Motion;
using input::capture::Release;
using input::capture::Wheel;
using platform::RawInput;

using namespace platform::input_code;

// Helpers build non-injected, relative raw inputs. For buttons and keys, the code travels in the
// code field.
RawInput motion(int dx, int dy) { return RawInput{RawInput::Kind::Motion, false, false, dx, dy}; }
RawInput button(std::uint16_t code, bool down) {
  return RawInput{down ? RawInput::Kind::ButtonPress : RawInput::Kind::ButtonRelease, false, false, 0, 0, code};
}
RawInput key(std::uint16_t evdev, bool down) {
  return RawInput{down ? RawInput::Kind::KeyPress : RawInput::Kind::KeyRelease, false, false, 0, 0, evdev};
}
RawInput wheel(std::int16_t vertical, std::int16_t horizontal) {
  RawInput r{RawInput::Kind::Wheel};
  r.wheel_vertical = vertical;
  r.wheel_horizontal = horizontal;
  return r;
}

class Capture : public ::testing::Test {
 protected:
  // The capacity sets the queue bound. The context starts on a 1920×1080 screen. The 500,500
  // positions in expected motions are what the fake desktop reports.
  explicit Capture(std::size_t capacity = 512) {
    auto [tx, rx] = runtime::channel<CapturedInput>(capacity);
    queue.emplace(std::move(rx));
    context = std::make_shared<CaptureContext>(clock, generation, std::move(tx));
    context->on_started(desktop, platform::ScreenSize{1920, 1080});
  }

  // Drains without blocking, so it returns only what is already queued.
  std::vector<CapturedInput> drain() {
    std::vector<CapturedInput> out;
    while (auto item = queue->try_recv()) out.push_back(std::move(*item));
    return out;
  }
  std::vector<InputEvent> events() {
    std::vector<InputEvent> out;
    // Keeps the events and drops their generation and capturing tags.
    for (auto& item : drain()) out.push_back(item.event);
    return out;
  }
  void capture_on() {
    // The wanted state alone does not grab; on_resync is what applies it.
    context->set_capturing(true);
    context->on_resync();
  }

  runtime::ManualClock clock;
  // Starts at 1. Each release advances it by one, as the tests check.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  platform::fake::CaptureDesktop desktop;
  std::optional<runtime::Receiver<CapturedInput>> queue;
  std::shared_ptr<CaptureContext> context;
};

// Buttons map left 1, right 2, middle 3, side 4, extra 5. A wheel notch is 120 units, clamped to
// the int16 range, so 300 notches give 32767 and −2 give −240. Evdev keys map to scan codes: 69
// and 119 share 0x45 and differ in Key's first field, as do 30 and 97.
TEST_F(Capture, ButtonsWheelsAndKeysAreTranslated) {
  const struct {
    RawInput raw;
    std::optional<InputEvent> event;
  } cases[] = {
      {button(BUTTON_LEFT, true), Button{1, true}},
      {button(BUTTON_RIGHT, true), Button{2, true}},
      {button(BUTTON_MIDDLE, false), Button{3, false}},
      {button(BUTTON_SIDE, true), Button{4, true}},
      {button(BUTTON_EXTRA, false), Button{5, false}},
      {wheel(1, 0), Wheel{120, 0}},
      {wheel(-1, 0), Wheel{-120, 0}},
      {wheel(0, -1), Wheel{0, -120}},
      {wheel(0, 1), Wheel{0, 120}},
      {wheel(300, -2), Wheel{32767, -240}},  // more than the wire holds
      {wheel(0, 0), std::nullopt},
      {button(BUTTON_EXTRA + 1, true), std::nullopt},  // no wire number for it
      {key(30, true), Key{false, true, 0x1E}},
      {key(97, false), Key{true, false, 0x1D}},
      {key(69, true), Key{true, true, 0x45}},
      {key(119, true), Key{false, true, 0x45}},
      {key(240, true), std::nullopt},  // no scan code for it
  };
  // Each case is drained at once, so one raw input yields at most one event.
  for (const auto& c : cases) {
    context->on_raw(c.raw);
    const auto got = events();
    if (c.event) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], *c.event);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// Injected and absolute inputs are dropped before translation and before modifier tracking.
TEST_F(Capture, InjectedAndAbsoluteInputIsNeverCaptured) {
  capture_on();
  RawInput injected = key(29, true);  // left Ctrl from XTest
  injected.injected = true;
  context->on_raw(injected);
  RawInput injected_motion = motion(5, 0);
  injected_motion.injected = true;
  context->on_raw(injected_motion);
  RawInput tablet = motion(5, 5);
  tablet.absolute = true;
  context->on_raw(tablet);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(context->modifiers(), 0) << "injected modifiers are not tracked either";
}

// Trace: (3,1) goes out at once. (2,2) and (1,−1) are summed into a pending (3,1), which keeps the
// position read when it was gathered, even after desktop.at moves. After the flush, (1,0) waits. 8
// ms later (0,0) adds nothing, and the next (1,0) makes (2,0), sent with the new position.
TEST_F(Capture, MotionIsCoalescedToOneSubmissionPerIntervalAndFlushedByTheTimer) {
  context->on_raw(motion(3, 1));  // the first motion goes at once
  context->on_raw(motion(2, 2));
  context->on_raw(motion(1, -1));
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, InputEvent(Motion{500, 500, 3, 1}));
  EXPECT_TRUE(desktop.timer) << "the rest waits for the flush timer";
  clock.advance(10ms);
  desktop.at = platform::ScreenPoint{510, 502};
  context->on_timer();
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, InputEvent(Motion{500, 500, 3, 1}));
  context->on_raw(motion(1, 0));
  EXPECT_TRUE(drain().empty()) << "the flush counts as a submission";
  clock.advance(8ms);
  context->on_raw(motion(0, 0));  // no motion: nothing to add
  context->on_raw(motion(1, 0));
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, InputEvent(Motion{510, 502, 2, 0})) << "8 ms have passed";
}

TEST_F(Capture, NearAnEdgeEveryMotionGoesAtOnceUnlessCapturing) {
  // x = 1917 is within 3 pixels of the 1920-pixel-wide screen's right edge.
  desktop.at = platform::ScreenPoint{1917, 300};
  for (int i = 0; i < 3; ++i) context->on_raw(motion(2, 0));
  EXPECT_EQ(drain().size(), 3u);
  capture_on();
  // While capturing, the edge rule no longer applies and motions are coalesced again: only the
  // first of three goes.
  for (int i = 0; i < 3; ++i) context->on_raw(motion(2, 0));
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(Capture, AMotionThatBringsItsPositionIsPlacedThereWithoutAsking) {
  desktop.at = std::nullopt;  // asking would fail
  RawInput placed = motion(2, 0);
  // A position carried by the raw input is used as is, with no query to the desktop.
  placed.at = platform::ScreenPoint{1917, 300};
  context->on_raw(placed);
  context->on_raw(placed);
  const auto got = events();
  ASSERT_EQ(got.size(), 2u) << "near the edge, each goes at once";
  EXPECT_EQ(got[1], InputEvent(Motion{1917, 300, 2, 0}));
  context->on_raw(motion(2, 0));
  EXPECT_TRUE(events().empty()) << "a motion without a readable position is ignored";
}

TEST_F(Capture, PendingMotionGoesBeforeAButtonOrKey) {
  context->on_raw(motion(1, 0));
  // Pending (4,4) is flushed ahead of the button, so the order is the first motion, then (4,4),
  // then the press.
  context->on_raw(motion(4, 4));
  context->on_raw(button(BUTTON_LEFT, true));
  const auto got = events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], InputEvent(Motion{500, 500, 4, 4}));
  EXPECT_EQ(got[2], InputEvent(Button{1, true}));
}

TEST_F(Capture, CapturingCountsOnlyOnceTheGrabHolds) {
  context->set_capturing(true);
  context->on_raw(key(30, true));
  EXPECT_FALSE(drain().at(0).capturing) << "the grab is not confirmed yet";
  // Only after on_resync has made the grab do events carry capturing true.
  context->on_resync();
  EXPECT_TRUE(desktop.grabbed);
  context->on_raw(key(30, false));
  EXPECT_TRUE(drain().at(0).capturing);
  context->set_capturing(false);
  context->on_resync();
  EXPECT_FALSE(desktop.grabbed);
}

TEST_F(Capture, AGrabThatFailsReleasesTheCapture) {
  auto release = context->subscribe_release();
  desktop.grab_succeeds = false;
  context->set_capturing(true);
  // The failed grab clears the wanted state, advances the generation from 1 to 2 and signals
  // release subscribers.
  context->on_resync();
  EXPECT_FALSE(context->capturing_wanted());
  EXPECT_EQ(generation->load(), 2u);
  EXPECT_TRUE(release.has_changed());
}

TEST_F(Capture, MotionGatheredBeforeTheStateChangedIsDiscarded) {
  context->on_raw(motion(1, 0));
  // Changing state drops the pending (7,7) and stops its timer. The next motion counts as a first
  // motion and goes at once.
  context->on_raw(motion(7, 7));  // pending
  context->set_capturing(true);
  context->on_resync();
  EXPECT_FALSE(desktop.timer);
  drain();
  context->on_raw(motion(1, 1));
  const auto got = drain();
  ASSERT_EQ(got.size(), 1u) << "the first motion after the change goes at once";
  EXPECT_EQ(got[0].event, InputEvent(Motion{500, 500, 1, 1}));
  EXPECT_TRUE(got[0].capturing);
}

// A release needs one each of Ctrl, Alt and Shift, on either side, plus key 1. The chord ends with
// a Release event and advances the generation. Every key is let go after each case, so modifiers
// must read 0 before the next one.
TEST_F(Capture, TheReleaseChordNeedsCtrlAltAndShiftOnEitherSide) {
  const struct {
    std::vector<std::uint32_t> held;
    bool releases;
  } cases[] = {
      {{29, 56, 42}, true},
      {{97, 100, 54}, true},
      {{29, 100, 54}, true},
      {{29, 56}, false},
      {{56, 42}, false},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = generation->load();
    for (auto k : c.held) context->on_raw(key(k, true));
    context->on_raw(key(1, true));
    const auto got = events();
    const bool released = !got.empty() && std::holds_alternative<Release>(got.back());
    EXPECT_EQ(released, c.releases);
    EXPECT_EQ(generation->load() != before, c.releases);
    for (auto k : c.held) context->on_raw(key(k, false));
    context->on_raw(key(1, false));
    drain();
    EXPECT_EQ(context->modifiers(), 0);
  }
}

TEST_F(Capture, TheChordWhileCapturingEndsTheGrab) {
  capture_on();
  auto release = context->subscribe_release();
  for (auto k : {29u, 56u, 42u}) context->on_raw(key(k, true));
  context->on_raw(key(1, true));
  // After the chord, on_resync drops the grab. The Release event carries the advanced generation
  // and is not marked capturing.
  context->on_resync();
  EXPECT_FALSE(desktop.grabbed);
  EXPECT_TRUE(release.has_changed());
  const auto got = drain();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::holds_alternative<Release>(got.back().event));
  EXPECT_EQ(got.back().generation, generation->load());
  EXPECT_FALSE(got.back().capturing);
}

TEST_F(Capture, SummedMotionSaturates) {
  // Sends a first motion, so the next two become pending and are summed.
  context->on_raw(motion(1, 0));
  drain();
  constexpr int big = std::numeric_limits<std::int32_t>::max() - 10;
  context->on_raw(motion(big, -big));
  context->on_raw(motion(big, -big));
  context->on_raw(key(30, true));
  const auto got = events();
  ASSERT_EQ(got.size(), 2u);
  // Two sums of max − 10 overflow int32, so the sum saturates at max and min. The key flushes it
  // first, which is why two events arrive.
  EXPECT_EQ(got[0], InputEvent(Motion{500, 500, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}));
}

class SmallQueueCapture : public Capture {
 protected:
  // A queue of two lets two events fill it.
  SmallQueueCapture() : Capture(2) {}
};

// Trace: two key events fill the queue. 8 ms later the motion is due but cannot be queued, so it
// stays pending and the timer retries it. Losing motion does not release the capture, but the
// unqueued press advances the generation to 2. After draining, keys queue again.
TEST_F(SmallQueueCapture, AFullQueueCostsMotionButAPressReleasesTheCapture) {
  context->on_raw(key(30, true));
  context->on_raw(key(30, false));
  clock.advance(8ms);
  context->on_raw(motion(3, 0));
  EXPECT_TRUE(desktop.timer) << "the motion stays pending";
  clock.advance(10ms);
  context->on_timer();
  EXPECT_TRUE(desktop.timer) << "and is retried";
  EXPECT_EQ(generation->load(), 1u);
  context->on_raw(button(BUTTON_LEFT, true));
  EXPECT_EQ(generation->load(), 2u) << "a press that cannot be queued releases the capture";
  drain();
  context->on_raw(key(30, true));
  EXPECT_EQ(drain().size(), 1u);
}

// What the grab holds but the capture does not take reaches the local desktop:
// keys without a row in the key table (mail 155, home page 172, back 158), and
// a press that cannot be queued, each with its release, also after the grab.
TEST_F(SmallQueueCapture, WhileGrabbedWhatIsNotTakenGoesToTheLocalDesktop) {
  using Kind = RawInput::Kind;
  // Collects the kinds and codes handed to the local desktop and clears the list, so each call
  // sees only new items.
  const auto passed = [&] {
    std::vector<std::pair<Kind, std::uint16_t>> out;
    for (const auto& r : desktop.passed) out.emplace_back(r.kind, r.code);
    desktop.passed.clear();
    return out;
  };
  using Passed = std::vector<std::pair<Kind, std::uint16_t>>;
  capture_on();
  ASSERT_TRUE(desktop.grabbed);
  // These codes have no row in the key table, so neither the press nor the release reaches the
  // queue.
  for (const std::uint16_t k : {155, 172, 158}) {
    context->on_raw(key(k, true));
    context->on_raw(key(k, false));
  }
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(passed(), (Passed{{Kind::KeyPress, 155}, {Kind::KeyRelease, 155}, {Kind::KeyPress, 172},
                              {Kind::KeyRelease, 172}, {Kind::KeyPress, 158}, {Kind::KeyRelease, 158}}));
  // Keys with a row go to the peer and stay away from the local desktop.
  context->on_raw(key(30, true));
  context->on_raw(key(30, false));
  EXPECT_TRUE(passed().empty());
  // The queue is full: the press goes local and releases the capture; its
  // release follows it there after the grab has gone.
  context->on_raw(key(31, true));
  // Key 30's press and release have filled the queue, so this press is refused by the queue.
  EXPECT_EQ(generation->load(), 2u);
  EXPECT_EQ(passed(), (Passed{{Kind::KeyPress, 31}}));
  context->on_resync();
  EXPECT_FALSE(desktop.grabbed);
  context->on_raw(key(31, false));
  // Key 155 after the grab has ended is not handed on, because ungrabbed input reaches the desktop
  // without the capture.
  context->on_raw(key(155, true));
  EXPECT_EQ(passed(), (Passed{{Kind::KeyRelease, 31}})) << "ungrabbed input is the desktop's anyway";
  // A button that cannot be queued, and a key handed on that is still down
  // when capture stops: released on the local desktop.
  drain();
  capture_on();
  // Refills the queue with two events, so the following button press cannot be queued and is
  // handed on.
  context->on_raw(key(30, true));
  context->on_raw(key(30, false));
  context->on_raw(button(BUTTON_LEFT, true));
  context->on_raw(key(172, true));
  EXPECT_EQ(passed(), (Passed{{Kind::ButtonPress, BUTTON_LEFT}, {Kind::KeyPress, 172}}));
  // Stopping releases each handed-on input that is still down exactly once.
  context->on_stopping();
  const auto at_stop = passed();
  EXPECT_EQ(std::count(at_stop.begin(), at_stop.end(), std::pair<Kind, std::uint16_t>{Kind::ButtonRelease, BUTTON_LEFT}),
            1);
  EXPECT_EQ(std::count(at_stop.begin(), at_stop.end(), std::pair<Kind, std::uint16_t>{Kind::KeyRelease, 172}), 1);
}

// A wheel click has no release: one the capture does not take while grabbed
// goes to the local desktop whole, and nothing is left to release at the end.
TEST_F(SmallQueueCapture, WhileGrabbedAWheelClickNotTakenGoesToTheLocalDesktopWhole) {
  capture_on();
  // Taken for the peer, this wheel click occupies one queue slot. The key press below takes the
  // other.
  context->on_raw(wheel(1, 0));
  EXPECT_TRUE(desktop.passed.empty()) << "taken for the peer";
  context->on_raw(key(30, true));
  context->on_raw(wheel(0, -1));  // the queue is full
  // The wheel click that could not be queued releases the capture, advancing the generation to 2.
  EXPECT_EQ(generation->load(), 2u);
  ASSERT_EQ(desktop.passed.size(), 1u);
  EXPECT_EQ(desktop.passed[0].kind, RawInput::Kind::Wheel);
  EXPECT_EQ(desktop.passed[0].wheel_horizontal, -1);
  context->on_stopping();
  // A wheel click has nothing to release, so stopping hands nothing further on.
  EXPECT_EQ(desktop.passed.size(), 1u);
}

TEST_F(Capture, AStaleSubmissionIsDroppedAndAClosedQueueReleases) {
  // The external bump takes the generation from 1 to 2.
  generation->fetch_add(1);  // moved on by someone else: the next event still submits under the new value
  context->on_raw(key(30, true));
  EXPECT_EQ(drain().size(), 1u);
  // Resetting the receiver closes the channel.
  queue.reset();  // the controller task is gone
  context->on_raw(key(30, false));
  // The send to the closed queue fails and releases the capture: 2 becomes 3.
  EXPECT_EQ(generation->load(), 3u);
}

// A second start while one capture runs is refused with a cause, and the backend is not called
// again. Stopping while capturing counts one more release on the context but leaves the generation
// alone. A failing backend's error is returned, and the place is freed again.
TEST(CaptureStart, OneCaptureAtATime) {
  runtime::ManualClock clock;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  platform::fake::CaptureDesktop desktop;
  int started = 0;
  std::shared_ptr<platform::CaptureSink> last_sink;
  input::capture::CaptureBackend backend =
      [&](std::shared_ptr<platform::CaptureSink> sink) -> Result<std::unique_ptr<platform::CaptureThread>> {
    ++started;
    last_sink = sink;
    sink->on_started(desktop, platform::ScreenSize{800, 600});
    return std::make_unique<platform::fake::CaptureThread>(sink);
  };
  auto first = input::capture::start_input_capture(clock, generation, backend);
  ASSERT_TRUE(first);
  auto second = input::capture::start_input_capture(clock, generation, backend);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().cause(), "input capture already running");
  EXPECT_EQ(started, 1);
  (*first)->context().set_capturing(true);
  const auto count = (*first)->context().release_count();
  first->reset();  // stopping while capturing
  EXPECT_EQ(generation->load(), 1u) << "a stop does not advance the generation";
  // last_sink is the context the backend was handed, so casting it back exposes release_count.
  EXPECT_EQ(std::static_pointer_cast<CaptureContext>(last_sink)->release_count(), count + 1);
  input::capture::CaptureBackend failing =
      [](std::shared_ptr<platform::CaptureSink>) -> Result<std::unique_ptr<platform::CaptureThread>> {
    return fail(UserErrorKind::Permission, "cannot open the X display");
  };
  auto refused = input::capture::start_input_capture(clock, generation, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause(), "cannot open the X display");
  EXPECT_TRUE(input::capture::start_input_capture(clock, generation, backend)) << "the place was freed";
}

}  // namespace
