// One end of the secure control channel for interoperability tests with
// independent implementations. Prints what it learned as lines on stdout.
//
//   interop_peer serve            accept one connection on 127.0.0.1 (responder)
//   interop_peer connect <port>   dial 127.0.0.1:<port> (initiator)
//
// Lines: "ID <own device id>", "PORT <port>" (serve), "PEER <peer id>",
// "CODE <pairing code>", "GOT <text>" and finally "DONE" or "ERROR <kind>".
#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "database/device_id.hpp"
#include "database/identity.hpp"
#include "network/noise.hpp"
#include "network/secure.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace network;

namespace {

// A fresh key pair on each run gives a new device id each time; a key generation failure exits
// with 2, apart from the 1 used for channel errors.
database::DeviceIdentity make_identity() {
  auto kp = noise::generate_key_pair();
  if (!kp) std::exit(2);
  database::DeviceIdentity id;
  id.device_name = "Interop";
  id.public_key = kp->public_key;
  id.private_key = kp->private_key;
  id.device_id = secure::device_id_for_key(kp->public_key);
  return id;
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

// Upgrades the socket to a WebSocket, runs the Noise handshake over it, then trades one message;
// returns 0 after "DONE" or 1 after an "ERROR" line.
asio::awaitable<int> run(tcp::socket socket, const database::DeviceIdentity& id, bool initiator) {
  const secure::ChannelTimeouts timeouts{.handshake = std::chrono::seconds(10),
                                         .send = std::chrono::seconds(10),
                                         .receive = std::chrono::seconds(10)};
  // Starts as a Network failure and is replaced by whichever branch runs.
  Result<secure::WebSocket> ws = fail(UserErrorKind::Network);
  if (initiator) {
    ws = co_await secure::connect_websocket(std::move(socket), secure::CONTROL_PATH, timeouts.handshake);
  } else {
    ws = co_await secure::accept_websocket(std::move(socket), timeouts.handshake);
  }
  if (!ws) {
    say("ERROR websocket " + std::to_string(static_cast<int>(ws.error())));
    co_return 1;
  }
  // Both ends must pass the same prologue bytes for the handshake to succeed.
  const auto prologue = std::span(reinterpret_cast<const std::uint8_t*>(secure::CONTROL_PROLOGUE.data()),
                                  secure::CONTROL_PROLOGUE.size());
  auto ch = co_await secure::noise_handshake_within(std::move(*ws), id, prologue, initiator, timeouts);
  if (!ch) {
    say("ERROR handshake " + std::to_string(static_cast<int>(ch.error())));
    co_return 1;
  }
  say("PEER " + ch->peer_id());
  say("CODE " + ch->pairing_code());
  // The initiator speaks first; the responder echoes with a prefix.
  if (initiator) {
    const std::string hello = "hello from the initiator";
    auto sent = co_await secure::send_encrypted(*ch, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()),
                                                               hello.size()));
    if (!sent) {
      say("ERROR send");
      co_return 1;
    }
  }
  // Both roles receive once: the responder gets the hello, the initiator gets the echo.
  auto got = co_await secure::recv_encrypted(*ch);
  if (!got) {
    say("ERROR receive " + std::to_string(static_cast<int>(got.error())));
    co_return 1;
  }
  const std::string text(got->begin(), got->end());
  say("GOT " + text);
  if (!initiator) {
    const std::string reply = "echo: " + text;
    auto sent = co_await secure::send_encrypted(*ch, std::span(reinterpret_cast<const std::uint8_t*>(reply.data()),
                                                               reply.size()));
    if (!sent) {
      say("ERROR send");
      co_return 1;
    }
    // Wait for the peer to hang up, so the reply is surely delivered.
    (void)co_await secure::recv_encrypted(*ch);
  }
  say("DONE");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no mode there is nothing to do, so it exits with 2 before printing anything.
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const auto id = make_identity();
  say("ID " + id.device_id);
  asio::io_context io;
  // Stays 1 when the mode is unknown, "connect" has no port, the coroutine throws or the time
  // limit passes first.
  int status = 1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto strand = asio::make_strand(io);
        tcp::socket socket(strand);
        if (mode == "serve") {
          // Port 0 lets the system pick a free port, which is printed so the other end can dial
          // it.
          tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
          say("PORT " + std::to_string(acceptor.local_endpoint().port()));
          co_await acceptor.async_accept(socket, asio::use_awaitable);
          status = co_await run(std::move(socket), id, false);
        } else if (mode == "connect" && argc >= 3) {
          // A port that atoi cannot parse becomes 0.
          const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
          co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                        asio::use_awaitable);
          status = co_await run(std::move(socket), id, true);
        }
      },
      [](std::exception_ptr e) {
        if (e) say("ERROR exception");
      });
  // Caps the whole run at 60 seconds; whatever status run has set by then is the exit code.
  io.run_for(std::chrono::seconds(60));
  return status;
}
