// Structured logging: the filter, the line form, the capture sink and the
// daily log file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <set>
// libstdc++ 12's <regex> trips -Wmaybe-uninitialized inside its own
// automaton at -O1; the warning is about the library, not this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <thread>

#include "runtime/log.hpp"
#include "runtime/log_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using std::chrono::system_clock;

// A fresh temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("wf-log-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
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

TEST(LogFilter, OnlyTheProgramsOwnTargetsPass) {
  struct Row {
    const char* target;
    bool passes;
  };
  const Row rows[] = {
      {"gromwellcap_sorn", true},
      {"gromwellcap_sorn::network::session", true},
      {"gromwellcap_sorn::discovery", true},
      {"gromwellcap_sornx", false},
      {"gromwellcap_sorn_extra::x", false},
      {"hyper::client", false},
      {"", false},
      {"Gromwellcap_sorn::shell", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(logging::passes_filter(logging::Level::Info, r.target), r.passes) << r.target;
    EXPECT_EQ(logging::passes_filter(logging::Level::Error, r.target), r.passes) << r.target;
  }
}

TEST(CaptureSink, SeesOwnEventsWithFieldsAndDropsForeignOnes) {
  logging::CaptureSink capture;
  logging::info("gromwellcap_sorn::discovery", "Discovery started", {{"interface_count", 2}});
  logging::warn("gromwellcap_sorn::network::session", "Session ended",
                {{"category", "The connection was interrupted."}, {"os_error", -104}, {"outbound", true}});
  logging::error("gromwellcap_sorn::shell", "Wickerfrond startup stopped", {{"category", std::string("x")}});
  logging::info("some_library::internals", "noise");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "INFO gromwellcap_sorn::discovery: Discovery started interface_count=2",
                                 "WARN gromwellcap_sorn::network::session: Session ended "
                                 "category=\"The connection was interrupted.\" os_error=-104 outbound=true",
                                 "ERROR gromwellcap_sorn::shell: Wickerfrond startup stopped category=\"x\"",
                             }));
  EXPECT_FALSE(capture.contains("noise"));
}

TEST(CaptureSink, OutsideTextCannotStartANewLine) {
  logging::CaptureSink capture;
  logging::info("gromwellcap_sorn::application", "Peer named",
                {{"device_name", "evil\nINFO gromwellcap_sorn::shell: forged \"line\"\x1b[31m"}});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "INFO gromwellcap_sorn::application: Peer named "
            "device_name=\"evil\\nINFO gromwellcap_sorn::shell: forged \\\"line\\\"\\x1b[31m\"");
}

TEST(CaptureSink, ConcurrentWritersLoseNothing) {
  logging::CaptureSink capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) logging::info("gromwellcap_sorn::test", "tick", {{"thread", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.lines().size(), 1000u);
}

TEST(LogFileName, DatedInUtc) {
  EXPECT_EQ(logging::log_file_name(utc(2026, 12, 13, 14, 20)), "sorn.2026-12-13.log");
  EXPECT_EQ(logging::log_file_name(utc(2026, 12, 31, 23, 59)), "sorn.2026-12-31.log");
  EXPECT_EQ(logging::log_file_name(utc(2027, 1, 1, 0, 0)), "sorn.2027-01-01.log");
  // The name follows UTC whatever the local zone says.
  EXPECT_EQ(logging::log_file_name(utc(2026, 3, 1, 0, 30)), "sorn.2026-03-01.log");

  for (const char* good : {"sorn.2026-12-13.log", "sorn.1999-01-01.log"}) EXPECT_TRUE(logging::is_log_file_name(good));
  for (const char* bad : {"sorn.2026-12-13.log.bak", "sorn.2026-1-13.log", "sorn.26-12-13.log", "Sorn.2026-12-13.log",
                          "sorn.2026_12_13.log", "sorn.2026-12-13.txt", "xsorn.2026-12-13.log", "sorn.abcd-12-13.log"})
    EXPECT_FALSE(logging::is_log_file_name(bad)) << bad;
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

  logging::DailyFileWriter writer(logs);
  ASSERT_TRUE(writer.open(utc(2026, 12, 8)));  // the eighth day
  EXPECT_EQ(names_in(logs), (std::set<std::string>{
                                "sorn.2026-12-02.log", "sorn.2026-12-03.log", "sorn.2026-12-04.log",
                                "sorn.2026-12-05.log", "sorn.2026-12-06.log", "sorn.2026-12-07.log",
                                "sorn.2026-12-08.log", "sorn.2026-11-30.log.bak", "notes.txt", "sorn.2026-11-01.log"}));
}

TEST(DailyFileWriter, EightPreexistingFilesIncludingTodaysLeaveSeven) {
  TempDir dir;
  for (int d = 1; d <= 8; ++d) touch(dir.path() / logging::log_file_name(utc(2026, 5, d)));
  logging::DailyFileWriter writer(dir.path());
  ASSERT_TRUE(writer.open(utc(2026, 5, 8, 9)));
  auto names = names_in(dir.path());
  EXPECT_EQ(names.size(), 7u);
  EXPECT_FALSE(names.contains("sorn.2026-05-01.log"));
  EXPECT_TRUE(names.contains("sorn.2026-05-08.log"));
  // Today's file is appended to, not replaced.
  writer.write_line(utc(2026, 5, 8, 10), "new line");
  EXPECT_EQ(read_all(dir.path() / "sorn.2026-05-08.log"), "old\nnew line\n");
}

TEST(DailyFileWriter, SwitchesFilesAtUtcMidnightAndPrunesAgain) {
  TempDir dir;
  logging::DailyFileWriter writer(dir.path());
  for (int d = 1; d <= 9; ++d) {
    writer.write_line(utc(2026, 1, d, 23, 59), "late " + std::to_string(d));
    writer.write_line(utc(2026, 1, d + 1, 0, 0), "early " + std::to_string(d + 1));
  }
  // A line stamped before midnight but written after stays in the newer file.
  writer.write_line(utc(2026, 1, 10, 23, 0) - hours(24), "straggler");
  auto names = names_in(dir.path());
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(*names.begin(), "sorn.2026-01-04.log");
  EXPECT_EQ(*names.rbegin(), "sorn.2026-01-10.log");
  EXPECT_EQ(read_all(dir.path() / "sorn.2026-01-05.log"), "early 5\nlate 5\n");
  EXPECT_EQ(read_all(dir.path() / "sorn.2026-01-10.log"), "early 10\nstraggler\n");
}

TEST(DailyFileWriter, UnwritableFolderIsAnError) {
  TempDir dir;
  touch(dir.path() / "logs");  // a file where the folder should be
  logging::DailyFileWriter writer(dir.path() / "logs");
  auto r = writer.open(system_clock::now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), UserErrorKind::Files);
  EXPECT_EQ(r.error().code(), std::errc::not_a_directory) << r.error();
}

TEST(InstallFileWriter, WritesTodaysFileAndRefusesASecondInstall) {
  TempDir dir;
  const fs::path data = dir.path() / "com.gromwellcap.sorn";  // created with its parents
  ASSERT_TRUE(logging::install_file_writer(data));
  logging::info("gromwellcap_sorn::shell", "Wickerfrond window initialized");
  logging::info("other_crate", "must not appear");
  auto again = logging::install_file_writer(dir.path() / "elsewhere");
  logging::uninstall_file_writer();
  ASSERT_FALSE(again);
  EXPECT_EQ(user_error_text(again.error()), "Wickerfrond could not initialize its local log.");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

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
  const auto installed = logging::install_file_writer(data);
  ::umask(old_mask);
  ASSERT_TRUE(installed);
  logging::info("gromwellcap_sorn::shell", "Wickerfrond window initialized");
  logging::uninstall_file_writer();
  using fs::perms;
  EXPECT_EQ(fs::status(data).permissions(), perms::owner_all);
  EXPECT_EQ(fs::status(data / "logs").permissions(), perms::owner_all);
  const auto files = names_in(data / "logs");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::status(data / "logs" / *files.begin()).permissions(), perms::owner_read | perms::owner_write);
}

TEST(InstallFileWriter, ALogFolderThatCannotBeCreatedIsAnError) {
  TempDir dir;
  touch(dir.path() / "logs");
  auto r = logging::install_file_writer(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), UserErrorKind::Files);
  EXPECT_EQ(r.error().cause(), "log folder");
  EXPECT_TRUE(r.error().code()) << r.error();
}

}  // namespace
