// Structured logging: every event carries its module target (for example
// "gromwellcap_sorn::discovery") and named fields.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

enum class Level { Info, Warning, Error };

struct Field {
  std::string_view key;
  std::string value;  // already formatted
  bool quoted = false;

  Field(std::string_view k, std::string_view v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, const char* v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Field(std::string_view k, I v) : key(k), value(std::to_string(v)) {}
};

// Writes one event to every installed sink. Thread-safe.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warning, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}

// Whether an event passes the program's filter: only the program's own
// targets ("gromwellcap_sorn" and "gromwellcap_sorn::…") at info and above.
bool passes_filter(Level level, std::string_view target) noexcept;

// Collects every event that passes the filter, formatted as in the log file
// but without the timestamp ("INFO gromwellcap_sorn::x: message key=value"),
// while it exists. For tests; several may be installed at once.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<std::string> lines() const;
  // Whether some captured line contains `text`.
  bool contains(std::string_view text) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace logging
