// A message bus that takes connections and never speaks (a hung bus daemon):
// a Unix socket whose connections wait in its backlog, or once `connections`
// has taken them, stay open unanswered, until this goes.
//
// Its held form listens on 127.0.0.1 under a "nonce-tcp" address whose nonce
// file is a named pipe that nobody writes until `give_nonce`: GLib, making a
// connection to it on a thread of its own, connects, then waits in the read
// of that file (a read that nothing cancels) until then, so the end of a
// connection given up meanwhile comes only once the nonce is given. Until
// GLib opens that file, it still looks at its cancellable (the kernel may
// have handed the connection to `connections` before GLib's connect came
// back): `holding_nonce_read` tells when the read has begun.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
    address_ = "unix:path=" + path_;
  }
  // The held form, its nonce file made at `nonce_path`.
  struct HeldAtNonce {
    std::string nonce_path;
  };
  explicit SilentBus(HeldAtNonce held) : nonce_path_(std::move(held.nonce_path)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::mkfifo(nonce_path_.c_str(), 0600) != 0)
      throw std::runtime_error("the held silent bus cannot listen");
    address_ = "nonce-tcp:host=127.0.0.1,port=" + std::to_string(ntohs(address.sin_port)) +
               ",noncefile=" + nonce_path_;
  }
  ~SilentBus() {
    for (const int taken : taken_) ::close(taken);
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!nonce_path_.empty()) {
      (void)give_nonce();  // lets go of a connection still held
      ::unlink(nonce_path_.c_str());
    }
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  // Its D-Bus address.
  std::string address() const { return address_; }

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

  // Held form: whether a connection has opened the nonce file, and so waits
  // in its read, which nothing ends before `give_nonce`; false while none has.
  // The file is held open for writing from then on, so the read waits for
  // the nonce rather than ending at once with nothing.
  bool holding_nonce_read() {
    if (nonce_writer_ < 0) nonce_writer_ = ::open(nonce_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return nonce_writer_ >= 0;
  }

  // Held form: writes a nonce for the connection waiting to read it; false
  // when none is waiting yet.
  bool give_nonce() {
    if (!holding_nonce_read()) return false;
    const bool given = ::write(nonce_writer_, "0123456789abcdef", 16) == 16;
    ::close(nonce_writer_);
    nonce_writer_ = -1;
    return given;
  }

 private:
  std::string path_;
  std::string nonce_path_;
  std::string address_;
  int fd_ = -1;
  int nonce_writer_ = -1;
  std::vector<int> taken_;
};

}  // namespace test
