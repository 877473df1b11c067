#include "network/secure.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/random.hpp"
#include "runtime/select.hpp"

namespace network::secure {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kNoDeadline = Clock::time_point::max();

Clock::time_point deadline_after(Clock::duration d) {
  const auto now = Clock::now();
  if (d >= kNoDeadline - now) return kNoDeadline;
  return now + d;
}

}  // namespace

std::string pairing_code(std::span<const std::uint8_t> handshake_hash) {
  const auto label = std::span(reinterpret_cast<const std::uint8_t*>(PAIRING_CODE_LABEL.data()),
                               PAIRING_CODE_LABEL.size());
  const auto digest = noise::sha256({label, handshake_hash});
  const std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  std::string code(6, '0');
  std::uint32_t v = n % 1'000'000;
  for (int i = 5; i >= 0; --i) {
    code[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return code;
}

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

// ---- the connection and its reader ---------------------------------------

struct WebSocket::Impl final : runtime::SelectSource, std::enable_shared_from_this<WebSocket::Impl> {
  enum class Kind { Binary, NotBinary, Ended };
  struct Item {
    Kind kind;
    beast::flat_buffer data;
  };

  explicit Impl(tcp::socket socket) : executor(socket.get_executor()), ws(std::move(socket)) {}

  runtime::Readiness poll() override {
    std::lock_guard lock(mutex);
    return items.empty() ? runtime::Readiness::Pending : runtime::Readiness::Ready;
  }
  runtime::Registration subscribe(const runtime::WaiterPtr& waiter) override {
    want_message();
    return readers.add(waiter);
  }

  // Somebody waits for a message: let the reader read one.
  void want_message() {
    {
      std::lock_guard lock(mutex);
      if (demand) return;
      demand = true;
    }
    space.notify();
  }

  // From now on the reader keeps one message read ahead.
  void start_reading_ahead() {
    {
      std::lock_guard lock(mutex);
      read_ahead = true;
      demand = true;
    }
    space.notify();
  }

  // Queues the item that ends the stream; later messages are not looked at.
  void push_end(Kind kind) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      items.push_back(Item{kind, {}});
    }
    readers.wake_all();
  }

  void push_message(beast::flat_buffer data) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      items.push_back(Item{Kind::Binary, std::move(data)});
    }
    readers.wake_all();
  }

  bool has_message() {
    std::lock_guard lock(mutex);
    return !items.empty() && items.front().kind == Kind::Binary;
  }

  // The next item: a message is taken, the end of the stream stays in place so
  // every later receive reports it again.
  std::optional<Result<beast::flat_buffer>> take(std::size_t max_size) {
    std::optional<Result<beast::flat_buffer>> out;
    {
      std::lock_guard lock(mutex);
      if (items.empty()) return std::nullopt;
      Item& front = items.front();
      switch (front.kind) {
        case Kind::NotBinary:
          return fail(UserErrorKind::Protocol);
        case Kind::Ended:
          return fail(UserErrorKind::Network);
        case Kind::Binary:
          break;
      }
      if (front.data.size() > max_size) {
        items.pop_front();
        // Nothing after a refused message may be read.
        ended = true;
        items.push_front(Item{Kind::NotBinary, {}});
        out.emplace(fail(UserErrorKind::Protocol));
      } else {
        out.emplace(std::move(front.data));
        items.pop_front();
      }
    }
    space.notify();
    return out;
  }

  void close_on_strand() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    space.notify();
    asio::dispatch(executor, [self = shared_from_this()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws).close(ec);
      self->push_end(Kind::Ended);
    });
  }

  void configure() {
    ws.read_message_max(MAX_FRAME);
    ws.auto_fragment(false);
    ws.binary(true);
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws.set_option(pmd);
    // No handshake or idle timeouts and no keep-alive pings: the owners keep
    // their own deadlines, and a peer may end a session on a ping.
    websocket::stream_base::timeout none{};
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws.set_option(none);
    // Control frames are not part of this protocol: a ping, pong or close ends
    // the next receive as a protocol error.
    std::weak_ptr<Impl> weak = weak_from_this();
    ws.control_callback([weak](websocket::frame_type, beast::string_view) {
      if (auto self = weak.lock()) self->push_end(Kind::NotBinary);
    });
  }

  asio::any_io_executor executor;
  websocket::stream<tcp::socket> ws;
  std::mutex mutex;
  std::deque<Item> items;
  bool ended = false;
  bool closed = false;
  // During the handshake a message is read only when one is asked for, so
  // a peer that hangs up right after our last handshake message cannot turn
  // that message's completed send into a failure; afterwards one message is
  // always read ahead.
  bool demand = false;
  bool read_ahead = false;
  runtime::WaitList readers;
  runtime::Notify space;

  // The deadline of the send in flight, watched by one timer that is armed
  // again only when it fires before that deadline, so a stream of sends does
  // not arm and cancel a timer for each. Used on the connection's strand only.
  std::optional<asio::steady_timer> send_timer;
  Clock::time_point send_deadline = kNoDeadline;
  bool send_in_flight = false;
  bool send_timer_armed = false;
  bool send_expired = false;

  void begin_send(Clock::time_point deadline) {
    send_in_flight = true;
    send_expired = false;
    send_deadline = deadline;
    if (deadline != kNoDeadline && !send_timer_armed) arm_send_timer(deadline);
  }
  // True when the send outlived its deadline (the connection is closed then).
  bool end_send() {
    send_in_flight = false;
    return send_expired;
  }
  void arm_send_timer(Clock::time_point at) {
    if (!send_timer) send_timer.emplace(executor);
    send_timer->expires_at(at);
    send_timer_armed = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    send_timer->async_wait([weak](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->send_timer_armed = false;
      if (ec || !self->send_in_flight || self->send_deadline == kNoDeadline) return;
      if (Clock::now() < self->send_deadline) {
        self->arm_send_timer(self->send_deadline);
        return;
      }
      self->send_expired = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws).close(ignored);
    });
  }
};

namespace {

using ImplPtr = std::shared_ptr<WebSocket::Impl>;

// The one reader of a connection: reads whole messages and queues them, one
// at a time, until the stream ends or the owner closes it.
asio::awaitable<void> read_loop(ImplPtr self) {
  for (;;) {
    for (;;) {
      {
        std::lock_guard lock(self->mutex);
        if (self->closed || self->ended) co_return;
        if (self->items.empty() && (self->demand || self->read_ahead)) {
          self->demand = false;
          break;
        }
      }
      co_await self->space.notified();
    }
    beast::flat_buffer buffer;
    const auto read = co_await self->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(read)) {
      self->push_end(WebSocket::Impl::Kind::Ended);
      co_return;
    }
    if (!self->ws.got_binary()) {
      self->push_end(WebSocket::Impl::Kind::NotBinary);
      co_return;
    }
    self->push_message(std::move(buffer));
  }
}

void start_reader(const ImplPtr& self) {
  asio::co_spawn(self->executor, read_loop(self), asio::detached);
}

// Closes the connection when `deadline` passes before `done` is set.
struct Watchdog {
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  std::shared_ptr<bool> fired = std::make_shared<bool>(false);
  std::shared_ptr<asio::steady_timer> timer;

  Watchdog(const ImplPtr& self, Clock::time_point deadline) {
    if (deadline == kNoDeadline) return;
    timer = std::make_shared<asio::steady_timer>(self->executor, deadline);
    timer->async_wait([self, done = done, fired = fired](boost::system::error_code ec) {
      if (ec || *done) return;
      *fired = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws).close(ignored);
    });
  }
  // Called on the connection's executor once the guarded operation is over.
  bool finish() {
    *done = true;
    if (timer) timer->cancel();
    return *fired;
  }
};

asio::awaitable<VoidResult> send_on_strand(ImplPtr self, std::span<const std::uint8_t> message,
                                           Clock::time_point deadline) {
  {
    std::lock_guard lock(self->mutex);
    if (self->closed) co_return fail(UserErrorKind::Network);
  }
  self->begin_send(deadline);
  const auto written = co_await self->ws.async_write(asio::buffer(message.data(), message.size()),
                                                    asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(written);
  const bool expired = self->end_send();
  // The WebSocket layer reports a write as aborted when the read side saw the
  // peer hang up before this write's completion ran, even though the whole
  // message had already gone to the socket. That message was sent.
  bool owner_closed;
  {
    std::lock_guard lock(self->mutex);
    owner_closed = self->closed;
  }
  if (ec == asio::error::operation_aborted && std::get<1>(written) == message.size() && !expired && !owner_closed)
    ec = {};
  if (ec || expired) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(self->ws).close(ignored);
    co_return fail(UserErrorKind::Network);
  }
  co_return VoidResult{};
}

// Runs `op` on the connection's strand and waits for it. The caller's
// cancellation closes the connection instead of being forwarded into the
// strand's coroutine: an interrupted WebSocket operation leaves the stream
// unusable anyway, and forwarding a cancellation to a coroutine on another
// executor races with that coroutine's completion in this Asio version (the
// forwarded signal can be emitted after the child has freed it).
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
        asio::post(impl->executor, [impl] {
          boost::system::error_code ignored;
          beast::get_lowest_layer(impl->ws).close(ignored);
        });
      }
    });
  }
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  auto spawned = asio::co_spawn(self->executor, std::move(op), token);
  T result = co_await std::move(spawned);
  co_return result;
}

asio::awaitable<VoidResult> send_until(const ImplPtr& self, std::span<const std::uint8_t> message,
                                       Clock::time_point deadline) {
  // Every operation on the stream runs on the connection's strand, whatever
  // executor the caller runs on.
  auto op = send_on_strand(self, message, deadline);
  auto result = co_await run_on_connection(self, std::move(op));
  co_return result;
}

// Waits for the next item until `deadline`.
asio::awaitable<Result<beast::flat_buffer>> receive_until(const ImplPtr& self, std::size_t max_size,
                                                          Clock::time_point deadline) {
  runtime::Deadline expiry(runtime::real_clock(), deadline);
  for (;;) {
    if (auto item = self->take(max_size)) co_return std::move(*item);
    self->want_message();
    if (deadline != kNoDeadline && expiry.expired()) co_return fail(UserErrorKind::Network);
    if (deadline == kNoDeadline) {
      co_await runtime::wait_ready(*self);
    } else {
      co_await runtime::select(runtime::os_random(), *self, expiry);
    }
    // A wait that lost a race (its caller was cancelled while the wake-up was
    // on its way) must leave the message where it is.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

runtime::SecureBytes copy_out(const beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  return runtime::SecureBytes(p, p + data.size());
}

asio::awaitable<Result<WebSocket>> upgrade(tcp::socket socket, std::optional<std::string_view> client_path,
                                           Clock::duration timeout) {
  if (!socket.is_open()) co_return fail(UserErrorKind::Network);
  const auto executor = socket.get_executor();
  auto self = std::make_shared<WebSocket::Impl>(on_strand(std::move(socket), executor));
  if (!beast::get_lowest_layer(self->ws).is_open()) co_return fail(UserErrorKind::Network);
  self->configure();
  const auto deadline = deadline_after(timeout);
  std::string path(client_path.value_or(""));
  const bool client = client_path.has_value();
  auto handshake = [](ImplPtr self, std::string path, bool client,
                      Clock::time_point deadline) -> asio::awaitable<boost::system::error_code> {
    Watchdog watchdog(self, deadline);
    boost::system::error_code ec;
    if (client) {
      const auto done = co_await self->ws.async_handshake(std::string(PLACEHOLDER_HOST), path,
                                                          asio::as_tuple(asio::use_awaitable));
      ec = std::get<0>(done);
    } else {
      const auto done = co_await self->ws.async_accept(asio::as_tuple(asio::use_awaitable));
      ec = std::get<0>(done);
    }
    if (watchdog.finish() && !ec) ec = asio::error::timed_out;
    co_return ec;
  };
  auto op = handshake(self, std::move(path), client, deadline);
  const auto ec = co_await run_on_connection(self, std::move(op));
  if (ec) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(self->ws).close(ignored);
    co_return fail(UserErrorKind::Network);
  }
  start_reader(self);
  co_return WebSocket(std::move(self));
}

}  // namespace

// ---- WebSocket -----------------------------------------------------------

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

Result<tcp::endpoint> WebSocket::remote_endpoint() const {
  if (!impl_) return fail(UserErrorKind::Network);
  boost::system::error_code ec;
  auto ep = beast::get_lowest_layer(impl_->ws).remote_endpoint(ec);
  if (ec) return fail(UserErrorKind::Network);
  return ep;
}

asio::awaitable<VoidResult> WebSocket::send(std::span<const std::uint8_t> message, Clock::duration timeout) {
  if (!impl_) co_return fail(UserErrorKind::Network);
  co_return co_await send_until(impl_, message, deadline_after(timeout));
}

asio::awaitable<Result<runtime::SecureBytes>> WebSocket::receive(std::size_t max_size, Clock::duration timeout) {
  if (!impl_) co_return fail(UserErrorKind::Network);
  auto r = co_await receive_until(impl_, max_size, deadline_after(timeout));
  if (!r) co_return fail(r.error());
  co_return copy_out(*r);
}

std::optional<Result<runtime::SecureBytes>> WebSocket::try_receive(std::size_t max_size) {
  if (!impl_) return Result<runtime::SecureBytes>(fail(UserErrorKind::Network));
  auto r = impl_->take(max_size);
  if (!r) {
    impl_->want_message();
    return std::nullopt;
  }
  if (!*r) return Result<runtime::SecureBytes>(fail(r->error()));
  return Result<runtime::SecureBytes>(copy_out(**r));
}

runtime::SelectSource& WebSocket::incoming() { return *impl_; }

asio::awaitable<Result<WebSocket>> connect_websocket(tcp::socket socket, std::string_view path,
                                                    Clock::duration timeout) {
  co_return co_await upgrade(std::move(socket), path, timeout);
}

asio::awaitable<Result<WebSocket>> accept_websocket(tcp::socket socket, Clock::duration timeout) {
  co_return co_await upgrade(std::move(socket), std::nullopt, timeout);
}

// ---- Noise over the WebSocket ---------------------------------------------

Result<noise::HandshakeState> new_noise_state(const database::DeviceIdentity& identity,
                                              std::span<const std::uint8_t> prologue, bool initiator) {
  return noise::HandshakeState::create(initiator ? noise::Role::Initiator : noise::Role::Responder, prologue,
                                       identity.private_key.span());
}

namespace {

asio::awaitable<Result<SecureChannel>> handshake_until(WebSocket socket, const database::DeviceIdentity& identity,
                                                      std::span<const std::uint8_t> prologue, bool initiator,
                                                      ChannelTimeouts timeouts, Clock::time_point deadline) {
  if (!socket.valid()) co_return fail(UserErrorKind::Network);
  auto state = new_noise_state(identity, prologue, initiator);
  if (!state) co_return fail(state.error());
  ImplPtr impl(socket.impl()->shared_from_this());
  // One zeroed buffer serves all three messages; the payload the peer may
  // have put in a message lands in the second and is ignored.
  runtime::SecretArray<HANDSHAKE_MESSAGE_LIMIT> buffer;
  runtime::SecretArray<HANDSHAKE_MESSAGE_LIMIT> payload;
  for (int n = 0; n < 3; ++n) {
    const bool write = (n + (initiator ? 1 : 0)) % 2 == 1;
    if (write) {
      auto len = state->write_message({}, buffer.span());
      if (!len) co_return fail(len.error());
      auto sent = co_await send_until(impl, std::span<const std::uint8_t>(buffer.data(), *len), deadline);
      if (!sent) co_return fail(sent.error());
    } else {
      auto message = co_await receive_until(impl, HANDSHAKE_MESSAGE_LIMIT, deadline);
      if (!message) co_return fail(message.error());
      const auto data = message->cdata();
      auto read = state->read_message(
          std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()), payload.span());
      if (!read) co_return fail(read.error());
    }
  }
  const auto remote = state->remote_static();
  if (!remote) co_return fail(UserErrorKind::Identity);
  std::string peer_id = device_id_for_key(*remote);
  if (peer_id == identity.device_id) co_return fail(UserErrorKind::Identity);
  const auto hash = state->handshake_hash();
  std::string code = pairing_code(hash);
  auto transport = state->into_transport();
  if (!transport) co_return fail(transport.error());
  impl->start_reading_ahead();
  co_return SecureChannel(std::move(socket), std::move(*transport), *remote, std::move(peer_id), std::move(code),
                          timeouts);
}

}  // namespace

asio::awaitable<Result<SecureChannel>> noise_handshake(WebSocket socket, const database::DeviceIdentity& identity,
                                                      std::span<const std::uint8_t> prologue, bool initiator,
                                                      ChannelTimeouts timeouts) {
  co_return co_await handshake_until(std::move(socket), identity, prologue, initiator, timeouts, kNoDeadline);
}

asio::awaitable<Result<SecureChannel>> noise_handshake_within(WebSocket socket,
                                                             const database::DeviceIdentity& identity,
                                                             std::span<const std::uint8_t> prologue, bool initiator,
                                                             ChannelTimeouts timeouts) {
  co_return co_await handshake_until(std::move(socket), identity, prologue, initiator, timeouts,
                                     deadline_after(timeouts.handshake));
}

asio::awaitable<Result<SecureChannel>> files_handshake(WebSocket socket, const database::DeviceIdentity& identity,
                                                      bool initiator, ChannelTimeouts timeouts) {
  const auto prologue =
      std::span(reinterpret_cast<const std::uint8_t*>(FILES_PROLOGUE.data()), FILES_PROLOGUE.size());
  co_return co_await noise_handshake_within(std::move(socket), identity, prologue, initiator, timeouts);
}

asio::awaitable<VoidResult> send_encrypted(SecureChannel& channel, std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > MAX_PLAINTEXT) co_return fail(UserErrorKind::Protocol);
  if (!channel.socket().valid()) co_return fail(UserErrorKind::Network);
  std::vector<std::uint8_t> ciphertext(plaintext.size() + noise::TAG_LEN);
  auto len = channel.transport().encrypt(plaintext, ciphertext);
  if (!len) co_return fail(len.error());
  ciphertext.resize(*len);
  ImplPtr impl(channel.socket().impl()->shared_from_this());
  co_return co_await send_until(impl, ciphertext, deadline_after(channel.timeouts().send));
}

namespace {

Result<runtime::SecureBytes> decrypt_bytes(SecureChannel& channel, std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() < noise::TAG_LEN) return fail(UserErrorKind::Identity);
  // The scratch buffer is wiped when freed, whatever happens.
  runtime::SecureBytes plaintext(ciphertext.size());
  auto len = channel.transport().decrypt(ciphertext, plaintext);
  if (!len) return fail(len.error());
  plaintext.resize(*len);
  return plaintext;
}

Result<runtime::SecureBytes> decrypt_message(SecureChannel& channel, const beast::flat_buffer& message) {
  const auto data = message.cdata();
  return decrypt_bytes(channel, {static_cast<const std::uint8_t*>(data.data()), data.size()});
}

}  // namespace

struct SealedMessage::Holder {
  beast::flat_buffer buffer;
};

SealedMessage::SealedMessage(std::unique_ptr<Holder> holder) : holder_(std::move(holder)) {}
SealedMessage::SealedMessage(SealedMessage&&) noexcept = default;
SealedMessage& SealedMessage::operator=(SealedMessage&&) noexcept = default;
SealedMessage::~SealedMessage() = default;

std::span<const std::uint8_t> SealedMessage::bytes() const noexcept {
  if (!holder_) return {};
  const auto data = holder_->buffer.cdata();
  return {static_cast<const std::uint8_t*>(data.data()), data.size()};
}

std::size_t SealedMessage::plaintext_size() const noexcept {
  const auto n = bytes().size();
  return n < noise::TAG_LEN ? 0 : n - noise::TAG_LEN;
}

asio::awaitable<Result<SealedMessage>> recv_sealed(SecureChannel& channel) {
  if (!channel.socket().valid()) co_return fail(UserErrorKind::Network);
  ImplPtr impl(channel.socket().impl()->shared_from_this());
  auto message = co_await receive_until(impl, MAX_FRAME, deadline_after(channel.timeouts().receive));
  if (!message) co_return fail(message.error());
  auto holder = std::make_unique<SealedMessage::Holder>();
  holder->buffer = std::move(*message);
  co_return SealedMessage(std::move(holder));
}

Result<runtime::SecureBytes> open_sealed(SecureChannel& channel, const SealedMessage& message) {
  return decrypt_bytes(channel, message.bytes());
}

asio::awaitable<Result<runtime::SecureBytes>> recv_encrypted(SecureChannel& channel) {
  auto message = co_await recv_sealed(channel);
  if (!message) co_return fail(message.error());
  co_return open_sealed(channel, *message);
}

std::optional<Result<runtime::SecureBytes>> try_recv_encrypted(SecureChannel& channel) {
  if (!channel.socket().valid()) return Result<runtime::SecureBytes>(fail(UserErrorKind::Network));
  auto message = channel.socket().impl()->take(MAX_FRAME);
  if (!message) return std::nullopt;
  if (!*message) return Result<runtime::SecureBytes>(fail(message->error()));
  return decrypt_message(channel, **message);
}

}  // namespace network::secure
