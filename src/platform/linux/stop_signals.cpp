#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "platform/thread_name.hpp"

namespace platform {

namespace {

// The pipe's write end, for the handler.
std::atomic<int> signal_pipe{-1};

void on_signal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  // A full pipe already holds signals nobody has read yet: dropping this one
  // loses no stop.
  (void)!::write(signal_pipe.load(), &byte, 1);
  errno = saved;
}

}  // namespace

bool hear_stop_signals(std::function<void(int)> heard) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    installed.store(false);
    return false;
  }
  // The handler never waits on the pipe.
  (void)::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  signal_pipe.store(fds[1]);
  try {
    std::thread([read_end = fds[0], heard = std::move(heard)] {
      name_this_thread("wicker-signals");
      for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(read_end, &byte, 1);
        if (n == 1) {
          heard(byte);
        } else if (n < 0 && errno != EINTR) {
          return;
        }
      }
    }).detach();
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    signal_pipe.store(-1);
    installed.store(false);
    return false;
  }
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
  return true;
}

}  // namespace platform
