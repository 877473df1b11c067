// The control session with one peer: WebSocket and Noise handshakes, the
// identity and trust checks, the hello exchange, pairing, heartbeat and the
// routing of received messages to the controller; and its runner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "database/database.hpp"
#include "database/identity.hpp"
#include "network/secure.hpp"
#include "network/seen_ids.hpp"
#include "protocol/body.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/version.hpp"

namespace network::session {

inline constexpr std::size_t SESSION_EVENT_CAPACITY = 256;
inline constexpr std::size_t SESSION_QUEUE_CAPACITY = 32;
inline constexpr std::chrono::steady_clock::duration HANDSHAKE_TIMEOUT = secure::HANDSHAKE_TIMEOUT;
// An incoming connection that has sent nothing for this long is closed; it
// counts within the WebSocket handshake's HANDSHAKE_TIMEOUT.
inline constexpr std::chrono::steady_clock::duration FIRST_BYTE_TIMEOUT = std::chrono::seconds(3);
inline constexpr std::chrono::steady_clock::duration PAIRING_TIMEOUT = std::chrono::seconds(120);
inline constexpr std::chrono::steady_clock::duration HEARTBEAT_INTERVAL = std::chrono::seconds(5);
inline constexpr std::chrono::steady_clock::duration PEER_SILENCE_LIMIT = std::chrono::seconds(15);
inline constexpr std::string_view CURRENT_VERSION = runtime::APP_VERSION;

// Every time limit of a session in one place; tests scale them.
struct SessionTimings {
  std::chrono::steady_clock::duration handshake = HANDSHAKE_TIMEOUT;
  std::chrono::steady_clock::duration first_byte = FIRST_BYTE_TIMEOUT;
  std::chrono::steady_clock::duration pairing = PAIRING_TIMEOUT;
  std::chrono::steady_clock::duration heartbeat = HEARTBEAT_INTERVAL;
  std::chrono::steady_clock::duration silence = PEER_SILENCE_LIMIT;
  std::chrono::steady_clock::duration send = secure::SEND_TIMEOUT;
  std::chrono::steady_clock::duration receive = secure::RECEIVE_TIMEOUT;
};

// What the controller asks one session to do.
struct SessionCommand {
  struct Send {
    protocol::Body body;
  };
  struct Approve {
    std::string code;
  };
  struct Deny {};
  std::variant<Send, Approve, Deny> value;
};

// What a session reports to the controller.
struct SessionEvent {
  struct Opened {
    std::string peer_id;
    std::string peer_name;
    std::string pairing_code;
    std::string generation;
    boost::asio::ip::tcp::endpoint peer_address;
    runtime::Sender<SessionCommand> commands;
    runtime::CancellationToken cancel;
    bool trusted = false;
    bool outbound = false;
  };
  struct Connected {
    std::string peer_id;
    std::string generation;
    bool supports_input = false;
  };
  struct ClipboardText {
    std::string peer_id;
    std::string generation;
    std::string event_id;
    std::string text;
  };
  struct ClipboardAck {
    std::string peer_id;
    std::string generation;
    std::string event_id;
  };
  struct File {
    std::string peer_id;
    std::string generation;
    protocol::Body body;
  };
  struct Input {
    std::string peer_id;
    std::string generation;
    std::string message_id;
    protocol::Body body;
  };
  struct Ended {
    std::string generation;
  };
  std::variant<Opened, Connected, ClipboardText, ClipboardAck, File, Input, Ended> value;
};

using EventSender = runtime::Sender<SessionEvent>;
using EventReceiver = runtime::Receiver<SessionEvent>;

// The controller's event channel (capacity SESSION_EVENT_CAPACITY).
inline std::pair<EventSender, EventReceiver> session_event_channel() {
  return runtime::channel<SessionEvent>(SESSION_EVENT_CAPACITY);
}

// True exactly for "a.b.c" where each part is an optional "+" and decimal
// digits worth at most 4,294,967,295, and a is not 0 or b is at least 3.
bool peer_supports_input(std::string_view version);
// runtime::APP_VERSION.
std::string current_version();

// The whole life of one control connection. Ok when the session ended
// normally (a deny, or an approve, deny or closed queue once connected),
// otherwise the kind that ended it.
runtime::Task<VoidResult> run_control_session(boost::asio::ip::tcp::socket stream,
                                              std::optional<std::string> expected_peer_id, std::string generation,
                                              database::SharedIdentity identity, database::Database database,
                                              EventSender events, runtime::CancellationToken cancel, bool outbound,
                                              SessionTimings timings = {});

// Runs the control session under `cancel`, logs one warning when it failed,
// then delivers SessionEvent::Ended with `generation`. The session itself runs
// on a strand of the socket's executor.
runtime::Task<void> run_session(boost::asio::ip::tcp::socket stream, std::optional<std::string> expected_peer_id,
                                std::string generation, database::SharedIdentity identity,
                                database::Database database, EventSender events, runtime::CancellationToken cancel,
                                bool outbound, SessionTimings timings = {});

// Puts `event` on the channel, waiting for room, unless `cancel` fires first
// (then it is dropped); a closed channel drops it at once.
runtime::Task<void> send_session_end(EventSender& events, SessionEvent event, runtime::CancellationToken cancel);

}  // namespace network::session
