// The mount of pasted files over a real progressive receive, with a writer
// thread playing the incoming transfer and cp, cat and ls as the user's
// programs. Skipped where FUSE cannot mount.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "../files/manifest_fixture.hpp"
#include "../files/temp_dir.hpp"
#include "clipboard/listener.hpp"
#include "files/progressive.hpp"
#include "platform/fs.hpp"
#include "platform/virtual_files.hpp"
#include "process.hpp"

// libfuse's multi-threaded loop leaks the record of a worker thread that ends
// because too many are idle, which happens here after several reads waited at
// once; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

namespace {

using namespace std::chrono_literals;
using clipboard_test::Child;
using files_test::dir;
using files_test::file;
namespace fs = std::filesystem;

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7919) % 251);
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PasteMount : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(t / "run");
    auto m = platform::mount_paste_folder((t / "run/wickerfrond/paste").string());
    if (!m) GTEST_SKIP() << "FUSE cannot mount here";
    mount = std::move(*m);
    auto manifest = files_test::make_manifest({dir("d"), file("d/big.bin", kBig), file("d/empty", 0),
                                               dir("d/sub"), file("d/sub/small.txt", 5), file("top.txt", 3)});
    auto r = files::progressive::prepare_incoming_paste((t / "cache").string(), manifest, token);
    ASSERT_TRUE(r);
    receive = *r;
    receive->set_wait_slice(20ms);
    auto folder = mount->add_offer(clipboard::paste_entries(receive->manifest()), clipboard::paste_source(receive));
    ASSERT_TRUE(folder);
    offer = *folder;
  }
  void TearDown() override {
    if (receive) receive->cancel();
    mount.reset();
  }
  // Appends bytes of entry `index` and reports them, as the receiver does.
  void write(std::size_t index, const std::string& bytes, std::uint64_t total) {
    const auto& rel = receive->manifest().entries[index].relative_path;
    auto fd = platform::fs::open_beneath(receive->staging().root_fd(), rel, O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(platform::fs::write_all(fd->get(), bytes.data(), bytes.size()));
    ASSERT_TRUE(receive->set_file_progress(index, total));
  }

  // Completes the big file, whose bytes are all written, then writes and
  // completes the rest of the tree and the transfer.
  void complete_the_rest() {
    receive->mark_file_complete(1);
    ASSERT_TRUE(platform::fs::open_beneath(receive->staging().root_fd(), "d/empty", O_WRONLY | O_CREAT, 0600));
    receive->mark_file_complete(2);
    write(4, "hello", 5);
    receive->mark_file_complete(4);
    write(5, "end", 3);
    receive->mark_file_complete(5);
    ASSERT_TRUE(receive->mark_all_complete());
  }

  static constexpr std::size_t kBig = 1'000'000;
  files_test::TempDir t;
  runtime::CancellationToken token;
  std::unique_ptr<platform::PasteMount> mount;
  std::shared_ptr<files::ProgressiveReceive> receive;
  std::string offer;
};

TEST_F(PasteMount, CopiesWaitForTheirBytesAndMatch) {
  // The tree and the final sizes are there before any byte.
  auto listing = clipboard_test::run({"ls", "-lR", offer});
  ASSERT_EQ(listing.status, 0) << listing.out;
  EXPECT_NE(listing.out.find(" 1000000 "), std::string::npos) << listing.out;
  EXPECT_EQ(fs::file_size(offer + "/d/sub/small.txt"), 5u);
  // Nobody else reaches the mount: its parent folder is the user's alone.
  EXPECT_EQ(fs::status(t / "run/wickerfrond").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  const fs::path dest = t / "dest";
  fs::create_directory(dest);
  Child cp({"cp", "-r", offer + "/d", offer + "/top.txt", dest.string()});
  const std::string big = pattern(kBig, 'a');
  const std::size_t half = kBig / 2;
  write(1, big.substr(0, half), half);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(cp.running());  // the rest has not arrived

  write(1, big.substr(half), kBig);
  ASSERT_NO_FATAL_FAILURE(complete_the_rest());
  auto done = cp.wait();
  ASSERT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(slurp(dest / "d/big.bin"), big);
  EXPECT_EQ(slurp(dest / "d/sub/small.txt"), "hello");
  EXPECT_EQ(slurp(dest / "d/empty"), "");
  EXPECT_EQ(slurp(dest / "top.txt"), "end");
  EXPECT_EQ(clipboard_test::run({"cmp", offer + "/d/big.bin", (dest / "d/big.bin").string()}).status, 0);

  // Read-only, and gone once the offer is removed.
  const int fd = ::open((offer + "/top.txt").c_str(), O_WRONLY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_NE(::mkdir((offer + "/d/new").c_str(), 0700), 0);
  EXPECT_EQ(errno, EROFS);
  mount->remove_offer(offer);
  EXPECT_FALSE(fs::exists(offer));
}

TEST_F(PasteMount, ACancelledTransferFailsTheCopyRatherThanEndingIt) {
  write(1, pattern(100'000, 'x'), 100'000);
  Child cp({"cp", offer + "/d/big.bin", (t / "partial").string()});
  Child empty({"cat", offer + "/d/empty"});  // an empty file opens once complete
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(cp.running());
  EXPECT_TRUE(empty.running());
  receive->cancel();
  auto failed = cp.wait();
  EXPECT_NE(failed.status, 0);
  EXPECT_NE(failed.out.find("Operation canceled"), std::string::npos) << failed.out;
  auto opened = empty.wait();
  EXPECT_NE(opened.status, 0);
  EXPECT_NE(opened.out.find("Operation canceled"), std::string::npos) << opened.out;
}

TEST_F(PasteMount, AReadAtTheEndOfAnUnfinishedFileWaitsForItsCompletion) {
  // top.txt (3 bytes) has all its bytes but is not finished; d/big.bin has
  // none. Reads at and past their ends wait, and then end or fail.
  write(5, "end", 3);
  const auto read_at = [&](const std::string& rel, off_t offset) {
    return std::async(std::launch::async, [path = offer + "/" + rel, offset]() -> ssize_t {
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) return -1000 - errno;
      char buf[16];
      const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
      const ssize_t result = n < 0 ? -errno : n;
      ::close(fd);
      return result;
    });
  };
  auto at_end = read_at("top.txt", 3);
  auto past_end = read_at("top.txt", 100);
  auto past_big = read_at("d/big.bin", kBig + 5);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(at_end.wait_for(0s), std::future_status::timeout) << "an unfinished file reported its end";
  EXPECT_EQ(past_end.wait_for(0s), std::future_status::timeout) << "an unfinished file reported its end";
  EXPECT_EQ(past_big.wait_for(0s), std::future_status::timeout) << "an unfinished file reported its end";

  receive->mark_file_complete(5);
  ASSERT_TRUE(receive->mark_all_complete());  // top.txt is the last file
  ASSERT_EQ(at_end.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(at_end.get(), 0);
  ASSERT_EQ(past_end.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(past_end.get(), 0);
  // d/big.bin never got its bytes: the transfer's failure ends its read.
  EXPECT_EQ(past_big.wait_for(300ms), std::future_status::timeout);
  receive->cancel();
  ASSERT_EQ(past_big.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(past_big.get(), -ECANCELED);
}

TEST_F(PasteMount, PastedFoldersCopyAsOrdinaryFoldersWithTheOfferTime) {
  write(1, pattern(kBig, 'b'), kBig);
  ASSERT_NO_FATAL_FAILURE(complete_the_rest());

  // The same files offered again a while after the mount: the entries carry
  // the time of this offer.
  std::this_thread::sleep_for(1100ms);
  const auto before = fs::file_time_type::clock::now();
  auto again = mount->add_offer(clipboard::paste_entries(receive->manifest()), clipboard::paste_source(receive));
  const auto after = fs::file_time_type::clock::now();
  ASSERT_TRUE(again);

  // A plain copy, then a copy that keeps modes and times, as file managers do.
  const fs::path plain = t / "plain", kept = t / "kept";
  fs::create_directory(plain);
  fs::create_directory(kept);
  auto copied = clipboard_test::run({"cp", "-r", *again + "/d", plain.string()});
  ASSERT_EQ(copied.status, 0) << copied.out;
  copied = clipboard_test::run({"cp", "-r", "--preserve=mode,timestamps", *again + "/d", kept.string()});
  ASSERT_EQ(copied.status, 0) << copied.out;

  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(*again + "/d"), 0755u);
  EXPECT_EQ(mode(*again + "/d/sub/small.txt"), 0644u);
  EXPECT_EQ(mode(kept / "d"), 0755u);
  EXPECT_EQ(mode(kept / "d/big.bin"), 0644u);
  for (const auto& p : {kept / "d", kept / "d/sub", kept / "d/big.bin", kept / "d/empty"}) {
    SCOPED_TRACE(p.string());
    const auto time = fs::last_write_time(p);
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    EXPECT_EQ(time, fs::last_write_time(*again + "/d"));
    EXPECT_GT(time, fs::last_write_time(offer) + 1s) << "the time of the first offer, not this one";
  }

  for (const auto& root : {plain, kept}) {
    SCOPED_TRACE(root.string());
    EXPECT_EQ(mode(root / "d") & 0700, 0700u);
    EXPECT_EQ(mode(root / "d/sub") & 0700, 0700u);
    EXPECT_EQ(mode(root / "d/big.bin") & 0600, 0600u);
    // The copy is the user's to change: add a file, remove it, empty it.
    std::ofstream(root / "d/sub/added.txt") << "added";
    EXPECT_EQ(slurp(root / "d/sub/added.txt"), "added");
    EXPECT_TRUE(fs::remove(root / "d/sub/added.txt"));
    EXPECT_TRUE(fs::remove(root / "d/sub/small.txt"));
  }
  // The mount itself still refuses changes.
  EXPECT_NE(::mkdir((*again + "/d/new").c_str(), 0700), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::open((*again + "/d/sub/small.txt").c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
}

TEST_F(PasteMount, UnmountingEndsWhileProgramsStillUseTheMount) {
  // A shell left in a pasted folder, and a program that keeps a file open.
  const std::vector<std::vector<std::string>> users = {
      {"sh", "-c", "cd \"$0\" && echo in && exec sleep 60", "d/sub"},
      {"sh", "-c", "exec 3<\"$0\" && echo in && exec sleep 60", "top.txt"},
  };
  for (std::size_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE(users[i][2]);
    if (i > 0) SetUp();  // a fresh mount and offer
    write(5, "end", 3);
    receive->mark_file_complete(5);
    auto argv = users[i];
    argv[3] = offer + "/" + argv[3];
    Child user(argv);
    ASSERT_EQ(user.read_line(), "in");
    auto unmounted = std::async(std::launch::async, [this] { mount.reset(); });
    const bool ended = unmounted.wait_for(30s) == std::future_status::ready;
    if (!ended) ::kill(user.pid(), SIGKILL);  // lets the unmount end, to fail cleanly
    unmounted.wait();
    EXPECT_TRUE(ended) << "the unmount waited for the program";
  }
}

}  // namespace
