// A message bus of a test's own: a dbus-daemon started with --print-address,
// stopped by its owner with `stop`.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace test {

struct DbusDaemon {
  pid_t pid = -1;
  std::string address;

  static DbusDaemon start() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    DbusDaemon d;
    d.pid = ::fork();
    if (d.pid == 0) {
      ::dup2(out[1], 3);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') d.address += c;
    ::close(out[0]);
    if (d.address.empty()) throw std::runtime_error("dbus-daemon did not start");
    return d;
  }

  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

}  // namespace test
