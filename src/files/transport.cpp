#include "files/transport.hpp"

#include <openssl/crypto.h>

#include <deque>
#include <system_error>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "files/detail/failure.hpp"
#include "files/stream.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/random.hpp"

namespace files::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using network::secure::SecureChannel;

std::uint8_t status_of(UserErrorKind kind) { return static_cast<std::uint8_t>(kind); }

void log_cause(std::string_view what, const std::string& cause) {
  logging::info(files::detail::kLogTarget, what, {{"cause", cause}});
}

// Two fresh version-4 UUIDs in simple form, one after the other.
std::string make_offer_token() {
  std::string token;
  for (int i = 0; i < 2; ++i)
    for (char c : runtime::new_uuid_v4())
      if (c != '-') token.push_back(c);
  return token;
}

// Runs `f` on the blocking pool, or inline without one.
template <class F>
runtime::Task<std::optional<std::invoke_result_t<F&>>> blocking(runtime::BlockingPool* pool, F f) {
  if (!pool) co_return f();
  auto joined = co_await runtime::spawn_blocking(*pool, std::move(f));
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

// A staged file created on the blocking pool ahead of its turn. The pool's
// job holds the shared receive (and so the staging folder) until it is done;
// a file never taken is closed when the last holder lets go.
struct PendingCreate {
  runtime::CompletionFlag done;
  std::optional<Result<platform::fs::UniqueFd>> fd;  // empty: the job never ran
};

// How many staged files are created ahead of the one being received, so a
// small file does not wait for its own creation.
constexpr std::size_t kCreateAhead = 8;

std::shared_ptr<PendingCreate> start_create(runtime::BlockingPool* pool,
                                            const std::shared_ptr<ProgressiveReceive>& receive, std::size_t index) {
  auto pending = std::make_shared<PendingCreate>();
  auto create = [pending, receive, index] {
    try {
      pending->fd.emplace(receive->staging().create_file(receive->manifest().entries[index].relative_path));
    } catch (...) {
      // No memory for the path: the file counts as not created.
    }
    pending->done.set();
  };
  if (!pool) {
    create();
    return pending;
  }
  pool->submit(std::move(create), [pending] { pending->done.set(); });
  return pending;
}

// ------------------------------------------------------------------ sender

// Upgrade, handshake, identity and proof of one accepted connection.
runtime::Task<Result<SecureChannel>> prove_connection(tcp::socket socket, const ServeArgs& a,
                                                      const std::string& expected_proof) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return fail(UserErrorKind::Network);
  auto ws = co_await network::secure::accept_websocket(std::move(socket), a.timeouts.attempt);
  if (!ws) co_return fail(ws.error());
  auto channel = co_await network::secure::files_handshake(std::move(*ws), *a.identity, false, a.timeouts.channel);
  if (!channel) co_return fail(channel.error());
  if (channel->peer_id() != a.peer_id) co_return fail(UserErrorKind::Identity);
  auto proof = co_await stream::recv_frame(*channel);
  if (!proof) co_return fail(proof.error());
  if (proof->size() != expected_proof.size() ||
      CRYPTO_memcmp(proof->data(), expected_proof.data(), expected_proof.size()) != 0)
    co_return fail(UserErrorKind::Identity);
  co_return std::move(*channel);
}

// Sends the run of small files gathered so far, if any, and empties it.
runtime::Task<VoidResult> send_small_run(SecureChannel& channel, std::vector<stream::SmallFile>& run,
                                         stream::SendPieces& buffers, stream::SendWorkers& workers) {
  if (run.empty()) co_return VoidResult{};
  auto sent = co_await stream::send_small_files(channel, run, buffers, workers);
  run.clear();
  co_return sent;
}

runtime::Task<std::uint8_t> serve_body(ServeArgs& a) {
  auto ex = co_await asio::this_coro::executor;
  const auto& manifest = a.selection->manifest;

  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  const auto local = ec ? tcp::endpoint() : acceptor.local_endpoint(ec);
  if (ec) {
    log_cause("The file channel could not listen", ec.message());
    co_return status_of(UserErrorKind::Network);
  }
  const std::string token = make_offer_token();
  const std::string expected_proof = stream::make_proof(manifest.transfer_id, token);
  if (a.on_listening) a.on_listening(local.port());

  protocol::Body offer{protocol::Body::FileOffer{manifest.event_id, manifest.transfer_id, token, local.port(),
                                                 manifest.file_count, manifest.total_bytes}};
  if (!co_await a.send_offer(std::move(offer))) co_return status_of(UserErrorKind::State);

  const auto deadline = std::chrono::steady_clock::now() + a.timeouts.accept_window;
  std::optional<SecureChannel> channel;
  for (std::size_t accepted = 0; !channel;) {
    if (accepted >= MAX_CONNECTION_ATTEMPTS) {
      log_cause("The file channel gave up", "too many connection attempts");
      co_return status_of(UserErrorKind::Network);
    }
    ++accepted;
    asio::steady_timer window(ex, deadline);
    auto got = co_await (acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                         window.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) {
      log_cause("The file channel gave up", "the receiver did not connect in time");
      co_return status_of(UserErrorKind::Network);
    }
    auto [accept_ec, socket] = std::move(std::get<0>(got));
    if (accept_ec) {
      log_cause("The file channel could not accept", accept_ec.message());
      co_return status_of(UserErrorKind::Network);
    }
    auto remote = socket.remote_endpoint(ec);
    if (ec || remote.address() != a.peer_address) continue;  // dropped; counts as an attempt

    asio::steady_timer limit(ex, a.timeouts.attempt);
    auto proven = co_await (prove_connection(std::move(socket), a, expected_proof) ||
                            limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (proven.index() == 0 && std::get<0>(proven)) channel.emplace(std::move(*std::get<0>(proven)));
  }
  acceptor.close(ec);

  std::string json;
  protocol::serialize_manifest(manifest, json);
  if (json.size() > MAX_MANIFEST_BYTES) co_return status_of(UserErrorKind::Protocol);
  if (auto r = co_await stream::send_manifest(*channel, json); !r) co_return status_of(r.error());
  json = {};

  stream::SendPieces buffers;
  stream::SendWorkers workers;
  // Files of one piece go in runs, read ahead on the reader; a larger file is
  // opened there and then sent piece by piece.
  std::vector<stream::SmallFile> small;
  for (const auto& entry : manifest.entries) {
    if (entry.kind != protocol::EntryKind::File) continue;
    auto local_path = a.selection->local_paths.find(entry.relative_path);
    if (local_path == a.selection->local_paths.end()) {
      // The files before it are sent first.
      if (auto r = co_await send_small_run(*channel, small, buffers, workers); !r) co_return status_of(r.error());
      co_return status_of(UserErrorKind::State);
    }
    if (entry.size <= FILE_CHUNK_SIZE) {
      small.push_back({&local_path->second, entry.size});
      continue;
    }
    if (auto r = co_await send_small_run(*channel, small, buffers, workers); !r) co_return status_of(r.error());
    // Opened on the reader's thread, which is idle between files.
    auto opened = std::make_shared<Result<platform::fs::UniqueFd>>(fail(UserErrorKind::State));
    SerialWorker::Job open_job = [opened, path = local_path->second, size = entry.size]() noexcept {
      *opened = stream::open_to_send(path, size);
    };
    co_await workers.reader.post(std::move(open_job));
    co_await workers.reader.drain();
    if (!*opened) co_return status_of(opened->error());
    const platform::fs::UniqueFd fd = std::move(**opened);
    if (auto r = co_await stream::send_file(*channel, fd.get(), entry.size, buffers, workers); !r) co_return status_of(r.error());
  }
  if (auto r = co_await send_small_run(*channel, small, buffers, workers); !r) co_return status_of(r.error());
  const auto* marker = reinterpret_cast<const std::uint8_t*>(stream::END_MARKER.data());
  auto sent = co_await network::secure::send_encrypted(*channel, {marker, stream::END_MARKER.size()});
  co_return sent ? status::kSuccess : status_of(sent.error());
}

// ------------------------------------------------------------------ receiver

// Cancels the shared state unless the transfer completed, so no reader waits
// for bytes that will never come.
class ReceiveGuard {
 public:
  explicit ReceiveGuard(std::shared_ptr<ProgressiveReceive> receive) : receive_(std::move(receive)) {}
  ReceiveGuard(const ReceiveGuard&) = delete;
  ReceiveGuard& operator=(const ReceiveGuard&) = delete;
  ~ReceiveGuard() {
    if (receive_ && !receive_->is_complete()) receive_->cancel();
  }
  ProgressiveReceive& operator*() const { return *receive_; }
  ProgressiveReceive* operator->() const { return receive_.get(); }
  const std::shared_ptr<ProgressiveReceive>& shared() const { return receive_; }

 private:
  std::shared_ptr<ProgressiveReceive> receive_;
};

// A receive's file workers, whose threads are stopped and joined on the
// blocking pool (inline without one) when the receive lets them go, together
// with the shared receive their jobs use.
class WorkersOffThread {
 public:
  WorkersOffThread(runtime::BlockingPool* pool, std::shared_ptr<ProgressiveReceive> receive,
                   stream::FlushFile flush)
      : pool_(pool), held_(std::make_unique<Held>(std::move(receive), std::move(flush))) {}
  WorkersOffThread(const WorkersOffThread&) = delete;
  WorkersOffThread& operator=(const WorkersOffThread&) = delete;
  ~WorkersOffThread() {
    if (!pool_) return;
    auto job = [held = std::move(held_)]() mutable { held.reset(); };
    // Never ran: the job, and with it the workers, goes where the pool drops it.
    pool_->submit(std::move(job), [] {});
  }
  stream::ReceiveWorkers& workers() { return held_->workers; }
  stream::FileFlusher& flusher() { return held_->flusher; }

 private:
  struct Held {
    Held(std::shared_ptr<ProgressiveReceive> r, stream::FlushFile flush)
        : receive(std::move(r)), workers(std::move(flush)), flusher(*receive, workers.flush) {}
    std::shared_ptr<ProgressiveReceive> receive;  // outlives the jobs
    stream::ReceiveWorkers workers;
    stream::FileFlusher flusher;  // stops before the workers go
  };
  runtime::BlockingPool* pool_;
  std::unique_ptr<Held> held_;
};

runtime::Task<std::uint8_t> receive_body(ReceiveArgs& a) {
  auto ex = co_await asio::this_coro::executor;

  tcp::socket socket(ex);
  {
    asio::steady_timer limit(ex, a.timeouts.connect);
    auto connected = co_await (
        socket.async_connect(tcp::endpoint(a.peer_address, a.offer.port), asio::as_tuple(asio::use_awaitable)) ||
        limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (connected.index() == 1) {
      log_cause("The file channel could not connect", "timed out");
      co_return status_of(UserErrorKind::Network);
    }
    if (const auto connect_ec = std::get<0>(std::get<0>(connected))) {
      log_cause("The file channel could not connect", connect_ec.message());
      co_return status_of(UserErrorKind::Network);
    }
  }
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) {
    log_cause("The file channel could not connect", ec.message());
    co_return status_of(UserErrorKind::Network);
  }
  auto ws = co_await network::secure::connect_websocket(std::move(socket), network::secure::FILES_PATH,
                                                         a.timeouts.connect);
  if (!ws) co_return status_of(UserErrorKind::Network);
  auto channel = co_await network::secure::files_handshake(std::move(*ws), *a.identity, true, a.timeouts.channel);
  if (!channel) co_return status_of(channel.error());
  if (channel->peer_id() != a.peer_id) co_return status_of(UserErrorKind::Identity);

  const std::string proof = stream::make_proof(a.offer.transfer_id, a.offer.token);
  if (auto r = co_await network::secure::send_encrypted(
          *channel, {reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size()});
      !r)
    co_return status_of(r.error());

  auto manifest = co_await stream::recv_manifest(*channel);
  if (!manifest) co_return status_of(manifest.error());
  if (!validate_manifest(*manifest, channel->peer_id())) co_return status_of(UserErrorKind::Protocol);
  if (manifest->transfer_id != a.offer.transfer_id || manifest->event_id != a.offer.event_id)
    co_return status_of(UserErrorKind::Protocol);

  // Jobs are named before they are awaited (runtime/await_safety.hpp).
  auto prepare_job = [cache = a.paste_cache, m = std::move(*manifest), token = a.receive_token]() mutable {
    return progressive::prepare_incoming_paste(cache, std::move(m), std::move(token));
  };
  auto prepared = co_await blocking(a.pool, std::move(prepare_job));
  if (!prepared) co_return status_of(UserErrorKind::State);
  if (!*prepared) co_return status_of(prepared->error());
  ReceiveGuard receive(std::move(**prepared));

  auto [reply_tx, reply_rx] = runtime::oneshot<std::uint8_t>();
  TransferEvent ready{TransferEvent::ReceiveReady{a.peer_id, a.generation, a.offer.event_id, a.offer.transfer_id,
                                                  receive.shared(), a.epoch, std::move(reply_tx)}};
  if (!co_await a.events.send(std::move(ready))) co_return status_of(UserErrorKind::State);
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return status_of(UserErrorKind::State);
  if (*reply != status::kSuccess) co_return *reply;

  const auto& entries = receive->manifest().entries;
  // A verified file is flushed to disk while the next ones arrive, so the
  // connection keeps being read during a slow flush and small files do not
  // wait for each other's; each file is marked complete after its flush, and
  // the transfer only after all of them. The workers' threads are let go on
  // the blocking pool: a receive that ends early does not wait here for a
  // flush or writeback still running.
  WorkersOffThread held(a.pool, receive.shared(), a.flush_file);
  stream::ReceiveWorkers& workers = held.workers();
  stream::FileFlusher& flusher = held.flusher();
  // Files are created on the blocking pool up to kCreateAhead entries ahead.
  std::deque<std::shared_ptr<PendingCreate>> creating;
  std::size_t next_create = 0;
  auto create_ahead = [&] {
    for (; next_create < entries.size() && creating.size() < kCreateAhead; ++next_create)
      if (entries[next_create].kind == protocol::EntryKind::File)
        creating.push_back(start_create(a.pool, receive.shared(), next_create));
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (entry.kind != protocol::EntryKind::File) continue;
    create_ahead();
    auto created = std::move(creating.front());
    creating.pop_front();
    co_await runtime::wait_ready(created->done);
    if (!created->fd || !*created->fd) co_return status_of(UserErrorKind::Files);
    platform::fs::UniqueFd fd = std::move(**created->fd);
    created.reset();
    if (auto r = co_await stream::recv_file(*channel, i, entry, fd.get(), *receive, workers); !r) co_return status_of(r.error());
    co_await flusher.flush(i, std::move(fd));
    if (flusher.failed()) co_return status_of(UserErrorKind::Files);
  }

  auto marker = co_await stream::recv_frame(*channel);
  if (!marker) co_return status_of(marker.error());
  if (marker->size() != stream::END_MARKER.size() ||
      std::memcmp(marker->data(), stream::END_MARKER.data(), stream::END_MARKER.size()) != 0)
    co_return status_of(UserErrorKind::Protocol);
  if (auto flushed = co_await flusher.finish(); !flushed) co_return status_of(flushed.error());
  auto done = receive->mark_all_complete();
  co_return done ? status::kSuccess : status_of(done.error());
}

}  // namespace

runtime::Task<std::uint8_t> serve_file_transfer(ServeArgs args) {
  if (args.session_token.is_cancelled()) co_return status::kSuccess;
  try {
    auto r = co_await (serve_body(args) || args.session_token.cancelled());
    if (r.index() == 1) co_return status::kSuccess;
    co_return std::get<0>(r);
  } catch (const boost::system::system_error& e) {
    log_cause("File channel failed", e.code().message());
    co_return status_of(UserErrorKind::Network);
  } catch (const std::system_error& e) {
    // No thread for the transfer's workers.
    log_cause("No thread for the transfer", e.code().message());
    co_return status_of(UserErrorKind::Files);
  }
}

runtime::Task<std::uint8_t> receive_file_transfer(ReceiveArgs& args) {
  try {
    co_return co_await receive_body(args);
  } catch (const boost::system::system_error& e) {
    log_cause("File channel failed", e.code().message());
    co_return status_of(UserErrorKind::Network);
  } catch (const std::system_error& e) {
    // No thread for the transfer's workers.
    log_cause("No thread for the transfer", e.code().message());
    co_return status_of(UserErrorKind::Files);
  }
}

runtime::Task<void> run_receive_task(ReceiveArgs args) {
  std::uint8_t result = status::kCancelled;
  if (!args.receive_token.is_cancelled()) {
    auto r = co_await (receive_file_transfer(args) || args.receive_token.cancelled());
    result = r.index() == 0 ? std::get<0>(r) : status::kCancelled;
  }
  TransferEvent ended{TransferEvent::ReceiveEnded{args.peer_id, args.generation, args.offer.event_id,
                                                  args.offer.transfer_id, args.epoch, result}};
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, args.timeouts.end_report);
  try {
    co_await (args.events.send(std::move(ended)) || limit.async_wait(asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    // the report is dropped
  }
}

}  // namespace files::transport
