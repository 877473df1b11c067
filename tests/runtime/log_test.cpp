// Structured logging: the filter, the line form, the capture sink and the
// daily log file's name (the file itself, on a real folder, is tested in
// tests/platform/log_folder_test.cpp).
#include <gtest/gtest.h>

#include <thread>

#include "runtime/log.hpp"
#include "runtime/log_file.hpp"

namespace {

using namespace std::chrono;
using std::chrono::system_clock;

// Builds a UTC instant from calendar fields through sys_days, at midday by default, so results
// never depend on the local zone.
system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 12, int min = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min);
}

// The filter decides by target alone, the same at Info and Error. The program's own name passes,
// as does any path under it joined with "::". A longer name sharing the prefix, another library's
// target, the empty target and a differently cased name are all rejected.
TEST(LogFilter, OnlyTheProgramsOwnTargetsPass) {
  struct Row {
    const char* target;
    bool passes;
  };
  // The rows probe the prefix boundary: a match must end exactly at the name or continue with
  // "::".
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

// A line is the level, the target, the message, then the fields as key=value in the order given.
// Strings are quoted, and numbers and booleans are bare. The foreign target never reaches the sink
// because the filter drops it first.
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

// A field value containing a newline, quotes and an escape byte is escaped inside its quotes. It
// therefore stays on one captured line and cannot appear as a second, forged event.
TEST(CaptureSink, OutsideTextCannotStartANewLine) {
  logging::CaptureSink capture;
  logging::info("gromwellcap_sorn::application", "Peer named",
                {{"device_name", "evil\nINFO gromwellcap_sorn::shell: forged \"line\"\x1b[31m"}});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "INFO gromwellcap_sorn::application: Peer named "
            "device_name=\"evil\\nINFO gromwellcap_sorn::shell: forged \\\"line\\\"\\x1b[31m\"");
}

// Four threads each log 250 events into one sink, and all 1000 lines must arrive, so appends to
// the capture cannot interleave or be lost.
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

// The name carries the instant's UTC calendar day, zero-padded, in the form sorn.YYYY-MM-DD.log.
// The last minute of a year and the first minute of the next therefore land in different files.
TEST(LogFileName, DatedInUtc) {
  EXPECT_EQ(logging::log_file_name(utc(2026, 12, 13, 14, 20)), "sorn.2026-12-13.log");
  EXPECT_EQ(logging::log_file_name(utc(2026, 12, 31, 23, 59)), "sorn.2026-12-31.log");
  EXPECT_EQ(logging::log_file_name(utc(2027, 1, 1, 0, 0)), "sorn.2027-01-01.log");
  // The name follows UTC whatever the local zone says.
  EXPECT_EQ(logging::log_file_name(utc(2026, 3, 1, 0, 30)), "sorn.2026-03-01.log");

  // Only that exact form is accepted: lowercase prefix, four-digit year, two-digit month and day
  // joined by dashes, and a final .log with nothing after it.
  for (const char* good : {"sorn.2026-12-13.log", "sorn.1999-01-01.log"}) EXPECT_TRUE(logging::is_log_file_name(good));
  for (const char* bad : {"sorn.2026-12-13.log.bak", "sorn.2026-1-13.log", "sorn.26-12-13.log", "Sorn.2026-12-13.log",
                          "sorn.2026_12_13.log", "sorn.2026-12-13.txt", "xsorn.2026-12-13.log", "sorn.abcd-12-13.log"})
    EXPECT_FALSE(logging::is_log_file_name(bad)) << bad;
}

}  // namespace
