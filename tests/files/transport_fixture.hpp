// The file channel's fixtures: the receiving side (FileChannel) with a scripted
// peer that completes the real handshake and then sends chosen plaintexts, and
// the sending side (Serve) with scripted receivers.
#pragma once

#include "files/transport.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "files/path_rule.hpp"
#include "files/stream.hpp"
#include "manifest_fixture.hpp"
#include "temp_dir.hpp"

namespace transport_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using files::TransferEvent;
using files_test::dir;
using files_test::file;
using files_test::TempDir;
using files_test::write_file;
using network::secure::SecureChannel;

using Bytes = std::vector<std::uint8_t>;

inline database::SharedIdentity identity(const char* name) {
  auto id = database::generate_identity(name);
  if (!id) std::abort();
  return std::make_shared<const database::DeviceIdentity>(std::move(*id));
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes sha256(std::string_view s) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

inline std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

inline Bytes le32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

inline std::string token_text() { return std::string(64, 'a'); }

// Runs `task` to completion on `io` together with whatever else was spawned.
inline void run(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
}

class FileChannel : public ::testing::Test {
 protected:
  FileChannel() {
    timeouts.attempt = 2s;
    timeouts.connect = 2s;
    timeouts.accept_window = 5s;
    timeouts.channel.handshake = 2s;
    timeouts.channel.receive = 2s;
    timeouts.channel.send = 2s;
  }

  // The receiver's arguments for an offer from `sender` on `port`.
  files::transport::ReceiveArgs receive_args(std::uint16_t port, std::string transfer_id = files_test::kTransferId) {
    return files::transport::ReceiveArgs{
        .identity = receiver,
        .peer_id = sender->device_id,
        .generation = "gen-1",
        .offer = {files_test::kEventId, std::move(transfer_id), token_text(), port, 1, 1},
        .peer_address = asio::ip::make_address("127.0.0.1"),
        .paste_cache = (t / "paste-cache").string(),
        .receive_token = token,
        .events = events_tx,
        .epoch = 7,
        .pool = nullptr,
        .timeouts = timeouts,
    };
  }

  // Plays the controller: answers ReceiveReady with `reply`, keeps the shared
  // state, and collects ReceiveEnded.
  asio::awaitable<void> controller(std::uint8_t reply) {
    while (auto ev = co_await events_rx.recv()) {
      if (auto* ready = std::get_if<TransferEvent::ReceiveReady>(&ev->value)) {
        EXPECT_EQ(ready->epoch, 7u);
        EXPECT_EQ(ready->peer_id, sender->device_id);
        EXPECT_EQ(ready->generation, "gen-1");
        received = ready->receive;
        ready->reply.send(reply);
        ++ready_count;
      } else if (auto* ended = std::get_if<TransferEvent::ReceiveEnded>(&ev->value)) {
        ended_result = ended->result;
        co_return;
      }
    }
  }

  // A scripted sender: accepts one connection, completes the real handshake
  // as `as`, reads the proof, then sends `frames` and drops the connection.
  asio::awaitable<void> scripted_sender(std::shared_ptr<tcp::acceptor> acceptor, database::SharedIdentity as,
                                        std::vector<Bytes> frames, bool hold_open = false) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    auto ws = co_await network::secure::accept_websocket(std::move(socket), 2s);
    if (!ws) co_return;
    auto ch = co_await network::secure::files_handshake(std::move(*ws), *as, false, timeouts.channel);
    if (!ch) co_return;
    auto proof = co_await network::secure::recv_encrypted(*ch);
    if (!proof) co_return;
    seen_proof.assign(proof->begin(), proof->end());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (i == pause_before && pause) co_await pause();
      if (!co_await network::secure::send_encrypted(*ch, frames[i])) co_return;
    }
    if (hold_open) {
      // Keeps the connection open, then cancels the receive once its files
      // are on offer and it waits for the next frame.
      auto ex = co_await asio::this_coro::executor;
      while (!received) {
        asio::steady_timer tick(ex, 5ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      asio::steady_timer settle(ex, 50ms);
      co_await settle.async_wait(asio::use_awaitable);
      token.cancel();
    }
  }

  // Receives with a scripted sender sending `frames`; the result of the
  // receive task as reported in ReceiveEnded.
  std::uint8_t receive_with(std::vector<Bytes> frames, std::uint8_t reply = 255,
                            database::SharedIdentity as = nullptr, bool hold_open = false) {
    if (!as) as = sender;
    token = runtime::CancellationToken();  // one receive token per transfer
    auto acceptor = listener();
    auto args = receive_args(acceptor->local_endpoint().port());
    asio::co_spawn(io, scripted_sender(acceptor, as, std::move(frames), hold_open), asio::detached);
    asio::co_spawn(io, files::transport::run_receive_task(std::move(args)), asio::detached);
    run(io, controller(reply));
    return ended_result;
  }

  std::shared_ptr<tcp::acceptor> listener() {
    return std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }

  // The manifest frames for `m`.
  static std::vector<Bytes> manifest_frames(const protocol::Manifest& m) {
    auto json = protocol::serialize_manifest(m);
    return {le32(static_cast<std::uint32_t>(json.size())), bytes(json)};
  }

  asio::io_context io;
  TempDir t;
  database::SharedIdentity sender = identity("Sender");
  database::SharedIdentity receiver = identity("Receiver");
  runtime::CancellationToken token;
  std::pair<runtime::Sender<TransferEvent>, runtime::Receiver<TransferEvent>> events = runtime::channel<TransferEvent>(64);
  runtime::Sender<TransferEvent>& events_tx = events.first;
  runtime::Receiver<TransferEvent>& events_rx = events.second;
  files::transport::TransferTimeouts timeouts;
  std::shared_ptr<files::ProgressiveReceive> received;
  int ready_count = 0;
  std::uint8_t ended_result = 0;
  Bytes seen_proof;
  // The scripted sender runs `pause` before it sends frame `pause_before`.
  std::size_t pause_before = SIZE_MAX;
  std::function<asio::awaitable<void>()> pause;
};

inline protocol::Manifest two_files() {
  auto m = files_test::make_manifest({dir("d"), file("d/a.txt", 5), file("d/empty", 0), file("z.bin", 3)});
  m.source_device = "";  // filled per test
  return m;
}

inline std::string read_staged(const files::ProgressiveReceive& r, const std::string& rel) {
  return files_test::read_file(fs::path(r.staging_root()) / rel);
}

// ------------------------------------------------------------------ sender

struct ScriptedReceiver {
  database::SharedIdentity as;
  std::string proof;
  std::string path = "/files";
  std::string from = "127.0.0.1";
  std::chrono::milliseconds delay_before_proof{0};
};

class Serve : public FileChannel {
 protected:
  // Builds a selection over the tree under t/"sel".
  std::shared_ptr<const files::OutgoingSelection> select(std::vector<std::string> names) {
    std::vector<std::string> paths;
    for (auto& n : names) paths.push_back((t / n).string());
    auto r = files::build_manifest(paths, files_test::kEventId, sender->device_id, runtime::CancellationToken());
    EXPECT_TRUE(r);
    return std::make_shared<const files::OutgoingSelection>(std::move(*r));
  }

  files::transport::ServeArgs serve_args(std::shared_ptr<const files::OutgoingSelection> selection) {
    return files::transport::ServeArgs{
        .identity = sender,
        .peer_id = receiver->device_id,
        .send_offer = [this](protocol::Body body) -> runtime::Task<bool> {
          offer = std::get<protocol::Body::FileOffer>(body.value);
          offered.cancel();
          co_return offer_accepted;
        },
        .peer_address = asio::ip::make_address("127.0.0.1"),
        .session_token = session,
        .selection = std::move(selection),
        .timeouts = timeouts,
    };
  }

  // Connects as `r` once the offer is out and reads every frame until the
  // connection ends; the frames read.
  asio::awaitable<std::vector<Bytes>> scripted_receiver(ScriptedReceiver r) {
    co_await offered.cancelled();
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(r.from), 0));
    auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), offer.port),
                                              asio::as_tuple(asio::use_awaitable));
    std::vector<Bytes> frames;
    if (ec) co_return frames;
    auto ws = co_await network::secure::connect_websocket(std::move(socket), r.path, 2s);
    if (!ws) co_return frames;
    auto ch = co_await network::secure::files_handshake(std::move(*ws), *r.as, true, timeouts.channel);
    if (!ch) co_return frames;
    if (r.delay_before_proof.count() > 0) {
      asio::steady_timer slow(ex, r.delay_before_proof);
      co_await slow.async_wait(asio::use_awaitable);
    }
    if (!co_await network::secure::send_encrypted(*ch, bytes(r.proof))) co_return frames;
    for (;;) {
      auto f = co_await network::secure::recv_encrypted(*ch);
      if (!f) break;
      frames.emplace_back(f->begin(), f->end());
    }
    co_return frames;
  }

  std::string good_proof() const { return offer.transfer_id + "\n" + offer.token; }

  // Serves `selection` (its result goes to `served`) and, once the offer is
  // out, returns the arguments of a real receive that answers it.
  asio::awaitable<files::transport::ReceiveArgs> serve_then_receive_args(
      std::shared_ptr<const files::OutgoingSelection> selection, std::uint8_t& served) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, files::transport::serve_file_transfer(serve_args(std::move(selection))),
                   [&served](std::exception_ptr, std::uint8_t r) { served = r; });
    co_await offered.cancelled();
    auto args = receive_args(offer.port, offer.transfer_id);
    args.offer = offer;
    co_return args;
  }

  // Runs the serve with scripted receivers connecting one after the other.
  std::uint8_t serve_with(files::transport::ServeArgs args, std::vector<std::function<ScriptedReceiver()>> peers) {
    std::uint8_t result = 0;
    auto all = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, files::transport::serve_file_transfer(std::move(args)),
                     [&](std::exception_ptr, std::uint8_t r) { result = r; });
      for (auto& p : peers) last_frames = co_await scripted_receiver(p());
    };
    run(io, all());
    return result;
  }

  runtime::CancellationToken session;
  runtime::CancellationToken offered;
  protocol::Body::FileOffer offer;
  bool offer_accepted = true;
  std::vector<Bytes> last_frames;
};

}  // namespace transport_test
