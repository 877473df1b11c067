#include "network/session.hpp"

#include <boost/asio.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "database/trusted_devices.hpp"
#include "network/envelope_channel.hpp"
#include "protocol/envelope.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"
#include "runtime/select.hpp"
#include "runtime/send_unless_cancelled.hpp"
#include "runtime/task.hpp"

namespace network::session {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using protocol::Body;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "gromwellcap_sorn::network::session";

bool parse_version_part(std::string_view part, std::uint64_t& value) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return false;
  for (char c : part)
    if (c < '0' || c > '9') return false;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || ptr != part.data() + part.size()) return false;
  value = v;
  return true;
}

bool is_input_message(const Body& body) {
  return body.is<Body::InputBegin>() || body.is<Body::InputMove>() || body.is<Body::InputMouseButton>() ||
         body.is<Body::InputWheel>() || body.is<Body::InputKey>() || body.is<Body::InputReturn>() ||
         body.is<Body::InputPause>();
}

bool is_file_message(const Body& body) {
  return body.is<Body::FileOffer>() || body.is<Body::FileAccept>() || body.is<Body::FileReject>() ||
         body.is<Body::FileCancel>() || body.is<Body::FileComplete>() || body.is<Body::FileError>();
}

// The state one control session works with once its channel is up.
struct Session {
  secure::SecureChannel& channel;
  const database::DeviceIdentity& identity;
  EventSender& events;
  const std::string& generation;
  const SessionTimings& timings;
  runtime::Clock& clock = runtime::real_clock();
  runtime::RandomSource& random = runtime::os_random();

  // Callers pass named bodies: a braced Body is an aggregate temporary
  // (runtime/await_safety.hpp).
  runtime::Task<VoidResult> send(Body body) {
    protocol::Envelope envelope = protocol::new_envelope(identity.device_id, std::move(body));
    co_return co_await secure::send_envelope(channel, std::move(envelope));
  }
  runtime::Task<VoidResult> send_empty(std::size_t kind) {
    Body body = kind == 1 ? Body{Body::Approve{}}
              : kind == 2 ? Body{Body::Deny{}}
              : kind == 3 ? Body{Body::Ready{}}
              : kind == 4 ? Body{Body::Ping{}}
                          : Body{Body::Pong{}};
    co_return co_await send(std::move(body));
  }

  // Waits until the channel takes `event`; State when the controller is gone.
  runtime::Task<VoidResult> emit(SessionEvent event) {
    const bool accepted = co_await events.send(std::move(event));
    if (!accepted) co_return fail(UserErrorKind::State, "controller gone");
    co_return VoidResult{};
  }

  // The next envelope before `deadline`; expiry gives Network.
  runtime::Task<Result<protocol::Envelope>> receive_until(Clock::time_point deadline) {
    runtime::Deadline expiry(clock, deadline);
    for (;;) {
      if (auto r = secure::try_recv_envelope(channel)) co_return std::move(*r);
      if (expiry.expired()) co_return fail(UserErrorKind::Network, "nothing received in time");
      co_await runtime::select(random, channel.incoming(), expiry);
    }
  }
};

Clock::time_point after(runtime::Clock& clock, Clock::duration d) { return clock.now() + d; }

// Waits until `stream` has bytes to read (or its peer has closed it), at most
// `limit`; false when the time ran out. Runs on the stream's executor.
runtime::Task<bool> readable_within(tcp::socket& stream, Clock::duration limit) {
  struct Race {
    bool finished = false;
    bool expired = false;
  };
  auto race = std::make_shared<Race>();
  asio::steady_timer timer(stream.get_executor(), limit);
  // The handler runs on the stream's executor; once the wait has finished it
  // no longer touches the stream.
  timer.async_wait([race, stream = &stream](boost::system::error_code ec) {
    if (ec || race->finished) return;
    race->expired = true;
    boost::system::error_code ignored;
    stream->cancel(ignored);
  });
  (void)co_await stream.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  race->finished = true;
  timer.cancel();
  auto cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return !race->expired;
}

// Under a flood of silent connections, one line every 10 s tells how many
// were closed.
void note_silent_connection(const tcp::endpoint& remote) {
  static std::mutex mutex;
  static std::optional<Clock::time_point> last_report;
  static std::uint64_t unreported = 0;
  const auto now = Clock::now();
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mutex);
    ++unreported;
    if (last_report && now - *last_report < std::chrono::seconds(10)) return;
    last_report = now;
    count = std::exchange(unreported, 0);
  }
  logging::warn(kLogTarget, "Silent connection closed",
                {{"address", remote.address().to_string()}, {"closed", count}});
}

// The command queue as a select source that also wins once the queue has
// closed (select skips closed sources, but a closed queue ends a session).
class CommandSource final : public runtime::SelectSource {
 public:
  explicit CommandSource(runtime::Receiver<SessionCommand>& rx) : rx_(rx) {}
  runtime::Readiness poll() override {
    const auto r = rx_.select_source().poll();
    return r == runtime::Readiness::Closed ? runtime::Readiness::Ready : r;
  }
  runtime::Registration subscribe(const runtime::WaiterPtr& waiter) override {
    return rx_.select_source().subscribe(waiter);
  }

 private:
  runtime::Receiver<SessionCommand>& rx_;
};

}  // namespace

bool peer_supports_input(std::string_view version) {
  std::uint64_t parts[3];
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = version.find('.', start);
    const std::string_view part =
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 3) return false;
    if (!parse_version_part(part, parts[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return false;
  return parts[0] != 0 || parts[1] >= 3;
}

std::string current_version() { return std::string(CURRENT_VERSION); }

namespace {

// What a session knows of its peer after the handshakes and the hello.
struct Peer {
  std::string id;
  std::vector<std::uint8_t> key;
  std::string name;
  tcp::endpoint address;
  bool trusted = false;
  bool supports_input = false;
};

// The controller's command queue, as a queue and as a select source, and the
// envelope ids met so far.
struct Inbox {
  explicit Inbox(runtime::Receiver<SessionCommand> rx) : commands(std::move(rx)), source(commands) {}
  runtime::Receiver<SessionCommand> commands;
  CommandSource source;
  SeenMessageIds seen;
};

// Set-up: the peer's address, and no delay on the socket.
Result<tcp::endpoint> prepare_socket(tcp::socket& stream) {
  boost::system::error_code ec;
  const tcp::endpoint peer_address = stream.remote_endpoint(ec);
  if (ec) return fail(UserErrorKind::Network, "remote_endpoint", ec);
  stream.set_option(tcp::no_delay(true), ec);
  if (ec) return fail(UserErrorKind::Network, "set no_delay", ec);
  return peer_address;
}

// Set-up: the WebSocket, as client or server. An incoming connection must
// send its first byte within the handshake's own time limit.
runtime::Task<Result<secure::WebSocket>> open_websocket(tcp::socket stream, tcp::endpoint peer_address,
                                                         bool outbound, SessionTimings timings) {
  if (outbound) co_return co_await secure::connect_websocket(std::move(stream), secure::CONTROL_PATH, timings.handshake);
  const auto started = Clock::now();
  const bool spoke = co_await readable_within(stream, std::min(timings.first_byte, timings.handshake));
  if (!spoke) {
    note_silent_connection(peer_address);
    co_return fail(UserErrorKind::Network, "silent incoming connection");
  }
  co_return co_await secure::accept_websocket(std::move(stream), timings.handshake - (Clock::now() - started));
}

// Trust: the peer is the one expected (when one is), and whether the store
// already trusts its key; a blocked peer or a changed key is an Identity
// failure.
runtime::Task<Result<bool>> check_peer(secure::SecureChannel& channel,
                                       const std::optional<std::string>& expected_peer_id,
                                       const database::Database& database) {
  const std::string peer_id = channel.peer_id();
  if (expected_peer_id && *expected_peer_id != peer_id) co_return fail(UserErrorKind::Identity, "not the expected peer");
  std::vector<std::uint8_t> peer_key(channel.remote_static().begin(), channel.remote_static().end());
  co_return co_await database.call(database::check_trusted_peer, peer_id, std::move(peer_key));
}

// Hello: ours out, theirs in within the handshake time; their name and
// whether their version takes input.
runtime::Task<VoidResult> exchange_hello(Session& s, Peer& peer) {
  Body own_hello{Body::Hello{s.identity.device_name, current_version()}};
  WF_CO_TRY(co_await s.send(std::move(own_hello)));
  WF_CO_TRY_ASSIGN(const protocol::Envelope hello, co_await s.receive_until(after(s.clock, s.timings.handshake)));
  const auto* peer_hello = hello.body.get_if<Body::Hello>();
  if (!peer_hello) co_return fail(UserErrorKind::Protocol, "hello expected");
  peer.name = peer_hello->device_name;
  peer.supports_input = peer_supports_input(peer_hello->app_version);
  co_return VoidResult{};
}

// How pairing ended when it did not fail.
enum class Paired { Connected, Denied };

// Pairing: both sides approve (a trusted peer is approved at once), the
// device is recorded, both send ready; then Connected goes to the controller.
// A deny from either side ends the session normally.
runtime::Task<Result<Paired>> pair(Session& s, Inbox& inbox, const Peer& peer, const database::Database& database,
                                   const runtime::CancellationToken& cancel) {
  bool local_approved = false, peer_approved = false, ready_sent = false, peer_ready = false, recorded = false;
  if (peer.trusted) {
    local_approved = true;
    WF_CO_TRY(co_await s.send_empty(1));
  }
  runtime::Deadline pairing_deadline(s.clock, after(s.clock, s.timings.pairing));

  for (;;) {
    if (ready_sent && peer_ready) {
      SessionEvent connected{SessionEvent::Connected{peer.id, s.generation, peer.supports_input}};
      WF_CO_TRY(co_await s.emit(std::move(connected)));
      co_return Paired::Connected;
    }
    runtime::Deadline receive_deadline(s.clock, after(s.clock, s.timings.receive));
    const std::size_t source =
        co_await runtime::select(s.random, pairing_deadline, inbox.source, s.channel.incoming(), receive_deadline);
    bool try_record = false;
    switch (source) {
      case 0:
        co_return fail(UserErrorKind::State, "pairing time ran out");
      case 1: {
        auto command = inbox.commands.try_recv();
        if (!command) {
          if (command.error() == runtime::RecvFailure::Closed) co_return fail(UserErrorKind::State, "controller gone");
          continue;
        }
        if (std::holds_alternative<SessionCommand::Send>(command->value)) {
          co_return fail(UserErrorKind::State, "send before pairing");
        }
        if (std::holds_alternative<SessionCommand::Deny>(command->value)) {
          WF_CO_TRY(co_await s.send_empty(2));
          co_return Paired::Denied;
        }
        const auto& approve = std::get<SessionCommand::Approve>(command->value);
        if (approve.code != s.channel.pairing_code()) co_return fail(UserErrorKind::State, "wrong pairing code");
        local_approved = true;
        WF_CO_TRY(co_await s.send_empty(1));
        try_record = true;
        break;
      }
      case 2: {
        auto received = secure::try_recv_envelope(s.channel);
        if (!received) continue;
        WF_CO_TRY_ASSIGN(const protocol::Envelope envelope, std::move(*received));
        if (!inbox.seen.insert(envelope.id)) co_return fail(UserErrorKind::Protocol, "repeated envelope id");
        if (envelope.body.is<Body::Approve>()) {
          peer_approved = true;
        } else if (envelope.body.is<Body::Ready>()) {
          if (!(local_approved && peer_approved)) co_return fail(UserErrorKind::State, "ready before both approved");
          peer_ready = true;
        } else if (envelope.body.is<Body::Deny>()) {
          co_return Paired::Denied;
        } else {
          co_return fail(UserErrorKind::Protocol, "not a pairing message");
        }
        try_record = local_approved;
        break;
      }
      case 3:
        co_return fail(UserErrorKind::Network, "nothing received in time");
      default:
        co_return fail(UserErrorKind::State);
    }
    if (try_record && peer_approved && !recorded) {
      auto record_operation = database::record_trusted_device_operation(cancel, peer.id, peer.name, peer.key);
      WF_CO_TRY(co_await database.call(std::move(record_operation)));
      ready_sent = true;
      recorded = true;
      WF_CO_TRY(co_await s.send_empty(3));
    }
  }
}

// The event a received message stands for once connected: nothing for a
// ping or a pong; a Protocol failure for hello and pairing messages.
Result<std::optional<SessionEvent>> event_for(const Peer& peer, const std::string& generation,
                                              protocol::Envelope& envelope) {
  Body& body = envelope.body;
  if (body.is<Body::Ping>() || body.is<Body::Pong>()) return std::optional<SessionEvent>{};
  if (auto* text = body.get_if<Body::Clipboard>()) {
    return SessionEvent{
        SessionEvent::ClipboardText{peer.id, generation, std::move(text->event_id), std::move(text->content)}};
  }
  if (auto* ack = body.get_if<Body::Ack>()) {
    return SessionEvent{SessionEvent::ClipboardAck{peer.id, generation, std::move(ack->event_id)}};
  }
  if (is_input_message(body)) {
    return SessionEvent{SessionEvent::Input{peer.id, generation, std::move(envelope.id), std::move(body)}};
  }
  if (is_file_message(body)) return SessionEvent{SessionEvent::File{peer.id, generation, std::move(body)}};
  return fail(UserErrorKind::Protocol, "not a message for a connected session");
}

// Connected: heartbeat, the controller's commands, and the routing of what
// the peer sends. Ok when the controller ends it (a closed queue, or an
// approve or deny once connected).
runtime::Task<VoidResult> serve(Session& s, Inbox& inbox, const Peer& peer) {
  runtime::Interval heartbeat(s.clock, s.timings.heartbeat);
  Clock::time_point last_received = s.clock.now();
  for (;;) {
    runtime::Deadline receive_deadline(s.clock, after(s.clock, s.timings.receive));
    const std::size_t source =
        co_await runtime::select(s.random, heartbeat, inbox.source, s.channel.incoming(), receive_deadline);
    switch (source) {
      case 0: {
        if (!heartbeat.try_tick()) continue;
        if (s.clock.now() - last_received > s.timings.silence) co_return fail(UserErrorKind::Network, "peer silent");
        WF_CO_TRY(co_await s.send_empty(4));
        break;
      }
      case 1: {
        auto command = inbox.commands.try_recv();
        if (!command) {
          if (command.error() == runtime::RecvFailure::Closed) co_return VoidResult{};
          continue;
        }
        auto* send = std::get_if<SessionCommand::Send>(&command->value);
        if (!send) co_return VoidResult{};  // Approve or Deny once connected
        WF_CO_TRY(co_await s.send(std::move(send->body)));
        break;
      }
      case 2: {
        auto received = secure::try_recv_envelope(s.channel);
        if (!received) continue;
        WF_CO_TRY_ASSIGN(protocol::Envelope envelope, std::move(*received));
        if (!inbox.seen.insert(envelope.id)) co_return fail(UserErrorKind::Protocol, "repeated envelope id");
        last_received = s.clock.now();
        const bool ping = envelope.body.is<Body::Ping>();
        WF_CO_TRY_ASSIGN(std::optional<SessionEvent> event, event_for(peer, s.generation, envelope));
        if (ping) WF_CO_TRY(co_await s.send_empty(5));
        if (event) WF_CO_TRY(co_await s.emit(std::move(*event)));
        break;
      }
      case 3:
        co_return fail(UserErrorKind::Network, "nothing received in time");
      default:
        co_return VoidResult{};
    }
  }
}

}  // namespace

runtime::Task<VoidResult> run_control_session(tcp::socket stream, std::optional<std::string> expected_peer_id,
                                              std::string generation, database::SharedIdentity identity,
                                              database::Database database, EventSender events,
                                              runtime::CancellationToken cancel, bool outbound,
                                              SessionTimings timings) {
  Peer peer;
  WF_CO_TRY_ASSIGN(peer.address, prepare_socket(stream));
  WF_CO_TRY_ASSIGN(auto ws, co_await open_websocket(std::move(stream), peer.address, outbound, timings));

  const secure::ChannelTimeouts channel_timeouts{
      .handshake = timings.handshake, .send = timings.send, .receive = timings.receive};
  const auto prologue = std::span(reinterpret_cast<const std::uint8_t*>(secure::CONTROL_PROLOGUE.data()),
                                  secure::CONTROL_PROLOGUE.size());
  WF_CO_TRY_ASSIGN(secure::SecureChannel channel, co_await secure::noise_handshake_within(
                                                      std::move(ws), *identity, prologue, outbound, channel_timeouts));
  peer.id = channel.peer_id();
  peer.key.assign(channel.remote_static().begin(), channel.remote_static().end());
  WF_CO_TRY_ASSIGN(peer.trusted, co_await check_peer(channel, expected_peer_id, database));

  Session s{channel, *identity, events, generation, timings};
  WF_CO_TRY(co_await exchange_hello(s, peer));

  auto command_queue = runtime::channel<SessionCommand>(SESSION_QUEUE_CAPACITY);
  Inbox inbox(std::move(command_queue.second));
  SessionEvent opened_event{SessionEvent::Opened{peer.id, peer.name, channel.pairing_code(), generation, peer.address,
                                                 std::move(command_queue.first), cancel, peer.trusted, outbound}};
  WF_CO_TRY(co_await s.emit(std::move(opened_event)));

  WF_CO_TRY_ASSIGN(const Paired paired, co_await pair(s, inbox, peer, database, cancel));
  if (paired == Paired::Denied) co_return VoidResult{};
  co_return co_await serve(s, inbox, peer);
}

runtime::Task<void> send_session_end(EventSender& events, SessionEvent event, runtime::CancellationToken cancel) {
  // Room in the channel or the token, whichever comes first; the event is
  // dropped when the channel is closed or the token wins.
  (void)co_await runtime::send_unless_cancelled(events, std::move(event), cancel);
}

namespace {

struct RunState {
  runtime::CompletionFlag done;
  std::optional<VoidResult> result;
  bool cancelled = false;
  asio::cancellation_signal signal;
};

}  // namespace

runtime::Task<void> run_session(tcp::socket stream, std::optional<std::string> expected_peer_id,
                                std::string generation, database::SharedIdentity identity,
                                database::Database database, EventSender events, runtime::CancellationToken cancel,
                                bool outbound, SessionTimings timings) {
  EventSender kept_events = events;
  runtime::CancellationToken kept_cancel = cancel;
  const std::string kept_generation = generation;

  // The session runs on a strand of its own, as the channel requires.
  const auto base = stream.get_executor();
  tcp::socket own = secure::on_strand(std::move(stream), base);
  const auto session_executor = own.get_executor();
  auto state = std::make_shared<RunState>();
  asio::co_spawn(session_executor,
                 run_control_session(std::move(own), std::move(expected_peer_id), std::move(generation),
                                     std::move(identity), std::move(database), std::move(events), std::move(cancel),
                                     outbound, timings),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), asio::bind_executor(session_executor, [state](std::exception_ptr e,
                                                                                          VoidResult r) {
                       // An exception here is the session unwinding after
                       // its token fired.
                       if (e)
                         state->cancelled = true;
                       else
                         state->result = std::move(r);
                       state->done.set();
                     })));

  const std::size_t first = co_await runtime::select(runtime::os_random(), state->done, kept_cancel);
  std::optional<Error> failure;
  if (first == 0) {
    if (state->result && !*state->result) failure = state->result->error();
  } else {
    // Drop the session where it stands: its pending wait ends at once and it
    // unwinds, closing its connection.
    asio::dispatch(session_executor, [state] { state->signal.emit(asio::cancellation_type::terminal); });
    co_await runtime::wait_ready(state->done);
  }

  if (failure) {
    logging::warn(kLogTarget, "Peer session ended",
                  {{"category", std::string(user_error_message(failure->kind()))}, {"cause", describe(*failure)}});
  }

  SessionEvent ended{SessionEvent::Ended{kept_generation}};
  if (kept_cancel.is_cancelled()) {
    (void)kept_events.try_send(std::move(ended));
  } else {
    co_await send_session_end(kept_events, std::move(ended), kept_cancel);
  }
}

}  // namespace network::session
