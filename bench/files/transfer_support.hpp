// What the file channel benchmarks share: their clocks, identities and shell
// commands, and the controller's side of one receive (start the receive task,
// hand the staged transfer to a paster, accept it, wait for its end).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "files/transport.hpp"
#include "runtime/task.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU seconds, user and system, of this process so far.
inline double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs `cmd` with the shell; its exit status, -1 when it did not exit.
inline int run_command(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline database::SharedIdentity identity(const char* name) {
  auto id = database::generate_identity(name);
  if (!id) std::abort();
  return std::make_shared<const database::DeviceIdentity>(std::move(*id));
}

using PasteStart = std::function<void(const std::shared_ptr<files::ProgressiveReceive>&)>;

// The receive of `args`, as the controller runs it: once the task reports
// ReceiveReady, `paste` is given the staged transfer (it starts its reader)
// and the transfer is accepted. The result byte of ReceiveEnded; 0 when the
// task never got ready or the channel closed first.
inline boost::asio::awaitable<std::uint8_t> receive_as_controller(files::transport::ReceiveArgs args,
                                                                  runtime::Receiver<files::TransferEvent>& events,
                                                                  const PasteStart& paste) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, files::transport::run_receive_task(std::move(args)), boost::asio::detached);
  auto ev = co_await events.recv();
  auto* ready = ev ? std::get_if<files::TransferEvent::ReceiveReady>(&ev->value) : nullptr;
  if (!ready) co_return 0;
  paste(ready->receive);
  ready->reply.send(255);
  for (;;) {
    auto end = co_await events.recv();
    if (!end) co_return 0;
    if (auto* e = std::get_if<files::TransferEvent::ReceiveEnded>(&end->value)) co_return e->result;
  }
}

}  // namespace bench
