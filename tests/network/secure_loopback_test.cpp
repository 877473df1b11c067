// The secure channel over real loopback sockets: both roles, the pairing code,
// the message sizes, and every failure the channel reports.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include "loopback_support.hpp"
#include "network/secure.hpp"

namespace network::secure {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::Loopback;
using testing::make_identity;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Short handshake and receive limits bound how long failure cases such as silence or two
// responders take to end.
const ChannelTimeouts kFast{.handshake = 600ms, .send = 2s, .receive = 600ms};

// Both helpers take their bytes from the named prologue constants. Ends disagree only where a test
// gives one side files().
std::span<const std::uint8_t> control() { return bytes_of(CONTROL_PROLOGUE); }
std::span<const std::uint8_t> files() { return bytes_of(FILES_PROLOGUE); }

// Upgrade and handshake one end; `path` present makes it the client.
asio::awaitable<Result<SecureChannel>> open_end(tcp::socket s, const database::DeviceIdentity& id,
                                                std::span<const std::uint8_t> prologue, bool initiator,
                                                bool client, ChannelTimeouts t = kFast) {
  // (No co_await inside ?: here: runtime/await_safety.hpp.)
  Result<WebSocket> ws = fail(UserErrorKind::Network);
  // The client performs the upgrade on CONTROL_PATH and the server accepts it. Both steps are
  // limited by the handshake timeout.
  if (client) {
    ws = co_await connect_websocket(std::move(s), CONTROL_PATH, t.handshake);
  } else {
    ws = co_await accept_websocket(std::move(s), t.handshake);
  }
  // A failed upgrade is reported with its own error kind before any Noise message is exchanged.
  if (!ws) co_return fail(ws.error());
  // Whether a side initiates Noise is independent of whether it is the WebSocket client, so the
  // tables can set the two roles freely.
  co_return co_await noise_handshake_within(std::move(*ws), id, prologue, initiator, t);
}

// Maps success to nullopt and failure to its error kind, so outcomes compare directly against
// optional expectations.
std::optional<UserErrorKind> error_of(const auto& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(PairingCode, DigitsFromTheFirstFourDigestBytes) {
  // Unrelated hashes give six digits each, and the same hash the same code.
  for (int seed = 0; seed < 50; ++seed) {
    std::array<std::uint8_t, 32> h{};
    h[0] = static_cast<std::uint8_t>(seed);
    const auto code = pairing_code(h);
    ASSERT_EQ(code.size(), 6u);
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }));
    EXPECT_EQ(code, pairing_code(h));
  }
  // Reference: SHA-256(label || 32 zero bytes), first four bytes big-endian mod 1e6.
  std::array<std::uint8_t, 32> zero{};
  const auto d = noise::sha256({bytes_of(PAIRING_CODE_LABEL), zero});
  // Byte 0 is the most significant. Each shifted byte promotes to int and stays below 2^32, so the
  // value is exact.
  const std::uint32_t n = (std::uint32_t(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
  char expected[7];
  // %06u keeps leading zeros, so 42 becomes "000042" and the code is always six characters.
  std::snprintf(expected, sizeof expected, "%06u", n % 1000000u);
  EXPECT_EQ(pairing_code(zero), expected);
}

// Equal codes from two independently running ends show the code comes from state both sides of the
// handshake share.
TEST(SecureChannelLoopback, BothRolesAgreeOnIdsAndCodeAndCarryMessagesBothWays) {
  const auto a = make_identity("Alpha"), b = make_identity("Beta");
  Loopback net;
  std::optional<SecureChannel> server_ch, client_ch;
  std::string server_code, client_code, server_peer, client_peer;
  std::vector<std::size_t> sizes_seen_by_server;
  net.run(
      [&](tcp::socket s) -> asio::awaitable<void> {
        auto ch = co_await open_end(std::move(s), b, control(), false, false);
        EXPECT_TRUE(ch);
        if (!ch) co_return;
        server_code = ch->pairing_code();
        server_peer = ch->peer_id();
        EXPECT_EQ(ch->remote_static(), a.public_key);
        // Sizes 0, 1 and MAX_PLAINTEXT cover the empty message, the smallest payload and the
        // limit. Each message is filled with its size's low byte, so a swapped or truncated
        // message shows.
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, MAX_PLAINTEXT}) {
          auto m = co_await recv_encrypted(*ch);
          EXPECT_TRUE(m);
          if (!m) co_return;
          sizes_seen_by_server.push_back(m->size());
          EXPECT_TRUE(std::all_of(m->begin(), m->end(), [&](std::uint8_t v) { return v == (size & 0xff); }));
        }
        const auto pong = co_await send_encrypted(*ch, bytes_of("pong"));
        EXPECT_TRUE(pong);
        // The client confirms before this side hangs up (a send whose bytes
        // went out can still be reported failed when the peer closes at once).
        auto bye = co_await recv_encrypted(*ch);
        EXPECT_TRUE(bye);
      },
      [&](tcp::socket s) -> asio::awaitable<void> {
        auto ch = co_await open_end(std::move(s), a, control(), true, true);
        EXPECT_TRUE(ch);
        if (!ch) co_return;
        client_code = ch->pairing_code();
        client_peer = ch->peer_id();
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, MAX_PLAINTEXT}) {
          std::vector<std::uint8_t> msg(size, static_cast<std::uint8_t>(size & 0xff));
          const auto sent = co_await send_encrypted(*ch, msg);
          EXPECT_TRUE(sent);
        }
        auto reply = co_await recv_encrypted(*ch);
        EXPECT_TRUE(reply);
        if (reply) {
          EXPECT_EQ(std::string(reply->begin(), reply->end()), "pong");
        }
        const auto bye = co_await send_encrypted(*ch, bytes_of("bye"));
        EXPECT_TRUE(bye);
        // Once the server coroutine returns, its channel and connection go, so this pending
        // receive ends as Network.
        auto end = co_await recv_encrypted(*ch);
        EXPECT_EQ(error_of(end), UserErrorKind::Network);
      });
  EXPECT_EQ(server_peer, a.device_id);
  EXPECT_EQ(client_peer, b.device_id);
  EXPECT_EQ(server_code, client_code);
  EXPECT_EQ(server_code.size(), 6u);
  EXPECT_EQ(sizes_seen_by_server, (std::vector<std::size_t>{0, 1, MAX_PLAINTEXT}));
}

// Fresh ephemeral keys on every run should make the codes differ even between the same two
// identities.
TEST(SecureChannelLoopback, TwoHandshakesBetweenTheSameDevicesGiveUnrelatedCodes) {
  const auto a = make_identity("Alpha"), b = make_identity("Beta");
  std::set<std::string> codes;
  for (int i = 0; i < 3; ++i) {
    Loopback net;
    net.run(
        [&](tcp::socket s) -> asio::awaitable<void> {
          auto ch = co_await open_end(std::move(s), b, control(), false, false);
          EXPECT_TRUE(ch) << "kind " << static_cast<int>(ch.error());
          if (!ch) co_return;
          codes.insert(ch->pairing_code());
          // Hang up only after the client has: a write whose bytes went out
          // can still be reported failed when the peer closes right after.
          (void)co_await recv_encrypted(*ch);
        },
        [&](tcp::socket s) -> asio::awaitable<void> {
          auto ch = co_await open_end(std::move(s), a, control(), true, true);
          EXPECT_TRUE(ch) << "kind " << static_cast<int>(ch.error());
        });
  }
  // Three random handshakes colliding on a six-digit code is a one in 10^11 event.
  EXPECT_EQ(codes.size(), 3u);
}

// A peer that speaks WebSocket and Noise by hand, so it can misbehave.
struct RawPeer {
  websocket::stream<tcp::socket> ws;
  std::optional<noise::TransportState> transport;

  // Binary frames, no automatic fragmentation so each write goes out as a single frame, and a 1
  // MiB read limit.
  explicit RawPeer(tcp::socket s) : ws(std::move(s)) {
    ws.binary(true);
    ws.auto_fragment(false);
    ws.read_message_max(1 << 20);
  }

  // Writes or reads by is_my_turn, so the same three-step loop serves either role. Any failure
  // returns false and leaves transport empty.
  asio::awaitable<bool> handshake(const database::DeviceIdentity& id, bool initiator) {
    auto hs = noise::HandshakeState::create(initiator ? noise::Role::Initiator : noise::Role::Responder,
                                            bytes_of(CONTROL_PROLOGUE), id.private_key.span());
    if (!hs) co_return false;
    std::vector<std::uint8_t> buf(1024), payload(1024);
    for (int n = 0; n < 3; ++n) {
      if (hs->is_my_turn()) {
        auto len = hs->write_message({}, buf);
        if (!len) co_return false;
        co_await ws.async_write(asio::buffer(buf.data(), *len), asio::use_awaitable);
      } else {
        beast::flat_buffer in;
        co_await ws.async_read(in, asio::use_awaitable);
        auto d = in.cdata();
        if (!hs->read_message(std::span(static_cast<const std::uint8_t*>(d.data()), d.size()), payload)) co_return false;
      }
    }
    auto t = hs->into_transport();
    if (!t) co_return false;
    transport.emplace(std::move(*t));
    co_return true;
  }

  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext) {
    // Leaves 16 bytes for the tag. Only valid after handshake has filled transport.
    std::vector<std::uint8_t> out(plaintext.size() + 16);
    auto n = transport->encrypt(plaintext, out);
    EXPECT_TRUE(n);
    out.resize(*n);
    return out;
  }

  // Sends one binary message; the other end may already have hung up.
  asio::awaitable<void> send_binary(std::span<const std::uint8_t> bytes) {
    ws.binary(true);
    // as_tuple turns a write error into a value, so sending to a peer that already hung up does
    // not throw out of the coroutine.
    co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  }
};

// What one misbehaving peer does after the WebSocket upgrade (and, when
// `noise` is set, after completing the handshake as initiator).
struct Misbehaviour {
  const char* name;
  // When set, the raw peer completes the Noise handshake as initiator and sends one good message
  // before act runs.
  bool noise;
  std::function<asio::awaitable<void>(RawPeer&)> act;
  // The kind the server's handshake must report when noise is false, or its second receive when
  // noise is true.
  UserErrorKind expected;
};

asio::awaitable<void> hold_open(RawPeer& p) {
  // Keep reading until our channel closes the connection.
  beast::flat_buffer sink;
  boost::system::error_code ec;
  while (!ec) std::tie(ec, std::ignore) = co_await p.ws.async_read(sink, asio::as_tuple(asio::use_awaitable));
}

TEST(SecureChannelLoopback, FailureTableAgainstAHandWrittenPeer) {
  const auto us = make_identity("Us"), them = make_identity("Them");
  const std::vector<Misbehaviour> table = {
      {"1025-byte handshake message", false,
       [](RawPeer& p) -> asio::awaitable<void> {
         // A 1025-byte message while the handshake is still running is refused as Protocol.
         std::vector<std::uint8_t> big(1025, 7);
         co_await p.send_binary(big);
         co_await hold_open(p);
       },
       UserErrorKind::Protocol},
      {"text message during the handshake", false,
       [](RawPeer& p) -> asio::awaitable<void> {
         // Text frames are refused as Protocol, whether they come during the handshake or after
         // it.
         p.ws.text(true);
         co_await p.ws.async_write(asio::buffer(std::string(32, 'x')), asio::use_awaitable);
         co_await hold_open(p);
       },
       UserErrorKind::Protocol},
      {"connection dropped during the handshake", false,
       [](RawPeer& p) -> asio::awaitable<void> {
         // Closing the TCP socket directly sends no WebSocket close frame, so the channel sees a
         // plain network failure.
         beast::get_lowest_layer(p.ws).close();
         co_return;
       },
       UserErrorKind::Network},
      {"text message", true,
       [](RawPeer& p) -> asio::awaitable<void> {
         p.ws.text(true);
         co_await p.ws.async_write(asio::buffer(std::string("{}")), asio::use_awaitable);
         co_await hold_open(p);
       },
       UserErrorKind::Protocol},
      {"ping", true,
       [](RawPeer& p) -> asio::awaitable<void> {
         // Control frames after the handshake count as Protocol errors, not as keep-alives.
         co_await p.ws.async_ping({}, asio::use_awaitable);
         co_await hold_open(p);
       },
       UserErrorKind::Protocol},
      {"pong", true,
       [](RawPeer& p) -> asio::awaitable<void> {
         co_await p.ws.async_pong({}, asio::use_awaitable);
         co_await hold_open(p);
       },
       UserErrorKind::Protocol},
      {"close", true,
       [](RawPeer& p) -> asio::awaitable<void> {
         // A WebSocket close from the peer is Protocol, unlike a dropped socket, which is Network.
         co_await p.ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
         co_await hold_open(p);
       },
       UserErrorKind::Protocol},
      {"65,536-byte message", true,
       [](RawPeer& p) -> asio::awaitable<void> {
         // One byte over the 65,535-byte largest frame the plaintext-limit test sees; this row
         // expects Network.
         std::vector<std::uint8_t> big(65536, 1);
         co_await p.send_binary(big);
         co_await hold_open(p);
       },
       UserErrorKind::Network},
      {"one flipped bit", true,
       [](RawPeer& p) -> asio::awaitable<void> {
         auto ct = p.seal(bytes_of("hello"));
         // Byte 3 falls inside the 21-byte ciphertext, which is "hello" plus its tag, so
         // authentication fails.
         ct[3] ^= 0x10;
         co_await p.send_binary(ct);
         co_await hold_open(p);
       },
       UserErrorKind::Identity},
      {"ciphertext shorter than the tag", true,
       [](RawPeer& p) -> asio::awaitable<void> {
         // 15 bytes cannot hold a tag, so decryption fails as Identity.
         std::vector<std::uint8_t> ct(15, 0);
         co_await p.send_binary(ct);
         co_await hold_open(p);
       },
       UserErrorKind::Identity},
      {"dropped connection", true,
       [](RawPeer& p) -> asio::awaitable<void> {
         beast::get_lowest_layer(p.ws).close();
         co_return;
       },
       UserErrorKind::Network},
      {"silence", true, [](RawPeer& p) -> asio::awaitable<void> { co_await hold_open(p); }, UserErrorKind::Network},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // A fresh Loopback per row keeps the rows from affecting each other.
    Loopback net;
    std::optional<UserErrorKind> result;
    bool received_first = false;
    net.run(
        [&](tcp::socket s) -> asio::awaitable<void> {
          auto ch = co_await open_end(std::move(s), us, control(), false, false);
          // Rows without noise expect the handshake itself to fail, and their result is taken
          // here.
          if (!ch) {
            result = ch.error();
            co_return;
          }
          EXPECT_TRUE(row.noise) << "handshake should have failed";
          // The first receive must deliver the good message sent before the fault. The second
          // receive reports the fault.
          auto first = co_await recv_encrypted(*ch);
          EXPECT_TRUE(first);
          received_first = first && std::string(first->begin(), first->end()) == "first";
          auto r = co_await recv_encrypted(*ch);
          result = error_of(r);
        },
        [&](tcp::socket s) -> asio::awaitable<void> {
          RawPeer peer(std::move(s));
          // The raw peer is always the WebSocket client and, for noise rows, the Noise initiator,
          // matching the server's open_end(..., false, false).
          co_await peer.ws.async_handshake(std::string(PLACEHOLDER_HOST), std::string(CONTROL_PATH),
                                           asio::use_awaitable);
          if (row.noise) {
            EXPECT_TRUE(co_await peer.handshake(them, true));
            // One good message first: what arrived before the fault is delivered.
            co_await peer.send_binary(peer.seal(bytes_of("first")));
          }
          co_await row.act(peer);
        });
    EXPECT_EQ(result, row.expected);
    if (row.noise) {
      EXPECT_TRUE(received_first);
    }
  }
}

TEST(SecureChannelLoopback, ReplayedCiphertextIsRefused) {
  const auto us = make_identity("Us"), them = make_identity("Them");
  Loopback net;
  std::optional<UserErrorKind> second;
  net.run(
      [&](tcp::socket s) -> asio::awaitable<void> {
        auto ch = co_await open_end(std::move(s), us, control(), false, false);
        EXPECT_TRUE(ch);
        if (!ch) co_return;
        EXPECT_TRUE(co_await recv_encrypted(*ch));
        second = error_of(co_await recv_encrypted(*ch));
      },
      [&](tcp::socket s) -> asio::awaitable<void> {
        RawPeer peer(std::move(s));
        co_await peer.ws.async_handshake(std::string(PLACEHOLDER_HOST), "/control", asio::use_awaitable);
        EXPECT_TRUE(co_await peer.handshake(them, true));
        auto ct = peer.seal(bytes_of("once"));
        co_await peer.send_binary(ct);
        // The identical ciphertext is sent twice. The receiver's counter has already moved on, so
        // the copy fails authentication as Identity.
        co_await peer.send_binary(ct);
        co_await hold_open(peer);
      });
  EXPECT_EQ(second, UserErrorKind::Identity);
}

struct HandshakeCase {
  const char* name;
  bool server_initiator, client_initiator;
  bool files_prologue_on_client;
  bool same_identity;
  // nullopt would mean that side is expected to succeed.
  std::optional<UserErrorKind> server_expected, client_expected;
};

TEST(SecureChannelLoopback, HandshakeFailureTable) {
  // With the wrong prologue, the client initiator rejects message 1 as Identity and hangs up, so
  // the waiting server sees Network. With two responders, both wait to read and both end as
  // Network.
  const std::vector<HandshakeCase> table = {
      {"wrong prologue", false, true, true, false, UserErrorKind::Network, UserErrorKind::Identity},
      {"both initiators", true, true, false, false, UserErrorKind::Identity, UserErrorKind::Identity},
      {"both responders", false, false, false, false, UserErrorKind::Network, UserErrorKind::Network},
      {"peer presents our own static key", false, true, false, true, UserErrorKind::Identity,
       UserErrorKind::Identity},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const auto a = make_identity("A"), b = make_identity("B");
    // The same_identity row gives the client the server's own identity b, so each side sees its
    // own static key as the peer's.
    const auto& client_id = row.same_identity ? b : a;
    Loopback net;
    std::optional<UserErrorKind> server_result, client_result;
    bool server_done = false, client_done = false;
    net.run(
        [&](tcp::socket s) -> asio::awaitable<void> {
          auto ch = co_await open_end(std::move(s), b, control(), row.server_initiator, false);
          server_result = error_of(ch);
          server_done = true;
        },
        [&](tcp::socket s) -> asio::awaitable<void> {
          auto ch = co_await open_end(std::move(s), client_id, row.files_prologue_on_client ? files() : control(),
                                      row.client_initiator, true);
          client_result = error_of(ch);
          client_done = true;
        });
    // Both flags show that each side returned rather than being left waiting.
    EXPECT_TRUE(server_done && client_done);
    EXPECT_EQ(server_result, row.server_expected);
    EXPECT_EQ(client_result, row.client_expected);
  }
}

TEST(SecureChannelLoopback, PlaintextLimitAndWireSizes) {
  const auto a = make_identity("A"), b = make_identity("B");
  Loopback net;
  std::vector<std::size_t> wire_sizes;
  std::optional<UserErrorKind> too_big;
  net.run(
      [&](tcp::socket s) -> asio::awaitable<void> {
        // The server takes the raw WebSocket messages to see their sizes.
        auto ws = co_await accept_websocket(std::move(s), 2s);
        EXPECT_TRUE(ws);
        if (!ws) co_return;
        auto hs = noise::HandshakeState::create(noise::Role::Responder, control(), b.private_key.span());
        std::vector<std::uint8_t> payload(1024), out(1024);
        for (int n = 0; n < 3; ++n) {
          // The server is the responder, so it writes message 1 and reads messages 0 and 2.
          if (n == 1) {
            auto len = hs->write_message({}, out);
            EXPECT_TRUE(co_await ws->send(std::span(out).first(*len), 2s));
            wire_sizes.push_back(*len);
          } else {
            auto m = co_await ws->receive(1024, 2s);
            EXPECT_TRUE(m);
            if (!m) co_return;
            wire_sizes.push_back(m->size());
            EXPECT_TRUE(hs->read_message(*m, payload));
          }
        }
        for (int i = 0; i < 3; ++i) {
          // Reads up to MAX_FRAME so a maximal ciphertext fits.
          auto m = co_await ws->receive(MAX_FRAME, 2s);
          EXPECT_TRUE(m);
          if (!m) co_return;
          wire_sizes.push_back(m->size());
        }
      },
      [&](tcp::socket s) -> asio::awaitable<void> {
        auto ch = co_await open_end(std::move(s), a, control(), true, true);
        EXPECT_TRUE(ch);
        if (!ch) co_return;
        std::vector<std::uint8_t> max(MAX_PLAINTEXT, 1), over(MAX_PLAINTEXT + 1, 1);
        EXPECT_TRUE(co_await send_encrypted(*ch, max));
        // The refused oversize send must leave the channel usable: the two sends after it still
        // reach the server, and nothing is written for it.
        too_big = error_of(co_await send_encrypted(*ch, over));
        EXPECT_TRUE(co_await send_encrypted(*ch, {}));
        EXPECT_TRUE(co_await send_encrypted(*ch, bytes_of("x")));
      });
  // Handshake 32, 96, 64; then 65,535 for the largest plaintext, nothing for
  // the refused one, 16 for the empty one and 17 for one byte.
  EXPECT_EQ(wire_sizes, (std::vector<std::size_t>{32, 96, 64, 65535, 16, 17}));
  EXPECT_EQ(too_big, UserErrorKind::Protocol);
}

TEST(SecureChannelLoopback, AbandonedReceiveLosesNothing) {
  // A receive that loses a race against a timer leaves the message for the
  // next receive.
  const auto a = make_identity("A"), b = make_identity("B");
  Loopback net;
  std::vector<std::string> got;
  net.run(
      [&](tcp::socket s) -> asio::awaitable<void> {
        auto ch = co_await open_end(std::move(s), b, control(), false, false);
        EXPECT_TRUE(ch);
        if (!ch) co_return;
        using namespace boost::asio::experimental::awaitable_operators;
        for (int round = 0; round < 40 && got.size() < 20; ++round) {
          // Timer lengths cycle through 0, 50, 100 and 150 microseconds, so some receives win the
          // race and some lose.
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50 * (round % 4)));
          // operator|| cancels whichever operation loses. A cancelled recv_encrypted must leave a
          // partly read message for the next call.
          auto r = co_await (recv_encrypted(*ch) || t.async_wait(asio::use_awaitable));
          if (r.index() == 0) {
            auto& m = std::get<0>(r);
            EXPECT_TRUE(m);
            if (!m) co_return;
            got.emplace_back(m->begin(), m->end());
          }
        }
        // Whatever the race loop did not collect is read without a timer.
        while (got.size() < 20) {
          auto m = co_await recv_encrypted(*ch);
          EXPECT_TRUE(m);
          if (!m) co_return;
          got.emplace_back(m->begin(), m->end());
        }
      },
      [&](tcp::socket s) -> asio::awaitable<void> {
        auto ch = co_await open_end(std::move(s), a, control(), true, true);
        EXPECT_TRUE(ch);
        if (!ch) co_return;
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(co_await send_encrypted(*ch, bytes_of(std::to_string(i))));
        // Waiting here keeps the client connected until the server has read all 20 messages and
        // closed.
        auto end = co_await recv_encrypted(*ch);  // until the server closes
        (void)end;
      });
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(SecureChannelLoopback, SendsAreBoundedOneByOneAndAPeerThatStopsReadingEndsTheSend) {
  const auto a = make_identity("A"), b = make_identity("B");
  // A 300 ms send timeout with 30 ms pauses: the 30 paced sends span about 900 ms, three timeouts,
  // yet each send is timed on its own.
  const ChannelTimeouts short_send{.handshake = 2s, .send = 300ms, .receive = 5s};
  constexpr int kPaced = 30;
  Loopback net;
  int received = 0;
  int paced_sent = 0;
  std::optional<UserErrorKind> flood_error;
  std::chrono::steady_clock::duration flood_time{};
  bool client_done = false;
  net.run(
      [&](tcp::socket s) -> asio::awaitable<void> {
        auto ch = co_await open_end(std::move(s), b, control(), false, false, short_send);
        EXPECT_TRUE(ch);
        if (!ch) co_return;
        while (received < kPaced) {
          auto m = co_await recv_encrypted(*ch);
          EXPECT_TRUE(m);
          if (!m) co_return;
          ++received;
        }
        // Stops reading, for far longer than the peer's send timeout.
        const auto until = std::chrono::steady_clock::now() + 5s;
        // Reads nothing and idles in 20 ms steps until the client finishes or 5 s pass.
        while (!client_done && std::chrono::steady_clock::now() < until) {
          asio::steady_timer idle(co_await asio::this_coro::executor, 20ms);
          co_await idle.async_wait(asio::use_awaitable);
        }
      },
      [&](tcp::socket s) -> asio::awaitable<void> {
        auto ch = co_await open_end(std::move(s), a, control(), true, true, short_send);
        EXPECT_TRUE(ch);
        if (!ch) co_return;
        // Paced sends over about three send timeouts: each is timed on its
        // own, so none of them fails.
        for (int i = 0; i < kPaced; ++i) {
          if (co_await send_encrypted(*ch, bytes_of("tick"))) ++paced_sent;
          asio::steady_timer pause(co_await asio::this_coro::executor, 30ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        // Then a flood the peer does not read: once the buffers are full a
        // send waits, and its timeout ends it.
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> big(MAX_PLAINTEXT, 7);
        // 10,000 maximal messages is far more than the socket buffers can hold, so a send ends the
        // loop by timing out.
        for (int i = 0; i < 10'000; ++i) {
          auto sent = co_await send_encrypted(*ch, big);
          if (!sent) {
            flood_error = sent.error();
            break;
          }
        }
        flood_time = std::chrono::steady_clock::now() - start;
        // The connection is closed: later sends fail at once.
        EXPECT_FALSE(co_await send_encrypted(*ch, bytes_of("late")));
        client_done = true;
      });
  EXPECT_EQ(paced_sent, kPaced);
  EXPECT_EQ(received, kPaced);
  EXPECT_EQ(flood_error, UserErrorKind::Network);
  EXPECT_LT(flood_time, 4s);  // the timeout, not the peer's hang-up after 5 s, ended it
}

}  // namespace
}  // namespace network::secure
