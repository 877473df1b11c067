// A message bus that takes connections and never speaks (a hung bus daemon):
// a Unix socket whose connections wait in its backlog, or once `connections`
// has taken them, stay open unanswered, until this goes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

class SilentBus {
 public:
  explicit SilentBus(std::string socket_path) : path_(std::move(socket_path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("the silent bus cannot listen at " + path_);
  }
  ~SilentBus() {
    for (const int taken : taken_) ::close(taken);
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  // Its D-Bus address.
  std::string address() const { return "unix:path=" + path_; }

  // How many connections have come so far (each taken and left unanswered).
  std::size_t connections() {
    for (int taken; (taken = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(taken);
    return taken_.size();
  }

  // How many of those the other side has closed: its connection object is
  // gone, so whatever it was handed to (a call under way, a callback) has
  // ended.
  std::size_t closed_by_peer() {
    (void)connections();
    std::size_t closed = 0;
    for (const int taken : taken_) {
      pollfd p{taken, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) continue;
      char buffer[256];
      ssize_t n = 0;
      // What it wrote before it left (its greeting) comes first.
      while ((n = ::recv(taken, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0) ++closed;
    }
    return closed;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> taken_;
};

}  // namespace test
