// The secure channel over an in-memory stream that fails its Nth read or
// write: every step of the upgrade, the handshake and a message exchange is
// made to fail in turn, on either end, and each run must end with the right
// error on both ends, without a crash, a hang or a connection left alive.
// No sockets and no deadlines take part: the deadlines are an hour long.
#include <boost/asio.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "loopback_support.hpp"
#include "network/detail/connection_impl.hpp"
#include "network/detail/connection_io.hpp"
#include "network/detail/connection_upgrade.hpp"
#include "network/secure.hpp"

namespace network::secure {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::make_identity;
namespace asio = boost::asio;
namespace beast = boost::beast;
using TestStream = beast::test::stream;

const ChannelTimeouts kHour{.handshake = 1h, .send = 1h, .receive = 1h};

enum class Phase { Upgrade, Handshake, Exchange, Done };

const char* name_of(Phase p) {
  switch (p) {
    case Phase::Upgrade:
      return "upgrade";
    case Phase::Handshake:
      return "handshake";
    case Phase::Exchange:
      return "exchange";
    case Phase::Done:
      return "done";
  }
  return "?";
}

std::optional<UserErrorKind> error_of(const auto& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Upgrades and completes the handshake as `id` on one end of a stream; the
// channel, or nothing after a failure (already reported).
template <class Identity>
asio::awaitable<std::optional<SecureChannel>> open_channel(TestStream stream, const Identity& id, bool client) {
  Result<WebSocket> ws = fail(UserErrorKind::Network);
  if (client)
    ws = co_await detail::connect_websocket_over(std::move(stream), CONTROL_PATH, kHour.handshake);
  else
    ws = co_await detail::accept_websocket_over(std::move(stream), kHour.handshake);
  EXPECT_TRUE(ws);
  if (!ws) co_return std::nullopt;
  auto ch = co_await noise_handshake_within(std::move(*ws), id, bytes_of(CONTROL_PROLOGUE), client, kHour);
  EXPECT_TRUE(ch);
  if (!ch) co_return std::nullopt;
  co_return std::move(*ch);
}

struct Outcome {
  Phase phase = Phase::Upgrade;
  std::optional<UserErrorKind> error;
  std::weak_ptr<WebSocket::Impl> connection;  // for the leak check
};

// One end: upgrade, handshake, then the exchange. The client sends two
// messages and reads one reply; the server reads two and replies.
asio::awaitable<Outcome> run_end(TestStream stream, const database::DeviceIdentity& id, bool client) {
  Outcome out;
  Result<WebSocket> ws = fail(UserErrorKind::Network);
  if (client) {
    ws = co_await detail::connect_websocket_over(std::move(stream), CONTROL_PATH, kHour.handshake);
  } else {
    ws = co_await detail::accept_websocket_over(std::move(stream), kHour.handshake);
  }
  if (!ws) {
    out.error = ws.error();
    co_return out;
  }
  out.connection = detail::impl_of(*ws);
  out.phase = Phase::Handshake;
  auto ch = co_await noise_handshake_within(std::move(*ws), id, bytes_of(CONTROL_PROLOGUE), client, kHour);
  if (!ch) {
    out.error = ch.error();
    co_return out;
  }
  out.phase = Phase::Exchange;
  const std::vector<std::uint8_t> big(3000, 0x5a);
  if (client) {
    for (auto message : {bytes_of("one"), std::span<const std::uint8_t>(big)}) {
      if (auto r = co_await send_encrypted(*ch, message); !r) {
        out.error = r.error();
        co_return out;
      }
    }
    auto reply = co_await recv_encrypted(*ch);
    if (!reply) {
      out.error = reply.error();
      co_return out;
    }
    EXPECT_EQ(std::string(reply->begin(), reply->end()), "three");
  } else {
    for (std::size_t size : {std::size_t{3}, big.size()}) {
      auto got = co_await recv_encrypted(*ch);
      if (!got) {
        out.error = got.error();
        co_return out;
      }
      EXPECT_EQ(got->size(), size);
    }
    if (auto r = co_await send_encrypted(*ch, bytes_of("three")); !r) {
      out.error = r.error();
      co_return out;
    }
  }
  out.phase = Phase::Done;
  co_return out;
}

struct PairRun {
  Outcome client, server;
};

// Runs both ends to their ends on one thread; the client's stream fails its
// `client_fail`th operation (0: never), the server's its `server_fail`th.
PairRun run_pair(std::size_t client_fail, std::size_t server_fail, std::size_t chunk) {
  const auto a = make_identity("Client"), b = make_identity("Server");
  asio::io_context io;
  beast::test::fail_count client_count(client_fail == 0 ? std::size_t(-1) : client_fail);
  beast::test::fail_count server_count(server_fail == 0 ? std::size_t(-1) : server_fail);
  TestStream client_stream(io, client_count);
  TestStream server_stream(io, server_count);
  client_stream.connect(server_stream);
  // Small reads and writes make every message take several operations.
  for (auto* s : {&client_stream, &server_stream}) {
    s->read_size(chunk);
    s->write_size(chunk);
  }
  PairRun run;
  int finished = 0;
  auto on_end = [&](Outcome& into) {
    return [&](std::exception_ptr e, Outcome o) {
      if (e) ADD_FAILURE() << "an end threw";
      into = std::move(o);
      ++finished;
    };
  };
  asio::co_spawn(io, run_end(std::move(server_stream), b, false), on_end(run.server));
  asio::co_spawn(io, run_end(std::move(client_stream), a, true), on_end(run.client));
  // Only a hang guard: a correct run finishes on its own.
  asio::steady_timer guard(io, 60s);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      ADD_FAILURE() << "the run did not finish";
      io.stop();
    }
  });
  while (finished < 2 && !io.stopped()) io.run_one();
  guard.cancel();
  io.run();  // closes and readers wind down
  return run;
}

struct Row {
  const char* name;
  bool client_fails;
  std::size_t chunk;
};

class FailingStream : public ::testing::TestWithParam<Row> {};

TEST_P(FailingStream, EveryOperationFailsInTurnAndBothEndsReportNetwork) {
  const Row row = GetParam();
  std::set<Phase> failed_in;
  std::size_t n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 2000u) << "the walk never reached a run without a failure";
    const PairRun run = row.client_fails ? run_pair(n, 0, row.chunk) : run_pair(0, n, row.chunk);
    const Outcome& failing = row.client_fails ? run.client : run.server;
    const Outcome& other = row.client_fails ? run.server : run.client;
    SCOPED_TRACE(::testing::Message() << row.name << " operation " << n << " failing end in "
                                      << name_of(failing.phase) << ", other end in " << name_of(other.phase));
    // Nothing outlives the run.
    EXPECT_TRUE(failing.connection.expired());
    EXPECT_TRUE(other.connection.expired());
    if (failing.phase == Phase::Done) {
      // Past the last operation: a run that nothing disturbed.
      EXPECT_EQ(other.phase, Phase::Done);
      EXPECT_FALSE(failing.error);
      EXPECT_FALSE(other.error);
      break;
    }
    failed_in.insert(failing.phase);
    // A broken stream is a transport failure on the end that saw it, and the
    // connection it closes is one for the other end; the other end can have
    // finished first only when the failure came after its last step.
    EXPECT_EQ(failing.error, UserErrorKind::Network);
    if (other.phase != Phase::Done) {
      EXPECT_EQ(other.error, UserErrorKind::Network);
    }
  }
  // The walk passed through every part of the connection's life.
  EXPECT_EQ(failed_in, (std::set<Phase>{Phase::Upgrade, Phase::Handshake, Phase::Exchange}));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, FailingStream,
    ::testing::Values(Row{"client, whole writes", true, 1 << 20}, Row{"server, whole writes", false, 1 << 20},
                      Row{"client, 7-byte pieces", true, 7}, Row{"server, 7-byte pieces", false, 7}),
    [](const auto& info) { return std::string(info.param.client_fails ? "Client" : "Server") +
                                  (info.param.chunk == 7 ? "InPieces" : "Whole"); });

TEST(ReceiveCipher, WhileLentTheChannelOpensNothingAndConsumesNothing) {
  const auto a = make_identity("A"), b = make_identity("B");
  asio::io_context io;
  TestStream client_stream(io), server_stream(io);
  client_stream.connect(server_stream);
  std::optional<UserErrorKind> while_lent;
  std::vector<std::string> opened;
  bool done = false;
  auto server = [&](TestStream s) -> asio::awaitable<void> {
    auto ch = co_await open_channel(std::move(s), b, false);
    if (!ch) co_return;
    {
      ReceiveCipherLoan loan(*ch);
      auto refused = co_await recv_encrypted(*ch);
      while_lent = refused ? std::nullopt : std::optional(refused.error());
      auto polled = try_recv_encrypted(*ch);
      EXPECT_TRUE(polled && !*polled && polled->error() == UserErrorKind::State);
      // The holder of the loan opens the first message.
      auto sealed = co_await recv_sealed(*ch);
      EXPECT_TRUE(sealed);
      if (!sealed) co_return;
      auto first = loan.open(*sealed);
      EXPECT_TRUE(first);
      if (first) opened.emplace_back(first->begin(), first->end());
    }
    // Back with the channel, which opens the second in turn.
    auto second = co_await recv_encrypted(*ch);
    EXPECT_TRUE(second);
    if (second) opened.emplace_back(second->begin(), second->end());
    done = true;
  };
  auto client = [&](TestStream s) -> asio::awaitable<void> {
    auto ch = co_await open_channel(std::move(s), a, true);
    if (!ch) co_return;
    EXPECT_TRUE(co_await send_encrypted(*ch, bytes_of("first")));
    EXPECT_TRUE(co_await send_encrypted(*ch, bytes_of("second")));
    // Stays open until the server has read both and hung up.
    EXPECT_EQ(error_of(co_await recv_encrypted(*ch)), UserErrorKind::Network);
    EXPECT_TRUE(done);
  };
  asio::co_spawn(io, server(std::move(server_stream)), asio::detached);
  asio::co_spawn(io, client(std::move(client_stream)), asio::detached);
  io.run_for(60s);
  EXPECT_EQ(while_lent, UserErrorKind::State);
  EXPECT_EQ(opened, (std::vector<std::string>{"first", "second"}));
}

// The file channel opens its pieces where they lie; a piece that fails its
// tag leaves nothing of its unauthenticated plaintext behind.
TEST(ReceiveCipher, OpensInPlaceAndWipesAMessageThatFailsItsTag) {
  const auto a = make_identity("A"), b = make_identity("B");
  asio::io_context io;
  TestStream client_stream(io), server_stream(io);
  client_stream.connect(server_stream);
  std::string first;
  bool first_in_its_buffer = false;
  std::optional<UserErrorKind> second;
  bool second_wiped = false;
  auto server = [&](TestStream s) -> asio::awaitable<void> {
    auto ch = co_await open_channel(std::move(s), b, false);
    if (!ch) co_return;
    ReceiveCipherLoan loan(*ch);
    auto sealed = co_await recv_sealed(*ch);
    EXPECT_TRUE(sealed);
    if (!sealed) co_return;
    if (auto plain = loan.open_in_place(*sealed)) {
      first.assign(plain->begin(), plain->end());
      first_in_its_buffer = plain->data() == sealed->bytes().data();
    }
    auto tampered = co_await recv_sealed(*ch);
    EXPECT_TRUE(tampered);
    if (!tampered) co_return;
    auto refused = loan.open_in_place(*tampered);
    second = refused ? std::nullopt : std::optional(refused.error());
    const auto left = tampered->bytes();
    second_wiped = !left.empty() && std::all_of(left.begin(), left.end(), [](std::uint8_t x) { return x == 0; });
  };
  auto client = [&](TestStream s) -> asio::awaitable<void> {
    auto ch = co_await open_channel(std::move(s), a, true);
    if (!ch) co_return;
    EXPECT_TRUE(co_await send_encrypted(*ch, bytes_of("first piece")));
    std::vector<std::uint8_t> out(64);
    const auto text = bytes_of("second piece");
    auto n = seal_into(*ch, text, out);
    EXPECT_TRUE(n);
    if (!n) co_return;
    out[0] ^= 1;
    EXPECT_TRUE(co_await send_sealed(*ch, {out.data(), *n}));
    EXPECT_EQ(error_of(co_await recv_encrypted(*ch)), UserErrorKind::Network);
  };
  asio::co_spawn(io, server(std::move(server_stream)), asio::detached);
  asio::co_spawn(io, client(std::move(client_stream)), asio::detached);
  io.run_for(60s);
  EXPECT_EQ(first, "first piece");
  EXPECT_TRUE(first_in_its_buffer);
  EXPECT_EQ(second, UserErrorKind::Identity);
  EXPECT_TRUE(second_wiped);
}

}  // namespace
}  // namespace network::secure
