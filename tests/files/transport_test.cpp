// The file channel on loopback: the real sender against the real receiver, and
// each side against a scripted peer that completes the real handshake and then
// sends chosen plaintexts.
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

namespace {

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

database::SharedIdentity identity(const char* name) {
  auto id = database::generate_identity(name);
  if (!id) std::abort();
  return std::make_shared<const database::DeviceIdentity>(std::move(*id));
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes sha256(std::string_view s) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

Bytes le32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

std::string token_text() { return std::string(64, 'a'); }

// Runs `task` to completion on `io` together with whatever else was spawned.
void run(asio::io_context& io, asio::awaitable<void> task) {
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

protocol::Manifest two_files() {
  auto m = files_test::make_manifest({dir("d"), file("d/a.txt", 5), file("d/empty", 0), file("z.bin", 3)});
  m.source_device = "";  // filled per test
  return m;
}

std::string read_staged(const files::ProgressiveReceive& r, const std::string& rel) {
  return files_test::read_file(fs::path(r.staging_root()) / rel);
}

TEST_F(FileChannel, ReceivesScriptedFramesInOrder) {
  auto m = two_files();
  m.source_device = sender->device_id;
  auto frames = manifest_frames(m);
  frames.push_back(bytes("he"));  // pieces shorter than the largest are fine
  frames.push_back(bytes("llo"));
  frames.push_back(sha256("hello"));
  frames.push_back(sha256(""));  // the empty file: no piece, only its digest
  frames.push_back(bytes("xyz"));
  frames.push_back(sha256("xyz"));
  frames.push_back(bytes("selection.complete"));
  EXPECT_EQ(receive_with(frames), 255);
  EXPECT_EQ(seen_proof, bytes(files_test::kTransferId + "\n" + token_text()));
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->is_complete());
  EXPECT_EQ(read_staged(*received, "d/a.txt"), "hello");
  EXPECT_EQ(read_staged(*received, "d/empty"), "");
  EXPECT_EQ(read_staged(*received, "z.bin"), "xyz");
  std::uint8_t buf[8];
  auto n = received->read_at(3, 0, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(fs::status(fs::path(received->staging_root()) / "z.bin").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

struct FrameCase {
  const char* what;
  std::function<std::vector<Bytes>(const protocol::Manifest&)> frames;
  std::uint8_t result;
  bool staged;  // ReceiveReady was sent
};

TEST_F(FileChannel, RefusesBadFramesWithTheirKinds) {
  const auto P = static_cast<std::uint8_t>(UserErrorKind::Protocol);
  const auto I = static_cast<std::uint8_t>(UserErrorKind::Identity);
  const auto N = static_cast<std::uint8_t>(UserErrorKind::Network);
  auto body = [](const protocol::Manifest& m) {
    auto f = manifest_frames(m);
    f.push_back(bytes("hello"));
    f.push_back(sha256("hello"));
    f.push_back(sha256(""));
    f.push_back(bytes("xyz"));
    f.push_back(sha256("xyz"));
    return f;
  };
  auto with = [](std::vector<Bytes> f, std::initializer_list<Bytes> more) {
    f.insert(f.end(), more);
    return f;
  };
  const std::vector<FrameCase> cases = {
      {"length 0", [](auto&) { return std::vector<Bytes>{le32(0)}; }, P, false},
      {"length over 32 MiB", [](auto&) { return std::vector<Bytes>{le32(33'554'433)}; }, P, false},
      {"length of 3 bytes", [](auto&) { return std::vector<Bytes>{Bytes{1, 0, 0}}; }, P, false},
      {"length of 5 bytes", [](auto&) { return std::vector<Bytes>{Bytes{1, 0, 0, 0, 0}}; }, P, false},
      // Accepted: the receive then waits for pieces and sees the connection end.
      {"length of exactly 32 MiB", [](auto&) { return std::vector<Bytes>{le32(33'554'432)}; }, N, false},
      {"manifest piece longer than announced", [](auto& m) {
         auto f = manifest_frames(m);
         f[0] = le32(static_cast<std::uint32_t>(f[1].size() - 1));
         return f;
       }, P, false},
      {"manifest piece of 0 bytes", [](auto&) { return std::vector<Bytes>{le32(10), Bytes{}}; }, P, false},
      {"manifest not JSON", [](auto&) { return std::vector<Bytes>{le32(3), bytes("{x}")}; }, P, false},
      {"transfer id in another case", [](auto m) {
         for (auto& c : m.transfer_id) c = static_cast<char>(std::toupper(c));
         return manifest_frames(m);
       }, P, false},
      {"other event id", [](auto m) {
         m.event_id = files_test::kTransferId;
         return manifest_frames(m);
       }, P, false},
      {"source device not the sender", [](auto m) {
         m.source_device = "gc_" + std::string(64, 'b');
         return manifest_frames(m);
       }, P, false},
      {"file piece longer than the file", [](auto& m) {
         auto f = manifest_frames(m);
         f.push_back(bytes("hello!"));
         return f;
       }, P, true},
      {"file piece of 0 bytes", [](auto& m) {
         auto f = manifest_frames(m);
         f.push_back(Bytes{});
         return f;
       }, P, true},
      {"digest of 31 bytes", [](auto& m) {
         auto f = manifest_frames(m);
         auto d = sha256("hello");
         d.pop_back();
         f.push_back(bytes("hello"));
         f.push_back(d);
         return f;
       }, I, true},
      {"digest of 33 bytes", [](auto& m) {
         auto f = manifest_frames(m);
         auto d = sha256("hello");
         d.push_back(0);
         f.push_back(bytes("hello"));
         f.push_back(d);
         return f;
       }, I, true},
      {"digest one bit off", [](auto& m) {
         auto f = manifest_frames(m);
         auto d = sha256("hello");
         d[5] ^= 0x10;
         f.push_back(bytes("hello"));
         f.push_back(d);
         return f;
       }, I, true},
      {"listed digest not matching", [](auto m) {
         m.entries[1].sha256 = hex(sha256("jello"));
         auto f = manifest_frames(m);
         f.push_back(bytes("hello"));
         f.push_back(sha256("hello"));
         return f;
       }, I, true},
      {"end marker with a line feed", [&](auto& m) { return with(body(m), {bytes("selection.complete\n")}); }, P, true},
      {"end marker in capitals", [&](auto& m) { return with(body(m), {bytes("SELECTION.COMPLETE")}); }, P, true},
      {"no end marker", [&](auto& m) { return body(m); }, N, true},
  };
  for (const auto& c : cases) {
    auto m = two_files();
    m.source_device = sender->device_id;
    received.reset();
    ready_count = 0;
    ended_result = 0;
    EXPECT_EQ(receive_with(c.frames(m)), c.result) << c.what;
    EXPECT_EQ(ready_count, c.staged ? 1 : 0) << c.what;
    if (received) {
      EXPECT_FALSE(received->is_complete()) << c.what;
      std::uint8_t buf[8];
      auto r = received->read_at(3, 0, buf);  // the last file never becomes readable
      EXPECT_FALSE(r) << c.what;
    }
  }
}

// Files of several pieces are decrypted, written and hashed off the receiving
// coroutine; their checks must hold just the same.
TEST_F(FileChannel, FilesOfSeveralPiecesAreCheckedLikeOthers) {
  const auto P = static_cast<std::uint8_t>(UserErrorKind::Protocol);
  const auto I = static_cast<std::uint8_t>(UserErrorKind::Identity);
  std::string content(2 * files::FILE_CHUNK_SIZE + 1234, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string_view whole(content);
  const auto piece = [&](std::size_t k) { return bytes(whole.substr(k * files::FILE_CHUNK_SIZE, files::FILE_CHUNK_SIZE)); };
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;
    Bytes digest;
    std::uint8_t result;
  };
  auto off_by_one = sha256(whole);
  off_by_one[31] ^= 1;
  Bytes too_long = piece(2);
  too_long.push_back(0);
  const std::vector<Case> cases = {
      {"whole", {piece(0), piece(1), piece(2)}, sha256(whole), 255},
      {"in uneven pieces", {bytes(whole.substr(0, 100)), bytes(whole.substr(100, files::FILE_CHUNK_SIZE)),
                            bytes(whole.substr(100 + files::FILE_CHUNK_SIZE, files::FILE_CHUNK_SIZE)),
                            bytes(whole.substr(100 + 2 * files::FILE_CHUNK_SIZE))}, sha256(whole), 255},
      {"digest one bit off", {piece(0), piece(1), piece(2)}, off_by_one, I},
      {"pieces swapped", {piece(1), piece(0), piece(2)}, sha256(whole), I},
      {"last piece past the end", {piece(0), piece(1), too_long}, sha256(whole), P},
      {"piece over the largest size", {bytes(whole.substr(0, files::FILE_CHUNK_SIZE + 1))}, sha256(whole), P},
  };
  for (const auto& c : cases) {
    auto m = files_test::make_manifest({file("big.bin", content.size())});
    m.source_device = sender->device_id;
    auto f = manifest_frames(m);
    f.insert(f.end(), c.pieces.begin(), c.pieces.end());
    f.push_back(c.digest);
    f.push_back(bytes("selection.complete"));
    received.reset();
    EXPECT_EQ(receive_with(f), c.result) << c.what;
    ASSERT_TRUE(received) << c.what;
    EXPECT_EQ(received->is_complete(), c.result == 255) << c.what;
    std::vector<std::uint8_t> buf(content.size());
    auto r = received->read_at(0, content.size() - 1, std::span(buf).first(1));
    if (c.result == 255) {
      EXPECT_TRUE(read_staged(*received, "big.bin") == content) << c.what;
      EXPECT_TRUE(r && *r == 1) << c.what << " " << (r ? -1 : static_cast<int>(r.error()));
    } else {
      EXPECT_FALSE(r) << c.what;  // the last byte never becomes readable
    }
  }
}

TEST_F(FileChannel, TheFirstPiecesAreReadableWhileTheSenderPauses) {
  // A file of five pieces; the sender stops after one, two or three of them
  // and goes on only once a reader has had their bytes.
  std::string content(5 * files::FILE_CHUNK_SIZE, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31) ^ (i >> 11));
  const std::string_view whole(content);
  for (std::size_t sent : {1u, 2u, 3u}) {
    SCOPED_TRACE(sent);
    auto m = files_test::make_manifest({file("slow.bin", content.size())});
    m.source_device = sender->device_id;
    auto f = manifest_frames(m);
    for (std::size_t k = 0; k < 5; ++k)
      f.push_back(bytes(whole.substr(k * files::FILE_CHUNK_SIZE, files::FILE_CHUNK_SIZE)));
    f.push_back(sha256(whole));
    f.push_back(bytes("selection.complete"));

    std::atomic<bool> seen{false};
    std::string first_bytes;
    std::thread reader;
    bool waited_out = false;
    pause_before = 2 + sent;  // after the manifest's two frames and `sent` pieces
    pause = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer tick(ex);
      while (!received) {
        tick.expires_after(2ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      // A reader as the paste side has it: it waits for the bytes at offset 0.
      reader = std::thread([&, receive = received] {
        std::vector<std::uint8_t> buf(files::FILE_CHUNK_SIZE);
        auto n = receive->read_at(0, 0, buf);
        if (n && *n > 0) first_bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        seen = true;
      });
      // The sender holds the rest back until the reader has its bytes (or a
      // generous while has passed, which fails the test).
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!seen && std::chrono::steady_clock::now() < give_up) {
        tick.expires_after(2ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      waited_out = !seen;
    };
    received.reset();
    EXPECT_EQ(receive_with(f), 255);
    if (reader.joinable()) reader.join();
    EXPECT_FALSE(waited_out) << "the first bytes stayed unreadable while the sender paused";
    EXPECT_FALSE(first_bytes.empty());
    EXPECT_EQ(first_bytes, content.substr(0, first_bytes.size()));
    ASSERT_TRUE(received);
    EXPECT_TRUE(read_staged(*received, "slow.bin") == content);
  }
  pause = {};
  pause_before = SIZE_MAX;
}

TEST_F(FileChannel, FilesStayStoredWhenOnlyTheEndMarkerIsWrong) {
  auto m = two_files();
  m.source_device = sender->device_id;
  auto f = manifest_frames(m);
  for (auto& b : {bytes("hello"), sha256("hello"), sha256(""), bytes("xyz"), sha256("xyz"), bytes("selection.completE")})
    f.push_back(b);
  EXPECT_EQ(receive_with(f), static_cast<std::uint8_t>(UserErrorKind::Protocol));
  ASSERT_TRUE(received);
  EXPECT_EQ(read_staged(*received, "z.bin"), "xyz");
  std::uint8_t buf[8];
  auto r = received->read_at(3, 2, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), files::SourceError::Cancelled);
}

TEST_F(FileChannel, SenderThatIsNotTheOfferingPeerIsRefused) {
  auto stranger = identity("Stranger");
  auto m = two_files();
  m.source_device = stranger->device_id;
  EXPECT_EQ(receive_with(manifest_frames(m), 255, stranger), static_cast<std::uint8_t>(UserErrorKind::Identity));
  EXPECT_EQ(ready_count, 0);
  EXPECT_TRUE(!fs::exists(t / "paste-cache") || fs::is_empty(t / "paste-cache"));
}

TEST_F(FileChannel, ControllerRefusalEndsTheReceiveWithItsReply) {
  auto m = two_files();
  m.source_device = sender->device_id;
  EXPECT_EQ(receive_with(manifest_frames(m), 9), 9);
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->token().is_cancelled());
  auto root = received->staging_root();
  received.reset();
  EXPECT_FALSE(fs::exists(root));  // the last holder removed the staging folder
}

TEST_F(FileChannel, CancelledTokenWhileWaitingForFramesReportsNine) {
  auto m = two_files();
  m.source_device = sender->device_id;
  auto f = manifest_frames(m);
  f.push_back(bytes("hel"));
  auto acceptor = listener();
  auto args = receive_args(acceptor->local_endpoint().port());
  asio::co_spawn(io, scripted_sender(acceptor, sender, f, true), asio::detached);
  asio::co_spawn(io, files::transport::run_receive_task(std::move(args)), asio::detached);
  run(io, controller(255));
  EXPECT_EQ(ended_result, 9);
  ASSERT_TRUE(received);
  EXPECT_FALSE(received->is_complete());
}

}  // namespace

namespace {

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

TEST_F(Serve, StreamsTheSelectionToAProvenConnection) {
  std::string big(150'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_file(t / "sel/big.bin", big);
  write_file(t / "sel/sub/small.txt", "small");
  write_file(t / "sel/sub/empty", "");
  auto selection = select({"sel"});
  const auto& m = selection->manifest;

  auto r = serve_with(serve_args(selection), {[&] { return ScriptedReceiver{receiver, good_proof()}; }});
  EXPECT_EQ(r, 255);
  EXPECT_EQ(offer.event_id, m.event_id);
  EXPECT_EQ(offer.transfer_id, m.transfer_id);
  EXPECT_EQ(offer.file_count, 3u);
  EXPECT_EQ(offer.total_bytes, 150'005u);
  EXPECT_EQ(offer.token.size(), 64u);
  EXPECT_TRUE(files::is_sha256_hex(offer.token));

  // Frames: length, manifest, big in three pieces + digest, empty digest,
  // small + digest, end marker.
  auto json = protocol::serialize_manifest(m);
  std::vector<Bytes> expected{le32(static_cast<std::uint32_t>(json.size())), bytes(json),
                              bytes(big.substr(0, 61'440)), bytes(big.substr(61'440, 61'440)),
                              bytes(big.substr(122'880)), sha256(big), sha256(""), bytes("small"),
                              sha256("small"), bytes("selection.complete")};
  ASSERT_EQ(last_frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(last_frames[i], expected[i]) << i;
}

TEST_F(Serve, UnprovenConnectionsAreDroppedAndTheNextIsServed) {
  write_file(t / "only/a.txt", "a");
  auto selection = select({"only"});
  auto stranger = identity("Stranger");
  const std::string other_transfer = "0f8fad5b-d9cb-469f-a165-70867728950f";
  std::vector<std::function<ScriptedReceiver()>> peers = {
      [&] { return ScriptedReceiver{receiver, offer.transfer_id + "\n" + std::string(64, 'b')}; },  // wrong token
      [&] { return ScriptedReceiver{receiver, other_transfer + "\n" + offer.token}; },  // another transfer
      [&] { return ScriptedReceiver{receiver, good_proof() + "\n"}; },                 // one byte more
      [&] { return ScriptedReceiver{stranger, good_proof()}; },                        // another device
      [&] { return ScriptedReceiver{receiver, good_proof(), "/files", "127.0.0.2"}; },  // another address
      [&] { return ScriptedReceiver{receiver, good_proof(), "/anything"}; },            // any path is fine
  };
  EXPECT_EQ(serve_with(serve_args(selection), peers), 255);
  ASSERT_EQ(last_frames.size(), 5u);
  EXPECT_EQ(last_frames.back(), bytes("selection.complete"));
}

TEST_F(Serve, AnAttemptSlowerThanItsLimitIsDropped) {
  write_file(t / "x.txt", "x");
  auto selection = select({"x.txt"});
  timeouts.attempt = 300ms;
  std::vector<std::function<ScriptedReceiver()>> peers = {
      [&] { return ScriptedReceiver{receiver, good_proof(), "/files", "127.0.0.1", 600ms}; },
      [&] { return ScriptedReceiver{receiver, good_proof()}; },
  };
  EXPECT_EQ(serve_with(serve_args(selection), peers), 255);
  ASSERT_EQ(last_frames.size(), 5u);  // the second connection got everything
}

TEST_F(Serve, EightFailedConnectionsEndTheServe) {
  write_file(t / "x.txt", "x");
  auto selection = select({"x.txt"});
  std::vector<std::function<ScriptedReceiver()>> peers(
      9, [&] { return ScriptedReceiver{receiver, offer.transfer_id + "\n" + std::string(64, 'c')}; });
  EXPECT_EQ(serve_with(serve_args(selection), peers), static_cast<std::uint8_t>(UserErrorKind::Network));
  EXPECT_TRUE(last_frames.empty());  // the ninth was never served
}

TEST_F(Serve, EndsWhenNobodyComesOrTheOfferIsWithdrawn) {
  write_file(t / "x.txt", "x");
  auto selection = select({"x.txt"});
  timeouts.accept_window = 200ms;
  EXPECT_EQ(serve_with(serve_args(selection), {}), static_cast<std::uint8_t>(UserErrorKind::Network));

  // The session token cancelled (the peer rejected, or its session ended).
  timeouts.accept_window = 10s;
  offered = runtime::CancellationToken();
  auto args = serve_args(selection);
  auto withdraw = [&]() -> asio::awaitable<void> {
    co_await offered.cancelled();
    session.cancel();
  };
  asio::co_spawn(io, withdraw(), asio::detached);
  EXPECT_EQ(serve_with(std::move(args), {}), 255);

  // The session's queue is closed.
  session = runtime::CancellationToken();
  offer_accepted = false;
  EXPECT_EQ(serve_with(serve_args(selection), {}), static_cast<std::uint8_t>(UserErrorKind::State));
}

TEST_F(Serve, AFileThatChangedAfterTheCopyEndsTheServeThere) {
  write_file(t / "sel/1.txt", "one");
  write_file(t / "sel/2.txt", "two");
  auto selection = select({"sel"});
  write_file(t / "sel/2.txt", "two and more");
  auto r = serve_with(serve_args(selection), {[&] { return ScriptedReceiver{receiver, good_proof()}; }});
  EXPECT_EQ(r, static_cast<std::uint8_t>(UserErrorKind::Files));
  ASSERT_EQ(last_frames.size(), 4u);  // length, manifest, 1.txt and its digest
  EXPECT_EQ(last_frames[2], bytes("one"));

  // Replaced by a link to a file of the right size: refused as well.
  offered = runtime::CancellationToken();
  fs::remove(t / "sel/2.txt");
  fs::create_symlink(t / "sel/1.txt", t / "sel/2.txt");
  EXPECT_EQ(serve_with(serve_args(selection), {[&] { return ScriptedReceiver{receiver, good_proof()}; }}),
            static_cast<std::uint8_t>(UserErrorKind::Files));
}

TEST_F(Serve, FoldersOnlySendTheManifestAndTheEndMarker) {
  fs::create_directories(t / "empty/inner");
  auto selection = select({"empty"});
  EXPECT_EQ(serve_with(serve_args(selection), {[&] { return ScriptedReceiver{receiver, good_proof()}; }}), 255);
  ASSERT_EQ(last_frames.size(), 3u);
  EXPECT_EQ(last_frames[2], bytes("selection.complete"));
}

// ------------------------------------------------------------------ both ends

TEST_F(Serve, SenderToReceiverWhileAReaderPastesFromOffsetZero) {
  // Long enough that the sender's read-ahead buffers are reused, and not a
  // whole number of its runs of pieces.
  std::string big(2'300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) ^ (i >> 9));
  write_file(t / "tree/big.bin", big);
  write_file(t / "tree/a/b/note.txt", "note");
  write_file(t / "tree/a/empty", "");
  write_file(t / "tree/z.txt", "last");
  auto selection = select({"tree"});

  std::uint8_t served = 0;
  std::string pasted;
  std::thread paster;
  auto both = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto args = co_await serve_then_receive_args(selection, served);
    asio::co_spawn(ex, files::transport::run_receive_task(std::move(args)), asio::detached);
    auto ev = co_await events_rx.recv();
    auto& ready = std::get<TransferEvent::ReceiveReady>(ev->value);
    received = ready.receive;
    // The paste starts before the transfer ends: a reader thread reads the
    // big file from offset 0 as its bytes arrive.
    std::size_t index = 0;
    while (received->manifest().entries[index].relative_path != "tree/big.bin") ++index;
    paster = std::thread([&, index] {
      std::uint8_t buf[files::FILE_CHUNK_SIZE];
      for (std::uint64_t off = 0;;) {
        auto n = received->read_at(index, off, buf);
        if (!n || *n == 0) break;
        pasted.append(reinterpret_cast<char*>(buf), *n);
        off += *n;
      }
    });
    ready.reply.send(255);
    auto end = co_await events_rx.recv();
    ended_result = std::get<TransferEvent::ReceiveEnded>(end->value).result;
  };
  run(io, both());
  paster.join();
  EXPECT_EQ(served, 255);
  EXPECT_EQ(ended_result, 255);
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->is_complete());
  EXPECT_EQ(pasted, big);
  EXPECT_EQ(read_staged(*received, "tree/a/b/note.txt"), "note");
  EXPECT_EQ(read_staged(*received, "tree/z.txt"), "last");
  EXPECT_EQ(read_staged(*received, "tree/a/empty"), "");
}


// The real sender and receiver with a flush that the test controls. Each flush
// is recorded; a held flush waits until the test lets it go (or 20 s pass, so
// a receive that cannot go on without it still ends).
class Flushes : public Serve {
 protected:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::size_t> started;   // flushes called
    std::set<std::size_t> finished;  // flushes returned
    bool released = false;
  };

  // Runs one transfer of `selection`; `flush` replaces fdatasync (after which
  // the real one runs too). `on_ready` sees the shared state first.
  void transfer(std::shared_ptr<const files::OutgoingSelection> selection, std::function<void(std::size_t)> flush,
                std::function<void()> on_ready = {}) {
    auto both = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto args = co_await serve_then_receive_args(selection, served);
      args.pool = &pool;  // blocking work off the test's one io thread, as in the program
      args.flush_file = [&, flush](int fd, std::size_t index) {
        {
          std::lock_guard lock(gate.mutex);
          gate.started.insert(index);
        }
        gate.changed.notify_all();
        flush(index);
        const bool ok = ::fdatasync(fd) == 0;
        {
          std::lock_guard lock(gate.mutex);
          gate.finished.insert(index);
        }
        gate.changed.notify_all();
        return ok;
      };
      asio::co_spawn(ex, files::transport::run_receive_task(std::move(args)), asio::detached);
      auto ev = co_await events_rx.recv();
      auto& ready = std::get<TransferEvent::ReceiveReady>(ev->value);
      received = ready.receive;
      if (on_ready) on_ready();
      ready.reply.send(255);
      auto end = co_await events_rx.recv();
      ended_result = std::get<TransferEvent::ReceiveEnded>(end->value).result;
      std::lock_guard lock(gate.mutex);
      finished_at_end = gate.finished;
    };
    run(io, both());
  }

  // Runs one transfer of `selection` with `flush` in place of fdatasync; the
  // receive's result.
  std::uint8_t receive_flushing(std::shared_ptr<const files::OutgoingSelection> selection,
                                std::function<bool(int fd, std::size_t index)> flush) {
    auto both = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto args = co_await serve_then_receive_args(selection, served);
      args.pool = &pool;
      args.flush_file = flush;
      asio::co_spawn(ex, files::transport::run_receive_task(std::move(args)), asio::detached);
      co_await controller(255);
    };
    run(io, both());
    return ended_result;
  }

  // Blocks until `ready` holds for the gate, or 20 s pass; whether it held.
  bool wait_gate(const std::function<bool(const Gate&)>& ready) {
    std::unique_lock lock(gate.mutex);
    return gate.changed.wait_for(lock, 20s, [&] { return ready(gate); });
  }

  std::size_t index_of(const std::string& relative_path) const {
    const auto& entries = received->manifest().entries;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].relative_path == relative_path) return i;
    ADD_FAILURE() << relative_path;
    return 0;
  }

  runtime::BlockingPool pool{2};
  Gate gate;
  std::uint8_t served = 0;
  std::set<std::size_t> finished_at_end;
};

std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 11));
  return s;
}

// A flush that takes longer than the sender's send limit must not stop the
// receiver reading: the next file keeps arriving while the first is flushed,
// so the sender's sends keep completing and a slow receive still succeeds.
TEST_F(Flushes, ASlowFlushDoesNotStopTheNextFileArriving) {
  timeouts.channel.send = 5s;
  const std::string big = pattern(64u << 20, 3);  // far beyond what the sockets can buffer
  write_file(t / "tree/a.txt", "first");
  write_file(t / "tree/b.bin", big);
  auto selection = select({"tree"});
  std::size_t first = 0, second = 0;
  bool overlapped = false;
  transfer(
      selection,
      [&](std::size_t index) {
        // The first file's flush lasts until the second file is flushed, as
        // it is every 32 MiB while it arrives and once it is whole.
        if (index == first) overlapped = wait_gate([&](const Gate& g) { return g.started.contains(second); });
      },
      [&] {
        first = index_of("tree/a.txt");
        second = index_of("tree/b.bin");
      });
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(served, 255);
  EXPECT_EQ(ended_result, 255);
  ASSERT_TRUE(received);
  EXPECT_TRUE(read_staged(*received, "tree/b.bin") == big);  // no 64 MiB diff on failure
  EXPECT_EQ(read_staged(*received, "tree/a.txt"), "first");
}

// Many files are flushed side by side, yet a reader reaches the end of a file
// only after that file's flush returned, and the receive reports success only
// after every flush returned; every byte arrives as sent.
TEST_F(Flushes, FilesAreCompleteOnlyAfterTheirFlushAndTheReceiveAfterAll) {
  std::map<std::string, std::string> sent;
  for (int i = 0; i < 12; ++i) sent["tree/s" + std::to_string(i)] = pattern(1000 + i, i);
  sent["tree/m.bin"] = pattern(300'000, 99);  // several pieces
  sent["tree/z.txt"] = "";
  for (const auto& [rel, content] : sent) write_file(t / rel, content);
  auto selection = select({"tree"});

  std::mutex pasted_mutex;
  std::map<std::string, std::string> pasted;
  std::vector<std::string> read_before_flush;
  std::thread paster;
  std::size_t first = 0, last = 0;
  bool overlapped = false;
  transfer(
      selection,
      [&](std::size_t index) {
        // The first file's flush lasts until the last file's has begun: the
        // files after it did not wait for it.
        if (index == first) overlapped = wait_gate([&](const Gate& g) { return g.started.contains(last); });
      },
      [&] {
        const auto& entries = received->manifest().entries;
        while (entries[first].kind != protocol::EntryKind::File) ++first;
        last = *received->last_file_index();
        received->set_wait_slice(5ms);
        paster = std::thread([&, receive = received] {
          const auto& entries = receive->manifest().entries;
          std::uint8_t buf[files::FILE_CHUNK_SIZE];
          for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].kind != protocol::EntryKind::File) continue;
            if (!receive->wait_file(i)) return;
            std::string content;
            for (std::uint64_t off = 0;;) {
              auto n = receive->read_at(i, off, buf);
              if (!n) return;
              if (*n == 0) break;
              content.append(reinterpret_cast<char*>(buf), *n);
              off += *n;
            }
            std::lock_guard lock(pasted_mutex);
            {
              std::lock_guard g(gate.mutex);
              if (!gate.finished.contains(i)) read_before_flush.push_back(entries[i].relative_path);
            }
            pasted[entries[i].relative_path] = content;
          }
        });
      });
  paster.join();
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(served, 255);
  EXPECT_EQ(ended_result, 255);
  EXPECT_EQ(finished_at_end.size(), sent.size());
  EXPECT_TRUE(read_before_flush.empty()) << read_before_flush.front();
  EXPECT_EQ(pasted, sent);
  ASSERT_TRUE(received);
  for (const auto& [rel, content] : sent) EXPECT_EQ(read_staged(*received, rel), content) << rel;
}

// A failed flush fails the receive with Files, and the file is never
// complete.
TEST_F(Flushes, AFailedFlushFailsTheReceive) {
  write_file(t / "tree/a.txt", "first");
  write_file(t / "tree/b.txt", "second");
  EXPECT_EQ(receive_flushing(select({"tree"}), [](int, std::size_t) { return false; }),
            static_cast<std::uint8_t>(UserErrorKind::Files));
  ASSERT_TRUE(received);
  EXPECT_FALSE(received->is_complete());
}

// A receive cancelled while a flush is stuck in the device ends and reports
// at once: nothing on the runtime's thread waits for the flush, which ends
// later on its own thread.
TEST_F(Flushes, ACancelledReceiveDoesNotWaitForAStuckFlush) {
  write_file(t / "tree/a.txt", "first");
  write_file(t / "tree/b.bin", pattern(4u << 20, 7));
  auto selection = select({"tree"});
  bool ended_while_stuck = false;
  auto both = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto args = co_await serve_then_receive_args(selection, served);
    args.pool = &pool;
    args.flush_file = [&](int, std::size_t index) {
      std::unique_lock lock(gate.mutex);
      gate.started.insert(index);
      gate.changed.notify_all();
      // Stuck until the test lets it go; a generous while at most, so a
      // runtime thread waiting for it still ends the test.
      gate.changed.wait_for(lock, 10s, [&] { return gate.released; });
      gate.finished.insert(index);
      return true;
    };
    asio::co_spawn(ex, files::transport::run_receive_task(std::move(args)), asio::detached);
    auto ev = co_await events_rx.recv();
    auto& ready = std::get<TransferEvent::ReceiveReady>(ev->value);
    received = ready.receive;
    ready.reply.send(255);
    asio::steady_timer tick(ex);
    for (;;) {
      {
        std::lock_guard lock(gate.mutex);
        if (!gate.started.empty()) break;
      }
      tick.expires_after(2ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    token.cancel();
    auto end = co_await events_rx.recv();
    ended_result = std::get<TransferEvent::ReceiveEnded>(end->value).result;
    {
      std::lock_guard lock(gate.mutex);
      ended_while_stuck = gate.finished.empty();
      gate.released = true;
    }
    gate.changed.notify_all();
  };
  run(io, both());
  EXPECT_TRUE(ended_while_stuck) << "the receive waited for the stuck flush";
  EXPECT_EQ(ended_result, status::kCancelled);
  ASSERT_TRUE(received);
  EXPECT_FALSE(received->is_complete());
}

// A large file is flushed while it arrives, not only once whole.
TEST_F(Flushes, ALargeFileIsFlushedAsItArrives) {
  const std::string big = pattern(48u << 20, 5);
  write_file(t / "tree/big.bin", big);
  std::atomic<int> calls{0};
  EXPECT_EQ(receive_flushing(select({"tree"}),
                             [&](int fd, std::size_t) {
                               ++calls;
                               return ::fdatasync(fd) == 0;
                             }),
            255);
  EXPECT_GE(calls.load(), 2);  // one or more before the last
  ASSERT_TRUE(received);
  EXPECT_TRUE(read_staged(*received, "tree/big.bin") == big);
}

// Such a flush failing fails the receive as the last one would: the kernel
// reports a lost write to one flush only, so the last one would succeed.
TEST_F(Flushes, AFailedFlushWhileALargeFileArrivesFailsTheReceive) {
  const std::uint64_t size = 48u << 20;
  write_file(t / "tree/big.bin", pattern(size, 6));
  std::atomic<int> calls{0};
  // Only a flush of the whole file succeeds.
  auto flush = [&](int fd, std::size_t) {
    ++calls;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size && ::fdatasync(fd) == 0;
  };
  EXPECT_EQ(receive_flushing(select({"tree"}), flush), static_cast<std::uint8_t>(UserErrorKind::Files));
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(received);
  EXPECT_FALSE(received->is_complete());
}

}  // namespace
