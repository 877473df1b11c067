// The daily log on real files: the writer over the held log folder, its
// pruning, installing it, and the links a data folder may hold.
#include "platform/log_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
// libstdc++ 12's <regex> trips -Wmaybe-uninitialized inside its own
// automaton at -O1; the warning is about the library, not this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "runtime/log.hpp"
#include "runtime/log_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using std::chrono::system_clock;

// A fresh temporary folder, removed afterwards (links inside as themselves).
class TempDir {
 public:
  TempDir() {
    std::string name = (fs::temp_directory_path() / "wf-log-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    path_ = fs::canonical(name);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 12, int min = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

void touch(const fs::path& p) { std::ofstream(p) << "old\n"; }

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

// A writer over `data`/logs, opened as the program opens it.
logging::DailyFileWriter writer_in(const fs::path& data) {
  auto folder = platform::open_log_folder(data);
  if (!folder) std::abort();
  return logging::DailyFileWriter(std::move(*folder));
}

TEST(DailyFileWriter, EightDatedFilesLeaveTheNewestSeven) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  // Seven earlier days, written by an earlier run or by anyone else.
  for (int d = 1; d <= 7; ++d) touch(logs / logging::log_file_name(utc(2026, 12, d)));
  touch(logs / "sorn.2026-11-30.log.bak");  // not a daily file: kept
  touch(logs / "notes.txt");
  fs::create_directory(logs / "sorn.2026-11-01.log");  // a folder with the name: left alone

  auto writer = writer_in(dir.path());
  ASSERT_TRUE(writer.open(utc(2026, 12, 8)));  // the eighth day
  EXPECT_EQ(names_in(logs), (std::set<std::string>{
                                "sorn.2026-12-02.log", "sorn.2026-12-03.log", "sorn.2026-12-04.log",
                                "sorn.2026-12-05.log", "sorn.2026-12-06.log", "sorn.2026-12-07.log",
                                "sorn.2026-12-08.log", "sorn.2026-11-30.log.bak", "notes.txt", "sorn.2026-11-01.log"}));
}

TEST(DailyFileWriter, EightPreexistingFilesIncludingTodaysLeaveSeven) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  for (int d = 1; d <= 8; ++d) touch(logs / logging::log_file_name(utc(2026, 5, d)));
  auto writer = writer_in(dir.path());
  ASSERT_TRUE(writer.open(utc(2026, 5, 8, 9)));
  auto names = names_in(logs);
  EXPECT_EQ(names.size(), 7u);
  EXPECT_FALSE(names.contains("sorn.2026-05-01.log"));
  EXPECT_TRUE(names.contains("sorn.2026-05-08.log"));
  // Today's file is appended to, not replaced.
  writer.write_line(utc(2026, 5, 8, 10), "new line");
  EXPECT_EQ(read_all(logs / "sorn.2026-05-08.log"), "old\nnew line\n");
}

TEST(DailyFileWriter, SwitchesFilesAtUtcMidnightAndPrunesAgain) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  auto writer = writer_in(dir.path());
  for (int d = 1; d <= 9; ++d) {
    writer.write_line(utc(2026, 1, d, 23, 59), "late " + std::to_string(d));
    writer.write_line(utc(2026, 1, d + 1, 0, 0), "early " + std::to_string(d + 1));
  }
  // A line stamped before midnight but written after stays in the newer file.
  writer.write_line(utc(2026, 1, 10, 23, 0) - hours(24), "straggler");
  auto names = names_in(logs);
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(*names.begin(), "sorn.2026-01-04.log");
  EXPECT_EQ(*names.rbegin(), "sorn.2026-01-10.log");
  EXPECT_EQ(read_all(logs / "sorn.2026-01-05.log"), "early 5\nlate 5\n");
  EXPECT_EQ(read_all(logs / "sorn.2026-01-10.log"), "early 10\nstraggler\n");
}

TEST(InstallFileWriter, WritesTodaysFileAndRefusesASecondInstall) {
  TempDir dir;
  const fs::path data = dir.path() / "com.gromwellcap.sorn";  // created with its parents
  auto folder = platform::open_log_folder(data);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(logging::install_file_writer(std::move(*folder)));
  logging::info("gromwellcap_sorn::shell", "Wickerfrond window initialized");
  logging::info("other_crate", "must not appear");
  auto second = platform::open_log_folder(dir.path() / "elsewhere");
  ASSERT_TRUE(second);
  auto again = logging::install_file_writer(std::move(*second));
  logging::uninstall_file_writer();
  ASSERT_FALSE(again);
  EXPECT_EQ(user_error_text(again.error()), "Wickerfrond could not initialize its local log.");
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere" / "logs"));

  const auto name = logging::log_file_name(system_clock::now());
  auto files = names_in(data / "logs");
  ASSERT_EQ(files.size(), 1u);
  // Around midnight the event may land in the next day's file.
  const std::string text = read_all(data / "logs" / *files.begin());
  EXPECT_TRUE(*files.begin() == name || *files.begin() > name);
  const std::regex line(
      "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z INFO gromwellcap_sorn::shell: Wickerfrond window "
      "initialized\n$");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // no colour codes
}

TEST(InstallFileWriter, TheFoldersAndFilesItMakesAreTheUsersAloneWhateverTheUmask) {
  TempDir dir;
  const fs::path data = dir.path() / "com.gromwellcap.sorn";
  const auto old_mask = ::umask(022);
  auto folder = platform::open_log_folder(data);
  const VoidResult installed =
      folder ? logging::install_file_writer(std::move(*folder)) : VoidResult(std::unexpected(folder.error()));
  ::umask(old_mask);
  ASSERT_TRUE(installed);
  logging::info("gromwellcap_sorn::shell", "Wickerfrond window initialized");
  logging::uninstall_file_writer();
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  const auto files = names_in(data / "logs");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mode_of(data / "logs" / *files.begin()), 0600u);
}

TEST(OpenLogFolder, ALogFolderThatCannotBeCreatedIsAnError) {
  TempDir dir;
  touch(dir.path() / "logs");
  auto r = platform::open_log_folder(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), UserErrorKind::Files);
  EXPECT_EQ(r.error().cause(), "log folder");
  EXPECT_EQ(r.error().code(), std::errc::not_a_directory) << r.error();
}

// The data folder is the user's alone: nothing the log does may write, change
// or delete anything outside it, whatever links are put inside.
TEST(LogLinks, ALinkAtADailyFileNameIsRefusedAndItsTargetUntouched) {
  struct Row {
    const char* what;
    bool at_start;  // the link is at the first day's name, else at the next day's
  };
  for (const Row row : {Row{"today's file", true}, Row{"the next day's file", false}}) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "logs");
    const fs::path outside = dir.path() / "outside.txt";
    touch(outside);
    ::chmod(outside.c_str(), 0644);
    const auto first = utc(2026, 3, 4, 23, 0);
    const auto linked_day = row.at_start ? first : first + hours(2);
    fs::create_symlink(outside, data / "logs" / logging::log_file_name(linked_day));

    auto writer = writer_in(data);
    auto opened = writer.open(first);
    writer.write_line(first + hours(2), "a line");
    EXPECT_EQ(read_all(outside), "old\n");
    EXPECT_EQ(mode_of(outside), 0644u);
    EXPECT_TRUE(fs::is_symlink(data / "logs" / logging::log_file_name(linked_day)));
    if (row.at_start) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code(), std::errc::too_many_symbolic_link_levels) << opened.error();
    } else {
      // The day's file stays the last one it could open.
      ASSERT_TRUE(opened);
      EXPECT_EQ(read_all(data / "logs" / logging::log_file_name(first)), "a line\n");
    }
  }
}

TEST(LogLinks, AFileWithAnotherNameOutsideIsRefused) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "logs");
  const fs::path outside = dir.path() / "outside.txt";
  touch(outside);
  ::chmod(outside.c_str(), 0644);
  const auto today = utc(2026, 3, 4);
  fs::create_hard_link(outside, data / "logs" / logging::log_file_name(today));
  auto writer = writer_in(data);
  auto opened = writer.open(today);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), std::errc::too_many_links) << opened.error();
  EXPECT_EQ(read_all(outside), "old\n");
  EXPECT_EQ(mode_of(outside), 0644u);
}

TEST(LogLinks, ALinkedLogsFolderIsRefusedAndNothingInItsTargetChanges) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const fs::path outside = dir.path() / "user-files";
  fs::create_directories(outside);
  std::set<std::string> names;
  for (int d = 1; d <= 9; ++d) {
    names.insert(logging::log_file_name(utc(2026, 6, d)));
    touch(outside / logging::log_file_name(utc(2026, 6, d)));
  }
  fs::create_directory_symlink(outside, data / "logs");

  auto folder = platform::open_log_folder(data);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().cause(), "log folder");
  EXPECT_EQ(folder.error().code(), std::errc::too_many_symbolic_link_levels) << folder.error();
  EXPECT_EQ(names_in(outside), names);
  for (const auto& n : names) EXPECT_EQ(read_all(outside / n), "old\n") << n;
  EXPECT_TRUE(fs::is_symlink(data / "logs"));
}

TEST(LogLinks, OldDailyNamesThatAreLinksOrFoldersAreNeitherFollowedNorRemoved) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path logs = data / "logs";
  fs::create_directories(logs);
  const fs::path outside_file = dir.path() / "outside.txt";
  const fs::path outside_folder = dir.path() / "outside";
  touch(outside_file);
  fs::create_directories(outside_folder);
  touch(outside_folder / "keep");
  // Ten days, the oldest three being a link to a file, a link to a folder and
  // a folder with a file in it; eight regular files besides.
  fs::create_symlink(outside_file, logs / logging::log_file_name(utc(2026, 7, 1)));
  fs::create_directory_symlink(outside_folder, logs / logging::log_file_name(utc(2026, 7, 2)));
  fs::create_directories(logs / logging::log_file_name(utc(2026, 7, 3)));
  touch(logs / logging::log_file_name(utc(2026, 7, 3)) / "inner");
  for (int d = 4; d <= 11; ++d) touch(logs / logging::log_file_name(utc(2026, 7, d)));

  auto writer = writer_in(data);
  ASSERT_TRUE(writer.open(utc(2026, 7, 12)));
  const auto names = names_in(logs);
  // The regular files beyond the newest seven (the 4th and 5th) go; nothing
  // else does.
  for (int d = 1; d <= 12; ++d)
    EXPECT_EQ(names.contains(logging::log_file_name(utc(2026, 7, d))), d < 4 || d > 5) << d;
  EXPECT_EQ(read_all(outside_file), "old\n");
  EXPECT_EQ(names_in(outside_folder), std::set<std::string>{"keep"});
  EXPECT_TRUE(fs::exists(logs / logging::log_file_name(utc(2026, 7, 3)) / "inner"));
}

}  // namespace
