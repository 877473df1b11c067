// The daily log file: `logs/sorn.YYYY-MM-DD.log` under the data folder, dated
// in UTC, a new file each day, the newest seven kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace logging {

inline constexpr std::size_t kLogFilesKept = 7;

// "sorn.2026-12-13.log" for a time on that UTC day.
std::string log_file_name(std::chrono::system_clock::time_point t);
// Whether `name` has exactly the form of a daily log file name.
bool is_log_file_name(std::string_view name);

// Writes lines to the file of the day each line is dated, switching files at
// UTC midnight and deleting the oldest daily files (ours or not) beyond the
// newest seven whenever it opens a file. Every write is flushed. Thread-safe.
class DailyFileWriter {
 public:
  explicit DailyFileWriter(std::filesystem::path folder);
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Opens the file of the day of `now` (and prunes); the system's error on
  // failure.
  VoidResult open(std::chrono::system_clock::time_point now);
  // Appends `line` and a newline to the file of the day of `t`.
  void write_line(std::chrono::system_clock::time_point t, std::string_view line);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  VoidResult open_locked(std::chrono::system_clock::time_point now);
  std::filesystem::path folder_;
  std::mutex mutex_;
  std::string current_name_;
  std::FILE* file_ = nullptr;
};

// Refused because a log file writer is installed already: the code of
// log_refusals(), whose text is "Wickerfrond could not initialize its local
// log."
enum class LogRefusal { Installed = 1 };
const RefusalCategory& log_refusals() noexcept;

// Makes `data_dir`/logs (with missing parents), opens today's file and installs
// it as the process's log sink with the program's filter, replacing the
// standard-error writer. Fails with the file system's error (there is no log
// to tell yet: the caller reports it), or as Installed.
VoidResult install_file_writer(const std::filesystem::path& data_dir);

// Removes the installed file writer and goes back to standard error (tests).
void uninstall_file_writer();

}  // namespace logging
