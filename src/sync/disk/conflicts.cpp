#include "sync/disk/conflicts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "sync/core/rel_path.hpp"

namespace tandrel::sync {

std::filesystem::path numbered_conflict_path(const std::filesystem::path& note, int n) {
  const std::string stem = note.has_filename() ? note.stem().string() : std::string();
  const std::string name =
      n <= 1 ? fmt::format("{}.conflict.md", stem) : fmt::format("{} ({}).conflict.md", stem, n);
  return note.parent_path() / name;
}
namespace {

constexpr std::string_view kSuffix = ".conflict.md";

struct Subdir {
  std::string name;
  bool through_link = false;
};

// One walk below one root. Directories are opened by path one at a time, so a
// deep tree does not hold a descriptor per level.
class Walk {
 public:
  explicit Walk(std::string root) : root_(std::move(root)) {}

  template <class OnConflict>
  void run(OnConflict&& on_conflict) {
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || !first_visit(fd)) {
      if (fd >= 0) ::close(fd);
      return;
    }
    std::string path = root_;
    walk(fd, path, on_conflict);
  }

 private:
  // Records the directory behind `fd`; false when it was entered before.
  bool first_visit(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return visited_.emplace(st.st_dev, st.st_ino).second;
  }

  // Whether a linked directory lies inside the root, judged on resolved paths.
  bool inside_root(const std::string& link_path) {
    if (!root_real_) {
      char* real = ::realpath(root_.c_str(), nullptr);
      root_real_ = real ? std::string(real) : std::string();
      std::free(real);
    }
    if (root_real_->empty()) return false;
    char* real = ::realpath(link_path.c_str(), nullptr);
    if (!real) return false;
    const bool inside = rel_path::at_or_below(real, *root_real_);
    std::free(real);
    return inside;
  }

  // Calls on_entry(name, d_type) for every entry of the directory open on
  // `fd`, then closes it. On Linux the entries are read straight into one
  // reused buffer, sparing a DIR allocation and its extra system calls per
  // directory.
  template <class OnEntry>
  void list(int fd, OnEntry&& on_entry) {
#ifdef __linux__
    buffer_.resize(std::size_t{64} * 1024);
    for (;;) {
      const ssize_t n = ::getdents64(fd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(buffer_.data() + at);
        on_entry(e->d_name, e->d_type);
        at += e->d_reclen;
      }
    }
    ::close(fd);
#else
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    while (const dirent* e = ::readdir(dir)) on_entry(e->d_name, e->d_type);
    ::closedir(dir);
#endif
  }

  // Lists the directory open on `fd` (taking it over), reports its conflict
  // files, then walks the subdirectories once the listing is closed.
  template <class OnConflict>
  void walk(int fd, std::string& path, OnConflict& on_conflict) {
    std::vector<Subdir> subdirs;
    list(fd, [&](const char* entry_name, unsigned char type) {
      const std::string_view name = entry_name;
      if (name == "." || name == "..") return;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, entry_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      bool is_dir = type == DT_DIR;
      if (type == DT_LNK) {
        struct stat st {};
        is_dir = ::fstatat(fd, entry_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) {
        // Only the leading byte matters, and "." is the same byte in any decoding.
        if (!name.starts_with('.')) subdirs.push_back({std::string(name), type == DT_LNK});
      } else if (is_conflict_name(name)) {
        on_conflict(path, name);
      }
    });

    const size_t base = path.size();
    for (const auto& sub : subdirs) {
      if (!path.ends_with('/')) path += '/';
      path += sub.name;
      const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (sub.through_link ? 0 : O_NOFOLLOW);
      if (!sub.through_link || inside_root(path)) {
        const int child = ::open(path.c_str(), flags);
        if (child >= 0 && first_visit(child)) {
          walk(child, path, on_conflict);
        } else if (child >= 0) {
          ::close(child);
        }
      }
      path.resize(base);
    }
  }

  std::string root_;
  std::optional<std::string> root_real_;  // resolved on the first link met
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::vector<char> buffer_;  // directory entries, reused from one directory to the next
};

}  // namespace

std::string note_of_conflict(std::string_view copy_name) {
  std::string_view stem = copy_name;
  if (stem.ends_with(kSuffix)) stem.remove_suffix(kSuffix.size());
  // " (n)" numbers a later copy.
  if (const auto open = stem.rfind(" ("); open != std::string_view::npos && stem.ends_with(')')) {
    const std::string_view n = stem.substr(open + 2, stem.size() - open - 3);
    if (!n.empty() && std::ranges::all_of(n, [](char c) { return c >= '0' && c <= '9'; })) {
      stem = stem.substr(0, open);
    }
  }
  return std::string(stem) + ".md";
}

std::string kept_both_line(std::string_view copy_name) {
  return fmt::format("Kept both versions of {} (conflict copy)", note_of_conflict(copy_name));
}

bool is_conflict_name(std::string_view name) {
  // Invalid UTF-8 before the suffix cannot change how the name ends, so the
  // raw bytes decide.
  return name.ends_with(kSuffix);
}

void collect_conflicts(const std::filesystem::path& dir, std::vector<std::filesystem::path>& list) {
  Walk(dir.string()).run([&](const std::string& parent, std::string_view name) {
    std::string full = parent;
    if (!full.ends_with('/')) full += '/';
    full += name;
    list.emplace_back(std::move(full));
  });
}

std::size_t conflict_count(const std::filesystem::path& dir) {
  std::size_t count = 0;
  Walk(dir.string()).run([&](const std::string&, std::string_view) { ++count; });
  return count;
}

}  // namespace tandrel::sync
