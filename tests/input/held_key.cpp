// A peer's held input, replayed on this display the way the program replays
// it: an input.begin, then, by the argument,
//   key       the a key's press again and again, back to back;
//   modifier  Shift pressed once, then the a key's presses as above;
//   button    the left button pressed once, then motion back and forth;
// until the process is killed. It writes "repeating" on standard output once
// this is under way. For the test that kills a replay at a moment of its own.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "input/replay.hpp"
#include "platform/input_injector.hpp"

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "key";
  if (std::strcmp(mode, "key") != 0 && std::strcmp(mode, "modifier") != 0 && std::strcmp(mode, "button") != 0) {
    std::fprintf(stderr, "wf-held-key: key, modifier or button, not %s\n", mode);
    return 2;
  }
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
  const bool button = std::strcmp(mode, "button") == 0;
  const Body first = button ? Body{Body::InputMouseButton{1, true}} : Body{Body::InputKey{0x2A, false, true}};
  if (std::strcmp(mode, "key") != 0 && replay.inject(first) != input::InjectStatus::Applied) return 1;
  for (int i = 0;; ++i) {
    const Body next = button ? Body{Body::InputMove{static_cast<std::int16_t>(i % 2 == 0 ? 3 : -3), 0}}
                             : Body{Body::InputKey{0x1E, false, true}};
    if (replay.inject(next) != input::InjectStatus::Applied) return 1;
    if (i == 3) {
      std::puts("repeating");
      std::fflush(stdout);
    }
  }
}
