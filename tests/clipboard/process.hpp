// Child processes for the clipboard's tests: run a command and collect what
// it printed, or start one in the background and wait for it later.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace clipboard_test {

struct Finished {
  int status = -1;  // exit code, or -1 when killed
  std::string out;  // standard output and error together
};

class Child {
 public:
  // Starts `argv` with standard input from /dev/null (or `input` written to
  // it) and its output collected.
  explicit Child(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    if (input) {
      std::size_t done = 0;
      while (done < input->size()) {
        auto n = ::write(in[1], input->data() + done, input->size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(in[1]);
  }
  Child(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !finished_) {
      ::kill(pid_, SIGTERM);
      (void)wait();
    }
    if (out_ >= 0) ::close(out_);
  }

  // One line of output (without its end), or nothing at end of output.
  std::optional<std::string> read_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    if (line.empty()) return std::nullopt;
    return line;
  }
  bool running() {
    if (finished_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      finished_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }
  Finished wait() {
    Finished f;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) f.out.append(buf, static_cast<std::size_t>(n));
    if (!finished_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      finished_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    f.status = status_;
    return f;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool finished_ = false;
  int status_ = -1;
};

inline Finished run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  Child c(std::move(argv), std::move(input));
  return c.wait();
}

}  // namespace clipboard_test
