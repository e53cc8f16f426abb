/*
 * Resolves paths against a root directory held open as a descriptor and works through calls
 * relative to it, so that a symbolic link below the root is refused or handled as itself. A path
 * below the root becomes either a Place (parent descriptor plus last name) or a descriptor from
 * open_at, and both start from root_fd. Linux resolves with one openat2 call; once that is
 * refused, walk_only_ switches the object to opening one component at a time. With an empty root,
 * paths go to the system as given. Failures come back as an IoError carrying the path or, for
 * two-path calls, usually the target.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "fs/note_names.hpp"
#include "sync/disk/disk.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;

// The default argument reads errno at the call, before path.string() can disturb it. A caller that
// closes something first saves the code and passes it in.
std::unexpected<IoError> os_error(const stdfs::path& path, int code = errno) {
  return std::unexpected(IoError::os(code, path.string()));
}

// Owns one descriptor and closes it on scope exit. A negative number means nothing is held, so the
// result of a failed open may be wrapped before it is checked.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so a failing close (e.g. delayed write error) is seen.
  int close() {
    const int rc = ::close(fd_);
    // Forgotten even when the close fails: the number may already belong to a file another thread
    // opened, and the destructor must not close that.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// One write may take only part of the data: of 10 bytes, a return of 4 leaves 6 for the next
// round. Empty data succeeds without a call, and an interrupted write is tried again. On false,
// errno holds the reason.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// fsync, or on macOS the flush that reaches the medium (plain fsync there
// stops at the drive's cache).
int flush(int fd) {
#if defined(__APPLE__)
  // A file system that refuses this request still gets the plain fsync below.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

Entry::Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Entry::Kind::File;
  if (S_ISDIR(mode)) return Entry::Kind::Directory;
  return Entry::Kind::Other;
}

// A descriptor only to resolve names from, where the system has one.
#if defined(O_PATH)
constexpr int kLookupOnly = O_PATH;
#else
constexpr int kLookupOnly = O_RDONLY;
#endif

// Opens `rel` (no "." or ".." in it) below the directory `root` as a
// directory to resolve names from, refusing every symbolic link on the way
// with ELOOP.
int walk_beneath(int root, const stdfs::path& rel) {
  // The caller's `root` is borrowed, so the closes below skip it; only descriptors opened in this
  // loop are closed here.
  int current = root;
  for (const auto& part : rel) {
    const int next =
        ::openat(current, part.c_str(), kLookupOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved now, because the fstatat and close below may overwrite errno.
    int code = errno;
    // Opening a link with O_DIRECTORY and O_NOFOLLOW can report ENOTDIR, just as a plain file
    // does. A look at the entry itself tells them apart, so that a link gives ELOOP as it does
    // with openat2.
    if (next < 0 && code == ENOTDIR) {
      struct stat st;
      if (::fstatat(current, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        code = ELOOP;
    }
    if (current != root) ::close(current);
    if (next < 0) {
      errno = code;
      return -1;
    }
    current = next;
  }
  // An empty `rel` opens nothing, so the root is duplicated: the caller may close the result
  // either way without losing its own descriptor.
  return current == root ? ::dup(root) : current;
}

// The same in one call where the kernel has openat2. Where it has not, or
// a filter forbids it, `refused` is set and the walk does it from then on.
int open_beneath(int root, const stdfs::path& rel, std::atomic<bool>& refused) {
#if defined(__linux__) && defined(SYS_openat2)
  // Relaxed order is enough: the flag only turns from false to true and guards no other data. A
  // thread that misses the change makes one more refused call, then walks too.
  if (!refused.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    // Errors other than these three (ENOENT, ELOOP and so on) are the real answer for the path, so
    // -1 is returned with errno set and no walk is tried.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) {
      return static_cast<int>(fd);
    }
    refused.store(true, std::memory_order_relaxed);
  }
#else
  (void)refused;
#endif
  return walk_beneath(root, rel);
}

// Whether `rel` below `root` makes a path past the system's limit: other
// programs (an editor, the watcher) could not open it, though a walk from
// the root's descriptor could, so nothing is made or read there.
bool past_limit(const stdfs::path& root, const stdfs::path& rel) {
  // The two ones are the separator and the closing NUL, which PATH_MAX includes. With a limit of
  // 4096 and a root of 10 bytes, a `rel` of 4084 bytes just fits (10 + 1 + 4084 + 1) and 4085 is
  // refused.
  return root.native().size() + 1 + rel.native().size() + 1 > PATH_MAX;
}

}  // namespace

// Where an entry lives: a parent descriptor and the name to use relative to it. With AT_FDCWD the
// name is the whole path. The place must outlive the system call it is used in, because its
// destructor closes an owned `dir`; the shared root descriptor is lent with `owned` false.
struct PosixDisk::Place {
  int dir = AT_FDCWD;
  std::string name;
  bool below = false;
  bool owned = false;  // `dir` is closed with the place

  Place(int dir_fd, std::string leaf, bool is_below, bool owns)
      : dir(dir_fd), name(std::move(leaf)), below(is_below), owned(owns) {}
  // The source gives up ownership, so moving a place into a std::expected does not close the
  // descriptor twice.
  Place(Place&& other) noexcept
      : dir(other.dir),
        name(std::move(other.name)),
        below(other.below),
        owned(std::exchange(other.owned, false)) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (owned) ::close(dir);
  }
  const char* c_name() const { return name.c_str(); }
  // O_NOFOLLOW below the root; the root and unrooted paths are followed.
  int nofollow() const { return below ? O_NOFOLLOW : 0; }
};

PosixDisk::PosixDisk(stdfs::path root, Resolution how)
    : root_(root.lexically_normal()), walk_only_(how == Resolution::Walk) {
  // Drops a trailing separator: "/a/b/" becomes "/a/b". "/" is its own parent and stays as it is.
  if (root_.has_filename() == false && root_.has_parent_path()) root_ = root_.parent_path();
}

PosixDisk::PosixDisk(stdfs::path root, std::uint64_t note_cap_mib, Resolution how)
    : PosixDisk(std::move(root), how) {
  note_cap_mib_ = note_cap_mib;
}

PosixDisk::~PosixDisk() {
  if (root_fd_ >= 0) ::close(root_fd_);
  for (const int fd : retired_) ::close(fd);
}

// The returned descriptor is lent; the object closes it in its destructor. root_mutex_ guards the
// cached descriptor, its device and inode, and the retired list.
std::expected<int, IoError> PosixDisk::root_fd(const stdfs::path& asked) {
  // One look at the root's path each time: a sync directory moved away or
  // made anew is not reached through an old descriptor.
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0) return os_error(asked);
  const std::lock_guard lock(root_mutex_);
  if (root_fd_ >= 0 && root_device_ == st.st_dev && root_inode_ == st.st_ino) return root_fd_;
  const int fd = ::open(root_.c_str(), kLookupOnly | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(asked);
  // The identity is taken from what was really opened, not from `st`: the path may have come to
  // name another directory between the stat and the open.
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    ::close(fd);
    return os_error(asked);
  }
  // Not closed yet: another thread may be using the old descriptor outside the lock, and its
  // number could be handed to a different file. It stays open until the object is destroyed.
  if (root_fd_ >= 0) retired_.push_back(root_fd_);
  root_fd_ = fd;
  root_device_ = opened.st_dev;
  root_inode_ = opened.st_ino;
  return fd;
}

// With root "/s", "/s/a/b.md" gives `rel` "a/b.md", a descriptor for "a" and the name "b.md". The
// last component is not looked up, so it need not exist, but its parent must.
std::expected<PosixDisk::Place, IoError> PosixDisk::place(const stdfs::path& path) {
  if (root_.empty()) return Place(AT_FDCWD, path.string(), false, false);
  // Purely textual, so ".." is gone before the disk is touched: "/s/../x" becomes "/x", which
  // relative to "/s" is "../x" and is refused as outside. An empty result means the two have no
  // relative form, such as a relative path against an absolute root.
  stdfs::path rel = path.lexically_normal().lexically_relative(root_);
  if (rel.empty() || *rel.begin() == "..") return std::unexpected(IoError::outside(path.string()));
  if (rel == ".") return Place(AT_FDCWD, root_.string(), false, false);
  if (!rel.has_filename()) rel = rel.parent_path();  // "a/b/" names "a/b"
  if (past_limit(root_, rel)) return os_error(path, ENAMETOOLONG);
  const auto root = root_fd(path);
  if (!root) return std::unexpected(root.error());
  const stdfs::path parent = rel.parent_path();
  // A direct child of the root needs no further open and borrows the root's descriptor.
  if (parent.empty()) return Place(*root, rel.filename().string(), true, false);
  const int dir = open_beneath(*root, parent, walk_only_);
  if (dir < 0) return os_error(path);
  return Place(dir, rel.filename().string(), true, true);
}

// The caller owns the returned descriptor. Close-on-exec is added to whatever flags are passed.
std::expected<int, IoError> PosixDisk::open_at(const stdfs::path& path, int flags, unsigned mode) {
#if defined(__linux__) && defined(SYS_openat2)
  // Below the root, where the kernel lets it: the whole path in one call.
  if (!root_.empty() && !walk_only_.load(std::memory_order_relaxed)) {
    stdfs::path rel = path.lexically_normal().lexically_relative(root_);
    // The root itself and paths outside it are left to place(), which lets the root be a link and
    // reports the others.
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") {
      if (!rel.has_filename()) rel = rel.parent_path();
      if (past_limit(root_, rel)) return os_error(path, ENAMETOOLONG);
      const auto root = root_fd(path);
      if (!root) return std::unexpected(root.error());
      open_how how{};
      how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
      // openat2 rejects a mode given without O_CREAT, whereas the openat below ignores it.
      how.mode = (flags & O_CREAT) ? mode : 0;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const long fd = ::syscall(SYS_openat2, *root, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return os_error(path);
      // Set before falling through, so place() walks at once instead of trying the refused call
      // again.
      walk_only_.store(true, std::memory_order_relaxed);
    }
  }
#endif
  auto at = place(path);
  if (!at) return std::unexpected(at.error());
  const int fd = ::openat(at->dir, at->c_name(), flags | O_CLOEXEC | at->nofollow(), mode);
  if (fd < 0) return os_error(path);
  return fd;
}

// The directory `dir` itself, opened with `flags` (O_RDONLY and the like).
std::expected<int, IoError> PosixDisk::open_dir(const stdfs::path& dir, int flags) {
  return open_at(dir, flags | O_DIRECTORY);
}

// A symbolic link is described itself, not its target, and so has kind Other.
std::expected<Entry, IoError> PosixDisk::status(const stdfs::path& path) {
  auto at = place(path);
  if (!at) return std::unexpected(at.error());
  struct stat st;
  if (::fstatat(at->dir, at->c_name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(path);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644.
  return Entry{.kind = kind_of(st.st_mode),
               .device = static_cast<std::uint64_t>(st.st_dev),
               .inode = static_cast<std::uint64_t>(st.st_ino),
               .mode = static_cast<std::uint32_t>(st.st_mode & 07777)};
}

std::expected<std::vector<DirEntry>, IoError> PosixDisk::list(const stdfs::path& dir) {
  // Opened for reading, because a lookup-only descriptor cannot be listed.
  auto fd = open_dir(dir, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // On success the stream owns the descriptor and closedir releases it; on failure it is still
  // ours to close.
  DIR* handle = ::fdopendir(*fd);
  if (handle == nullptr) {
    const int code = errno;
    ::close(*fd);
    return os_error(dir, code);
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (const dirent* e = ::readdir(handle)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    auto kind = Entry::Kind::Other;
    if (e->d_type == DT_REG) kind = Entry::Kind::File;
    if (e->d_type == DT_DIR) kind = Entry::Kind::Directory;
    struct stat st;
    // Some file systems do not fill in d_type; the entry is then looked up by name, without
    // following a link.
    if (e->d_type == DT_UNKNOWN &&
        ::fstatat(::dirfd(handle), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      kind = kind_of(st.st_mode);
    }
    out.push_back(DirEntry{std::string(name), kind});
  }
  const int code = errno;
  ::closedir(handle);
  if (code != 0) return os_error(dir, code);
  return out;
}

std::expected<std::string, IoError> PosixDisk::read(const stdfs::path& path) {
  auto opened = open_at(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  // A note past the cap is looked at, never read: the most read is the cap
  // and one byte more, which tells a file that grew since the look.
  const bool capped = note_cap_mib_ > 0 && fs::is_note_name(path.filename().string());
  // Mebibytes to bytes: a cap of 8 gives 8388608. UINT64_MAX stands for no cap.
  const std::uint64_t most = capped ? note_cap_mib_ << 20 : UINT64_MAX;
  const auto too_large = [&] {
    return std::unexpected(IoError::too_large(path.string(), note_cap_mib_));
  };
  std::string out;
  struct stat st;
  // The size only allows an early refusal and a reservation. The loop below reads to the real end,
  // so a file reporting size 0 is still read.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > most) return too_large();
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    // With a 1 MiB cap and 1048576 bytes read, `room` is 0 and one byte is asked for: getting it
    // means too large, getting none means the file fits exactly. Without a cap, adding one to
    // UINT64_MAX would wrap to 0, and a read of 0 bytes would look like the end of the file.
    const std::uint64_t room = most - std::min<std::uint64_t>(most, out.size());
    const std::size_t ask = static_cast<std::size_t>(
        std::min<std::uint64_t>(sizeof buffer, room == UINT64_MAX ? room : room + 1));
    const ssize_t n = ::read(fd.get(), buffer, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > most) return too_large();
  }
  return out;
}

std::expected<void, IoError> PosixDisk::write_new(const stdfs::path& path, std::string_view data,
                                                  bool exclusive) {
  // Exclusive fails with EEXIST if the name is taken; otherwise an existing file is emptied first.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  auto opened = open_at(path, flags, 0666);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  // The order matters: contents are flushed before the close, and the first failing step leaves
  // its errno for os_error. A file that failed part way stays on disk. The new name itself is made
  // durable by sync_directory.
  if (!write_all(fd.get(), data) || flush(fd.get()) != 0 || fd.close() != 0) {
    return os_error(path);
  }
  return {};
}

std::expected<void, IoError> PosixDisk::set_mode(const stdfs::path& path, std::uint32_t mode) {
  auto at = place(path);
  if (!at) return std::unexpected(at.error());
  if (!at->below) {
    if (::chmod(at->c_name(), static_cast<mode_t>(mode)) != 0) return os_error(path);
    return {};
  }
  // Opened, never followed, then changed through the descriptor.
  Fd fd(::openat(at->dir, at->c_name(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0 || ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return os_error(path);
  return {};
}

std::expected<void, IoError> PosixDisk::create_directories(const stdfs::path& dir) {
  std::error_code ec;
  if (root_.empty()) {
    stdfs::create_directories(dir, ec);
    if (ec) return std::unexpected(IoError::os(ec.value(), dir.string()));
    return {};
  }
  stdfs::path rel = dir.lexically_normal().lexically_relative(root_);
  if (rel.empty() || *rel.begin() == "..") return std::unexpected(IoError::outside(dir.string()));
  if (past_limit(root_, rel)) return os_error(dir, ENAMETOOLONG);
  // The root and its parents may be reached through links; the rule against links starts below it.
  stdfs::create_directories(root_, ec);
  if (ec) return std::unexpected(IoError::os(ec.value(), dir.string()));
  // Below the root, one component at a time, none of them a link.
  int current = ::open(root_.c_str(), kLookupOnly | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return os_error(dir);
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    // An existing name is accepted here and judged by the walk below: a directory passes, a file
    // gives ENOTDIR and a link ELOOP.
    if (::mkdirat(current, part.c_str(), 0777) != 0 && errno != EEXIST) {
      const int code = errno;
      ::close(current);
      return os_error(dir, code);
    }
    const int next = walk_beneath(current, part);
    const int code = errno;
    ::close(current);
    if (next < 0) return os_error(dir, code);
    current = next;
  }
  ::close(current);
  return {};
}

// An existing file at `to` is replaced in one step. Both places stay alive until renameat returns,
// as it uses both descriptors.
std::expected<void, IoError> PosixDisk::rename(const stdfs::path& from, const stdfs::path& to) {
  auto a = place(from);
  if (!a) return std::unexpected(a.error());
  auto b = place(to);
  if (!b) return std::unexpected(b.error());
  if (::renameat(a->dir, a->c_name(), b->dir, b->c_name()) != 0) return os_error(to);
  return {};
}

std::expected<void, IoError> PosixDisk::rename_no_replace(const stdfs::path& from,
                                                          const stdfs::path& to) {
  auto a = place(from);
  if (!a) return std::unexpected(a.error());
  auto b = place(to);
  if (!b) return std::unexpected(b.error());
#if defined(__linux__)
  if (::renameat2(a->dir, a->c_name(), b->dir, b->c_name(), RENAME_NOREPLACE) == 0) return {};
  // These two codes mean that the file system or kernel lacks the flag. Others, such as EEXIST for
  // a taken name, are final.
  if (errno != EINVAL && errno != ENOSYS) return os_error(to);
#elif defined(__APPLE__)
  if (::renameatx_np(a->dir, a->c_name(), b->dir, b->c_name(), RENAME_EXCL) == 0) return {};
  if (errno != ENOTSUP) return os_error(to);
#endif
  // A file system without an exclusive rename: check, then rename.
  struct stat st;
  // Looks at the name itself, so even a link whose target is gone counts as taken.
  if (::fstatat(b->dir, b->c_name(), &st, AT_SYMLINK_NOFOLLOW) == 0) return os_error(to, EEXIST);
  if (::renameat(a->dir, a->c_name(), b->dir, b->c_name()) != 0) return os_error(to);
  return {};
}

// Both names must exist, and they swap contents in one step. Where the system has no such call,
// the error is EINVAL, so a caller has one code to test for.
std::expected<void, IoError> PosixDisk::exchange(const stdfs::path& a, const stdfs::path& b) {
  auto pa = place(a);
  if (!pa) return std::unexpected(pa.error());
  auto pb = place(b);
  if (!pb) return std::unexpected(pb.error());
#if defined(__linux__)
  if (::renameat2(pa->dir, pa->c_name(), pb->dir, pb->c_name(), RENAME_EXCHANGE) == 0) return {};
  if (errno == ENOSYS) return os_error(b, EINVAL);
  return os_error(b);
#elif defined(__APPLE__)
  if (::renameatx_np(pa->dir, pa->c_name(), pb->dir, pb->c_name(), RENAME_SWAP) == 0) return {};
  return os_error(b, errno == ENOTSUP ? EINVAL : errno);
#else
  return os_error(b, EINVAL);
#endif
}

std::expected<void, IoError> PosixDisk::remove_file(const stdfs::path& path) {
  auto at = place(path);
  if (!at) return std::unexpected(at.error());
  // Without flags, unlinkat refuses a directory and removes a link rather than its target.
  if (::unlinkat(at->dir, at->c_name(), 0) != 0) return os_error(path);
  return {};
}

std::expected<void, IoError> PosixDisk::remove_directory(const stdfs::path& dir) {
  auto at = place(dir);
  if (!at) return std::unexpected(at.error());
  // Succeeds only on an empty directory; nothing below it is removed.
  if (::unlinkat(at->dir, at->c_name(), AT_REMOVEDIR) != 0) return os_error(dir);
  return {};
}

// Flushes the directory's own entries, so that names created, renamed or removed in it survive a
// crash; the contents of its files are not covered.
std::expected<void, IoError> PosixDisk::sync_directory(const stdfs::path& dir) {
  auto opened = open_dir(dir, O_RDONLY);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  if (flush(fd.get()) != 0) return os_error(dir);
  return {};
}

// Same as write_new but without the flush: success does not mean the data has reached the medium.
// After a batch of these, one sync_filesystem call covers them together.
std::expected<void, IoError> PosixDisk::write_new_unflushed(const stdfs::path& path,
                                                            std::string_view data, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  auto opened = open_at(path, flags, 0666);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  if (!write_all(fd.get(), data) || fd.close() != 0) return os_error(path);
  return {};
}

std::expected<void, IoError> PosixDisk::sync_filesystem(const stdfs::path& dir) {
  auto opened = open_dir(dir, O_RDONLY);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
#if defined(__linux__)
  // Reaches the whole file system holding `dir`, not just what lies below it.
  if (::syncfs(fd.get()) != 0) return os_error(dir);
#else
  // No per-file-system flush here: flush everything, then the medium's cache.
  ::sync();
  if (flush(fd.get()) != 0) return os_error(dir);
#endif
  return {};
}

Disk& posix_disk() {
  // Built on the first call, once even if threads race to it, and shared by the callers from then
  // on.
  static PosixDisk disk;
  return disk;
}

}  // namespace tandrel::sync
