// The controller's side of file transfer, with fake sessions and real
// manifests, listeners and connections on loopback.
#include <boost/asio/ip/tcp.hpp>

#include <fstream>

#include "application/transfers.hpp"
#include "controller_fixture.hpp"
#include "files/progressive.hpp"
#include "files/transport.hpp"

namespace wf_test {
namespace {

using protocol::Action;
using protocol::Body;
using namespace std::chrono_literals;

// Drives the controller's file-transfer handling end to end, with fake peer sessions whose file
// channels point at loopback. Each test turns sharing on, then copies local trees or injects file
// messages as if a peer had sent them. It checks the offers, accepts, rejects and errors drained
// from each peer, and the file status in the UI state. ControllerTransfers adds helpers for
// connecting peers, building trees, reporting copies and getting listening or closed ports.
// TransferEvents builds the components by hand so a stale ReceiveReady can be delivered exactly
// when wanted. kFailed is the failure status text several tests wait for.
const std::string kFailed = "Couldn't prepare the copied files for pasting. Copy them again to try again.";

class ControllerTransfers : public ControllerFixture {
 protected:
  // A paired peer whose connection comes from `seen_ip` (a loopback address,
  // so the file channel never leaves this machine).
  runtime::Task<std::size_t> connect_peer_at(PeerSide& peer, const char* typed_ip, const char* seen_ip) {
    // The new session is appended at the current size, so the size before connecting is both its
    // index and what the wait below compares against.
    const std::size_t index = sessions.size();
    auto r = co_await act(made<Action::ConnectAddress>(typed_ip));
    EXPECT_TRUE(r);
    co_await until([&] { return sessions.size() > index; }, "session started");
    // The session is opened at the index recorded above and appears to come from seen_ip on a
    // fixed port; the index is returned so later file events name this session.
    open(index, peer, seen_ip, 38421, true, true);
    co_await settle();
    connected(index, peer);
    // Returns only once the controller lists the peer as Connected, so callers can send messages
    // at once without racing the handshake.
    co_await until([&] { return device(peer.id) && device(peer.id)->state == protocol::DeviceState::Connected; },
                   "peer connected");
    co_return index;
  }

  // A small tree to copy: one file and a folder holding another.
  std::vector<std::string> make_tree(const std::string& name) {
    // The two files hold 5 and 6 bytes, which is why an offer of this tree reports 2 files and 11
    // bytes in all.
    const auto root = dir / name;
    std::filesystem::create_directories(root / "inner");
    std::ofstream(root / "a.txt") << "alpha";
    std::ofstream(root / "inner" / "b.txt") << "bravo!";
    // Only the root folder is returned, so the copy is a single selected folder whose two files
    // are counted when the selection is built.
    return {root.string()};
  }

  void copy_files(std::string event_id, std::vector<std::string> paths, std::uint32_t sequence = 1) {
    using clipboard::ClipboardEvent;
    // Reports the paths as a local file copy with the given sequence, so the controller sees an
    // ordinary clipboard copy event.
    CO_ASSERT_TRUE(clipboard.report(ClipboardEvent{ClipboardEvent::LocalFiles{std::move(event_id), std::move(paths), sequence}}));
  }

  // drain consumes what the peer has been sent, so each call sees only offers sent since the
  // previous drain; callers that poll must keep each batch.
  std::vector<Body::FileOffer> offers_to(PeerSide& peer) { return bodies_of<Body::FileOffer>(drain(peer)); }

  // A port on 127.0.0.1 that takes connections but never answers them.
  std::uint16_t silent_port() {
    // Created once per test and kept in the member, so the listening socket stays open; port 0
    // lets the system pick a free port. Nothing calls accept, so a connection is made but never
    // written to.
    if (!silent) silent.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return silent->local_endpoint().port();
  }
  // A port on 127.0.0.1 where nothing listens.
  std::uint16_t closed_port() {
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor closes when it goes out of scope on return, so the port was free a moment ago
    // and nothing listens on it afterwards; connecting to it is refused.
    return a.local_endpoint().port();
  }

  Body::FileOffer offer(std::string event_id, std::string transfer_id, std::uint16_t port) {
    return Body::FileOffer{std::move(event_id), std::move(transfer_id), "token", port, 1, 5};
  }

  void file_event(std::size_t index, const PeerSide& peer, Body body) {
    // Stamps the body with the session's current generation, so the controller takes it as a
    // message from that live session.
    session_event(index, SessionEvent{SessionEvent::File{peer.id, sessions[index].generation, std::move(body)}});
  }

  std::optional<asio::ip::tcp::acceptor> silent;
};

TEST_F(ControllerTransfers, CopiedFilesAreOfferedOnceToEachConnectedPeerAndToOneThatConnectsLater) {
  PeerSide a = make_peer("A", 40);
  PeerSide b = make_peer("B", 41);
  run([&]() -> runtime::Task<void> {
    // Every test first waits for the controller's first published state before acting.
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_peer_at(a, "192.168.1.20", "127.0.0.1");
    // Sync(true) turns sharing on; the drain then drops what A was sent so far, leaving only what
    // the copy causes.
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    drain(a);
    copy_files(uuid(1), make_tree("tree"));
    std::vector<Body::FileOffer> to_a;
    // Each batch is kept because drain empties the queue on every poll.
    co_await until([&] {
      for (auto& o : offers_to(a)) to_a.push_back(o);
      return !to_a.empty();
    }, "offer to A");
    CO_ASSERT_EQ(to_a.size(), 1u);
    EXPECT_EQ(to_a[0].event_id, uuid(1));
    EXPECT_EQ(to_a[0].file_count, 2u);
    // 5 bytes of "alpha" plus 6 of "bravo!".
    EXPECT_EQ(to_a[0].total_bytes, 11u);
    EXPECT_NE(to_a[0].port, 0);

    // A peer that connects while the selection is pending gets it too; the
    // first peer's live offer is not repeated.
    const auto ib = co_await connect_peer_at(b, "192.168.1.21", "127.0.0.1");
    std::vector<Body::FileOffer> to_b;
    co_await until([&] {
      for (auto& o : offers_to(b)) to_b.push_back(o);
      return !to_b.empty();
    }, "offer to B");
    // B is served the same pending selection, so its offer carries the transfer id A already got.
    EXPECT_EQ(to_b[0].transfer_id, to_a[0].transfer_id);
    // Reporting A connected again must not resend A's offer, which is still live.
    connected(ia, a);
    co_await settle();
    EXPECT_TRUE(offers_to(a).empty());

    // file.complete counts once, and only for an offer served to that peer.
    file_event(ib, b, Body{Body::FileComplete{"other"}});
    // The first message names an unknown transfer and the next two repeat the same one, so
    // together they may raise the sent count by at most one.
    file_event(ib, b, Body{Body::FileComplete{to_a[0].transfer_id}});
    file_event(ib, b, Body{Body::FileComplete{to_a[0].transfer_id}});
    // An offer from B after them shows when all three were served.
    file_event(ib, b, Body{offer(uuid(7), uuid(8), silent_port())});
    co_await until([&] { return state().file_status == "Receiving from B\u2026"; }, "receiving status");
    // Exactly one of the three file.complete messages was counted.
    EXPECT_EQ(state().sent, 1u);
  });
}

TEST_F(ControllerTransfers, CopiesWhileSharingIsOffAndCopiesInQuickSuccession) {
  PeerSide a = make_peer("A", 42);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    (void)co_await connect_peer_at(a, "192.168.1.20", "127.0.0.1");
    // Sharing has not been turned on in this test, so this copy must be ignored; settling and
    // moving the clock by a second gives any build time to show up.
    copy_files(uuid(1), make_tree("off"));
    co_await settle();
    co_await advance(1s);
    EXPECT_TRUE(offers_to(a).empty()) << "nothing is prepared while sharing is off";

    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    drain(a);
    // Two copies back to back: the second report may arrive before the first build has finished.
    copy_files(uuid(2), make_tree("first"));
    copy_files(uuid(3), make_tree("second"));
    std::vector<Body::FileOffer> got;
    co_await until([&] {
      for (auto& o : offers_to(a)) got.push_back(o);
      return !got.empty();
    }, "offer");
    // Collect until the last offer seen belongs to the second copy; the first may or may not have
    // come before it.
    co_await until([&] {
      for (auto& o : offers_to(a)) got.push_back(o);
      return got.back().event_id == uuid(3);
    }, "second offer");
    // A last settle and drain picks up late offers, so the count below covers them all.
    co_await settle();
    for (auto& o : offers_to(a)) got.push_back(o);
    // The first copy is offered only when its build won the race with the
    // second copy's report; the second copy is always the last offered.
    CO_ASSERT_LT(got.size(), 3u);
    EXPECT_EQ(got.back().event_id, uuid(3));
  });
}

TEST_F(ControllerTransfers, AServeFailureShowsTheStatusUntilTextIsCopied) {
  PeerSide a = make_peer("A", 43);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    (void)co_await connect_peer_at(a, "192.168.1.20", "127.0.0.1");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    // With a 50 ms window and no peer fetching, the serve gives up quickly and the failure status
    // appears.
    services->transfer_timeouts.accept_window = 50ms;  // nobody will fetch the offer
    copy_files(uuid(1), make_tree("tree"));
    co_await until([&] { return state().file_status == kFailed; }, "failure status");
    // A text copy replaces the failed selection, and the status goes with it.
    CO_ASSERT_TRUE(clipboard.copy("text"));
    co_await until([&] { return !state().file_status; }, "status cleared by a text copy");
  });
}

TEST_F(ControllerTransfers, AFileThatCannotBeReadShowsTheFailureStatus) {
  PeerSide a = make_peer("A", 44);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    (void)co_await connect_peer_at(a, "192.168.1.20", "127.0.0.1");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    drain(a);
    // The path does not exist, so building the selection fails before any offer is sent.
    copy_files(uuid(1), {(dir / "missing").string()});
    co_await until([&] { return state().file_status == kFailed; }, "failure status");
    EXPECT_TRUE(offers_to(a).empty());
    // Moving the fake clock on by 8 s shows the failure status expires by itself.
    co_await advance(8s);
    EXPECT_FALSE(state().file_status);
  });
}

TEST_F(ControllerTransfers, AnOfferIsAcceptedAndOnlyItsSenderCanEndIt) {
  PeerSide a = make_peer("A", 45);
  PeerSide b = make_peer("B", 46);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_peer_at(a, "192.168.1.20", "127.0.0.1");
    const auto ib = co_await connect_peer_at(b, "192.168.1.21", "127.0.0.1");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    drain(a);
    drain(b);
    // A offers a transfer on the silent port, so the receive starts and stays in progress, keeping
    // the receiving status.
    file_event(ia, a, Body{offer(uuid(1), uuid(2), silent_port())});
    co_await until([&] { return state().file_status == "Receiving from A\u2026"; }, "receiving status");
    // The controller answers with exactly one accept naming the offer's transfer id.
    auto accepts = bodies_of<Body::FileAccept>(drain(a));
    CO_ASSERT_EQ(accepts.size(), 1u);
    EXPECT_EQ(accepts[0].transfer_id, uuid(2));
    // The same offer again is ignored without an answer.
    file_event(ia, a, Body{offer(uuid(1), uuid(2), silent_port())});
    co_await settle();
    // No accept, reject or error is sent for the repeated offer.
    EXPECT_TRUE(drain(a).empty());

    // Another peer naming the same transfer id cannot end it.
    for (auto body : {Body{Body::FileCancel{uuid(2)}}, Body{Body::FileReject{uuid(2)}}, Body{Body::FileError{uuid(2)}}})
      file_event(ib, b, std::move(body));
    co_await settle();
    // B's cancel, reject and error naming A's transfer id all leave the receive running.
    EXPECT_EQ(state().file_status, "Receiving from A\u2026");
    // Its sender can.
    file_event(ia, a, Body{Body::FileCancel{uuid(2)}});
    // A's own cancel ends the receive and the status turns to the failure text.
    co_await until([&] { return state().file_status == kFailed; }, "failure status");
  });
}

TEST_F(ControllerTransfers, IncomingOffersThatFail) {
  PeerSide a = make_peer("A", 47);
  PeerSide b = make_peer("B", 50);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_peer_at(a, "192.168.1.20", "127.0.0.1");
    // B keeps sharing active when A's session ends.
    (void)co_await connect_peer_at(b, "192.168.1.21", "127.0.0.1");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    drain(a);

    // The clipboard cannot list its files: the offer is refused.
    clipboard.with_script([](auto& s) { s.read_files_error = UserErrorKind::Permission; });
    file_event(ia, a, Body{offer(uuid(1), uuid(2), silent_port())});
    co_await settle();
    // The reject is the only reply and file_status stays empty: a refused offer is not shown as a
    // failure.
    auto rejects = bodies_of<Body::FileReject>(drain(a));
    CO_ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects[0].transfer_id, uuid(2));
    EXPECT_FALSE(state().file_status);
    // Cleared so the later offers in this test can be accepted.
    clipboard.with_script([](auto& s) { s.read_files_error.reset(); });

    // The sender's port is closed: the receive fails, the peer is told.
    file_event(ia, a, Body{offer(uuid(3), uuid(4), closed_port())});
    // Connecting to the closed port fails, and A is told with a file.error naming the transfer id.
    std::vector<Body::FileError> errors;
    co_await until([&] {
      for (auto& e : bodies_of<Body::FileError>(drain(a))) errors.push_back(e);
      return !errors.empty();
    }, "file.error");
    EXPECT_EQ(errors[0].transfer_id, uuid(4));
    co_await until([&] { return state().file_status == kFailed; }, "failure status");

    // A session that ends during a receive shows the failure too.
    file_event(ia, a, Body{offer(uuid(5), uuid(6), silent_port())});
    co_await until([&] { return state().file_status == "Receiving from A\u2026"; }, "receiving status");
    // Cancelling A's session token ends its session while the silent sender keeps the receive
    // pending.
    sessions[ia].token.cancel();
    co_await until([&] { return state().file_status == kFailed; }, "failure after the session ended");
  });
}

TEST_F(ControllerTransfers, ADataFolderReachedThroughALinkReceivesAndPurges) {
  // The home holding the data folder is a link to another disk.
  namespace fs = std::filesystem;
  fs::create_directories(dir / "disk/home");
  // dir/home is a symlink to dir/disk/home, and data_name reaches the data folder through that
  // link.
  fs::create_directory_symlink(dir / "disk/home", dir / "home");
  data_name = "home/share/data";
  // The expected paste cache is spelled through the link's target, not through the link.
  const fs::path cache = dir / "disk/home/share/data/paste-cache";
  const fs::path stale = cache / (uuid(77) + ".partial");
  fs::create_directories(stale / "left");
  // A leftover partial staging folder dated 48 hours back, which the purge at start must remove.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(48));
  // Installs the real purge, so the purge at start acts on the actual staging folder.
  purge_staging = [](const fs::path& folder, const std::vector<std::string>& keep) {
    (void)files::progressive::purge_stale_staging(folder.string(), keep);
  };

  // The peer's side is a real sender with an identity of its own.
  auto sender = database::generate_identity("A");
  ASSERT_TRUE(sender);
  auto sender_identity = std::make_shared<const database::DeviceIdentity>(std::move(*sender));
  PeerSide a = make_peer("A", 45);
  a.id = sender_identity->device_id;
  a.key = sender_identity->public_key;
  const auto paths = make_tree("sent");
  runtime::CancellationToken build_token;
  // The tree is built into a manifest before the controller runs, with uuid(1) as event id and A
  // as source.
  auto built = files::build_manifest(paths, uuid(1), a.id, build_token);
  ASSERT_TRUE(built);
  auto selection = std::make_shared<const files::OutgoingSelection>(std::move(*built));
  // The fake clipboard will accept the finished receive and keep it in its script, where the test
  // reads it back later.
  clipboard.with_script([](auto& s) { s.offer_reply = status::kSuccess; });

  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_peer_at(a, "192.168.1.20", "127.0.0.1");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    drain(a);

    std::optional<Body::FileOffer> offered;
    runtime::CancellationToken serving;
    // A real serve of the selection to this controller: its offer is captured instead of sent, and
    // the test passes it on as a message from A.
    files::transport::ServeArgs serve{
        .identity = sender_identity,
        .peer_id = local_id,
        .send_offer = [&offered](Body body) -> runtime::Task<bool> {
          offered = *body.get_if<Body::FileOffer>();
          co_return true;
        },
        .peer_address = asio::ip::make_address("127.0.0.1"),
        .session_token = serving,
        .selection = selection,
    };
    std::optional<std::uint8_t> served;
    // Runs the serve on io; its completion handler stores the status the serve ended with.
    asio::co_spawn(io, files::transport::serve_file_transfer(std::move(serve)),
                   [&served](std::exception_ptr, std::uint8_t r) { served = r; });
    co_await until([&] { return offered.has_value(); }, "the offer");
    file_event(ia, a, Body{*offered});

    std::vector<Body::FileComplete> completes;
    std::vector<Body::FileError> errors;
    // Waits until A is sent either file.complete or file.error, keeping both kinds since drain
    // empties the queue.
    co_await until([&] {
      auto sent = drain(a);
      for (auto& c : bodies_of<Body::FileComplete>(sent)) completes.push_back(c);
      for (auto& e : bodies_of<Body::FileError>(sent)) errors.push_back(e);
      return !completes.empty() || !errors.empty();
    }, "the receive's end");
    EXPECT_TRUE(errors.empty()) << "the receive failed";
    CO_ASSERT_EQ(completes.size(), 1u);
    co_await until([&] { return served.has_value(); }, "the serve's end");
    EXPECT_EQ(*served, status::kSuccess);

    // The files were staged below the real folder, whole.
    auto receive = clipboard.with_script([](auto& s) { return s.offered; });
    CO_ASSERT_TRUE(receive);
    EXPECT_TRUE(receive->is_complete());
    const fs::path root = receive->staging_root();
    // The staging root lies in the cache under disk/, so the data folder path was resolved through
    // the link.
    EXPECT_EQ(root.parent_path(), cache);
    std::ifstream a_txt(root / "sent/a.txt"), b_txt(root / "sent/inner/b.txt");
    std::string a_text, b_text;
    std::getline(a_txt, a_text);
    std::getline(b_txt, b_text);
    EXPECT_EQ(a_text, "alpha");
    EXPECT_EQ(b_text, "bravo!");
    // The purge at start reached the stale folder too.
    EXPECT_FALSE(fs::exists(stale));
  });
}

TEST_F(ControllerTransfers, StoppingDuringTransfersEndsEveryTask) {
  PeerSide a = make_peer("A", 48);
  PeerSide b = make_peer("B", 49);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_peer_at(a, "192.168.1.20", "127.0.0.1");
    (void)co_await connect_peer_at(b, "192.168.1.21", "127.0.0.1");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    // Both peers are offered the copy; waiting for B's offer means serves are running.
    copy_files(uuid(1), make_tree("tree"));
    co_await until([&] { return !offers_to(b).empty(); }, "offer to B");
    // The stop (after the body) must end the serve tasks and this receive.
    file_event(ia, a, Body{offer(uuid(2), uuid(3), silent_port())});
    co_await until([&] { return state().file_status == "Receiving from A\u2026"; }, "receiving status");
  });
}

// The transfer component driven directly, so that a receive can report ready
// after the transfers were cancelled, which a running controller makes a
// matter of chance.
class TransferEvents : public ControllerFixture {
 protected:
  // A real staging folder and receive state for a small tree.
  std::shared_ptr<files::ProgressiveReceive> make_receive(const std::string& event_id, const std::string& source) {
    // Each call rebuilds the same one-file folder and prepares a new receive for it under
    // dir/paste-cache.
    std::filesystem::create_directories(dir / "copied");
    std::ofstream(dir / "copied" / "a.txt") << "alpha";
    auto selection = files::build_manifest({(dir / "copied").string()}, event_id, source, runtime::CancellationToken());
    EXPECT_TRUE(selection);
    // Returns null on failure; the EXPECT above has already recorded it.
    if (!selection) return nullptr;
    auto receive = files::progressive::prepare_incoming_paste((dir / "paste-cache").string(),
                                                              std::move(selection->manifest), runtime::CancellationToken());
    EXPECT_TRUE(receive);
    if (!receive) return nullptr;
    (*receive)->set_wait_slice(std::chrono::milliseconds(10));
    return *receive;
  }

  // Hands the controller a ReceiveReady and gives its reply.
  runtime::Task<std::optional<std::uint8_t>> ready(application::Transfers& transfers, const std::string& peer_id,
                                                   const std::string& generation, const std::string& event_id,
                                                   std::shared_ptr<files::ProgressiveReceive> receive,
                                                   std::uint64_t epoch) {
    // The reply is read back from this oneshot once handle returns.
    auto [reply_tx, reply_rx] = runtime::oneshot<std::uint8_t>();
    files::TransferEvent::ReceiveReady event{peer_id, generation, event_id, receive->manifest().transfer_id,
                                             receive, epoch, std::move(reply_tx)};
    files::TransferEvent wrapped{std::move(event)};
    co_await transfers.handle(std::move(wrapped));
    // try_recv right after handle: a reply counts only if handle sent it before returning;
    // otherwise the result is nullopt.
    auto reply = reply_rx.try_recv();
    co_return reply ? std::optional<std::uint8_t>(*reply) : std::nullopt;
  }
};

TEST_F(TransferEvents, AReceiveReadyFromCancelledWorkIsRefusedAndItsReceiveCancelled) {
  const PeerSide a = make_peer("A", 51);
  const std::string generation = uuid(90);
  const std::string event_id = uuid(91);
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Services and components are built by hand on the fixture's clock, random source and
        // pool, so the test decides when ReceiveReady arrives.
        application::Services services;
        services.executor = io.get_executor();
        services.clock = &clock;
        services.random = random.get();
        services.pool = &pool;
        // Channels of capacity 8; the clipboard script turns sync on and makes offers succeed.
        auto [clipboard_tx, clipboard_rx] = runtime::channel<clipboard::ClipboardEvent>(8);
        clipboard.with_script([](auto& s) {
          s.sync_enabled = true;
          s.offer_reply = status::kSuccess;
        });
        auto [session_tx, session_rx] = runtime::channel<SessionEvent>(8);
        auto [transfer_tx, transfer_rx] = runtime::channel<files::TransferEvent>(8);
        {
          application::Context context;
          context.services = &services;
          application::UiBoard board(protocol::UiState{}, nullptr, nullptr);
          application::PeerSessions peers(context, board, session_tx);
          application::ClipboardSync sync(context, board, peers, clipboard.start(clipboard_tx), true);
          application::Transfers transfers(context, board, peers, sync, transfer_tx, dir / "paste-cache");
          runtime::CancellationToken session_token;
          SessionEvent::Opened opened{a.id, a.name, "123456", generation, endpoint("127.0.0.1", 38421),
                                      *a.commands_tx, session_token, true, true};
          // A's session is opened and connected directly through PeerSessions with the chosen
          // generation.
          co_await peers.opened(std::move(opened));
          CO_ASSERT_TRUE(peers.connected(SessionEvent::Connected{a.id, generation, true}));

          // A's offer is accepted and its receive starts in epoch 0.
          transfers.record_incoming(event_id, a.id, generation);
          // The first receive, started in epoch 0.
          auto stale = make_receive(event_id, a.id);
          CO_ASSERT_TRUE(stale);
          // The transfers are cancelled (a text was copied), then the same
          // offer is accepted again: everything but the epoch matches.
          transfers.cancel();
          transfers.record_incoming(event_id, a.id, generation);
          auto fresh = make_receive(event_id, a.id);
          CO_ASSERT_TRUE(fresh);

          // The first receive reports ready only now.
          auto reply = co_await ready(transfers, a.id, generation, event_id, stale, 0);
          // Epoch 0 no longer matches, so the reply is the State error and the stale receive is
          // cancelled instead of offered.
          EXPECT_EQ(reply, status::from_kind(UserErrorKind::State));
          CO_ASSERT_TRUE(stale->token().is_cancelled());
          std::array<std::uint8_t, 8> buffer{};
          // Reads from the cancelled receive fail with Cancelled, and it can no longer be marked
          // complete.
          const auto read = stale->read_at(*stale->last_file_index(), 0, buffer);
          EXPECT_EQ(read, std::unexpected(files::SourceError::Cancelled));
          EXPECT_FALSE(stale->mark_all_complete());
          EXPECT_EQ(transfers.current_receive(), nullptr);
          // The clipboard was never asked to take the stale receive.
          EXPECT_EQ(clipboard.with_script([](auto& s) { return s.offer_requests; }), 0);

          // The current one is offered to the clipboard.
          reply = co_await ready(transfers, a.id, generation, event_id, fresh, transfers.epoch());
          // With the current epoch the same event succeeds, becomes the current receive and
          // reaches the clipboard.
          EXPECT_EQ(reply, status::kSuccess);
          EXPECT_EQ(transfers.current_receive(), fresh);
          EXPECT_EQ(clipboard.with_script([](auto& s) { return s.offered; }), fresh);
          EXPECT_TRUE(fresh->mark_all_complete());
          // Drops the script's reference to the receive before the scope ends.
          clipboard.with_script([](auto& s) { s.offered.reset(); });
        }
      },
      [&](std::exception_ptr e) {
        failure = e;
        finished = true;
      });
  // Runs until the spawned coroutine completes; its handler records any exception, which is
  // rethrown so failures inside show in the test.
  io.run();
  ASSERT_TRUE(finished);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace
}  // namespace wf_test
