/*
 * Turns an AppConfig into JSON text and back, and moves that text to and from disk. A load opens
 * the file, checks the open descriptor, reads to the end and calls parse_config, which hands the
 * parsed value to read_config; a failure comes back as a ConfigError that display() words for the
 * user. A save makes the text, then a temporary file, then renames it into place, and depends on
 * that order. The unchecked load and save wrap the checked ones and drop the error.
 */
#include "settings/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs/own_names.hpp"
#include "runtime/log.hpp"
#include "sync/core/sync_dir_path.hpp"
#include "text/utf8.hpp"

namespace tandrel::settings {
namespace fs = std::filesystem;

namespace {

std::string json_string(std::string_view s) {
  return json::Json(std::string(s)).dump(-1, ' ', false);
}

}  // namespace

fs::path home_dir() { return sync::home_dir(); }

AppConfig AppConfig::defaults() {
  AppConfig config;
  const fs::path home = home_dir();
  config.sync_dir = home.empty() ? std::string() : text::utf8::lossy((home / "Notes").string());
  return config;
}

fs::path config_path() {
  fs::path base;
#ifdef __APPLE__
  if (auto home = home_dir(); !home.empty()) base = home / "Library" / "Application Support";
#else
  // An empty or relative value is passed over: XDG_CONFIG_HOME=conf falls through to ~/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (auto home = home_dir(); !home.empty()) {
    base = home / ".config";
  }
#endif
  if (base.empty()) base = home_dir();
  return base / "tandrel" / "config.json";
}

namespace {

sync::DeleteLimit read_limit(const json::Json& v) {
  json::expect_object(v, "struct MassDeleteLimit");
  const json::Json& share = json::require(v, "share");
  if (!share.is_number() || share.get<double>() < 0 || share.get<double>() > 1) {
    throw json::ReadError(
        fmt::format("invalid value: {}, expected a share from 0 to 1", share.dump()));
  }
  return {.count = json::u64_field(v, "notes"), .share = share.get<double>()};
}

// A size in whole MiB from `low` to `high`.
std::uint64_t read_mib(const json::Json& v, std::uint64_t low, std::uint64_t high) {
  // The type test comes first because get would convert a negative or fractional number: -1 and
  // 16.0 are refused, not turned into a size. With limits 1 and 64, 0 and 65 throw while 1 and 64
  // pass.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() < low || v.get<std::uint64_t>() > high) {
    throw json::ReadError(
        fmt::format("invalid value: {}, expected a size from {} to {} MiB", v.dump(), low, high));
  }
  return v.get<std::uint64_t>();
}

// A note larger than the ship's answer may carry could never arrive; a
// scry's answer above a million MiB is not a cap.
constexpr std::uint64_t kMostNoteMib = 64;
constexpr std::uint64_t kMostAnswerMib = std::uint64_t{1} << 20;

}  // namespace

AppConfig read_config(const json::Json& v) {
  json::expect_object(v, "struct AppConfig");
  AppConfig config{
      .ship_url = json::string_field(v, "ship_url"),
      .access_code = json::string_field(v, "access_code"),
      .sync_dir = json::string_field(v, "sync_dir"),
      .selected_notebooks = json::string_array_field(v, "selected_notebooks"),
      .sync_on_launch = json::bool_field(v, "sync_on_launch"),
  };
  // An absent key leaves the member at its AppConfig default, the same value serialize_config
  // compares with before leaving the key out, so a default survives a save and a load.
  if (const json::Json* limit = json::optional(v, "mass_delete_limit"))
    config.mass_delete_limit = read_limit(*limit);
  if (const json::Json* mib = json::optional(v, "max_note_size_mib"))
    config.max_note_size_mib = read_mib(*mib, 1, kMostNoteMib);
  if (const json::Json* mib = json::optional(v, "max_answer_size_mib"))
    config.max_answer_size_mib = read_mib(*mib, 1, kMostAnswerMib);
  return config;
}

std::expected<AppConfig, std::string> parse_config(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error().message);
  return json::read([&] { return read_config(*value); });
}

// The five required keys are written even when empty, since read_config refuses a file without
// them. The optional keys bring their own leading comma, so a skipped one leaves no stray comma
// behind.
std::string serialize_config(const AppConfig& c) {
  std::string out = "{\n";
  out += "  \"ship_url\": " + json_string(c.ship_url) + ",\n";
  out += "  \"access_code\": " + json_string(c.access_code) + ",\n";
  out += "  \"sync_dir\": " + json_string(c.sync_dir) + ",\n";
  out += "  \"selected_notebooks\": ";
  if (c.selected_notebooks.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < c.selected_notebooks.size(); ++i) {
      out += "    " + json_string(c.selected_notebooks[i]);
      out += i + 1 < c.selected_notebooks.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += ",\n  \"sync_on_launch\": ";
  out += c.sync_on_launch ? "true" : "false";
  if (c.mass_delete_limit != sync::DeleteLimit{}) {
    out += fmt::format(",\n  \"mass_delete_limit\": {{\"notes\": {}, \"share\": {}}}",
                       c.mass_delete_limit.count, c.mass_delete_limit.share);
  }
  if (c.max_note_size_mib != sync::kNoteCapMib)
    out += fmt::format(",\n  \"max_note_size_mib\": {}", c.max_note_size_mib);
  if (c.max_answer_size_mib != sync::kAnswerCapMib)
    out += fmt::format(",\n  \"max_answer_size_mib\": {}", c.max_answer_size_mib);
  out += "\n}";
  return out;
}

namespace {

// The command that makes the file at `path`.
std::string setup_command(const fs::path& path) {
  if (path == config_path()) return "tandrel setup";
  return fmt::format("tandrel setup --config {}", path.string());
}

std::string login_command(const fs::path& path) {
  if (path == config_path()) return "tandrel login";
  return fmt::format("tandrel login --config {}", path.string());
}

}  // namespace

std::string ConfigError::display() const {
  const std::string file = path.string();
  // load_config_checked gives Missing, Unreadable or Invalid and save_config_checked gives
  // Unwritable; neither makes the last three kinds.
  switch (kind) {
    case Kind::Missing:
      return fmt::format("Configuration file {} does not exist. Make one with {}", file,
                         setup_command(path));
    case Kind::Unreadable:
      return fmt::format("Configuration file {} cannot be read: {}", file, detail);
    case Kind::Invalid:
      return fmt::format("Configuration file {} is not valid: {}", file, detail);
    case Kind::Unwritable:
      return fmt::format("Configuration file {} cannot be written: {}", file, detail);
    case Kind::NoShipUrl:
      return fmt::format(
          "No ship URL is configured in {}. Connect a ship with {}, or set ship_url there", file,
          setup_command(path));
    case Kind::NoSyncDir:
      return fmt::format(
          "No sync directory is configured in {}. Choose one with {}, or set sync_dir there", file,
          setup_command(path));
    case Kind::NoAccessCode:
      return fmt::format("No access code is saved for the ship at {}. Save one with {}", detail,
                         login_command(path));
  }
  return {};
}

bool looks_like_flag(std::string_view text) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Splitting at the first slash leaves a second one in the name, where the letter test refuses
  // it. "~abc/notes-2" has its slash at 4, giving the ship "abc" and the name "notes-2".
  const auto slash = text.find('/');
  if (!text.starts_with('~') || slash == std::string_view::npos) return false;
  const auto ship = text.substr(1, slash - 1);
  const auto name = text.substr(slash + 1);
  // Emptiness is tested before front() and back(), which are undefined on an empty view; "~/x"
  // stops here. A ship may not end in a hyphen, but a name may.
  if (ship.empty() || !lower(ship.front()) || ship.back() == '-') return false;
  for (char c : ship) {
    if (!lower(c) && c != '-') return false;
  }
  if (name.empty() || !lower(name.front())) return false;
  for (char c : name) {
    if (!lower(c) && !digit(c) && c != '-') return false;
  }
  return true;
}

std::expected<AppConfig, ConfigError> load_config_checked(const fs::path& path) {
  auto fail = [&](ConfigError::Kind kind, std::string detail) {
    return std::unexpected(ConfigError{kind, path, std::move(detail)});
  };
  // Non-blocking so a FIFO given by mistake is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return fail(ConfigError::Kind::Missing, {});
    return fail(ConfigError::Kind::Unreadable, std::strerror(errno));
  }
  // Closes the descriptor on every return below. The detail of a failure is already copied into a
  // string by then, so close cannot change the error reported.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  // Type and mode come from the open descriptor, not the path, so they describe the very file read
  // below even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(ConfigError::Kind::Unreadable, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(ConfigError::Kind::Unreadable, "not a regular file");
  // 077 covers the group and other bits: 0644 & 077 is 044 and gets tightened, 0600 & 077 is 0 and
  // is left. Loading goes on even when fchmod fails.
  if ((st.st_mode & 077) != 0) {
    auto& logger = log::get("tandrel::settings::config");
    if (::fchmod(fd, 0600) == 0) {
      logger.warn(
          "Configuration file {} was open to other users (mode {:04o}); made it owner-only (0600)",
          path.string(), st.st_mode & 0777);
    } else {
      logger.warn(
          "Configuration file {} is open to other users (mode {:04o}) and could not be "
          "made owner-only: {}",
          path.string(), st.st_mode & 0777, std::strerror(errno));
    }
  }

  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ConfigError::Kind::Unreadable, std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  auto config = parse_config(text);  // the parser refuses invalid UTF-8
  if (!config) return fail(ConfigError::Kind::Invalid, config.error());
  return *config;
}

namespace {

// Writes all of `text` to `fd`; the errno of a failure, 0 on success.
int write_all(int fd, std::string_view text) {
  // write may take less than it was given: if 60 of 100 bytes go out, the next turn starts at
  // offset 60 with 40 left.
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in and the loop cannot spin without progress.
    if (n <= 0) return n < 0 ? errno : EIO;
    written += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::expected<void, ConfigError> save_config_checked(const AppConfig& config,
                                                     const fs::path& path) {
  std::error_code ec;
  // A parent that cannot be created shows up as the open's failure below.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  auto fail = [&](int error) {
    return std::unexpected(ConfigError{ConfigError::Kind::Unwritable, path, std::strerror(error)});
  };
  // A configuration kept elsewhere through a symlink (a dotfiles checkout)
  // is replaced where it lives, and the link stays.
  fs::path target = path;
  // symlink_status looks at the link itself, where status would follow it. A path that does not
  // exist yet is no link, so target stays as given.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    target = fs::weakly_canonical(path, ec);
    if (ec) return fail(ec.value());
  }

  // A setting that is not UTF-8 (a directory name typed in another
  // encoding) cannot be JSON text; refused before any file is made.
  std::string text;
  try {
    text = serialize_config(config);
  } catch (const json::Json::exception&) {
    return std::unexpected(
        ConfigError{ConfigError::Kind::Unwritable, path, "a setting is not valid UTF-8 text"});
  }

  // Written beside it and renamed over it: an interrupted save (a full disk,
  // a size limit, a crash) leaves the old file whole, never an empty one.
  std::string temp =
      (target.parent_path() / (std::string(tandrel::fs::kOwnTempPrefix) + "config-XXXXXX"))
          .string();
  // mkostemp writes the chosen name over the XXXXXX in temp, and the rename below relies on that.
  // The file sits in the target's own directory because rename cannot cross file systems.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  // The file holds the access code: owner-only, whatever the old one was.
  ::fchmod(fd, 0600);
  // error keeps the first failure and later steps are skipped, except close, which must run
  // anyway. A full disk during the write means no fsync and no rename, and ENOSPC is reported.
  int error = write_all(fd, text);
  // Flushed before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail(error);
  }
  // The rename itself lasts once the directory is flushed.
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // A directory that cannot be opened or flushed is no error: the new file is already in place.
  return {};
}

AppConfig load_config() { return load_config(config_path()); }

AppConfig load_config(const fs::path& path) {
  // Missing and Invalid look the same to the caller here; load_config_checked tells them apart.
  return load_config_checked(path).value_or(AppConfig::defaults());
}

void save_config(const AppConfig& config) { save_config(config, config_path()); }

void save_config(const AppConfig& config, const fs::path& path) {
  (void)save_config_checked(config, path);
}

}  // namespace tandrel::settings
