// The clipboard worker on a real X server (Xvfb of its own) with xclip and a
// selection owner of the tests' own as the other applications.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../files/manifest_fixture.hpp"
#include "../files/temp_dir.hpp"
#include "../runtime/support.hpp"
#include "clipboard/file_list.hpp"
#include "clipboard/listener.hpp"
#include "files/progressive.hpp"
#include "platform/fs.hpp"
#include "process.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"

namespace {

using namespace std::chrono_literals;
using clipboard::ClipboardEvent;
using clipboard_test::Child;
namespace fs = std::filesystem;

const std::string kOwner = std::string(WF_TEST_SOURCE_DIR) + "/selection_owner.py";

// An X server for the whole suite, on a display number it picks itself.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

Xvfb* server = nullptr;

class X11Clipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new Xvfb();
    ::setenv("DISPLAY", server->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
    start();
  }
  void start() {
    auto [tx, rx] = runtime::channel<ClipboardEvent>(clipboard::CLIPBOARD_EVENT_CAPACITY);
    events.emplace(std::move(rx));
    auto w = clipboard::start_clipboard_worker(platform::make_x11_clipboard(), nullptr, std::move(tx));
    ASSERT_TRUE(w);
    worker.emplace(std::move(*w));
    ASSERT_EQ(test::run(io, clipboard::request_set_enabled(*worker, true)), status::kSuccess);
  }

  // Another application copies: xclip with `bytes` as `target`.
  void xclip_copy(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    const fs::path input = t / ("in-" + runtime::new_uuid_v4());
    std::ofstream(input, std::ios::binary) << bytes;
    auto r = clipboard_test::run({"sh", "-c",
                                  "xclip -selection clipboard -t '" + target + "' -i '" + input.string() +
                                      "' >/dev/null 2>&1"});
    ASSERT_EQ(r.status, 0);
  }
  std::string xclip_paste(const std::string& target = "UTF8_STRING") {
    auto r = clipboard_test::run({"xclip", "-selection", "clipboard", "-t", target, "-o"});
    return r.status == 0 ? r.out : "<failed: " + r.out + ">";
  }
  // The test owner with `targets` (name, bytes) and its options; returns once
  // it owns the clipboard.
  std::unique_ptr<Child> own(std::vector<std::pair<std::string, std::string>> targets,
                             std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", kOwner};
    for (auto& [name, bytes] : targets) {
      const fs::path file = t / ("value-" + runtime::new_uuid_v4());
      std::ofstream(file, std::ios::binary) << bytes;
      argv.push_back("--target");
      argv.push_back(name + "=" + file.string());
    }
    argv.insert(argv.end(), options.begin(), options.end());
    auto child = std::make_unique<Child>(argv);
    EXPECT_EQ(child->read_line(), "ready");
    return child;
  }

  std::optional<ClipboardEvent> next_event(std::chrono::milliseconds within = 20s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (auto e = events->try_recv()) return std::move(*e);
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // Nothing more arrives within a while (the thread answered a request after
  // the last change it saw).
  bool quiet() {
    std::this_thread::sleep_for(300ms);
    (void)test::run(io, clipboard::request_copied_files(*worker));
    return !events->try_recv().has_value();
  }
  std::uint8_t write(std::string text) {
    return test::run(io, clipboard::request_write_text(*worker, runtime::new_uuid_v4(), std::move(text)));
  }

  files_test::TempDir t;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::optional<runtime::Receiver<ClipboardEvent>> events;
  std::optional<clipboard::ClipboardWorker> worker;
};

std::string text_of(const std::optional<ClipboardEvent>& e) {
  if (!e) return "<no event>";
  if (auto* t = std::get_if<ClipboardEvent::LocalText>(&e->value)) return t->text;
  return "<event " + std::to_string(e->value.index()) + ">";
}

TEST_F(X11Clipboard, OneCopyIsOneEventAndAWrittenTextReadsBackWithoutEcho) {
  xclip_copy("copied on this display \xe2\x82\xac");
  EXPECT_EQ(text_of(next_event()), "copied on this display \xe2\x82\xac");
  EXPECT_TRUE(quiet());

  ASSERT_EQ(write("from the peer \xc3\xa9"), status::kSuccess);
  EXPECT_EQ(xclip_paste(), "from the peer \xc3\xa9");
  EXPECT_EQ(xclip_paste("STRING"), "from the peer \xe9");  // Latin-1 text is offered as STRING too
  auto targets = xclip_paste("TARGETS");
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "STRING"})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  EXPECT_TRUE(quiet());  // no echo

  ASSERT_EQ(write("\xe2\x82\xac only"), status::kSuccess);
  EXPECT_EQ(xclip_paste("TARGETS").find("STRING\n"), xclip_paste("TARGETS").find("UTF8_STRING") + 5);
  EXPECT_EQ(xclip_paste(), "\xe2\x82\xac only");

  // The next copy elsewhere takes the text away from us and is reported.
  xclip_copy("next");
  EXPECT_EQ(text_of(next_event()), "next");
}

TEST_F(X11Clipboard, TextUpToTheLimitIsReportedAndLongerIsUnreadable) {
  const std::string limit(clipboard::MAX_CLIPBOARD_TEXT_BYTES, 'x');
  xclip_copy(limit);
  EXPECT_EQ(text_of(next_event()), limit);
  xclip_copy(limit + "y");
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Unreadable>(e->value));

  // 2 MB in INCR pieces: refused without taking more than the limit.
  auto owner = own({{"UTF8_STRING", std::string(2'000'000, 'z')}}, {"--incr", "65536"});
  e = next_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Unreadable>(e->value));
  owner.reset();
  // A smaller INCR text arrives whole.
  auto small = own({{"UTF8_STRING", std::string(30'000, 's')}}, {"--incr", "4096"});
  EXPECT_EQ(text_of(next_event()), std::string(30'000, 's'));
}

TEST_F(X11Clipboard, ContentThatIsNeitherTextNorFilesClearsOnce) {
  auto image = own({{"image/png", "\x89PNG not really"}});
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Cleared>(e->value));
  EXPECT_TRUE(quiet());
  // Our own marker is never a local copy.
  auto marked = own({{"Wickerfrond.RemoteOrigin", "x"}, {"UTF8_STRING", "text"}});
  e = next_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Cleared>(e->value));
  // Latin-1 text only, and files over text.
  auto latin = own({{"STRING", "caf\xe9"}});
  EXPECT_EQ(text_of(next_event()), "caf\xc3\xa9");
  auto both = own({{"UTF8_STRING", "t"}, {"x-special/gnome-copied-files", "copy\nfile:///tmp/a%20b"}});
  e = next_event();
  ASSERT_TRUE(e);
  auto* files = std::get_if<ClipboardEvent::LocalFiles>(&e->value);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->paths, std::vector<std::string>{"/tmp/a b"});
}

TEST_F(X11Clipboard, ALinkListBesideTextIsTheTextAndOnlyLocalFilesAreAFileCopy) {
  // A browser's copied link: the text and a uri-list naming a web address.
  const std::string link = "https://example.org/a%20page?x=1";
  {
    auto browser = own({{"text/uri-list", link + "\r\n"}, {"UTF8_STRING", link}, {"text/plain", link}});
    EXPECT_EQ(text_of(next_event()), link);
    auto listed = test::run(io, clipboard::request_copied_files(*worker));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->paths.empty());
  }
  {
    // Local files beside a web address are not a file copy either.
    auto mixed = own({{"text/uri-list", "file:///tmp/a\r\n" + link + "\r\n"}, {"UTF8_STRING", "two links"}});
    EXPECT_EQ(text_of(next_event()), "two links");
  }
  {
    // A web address alone, with no text: neither files nor text.
    auto bare = own({{"text/uri-list", link + "\r\n"}});
    auto e = next_event();
    ASSERT_TRUE(e);
    EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Cleared>(e->value));
  }
  // A list of local files alone is a file copy, also beside text.
  auto copy = own({{"text/uri-list", "# copied\r\nfile:///tmp/a%20b\r\nFILE://localhost/srv/c\r\n"},
                   {"UTF8_STRING", "/tmp/a b\n/srv/c"}});
  auto e = next_event();
  ASSERT_TRUE(e);
  auto* files = std::get_if<ClipboardEvent::LocalFiles>(&e->value);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->paths, (std::vector<std::string>{"/tmp/a b", "/srv/c"}));
  auto listed = test::run(io, clipboard::request_copied_files(*worker));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->paths, (std::vector<std::string>{"/tmp/a b", "/srv/c"}));
}

TEST_F(X11Clipboard, SlowOrRefusingOwnersFailAfterRetriesWithoutBlocking) {
  // Refused conversions: four retries, then unreadable; the thread still
  // answers requests meanwhile.
  auto refusing = own({{"UTF8_STRING", "no"}}, {"--refuse"});
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Unreadable>(e->value));
  refusing.reset();

  auto slow = own({{"UTF8_STRING", "late"}}, {"--delay", "1500"});
  ASSERT_EQ(write("still served"), status::kSuccess);  // taken while a read waits
  slow.reset();
  EXPECT_EQ(xclip_paste(), "still served");

  auto patient = own({{"UTF8_STRING", "in time"}}, {"--delay", "200"});
  EXPECT_EQ(text_of(next_event()), "in time");
}

TEST_F(X11Clipboard, FileListsAreReadUpToTheirLimits) {
  auto list = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "file:///f/" + std::to_string(i) + "\r\n";
    return out;
  };
  {
    auto owner = own({{"text/uri-list", list(100'000)}}, {"--incr", "65536"});
    auto e = next_event(60s);
    ASSERT_TRUE(e);
    auto* files = std::get_if<ClipboardEvent::LocalFiles>(&e->value);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->paths.size(), 100'000u);
    EXPECT_EQ(files->paths.back(), "/f/99999");
    auto listed = test::run(io, clipboard::request_copied_files(*worker));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->paths.size(), 100'000u);
    EXPECT_EQ(listed->sequence, files->sequence);
  }
  auto owner = own({{"text/uri-list", list(100'001)}}, {"--incr", "65536"});
  auto e = next_event(60s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Unreadable>(e->value));
  auto listed = test::run(io, clipboard::request_copied_files(*worker));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), UserErrorKind::Protocol);
}

TEST_F(X11Clipboard, AManagerTakingOverTheSameTextIsNoNewCopy) {
  ASSERT_EQ(write("kept by the manager"), status::kSuccess);
  auto manager = own({{"UTF8_STRING", "kept by the manager"}}, {"--manager"});
  EXPECT_TRUE(quiet());
  auto other = own({{"UTF8_STRING", "a new copy"}}, {"--manager"});
  EXPECT_EQ(text_of(next_event()), "a new copy");
}

TEST_F(X11Clipboard, SyncOffReadsNothingAndWritesNothing) {
  ASSERT_EQ(test::run(io, clipboard::request_set_enabled(*worker, false)), status::kSuccess);
  xclip_copy("unseen");
  EXPECT_EQ(write("refused"), 9);
  EXPECT_EQ(xclip_paste(), "unseen");
  EXPECT_TRUE(quiet());
  // What is on the clipboard when sync comes on is not reported.
  ASSERT_EQ(test::run(io, clipboard::request_set_enabled(*worker, true)), status::kSuccess);
  EXPECT_TRUE(quiet());
}

// Letting go of an earlier paste's transfer removes its staging folder, which
// takes seconds for many files; a text from the peer that takes the clipboard
// meanwhile is pasted at once. Here letting go of the files waits until that
// paste has been answered.
TEST_F(X11Clipboard, APasteAfterANewCopyIsAnsweredWhileTheFilesBeforeItAreLetGo) {
  auto prepared = files::progressive::prepare_incoming_paste(
      (t / "paste-cache").string(), files_test::make_manifest({files_test::file("f.txt", 3)}), {});
  ASSERT_TRUE(prepared);
  std::shared_ptr<files::ProgressiveReceive> inner = std::move(*prepared);
  {
    auto fd = platform::fs::open_beneath(inner->staging().root_fd(), "f.txt", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(platform::fs::write_all(fd->get(), "abc", 3));
  }
  ASSERT_TRUE(inner->set_file_progress(0, 3));
  inner->mark_file_complete(0);
  ASSERT_TRUE(inner->mark_all_complete());
  const std::string root = inner->staging_root();

  std::promise<void> pasted;
  std::promise<bool> let_go;  // true: let go before the paste was answered
  std::shared_ptr<files::ProgressiveReceive> received(
      inner.get(), [inner, answered = pasted.get_future().share(), &let_go](files::ProgressiveReceive*) mutable {
        let_go.set_value(answered.wait_for(20s) == std::future_status::timeout);
        inner.reset();  // the last holder: the staging folder goes here
      });
  inner.reset();
  auto copied = test::run(io, clipboard::request_copied_files(*worker));
  ASSERT_TRUE(copied);
  ASSERT_EQ(test::run(io, clipboard::request_offer_virtual_files(*worker, runtime::real_clock(), "offer-1",
                                                                 std::move(received), copied->sequence)),
            status::kSuccess);
  // Complete already: placed at the next check.
  const std::string placed = clipboard::encode_uri_list({root + "/f.txt"});
  for (int i = 0; i < 400 && xclip_paste("text/uri-list") != placed; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(xclip_paste("text/uri-list"), placed);

  ASSERT_EQ(write("copied after the paste"), status::kSuccess);
  EXPECT_EQ(xclip_paste(), "copied after the paste");
  pasted.set_value();
  auto released = let_go.get_future();
  ASSERT_EQ(released.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(released.get()) << "the paste waited until the files before it were let go";
  worker.reset();
  EXPECT_FALSE(fs::exists(root));
}

// The backend alone: a value larger than the server's largest request goes
// to the requestor in INCR pieces.
TEST_F(X11Clipboard, LargeOwnValuesAreServedInPieces) {
  worker.reset();  // the backend below owns the clipboard on its own
  struct Host final : platform::ClipboardHost {
    std::function<void()> on_wake_do;
    void on_clipboard_changed() override {}
    void on_retry_due() override {}
    void on_check_due() override {}
    void on_wake() override {
      if (on_wake_do) on_wake_do();
    }
    void on_resumed() override {}
    void on_read_done(platform::ClipboardData) override {}
    void on_stopping() override {}
  } host;
  auto backend = platform::make_x11_clipboard();
  std::vector<std::string> paths;
  for (int i = 0; i < 40'000; ++i) paths.push_back("/pasted/folder number " + std::to_string(i));
  const std::string uri_list = clipboard::encode_uri_list(paths);
  ASSERT_GT(uri_list.size(), 1'000'000u);
  std::promise<bool> written;
  host.on_wake_do = [&] {
    written.set_value(backend->write_files(uri_list, clipboard::encode_copied_files(paths), "origin").has_value());
  };
  ASSERT_TRUE(backend->start(host));
  ASSERT_TRUE(backend->wake());
  ASSERT_TRUE(written.get_future().get());
  EXPECT_EQ(xclip_paste("text/uri-list"), uri_list);
  EXPECT_EQ(xclip_paste("Wickerfrond.RemoteOrigin"), "origin");
  backend->stop();
}

}  // namespace
