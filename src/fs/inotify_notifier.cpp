#include "fs/inotify_notifier.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>

#include "fs/inotify_events.hpp"
#include "fs/path_order.hpp"

namespace tandrel::fs {

namespace {

using std::filesystem::path;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// How long a lone IN_MOVED_FROM waits for its IN_MOVED_TO before it counts as
// a move out of the tree. The kernel queues both halves together; this only
// covers a read that ends between them.
constexpr int kPairWaitMs = 10;
// While the root is gone (removed, moved away, its disk unmounted), how often
// to look whether a directory is there again; nothing else can say so.
constexpr int kRootCheckMs = 1000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(path root, NotifierOptions options, RawHandler handler, int inotify_fd,
                  int stop_fd)
      : root_(std::move(root)),
        options_(std::move(options)),
        handler_(std::move(handler)),
        inotify_(inotify_fd),
        stop_(stop_fd) {}

  ~InotifyNotifier() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  // Watches the whole tree without reporting anything. Errors other than the
  // watch limit are kept and reported once the thread runs.
  std::expected<void, WatchError> watch_initial_tree() {
    if (auto root_watch = add_watch(root_, /*follow=*/true); !root_watch) {
      return std::unexpected(root_watch.error());
    }
    if (auto error = watch_below(root_, nullptr)) {
      if (error->kind == WatchError::Kind::WatchLimit) return std::unexpected(*error);
      startup_errors_.push_back(*error);
    }
    return {};
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

 private:
  void run() {
    for (const WatchError& error : startup_errors_) handler_(error);
    std::array<pollfd, 2> fds{pollfd{inotify_.get(), POLLIN, 0}, pollfd{stop_.get(), POLLIN, 0}};
    for (;;) {
      const int timeout = pairer_.waiting() ? kPairWaitMs : root_lost_ ? kRootCheckMs : -1;
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        handler_(WatchError{WatchError::Kind::Read, {}, errno});
        return;
      }
      if (fds[1].revents != 0) return;
      if (ready == 0) {
        dispatch_all(pairer_.flush());
        if (root_lost_) watch_root_again();
        continue;
      }
      if (!read_batch()) return;
    }
  }

  // Reads what is queued and handles it; false when reading failed for good.
  bool read_batch() {
    alignas(inotify_event) std::array<char, std::size_t{64} * 1024> buffer;
    const ssize_t length = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (length < 0) {
      if (errno == EINTR || errno == EAGAIN) return true;
      handler_(WatchError{WatchError::Kind::Read, {}, errno});
      return false;
    }
    for (ssize_t offset = 0; offset < length;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      handle_record(*ev);
    }
    return true;
  }

  void handle_record(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      dispatch_all(pairer_.flush());
      rewatch_all();
      handler_(RawOverflow{});
      return;
    }
    if (ev.mask & IN_IGNORED) {
      forget_wd(ev.wd);
      return;
    }
    auto dir = wd_paths_.find(ev.wd);
    if (dir == wd_paths_.end()) return;  // a watch already dropped
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // The parent reports these; only the root's own have no parent watched.
      if (dir->second == root_) {
        root_lost_ = true;
        handler_(WatchError{WatchError::Kind::WatchFailed, root_, ENOENT});
      }
      return;
    }
    path full = ev.len > 0 ? dir->second / ev.name : dir->second;
    dispatch_all(pairer_.feed(InotifyRecord{ev.mask, ev.cookie, std::move(full)}));
  }

  void dispatch_all(std::vector<RawEvent> events) {
    for (RawEvent& event : events) dispatch(std::move(event));
  }

  // Keeps the watches in step with directory changes, then reports.
  void dispatch(RawEvent event) {
    if (!event.is_dir.value_or(false)) {
      handler_(std::move(event));
      return;
    }
    const path first = event.paths.front();
    const path last = event.paths.back();
    bool scan = false;
    switch (event.detail) {
      case RawDetail::RenameBoth:
        if (path_wds_.contains(first) && !skipped(last)) {
          move_watches(first, last);
        } else {
          drop_watches(first);
          scan = true;
        }
        break;
      case RawDetail::RenameFrom:
        drop_watches(first);
        break;
      case RawDetail::RenameTo:
        scan = true;
        break;
      case RawDetail::Metadata:
        // A directory that could not be watched (no permission) may be
        // readable now: what is inside is looked at as if it had just come.
        scan = !path_wds_.contains(last);
        break;
      default:
        if (event.kind == RawKind::Create) scan = true;
        if (event.kind == RawKind::Remove) drop_watches(first);
        break;
    }
    if (scan && !skipped(last)) {
      // Watch first, so nothing written from now on is missed; then report the
      // directory; then what was already in it.
      std::vector<RawEvent> found;
      auto error = watch_tree(last, &found);
      handler_(std::move(event));
      if (error) handler_(*error);
      for (RawEvent& e : found) handler_(std::move(e));
      return;
    }
    handler_(std::move(event));
  }

  bool skipped(const path& dir) const { return options_.skip_dir && options_.skip_dir(dir); }

  // Watches `dir` and everything below it; lists what it finds into `found`
  // when given. Returns the first error.
  std::optional<WatchError> watch_tree(const path& dir, std::vector<RawEvent>* found) {
    if (auto added = add_watch(dir, /*follow=*/false); !added) {
      const auto& error = added.error();
      if (error.code == ENOENT || error.code == ENOTDIR) return std::nullopt;  // gone already
      // A link on the way, or a path past the system's limit: nothing there
      // is synced, so nothing there is watched.
      if (error.code == ELOOP || error.code == ENAMETOOLONG) return std::nullopt;
      return error;
    }
    return watch_below(dir, found);
  }

  std::optional<WatchError> watch_below(const path& dir, std::vector<RawEvent>* found) {
    std::error_code ec;
    std::optional<WatchError> first_error;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      std::error_code type_ec;
      const bool is_dir = entry.is_directory(type_ec) && !entry.is_symlink(type_ec);
      if (found)
        found->push_back(RawEvent{RawKind::Create, RawDetail::None, {entry.path()}, is_dir});
      if (!is_dir || skipped(entry.path())) continue;
      if (auto error = watch_tree(entry.path(), found)) {
        if (!first_error) first_error = error;
        if (error->kind == WatchError::Kind::WatchLimit) break;
      }
    }
    return first_error;
  }

  // The root as given (links above it and the root itself are followed);
  // below it, only the directory reached without any symbolic link.
  std::expected<void, WatchError> add_watch(const path& dir, bool follow) {
    int wd = -1;
    if (follow) {
      wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kWatchMask);
    } else {
      const int fd = open_below_root(dir);
      if (fd < 0) return std::unexpected(WatchError{WatchError::Kind::WatchFailed, dir, errno});
      // The descriptor's entry in /proc leads to the directory opened, not
      // to whatever the path names now; without /proc, the path itself,
      // its last component not followed.
      const std::string opened = "/proc/self/fd/" + std::to_string(fd);
      wd = ::inotify_add_watch(inotify_.get(), opened.c_str(), kWatchMask);
      if (wd < 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
        wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kWatchMask | IN_DONT_FOLLOW);
      const int code = errno;
      ::close(fd);
      errno = code;
    }
    if (wd < 0) {
      const auto kind =
          errno == ENOSPC ? WatchError::Kind::WatchLimit : WatchError::Kind::WatchFailed;
      return std::unexpected(WatchError{kind, dir, errno});
    }
    // The same directory seen under a new name keeps its descriptor.
    if (auto old = wd_paths_.find(wd); old != wd_paths_.end()) path_wds_.erase(old->second);
    wd_paths_[wd] = dir;
    path_wds_[dir] = wd;
    return {};
  }

  // `dir` (below the root) opened to resolve names from, one component at
  // a time from the root, refusing every symbolic link with ELOOP.
  int open_below_root(const path& dir) const {
    const path rel = dir.lexically_relative(root_);
    if (rel.empty() || *rel.begin() == "..") {
      errno = ENOENT;
      return -1;
    }
    if (dir.native().size() + 1 > PATH_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int current = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : rel) {
      if (current < 0) break;
      if (part == ".") continue;
      const int next =
          ::openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int code = errno;
      struct stat st;
      if (next < 0 && code == ENOTDIR &&
          ::fstatat(current, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        code = ELOOP;
      ::close(current);
      current = next;
      errno = code;
    }
    return current;
  }

  void move_watches(const path& from, const path& to) {
    std::vector<std::pair<path, int>> moved;
    for (auto it = path_wds_.begin(); it != path_wds_.end();) {
      if (at_or_below(it->first, from)) {
        moved.emplace_back(to / it->first.lexically_relative(from), it->second);
        it = path_wds_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [p, wd] : moved) {
      if (p.filename() == ".") p = p.parent_path();
      wd_paths_[wd] = p;
      path_wds_[p] = wd;
    }
  }

  void drop_watches(const path& dir) {
    for (auto it = path_wds_.begin(); it != path_wds_.end();) {
      if (at_or_below(it->first, dir)) {
        ::inotify_rm_watch(inotify_.get(), it->second);
        wd_paths_.erase(it->second);
        it = path_wds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // After lost notifications the watches may not match the tree any more
  // (directories made or moved out unseen): start them over.
  void rewatch_all() {
    for (const auto& [wd, dir] : wd_paths_) ::inotify_rm_watch(inotify_.get(), wd);
    wd_paths_.clear();
    path_wds_.clear();
    if (auto added = add_watch(root_, /*follow=*/true); !added) {
      handler_(added.error());
      return;
    }
    if (auto error = watch_below(root_, nullptr)) handler_(*error);
  }

  // The root is a directory again (put back, remounted): watched anew, and
  // reported as lost notifications, so the whole tree is compared.
  void watch_root_again() {
    std::error_code ec;
    if (!std::filesystem::is_directory(root_, ec)) return;
    root_lost_ = false;
    rewatch_all();
    handler_(RawOverflow{});
  }

  void forget_wd(int wd) {
    if (auto it = wd_paths_.find(wd); it != wd_paths_.end()) {
      path_wds_.erase(it->second);
      wd_paths_.erase(it);
    }
  }

  const path root_;
  const NotifierOptions options_;
  const RawHandler handler_;
  Fd inotify_;
  Fd stop_;
  std::unordered_map<int, path> wd_paths_;
  std::map<path, int> path_wds_;
  MovePairer pairer_;
  std::vector<WatchError> startup_errors_;
  bool root_lost_ = false;  // the root's own watch reported it removed or moved away
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Notifier>, WatchError> make_inotify_notifier(const path& root,
                                                                           NotifierOptions options,
                                                                           RawHandler handler) {
  const int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd < 0) return std::unexpected(WatchError{WatchError::Kind::Init, {}, errno});
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    const int code = errno;
    ::close(inotify_fd);
    return std::unexpected(WatchError{WatchError::Kind::Init, {}, code});
  }
  path clean_root = root.lexically_normal();
  if (!clean_root.has_filename() && clean_root.has_parent_path())
    clean_root = clean_root.parent_path();
  auto notifier = std::make_unique<InotifyNotifier>(std::move(clean_root), std::move(options),
                                                    std::move(handler), inotify_fd, stop_fd);
  if (auto watched = notifier->watch_initial_tree(); !watched) {
    return std::unexpected(watched.error());
  }
  notifier->start();
  return notifier;
}

}  // namespace tandrel::fs
