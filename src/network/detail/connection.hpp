// The inside of a WebSocket: the queue its reader fills, the deadline that
// guards the stream operation in flight, and the operations the handshake
// and the channel build on. Whatever depends on the stream type lives in
// connection_impl.hpp; nothing here instantiates the WebSocket protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "network/websocket.hpp"
#include "runtime/source.hpp"
#include "runtime/error.hpp"
#include "runtime/notify.hpp"

namespace network::secure {

namespace detail {

using Clock = std::chrono::steady_clock;
inline constexpr auto kNoDeadline = Clock::time_point::max();

inline Clock::time_point deadline_after(Clock::duration d) {
  const auto now = Clock::now();
  if (d >= kNoDeadline - now) return kNoDeadline;
  return now + d;
}

inline constexpr std::string_view kLogTarget = "gromwellcap_sorn::network::secure";

// Logs why an operation failed (a socket error, an expiry), never contents.
void log_cause(std::string_view what, const boost::system::error_code& cause);
void log_cause(std::string_view what, std::string_view cause);

}  // namespace detail

struct WebSocket::Impl : runtime::SelectSource, std::enable_shared_from_this<WebSocket::Impl> {
  enum class Kind { Binary, NotBinary, Ended };
  struct Item {
    Kind kind;
    boost::beast::flat_buffer data;
  };

  explicit Impl(boost::asio::any_io_executor strand) : executor(std::move(strand)) {}
  virtual ~Impl() = default;

  // ---- what the stream type decides (connection_impl.hpp) ----

  // The upgrade, as client (with a request path) or server, on the strand.
  // The error is the upgrade's, or timed_out when `deadline` passed.
  virtual boost::asio::awaitable<boost::system::error_code> upgrade_on_strand(std::optional<std::string> client_path,
                                                                             detail::Clock::time_point deadline) = 0;
  // Writes one binary message on the strand; Network when it fails or
  // `deadline` passes (the stream is closed then).
  virtual boost::asio::awaitable<VoidResult> write_on_strand(std::span<const std::uint8_t> message,
                                                             detail::Clock::time_point deadline) = 0;
  // Starts the reader that fills the queue.
  virtual void start_reader() = 0;
  // Closes the stream under the connection (after a TCP shutdown when
  // `shutdown_first`); on the strand.
  virtual void close_stream(bool shutdown_first) noexcept = 0;

  // ---- the queue ----

  runtime::Readiness poll() override;
  runtime::Registration subscribe(const runtime::WaiterPtr& waiter) override;

  // Somebody waits for a message: let the reader read one.
  void want_message();
  // From now on the reader keeps one message read ahead.
  void start_reading_ahead();
  // Queues the item that ends the stream; later messages are not looked at.
  void push_end(Kind kind);
  void push_message(boost::beast::flat_buffer data);
  // The next item: a message is taken, the end of the stream stays in place
  // so every later receive reports it again.
  std::optional<Result<boost::beast::flat_buffer>> take(std::size_t max_size);
  // The owner's close: the reader stops, the stream closes on the strand and
  // the end of the stream is queued.
  void close_on_strand();
  bool owner_closed();

  // Waits, on the reader's behalf, until it may read the next message; false
  // once the connection is closed or ended.
  boost::asio::awaitable<bool> wait_for_demand();

  // A buffer for the reader's next message: one the owner gave back (empty,
  // its room kept) or a new one. A stream of large messages then reads into
  // the same few buffers instead of allocating and faulting in new ones.
  boost::beast::flat_buffer take_spare();
  // Keeps a received message's buffer for take_spare, up to kSpareBuffers;
  // its bytes are dropped. Any thread.
  void give_back(boost::beast::flat_buffer buffer) noexcept;

  boost::asio::any_io_executor executor;
  std::mutex mutex;
  std::deque<Item> items;
  bool ended = false;
  bool closed = false;
  // During the handshake a message is read only when one is asked for, so
  // a peer that hangs up right after our last handshake message cannot turn
  // that message's completed send into a failure; afterwards up to
  // kReadAhead messages (2 MiB at most) are read ahead, enough for a file
  // stream to ride out its reader waiting several milliseconds for a core.
  bool demand = false;
  bool read_ahead = false;
  static constexpr std::size_t kReadAhead = 32;
  static constexpr std::size_t kSpareBuffers = kReadAhead + 16;
  std::vector<boost::beast::flat_buffer> spare;  // under mutex
  runtime::WaitList readers;
  runtime::Notify space;
};

namespace detail {

using ImplPtr = std::shared_ptr<WebSocket::Impl>;

// The upgrade of a fresh connection, bounded by `timeout`; the reader starts
// once it succeeds. Network on failure (the connection is closed).
boost::asio::awaitable<Result<WebSocket>> upgrade(ImplPtr self, std::optional<std::string_view> client_path,
                                                  Clock::duration timeout);
// Sends one message before `deadline`, whatever executor the caller runs on.
boost::asio::awaitable<VoidResult> send_until(const ImplPtr& self, std::span<const std::uint8_t> message,
                                              Clock::time_point deadline);
// Waits for the next message until `deadline`. A caller cancelled while
// waiting gets Network and the message stays queued.
boost::asio::awaitable<Result<boost::beast::flat_buffer>> receive_until(const ImplPtr& self, std::size_t max_size,
                                                                       Clock::time_point deadline);

inline ImplPtr impl_of(const WebSocket& socket) {
  return socket.impl() ? socket.impl()->shared_from_this() : nullptr;
}

}  // namespace detail
}  // namespace network::secure
