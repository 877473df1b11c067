#include "runtime/log.hpp"

#include <cstdio>
#include <mutex>

namespace logging {

// Minimal stderr writer; the daily file writer and the capture sink replace
// this when they are installed.
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  static std::mutex mutex;
  std::string line;
  line += level == Level::Info ? " INFO " : level == Level::Warning ? " WARN " : "ERROR ";
  line += target;
  line += ": ";
  line += message;
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.quoted ? "\"" + f.value + "\"" : f.value;
  }
  line += '\n';
  std::lock_guard lock(mutex);
  std::fputs(line.c_str(), stderr);
}

}  // namespace logging
