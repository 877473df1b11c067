// The two ends of one file transfer: the sender serves a prepared selection to
// one peer over its own listener; the receiver connects, proves it holds the
// offer's token, and writes the files into a staging folder that the paste
// side reads while they arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "database/identity.hpp"
#include "files/manifest.hpp"
#include "files/transfer_event.hpp"
#include "network/secure.hpp"
#include "protocol/body.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace files::transport {

inline constexpr std::size_t MAX_CONNECTION_ATTEMPTS = 8;

// Time limits of a transfer; tests shorten them.
struct TransferTimeouts {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(10);         // receiver: TCP connect, and its upgrade
  std::chrono::steady_clock::duration attempt = std::chrono::seconds(10);         // sender: upgrade, handshake and proof
  std::chrono::steady_clock::duration accept_window = std::chrono::seconds(120);  // sender: from the offer to a proven connection
  std::chrono::steady_clock::duration end_report = std::chrono::seconds(1);       // receiver: room for ReceiveEnded
  network::secure::ChannelTimeouts channel;                  // handshake, send, receive
};

// Puts the file.offer on the peer's control session, waiting while its queue
// is full; false when the session has ended. The controller wraps the
// session's command sender in it.
using OfferSink = std::function<runtime::Task<bool>(protocol::Body)>;

struct ServeArgs {
  database::SharedIdentity identity;
  std::string peer_id;                  // the device the handshake must prove
  OfferSink send_offer;
  boost::asio::ip::address peer_address;  // only connections from here are served
  runtime::CancellationToken session_token;  // child of the peer's session token
  std::shared_ptr<const OutgoingSelection> selection;
  TransferTimeouts timeouts{};
  // Called with the listener's port once it is bound (tests use it).
  std::function<void(std::uint16_t)> on_listening{};
};

// Offers the selection and streams it to the first connection that proves
// the offer. 255 on success and when `session_token` is cancelled (a rejected
// or cancelled offer is no failure); otherwise the UserErrorKind that ended it.
runtime::Task<std::uint8_t> serve_file_transfer(ServeArgs args);

struct ReceiveArgs {
  database::SharedIdentity identity;
  std::string peer_id;     // the offering device
  std::string generation;  // session generation the offer arrived in
  protocol::Body::FileOffer offer;
  boost::asio::ip::address peer_address;  // of the peer's control connection
  std::string paste_cache;
  runtime::CancellationToken receive_token;  // child of the peer's session token
  runtime::Sender<TransferEvent> events;
  std::uint64_t epoch = 0;
  runtime::BlockingPool* pool = nullptr;  // file creation and staging; null runs them inline
  TransferTimeouts timeouts{};
  // Flushes a received file's data to disk; null: fdatasync. Tests watch or
  // hold the flushes through it.
  std::function<bool(int fd, std::size_t index)> flush_file{};
};

// The receive itself: 255 or the UserErrorKind that ended it. Sends
// TransferEvent::ReceiveReady and waits for its reply.
runtime::Task<std::uint8_t> receive_file_transfer(ReceiveArgs& args);

// Races the receive against its token (cancellation gives 9) and reports
// TransferEvent::ReceiveEnded, waiting at most timeouts.end_report for room.
runtime::Task<void> run_receive_task(ReceiveArgs args);

}  // namespace files::transport
