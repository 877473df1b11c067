#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_toolkit.hpp"

namespace platform::x11 {
namespace {

using namespace std::chrono_literals;

// Due timers run by deadline, whatever order they were armed in; a handler
// that kills or re-arms a later timer is obeyed; a periodic timer keeps
// firing; stop() from a handler ends the loop before anything else runs.
TEST(X11Worker, TimersFireByDeadlineAndObeyEarlierHandlers) {
  Worker worker;
  ASSERT_TRUE(worker.ready());
  std::vector<std::string> fired;
  Worker::Timer late = 0, killed = 0, rearmed = 0, tick = 0;
  late = worker.add_timer([&] {
    fired.push_back("late");
    worker.stop();
  });
  killed = worker.add_timer([&] { fired.push_back("killed"); });
  rearmed = worker.add_timer([&] { fired.push_back("rearmed"); });
  tick = worker.add_timer([&] { fired.push_back("tick"); });
  const Worker::Timer first = worker.add_timer([&] {
    fired.push_back("first");
    worker.disarm(killed);
    worker.arm(rearmed, 1s);
  });
  // Armed against the later deadlines first, each from its own now: the
  // gaps between deadlines are wide enough that a thread held up between
  // two arms does not change their order.
  worker.arm(late, 400ms);
  worker.arm(killed, 250ms);
  worker.arm(rearmed, 250ms);
  worker.arm(tick, 200ms, 200ms);
  worker.arm(first, 10ms);
  // Every timer falls due before the loop first waits.
  std::this_thread::sleep_for(450ms);
  EXPECT_TRUE(worker.run());
  // first (10) kills `killed` and moves `rearmed` a second on; tick (200)
  // fires once for its missed periods; late (400) stops the loop.
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "tick", "late"}));
  EXPECT_FALSE(worker.wake());
}

// wake() from another thread runs the handler on the loop's thread, the
// settle step runs before each wait, a watched descriptor reports, and stop()
// from another thread ends run() and refuses later wakes.
TEST(X11Worker, WakeWatchAndStopFromAnotherThread) {
  Worker worker;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<int> wakes = 0, settles = 0, readable = 0;
  bool on_loop_thread = true;
  worker.on_wake([&] {
    ++wakes;
    on_loop_thread = on_loop_thread && std::this_thread::get_id() == loop_thread;
    if (wakes == 1) (void)!::write(pipe_fds[1], "x", 1);
  });
  worker.on_settle([&] {
    ++settles;
    return true;
  });
  worker.watch(pipe_fds[0], [&] {
    char c;
    (void)!::read(pipe_fds[0], &c, 1);
    ++readable;
  });
  // Waits, for at most ten seconds, until the loop has settled `n` times.
  const auto settled = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (settles < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  };
  std::thread other([&] {
    settled(1);  // the loop waits for news
    EXPECT_TRUE(worker.wake());
    settled(3);  // and has handled the wake, then the pipe
    worker.stop();
  });
  EXPECT_TRUE(worker.run());
  other.join();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(readable, 1);
  EXPECT_TRUE(on_loop_thread);
  EXPECT_GE(settles, 3);  // before the first wait, after the wake, after the pipe
  EXPECT_FALSE(worker.wake());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// A stop asked before the loop runs ends it at once: no settle, no handler.
TEST(X11Worker, StopBeforeRunEndsAtOnce) {
  Worker worker;
  bool settled = false;
  worker.on_settle([&] {
    settled = true;
    return true;
  });
  worker.stop();
  EXPECT_TRUE(worker.run());
  EXPECT_FALSE(settled);
}

}  // namespace
}  // namespace platform::x11
