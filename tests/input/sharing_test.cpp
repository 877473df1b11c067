/*
 * Runs SharingController on an io_context, with a fake capture desktop, a manual clock and an
 * effects engine that records what it is told to play. The fake capture's sink is fed raw records
 * by hand, and settle runs the task and any resyncs of the woken capture until nothing is left.
 * Messages for the peer are read back from the controller's outbound channel. Tests cover starting
 * and restarting, crossing the right edge, ending a crossing by chord, notice, age, resize or the
 * target leaving, and re-arming the edge after a return.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "input/sharing.hpp"
#include "platform/fake/input_capture.hpp"
#include "runtime/fake_clock.hpp"

namespace {

using namespace std::chrono_literals;
using input::controller::OutboundInput;
using input::controller::ReturnNotice;
using input::controller::SharingController;
using platform::RawInput;
using protocol::Body;
using protocol::ScreenSide;

// One play_crossing_effect call as recorded, compared field by field so tests can check a whole
// list at once.
struct Effect {
  bool arriving;
  ScreenSide side;
  std::int32_t x, y;
  std::optional<std::uint64_t> seed;
  bool operator==(const Effect&) const = default;
};

// Records effects and counts cancels; every other engine call does nothing.
struct RecordingFx final : crossing_fx::CrossingFxEngine {
  std::vector<Effect> played;
  int cancels = 0;
  void set_effect_settings(std::uint32_t) override {}
  void set_peer_token(std::uint64_t) override {}
  void play_crossing_effect(bool arriving, ScreenSide side, std::int32_t x, std::int32_t y,
                            std::optional<std::uint64_t> seed) override {
    played.push_back({arriving, side, x, y, seed});
  }
  void cancel_effects() override { ++cancels; }
  void cancel_preview() override {}
  void invalidate_pending() override {}
  void stop() override {}
};

// A raw motion record with the given deltas and both flags false.
RawInput motion(int dx, int dy) { return RawInput{RawInput::Kind::Motion, false, false, dx, dy}; }
RawInput key(std::uint16_t evdev, bool down) {
  return RawInput{down ? RawInput::Kind::KeyPress : RawInput::Kind::KeyRelease, false, false, 0, 0, evdev};
}

class Sharing : public ::testing::Test {
 protected:
  // The capacity is the outbound queue's; SharingFullQueue passes 1 so that one filler message
  // fills it. The capture factory stores the sink, reports the current desktop and screen to it at
  // once, and counts each start, so tests can see whether a start reused the running capture.
  explicit Sharing(std::size_t queue_capacity = 512) {
    desktop.at = platform::ScreenPoint{1000, 500};
    auto [tx, rx] = runtime::channel<OutboundInput>(queue_capacity);
    queue.emplace(std::move(rx));
    fx = std::make_shared<RecordingFx>();
    controller = std::make_shared<SharingController>(
        protocol::CrossingFeel::Instant, std::move(tx), fx, clock,
        [this](std::shared_ptr<platform::CaptureSink> s) -> Result<std::unique_ptr<platform::CaptureThread>> {
          ++captures_started;
          sink = s;
          s->on_started(desktop, screen);
          return std::make_unique<platform::fake::CaptureThread>(s);
        });
  }
  // Stops a running controller so its task and capture do not outlive the fixture's io_context and
  // desktop.
  ~Sharing() override {
    if (controller->running()) start(false);
  }

  // Runs the task and the capture thread's resyncs until both are quiet.
  void settle() {
    // io.restart is needed because poll leaves the context stopped once it runs out of work. A
    // woken capture is answered with on_resync, and the loop goes round again even if the poll
    // handled nothing. The 100-round cap keeps a test from hanging if the two keep waking each
    // other.
    for (int i = 0; i < 100; ++i) {
      io.restart();
      const auto handled = io.poll();
      if (desktop.woken && sink) {
        desktop.woken = false;
        sink->on_resync();
        continue;
      }
      if (handled == 0) return;
    }
  }
  // Nothing on success, else the failure's cause.
  std::optional<std::string> start(bool enabled, ScreenSide side = ScreenSide::Right) {
    // The outer optional records that the completion ran at all. The inner one is empty on success
    // or holds the error's cause. If start never completes, the test fails and "unfinished" is
    // returned.
    std::optional<std::optional<std::string>> result;
    boost::asio::co_spawn(io, controller->start(enabled, side), [&](std::exception_ptr, VoidResult r) {
      result = r ? std::nullopt : std::optional(std::string(r.error().cause()));
    });
    settle();
    EXPECT_TRUE(result.has_value()) << "start did not finish";
    return result.value_or(std::string("unfinished"));
  }
  void raw(const RawInput& record) {
    sink->on_raw(record);
    settle();
  }
  std::vector<Body> sent() {
    std::vector<Body> out;
    while (auto m = queue->try_recv()) out.push_back(m->body);
    return out;
  }
  // The fake capture thread is built on the sink the controller gave it, and here that sink is
  // treated as a CaptureContext so tests can switch capturing or release it directly.
  input::capture::CaptureContext& context() { return static_cast<input::capture::CaptureContext&>(*sink); }
  // The value of the controller's crossing_ended watch, which in these tests counts the crossings
  // ended so far.
  std::uint64_t ended() { return controller->crossing_ended.borrow().get(); }
  // Pushes the pointer past the right edge and confirms input.begin.
  void cross() {
    desktop.at = {1919, 300};
    raw(motion(4, 0));
    const auto bodies = sent();
    ASSERT_EQ(bodies.size(), 1u);
    ASSERT_TRUE(bodies[0].is<Body::InputBegin>());
    ASSERT_TRUE(desktop.grabbed);
  }

  boost::asio::io_context io;
  runtime::ManualClock clock;
  platform::fake::CaptureDesktop desktop;
  platform::ScreenSize screen{1920, 1080};
  std::shared_ptr<platform::CaptureSink> sink;
  int captures_started = 0;
  std::optional<runtime::Receiver<OutboundInput>> queue;
  std::shared_ptr<RecordingFx> fx;
  std::shared_ptr<SharingController> controller;
};

// Starting disabled starts no capture. Starting again on the same side reuses the capture (one
// start), while another side starts a second capture and moves the generation on.
TEST_F(Sharing, StartingAgainWithTheSameSideKeepsTheTaskAnotherSideRestartsIt) {
  EXPECT_EQ(start(false), std::nullopt);
  EXPECT_EQ(captures_started, 0);
  EXPECT_EQ(start(true), std::nullopt);
  EXPECT_EQ(start(true), std::nullopt);
  EXPECT_EQ(captures_started, 1);
  const auto before = controller->generation->load();
  EXPECT_EQ(start(true, ScreenSide::Left), std::nullopt);
  EXPECT_EQ(captures_started, 2);
  EXPECT_GT(controller->generation->load(), before);
  EXPECT_EQ(start(false), std::nullopt);
  EXPECT_FALSE(controller->running());
}

// Height 200 is under the 240 minimum. The refused start leaves nothing running, so a later start
// with a usable screen succeeds.
TEST_F(Sharing, AScreenTooSmallIsRefused) {
  screen = {1024, 200};
  EXPECT_EQ(start(true), std::string("no usable primary screen"));
  EXPECT_FALSE(controller->running());
  screen = {1024, 768};
  EXPECT_EQ(start(true), std::nullopt) << "the capture of the refused start was stopped";
}

// Until set_target_ready, the same push sends nothing. After it, input.begin carries side 1 and
// the entry point x=1, which is 34 on the wire, and a departing effect is played at the exit point
// without a seed.
TEST_F(Sharing, PushingPastTheEdgeBeginsRemoteControlAndInputFollows) {
  ASSERT_EQ(start(true), std::nullopt);
  desktop.at = {1919, 300};
  raw(motion(4, 0));
  EXPECT_TRUE(sent().empty()) << "no crossing while the target is not ready";
  controller->set_target_ready(true);
  settle();
  raw(motion(4, 0));
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], (Body{Body::InputBegin{1, 34, input::controller::scale_to_wire(300, 1080)}}));
  EXPECT_TRUE(desktop.grabbed);
  EXPECT_EQ(fx->played, (std::vector<Effect>{{false, ScreenSide::Right, 1919, 300, std::nullopt}}));

  clock.advance(8ms);
  // A dx of 70000 goes out clamped to 32767, the largest int16, and evdev 30 becomes scan code
  // 0x1E.
  raw(motion(70000, -5));
  raw(key(30, true));
  raw(key(30, false));
  bodies = sent();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], (Body{Body::InputMove{32767, -5}}));
  EXPECT_EQ(bodies[1], (Body{Body::InputKey{0x1E, false, true}}));
  EXPECT_EQ(bodies[2], (Body{Body::InputKey{0x1E, false, false}}));
}

// The capture is switched on after input.begin went out; a release in that
// moment leaves the capture off and the crossing ended.
TEST_F(Sharing, AReleaseRacingWithTheCaptureSwitchingOnLeavesItOff) {
  // on_wake fires as the capture is woken to start capturing after input.begin was queued, so the
  // release lands in that gap.
  ASSERT_EQ(start(true), std::nullopt);
  controller->set_target_ready(true);
  settle();
  desktop.on_wake = [this] { context().release_capture(); };
  desktop.at = {1919, 300};
  raw(motion(4, 0));
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(bodies[0].is<Body::InputBegin>());
  EXPECT_FALSE(context().capturing_wanted());
  EXPECT_FALSE(desktop.grabbed);
  EXPECT_EQ(ended(), 1u);
  EXPECT_TRUE(fx->played.empty()) << "no departing effect";
  raw(key(30, true));
  EXPECT_TRUE(sent().empty()) << "keys stay local";
}

// Motion the capture took while capturing, with no crossing active (it had
// just ended), says nothing about the local pointer's edge.
TEST_F(Sharing, MotionTakenWhileCapturingWithNoCrossingIsNotUsedForDetection) {
  // The capture is switched on by hand, not by a crossing, so the push it sees is ignored. Once
  // capturing is off, the same push 8 ms later crosses.
  ASSERT_EQ(start(true), std::nullopt);
  controller->set_target_ready(true);
  settle();
  (void)context().set_capturing(true);
  settle();
  ASSERT_TRUE(desktop.grabbed);
  desktop.at = {1919, 300};
  raw(motion(4, 0));
  EXPECT_TRUE(sent().empty());
  (void)context().set_capturing(false);
  settle();
  clock.advance(8ms);
  raw(motion(4, 0));
  EXPECT_EQ(sent().size(), 1u) << "the same push, not capturing, crosses";
}

// Ctrl (29), Alt (56) and Shift (42) are forwarded as ordinary keys. The Esc (1) that completes
// the chord is kept back, and it ends the crossing and releases the grab.
TEST_F(Sharing, TheReleaseChordEndsTheCrossing) {
  ASSERT_EQ(start(true), std::nullopt);
  controller->set_target_ready(true);
  cross();
  for (auto k : {29u, 56u, 42u}) raw(key(k, true));
  EXPECT_EQ(sent().size(), 3u) << "the modifiers go to the peer";
  raw(key(1, true));
  EXPECT_TRUE(sent().empty()) << "the chord's Esc does not";
  EXPECT_EQ(ended(), 1u);
  EXPECT_FALSE(desktop.grabbed);
  EXPECT_FALSE(context().capturing_wanted());
}

TEST_F(Sharing, AReturnNoticeEndsTheCrossingWithTheArrivingEffect) {
  ASSERT_EQ(start(true), std::nullopt);
  controller->set_target_ready(true);
  // With no crossing active the notice changes nothing.
  controller->returns.send(ReturnNotice{true, 7});
  settle();
  EXPECT_EQ(ended(), 0u) << "no crossing was active";
  EXPECT_TRUE(fx->played.empty());
  cross();
  fx->played.clear();
  controller->returns.send(ReturnNotice{true, 7});
  // Ending the crossing on a notice plays the arriving effect with the notice's seed, 7.
  controller->advance_generation();
  settle();
  EXPECT_EQ(ended(), 1u);
  EXPECT_FALSE(desktop.grabbed);
  ASSERT_EQ(fx->played.size(), 1u);
  EXPECT_TRUE(fx->played[0].arriving);
  EXPECT_EQ(fx->played[0].seed, 7u);
}

// The motion to x=1880 is 39 pixels from the edge, past the 23 needed to arm, and it arrives while
// the capture is releasing its grab.
TEST_F(Sharing, MotionRightAfterTheReturnReArmsTheEdge) {
  ASSERT_EQ(start(true), std::nullopt);
  controller->set_target_ready(true);
  cross();
  // The capture lets go of its grab as soon as it is woken, and the pointer
  // at once moves well away from the edge: that motion re-arms the edge.
  desktop.on_wake = [this] {
    sink->on_resync();
    desktop.at = {1880, 300};
    sink->on_raw(motion(-39, 0));
  };
  // The controller moves the generation on just after sending the notice;
  // here the task and the capture get there first.
  controller->returns.send(ReturnNotice{false, 0});
  settle();
  controller->advance_generation();
  settle();
  ASSERT_EQ(ended(), 1u);
  ASSERT_FALSE(desktop.grabbed);
  clock.advance(8ms);
  cross();  // the push after moving away crosses again
}

// The 100 ms wait makes the sample too old to push with but not too old to arm; only the later
// push, 8 ms on, has to be fresh.
TEST_F(Sharing, AMotionAwayFromTheEdgeReadLateStillReArmsIt) {
  ASSERT_EQ(start(true), std::nullopt);
  controller->set_target_ready(true);
  cross();
  controller->returns.send(ReturnNotice{false, 0});
  controller->advance_generation();
  settle();
  ASSERT_EQ(ended(), 1u);
  // On a busy machine the one sample of the pointer moving away reaches the
  // task only 100 ms later: too old to cross with, yet where the pointer is.
  desktop.at = {1880, 300};
  sink->on_raw(motion(-39, 0));
  clock.advance(100ms);
  settle();
  clock.advance(8ms);
  cross();  // the push after moving away crosses again
}

// A key read 100 ms after it was queued is not sent and ends the crossing instead.
TEST_F(Sharing, OldInputEndsTheCrossingAndIsNotSent) {
  ASSERT_EQ(start(true), std::nullopt);
  controller->set_target_ready(true);
  cross();
  sink->on_raw(key(30, true));  // queued, but read only 100 ms later
  clock.advance(100ms);
  settle();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(ended(), 1u);
}

// After a resize and 80 ms, the crossing is over and the grab is gone.
TEST_F(Sharing, ResizingTheScreenDuringRemoteControlEndsIt) {
  ASSERT_EQ(start(true), std::nullopt);
  controller->set_target_ready(true);
  cross();
  sink->on_screen(platform::ScreenSize{1280, 1024});
  clock.advance(80ms);
  settle();
  EXPECT_EQ(ended(), 1u);
  EXPECT_FALSE(desktop.grabbed);
  // 1279-30 is 30 from the new right edge, which arms the detector. The 2-pixel push at 1279 then
  // crosses, which only the 1280-wide size allows.
  desktop.at = {1279 - 30, 300};
  raw(motion(-1, 0));
  desktop.at = {1279, 300};
  raw(motion(2, 0));
  EXPECT_EQ(sent().size(), 1u) << "the new size is the detector's";
}

// A message from an older generation is dropped quietly, with no notice. One stamped 150 ms in the
// past is dropped too, but it also moves the generation on, ends the crossing and sends a return
// notice without an effect.
TEST_F(Sharing, CheckOutboundDropsStaleAndOldMessages) {
  const auto generation = controller->generation->load();
  auto notices = controller->returns.subscribe();
  EXPECT_TRUE(controller->check_outbound(OutboundInput{Body{Body::InputMove{1, 1}}, clock.now(), generation}));
  EXPECT_FALSE(controller->check_outbound(OutboundInput{Body{Body::InputMove{1, 1}}, clock.now(), generation - 1}));
  EXPECT_FALSE(notices.try_recv());
  const auto at = clock.now();
  clock.advance(150ms);
  EXPECT_FALSE(controller->check_outbound(OutboundInput{Body{Body::InputMove{1, 1}}, at, generation}));
  EXPECT_EQ(controller->generation->load(), generation + 1);
  EXPECT_EQ(ended(), 1u);
  const auto notice = notices.try_recv();
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->play_effect);
}

// The same fixture with an outbound queue of one, so a single message fills it.
class SharingFullQueue : public Sharing {
 protected:
  SharingFullQueue() : Sharing(1) {}
};

TEST_F(SharingFullQueue, TheTargetLeavingWhileInputBeginWaitsEndsTheCrossing) {
  ASSERT_EQ(start(true), std::nullopt);
  controller->set_target_ready(true);
  // With the queue full, input.begin cannot be sent and the grab does not start. When the target
  // stops being ready, the waiting input.begin is dropped and the crossing is counted as ended.
  ASSERT_TRUE(controller->input_queue.try_send(OutboundInput{}));  // the queue is full
  desktop.at = {1919, 300};
  raw(motion(4, 0));
  EXPECT_FALSE(desktop.grabbed);
  controller->set_target_ready(false);
  settle();
  EXPECT_EQ(ended(), 1u);
  ASSERT_EQ(sent().size(), 1u) << "only the filler: input.begin was not sent";
  settle();
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(desktop.grabbed);
}

}  // namespace
