#include "platform/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/app_data_dir.hpp"
#include "platform/linux/failure.hpp"
#include "runtime/utf8.hpp"

namespace platform {
namespace {

constexpr std::string_view kEntryName = "wickerfrond.desktop";

std::optional<std::string> own_program_path() {
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Writes `text` to a temporary file beside `target`, flushes it to disk and
// renames it over `target`, so a reader sees the old entry or the new one.
bool replace_file(const std::filesystem::path& target, const std::string& text) {
  const std::filesystem::path dir = target.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  std::string tmpl = (dir / (std::string(kEntryName) + ".XXXXXX")).string();
  const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else done += static_cast<std::size_t>(w);
  }
  ok = ok && fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmpl.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return false;
  }
  // Make the rename itself durable; a failure here leaves a correct entry.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
  return true;
}

class LinuxAutostart final : public Autostart {
 public:
  VoidResult set_start_at_login(bool enable) override {
    std::optional<std::string> text;
    if (enable) {
      const auto program = own_program_path();
      if (!program) return fail(UserErrorKind::Files);
      text = autostart_entry_text(*program);
      if (!text) return fail(UserErrorKind::Files);
    }
    const auto path = autostart_entry_path();
    if (!path) return fail(UserErrorKind::Permission);
    if (enable) {
      if (!replace_file(*path, *text))
        return os_failure("gromwellcap_sorn::application", "write the autostart entry", errno,
                          UserErrorKind::Permission);
      return {};
    }
    if (::unlink(path->c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
    return os_failure("gromwellcap_sorn::application", "unlink", errno, UserErrorKind::Permission);
  }
};

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else {
    const auto home = home_dir();
    if (!home) return std::nullopt;
    base = *home / ".config";
  }
  return base / "autostart" / kEntryName;
}

std::optional<std::string> quote_exec_argument(std::string_view argument) {
  if (!runtime::is_valid_utf8(argument)) return std::nullopt;
  // Quoting rule: inside double quotes, " ` $ and \ take a backslash.
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Field codes: a literal percent sign is written twice.
  // String rule (applied by readers before the quoting rule): backslash and
  // the control characters that have an escape.
  std::string out;
  for (const char c : quoted) {
    switch (c) {
      case '%': out += "%%"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        out += c;
    }
  }
  return out;
}

std::optional<std::string> autostart_entry_text(std::string_view program) {
  const auto exec = quote_exec_argument(program);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\nType=Application\nName=Wickerfrond\nExec=" + *exec + "\nIcon=" +
         std::string(DESKTOP_ICON_NAME) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::unique_ptr<Autostart> make_autostart() { return std::make_unique<LinuxAutostart>(); }

}  // namespace platform
