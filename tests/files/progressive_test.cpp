/*
 * Tests the staging folder for incoming pastes and ProgressiveReceive, which serves a file's bytes
 * to readers while they are still arriving. prepare_staging and prepare_incoming_paste create a
 * private .partial folder under a cache directory, and refuse bad manifests without leaving
 * anything behind. purge_stale_staging removes only old staging folders of the right name and
 * type. The Progressive fixture writes bytes straight into staged files and then reports them with
 * set_file_progress. Readers block in read_at until bytes are reported, and each file's final byte
 * is held back until mark_file_complete; the last file's final byte also waits for
 * mark_all_complete. Cancellation wakes every waiter and stays in effect afterwards.
 */
#include "files/progressive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "files/manifest.hpp"
#include "manifest_fixture.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using files::SourceError;
using files_test::dir;
using files_test::file;
using files_test::make_manifest;
using files_test::TempDir;
using files_test::write_file;
using namespace std::chrono_literals;

// Empty when p does not exist, so checks on a cache that was never created still work.
std::vector<fs::path> children(const fs::path& p) {
  std::vector<fs::path> out;
  if (!fs::exists(p)) return out;
  for (auto& e : fs::directory_iterator(p)) out.push_back(e.path());
  return out;
}

// lstat reports a link's own mode rather than its target's; only the permission bits are returned.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// ------------------------------------------------------------- staging

TEST(PrepareStaging, CreatesAPrivateFolderWithParentsFirstAndRemovesItOnDestruction) {
  TempDir t;
  const std::string cache = (t / "data/paste-cache").string();
  // Folders are listed child first, so the test only passes if staging creates parents before
  // children regardless of list order.
  auto m = make_manifest({dir("a/b/c"), dir("a"), dir("a/b"), file("a/b/c/f.txt", 4)});
  // Only "a" is top level, since everything else sits below it.
  m.top_level = {"a"};
  // Listed child before parent: the manifest rules need parents listed, so
  // check ordering through a manifest whose folders are all valid.
  ASSERT_TRUE(files::validate_manifest(m, m.source_device));

  // With the mask at 0, any mode observed comes from what the code requested; a 0700 result cannot
  // be the mask trimming a wider mode.
  mode_t old = ::umask(0);
  auto staged = files::progressive::prepare_staging(cache, m);
  ::umask(old);
  // The error kind is printed on failure to identify which refusal happened.
  ASSERT_TRUE(staged) << static_cast<int>(staged.error());
  const fs::path root = (*staged)->root();
  EXPECT_EQ(root.parent_path(), fs::path(cache));
  // The staging root sits directly in the cache and carries the .partial extension that
  // purge_stale_staging looks for.
  EXPECT_EQ(root.extension(), ".partial");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  EXPECT_EQ(mode_of(root / "a/b/c"), 0700u);
  EXPECT_FALSE(fs::exists(root / "a/b/c/f.txt"));  // files come with their bytes

  // Staged files: new only, 0600, never through a link.
  auto f = (*staged)->create_file("a/b/c/f.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(mode_of(root / "a/b/c/f.txt"), 0600u);
  // A second create of the same path fails, so staged files are only ever newly created.
  EXPECT_FALSE((*staged)->create_file("a/b/c/f.txt"));
  write_file(t / "outside", "keep");
  // A link planted at a file's path must not be followed by create_file.
  fs::create_symlink(t / "outside", root / "a/planted");
  EXPECT_FALSE((*staged)->create_file("a/planted"));
  fs::rename(root / "a/b", t / "moved");
  fs::create_directory_symlink(t / "moved", root / "a/b");
  EXPECT_FALSE((*staged)->create_file("a/b/c/g.txt"));
  EXPECT_FALSE(fs::exists(t / "moved/c/g.txt"));

  // A second transfer gets its own folder; destroying one leaves the other.
  auto second = files::progressive::prepare_staging(cache, m);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->root(), root.string());
  // Destroying the first staging object removes its whole folder while the second stays in place.
  staged->reset();
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists((*second)->root()));
  // Removal did not follow the planted links: the outside file and the moved folder both survive.
  EXPECT_EQ(files_test::read_file(t / "outside"), "keep");
  EXPECT_TRUE(fs::exists(t / "moved/c"));
}

TEST(PrepareStaging, RefusesBeforeCreatingAnything) {
  TempDir t;
  const std::string cache = (t / "paste-cache").string();
  // A single file of 2^62 bytes is refused as a Files error, not a Protocol error.
  auto huge = make_manifest({file("big.iso", (1ULL << 62))});
  auto r = files::progressive::prepare_staging(cache, huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), UserErrorKind::Files);
  EXPECT_TRUE(children(cache).empty());  // the root was removed again

  // "con" breaks the path rule, so this refusal is a Protocol error.
  auto bad = make_manifest({file("con", 1)});
  auto r2 = files::progressive::prepare_staging(cache, bad);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), UserErrorKind::Protocol);

  // 200 two-byte characters: within the 255-unit rule, over Linux's 255 bytes.
  std::string long_name;
  // 200 two-byte characters: 400 bytes but 200 units.
  for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";
  auto too_long = make_manifest({dir("d"), file("d/" + long_name, 1)});
  ASSERT_TRUE(files::validate_manifest(too_long, too_long.source_device));
  auto r3 = files::progressive::prepare_staging(cache, too_long);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), UserErrorKind::Files);
  EXPECT_TRUE(children(cache).empty());

  // paste-cache that is a link is never used.
  fs::create_directories(t / "elsewhere");
  fs::create_directory_symlink(t / "elsewhere", t / "linked-cache");
  // A cache path that is itself a link is refused, and nothing is created in its target.
  auto r4 = files::progressive::prepare_staging((t / "linked-cache").string(), make_manifest({file("x", 1)}));
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error(), UserErrorKind::Files);
  EXPECT_TRUE(children(t / "elsewhere").empty());
}

TEST(PrepareIncomingPaste, RefusesAListThePasteSideCannotOffer) {
  TempDir t;
  const std::string cache = (t / "paste-cache").string();
  // A 250-letter name below "d", so the path has 2 + 250 units.
  auto m = make_manifest({dir("d"), file("d/" + std::string(258, 'x').substr(0, 250), 1)});
  // 2 + 250 = 252 units: fine.
  EXPECT_TRUE(files::progressive::prepare_incoming_paste(cache, m, {}));
  std::string p;
  // The first list at 252 units is accepted and this one at 276 units is refused, so the paste
  // side's path limit lies between the two.
  auto deep = make_manifest({dir("aaaaaaaaaa")});
  std::string path = "aaaaaaaaaa";
  for (int i = 0; i < 24; ++i) {
    path += "/bbbbbbbbbb";
    deep.entries.push_back(dir(path));
  }
  deep.entries.push_back(file(path + "/f", 1));  // 10 + 24*11 + 2 = 276 units
  // Set by hand because entries were pushed after make_manifest built the list.
  deep.file_count = 1;
  deep.total_bytes = 1;
  ASSERT_TRUE(files::validate_manifest(deep, deep.source_device));
  auto before = children(cache).size();
  auto r = files::progressive::prepare_incoming_paste(cache, deep, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), UserErrorKind::Protocol);
  // A refusal leaves the cache with the same number of children it had before.
  EXPECT_EQ(children(cache).size(), before);
}

// ------------------------------------------------------------- purge

void set_age(const fs::path& p, std::chrono::seconds age) {
  // Both access and modification times are set to now minus age, without following links, so a
  // link is aged itself and not its target.
  auto when = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // Splits the nanosecond count into the seconds and nanoseconds that timespec holds.
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(PurgeStaleStaging, RemovesOnlyStaleStagingFolders) {
  TempDir t;
  const fs::path cache = t / "paste-cache";
  const std::string u1 = "11111111-1111-4111-8111-111111111111";
  const std::string u2 = "22222222-2222-4222-8222-222222222222";
  // The simple form, without hyphens, used here for a plain file, not a folder.
  const std::string u3 = "33333333333343338333333333333333";
  const std::string u4 = "44444444-4444-4444-8444-444444444444";
  const std::string u5 = "55555555-5555-4555-8555-555555555555";
  write_file(cache / (u1 + ".ready") / "inner/file", "x");      // stale: removed
  write_file(cache / (u2 + ".partial") / "file", "x");          // an hour old: kept
  write_file(cache / "notes.partial" / "file", "x");            // stem not a UUID
  write_file(cache / (u3 + ".partial"), "a file, not a folder");
  write_file(cache / (u4 + ".partial") / "held/file", "x");     // on the clipboard
  write_file(cache / (u5 + ".other") / "file", "x");            // wrong extension
  write_file(t / "target/precious", "keep");
  // A folder link with a valid staging name; purge must not remove it or descend into its target.
  fs::create_directory_symlink(t / "target", cache / ("66666666-6666-4666-8666-666666666666.partial"));
  const auto day = std::chrono::seconds(86'400);
  // Everything here is more than a day old, so only the name, type, link and held rules keep any
  // of it. u1 with ".ready" is the only one removed.
  for (auto name : {u1 + ".ready", u3 + ".partial", u4 + ".partial", u5 + ".other", std::string("notes.partial"),
                    std::string("66666666-6666-4666-8666-666666666666.partial")})
    set_age(cache / name, day + 60s);
  // The target is aged too, so only the link check can protect it.
  set_age(t / "target", day + 60s);
  set_age(cache / (u2 + ".partial"), 3600s);

  // Files on the clipboard are passed as held paths; a stale folder containing one of them is
  // kept.
  auto r = files::progressive::purge_stale_staging(cache.string(), {(cache / (u4 + ".partial") / "held/file").string()});
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(cache / (u1 + ".ready")));
  EXPECT_TRUE(fs::exists(cache / (u2 + ".partial")));
  EXPECT_TRUE(fs::exists(cache / "notes.partial"));
  EXPECT_TRUE(fs::exists(cache / (u3 + ".partial")));
  EXPECT_TRUE(fs::exists(cache / (u4 + ".partial")));
  EXPECT_TRUE(fs::exists(cache / (u5 + ".other")));
  EXPECT_TRUE(fs::is_symlink(cache / "66666666-6666-4666-8666-666666666666.partial"));
  EXPECT_EQ(files_test::read_file(t / "target/precious"), "keep");

  // The age boundary is strict.
  set_age(cache / (u2 + ".partial"), 100s);
  // A 100-second-old folder is kept when the maximum age is 1000 seconds. At 99 seconds in the
  // next call, it is older than the limit and goes.
  ASSERT_TRUE(files::progressive::purge_stale_staging(cache.string(), {}, std::chrono::seconds(1000)));
  EXPECT_TRUE(fs::exists(cache / (u2 + ".partial")));
  ASSERT_TRUE(files::progressive::purge_stale_staging(cache.string(), {}, std::chrono::seconds(99)));
  EXPECT_FALSE(fs::exists(cache / (u2 + ".partial")));
}

TEST(PurgeStaleStaging, MissingCacheIsSuccessAndCreatesNothing) {
  TempDir t;
  // A missing cache is not an error, and purge does not create it.
  EXPECT_TRUE(files::progressive::purge_stale_staging((t / "paste-cache").string(), {}));
  EXPECT_FALSE(fs::exists(t / "paste-cache"));
  // A cache that is a link is refused, its target untouched.
  const std::string u = "11111111-1111-4111-8111-111111111111.partial";
  write_file(t / "real" / u / "f", "x");
  set_age(t / "real" / u, std::chrono::seconds(200'000));
  fs::create_directory_symlink(t / "real", t / "paste-cache");
  // A cache that is a link fails as a Files error, even though the folder behind it is old enough
  // to purge.
  auto r = files::progressive::purge_stale_staging((t / "paste-cache").string(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), UserErrorKind::Files);
  EXPECT_TRUE(fs::exists(t / "real" / u / "f"));
}

// ------------------------------------------------------------- progressive receive

class Progressive : public ::testing::Test {
 protected:
  // The 20 ms wait slice bounds how long a blocked reader takes to notice a token cancelled
  // elsewhere, which keeps the timing tests short.
  std::shared_ptr<files::ProgressiveReceive> make(protocol::Manifest m) {
    auto r = files::progressive::prepare_incoming_paste((t / "paste-cache").string(), std::move(m), token);
    EXPECT_TRUE(r);
    (*r)->set_wait_slice(20ms);
    return *r;
  }
  // Writes `bytes` into the staged file of entry `index` and reports them.
  void write(files::ProgressiveReceive& pr, std::size_t index, const std::string& bytes, std::uint64_t total) {
    // O_APPEND makes successive calls extend the file, so `total` is the cumulative byte count
    // that set_file_progress reports.
    const auto& rel = pr.manifest().entries[index].relative_path;
    auto fd = platform::fs::open_beneath(pr.staging().root_fd(), rel, O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(platform::fs::write_all(fd->get(), bytes.data(), bytes.size()));
    ASSERT_TRUE(pr.set_file_progress(index, total));
  }
  // Returns only the bytes read_at actually delivered: the buffer is cut to the count returned.
  std::expected<std::string, SourceError> read(files::ProgressiveReceive& pr, std::size_t index, std::uint64_t offset,
                                              std::size_t n) {
    std::string buf(n, '\0');
    auto r = pr.read_at(index, offset, {reinterpret_cast<std::uint8_t*>(buf.data()), n});
    if (!r) return std::unexpected(r.error());
    buf.resize(*r);
    return buf;
  }

  TempDir t;
  runtime::CancellationToken token;
};

TEST_F(Progressive, LastByteOfAFileWaitsForItsVerification) {
  auto pr = make(make_manifest({file("a.txt", 10), file("b.txt", 3)}));
  write(*pr, 0, "0123456789", 10);
  // Reading from 9 blocks, because the final byte is held back until the file is marked complete.
  EXPECT_EQ(read(*pr, 0, 0, 100), "012345678");  // nine bytes, not ten
  auto tail = std::async(std::launch::async, [&] { return read(*pr, 0, 9, 100); });
  EXPECT_EQ(tail.wait_for(100ms), std::future_status::timeout);
  pr->mark_file_complete(0);
  EXPECT_EQ(tail.get(), "9");
  // Offset 10 equals the file size, so the read ends with no bytes instead of blocking.
  EXPECT_EQ(read(*pr, 0, 10, 100), "");  // end of file

  // The transfer's last file needs the end marker too.
  write(*pr, 1, "xyz", 3);
  // Marking the last file complete is not enough to release its final byte; mark_all_complete must
  // follow.
  pr->mark_file_complete(1);
  EXPECT_EQ(read(*pr, 1, 0, 100), "xy");
  auto last = std::async(std::launch::async, [&] { return read(*pr, 1, 2, 100); });
  EXPECT_EQ(last.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(pr->mark_all_complete());
  EXPECT_EQ(last.get(), "z");
  EXPECT_TRUE(pr->is_complete());
}

TEST_F(Progressive, ReadPastArrivedBytesWaitsAndWakesOnProgress) {
  auto pr = make(make_manifest({file("f", 6), file("g", 1)}));
  // The offset is far beyond the size of 6, yet this read waits while the file is unfinished.
  auto beyond = std::async(std::launch::async, [&] { return read(*pr, 0, 50, 10); });  // past the size
  auto ahead = std::async(std::launch::async, [&] { return read(*pr, 0, 3, 10); });
  EXPECT_EQ(ahead.wait_for(100ms), std::future_status::timeout);
  write(*pr, 0, "abc", 3);
  EXPECT_EQ(ahead.wait_for(50ms), std::future_status::timeout);  // limit still 3
  write(*pr, 0, "de", 5);
  // Only the two bytes at 3 and 4 are available, so the read returns them rather than waiting for
  // the ten asked for.
  EXPECT_EQ(ahead.get(), "de");
  EXPECT_EQ(beyond.wait_for(50ms), std::future_status::timeout);  // an unfinished file never ends
  write(*pr, 0, "f", 6);
  pr->mark_file_complete(0);
  // Once the file is complete, a read past its end returns empty.
  EXPECT_EQ(beyond.get(), "");
}

TEST_F(Progressive, CancelWakesEveryWaiterAndSticks) {
  auto pr = make(make_manifest({file("a", 5), file("empty", 0), file("b", 5)}));
  // Readers 0 and 2 wait on file 0 at offsets 0 and 2; readers 1 and 3 wait on file 2 at offsets 1
  // and 3.
  std::vector<std::future<std::expected<std::string, SourceError>>> readers;
  for (int i = 0; i < 4; ++i)
    readers.push_back(std::async(std::launch::async, [&, i] { return read(*pr, i % 2 ? 2 : 0, i, 5); }));
  // The empty file at index 1 is not the last file, yet wait_file still blocks until something
  // completes it or cancels.
  auto empty_wait = std::async(std::launch::async, [&] { return pr->wait_file(1); });
  EXPECT_EQ(empty_wait.wait_for(50ms), std::future_status::timeout);
  // Nothing has been written, so every waiter is blocked when cancel is called.
  pr->cancel();
  for (auto& r : readers) {
    auto v = r.get();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), SourceError::Cancelled);
  }
  // The empty-file waiter is woken with an error too.
  ASSERT_FALSE(empty_wait.get());
  // cancel() also cancels the token the receive was prepared with.
  EXPECT_TRUE(token.is_cancelled());
  // A wait begun after cancellation fails with Aborted, unlike the Cancelled that in-flight
  // waiters got.
  auto later = pr->wait_file(0);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), SourceError::Aborted);
  // The end marker cannot be set once the receive is cancelled.
  auto done = pr->mark_all_complete();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), UserErrorKind::State);
  EXPECT_FALSE(pr->is_complete());
}

TEST_F(Progressive, TokenCancelledFromOutsideReachesWaitersWithinASlice) {
  auto parent = runtime::CancellationToken();
  // The receive holds a child token; only the parent is cancelled below.
  token = parent.child();
  auto pr = make(make_manifest({file("a", 5)}));
  auto waiting = std::async(std::launch::async, [&] { return read(*pr, 0, 0, 5); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  parent.cancel();  // notifies nobody; the timed wait notices
  auto v = waiting.get();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), SourceError::Cancelled);
}

TEST_F(Progressive, WriterRulesAndSmallCases) {
  auto pr = make(make_manifest({file("a", 4), dir("d"), file("d/empty", 0)}));
  // Index 2 is "d/empty". Folder "d" at index 1 is not a file, so it cannot be the last file.
  EXPECT_EQ(pr->last_file_index(), 2u);
  EXPECT_TRUE(pr->set_file_progress(0, 2));
  // Progress may repeat a value but never go backwards or exceed the file's size of 4.
  EXPECT_TRUE(pr->set_file_progress(0, 2));  // the same value again
  auto back = pr->set_file_progress(0, 1);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), UserErrorKind::Protocol);
  EXPECT_FALSE(pr->set_file_progress(0, 5));  // beyond the size
  EXPECT_TRUE(pr->wait_file(0));              // a non-empty file opens at once
  auto out_of_range = read(*pr, 9, 0, 1);
  ASSERT_FALSE(out_of_range);
  // An index outside the manifest reports Cancelled.
  EXPECT_EQ(out_of_range.error(), SourceError::Cancelled);

  // The empty last file opens only after the end marker.
  auto empty = std::async(std::launch::async, [&] { return pr->wait_file(2); });
  pr->mark_file_complete(2);
  // mark_file_complete alone does not open an empty last file.
  EXPECT_EQ(empty.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(pr->mark_all_complete());
  EXPECT_TRUE(empty.get());

  // Reported bytes that are not on disk: the read fails instead of lying.
  auto short_read = read(*pr, 0, 0, 4);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error(), SourceError::Failed);
}

// Readers keep a few staged files open between reads: reading more files
// than that, back and forth and from several threads at once, still gives
// each file its own bytes, and bytes written after a file was first read.
TEST_F(Progressive, ReadersGoingThroughManyFilesGetEachFilesOwnBytes) {
  constexpr std::size_t kFiles = 7;
  std::vector<protocol::Entry> entries;
  for (std::size_t i = 0; i < kFiles; ++i) entries.push_back(file("f" + std::to_string(i), 8));
  auto pr = make(make_manifest(entries));
  // Four copies of one letter per file, 'a' for file 0, 'b' for file 1 and so on, so a read from
  // the wrong file is visible.
  auto content = [](std::size_t i) { return std::string(4, static_cast<char>('a' + i)); };
  for (std::size_t i = 0; i < kFiles; ++i) write(*pr, i, content(i), 4);
  // Each read asks for 8 but gets the 4 reported bytes, because the final byte of an unfinished
  // file is held back.
  for (std::size_t i = 0; i < kFiles; ++i) EXPECT_EQ(read(*pr, i, 0, 8), content(i)) << i;
  // Second halves, in reverse order.
  for (std::size_t i = kFiles; i-- > 0;) {
    // The second half of each file is its index followed by "xyz", four bytes, bringing the
    // reported total to 8.
    write(*pr, i, std::to_string(i) + "xyz", 8);
    pr->mark_file_complete(i);
  }
  ASSERT_TRUE(pr->mark_all_complete());
  std::vector<std::future<bool>> readers;
  for (int r = 0; r < 3; ++r)
    readers.push_back(std::async(std::launch::async, [&, r] {
      for (int round = 0; round < 50; ++round)
        for (std::size_t k = 0; k < kFiles; ++k) {
          // 3 and 7 share no factor, so k from 0 to 6 visits every file once per round. For r = 0
          // and round = 0 the order is 0, 3, 6, 2, 5, 1, 4; other threads and rounds shift it.
          const std::size_t i = (k * 3 + static_cast<std::size_t>(r + round)) % kFiles;
          if (read(*pr, i, 0, 8) != content(i) + std::to_string(i) + "xyz") return false;
        }
      return true;
    }));
  for (auto& f : readers) EXPECT_TRUE(f.get());
}

TEST_F(Progressive, FoldersOnlyCompleteThroughTheEndMarker) {
  auto pr = make(make_manifest({dir("only")}));
  // A manifest of folders only has no last file.
  EXPECT_FALSE(pr->last_file_index());
  EXPECT_FALSE(pr->is_complete());
  // The end marker alone completes it.
  ASSERT_TRUE(pr->mark_all_complete());
  EXPECT_TRUE(pr->is_complete());
}

TEST_F(Progressive, LastHolderRemovesTheStagingFolder) {
  auto pr = make(make_manifest({file("a", 1)}));
  const fs::path root = pr->staging_root();
  write(*pr, 0, "x", 1);
  EXPECT_TRUE(fs::exists(root / "a"));
  // Shares ownership through the base type, as a reader of the source would hold it.
  auto reader = std::shared_ptr<files::ProgressiveSource>(pr);
  pr.reset();
  // The folder stays while any holder remains.
  EXPECT_TRUE(fs::exists(root));
  reader.reset();
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
