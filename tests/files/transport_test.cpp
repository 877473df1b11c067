// The file channel on loopback, receiving side: the real receiver against a
// scripted peer that completes the real handshake and then sends chosen
// plaintexts.
#include "transport_fixture.hpp"

namespace transport_test {
namespace {

// Frames go in this order: the manifest's two frames, then each listed file's pieces followed by
// its 32-byte SHA-256 digest, then the end marker. Here d/a.txt arrives as "he" and "llo", d/empty
// as a digest alone, and z.bin as one piece. The controller reply 255 lets the receive go on, and
// a receive that completes returns 255.
TEST_F(FileChannel, ReceivesScriptedFramesInOrder) {
  auto m = two_files();
  m.source_device = sender->device_id;
  auto frames = manifest_frames(m);
  frames.push_back(bytes("he"));  // pieces shorter than the largest are fine
  frames.push_back(bytes("llo"));
  frames.push_back(sha256("hello"));
  frames.push_back(sha256(""));  // the empty file: no piece, only its digest
  frames.push_back(bytes("xyz"));
  frames.push_back(sha256("xyz"));
  frames.push_back(bytes("selection.complete"));
  EXPECT_EQ(receive_with(frames), 255);
  // The peer must have been shown exactly the transfer id, a line feed and the token text, byte
  // for byte.
  EXPECT_EQ(seen_proof, bytes(files_test::kTransferId + "\n" + token_text()));
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->is_complete());
  EXPECT_EQ(read_staged(*received, "d/a.txt"), "hello");
  EXPECT_EQ(read_staged(*received, "d/empty"), "");
  EXPECT_EQ(read_staged(*received, "z.bin"), "xyz");
  std::uint8_t buf[8];
  // Index 3 is the last file, z.bin, so reading it from offset 0 into the 8-byte buffer yields its
  // 3 bytes.
  auto n = received->read_at(3, 0, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  // Staged files carry owner read and write permissions only.
  EXPECT_EQ(fs::status(fs::path(received->staging_root()) / "z.bin").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// One refusal scenario: a label, a builder that turns the manifest into the frames to send, the
// result byte expected from the receive, and the expected ReceiveReady count as a flag.
struct FrameCase {
  const char* what;
  std::function<std::vector<Bytes>(const protocol::Manifest&)> frames;
  std::uint8_t result;
  bool staged;  // ReceiveReady was sent
};

// Results are UserErrorKind values cast to a byte. Cases refused while reading the manifest expect
// no ReceiveReady. Cases that reach the file pieces expect exactly one. Network is what a receive
// reports when the scripted peer closes the connection before anything is refused.
TEST_F(FileChannel, RefusesBadFramesWithTheirKinds) {
  const auto P = static_cast<std::uint8_t>(UserErrorKind::Protocol);
  const auto I = static_cast<std::uint8_t>(UserErrorKind::Identity);
  const auto N = static_cast<std::uint8_t>(UserErrorKind::Network);
  // Builds every file complete and well formed but leaves out the end marker, so a case can append
  // a bad marker or none.
  auto body = [](const protocol::Manifest& m) {
    auto f = manifest_frames(m);
    f.push_back(bytes("hello"));
    f.push_back(sha256("hello"));
    f.push_back(sha256(""));
    f.push_back(bytes("xyz"));
    f.push_back(sha256("xyz"));
    return f;
  };
  // Takes the frames by value so the result of body(m) can be extended in place and returned.
  auto with = [](std::vector<Bytes> f, std::initializer_list<Bytes> more) {
    f.insert(f.end(), more);
    return f;
  };
  // The first frame announces the manifest length as 4 little-endian bytes. 33,554,433 is one more
  // than 32 MiB (33,554,432), and a frame of 3 or 5 bytes in that place is refused just like a bad
  // value.
  const std::vector<FrameCase> cases = {
      {"length 0", [](auto&) { return std::vector<Bytes>{le32(0)}; }, P, false},
      {"length over 32 MiB", [](auto&) { return std::vector<Bytes>{le32(33'554'433)}; }, P, false},
      {"length of 3 bytes", [](auto&) { return std::vector<Bytes>{Bytes{1, 0, 0}}; }, P, false},
      {"length of 5 bytes", [](auto&) { return std::vector<Bytes>{Bytes{1, 0, 0, 0, 0}}; }, P, false},
      // Accepted: the receive then waits for pieces and sees the connection end.
      {"length of exactly 32 MiB", [](auto&) { return std::vector<Bytes>{le32(33'554'432)}; }, N, false},
      {"manifest piece longer than announced", [](auto& m) {
         auto f = manifest_frames(m);
         // f[0] is the length frame and f[1] the manifest. Announcing one byte less than f[1]
         // holds makes the piece longer than announced.
         f[0] = le32(static_cast<std::uint32_t>(f[1].size() - 1));
         return f;
       }, P, false},
      {"manifest piece of 0 bytes", [](auto&) { return std::vector<Bytes>{le32(10), Bytes{}}; }, P, false},
      {"manifest not JSON", [](auto&) { return std::vector<Bytes>{le32(3), bytes("{x}")}; }, P, false},
      {"transfer id in another case", [](auto m) {
         // The transfer id is compared exactly, so an upper-cased copy no longer matches.
         for (auto& c : m.transfer_id) c = static_cast<char>(std::toupper(c));
         return manifest_frames(m);
       }, P, false},
      {"other event id", [](auto m) {
         // Setting the event id to the transfer id gives it a value other than the one expected.
         m.event_id = files_test::kTransferId;
         return manifest_frames(m);
       }, P, false},
      {"source device not the sender", [](auto m) {
         // A well-formed device id that is not the sender's counts as a Protocol fault in the
         // manifest. When the connecting peer itself differs, the result is Identity instead (see
         // SenderThatIsNotTheOfferingPeerIsRefused).
         m.source_device = "gc_" + std::string(64, 'b');
         return manifest_frames(m);
       }, P, false},
      {"file piece longer than the file", [](auto& m) {
         auto f = manifest_frames(m);
         // "hello!" is 6 bytes for a 5-byte file. ReceiveReady has already gone out, so staged is
         // true.
         f.push_back(bytes("hello!"));
         return f;
       }, P, true},
      {"file piece of 0 bytes", [](auto& m) {
         auto f = manifest_frames(m);
         // An empty piece is refused, although an empty file legitimately sends no piece at all.
         f.push_back(Bytes{});
         return f;
       }, P, true},
      {"digest of 31 bytes", [](auto& m) {
         auto f = manifest_frames(m);
         auto d = sha256("hello");
         // A digest must be exactly 32 bytes. A wrong length is reported as Identity, not
         // Protocol.
         d.pop_back();
         f.push_back(bytes("hello"));
         f.push_back(d);
         return f;
       }, I, true},
      {"digest of 33 bytes", [](auto& m) {
         auto f = manifest_frames(m);
         auto d = sha256("hello");
         d.push_back(0);
         f.push_back(bytes("hello"));
         f.push_back(d);
         return f;
       }, I, true},
      {"digest one bit off", [](auto& m) {
         auto f = manifest_frames(m);
         auto d = sha256("hello");
         // Flips a single bit (0x10) of byte 5.
         d[5] ^= 0x10;
         f.push_back(bytes("hello"));
         f.push_back(d);
         return f;
       }, I, true},
      {"listed digest not matching", [](auto m) {
         // The hex digest listed for entries[1] no longer agrees with the bytes and digest that
         // follow, even though those two agree with each other.
         m.entries[1].sha256 = hex(sha256("jello"));
         auto f = manifest_frames(m);
         f.push_back(bytes("hello"));
         f.push_back(sha256("hello"));
         return f;
       }, I, true},
      {"end marker with a line feed", [&](auto& m) { return with(body(m), {bytes("selection.complete\n")}); }, P, true},
      {"end marker in capitals", [&](auto& m) { return with(body(m), {bytes("SELECTION.COMPLETE")}); }, P, true},
      {"no end marker", [&](auto& m) { return body(m); }, N, true},
  };
  // Fixture state is reset before each case, so received, ready_count and ended_result describe
  // this run only.
  for (const auto& c : cases) {
    auto m = two_files();
    m.source_device = sender->device_id;
    received.reset();
    ready_count = 0;
    ended_result = 0;
    EXPECT_EQ(receive_with(c.frames(m)), c.result) << c.what;
    EXPECT_EQ(ready_count, c.staged ? 1 : 0) << c.what;
    // A receive object exists only for some cases. When it does, it must not be complete.
    if (received) {
      EXPECT_FALSE(received->is_complete()) << c.what;
      std::uint8_t buf[8];
      auto r = received->read_at(3, 0, buf);  // the last file never becomes readable
      EXPECT_FALSE(r) << c.what;
    }
  }
}

// Files of several pieces are decrypted, written and hashed off the receiving
// coroutine; their checks must hold just the same.
TEST_F(FileChannel, FilesOfSeveralPiecesAreCheckedLikeOthers) {
  const auto P = static_cast<std::uint8_t>(UserErrorKind::Protocol);
  const auto I = static_cast<std::uint8_t>(UserErrorKind::Identity);
  // Two full chunks plus 1234 bytes give three pieces. The pattern makes every piece differ, so
  // swapping two pieces changes the digest.
  std::string content(2 * files::FILE_CHUNK_SIZE + 1234, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string_view whole(content);
  // piece(k) is the k-th FILE_CHUNK_SIZE slice, so piece(2) is the 1234-byte tail.
  const auto piece = [&](std::size_t k) { return bytes(whole.substr(k * files::FILE_CHUNK_SIZE, files::FILE_CHUNK_SIZE)); };
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;
    Bytes digest;
    std::uint8_t result;
  };
  auto off_by_one = sha256(whole);
  // Flips the lowest bit of the last digest byte.
  off_by_one[31] ^= 1;
  Bytes too_long = piece(2);
  // The tail plus one byte makes the total one byte longer than the listed size.
  too_long.push_back(0);
  // Pieces need not line up with chunk boundaries: 100 bytes, two full chunks, then the remaining
  // 1134 also succeed. One byte over FILE_CHUNK_SIZE in a single piece is a Protocol refusal.
  const std::vector<Case> cases = {
      {"whole", {piece(0), piece(1), piece(2)}, sha256(whole), 255},
      {"in uneven pieces", {bytes(whole.substr(0, 100)), bytes(whole.substr(100, files::FILE_CHUNK_SIZE)),
                            bytes(whole.substr(100 + files::FILE_CHUNK_SIZE, files::FILE_CHUNK_SIZE)),
                            bytes(whole.substr(100 + 2 * files::FILE_CHUNK_SIZE))}, sha256(whole), 255},
      {"digest one bit off", {piece(0), piece(1), piece(2)}, off_by_one, I},
      {"pieces swapped", {piece(1), piece(0), piece(2)}, sha256(whole), I},
      {"last piece past the end", {piece(0), piece(1), too_long}, sha256(whole), P},
      {"piece over the largest size", {bytes(whole.substr(0, files::FILE_CHUNK_SIZE + 1))}, sha256(whole), P},
  };
  for (const auto& c : cases) {
    auto m = files_test::make_manifest({file("big.bin", content.size())});
    m.source_device = sender->device_id;
    auto f = manifest_frames(m);
    f.insert(f.end(), c.pieces.begin(), c.pieces.end());
    f.push_back(c.digest);
    f.push_back(bytes("selection.complete"));
    received.reset();
    EXPECT_EQ(receive_with(f), c.result) << c.what;
    ASSERT_TRUE(received) << c.what;
    // A receive is complete exactly when it returned 255.
    EXPECT_EQ(received->is_complete(), c.result == 255) << c.what;
    std::vector<std::uint8_t> buf(content.size());
    // Reads only the last byte, at offset size − 1, into a 1-byte span. A success reports 1 byte
    // read.
    auto r = received->read_at(0, content.size() - 1, std::span(buf).first(1));
    if (c.result == 255) {
      EXPECT_TRUE(read_staged(*received, "big.bin") == content) << c.what;
      EXPECT_TRUE(r && *r == 1) << c.what << " " << (r ? -1 : static_cast<int>(r.error()));
    } else {
      EXPECT_FALSE(r) << c.what;  // the last byte never becomes readable
    }
  }
}

TEST_F(FileChannel, TheFirstPiecesAreReadableWhileTheSenderPauses) {
  // A file of five pieces; the sender stops after one, two or three of them
  // and goes on only once a reader has had their bytes.
  std::string content(5 * files::FILE_CHUNK_SIZE, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31) ^ (i >> 11));
  const std::string_view whole(content);
  // The pause falls after one, two or three of the five pieces.
  for (std::size_t sent : {1u, 2u, 3u}) {
    SCOPED_TRACE(sent);
    auto m = files_test::make_manifest({file("slow.bin", content.size())});
    m.source_device = sender->device_id;
    auto f = manifest_frames(m);
    for (std::size_t k = 0; k < 5; ++k)
      f.push_back(bytes(whole.substr(k * files::FILE_CHUNK_SIZE, files::FILE_CHUNK_SIZE)));
    f.push_back(sha256(whole));
    f.push_back(bytes("selection.complete"));

    std::atomic<bool> seen{false};
    std::string first_bytes;
    std::thread reader;
    bool waited_out = false;
    // Counts frames, not pieces. For example, sent = 2 gives 4, so the pause runs after the two
    // manifest frames and two pieces, before the third piece.
    pause_before = 2 + sent;  // after the manifest's two frames and `sent` pieces
    // Runs inside the sender's script. It polls every 2 ms until the fixture holds a receive, then
    // starts the reader thread.
    pause = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer tick(ex);
      while (!received) {
        tick.expires_after(2ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      // A reader as the paste side has it: it waits for the bytes at offset 0.
      reader = std::thread([&, receive = received] {
        std::vector<std::uint8_t> buf(files::FILE_CHUNK_SIZE);
        auto n = receive->read_at(0, 0, buf);
        if (n && *n > 0) first_bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        seen = true;
      });
      // The sender holds the rest back until the reader has its bytes (or a
      // generous while has passed, which fails the test).
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      // Polls every 2 ms until the reader has its bytes or 10 s have passed.
      while (!seen && std::chrono::steady_clock::now() < give_up) {
        tick.expires_after(2ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      // The timeout is only recorded here. The check happens after the receive has ended, where a
      // failure can be reported.
      waited_out = !seen;
    };
    received.reset();
    EXPECT_EQ(receive_with(f), 255);
    // The reader exists only if the pause ran, so it is joined only when joinable.
    if (reader.joinable()) reader.join();
    EXPECT_FALSE(waited_out) << "the first bytes stayed unreadable while the sender paused";
    EXPECT_FALSE(first_bytes.empty());
    EXPECT_EQ(first_bytes, content.substr(0, first_bytes.size()));
    ASSERT_TRUE(received);
    EXPECT_TRUE(read_staged(*received, "slow.bin") == content);
  }
  // Restores the fixture so later tests send without pausing.
  pause = {};
  pause_before = SIZE_MAX;
}

// The marker differs only in the case of its last letter. All files before it were verified and
// stay in staging, but read_at on z.bin reports Cancelled once the receive has ended in error.
TEST_F(FileChannel, FilesStayStoredWhenOnlyTheEndMarkerIsWrong) {
  auto m = two_files();
  m.source_device = sender->device_id;
  auto f = manifest_frames(m);
  for (auto& b : {bytes("hello"), sha256("hello"), sha256(""), bytes("xyz"), sha256("xyz"), bytes("selection.completE")})
    f.push_back(b);
  EXPECT_EQ(receive_with(f), static_cast<std::uint8_t>(UserErrorKind::Protocol));
  ASSERT_TRUE(received);
  EXPECT_EQ(read_staged(*received, "z.bin"), "xyz");
  std::uint8_t buf[8];
  auto r = received->read_at(3, 2, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), files::SourceError::Cancelled);
}

// The stranger both connects and names itself as source device. It is refused as Identity before
// ReceiveReady, so the paste cache holds nothing.
TEST_F(FileChannel, SenderThatIsNotTheOfferingPeerIsRefused) {
  auto stranger = identity("Stranger");
  auto m = two_files();
  m.source_device = stranger->device_id;
  EXPECT_EQ(receive_with(manifest_frames(m), 255, stranger), static_cast<std::uint8_t>(UserErrorKind::Identity));
  EXPECT_EQ(ready_count, 0);
  EXPECT_TRUE(!fs::exists(t / "paste-cache") || fs::is_empty(t / "paste-cache"));
}

// The second argument to receive_with is the controller's reply. Here 9 refuses the transfer: the
// receive ends with 9 and its token is cancelled.
TEST_F(FileChannel, ControllerRefusalEndsTheReceiveWithItsReply) {
  auto m = two_files();
  m.source_device = sender->device_id;
  EXPECT_EQ(receive_with(manifest_frames(m), 9), 9);
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->token().is_cancelled());
  auto root = received->staging_root();
  // Dropping the fixture's handle releases the last holder.
  received.reset();
  EXPECT_FALSE(fs::exists(root));  // the last holder removed the staging folder
}

// The run is assembled by hand here instead of through receive_with. The sender stops after the
// manifest and 3 bytes of the first file, so the receive is left waiting for frames. It ends with
// 9, and its files stay incomplete.
TEST_F(FileChannel, CancelledTokenWhileWaitingForFramesReportsNine) {
  auto m = two_files();
  m.source_device = sender->device_id;
  auto f = manifest_frames(m);
  f.push_back(bytes("hel"));
  auto acceptor = listener();
  auto args = receive_args(acceptor->local_endpoint().port());
  asio::co_spawn(io, scripted_sender(acceptor, sender, f, true), asio::detached);
  asio::co_spawn(io, files::transport::run_receive_task(std::move(args)), asio::detached);
  run(io, controller(255));
  EXPECT_EQ(ended_result, 9);
  ASSERT_TRUE(received);
  EXPECT_FALSE(received->is_complete());
}

}  // namespace
}  // namespace transport_test
