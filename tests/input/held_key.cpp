// A peer's held key, replayed on this display the way the program replays
// it: an input.begin, then the key's press again and again, back to back,
// until the process is killed. It writes "repeating" on standard output once
// its presses are being replayed. For the test that kills a replay at a
// moment of its own.
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "input/replay.hpp"
#include "platform/input_injector.hpp"

int main() {
  auto backend = platform::open_xtest_injection();
  if (!backend) {
    std::fprintf(stderr, "wf-held-key: %s\n", describe(backend.error()).c_str());
    return 1;
  }
  input::Replay replay(std::move(*backend));
  using protocol::Body;
  // Nothing is replayed until the session's lock is known.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (replay.inject(Body{Body::InputBegin{1, 0, 0}}) != input::InjectStatus::Applied) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "wf-held-key: the replay did not begin\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0;; ++i) {
    if (replay.inject(Body{Body::InputKey{0x1E, false, true}}) != input::InjectStatus::Applied) return 1;
    if (i == 3) {
      std::puts("repeating");
      std::fflush(stdout);
    }
  }
}
