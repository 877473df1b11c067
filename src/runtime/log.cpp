// Logging on spdlog: one logger per module target, all writing to one set of
// sinks (standard error until the daily file writer is installed, plus any
// capture sinks), behind the program's filter.
#include "runtime/log.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "runtime/log_file.hpp"

namespace logging {

namespace {

// passes_filter admits only this target and the targets nested under it.
constexpr std::string_view kProgramTarget = "gromwellcap_sorn";
// The single text of log_refusals(); by RefusalCategory's rule, value 1 reads it.
constexpr std::string_view kRefusalTexts[] = {"Wickerfrond could not initialize its local log."};

// Any spdlog level other than these three prints as OTHER.
std::string_view level_text(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
      return "ERROR";
    default:
      return "OTHER";
  }
}

// Error and any value outside the enum fall through to spdlog's err level.
spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Info:
      return spdlog::level::info;
    case Level::Warning:
      return spdlog::level::warn;
    case Level::Error:
      break;
  }
  return spdlog::level::err;
}

// Text from outside (device names, error texts) must not be able to start a
// new line or smuggle terminal escapes into the log.
void append_escaped(std::string& out, std::string_view text, bool quote_escape) {
  // Any other control byte or DEL becomes a hex escape, so byte 0x1b is written as a backslash,
  // "x1b".
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (quote_escape && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
}

// Quoted values also escape quotes and backslashes, so a value cannot end its own quotes early.
// Message "lost" with quoted field name = a"b becomes: lost name="a\"b".
std::string payload_of(std::string_view message, std::initializer_list<Field> fields) {
  std::string out;
  append_escaped(out, message, false);
  for (const Field& f : fields) {
    out += ' ';
    append_escaped(out, f.key, false);
    out += '=';
    if (f.quoted) {
      out += '"';
      append_escaped(out, f.value, true);
      out += '"';
    } else {
      append_escaped(out, f.value, false);
    }
  }
  return out;
}

// "LEVEL target: payload"
std::string body_of(const spdlog::details::log_msg& msg) {
  std::string line;
  line.reserve(msg.logger_name.size() + msg.payload.size() + 8);
  line += level_text(msg.level);
  line += ' ';
  line.append(msg.logger_name.data(), msg.logger_name.size());
  line += ": ";
  line.append(msg.payload.data(), msg.payload.size());
  return line;
}

// "2026-12-13T14:20:54.123456Z" (UTC, microseconds).
std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The time is floored to microseconds, then to whole days. The remainder, always under one day,
  // gives the clock time within that UTC day.
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd(day);
  const hh_mm_ss hms(us - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return buf;
}

std::string full_line(const spdlog::details::log_msg& msg) { return utc_timestamp(msg.time) + ' ' + body_of(msg); }

std::unexpected<Error> installed_already() {
  return fail(UserErrorKind::State, "log file writer", log_refusals().code(LogRefusal::Installed));
}

// null_mutex suffices because each sink is reached only through the dist_sink_mt, which holds its
// own mutex while it forwards a message.
class StderrSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = full_line(msg);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

class FileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit FileSink(std::unique_ptr<DailyFileWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { writer_->write_line(msg.time, full_line(msg)); }
  // Nothing to do here: write_line already flushes after every line.
  void flush_() override {}

 private:
  std::unique_ptr<DailyFileWriter> writer_;
};

}  // namespace

struct CaptureSink::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

class CaptureSpdSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit CaptureSpdSink(std::shared_ptr<CaptureSink::State> s) : state_(std::move(s)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Captured lines leave out the timestamp, so tests can match them without depending on time.
    std::string line = body_of(msg);
    std::lock_guard lock(state_->mutex);
    state_->lines.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::shared_ptr<CaptureSink::State> state_;
};

class Registry {
 public:
  // Every logger writes to the one dist_sink, so adding or removing a sink there affects existing
  // loggers too.
  Registry() : sinks_(std::make_shared<spdlog::sinks::dist_sink_mt>()), stderr_(std::make_shared<StderrSink>()) {
    sinks_->add_sink(stderr_);
  }

  std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    std::lock_guard lock(mutex_);
    auto it = loggers_.find(target);
    if (it != loggers_.end()) return it->second;
    // Loggers are cached by target; a later call with the same target returns the same logger.
    auto l = std::make_shared<spdlog::logger>(std::string(target), sinks_);
    l->set_level(spdlog::level::info);
    // Every level passed in by write is info or above, so each message is flushed as it is logged.
    l->flush_on(spdlog::level::info);  // every write reaches the file at once
    loggers_.emplace(std::string(target), l);
    return l;
  }

  VoidResult install_file(std::unique_ptr<DailyFileWriter> writer) {
    std::lock_guard lock(mutex_);
    // A second install is refused and leaves the current file sink in place.
    if (file_) return installed_already();
    file_ = std::make_shared<FileSink>(std::move(writer));
    // The file sink is added before stderr is removed, so a line logged in between reaches both
    // sinks rather than neither.
    sinks_->add_sink(file_);
    sinks_->remove_sink(stderr_);
    return {};
  }

  void uninstall_file() {
    std::lock_guard lock(mutex_);
    if (!file_) return;
    sinks_->add_sink(stderr_);
    sinks_->remove_sink(file_);
    file_.reset();
  }

  bool has_file() {
    std::lock_guard lock(mutex_);
    return file_ != nullptr;
  }

  // These do not take mutex_; the dist_sink_mt locks its own sink list.
  void add(const std::shared_ptr<spdlog::sinks::sink>& s) { sinks_->add_sink(s); }
  void remove(const std::shared_ptr<spdlog::sinks::sink>& s) { sinks_->remove_sink(s); }

 private:
  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks_;
  std::shared_ptr<spdlog::sinks::sink> stderr_;
  std::shared_ptr<spdlog::sinks::sink> file_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
};

Registry& registry() {
  // Never destroyed: tasks may still log while the process exits.
  static Registry* r = new Registry();
  return *r;
}

// Capture sinks by owner, so the owner can remove its own.
std::mutex capture_mutex;
// Keyed by the address of the owner's State, which stays unique while that CaptureSink lives.
std::map<const CaptureSink::State*, std::shared_ptr<spdlog::sinks::sink>> captures;

}  // namespace

// With the target kProgramTarget or kProgramTarget followed by "::net" this returns true;
// kProgramTarget followed by "x", or any other prefix, returns false.
bool passes_filter(Level level, std::string_view target) noexcept {
  (void)level;  // every level we have is info or above
  if (!target.starts_with(kProgramTarget)) return false;
  const std::string_view rest = target.substr(kProgramTarget.size());
  return rest.empty() || rest.starts_with("::");
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // The filter runs before the payload is built, so a dropped message costs no formatting.
  if (!passes_filter(level, target)) return;
  const std::string payload = payload_of(message, fields);
  registry().logger(target)->log(to_spdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
}

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  // The spdlog sink shares State with this object, so lines it receives show up in lines().
  auto sink = std::make_shared<CaptureSpdSink>(state_);
  {
    std::lock_guard lock(capture_mutex);
    captures.emplace(state_.get(), sink);
  }
  registry().add(sink);
}

CaptureSink::~CaptureSink() {
  std::shared_ptr<spdlog::sinks::sink> sink;
  {
    std::lock_guard lock(capture_mutex);
    auto it = captures.find(state_.get());
    // The entry was added by this object's constructor, so the lookup finds it.
    sink = std::move(it->second);
    captures.erase(it);
  }
  registry().remove(sink);
}

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy taken under the lock, so later logging does not change it.
  return state_->lines;
}

bool CaptureSink::contains(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->lines.begin(), state_->lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

// ---- the daily file

std::string log_file_name(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor<days> on system_clock gives the UTC date. The zero-padded fixed width makes string order
  // equal date order, which write_line and the pruning in open_locked rely on.
  const year_month_day ymd(floor<days>(t));
  char buf[32];
  std::snprintf(buf, sizeof buf, "sorn.%04d-%02u-%02u.log", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// Each '0' in the shape accepts any digit, so only the form is checked and impossible dates still
// match.
bool is_log_file_name(std::string_view name) {
  // sorn.YYYY-MM-DD.log
  constexpr std::string_view shape = "sorn.0000-00-00.log";
  if (name.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0') {
      if (name[i] < '0' || name[i] > '9') return false;
    } else if (name[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

DailyFileWriter::DailyFileWriter(std::unique_ptr<LogFolder> folder) : folder_(std::move(folder)) {}

DailyFileWriter::~DailyFileWriter() {
  if (file_) std::fclose(file_);
}

VoidResult DailyFileWriter::open(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  return open_locked(now);
}

VoidResult DailyFileWriter::open_locked(std::chrono::system_clock::time_point now) {
  std::string name = log_file_name(now);
  // The new file is opened before the old one is closed, so a failed open leaves the current file
  // in use.
  std::FILE* f = WF_TRY(folder_->open_for_append(name));
  if (file_) std::fclose(file_);
  file_ = f;
  current_name_ = std::move(name);

  // Keep the newest seven daily files, the current one among them. Only
  // regular files with exactly the daily name are touched.
  std::vector<std::string> others;
  for (std::string& n : folder_->regular_file_names())
    if (n != current_name_ && is_log_file_name(n)) others.push_back(std::move(n));
  // Newest first: index kLogFilesKept - 1 onward is removed. If kLogFilesKept is 7 and there are 9
  // other files, indices 6 to 8 go and 6 stay beside the current file.
  std::sort(others.begin(), others.end(), std::greater<>());
  for (std::size_t i = kLogFilesKept - 1; i < others.size(); ++i) folder_->remove_regular_file(others[i]);
  return {};
}

void DailyFileWriter::write_line(std::chrono::system_clock::time_point t, std::string_view line) {
  std::lock_guard lock(mutex_);
  const std::string name = log_file_name(t);
  // Only ever move forward: a line stamped just before midnight and written
  // just after stays in the newer file.
  if (!file_ || name > current_name_) {
    // When reopening fails but a file is open, lines keep going to the older file; with no file at
    // all, the line is dropped.
    if (!open_locked(t) && !file_) return;
  }
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

const RefusalCategory& log_refusals() noexcept {
  // Built on first use; the static lives for the whole run, so the category reference in an Error
  // stays valid.
  static const RefusalCategory category("log", kRefusalTexts);
  return category;
}

VoidResult install_file_writer(std::unique_ptr<LogFolder> folder) {
  // This early check avoids opening a file when a writer is already installed; install_file checks
  // again under the registry lock.
  if (registry().has_file()) return installed_already();
  auto writer = std::make_unique<DailyFileWriter>(std::move(folder));
  // The first open also prunes old daily files, before the sink starts taking lines.
  WF_TRY(writer->open(std::chrono::system_clock::now()));
  return registry().install_file(std::move(writer));
}

// Log output goes back to standard error, and the writer and its file are released with the file
// sink.
void uninstall_file_writer() { registry().uninstall_file(); }

}  // namespace logging
