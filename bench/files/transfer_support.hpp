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

// Serves `selection` to `peer_id` at `peer_address` on `io`, its offer handed
// to `send_offer`; `served` gets the result byte once the serve ends.
inline void serve(boost::asio::io_context& io, const database::SharedIdentity& self, std::string peer_id,
                  files::transport::OfferSink send_offer, boost::asio::ip::address peer_address,
                  std::shared_ptr<const files::OutgoingSelection> selection, std::uint8_t& served) {
  files::transport::ServeArgs args{
      .identity = self,
      .peer_id = std::move(peer_id),
      .send_offer = std::move(send_offer),
      .peer_address = peer_address,
      .session_token = runtime::CancellationToken(),
      .selection = std::move(selection),
  };
  boost::asio::co_spawn(io, files::transport::serve_file_transfer(std::move(args)),
                        [&served](std::exception_ptr, std::uint8_t r) { served = r; });
}

// The receive of `offer` from `peer_id` at `peer_address` into `paste_cache`,
// its events on `events`: what the controller passes, with the generation
// "bench" and a token of its own.
inline files::transport::ReceiveArgs receive_args(const database::SharedIdentity& self, std::string peer_id,
                                                  protocol::Body::FileOffer offer,
                                                  boost::asio::ip::address peer_address, std::string paste_cache,
                                                  runtime::Sender<files::TransferEvent> events,
                                                  runtime::BlockingPool& pool) {
  return files::transport::ReceiveArgs{
      .identity = self,
      .peer_id = std::move(peer_id),
      .generation = "bench",
      .offer = std::move(offer),
      .peer_address = peer_address,
      .paste_cache = std::move(paste_cache),
      .receive_token = runtime::CancellationToken(),
      .events = std::move(events),
      .pool = &pool,
  };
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
