// The daily log file: `logs/sorn.YYYY-MM-DD.log` under the data folder, dated
// in UTC, a new file each day, the newest seven kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace logging {

inline constexpr std::size_t kLogFilesKept = 7;

// "sorn.2026-12-13.log" for a time on that UTC day.
std::string log_file_name(std::chrono::system_clock::time_point t);
// Whether `name` has exactly the form of a daily log file name.
bool is_log_file_name(std::string_view name);

// The folder the daily files live in, held open by whoever opened it, so
// that every file is opened and removed inside that folder and never through
// a link (the platform layer gives the real one).
class LogFolder {
 public:
  virtual ~LogFolder() = default;
  // The folder's path, for messages.
  virtual const std::filesystem::path& path() const = 0;
  // Opens the regular file `name` in the folder for appending (the caller
  // closes it), creating it when missing, and makes it readable and writable
  // by its owner alone. A link, a folder or anything but a regular file with
  // that one name is refused with the system's error.
  virtual Result<std::FILE*> open_for_append(const std::string& name) = 0;
  // The names of the regular files in the folder; links and folders are left
  // out.
  virtual std::vector<std::string> regular_file_names() = 0;
  // Removes `name` when it is a regular file in the folder; anything else
  // there stays.
  virtual void remove_regular_file(const std::string& name) = 0;
};

// Writes lines to the file of the day each line is dated, switching files at
// UTC midnight and deleting the oldest daily files (ours or not) beyond the
// newest seven whenever it opens a file. Every write is flushed. Thread-safe.
class DailyFileWriter {
 public:
  explicit DailyFileWriter(std::unique_ptr<LogFolder> folder);
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Opens the file of the day of `now` (and prunes); the system's error on
  // failure.
  VoidResult open(std::chrono::system_clock::time_point now);
  // Appends `line` and a newline to the file of the day of `t`.
  void write_line(std::chrono::system_clock::time_point t, std::string_view line);

  const std::filesystem::path& folder() const { return folder_->path(); }

 private:
  VoidResult open_locked(std::chrono::system_clock::time_point now);
  std::unique_ptr<LogFolder> folder_;
  std::mutex mutex_;
  std::string current_name_;
  std::FILE* file_ = nullptr;
};

// Refused because a log file writer is installed already: the code of
// log_refusals(), whose text is "Wickerfrond could not initialize its local
// log."
enum class LogRefusal { Installed = 1 };
const RefusalCategory& log_refusals() noexcept;

// Opens today's file in `folder` and installs it as the process's log sink
// with the program's filter, replacing the standard-error writer. Fails with
// the file system's error (there is no log to tell yet: the caller reports
// it), or as Installed.
VoidResult install_file_writer(std::unique_ptr<LogFolder> folder);

// Removes the installed file writer and goes back to standard error (tests).
void uninstall_file_writer();

}  // namespace logging
