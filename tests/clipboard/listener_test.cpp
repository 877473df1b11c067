/*
 * Exercises the clipboard worker over an in-memory clipboard backend and, for received files, an
 * in-memory paste mount. The Listener fixture starts the worker with an event channel and keeps a
 * raw pointer to the backend so tests can copy, renotify or make reads and writes busy. Each
 * worker request is run on io and returns a plain result. Tests read events either by settling the
 * backend and draining, or by polling for up to 10 s. ListenerFiles adds received-file manifests
 * and a way to finish one.
 */
#include "clipboard/listener.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/executor_work_guard.hpp>

#include "../files/manifest_fixture.hpp"
#include "../files/temp_dir.hpp"
#include "../runtime/support.hpp"
#include "clipboard/file_list.hpp"
#include "files/progressive.hpp"
#include "platform/fake/clipboard.hpp"
#include "platform/fake/virtual_files.hpp"
#include "platform/fs.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"

namespace {

using namespace std::chrono_literals;
using clipboard::ClipboardEvent;
using platform::fake::MemoryClipboard;
using platform::fake::MemoryMount;
using platform::ClipboardFormat;

// The reply codes as these tests expect them from the worker.
constexpr std::uint8_t kOk = status::kSuccess;
constexpr std::uint8_t kBusy = 4;
constexpr std::uint8_t kState = 9;

class Listener : public ::testing::Test {
 protected:
  void start(bool with_mount = false, std::size_t event_capacity = clipboard::CLIPBOARD_EVENT_CAPACITY) {
    // The worker takes ownership of the backend; memory stays a borrowed pointer for driving it,
    // usable while the worker lives.
    auto backend = std::make_unique<MemoryClipboard>();
    memory = backend.get();
    std::unique_ptr<platform::PasteMount> m;
    if (with_mount) {
      auto mm = std::make_unique<MemoryMount>();
      // The mount's shared state is kept so tests can look at its live offers while the worker
      // owns the mount.
      mount = mm->shared;
      m = std::move(mm);
    }
    auto [tx, rx] = runtime::channel<ClipboardEvent>(event_capacity);
    events.emplace(std::move(rx));
    auto w = clipboard::start_clipboard_worker(std::move(backend), std::move(m), std::move(tx));
    ASSERT_TRUE(w);
    worker.emplace(std::move(*w));
  }
  std::uint8_t set_enabled(bool on) { return test::run(io, clipboard::request_set_enabled(*worker, on)); }
  std::uint8_t write(std::string text, std::string id = runtime::new_uuid_v4()) {
    return test::run(io, clipboard::request_write_text(*worker, std::move(id), std::move(text)));
  }
  Result<clipboard::CopiedFiles> read_files() { return test::run(io, clipboard::request_copied_files(*worker)); }
  std::uint8_t offer(std::shared_ptr<files::ProgressiveReceive> receive, std::uint32_t expected) {
    return test::run(io, clipboard::request_offer_virtual_files(*worker, runtime::real_clock(), "offer-1",
                                                                std::move(receive), expected));
  }
  // The events sent once the thread has nothing left to do.
  std::vector<ClipboardEvent> drain_events() {
    memory->settle();
    std::vector<ClipboardEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Waits until an event arrives (or 10 s pass).
  std::optional<ClipboardEvent> next_event() {
    // 1000 polls 10 ms apart bound the wait at about 10 s.
    for (int i = 0; i < 1000; ++i) {
      if (auto e = events->try_recv()) return std::move(*e);
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  template <class E>
  static int count(const std::vector<ClipboardEvent>& es) {
    return static_cast<int>(std::count_if(es.begin(), es.end(), [](auto& e) { return std::holds_alternative<E>(e.value); }));
  }

  boost::asio::io_context io;
  // The work guard keeps io from running out of work between requests.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  MemoryClipboard* memory = nullptr;
  std::shared_ptr<MemoryMount::Shared> mount;
  std::optional<runtime::Receiver<ClipboardEvent>> events;
  std::optional<clipboard::ClipboardWorker> worker;
};

TEST_F(Listener, SyncOffReportsOnlyResumesAndRefusesWrites) {
  start();
  // With sync still off, a copy followed by a resume produces only a Resumed event.
  memory->copy({{ClipboardFormat::UriList, "file:///a/b\r\n"}});
  memory->resume();
  // While sync is off, writes are refused with kState and the file list stays on the clipboard.
  EXPECT_EQ(write("hello"), kState);
  EXPECT_TRUE(memory->forms().contains(ClipboardFormat::UriList));  // untouched
  auto files = read_files();  // read whatever sync says
  ASSERT_TRUE(files);
  EXPECT_EQ(files->paths, std::vector<std::string>{"/a/b"});
  EXPECT_EQ(files->sequence, memory->current_sequence());
  auto es = drain_events();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Resumed>(es[0].value));
}

TEST_F(Listener, OneCopyIsOneEventAndWhatWasThereBeforeIsNotReported) {
  start();
  memory->copy({{ClipboardFormat::Utf8Text, "before"}});
  // Turning sync on does not report what was already on the clipboard.
  EXPECT_EQ(set_enabled(true), kOk);
  EXPECT_TRUE(drain_events().empty());

  memory->copy({{ClipboardFormat::Utf8Text, "after"}});
  auto e = next_event();
  ASSERT_TRUE(e);
  auto* text = std::get_if<ClipboardEvent::LocalText>(&e->value);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "after");
  // Each event gets a fresh id in the 36-character textual UUID form.
  EXPECT_EQ(text->event_id.size(), 36u);
  // Renotifying without a change of sequence is not a new copy.
  memory->renotify();  // the same sequence number again
  EXPECT_TRUE(drain_events().empty());
  // An empty copied text is a copy too.
  memory->copy({{ClipboardFormat::Utf8Text, ""}});
  e = next_event();
  ASSERT_TRUE(e);
  text = std::get_if<ClipboardEvent::LocalText>(&e->value);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "");

  // Latin-1 text comes out as UTF-8; files win over text and carry the sequence.
  memory->copy({{ClipboardFormat::Latin1Text, "caf\xe9"}});
  // Two copies close together may be taken in one read, so one or two events arrive; the last one
  // is always the files.
  memory->copy({{ClipboardFormat::Utf8Text, "t"}, {ClipboardFormat::GnomeFiles, "copy\nfile:///x/a%20b"}});
  auto es = drain_events();
  ASSERT_GE(es.size(), 1u);
  auto* files = std::get_if<ClipboardEvent::LocalFiles>(&es.back().value);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->paths, std::vector<std::string>{"/x/a b"});
  EXPECT_EQ(files->sequence, memory->current_sequence());
  // When both arrive, the Latin-1 text was converted to UTF-8.
  if (es.size() == 2) {
    EXPECT_EQ(std::get<ClipboardEvent::LocalText>(es[0].value).text, "caf\xc3\xa9");
  }
}

TEST_F(Listener, WrittenTextCausesNoEchoAndIsWrittenOnce) {
  start();
  ASSERT_EQ(set_enabled(true), kOk);
  // The written text goes on the clipboard but is not reported back as a local copy.
  EXPECT_EQ(write("from peer", "id-1"), kOk);
  const auto after_write = memory->current_sequence();
  EXPECT_EQ(memory->forms().at(ClipboardFormat::Utf8Text), "from peer");
  EXPECT_EQ(write("from peer", "id-2"), kOk);  // already there: no new write
  EXPECT_EQ(memory->current_sequence(), after_write);
  EXPECT_TRUE(drain_events().empty());

  // A busy clipboard answers 4 and leaves the guard alone.
  memory->busy_writes(1);
  // busy_writes(1) makes one write fail; the retry with the same id then succeeds and still causes
  // no event.
  EXPECT_EQ(write("second", "id-3"), kBusy);
  EXPECT_EQ(write("second", "id-3"), kOk);
  EXPECT_TRUE(drain_events().empty());

  // A clipboard manager taking over the same text is no new copy; over
  // another text it is.
  memory->copy({{ClipboardFormat::Utf8Text, "second"}}, true);
  EXPECT_TRUE(drain_events().empty());
  memory->copy({{ClipboardFormat::Utf8Text, "third"}}, true);
  auto es = drain_events();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(std::get<ClipboardEvent::LocalText>(es[0].value).text, "third");
}

TEST_F(Listener, FailedReadsAreRetriedFourTimesThenUnreadable) {
  struct Case {
    int busy;
    MemoryClipboard::Forms forms;
    bool reported;
  };
  // Exactly the text limit, for the boundary cases below.
  const std::string max_text(clipboard::MAX_CLIPBOARD_TEXT_BYTES, 'x');
  const std::vector<Case> cases = {
      {4, {{ClipboardFormat::Utf8Text, "fine"}}, true},                 // fifth read succeeds
      {5, {{ClipboardFormat::Utf8Text, "fine"}}, false},                // every read fails
      {0, {{ClipboardFormat::Utf8Text, max_text}}, true},               // at the limit
      {0, {{ClipboardFormat::Utf8Text, max_text + "x"}}, false},        // one byte over
      {0, {{ClipboardFormat::Utf8Text, "bad \xff utf-8"}}, false},
      {0, {{ClipboardFormat::UriList, "http://host/x\r\n"}}, false},
  };
  for (const auto& c : cases) {
    // Each case starts a fresh worker, which is reset at the end of the loop.
    start();
    ASSERT_EQ(set_enabled(true), kOk);
    // busy_reads(n) fails the next n reads: with 4 the fifth read succeeds, with 5 none does.
    memory->busy_reads(c.busy);
    memory->copy(c.forms);
    auto e = next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::holds_alternative<ClipboardEvent::LocalText>(e->value) ||
                  std::holds_alternative<ClipboardEvent::LocalFiles>(e->value),
              c.reported)
        << c.busy << " " << c.forms.begin()->second.size();
    // A case not reported as text or files gives an Unreadable event instead.
    EXPECT_EQ(std::holds_alternative<ClipboardEvent::Unreadable>(e->value), !c.reported);
    if (!c.reported) {
      // Unreadable follows five reads: the first and four retries.
      EXPECT_EQ(memory->reads_started(), 5);
    }
    EXPECT_TRUE(drain_events().empty());
    worker.reset();
  }
}

TEST_F(Listener, OtherContentAndOwnMarkerClearOncePerChange) {
  start();
  ASSERT_EQ(set_enabled(true), kOk);
  // Neither files nor text on the clipboard clears it once; the renotify adds nothing.
  memory->copy({});  // an image: no files, no text
  memory->renotify();
  // Text carrying the remote-origin marker is not reported as local text; it clears once more.
  memory->copy({{ClipboardFormat::RemoteOrigin, "someone's"}, {ClipboardFormat::Utf8Text, "x"}});
  auto es = drain_events();
  EXPECT_EQ(es.size(), 2u);
  EXPECT_EQ(count<ClipboardEvent::Cleared>(es), 2);
}

TEST_F(Listener, AFullQueueLosesEventsAndFlagsLostCopiesOnly) {
  // With an event queue of capacity 1, the first Cleared fills it.
  start(false, 1);
  ASSERT_EQ(set_enabled(true), kOk);
  memory->copy({});  // Cleared fills the queue
  memory->settle();
  memory->copy({});
  memory->settle();
  // A lost Cleared does not set the dropped flag.
  EXPECT_FALSE(worker->take_events_dropped());
  memory->copy({{ClipboardFormat::Utf8Text, "lost"}});
  memory->settle();
  // A lost text copy does, and taking the flag resets it.
  EXPECT_TRUE(worker->take_events_dropped());
  EXPECT_FALSE(worker->take_events_dropped());
}

TEST(ListenerStart, ABackendThatCannotStartIsRefused) {
  auto backend = std::make_unique<MemoryClipboard>();
  // A backend that fails to start makes the worker refuse with Permission.
  backend->fail_start = true;
  auto [tx, rx] = runtime::channel<ClipboardEvent>(4);
  auto refused = clipboard::start_clipboard_worker(std::move(backend), nullptr, std::move(tx));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), UserErrorKind::Permission);
}

// ---- received files ----

class ListenerFiles : public Listener {
 protected:
  std::shared_ptr<files::ProgressiveReceive> receive() {
    // A folder d holding a 3-byte file, and an empty file g; finish uses indexes 1 and 2 for the
    // two files.
    auto m = files_test::make_manifest({files_test::dir("d"), files_test::file("d/f.txt", 3), files_test::file("g", 0)});
    auto r = files::progressive::prepare_incoming_paste((t / "paste-cache").string(), std::move(m), {});
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  }
  void finish(files::ProgressiveReceive& pr) {
    // Writes the 3 bytes below the staging root, records the progress and marks each file complete
    // before the whole receive.
    auto fd = platform::fs::open_beneath(pr.staging().root_fd(), "d/f.txt", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(platform::fs::write_all(fd->get(), "abc", 3));
    ASSERT_TRUE(pr.set_file_progress(1, 3));
    pr.mark_file_complete(1);
    auto g = platform::fs::open_beneath(pr.staging().root_fd(), "g", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(g);
    pr.mark_file_complete(2);
    ASSERT_TRUE(pr.mark_all_complete());
  }
  files_test::TempDir t;
};

TEST_F(ListenerFiles, MountedFilesGoOnTheClipboardAtOnceAndLeaveWithTheNextText) {
  start(true);
  auto pr = receive();
  // Offers are refused while sync is off, and when the expected sequence is not the clipboard's
  // current one.
  EXPECT_EQ(offer(pr, memory->current_sequence()), kState);  // sync off
  ASSERT_EQ(set_enabled(true), kOk);
  EXPECT_EQ(offer(pr, memory->current_sequence() + 1), kState);  // the clipboard moved on
  EXPECT_EQ(offer(pr, memory->current_sequence()), kOk);

  auto forms = memory->forms();
  // The mount lists the top-level entries d and g in both file-list forms, with the offer id as
  // the origin marker.
  EXPECT_EQ(forms.at(ClipboardFormat::UriList), "file:///run/paste/1/d\r\nfile:///run/paste/1/g\r\n");
  EXPECT_EQ(forms.at(ClipboardFormat::GnomeFiles), "copy\nfile:///run/paste/1/d\nfile:///run/paste/1/g");
  EXPECT_EQ(forms.at(ClipboardFormat::RemoteOrigin), "offer-1");
  EXPECT_TRUE(drain_events().empty());  // no event for the placement
  auto listed = read_files();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->paths, (std::vector<std::string>{"/run/paste/1/d", "/run/paste/1/g"}));

  // Someone else's copy of the same marker, then a text from a peer: the
  // offer leaves the mount.
  EXPECT_EQ(write("text"), kOk);
  {
    // After the text write, the mount holds no live offer.
    std::lock_guard lock(mount->mutex);
    EXPECT_TRUE(mount->live.empty());
  }

  // Sync off takes files still on the clipboard off it; after another copy it
  // leaves the clipboard alone.
  EXPECT_EQ(offer(pr, memory->current_sequence()), kOk);
  // Turning sync off while the placed files are still on the clipboard empties it.
  EXPECT_EQ(set_enabled(false), kOk);
  EXPECT_TRUE(memory->forms().empty());
  ASSERT_EQ(set_enabled(true), kOk);
  EXPECT_EQ(offer(pr, memory->current_sequence()), kOk);
  // After a local copy replaces the files, turning sync off leaves the clipboard as it is.
  memory->copy({{ClipboardFormat::Utf8Text, "mine"}});
  auto es = drain_events();
  ASSERT_EQ(es.size(), 1u);  // a copy after the placement is reported
  EXPECT_EQ(set_enabled(false), kOk);
  EXPECT_EQ(memory->forms().at(ClipboardFormat::Utf8Text), "mine");
}

TEST_F(ListenerFiles, WithoutAMountFilesGoOnTheClipboardOnlyOnceComplete) {
  start(false);
  ASSERT_EQ(set_enabled(true), kOk);
  auto pr = receive();
  // A short wait slice lets the worker notice completion quickly.
  pr->set_wait_slice(20ms);
  EXPECT_EQ(offer(pr, memory->current_sequence()), kOk);
  // Without a mount nothing is placed until the receive completes.
  EXPECT_TRUE(memory->forms().empty());
  finish(*pr);
  // Polls for up to 5 s for the placement.
  for (int i = 0; i < 500 && memory->forms().empty(); ++i) std::this_thread::sleep_for(10ms);
  const std::string root = pr->staging_root();
  // The list points straight into the staging folder.
  EXPECT_EQ(memory->forms().at(ClipboardFormat::UriList),
            clipboard::encode_uri_list({root + "/d", root + "/g"}));
  EXPECT_TRUE(drain_events().empty());

  // A copy made while the files were arriving wins: they are never placed.
  auto second = receive();
  EXPECT_EQ(offer(second, memory->current_sequence()), kOk);
  memory->copy({{ClipboardFormat::Utf8Text, "newer"}});
  ASSERT_TRUE(next_event());
  finish(*second);
  // Gives the worker time to act on the finished files, which must not replace the newer text.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(memory->forms().at(ClipboardFormat::Utf8Text), "newer");
}

// The last holder of a transfer's files removes its staging folder, which can
// take long; a new offer's reply must not wait for that, since the new
// transfer's sender is already streaming. Here the previous files' release
// waits until the new offer's reply has arrived.
TEST_F(ListenerFiles, ANewOfferIsAnsweredBeforeTheFilesBeforeItAreLetGo) {
  // Runs with and without a mount; each round starts its own worker.
  for (const bool mounted : {false, true}) {
    SCOPED_TRACE(mounted ? "mounted" : "not mounted");
    start(mounted);
    ASSERT_EQ(set_enabled(true), kOk);
    std::promise<void> replied;
    std::promise<bool> let_go;  // true: released before the reply came
    auto inner = receive();
    // The deleter runs when the worker lets the first receive go: it waits up to 20 s for the
    // second offer's reply and records true if that wait ran out.
    std::shared_ptr<files::ProgressiveReceive> first(
        inner.get(), [inner, answered = replied.get_future().share(), &let_go](files::ProgressiveReceive*) mutable {
          let_go.set_value(answered.wait_for(20s) == std::future_status::timeout);
          inner.reset();
        });
    // The deleter's copy is now the only owner of the receive.
    inner.reset();
    auto released = let_go.get_future();
    EXPECT_EQ(offer(std::move(first), memory->current_sequence()), kOk);
    // The second offer replaces the first; its reply must come back while the first is still held.
    EXPECT_EQ(offer(receive(), memory->current_sequence()), kOk);
    replied.set_value();
    ASSERT_EQ(released.wait_for(30s), std::future_status::ready);
    // false: the first receive was let go only after the reply had arrived.
    EXPECT_FALSE(released.get());
    worker.reset();
  }
}

TEST(PastedEntries, DescriptorRules) {
  using E = platform::PasteEntry;
  // A folder with a file inside is valid; an empty list, a duplicate name, a folder with a size
  // and a path climbing out with .. are not.
  EXPECT_TRUE(clipboard::check_pasted_entries({{"a", 0, true}, {"a/b.txt", 5, false}}));
  EXPECT_FALSE(clipboard::check_pasted_entries({}));
  EXPECT_FALSE(clipboard::check_pasted_entries({E{"a", 0, false}, E{"a", 0, false}}));  // twice
  EXPECT_FALSE(clipboard::check_pasted_entries({E{"a", 1, true}}));                     // folder with a size
  EXPECT_FALSE(clipboard::check_pasted_entries({E{"../a", 0, false}}));
  // A path of 100 + 1 + 158 = 259 bytes passes; 260 does not.
  EXPECT_TRUE(clipboard::check_pasted_entries({E{std::string(100, 'a') + "/" + std::string(158, 'b'), 0, false}}));
  EXPECT_FALSE(clipboard::check_pasted_entries({E{std::string(100, 'a') + "/" + std::string(159, 'b'), 0, false}}));
  // 255 UTF-16 units pass the path rule, but 128 two-byte letters are 256 bytes.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";
  EXPECT_FALSE(clipboard::check_pasted_entries({E{wide, 0, false}}));
  // 100,001 entries are too many; 100,000 pass.
  std::vector<E> many(100'001);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = {"f" + std::to_string(i), 0, false};
  EXPECT_FALSE(clipboard::check_pasted_entries(many));
  many.pop_back();
  EXPECT_TRUE(clipboard::check_pasted_entries(many));
}

}  // namespace
