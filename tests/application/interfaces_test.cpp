// The request calls of the clipboard worker's handle and the shared state of
// the sharing controller, against their doubles.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clipboard/fake_clipboard.hpp"
#include "crossing_fx/fake_crossing_fx.hpp"
#include "input/fake_input.hpp"
#include "runtime/fake_clock.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Spawns the coroutine that body() returns and runs io until no work is left. The done flag shows
// that the coroutine finished rather than stalling on something never delivered. An exception it
// caught is then rethrown into the test.
template <class F>
void run_on(asio::io_context& io, F body) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run();
  ASSERT_TRUE(done);
  if (failure) std::rethrow_exception(failure);
}

// The fake answers a delivered set-enabled request with 255 and turns sync on. A wake that cannot
// be posted and a request never answered both come back as 4, which failure_kind maps to
// Permission. A scripted read error reaches the caller as that same kind.
TEST(ClipboardRequests, SetEnabledAndTheFailuresOfTheRequestProtocol) {
  asio::io_context io;
  clipboard::FakeClipboard fake(io.get_executor());
  auto events_tx_and_events_rx = runtime::channel<clipboard::ClipboardEvent>(4);
  auto& events_tx = events_tx_and_events_rx.first;
  run_on(io, [&]() -> runtime::Task<void> {
    auto worker = fake.start(events_tx);
    EXPECT_EQ(co_await clipboard::request_set_enabled(worker, true), 255);
    EXPECT_TRUE(fake.with_script([](auto& s) { return s.sync_enabled; }));
    // A wake that cannot be posted: Permission.
    fake.with_script([](auto& s) { return s.wake_fails = true; });
    EXPECT_EQ(co_await clipboard::request_set_enabled(worker, false), 4);
    fake.with_script([](auto& s) { return s.wake_fails = false; });
    // No reply: Permission.
    fake.with_script([](auto& s) { return s.ignore_set_enabled = true; });
    EXPECT_EQ(co_await clipboard::request_set_enabled(worker, false), 4);
    fake.with_script([](auto& s) {
      s.ignore_set_enabled = false;
      return s.read_files_error = UserErrorKind::Protocol;
    });
    auto files = co_await clipboard::request_copied_files(worker);
    EXPECT_FALSE(files);
    EXPECT_EQ(files.error(), UserErrorKind::Protocol);
  });
}

TEST(ClipboardRequests, ClosedQueueIsState) {
  asio::io_context io;
  auto events_tx_and_events_rx = runtime::channel<clipboard::ClipboardEvent>(4);
  auto commands_tx_and_commands_rx = runtime::channel<clipboard::ClipboardCommand>(1);
  auto& commands_tx = commands_tx_and_commands_rx.first;
  auto& commands_rx = commands_tx_and_commands_rx.second;
  // The worker is built by hand over a command queue whose receiving end is closed before any
  // request, so every send fails: set-enabled gives 9 and copied-files gives State.
  clipboard::ClipboardWorker worker(commands_tx, std::make_shared<std::atomic<bool>>(false), [] { return true; },
                                    nullptr);
  commands_rx.close();
  run_on(io, [&]() -> runtime::Task<void> {
    EXPECT_EQ(co_await clipboard::request_set_enabled(worker, true), 9);
    auto files = co_await clipboard::request_copied_files(worker);
    EXPECT_EQ(files.error(), UserErrorKind::State);
  });
}

TEST(ClipboardRequests, OfferingFilesRetriesWhileTheClipboardIsBusy) {
  asio::io_context io;
  runtime::ManualClock clock;
  clipboard::FakeClipboard fake(io.get_executor());
  auto events_tx_and_events_rx = runtime::channel<clipboard::ClipboardEvent>(4);
  auto& events_tx = events_tx_and_events_rx.first;
  run_on(io, [&]() -> runtime::Task<void> {
    auto worker = fake.start(events_tx);
    // Busy, busy, busy, placed: 175 ms of waits in between.
    fake.with_script([](auto& s) { return s.offer_replies = {4, 4, 4, 255}; });
    std::optional<std::uint8_t> result;
    // Asks for the offer in the background and moves the clock through the
    // waits between tries; `result` has the answer once it came.
    auto offer_through_the_waits = [&]() -> runtime::Task<void> {
      asio::co_spawn(
          io,
          [&]() -> runtime::Task<void> {
            result = co_await clipboard::request_offer_virtual_files(worker, clock, "origin", nullptr, 7);
          },
          asio::detached);
      // The first step moves nothing and lets the first try run; 25, 50 and 100 ms then release
      // the waits after the first, second and third busy answers.
      for (auto step : {0ms, 25ms, 50ms, 100ms}) {
        clock.advance(step);
        // Fifty posts yield the executor enough times for the request and the fake to reach the
        // next wait, or finish, before the clock moves again.
        for (int i = 0; i < 50; ++i) co_await asio::post(io, asio::use_awaitable);
      }
    };
    co_await offer_through_the_waits();
    EXPECT_EQ(result, 255);
    EXPECT_EQ(fake.with_script([](auto& s) { return s.offer_requests; }), 4);
    // Four busy answers give Permission; any other answer ends the tries.
    fake.with_script([](auto& s) {
      s.offer_requests = 0;
      return s.offer_replies = {4, 4, 4, 4, 4};
    });
    // Five busy replies are scripted but only four are taken: after the fourth busy answer no
    // further try is made.
    result.reset();
    co_await offer_through_the_waits();
    EXPECT_EQ(result, 4);
    EXPECT_EQ(fake.with_script([](auto& s) { return s.offer_requests; }), 4);
    fake.with_script([](auto& s) { return s.offer_replies = {9}; });
    // A single 9 reply ends the tries at once with no wait, so this request can be awaited
    // directly without moving the clock.
    EXPECT_EQ(co_await clipboard::request_offer_virtual_files(worker, clock, "origin", nullptr, 7), 9);
  });
}

TEST(ClipboardDouble, CopiesAreReportedOnlyWhileSyncIsOnAndAFullQueueSetsTheFlag) {
  asio::io_context io;
  clipboard::FakeClipboard fake(io.get_executor());
  // The event queue holds one event, so the second copy finds it full.
  auto events_tx_and_events_rx = runtime::channel<clipboard::ClipboardEvent>(1);
  auto& events_tx = events_tx_and_events_rx.first;
  auto& events_rx = events_tx_and_events_rx.second;
  auto worker = fake.start(events_tx);
  EXPECT_FALSE(fake.copy("off"));
  fake.with_script([](auto& s) { return s.sync_enabled = true; });
  EXPECT_TRUE(fake.copy("one"));
  // take_events_dropped reports the flag and clears it. The queued event is still the first copy,
  // so a full queue drops the new copy rather than replacing the old one.
  EXPECT_FALSE(worker.take_events_dropped());
  EXPECT_FALSE(fake.copy("two"));
  EXPECT_TRUE(worker.take_events_dropped());
  EXPECT_FALSE(worker.take_events_dropped());
  auto first = events_rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<clipboard::ClipboardEvent::LocalText>(first->value).text, "one");
}

TEST(InputControllerState, TargetReadyAdvancesTheGenerationOnlyWhenItTurnsFalse) {
  auto queue_tx_and_queue_rx = runtime::channel<input::controller::OutboundInput>(4);
  auto& queue_tx = queue_tx_and_queue_rx.first;
  input::FakeInputController controller(protocol::CrossingFeel::Instant, queue_tx,
                                        std::make_shared<crossing_fx::FakeCrossingFx>());
  auto watcher = controller.target_ready.subscribe();
  // The generation starts at 1. set_target_ready returns true, and notifies the watcher, only when
  // the value changes. Only a true-to-false change raises the generation, here to 2.
  EXPECT_EQ(controller.generation->load(), 1u);
  EXPECT_FALSE(controller.set_target_ready(false));
  EXPECT_FALSE(watcher.has_changed());
  EXPECT_TRUE(controller.set_target_ready(true));
  EXPECT_EQ(controller.generation->load(), 1u);
  EXPECT_TRUE(watcher.has_changed());
  watcher.mark_seen();
  EXPECT_FALSE(controller.set_target_ready(true));
  EXPECT_FALSE(watcher.has_changed());
  EXPECT_TRUE(controller.set_target_ready(false));
  EXPECT_EQ(controller.generation->load(), 2u);
  // The double takes only current messages while the target is ready.
  input::controller::OutboundInput message{protocol::Body{protocol::Body::InputMove{1, 2}}, {}, 2};
  EXPECT_FALSE(controller.check_outbound(message));
  controller.set_target_ready(true);
  EXPECT_TRUE(controller.check_outbound(message));
  message.generation = 1;
  EXPECT_FALSE(controller.check_outbound(message));
}

TEST(EffectsDouble, SettingsAndTokenChangesInvalidateOnlyOnChange) {
  crossing_fx::FakeCrossingFx fx;
  fx.set_effect_settings(0x0101);
  // 0x0101 leaves the revision at 0, so it equals the double's starting settings. A new settings
  // word raises both counters, a new peer token only the revision, and a repeated token nothing.
  EXPECT_EQ(fx.effect_revision.load(), 0u);
  fx.set_effect_settings(0x0202);
  EXPECT_EQ(fx.effect_revision.load(), 1u);
  EXPECT_EQ(fx.preview_generation.load(), 1u);
  fx.set_peer_token(5);
  EXPECT_EQ(fx.effect_revision.load(), 2u);
  EXPECT_EQ(fx.preview_generation.load(), 1u);
  fx.set_peer_token(5);
  EXPECT_EQ(fx.effect_revision.load(), 2u);
}

}  // namespace
