/*
 * Tests the descriptor-based file helpers of platform::fs against a real temporary directory. They
 * cover opening with no symlink on the path, opening or creating beneath a directory descriptor,
 * creating folders with an exact mode, removing trees without following links, gathered writes and
 * free space. Each test builds its tree with std::filesystem and opens the root with open_dir. It
 * then checks the results and the errno held in each failed result's error().
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using files_test::TempDir;
using files_test::write_file;

// Opens a directory read-only as the base for the beneath calls; O_DIRECTORY makes the open fail
// on anything that is not a directory.
platform::fs::UniqueFd open_dir(const fs::path& p) {
  return platform::fs::UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(FsOpenNoSymlinks, RefusesALinkAnywhereOnThePath) {
  TempDir t;
  write_file(t / "real/file.txt", "x");
  // The alias links a directory, so a link in the middle of a path is tested, not only one in the
  // last component.
  fs::create_directory_symlink(t / "real", t / "alias");
  fs::create_symlink(t / "real/file.txt", t / "real/link.txt");

  EXPECT_TRUE(platform::fs::open_no_symlinks((t / "real/file.txt").string(), O_RDONLY));
  auto via_alias = platform::fs::open_no_symlinks((t / "alias/file.txt").string(), O_RDONLY);
  ASSERT_FALSE(via_alias);
  // A directory link in the middle of the path fails with ELOOP.
  EXPECT_EQ(via_alias.error(), ELOOP);
  EXPECT_FALSE(platform::fs::open_no_symlinks((t / "real/link.txt").string(), O_RDONLY));
  // Relative paths are refused outright.
  EXPECT_FALSE(platform::fs::open_no_symlinks("relative/path", O_RDONLY));
}

TEST(FsOpenBeneath, StaysInsideAndFollowsNoLink) {
  TempDir t;
  write_file(t / "root/a/b.txt", "inside");
  write_file(t / "outside.txt", "secret");
  fs::create_symlink(t / "outside.txt", t / "root/a/escape");
  // A link back to the temp root, used to try to climb out of root through a directory link.
  fs::create_directory_symlink(t.path(), t / "root/up");
  auto root = open_dir(t / "root");

  EXPECT_TRUE(platform::fs::open_beneath(root.get(), "a/b.txt", O_RDONLY));
  // Refused: links in the middle or at the end, .. components even when they would stay inside,
  // absolute paths, the empty path and a doubled slash.
  for (const char* bad : {"a/escape", "up/outside.txt", "../outside.txt", "a/../../outside.txt", "/etc/passwd", "", "a//b.txt"})
    EXPECT_FALSE(platform::fs::open_beneath(root.get(), bad, O_RDONLY)) << bad;

  // Create-new never replaces or follows an existing name.
  auto made = platform::fs::open_beneath(root.get(), "a/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  // The requested mode is applied as given: the low nine bits are exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = platform::fs::open_beneath(root.get(), "a/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EEXIST);
  // Create-new through a link that points outside is refused, so the outside file keeps its
  // content, as the next line checks.
  EXPECT_FALSE(platform::fs::open_beneath(root.get(), "a/escape", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_EQ(files_test::read_file(t / "outside.txt"), "secret");
}

TEST(FsOpenBeneath, PathsLongerThanTheKernelLimitWalkByComponent) {
  TempDir t;
  auto root = open_dir(t.path());
  std::string rel;
  // Worked size: 40 components of 200 characters plus 39 slashes make 8039 bytes, well over 4096.
  for (int i = 0; i < 40; ++i) {
    if (!rel.empty()) rel += "/";
    rel += std::string(200, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(platform::fs::make_folder_beneath(root.get(), rel, 0700)) << i;
  }
  ASSERT_GT(rel.size(), 4096u);
  auto f = platform::fs::open_beneath(root.get(), rel + "/f", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f);
  EXPECT_TRUE(platform::fs::open_beneath(root.get(), rel + "/f", O_RDONLY));
  // Removing the first component clears the whole 40-level chain along with the file.
  EXPECT_TRUE(platform::fs::remove_tree_at(root.get(), std::string(200, 'a')));
  EXPECT_TRUE(fs::is_empty(t.path()));
}

TEST(FsMakeFolder, ModeIsExactWhateverTheUmask) {
  TempDir t;
  auto root = open_dir(t.path());
  // umask is process-wide, so it is saved and restored around the two calls.
  mode_t old = ::umask(0);
  auto made = platform::fs::make_folder_beneath(root.get(), "open", 0700);
  ::umask(0077);
  // Under umask 0077 a requested 0755 would lose its group and other bits if the umask applied;
  // the check below shows it does not.
  auto made2 = platform::fs::make_folder_beneath(root.get(), "open/inner", 0755);
  ::umask(old);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made2);
  EXPECT_EQ(fs::status(t / "open").permissions(), fs::perms::owner_all);
  EXPECT_EQ(static_cast<unsigned>(fs::status(t / "open/inner").permissions()), 0755u);
  // An existing folder is an error rather than a success.
  auto exists = platform::fs::make_folder_beneath(root.get(), "open", 0700);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error(), EEXIST);
}

TEST(FsRemoveTree, RemovesByDescriptorWithoutFollowingLinks) {
  TempDir t;
  write_file(t / "keep/precious.txt", "keep me");
  write_file(t / "doomed/a/b/c.txt", "x");
  write_file(t / "doomed/top.txt", "y");
  // Links into keep/ placed inside the doomed tree must be removed as links, leaving keep/ and its
  // file intact.
  fs::create_directory_symlink(t / "keep", t / "doomed/a/link-to-keep");
  fs::create_symlink(t / "keep/precious.txt", t / "doomed/file-link");
  // A FIFO and a read-only file are included among the entries the removal must delete.
  ASSERT_EQ(::mkfifo((t / "doomed/fifo").c_str(), 0600), 0);
  fs::permissions(t / "doomed/top.txt", fs::perms::owner_read);

  auto root = open_dir(t.path());
  ASSERT_TRUE(platform::fs::remove_tree_at(root.get(), "doomed"));
  EXPECT_FALSE(fs::exists(t / "doomed"));
  EXPECT_EQ(files_test::read_file(t / "keep/precious.txt"), "keep me");

  // A link named as the tree itself is removed as a link.
  fs::create_directory_symlink(t / "keep", t / "alias");
  ASSERT_TRUE(platform::fs::remove_tree_at(root.get(), "alias"));
  EXPECT_TRUE(fs::exists(t / "keep/precious.txt"));
  // A missing name fails with ENOENT rather than counting as already removed.
  auto missing = platform::fs::remove_tree_at(root.get(), "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

// Pieces written in one go land in order whatever their sizes, empty ones and
// more pieces than one system call takes included.
TEST(FsWriteAll, PiecesLandInOrder) {
  TempDir t;
  // Layouts cover no pieces, one empty piece, empty pieces mixed with others, two 61,440-byte
  // pieces around a single byte, and 200 three-byte pieces.
  const std::vector<std::vector<std::size_t>> layouts = {
      {}, {0}, {5}, {0, 3, 0, 7, 0}, {61'440, 1, 61'440}, std::vector<std::size_t>(200, 3)};
  for (std::size_t l = 0; l < layouts.size(); ++l) {
    std::vector<std::string> data;
    std::vector<std::span<const std::uint8_t>> pieces;
    std::string expected;
    for (std::size_t i = 0; i < layouts[l].size(); ++i) {
      // Piece i is filled with the letter 'a' + i % 26, so pieces written out of order change the
      // file's content.
      data.emplace_back(layouts[l][i], static_cast<char>('a' + (i % 26)));
      expected += data.back();
    }
    for (const auto& d : data) pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
    const auto path = t.path() / ("w" + std::to_string(l));
    platform::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // A one-byte write comes first, so the pieces must land after existing content at the current
    // offset.
    ASSERT_TRUE(platform::fs::write_all(fd.get(), "<", 1));
    ASSERT_TRUE(platform::fs::write_all(fd.get(), pieces)) << l;
    // The descriptor is closed before the file is read back.
    fd.reset();
    std::ifstream in(path, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "<" + expected) << l;
  }
}

TEST(FsAvailableBytes, ReadsTheVolume) {
  TempDir t;
  auto root = open_dir(t.path());
  // Only checks that the free-space query succeeds and reports a positive count for the temp
  // volume.
  auto free = platform::fs::available_bytes(root.get());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
}

}  // namespace
