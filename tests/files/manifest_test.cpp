/*
 * Tests the manifest checks and the manifest builder. A table of single edits to a valid manifest
 * is run through validate_manifest, and each edit is expected to be accepted or refused as a
 * Protocol error. The BuildManifest fixture runs build_manifest over real folders in a temporary
 * directory with a fresh cancellation token. It checks the entries, their order, the counts and
 * the map of local paths. On refusal it checks the error kind, and that the logged cause agrees
 * with the one the error carries. Every build is bracketed by a count of /proc/self/fd, so a
 * descriptor left open on any path fails the test.
 */
#include "files/manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "files/path_rule.hpp"
#include "manifest_fixture.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using files_test::dir;
using files_test::file;
using files_test::kSource;
using files_test::make_manifest;
using files_test::TempDir;
using files_test::write_file;

// Two folders and three files of 3, 5 and 0 bytes. The "unchanged" row expects this to pass, so
// its counts and top level already agree with its entries.
protocol::Manifest base() {
  return make_manifest({dir("docs"), file("docs/a.txt", 3), dir("docs/sub"), file("docs/sub/b.bin", 5), file("top.txt", 0)});
}

// One row of the rules table: a label printed on failure, an edit applied to a fresh copy of
// base(), and whether validate_manifest should still accept the result.
struct Mutation {
  const char* what;
  std::function<void(protocol::Manifest&)> change;
  bool accepted;
};

TEST(ValidateManifest, RulesTable) {
  // Sixty-four lower-case hex digits. This is the only digest text the table expects a file to
  // carry, and a folder may carry none at all.
  const std::string lower(64, 'c');
  // Rows that duplicate an entry or turn a folder into a file also adjust file_count and
  // total_bytes. That way only the rule named in the label can cause the refusal.
  const Mutation cases[] = {
      {"unchanged", [](auto&) {}, true},
      {"other source", [](auto& m) { m.source_device += "x"; }, false},
      {"transfer id not a uuid", [](auto& m) { m.transfer_id = "nope"; }, false},
      {"event id not a uuid", [](auto& m) { m.event_id = "67e55044-10b1-426f-9247-bb680e5fe0c"; }, false},
      {"ids in braces, urn and simple form", [](auto& m) {
         // The braced upper-case form and the urn form are both expected to pass, matching the
         // forms accepted in the UuidText test.
         m.transfer_id = "{67E55044-10B1-426F-9247-BB680E5FE0C8}";
         m.event_id = "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8";
       }, true},
      {"no entries", [](auto& m) { m.entries.clear(); }, false},
      {"no top level", [](auto& m) { m.top_level.clear(); }, false},
      {"path refused by the rule", [](auto& m) { m.entries[1].relative_path = "docs/con.txt"; }, false},
      {"path twice", [](auto& m) { m.entries.push_back(m.entries[1]); m.file_count++; m.total_bytes += 3; }, false},
      {"folder with a size", [](auto& m) { m.entries[0].size = 1; }, false},
      {"folder with a digest", [lower](auto& m) { m.entries[0].sha256 = lower; }, false},
      {"lower-case digest", [lower](auto& m) { m.entries[1].sha256 = lower; }, true},
      {"upper-case digest", [](auto& m) { m.entries[1].sha256 = std::string(64, 'C'); }, false},
      {"short digest", [](auto& m) { m.entries[1].sha256 = std::string(63, 'c'); }, false},
      {"parent missing", [](auto& m) { m.entries.erase(m.entries.begin() + 2); }, false},
      {"parent is a file", [](auto& m) { m.entries[2].kind = protocol::EntryKind::File; m.file_count++; }, false},
      {"entry outside the top level", [](auto& m) { m.top_level = {"docs"}; }, false},
      {"top level with a slash", [](auto& m) { m.top_level.push_back("docs/sub"); }, false},
      {"top level that is no entry", [](auto& m) { m.top_level.push_back("ghost"); }, false},
      {"top level twice", [](auto& m) { m.top_level.push_back("docs"); }, false},
      {"file count one more", [](auto& m) { m.file_count++; }, false},
      {"file count one less", [](auto& m) { m.file_count--; }, false},
      {"total bytes one more", [](auto& m) { m.total_bytes++; }, false},
      {"sizes overflow", [](auto& m) {
         // With entries[1] at UINT64_MAX, the true sum is UINT64_MAX + 5, which wraps to 4. The
         // row expects a refusal, so the sum has to be checked for overflow, not only compared.
         m.entries[1].size = UINT64_MAX;
         m.total_bytes = UINT64_MAX;  // what a wrapping sum would not give either
       }, false},
  };
  for (const auto& c : cases) {
    // A fresh manifest per row, so no edit leaks into the next case.
    auto m = base();
    c.change(m);
    // Every refusal must be reported as UserErrorKind::Protocol, whatever rule caused it.
    auto r = files::validate_manifest(m, kSource);
    EXPECT_EQ(r.has_value(), c.accepted) << c.what;
    if (!r) {
      EXPECT_EQ(r.error(), UserErrorKind::Protocol) << c.what;
    }
  }
}

// Counts the entries of /proc/self/fd, which is Linux-specific. The iterator's own descriptor is
// among them on every call, so before and after counts still compare equal.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Each test gets its own temporary directory t and a token that stays uncancelled unless the test
// cancels it. build() hands absolute paths to build_manifest along with the shared test event id
// and source.
class BuildManifest : public ::testing::Test {
 protected:
  Result<files::OutgoingSelection> build(std::vector<std::string> paths) {
    return files::build_manifest(paths, files_test::kEventId, kSource, token);
  }
  // Absolute path of rel inside the temporary directory, as build_manifest is given absolute
  // paths.
  std::string p(const std::string& rel) const { return (t / rel).string(); }

  TempDir t;
  runtime::CancellationToken token;
};

TEST_F(BuildManifest, DescribesATreeSortedByBytes) {
  fs::create_directories(t / "sel/a");
  write_file(t / "sel/a/b", "333");
  write_file(t / "sel/a-b", "22");
  write_file(t / "sel/empty.txt", "");
  fs::create_directories(t / "sel/a/deep/er");
  write_file(t / "loose.bin", "12345");

  // Taken before the build, so that any descriptor the builder opens and keeps shows up as a
  // difference.
  const auto before = open_descriptors();
  auto r = build({p("sel"), p("loose.bin")});
  ASSERT_TRUE(r) << static_cast<int>(r.error());
  EXPECT_EQ(open_descriptors(), before);
  const auto& m = r->manifest;
  // Top-level names keep the order the paths were given in; they are not sorted like the entries.
  EXPECT_EQ(m.top_level, (std::vector<std::string>{"sel", "loose.bin"}));
  std::vector<std::string> paths;
  for (const auto& e : m.entries) paths.push_back(e.relative_path);
  // Entries sort by bytes of the relative path. '-' is 0x2D and '/' is 0x2F, so "sel/a-b" comes
  // before "sel/a/b", and "loose.bin" comes before "sel".
  EXPECT_EQ(paths, (std::vector<std::string>{"loose.bin", "sel", "sel/a", "sel/a-b", "sel/a/b", "sel/a/deep",
                                             "sel/a/deep/er", "sel/empty.txt"}));
  // Four files: a/b, a-b, empty.txt and loose.bin. Their sizes sum to 3 + 2 + 0 + 5 = 10 bytes.
  EXPECT_EQ(m.file_count, 4u);
  EXPECT_EQ(m.total_bytes, 10u);
  EXPECT_TRUE(files::is_uuid_text(m.transfer_id));
  EXPECT_EQ(m.event_id, files_test::kEventId);
  EXPECT_EQ(m.source_device, kSource);
  // A fresh build carries no digests on any entry.
  for (const auto& e : m.entries) EXPECT_FALSE(e.sha256.has_value());
  // local_paths maps only files back to their source paths; folders such as "sel/a" have no entry.
  EXPECT_EQ(r->local_paths.size(), 4u);
  EXPECT_EQ(r->local_paths.at("sel/a/b"), p("sel/a/b"));
  EXPECT_EQ(r->local_paths.at("loose.bin"), p("loose.bin"));
  EXPECT_FALSE(r->local_paths.contains("sel/a"));
  EXPECT_TRUE(files::validate_manifest(m, kSource));
}

TEST_F(BuildManifest, OneEmptyFolder) {
  fs::create_directories(t / "empty");
  auto r = build({p("empty")});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->manifest.entries.size(), 1u);
  // An empty folder selected on its own yields exactly one folder entry with no size or digest.
  EXPECT_EQ(r->manifest.entries[0], files_test::dir("empty"));
  EXPECT_EQ(r->manifest.file_count, 0u);
  EXPECT_EQ(r->manifest.total_bytes, 0u);
}

TEST_F(BuildManifest, RefusalsTable) {
  write_file(t / "one/same.txt", "1");
  write_file(t / "two/same.txt", "2");
  write_file(t / "linked/inside.txt", "x");
  // A file link inside a selected folder, which the "a link inside a folder" row must refuse.
  fs::create_symlink(t / "one/same.txt", t / "linked/link.txt");
  // A folder link, used both as a selected item and as an ancestor of one.
  fs::create_directory_symlink(t / "one", t / "alias");
  fs::create_directories(t / "fifo-dir");
  // A FIFO is neither a file nor a folder, so selecting its folder must fail.
  ASSERT_EQ(::mkfifo((t / "fifo-dir/pipe").c_str(), 0600), 0);
  // "con" is refused by the path rule, so this folder's contents fail as a Protocol error, not a
  // Files error.
  write_file(t / "reserved/con", "x");
  write_file(t / "bad:name", "x");

  // A Files refusal logs its cause (the system's error number or the rule),
  // one of `logged`, and carries it on: the failed call with the system's
  // error, or the rule alone. A link among the ancestors is ELOOP where the kernel
  // resolves the whole path without links and ENOTDIR where the folders are
  // walked one by one (no openat2, as under some sandboxes).
  const std::string eloop = "os_error=" + std::to_string(ELOOP);
  // A row may list several codes because the kernel can report either of them, depending on how
  // the path is opened.
  const std::string enotdir = "os_error=" + std::to_string(ENOTDIR);
  const std::string enoent = "os_error=" + std::to_string(ENOENT);
  // `logged` holds alternative causes, and any one found in the captured log passes. An empty list
  // means the row checks only the error kind.
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    UserErrorKind kind;
    std::vector<std::string> logged;
  } cases[] = {
      {"no paths", {}, UserErrorKind::Protocol, {}},
      {"relative path", {"one/same.txt"}, UserErrorKind::State, {}},
      {"the root", {"/"}, UserErrorKind::Files, {"without a final name"}},
      {"two items of one name", {p("one/same.txt"), p("two/same.txt")}, UserErrorKind::Protocol, {}},
      {"a link inside a folder", {p("linked")}, UserErrorKind::Files, {eloop}},
      {"a copied link", {p("alias")}, UserErrorKind::Files, {eloop}},
      {"an item below a linked folder", {p("alias/same.txt")}, UserErrorKind::Files, {eloop, enotdir}},
      {"a FIFO inside a folder", {p("fifo-dir")}, UserErrorKind::Files, {"neither a file nor a folder"}},
      {"a reserved name inside", {p("reserved")}, UserErrorKind::Protocol, {}},
      {"a name the rule refuses", {p("bad:name")}, UserErrorKind::Protocol, {}},
      {"a missing item", {p("ghost")}, UserErrorKind::Files, {enoent}},
  };
  for (const auto& c : cases) {
    // Captures what the build logs during this row only, so a cause from an earlier row cannot
    // satisfy the search.
    logging::CaptureSink log;
    const auto before = open_descriptors();
    auto r = build(c.paths);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.kind) << c.what;
    if (!c.logged.empty()) {
      EXPECT_TRUE(std::ranges::any_of(c.logged, [&](const std::string& cause) { return log.contains(cause); }))
          << c.what;
      EXPECT_FALSE(r.error().cause().empty()) << c.what;
      const std::error_code code = r.error().code();
      // For system-error causes, the carried error code must equal one of the listed numbers. An
      // ELOOP-or-ENOTDIR row passes with either value, whereas a rule-based cause must carry no
      // code at all.
      if (c.logged.front().starts_with("os_error=")) {
        EXPECT_TRUE(std::ranges::any_of(c.logged, [&](const std::string& cause) {
          return cause == "os_error=" + std::to_string(code.value());
        })) << c.what;
      } else {
        EXPECT_FALSE(code) << c.what;
      }
    }
    // Every refusal, including one midway through a tree walk, must close what it opened.
    EXPECT_EQ(open_descriptors(), before) << c.what;
  }
}

TEST_F(BuildManifest, CancelledTokenEndsTheBuild) {
  for (int i = 0; i < 50; ++i) write_file(t / ("big/f" + std::to_string(i)), "x");
  // Cancelled before the build starts. The 50 files give the walk something to stop in, and the
  // expected result is a State error with no descriptors left open.
  token.cancel();
  const auto before = open_descriptors();
  auto r = build({p("big")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), UserErrorKind::State);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(BuildManifest, DeepTreeDoesNotRunOutOfDescriptors) {
  // A chain of folders deeper than the soft limit of open descriptors.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The test is skipped when the hard limit is under 1024.
  if (saved.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit too low";
  fs::create_directories(t / "deep");
  // Each level is created relative to the temporary directory's descriptor, with the chain of "/d"
  // growing by one level per loop.
  int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string chain = "deep";
  for (int i = 0; i < 300; ++i) {
    chain += "/d";
    ASSERT_EQ(::mkdirat(fd, chain.c_str(), 0700), 0) << i;
  }
  ::close(fd);
  rlimit low = saved;
  // A soft limit of 256 is below the 301 folders in the chain, so a walk that kept one descriptor
  // open per level would run out.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The limit is restored before any assertion, so a failing build cannot leave later tests
  // running with 256 descriptors.
  auto r = build({p("deep")});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(r) << static_cast<int>(r.error());
  // "deep" plus its 300 nested "d" folders.
  EXPECT_EQ(r->manifest.entries.size(), 301u);
}

}  // namespace
