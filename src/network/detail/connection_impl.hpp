// The part of a WebSocket that depends on the stream under it: the WebSocket
// protocol over `NextLayer`, its reader and the deadline of the operation in
// flight. Its costly members are defined in connection_upgrade.hpp and
// connection_io.hpp, so that the TCP form is compiled in three translation
// units (websocket.cpp, websocket_upgrade.cpp, websocket_io.cpp) that build in
// parallel; tests include all three headers for an in-memory stream that can
// be told to fail its Nth read or write.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "network/detail/connection.hpp"

namespace network::secure::detail {

// Counts the bytes the stream under the WebSocket layer accepted, so that a
// send can tell a frame that went out whole from one cut short.
template <class Handler>
struct TallyHandler {
  Handler handler;
  std::size_t* written;
  void operator()(boost::system::error_code ec, std::size_t n) {
    *written += n;
    std::move(handler)(ec, n);
  }
};

template <class Next>
class TallyingStream {
 public:
  using executor_type = typename Next::executor_type;

  explicit TallyingStream(Next next) : next_(std::move(next)) {}
  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(
        buffers, TallyHandler<std::decay_t<Handler>>{std::forward<Handler>(handler), &written});
  }

  std::size_t written = 0;

 private:
  Next next_;
};

template <class Next>
void teardown(boost::beast::role_type role, TallyingStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, TallyingStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The size of one unfragmented frame carrying `payload` bytes: the header
// with its shortest length form, and the masking key a client adds.
constexpr std::size_t frame_size(std::size_t payload, bool client) {
  const std::size_t length_field = payload <= 125 ? 0 : payload <= 65535 ? 2 : 8;
  return 2 + length_field + (client ? 4 : 0) + payload;
}

template <class NextLayer>
class Connection final : public WebSocket::Impl {
 public:
  // `stream` runs on a strand of its own: every operation on it runs there.
  explicit Connection(NextLayer stream) : Impl(stream.get_executor()), ws_(std::move(stream)) {}

  // Called once the connection is owned by a shared_ptr.
  void configure() {
    namespace websocket = boost::beast::websocket;
    ws_.read_message_max(MAX_FRAME);
    ws_.auto_fragment(false);
    ws_.binary(true);
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws_.set_option(pmd);
    // No handshake or idle timeouts and no keep-alive pings: the owners keep
    // their own deadlines, and a peer may end a session on a ping.
    websocket::stream_base::timeout none{};
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws_.set_option(none);
    // Control frames are not part of this protocol: a ping, pong or close ends
    // the next receive as a protocol error.
    std::weak_ptr<Impl> weak = weak_from_this();
    ws_.control_callback([weak](websocket::frame_type, boost::beast::string_view) {
      if (auto self = weak.lock()) {
        log_cause("WebSocket stream ended", "control frame");
        self->push_end(Kind::NotBinary);
      }
    });
  }

  // Defined in connection_upgrade.hpp.
  boost::asio::awaitable<boost::system::error_code> upgrade_on_strand(std::optional<std::string> client_path,
                                                                     Clock::time_point deadline) override;

  // Defined in connection_io.hpp.
  boost::asio::awaitable<VoidResult> write_on_strand(std::span<const std::uint8_t> message,
                                                     Clock::time_point deadline) override;

  void start_reader() override {
    namespace asio = boost::asio;
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    asio::co_spawn(executor, read_loop(std::move(self)), asio::detached);
  }

  void close_stream(bool shutdown_first) noexcept override {
    boost::system::error_code ignored;
    auto& lowest = boost::beast::get_lowest_layer(ws_);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(lowest)>, boost::asio::ip::tcp::socket>) {
      if (shutdown_first) lowest.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      lowest.close(ignored);
    } else {
      (void)shutdown_first;
      lowest.close();
    }
  }

 private:
  // The one reader of a connection: reads whole messages and queues them,
  // one at a time, until the stream ends or the owner closes it. Defined in
  // connection_io.hpp.
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);

  // The deadline of the stream operation in flight (the upgrade or a send),
  // watched by one timer that is armed again only when it fires before that
  // deadline, so a stream of sends does not arm and cancel a timer for each.
  // Expiry closes the stream, which ends the operation. On the strand only.
  void begin_guard(Clock::time_point deadline) {
    guard_active_ = true;
    guard_expired_ = false;
    guard_deadline_ = deadline;
    if (deadline != kNoDeadline && !guard_armed_) arm_guard(deadline);
  }
  // True when the operation outlived its deadline (the stream is closed then).
  bool end_guard() {
    guard_active_ = false;
    return guard_expired_;
  }
  void arm_guard(Clock::time_point at) {
    if (!guard_timer_) guard_timer_.emplace(executor);
    guard_timer_->expires_at(at);
    guard_armed_ = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    guard_timer_->async_wait([weak](boost::system::error_code ec) {
      auto impl = weak.lock();
      if (!impl) return;
      auto& self = static_cast<Connection&>(*impl);
      self.guard_armed_ = false;
      if (ec || !self.guard_active_ || self.guard_deadline_ == kNoDeadline) return;
      if (Clock::now() < self.guard_deadline_) {
        self.arm_guard(self.guard_deadline_);
        return;
      }
      self.guard_expired_ = true;
      self.close_stream(false);
    });
  }

  boost::beast::websocket::stream<TallyingStream<NextLayer>> ws_;
  bool client_ = false;
  std::optional<boost::asio::steady_timer> guard_timer_;
  Clock::time_point guard_deadline_ = kNoDeadline;
  bool guard_active_ = false;
  bool guard_armed_ = false;
  bool guard_expired_ = false;
};

// A connection over `stream`, which must already run on a strand of its own.
template <class NextLayer>
ImplPtr make_connection(NextLayer stream) {
  auto connection = std::make_shared<Connection<NextLayer>>(std::move(stream));
  connection->configure();
  return connection;
}

// connect_websocket and accept_websocket over any stream (on its own strand).
template <class NextLayer>
boost::asio::awaitable<Result<WebSocket>> connect_websocket_over(NextLayer stream, std::string_view path,
                                                                Clock::duration timeout) {
  co_return co_await upgrade(make_connection(std::move(stream)), path, timeout);
}
template <class NextLayer>
boost::asio::awaitable<Result<WebSocket>> accept_websocket_over(NextLayer stream, Clock::duration timeout) {
  co_return co_await upgrade(make_connection(std::move(stream)), std::nullopt, timeout);
}

}  // namespace network::secure::detail

namespace boost::asio {

// A tallied handler keeps the executor, allocator and cancellation slot of
// the handler it wraps.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, network::secure::detail::TallyHandler<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const network::secure::detail::TallyHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const network::secure::detail::TallyHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
