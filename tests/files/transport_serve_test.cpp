// The file channel on loopback, sending side: the real sender against scripted
// receivers, and the real sender against the real receiver.
#include "transport_fixture.hpp"

namespace transport_test {
namespace {

TEST_F(Serve, StreamsTheSelectionToAProvenConnection) {
  std::string big(150'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_file(t / "sel/big.bin", big);
  write_file(t / "sel/sub/small.txt", "small");
  write_file(t / "sel/sub/empty", "");
  auto selection = select({"sel"});
  const auto& m = selection->manifest;

  auto r = serve_with(serve_args(selection), {[&] { return ScriptedReceiver{receiver, good_proof()}; }});
  EXPECT_EQ(r, 255);
  EXPECT_EQ(offer.event_id, m.event_id);
  EXPECT_EQ(offer.transfer_id, m.transfer_id);
  EXPECT_EQ(offer.file_count, 3u);
  EXPECT_EQ(offer.total_bytes, 150'005u);
  EXPECT_EQ(offer.token.size(), 64u);
  EXPECT_TRUE(files::is_sha256_hex(offer.token));

  // Frames: length, manifest, big in three pieces + digest, empty digest,
  // small + digest, end marker.
  auto json = protocol::serialize_manifest(m);
  std::vector<Bytes> expected{le32(static_cast<std::uint32_t>(json.size())), bytes(json),
                              bytes(big.substr(0, 61'440)), bytes(big.substr(61'440, 61'440)),
                              bytes(big.substr(122'880)), sha256(big), sha256(""), bytes("small"),
                              sha256("small"), bytes("selection.complete")};
  ASSERT_EQ(last_frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(last_frames[i], expected[i]) << i;
}

TEST_F(Serve, UnprovenConnectionsAreDroppedAndTheNextIsServed) {
  write_file(t / "only/a.txt", "a");
  auto selection = select({"only"});
  auto stranger = identity("Stranger");
  const std::string other_transfer = "0f8fad5b-d9cb-469f-a165-70867728950f";
  std::vector<std::function<ScriptedReceiver()>> peers = {
      [&] { return ScriptedReceiver{receiver, offer.transfer_id + "\n" + std::string(64, 'b')}; },  // wrong token
      [&] { return ScriptedReceiver{receiver, other_transfer + "\n" + offer.token}; },  // another transfer
      [&] { return ScriptedReceiver{receiver, good_proof() + "\n"}; },                 // one byte more
      [&] { return ScriptedReceiver{stranger, good_proof()}; },                        // another device
      [&] { return ScriptedReceiver{receiver, good_proof(), "/files", "127.0.0.2"}; },  // another address
      [&] { return ScriptedReceiver{receiver, good_proof(), "/anything"}; },            // any path is fine
  };
  EXPECT_EQ(serve_with(serve_args(selection), peers), 255);
  ASSERT_EQ(last_frames.size(), 5u);
  EXPECT_EQ(last_frames.back(), bytes("selection.complete"));
}

TEST_F(Serve, AnAttemptSlowerThanItsLimitIsDropped) {
  write_file(t / "x.txt", "x");
  auto selection = select({"x.txt"});
  // The first receiver proves itself twice the attempt's limit (2 s) late;
  // the second within the limit every other serve here has. A limit of a
  // few hundred milliseconds was passed by a prompt receiver on a busy machine.
  timeouts.accept_window = 30s;
  std::vector<std::function<ScriptedReceiver()>> peers = {
      [&] { return ScriptedReceiver{receiver, good_proof(), "/files", "127.0.0.1", 4s}; },
      [&] { return ScriptedReceiver{receiver, good_proof()}; },
  };
  EXPECT_EQ(serve_with(serve_args(selection), peers), 255);
  ASSERT_EQ(last_frames.size(), 5u);  // the second connection got everything
}

TEST_F(Serve, EightFailedConnectionsEndTheServe) {
  write_file(t / "x.txt", "x");
  auto selection = select({"x.txt"});
  std::vector<std::function<ScriptedReceiver()>> peers(
      9, [&] { return ScriptedReceiver{receiver, offer.transfer_id + "\n" + std::string(64, 'c')}; });
  EXPECT_EQ(serve_with(serve_args(selection), peers), static_cast<std::uint8_t>(UserErrorKind::Network));
  EXPECT_TRUE(last_frames.empty());  // the ninth was never served
}

TEST_F(Serve, EndsWhenNobodyComesOrTheOfferIsWithdrawn) {
  write_file(t / "x.txt", "x");
  auto selection = select({"x.txt"});
  timeouts.accept_window = 200ms;
  EXPECT_EQ(serve_with(serve_args(selection), {}), static_cast<std::uint8_t>(UserErrorKind::Network));

  // The session token cancelled (the peer rejected, or its session ended).
  timeouts.accept_window = 10s;
  offered = runtime::CancellationToken();
  auto args = serve_args(selection);
  auto withdraw = [&]() -> asio::awaitable<void> {
    co_await offered.cancelled();
    session.cancel();
  };
  asio::co_spawn(io, withdraw(), asio::detached);
  EXPECT_EQ(serve_with(std::move(args), {}), 255);

  // The session's queue is closed.
  session = runtime::CancellationToken();
  offer_accepted = false;
  EXPECT_EQ(serve_with(serve_args(selection), {}), static_cast<std::uint8_t>(UserErrorKind::State));
}

TEST_F(Serve, AFileThatChangedAfterTheCopyEndsTheServeThere) {
  write_file(t / "sel/1.txt", "one");
  write_file(t / "sel/2.txt", "two");
  auto selection = select({"sel"});
  write_file(t / "sel/2.txt", "two and more");
  auto r = serve_with(serve_args(selection), {[&] { return ScriptedReceiver{receiver, good_proof()}; }});
  EXPECT_EQ(r, static_cast<std::uint8_t>(UserErrorKind::Files));
  ASSERT_EQ(last_frames.size(), 4u);  // length, manifest, 1.txt and its digest
  EXPECT_EQ(last_frames[2], bytes("one"));

  // Replaced by a link to a file of the right size: refused as well.
  offered = runtime::CancellationToken();
  fs::remove(t / "sel/2.txt");
  fs::create_symlink(t / "sel/1.txt", t / "sel/2.txt");
  EXPECT_EQ(serve_with(serve_args(selection), {[&] { return ScriptedReceiver{receiver, good_proof()}; }}),
            static_cast<std::uint8_t>(UserErrorKind::Files));
}

TEST_F(Serve, FoldersOnlySendTheManifestAndTheEndMarker) {
  fs::create_directories(t / "empty/inner");
  auto selection = select({"empty"});
  EXPECT_EQ(serve_with(serve_args(selection), {[&] { return ScriptedReceiver{receiver, good_proof()}; }}), 255);
  ASSERT_EQ(last_frames.size(), 3u);
  EXPECT_EQ(last_frames[2], bytes("selection.complete"));
}

// ------------------------------------------------------------------ both ends

TEST_F(Serve, SenderToReceiverWhileAReaderPastesFromOffsetZero) {
  // Long enough that the sender's read-ahead buffers are reused, and not a
  // whole number of its runs of pieces.
  std::string big(2'300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) ^ (i >> 9));
  write_file(t / "tree/big.bin", big);
  write_file(t / "tree/a/b/note.txt", "note");
  write_file(t / "tree/a/empty", "");
  write_file(t / "tree/z.txt", "last");
  // More files of one piece than the sender reads ahead, on both sides of
  // the big file, up to exactly one piece.
  std::vector<std::string> small;
  for (std::size_t i = 0; i < 70; ++i) {
    const std::size_t size = i == 69 ? files::FILE_CHUNK_SIZE : (i * 877) % files::FILE_CHUNK_SIZE;
    std::string content(size, '\0');
    for (std::size_t k = 0; k < size; ++k) content[k] = static_cast<char>(i + k * 7);
    write_file(t / "tree/many" / ("f" + std::to_string(i)), content);
    small.push_back(std::move(content));
  }
  auto selection = select({"tree"});

  std::uint8_t served = 0;
  std::string pasted;
  std::thread paster;
  auto both = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto args = co_await serve_then_receive_args(selection, served);
    asio::co_spawn(ex, files::transport::run_receive_task(std::move(args)), asio::detached);
    auto ev = co_await events_rx.recv();
    auto& ready = std::get<TransferEvent::ReceiveReady>(ev->value);
    received = ready.receive;
    // The paste starts before the transfer ends: a reader thread reads the
    // big file from offset 0 as its bytes arrive.
    std::size_t index = 0;
    while (received->manifest().entries[index].relative_path != "tree/big.bin") ++index;
    paster = std::thread([&, index] {
      std::uint8_t buf[files::FILE_CHUNK_SIZE];
      for (std::uint64_t off = 0;;) {
        auto n = received->read_at(index, off, buf);
        if (!n || *n == 0) break;
        pasted.append(reinterpret_cast<char*>(buf), *n);
        off += *n;
      }
    });
    ready.reply.send(255);
    auto end = co_await events_rx.recv();
    ended_result = std::get<TransferEvent::ReceiveEnded>(end->value).result;
  };
  run(io, both());
  paster.join();
  EXPECT_EQ(served, 255);
  EXPECT_EQ(ended_result, 255);
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->is_complete());
  EXPECT_EQ(pasted, big);
  EXPECT_EQ(read_staged(*received, "tree/a/b/note.txt"), "note");
  EXPECT_EQ(read_staged(*received, "tree/z.txt"), "last");
  EXPECT_EQ(read_staged(*received, "tree/a/empty"), "");
  for (std::size_t i = 0; i < small.size(); ++i)
    EXPECT_TRUE(read_staged(*received, "tree/many/f" + std::to_string(i)) == small[i]) << i;
}

}  // namespace
}  // namespace transport_test
