// The connection: its queue and reader hand-over, the operations the
// handshake and the channel use, and the TCP form of connect and accept.
#include "network/websocket.hpp"

#include <boost/asio.hpp>

#include "network/detail/connection.hpp"
#include "network/detail/connection_impl.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"
#include "runtime/select.hpp"

namespace network::secure {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using detail::Clock;
using detail::ImplPtr;
using detail::kNoDeadline;

namespace detail {

void log_cause(std::string_view what, const boost::system::error_code& cause) {
  logging::info(kLogTarget, what, {{"cause", cause.message()}});
}
void log_cause(std::string_view what, std::string_view cause) { logging::info(kLogTarget, what, {{"cause", cause}}); }

}  // namespace detail

tcp::socket on_strand(tcp::socket socket, const asio::any_io_executor& executor) {
  asio::any_io_executor strand = asio::make_strand(executor);
  if (!socket.is_open()) return tcp::socket(strand);
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return tcp::socket(strand);
  const auto handle = socket.release(ec);
  if (ec) return tcp::socket(strand);
  return tcp::socket(strand, protocol, handle);
}

// ---- the queue ------------------------------------------------------------

runtime::Readiness WebSocket::Impl::poll() {
  std::lock_guard lock(mutex);
  return items.empty() ? runtime::Readiness::Pending : runtime::Readiness::Ready;
}

runtime::Registration WebSocket::Impl::subscribe(const runtime::WaiterPtr& waiter) {
  want_message();
  return readers.add(waiter);
}

void WebSocket::Impl::want_message() {
  {
    std::lock_guard lock(mutex);
    if (demand) return;
    demand = true;
  }
  space.notify();
}

void WebSocket::Impl::start_reading_ahead() {
  {
    std::lock_guard lock(mutex);
    read_ahead = true;
    demand = true;
  }
  space.notify();
}

void WebSocket::Impl::push_end(Kind kind) {
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    ended = true;
    items.push_back(Item{kind, {}});
  }
  readers.wake_all();
}

void WebSocket::Impl::push_message(beast::flat_buffer data) {
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    items.push_back(Item{Kind::Binary, std::move(data)});
  }
  readers.wake_all();
}

std::optional<Result<beast::flat_buffer>> WebSocket::Impl::take(std::size_t max_size) {
  std::optional<Result<beast::flat_buffer>> out;
  {
    std::lock_guard lock(mutex);
    if (items.empty()) return std::nullopt;
    Item& front = items.front();
    switch (front.kind) {
      case Kind::NotBinary:
        return fail(UserErrorKind::Protocol, "WebSocket message refused");
      case Kind::Ended:
        return fail(UserErrorKind::Network, "WebSocket stream ended");
      case Kind::Binary:
        break;
    }
    if (front.data.size() > max_size) {
      items.pop_front();
      // Nothing after a refused message may be read.
      ended = true;
      items.push_front(Item{Kind::NotBinary, {}});
      out.emplace(fail(UserErrorKind::Protocol, "WebSocket message over the size limit"));
    } else {
      out.emplace(std::move(front.data));
      items.pop_front();
    }
  }
  if (out && !*out) detail::log_cause("WebSocket message refused", "over the size limit");
  space.notify();
  return out;
}

bool WebSocket::Impl::owner_closed() {
  std::lock_guard lock(mutex);
  return closed;
}

void WebSocket::Impl::close_on_strand() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  space.notify();
  asio::dispatch(executor, [self = shared_from_this()] {
    self->close_stream(true);
    self->push_end(Kind::Ended);
  });
}

asio::awaitable<bool> WebSocket::Impl::wait_for_demand() {
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (closed || ended) co_return false;
      // After the handshake up to kReadAhead messages are kept read ahead, so
      // a burst is taken in without waiting for the owner each time.
      if ((items.empty() && demand) || (read_ahead && items.size() < kReadAhead)) {
        demand = false;
        co_return true;
      }
    }
    co_await space.notified();
  }
}

beast::flat_buffer WebSocket::Impl::take_spare() {
  std::lock_guard lock(mutex);
  if (spare.empty()) return {};
  beast::flat_buffer buffer = std::move(spare.back());
  spare.pop_back();
  return buffer;
}

void WebSocket::Impl::give_back(beast::flat_buffer buffer) noexcept {
  buffer.clear();
  std::lock_guard lock(mutex);
  if (spare.size() < kSpareBuffers) spare.push_back(std::move(buffer));
}

// ---- operations -----------------------------------------------------------

namespace detail {

namespace {

// Runs `op` on the connection's strand and waits for it. The caller's
// cancellation closes the connection instead of being forwarded into the
// strand's coroutine: an interrupted WebSocket operation leaves the stream
// unusable anyway, and forwarding a cancellation to a coroutine on another
// executor races with that coroutine's completion in this Asio version (the
// forwarded signal can be emitted after the child has freed it). The caller
// then gets the operation's own failure as a value.
template <class T>
asio::awaitable<T> run_on_connection(const ImplPtr& self, asio::awaitable<T> op) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  struct ClearOnExit {
    asio::cancellation_slot slot;
    ~ClearOnExit() {
      if (slot.is_connected()) slot.clear();
    }
  } clear_on_exit{slot};
  if (slot.is_connected()) {
    std::weak_ptr<WebSocket::Impl> weak = self;
    slot.assign([weak](asio::cancellation_type) {
      if (auto impl = weak.lock()) {
        asio::post(impl->executor, [impl] { impl->close_stream(false); });
      }
    });
  }
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  auto spawned = asio::co_spawn(self->executor, std::move(op), token);
  T result = co_await std::move(spawned);
  co_return result;
}

}  // namespace

asio::awaitable<Result<WebSocket>> upgrade(ImplPtr self, std::optional<std::string_view> client_path,
                                           Clock::duration timeout) {
  const auto deadline = deadline_after(timeout);
  std::optional<std::string> path;
  if (client_path) path.emplace(*client_path);
  auto op = self->upgrade_on_strand(std::move(path), deadline);
  const auto ec = co_await run_on_connection(self, std::move(op));
  if (ec) {
    log_cause("WebSocket upgrade failed", ec);
    self->close_on_strand();
    co_return fail(UserErrorKind::Network, "WebSocket upgrade", ec);
  }
  self->start_reader();
  co_return WebSocket(std::move(self));
}

asio::awaitable<VoidResult> send_until(const ImplPtr& self, std::span<const std::uint8_t> message,
                                       Clock::time_point deadline) {
  // Every operation on the stream runs on the connection's strand, whatever
  // executor the caller runs on.
  auto op = self->write_on_strand(message, deadline);
  auto result = co_await run_on_connection(self, std::move(op));
  co_return result;
}

asio::awaitable<Result<beast::flat_buffer>> receive_until(const ImplPtr& self, std::size_t max_size,
                                                          Clock::time_point deadline) {
  runtime::Deadline expiry(runtime::real_clock(), deadline);
  for (;;) {
    if (auto item = self->take(max_size)) co_return std::move(*item);
    self->want_message();
    if (deadline != kNoDeadline && expiry.expired()) {
      log_cause("WebSocket receive failed", "timed out");
      co_return fail(UserErrorKind::Network, "WebSocket receive timed out");
    }
    // A caller cancelled while waiting (a `||` it lost, its task dropped)
    // gets a value, and the message stays where it is.
    bool cancelled = false;
    try {
      if (deadline == kNoDeadline) {
        co_await runtime::wait_ready(*self);
      } else {
        co_await runtime::select(runtime::fair_random(), *self, expiry);
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      cancelled = true;
    }
    // A wait that won its race just as its caller was cancelled must leave
    // the message where it is too.
    auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled || state.cancelled() != asio::cancellation_type::none) co_return fail(UserErrorKind::Network);
  }
}

}  // namespace detail

// ---- WebSocket -----------------------------------------------------------

namespace {

runtime::SecureBytes copy_out(const beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  return runtime::SecureBytes(p, p + data.size());
}

}  // namespace

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WebSocket::~WebSocket() { close(); }

void WebSocket::close() noexcept {
  if (!impl_) return;
  try {
    impl_->close_on_strand();
  } catch (...) {
  }
  impl_.reset();
}

asio::awaitable<VoidResult> WebSocket::send(std::span<const std::uint8_t> message, Clock::duration timeout) {
  if (!impl_) co_return fail(UserErrorKind::Network);
  co_return co_await detail::send_until(impl_, message, detail::deadline_after(timeout));
}

asio::awaitable<Result<runtime::SecureBytes>> WebSocket::receive(std::size_t max_size, Clock::duration timeout) {
  if (!impl_) co_return fail(UserErrorKind::Network, "WebSocket closed");
  WF_CO_TRY_ASSIGN(const beast::flat_buffer message,
                   co_await detail::receive_until(impl_, max_size, detail::deadline_after(timeout)));
  co_return copy_out(message);
}

runtime::SelectSource& WebSocket::incoming() { return *impl_; }

// ---- over TCP ---------------------------------------------------------------

namespace {

asio::awaitable<Result<WebSocket>> upgrade_tcp(tcp::socket socket, std::optional<std::string_view> client_path,
                                               Clock::duration timeout) {
  if (!socket.is_open()) co_return fail(UserErrorKind::Network);
  const auto executor = socket.get_executor();
  tcp::socket own = on_strand(std::move(socket), executor);
  if (!own.is_open()) {
    detail::log_cause("WebSocket upgrade failed", "socket could not move to its strand");
    co_return fail(UserErrorKind::Network);
  }
  co_return co_await detail::upgrade(detail::make_connection(std::move(own)), client_path, timeout);
}

}  // namespace

asio::awaitable<Result<WebSocket>> connect_websocket(tcp::socket socket, std::string_view path,
                                                    Clock::duration timeout) {
  co_return co_await upgrade_tcp(std::move(socket), path, timeout);
}

asio::awaitable<Result<WebSocket>> accept_websocket(tcp::socket socket, Clock::duration timeout) {
  co_return co_await upgrade_tcp(std::move(socket), std::nullopt, timeout);
}

}  // namespace network::secure
