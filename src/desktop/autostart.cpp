/*
 * Manages the desktop entry that starts the app at login. Text passes through two layers of
 * escaping: exec_argument quotes each argument for the command line, then autostart_entry joins
 * them and applies the string escapes to the whole Exec value. set_start_at_login builds that text
 * before touching the disk, so an argument that cannot be written leaves an existing entry as it
 * was. Failures come back as AutostartError values carrying the path and, for system calls, the
 * reason.
 */
#include "desktop/autostart.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "settings/config.hpp"

namespace tandrel::desktop {

namespace fs = std::filesystem;

namespace {

// Characters that force quotes around an argument. The percent sign is absent because doubling it
// is enough without quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#`()";

bool control(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20, so
  // UTF-8 paths would be refused without this cast.
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f;
}

// The string escapes every value of a desktop entry goes through.
std::string escape_value(std::string_view text) {
  // Runs over text that is already quoted, so its backslashes double again: the argument a$b
  // becomes "a\$b" from exec_argument and "a\\$b" in the file.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string os_reason(int error) { return std::generic_category().message(error); }

}  // namespace

fs::path autostart_path() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    base = settings::home_dir() / ".config";
  }
  return base / "autostart" / "app.tandrel.Tandrel.desktop";
}

std::string AutostartError::display() const {
  switch (kind) {
    case Kind::Write:
      return fmt::format("Cannot write {}: {}", path, reason);
    case Kind::Remove:
      return fmt::format("Cannot remove {}: {}", path, reason);
    case Kind::Unquotable:
      break;
  }
  return fmt::format("Cannot start at login from {}: a desktop entry cannot hold its characters",
                     path);
}

std::optional<std::string> exec_argument(std::string_view argument) {
  // An empty argument needs quotes to survive as "". This also means no result is an empty string,
  // which the separator test in autostart_entry relies on. The first pass must finish before
  // output starts, because the opening quote and the backslashes depend on it: 50% off becomes
  // "50%% off".
  bool quote = argument.empty();
  for (const char c : argument) {
    if (control(c)) return std::nullopt;
    if (kReserved.find(c) != std::string_view::npos) quote = true;
  }
  std::string out;
  if (quote) out += '"';
  for (const char c : argument) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::expected<std::string, AutostartError> autostart_entry(
    const std::vector<std::string>& command) {
  std::string exec;
  for (const auto& argument : command) {
    const auto quoted = exec_argument(argument);
    if (!quoted) {
      return std::unexpected(AutostartError{AutostartError::Kind::Unquotable, argument, ""});
    }
    if (!exec.empty()) exec += ' ';
    exec += *quoted;
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tandrel\n"
      "Comment=Keep a folder of Markdown files in sync with the notes on your Urbit ship\n"
      "Exec={}\n"
      "Icon=app.tandrel.Tandrel\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_value(exec));
}

bool starts_at_login(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Drops the return of a CRLF line end, which getline leaves in place and which would defeat
    // the exact comparisons below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

std::expected<void, AutostartError> set_start_at_login(const fs::path& file, bool on,
                                                       const std::vector<std::string>& command) {
  // Takes the error number as an argument because cleanup calls such as close and unlink can
  // overwrite errno before the message is made.
  const auto failed = [&](AutostartError::Kind kind, int error) {
    return std::unexpected(AutostartError{kind, file.string(), os_reason(error)});
  };
  if (!on) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return failed(AutostartError::Kind::Remove, errno);
    }
    return {};
  }
  auto text = autostart_entry(command);
  if (!text) return std::unexpected(text.error());

  std::error_code made;
  fs::create_directories(file.parent_path(), made);
  if (made) return failed(AutostartError::Kind::Write, made.value());
  // Placed beside the target because rename cannot cross file systems. mkstemp fills in the X
  // characters in place, so temp then holds the real name used for the cleanup and the rename.
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return failed(AutostartError::Kind::Write, errno);
  const auto give_up = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failed(AutostartError::Kind::Write, error);
  };
  // mkstemp creates the file readable by its owner alone; this gives the entry ordinary read
  // permissions before it takes its final name.
  if (::fchmod(fd, 0644) != 0) return give_up(errno);
  std::string_view rest = *text;
  while (!rest.empty()) {
    // A write may take only part of the text, so the loop drops what was written and goes on; an
    // interrupted call is repeated with the same remainder.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename, so that after a power loss the final name does not point at
  // contents that never reached the disk.
  if (::fsync(fd) != 0) return give_up(errno);
  // Does not go through give_up, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return failed(AutostartError::Kind::Write, error);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return failed(AutostartError::Kind::Write, error);
  }
  return {};
}

}  // namespace tandrel::desktop
