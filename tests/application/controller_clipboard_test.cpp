// The controller's clipboard sharing, on fakes and a manual clock.
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

#include "controller_fixture.hpp"
#include "database/settings.hpp"
#include "database/sqlite.hpp"
#include "database/trusted_devices.hpp"
#include "runtime/log.hpp"

namespace wf_test {
namespace {

using namespace std::chrono_literals;

using ControllerClipboard = ControllerFixture;

// Drives the controller's clipboard sharing through the fake clipboard and the peers' command
// queues. A copy reported by the fake goes to each connected peer as a Clipboard body, the peers'
// acks are counted, and text a peer sends is written back through the fake. Each test waits for a
// published state, connects peers with connect_new_peer and turns sync on with an action. It then
// drains the peers, so later checks see only what the step under test sent. Time moves only
// through the manual clock, and settle gives the controller a fixed run of turns, so counts and
// notices are read right after each step.
TEST_F(ControllerClipboard, CopiedTextReachesEveryConnectedPeerAndAcksCount) {
  PeerSide a = make_peer("A", 30);
  PeerSide b = make_peer("B", 31);
  run([&]() -> runtime::Task<void> {
    // The first published state means start-up is done, so actions and session events are handled
    // from here on.
    co_await until([&] { return !published.empty(); });
    // ia and ib index sessions, the list the fake run_session fills; session_event sends through
    // them as those sessions would.
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    const auto ib = co_await connect_new_peer(b, "192.168.1.21");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    // Sync is switched on once, for the first event after it became active.
    EXPECT_EQ(clipboard.with_script([](auto& s) { return s.set_enabled_requests; }), std::vector<bool>{true});
    // Discards what connecting and the sync change queued, so the checks below count only the
    // copy.
    drain(a);
    drain(b);
    CO_ASSERT_TRUE(clipboard.copy("hello"));
    co_await settle();
    auto to_a = bodies_of<Body::Clipboard>(drain(a));
    CO_ASSERT_EQ(to_a.size(), 1u);
    EXPECT_EQ(to_a[0].content, "hello");
    EXPECT_EQ(to_a[0].hash, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(bodies_of<Body::Clipboard>(drain(b)).size(), 1u);
    // One ack from each peer counts two; a stale or unknown one counts nothing.
    session_event(ia, SessionEvent{SessionEvent::ClipboardAck{a.id, sessions[ia].generation, to_a[0].event_id}});
    // uuid(3) is not B's current generation, so this ack is stale; the next one carries an event
    // id the controller never sent.
    session_event(ib, SessionEvent{SessionEvent::ClipboardAck{b.id, uuid(3), to_a[0].event_id}});
    session_event(ib, SessionEvent{SessionEvent::ClipboardAck{b.id, sessions[ib].generation, "other"}});
    // B's valid ack counts. A's repeat below duplicates the one already counted, so sent ends at
    // two.
    session_event(ib, SessionEvent{SessionEvent::ClipboardAck{b.id, sessions[ib].generation, to_a[0].event_id}});
    session_event(ia, SessionEvent{SessionEvent::ClipboardAck{a.id, sessions[ia].generation, to_a[0].event_id}});
    co_await settle();
    EXPECT_EQ(state().sent, 2u);
    // Sync was confirmed at the start, so the later events do not ask for it again.
    EXPECT_EQ(clipboard.with_script([](auto& s) { return s.set_enabled_requests; }), std::vector<bool>{true});
  });
}

TEST_F(ControllerClipboard, APeerThatFellBehindIsDroppedAndTheOtherStillGetsTheText) {
  PeerSide a = make_peer("A", 32);
  PeerSide b = make_peer("B", 33);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    const auto ib = co_await connect_new_peer(b, "192.168.1.21");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    drain(a);
    drain(b);
    // 256 texts stay unacknowledged by A; B acknowledges each.
    for (int i = 0; i < 256; ++i) {
      CO_ASSERT_TRUE(clipboard.copy("t" + std::to_string(i)));
      co_await settle();
      // A's texts are taken but never acknowledged. Draining keeps A's 32-entry command queue from
      // filling, so what drops A is the unacknowledged count and not a full queue.
      drain(a);
      for (const auto& text : bodies_of<Body::Clipboard>(drain(b)))
        session_event(ib, SessionEvent{SessionEvent::ClipboardAck{b.id, sessions[ib].generation, text.event_id}});
      co_await settle();
    }
    // 256 outstanding texts are still within what A may hold.
    EXPECT_EQ(device(a.id)->state, DeviceState::Connected);
    EXPECT_EQ(state().sent, 256u);
    // The 257th unacknowledged text makes A fall behind: its session is cancelled and it shows
    // offline, while B, which acked everything, still gets the text.
    CO_ASSERT_TRUE(clipboard.copy("next"));
    co_await settle();
    EXPECT_EQ(device(a.id)->state, DeviceState::Offline);
    EXPECT_TRUE(sessions[ia].token.is_cancelled());
    EXPECT_EQ(state().notice, std::string(application::notices::kFellBehind));
    const auto to_b = bodies_of<Body::Clipboard>(drain(b));
    CO_ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(to_b[0].content, "next");
  });
}

// A text that fits the clipboard limit but whose envelope would be larger
// than one encrypted message is sent to nobody, and every session stays.
TEST_F(ControllerClipboard, ATextTooLargeForOneMessageIsNotSentAndSessionsStay) {
  PeerSide a = make_peer("A", 34);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    drain(a);
    CO_ASSERT_TRUE(clipboard.copy(std::string(32768, '\x01')));  // each byte is written as \u0001
    co_await settle();
    // Written out, 32768 bytes become 32768 × 6 = 196608 characters, more than one message holds.
    // Nothing is queued, and the session is not treated as failed.
    EXPECT_TRUE(drain(a).empty());
    EXPECT_FALSE(sessions[ia].token.is_cancelled());
    EXPECT_EQ(device(a.id)->state, DeviceState::Connected);
    EXPECT_EQ(state().notice, std::string(application::notices::kClipboardUnreadable));
    // The same length of plain characters fits, so the limit lies in the escaped envelope, not in
    // the text length.
    CO_ASSERT_TRUE(clipboard.copy(std::string(32768, 'x')));
    co_await settle();
    EXPECT_EQ(bodies_of<Body::Clipboard>(drain(a)).size(), 1u);
  });
}

TEST_F(ControllerClipboard, ReceivedTextIsWrittenOnceAckedEveryTimeAndRetriedWhileBusy) {
  PeerSide a = make_peer("A", 35);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto ia = co_await connect_new_peer(a, "192.168.1.20");
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    drain(a);
    // Delivers a ClipboardText as session ia would, with its current generation; the id lets the
    // controller spot a repeat.
    auto text = [&](std::string id, std::string content) {
      session_event(ia, SessionEvent{SessionEvent::ClipboardText{a.id, sessions[ia].generation, std::move(id),
                                                                 std::move(content)}});
    };
    // Busy three times, free on the fourth: written after 25 + 50 + 100 ms.
    clipboard.with_script([](auto& s) { return s.busy_writes = 3; });
    // The first try finds the clipboard busy, so nothing is written until the clock moves.
    text(uuid(1), "from A");
    co_await settle();
    EXPECT_TRUE(clipboard.with_script([](auto& s) { return s.written.empty(); }));
    clock.advance(25ms);
    co_await settle();
    clock.advance(50ms);
    co_await settle();
    clock.advance(100ms);
    // After the 100 ms step the fourth attempt finds the clipboard free; until waits for that
    // write to be counted.
    co_await until([&] { return state().received == 1; }, "written");
    // The same id again is acknowledged but not written a second time, which gives two acks and
    // one write.
    text(uuid(1), "from A");
    co_await settle();
    EXPECT_EQ(state().received, 1u);
    EXPECT_EQ(clipboard.with_script([](auto& s) { return s.written.size(); }), 1u);
    EXPECT_EQ(bodies_of<Body::Ack>(drain(a)).size(), 2u);

    // 32,768 bytes are written; one more byte, or a NUL, is refused unacked.
    text(uuid(2), std::string(32768, 'y'));
    // Exactly 32768 bytes are accepted and counted.
    co_await settle();
    EXPECT_EQ(state().received, 2u);
    // Both 32769 bytes and a text with an embedded NUL are turned away, so received stays at two.
    text(uuid(3), std::string(32769, 'y'));
    co_await settle();
    text(uuid(4), std::string("a\0b", 3));
    co_await settle();
    EXPECT_EQ(state().received, 2u);
    EXPECT_EQ(state().notice, std::string(application::notices::kClipboardBusy));
    // The one ack is for the 32768-byte text; the refused texts get none.
    EXPECT_EQ(bodies_of<Body::Ack>(drain(a)).size(), 1u);
  });
}

TEST_F(ControllerClipboard, AResumeDrainedWithOldCopiesStillWakesDiscovery) {
  PeerSide a = make_peer("A", 36);
  run([&]() -> runtime::Task<void> {
    // wake is the Notify the fake run_discovery stores, so its presence shows that discovery is
    // running.
    co_await until([&] { return !published.empty() && wake; });
    (void)co_await connect_new_peer(a, "192.168.1.20");
    (void)wake->try_take();
    // Reports wait in the queue while the sharing change is served: they are
    // dropped, but the resume among them still restarts discovery.
    CO_ASSERT_TRUE(clipboard.report(clipboard::ClipboardEvent{clipboard::ClipboardEvent::Resumed{}}));
    CO_ASSERT_TRUE(clipboard.report(clipboard::ClipboardEvent{clipboard::ClipboardEvent::Unreadable{}}));
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    // The earlier pending wake was cleared, so this succeeds only because the queued resume
    // notified discovery.
    EXPECT_TRUE(wake->try_take());
    // The stale Unreadable report was dropped with the others, so its notice never shows.
    EXPECT_NE(state().notice, std::string(application::notices::kClipboardUnreadable));
  });
}

TEST_F(ControllerClipboard, AnUnconfirmedSyncChangeIsRetriedAfterEveryEvent) {
  PeerSide a = make_peer("A", 37);
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    (void)co_await connect_new_peer(a, "192.168.1.20");
    // The fake now leaves set_enabled unconfirmed, so the controller keeps the change pending.
    clipboard.with_script([](auto& s) { return s.ignore_set_enabled = true; });
    EXPECT_TRUE(co_await act(made<Action::Sync>(true)));
    EXPECT_EQ(state().notice, std::string(application::notices::kClipboardUnavailable));
    // Any handled event, here a language change, brings one more set_enabled request while the
    // change stays unconfirmed.
    EXPECT_TRUE(co_await act(made<Action::Language>("automatic")));
    EXPECT_EQ(clipboard.with_script([](auto& s) { return s.set_enabled_requests.size(); }), 2u);
    clipboard.with_script([](auto& s) { return s.ignore_set_enabled = false; });
    // Once the fake confirms, this third request is the last, and the next event sends none.
    EXPECT_TRUE(co_await act(made<Action::Language>("automatic")));
    EXPECT_EQ(clipboard.with_script([](auto& s) { return s.set_enabled_requests.size(); }), 3u);
    EXPECT_TRUE(co_await act(made<Action::Language>("automatic")));
    EXPECT_EQ(clipboard.with_script([](auto& s) { return s.set_enabled_requests.size(); }), 3u);
  });
}

TEST_F(ControllerClipboard, PublishingOnlyOnChange) {
  run([&]() -> runtime::Task<void> {
    co_await until([&] { return !published.empty(); });
    const auto count = published.size();
    // Setting a language the state already holds, then three seconds of ticks, publish nothing.
    EXPECT_TRUE(co_await act(made<Action::Language>("automatic")));
    co_await advance(3s);
    EXPECT_EQ(published.size(), count);
    EXPECT_TRUE(co_await act(made<Action::Language>("fr-FR")));
    EXPECT_EQ(published.size(), count + 1);
    // Revisions count publications, so the new state is one above the last one before it.
    EXPECT_EQ(state().revision, published[count - 1].revision + 1);
  });
}

}  // namespace
}  // namespace wf_test
