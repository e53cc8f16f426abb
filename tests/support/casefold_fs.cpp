#define FUSE_USE_VERSION 31

#include "support/casefold_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "support/child_process.hpp"

namespace tandrel::testing {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path& backing_root() {
  return static_cast<CasefoldMount*>(fuse_get_context()->private_data)->backing();
}

// The entry of `dir` whose folded name equals that of `name`: the exact
// spelling first (cheap), otherwise a scan of the directory.
std::optional<std::string> find_entry(const stdfs::path& dir, const std::string& name) {
  struct stat st;
  if (::lstat((dir / name).c_str(), &st) == 0) return name;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  const std::string wanted = fold_name(name);
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (fold_name(entry) == wanted) {
      found = std::string(entry);
      break;
    }
  }
  ::closedir(d);
  return found;
}

struct Resolved {
  stdfs::path parent;                   // backing directory holding the entry
  std::string asked;                    // last component as the caller spelled it
  std::optional<std::string> existing;  // its spelling on the backing side, if any
  stdfs::path path() const { return parent / existing.value_or(asked); }
};

// Maps a path of the view onto the backing directory, folding every component.
Resolved resolve(const char* view_path) {
  stdfs::path dir = backing_root();
  const std::string_view p = view_path;
  std::size_t start = 1;  // skip the leading "/"
  Resolved r{dir, "", std::nullopt};
  if (p.size() <= 1) {
    r.existing = "";
    return r;
  }
  for (;;) {
    const auto slash = p.find('/', start);
    const std::string comp(p.substr(start, slash - start));
    const auto found = find_entry(dir, comp);
    if (slash == std::string_view::npos) {
      r.parent = dir;
      r.asked = comp;
      r.existing = found;
      return r;
    }
    dir /= found.value_or(comp);
    start = slash + 1;
  }
}

std::string backing(const char* view_path) { return resolve(view_path).path(); }

int err(int rc) { return rc < 0 ? -errno : rc; }

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return err(::fstat(static_cast<int>(fi->fh), st));
  return err(::lstat(backing(path).c_str(), st));
}

int op_readlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlink(backing(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int op_mkdir(const char* path, mode_t mode) { return err(::mkdir(backing(path).c_str(), mode)); }
int op_unlink(const char* path) { return err(::unlink(backing(path).c_str())); }
int op_rmdir(const char* path) { return err(::rmdir(backing(path).c_str())); }
int op_symlink(const char* target, const char* path) {
  return err(::symlink(target, backing(path).c_str()));
}

// A rename keeps the new spelling: onto a folded match it replaces that
// entry (or, for the entry itself, only changes its spelling).
int op_rename(const char* from, const char* to, unsigned int flags) {
  const Resolved src = resolve(from);
  const Resolved dst = resolve(to);
  if (!src.existing) return -ENOENT;
  const stdfs::path dst_new = dst.parent / dst.asked;
  if (dst.existing && dst.parent == src.parent && *dst.existing == *src.existing) {
    if (dst.asked == *src.existing) return 0;
    return err(::rename(src.path().c_str(), dst_new.c_str()));
  }
  if (::renameat2(AT_FDCWD, src.path().c_str(), AT_FDCWD, dst.path().c_str(), flags) != 0)
    return -errno;
  if (dst.existing && *dst.existing != dst.asked && (flags & RENAME_EXCHANGE) == 0)
    return err(::rename(dst.path().c_str(), dst_new.c_str()));
  return 0;
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return err(::fchmod(static_cast<int>(fi->fh), mode));
  return err(::chmod(backing(path).c_str(), mode));
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return err(::lchown(backing(path).c_str(), uid, gid));
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return err(::ftruncate(static_cast<int>(fi->fh), size));
  return err(::truncate(backing(path).c_str(), size));
}

int op_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (fi != nullptr) return err(::futimens(static_cast<int>(fi->fh), tv));
  return err(::utimensat(AT_FDCWD, backing(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int open_backing(const char* path, int flags, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(backing(path).c_str(), flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  // Two spellings are two kernel inodes here; no page cache keeps them apart.
  fi->direct_io = 1;
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) { return open_backing(path, fi->flags, 0, fi); }
int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  return open_backing(path, fi->flags | O_CREAT, mode, fi);
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int op_statfs(const char*, struct statvfs* st) {
  return err(::statvfs(backing_root().c_str(), st));
}

int op_release(const char*, fuse_file_info* fi) { return err(::close(static_cast<int>(fi->fh))); }

int op_fsync(const char*, int datasync, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return err(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  DIR* d = ::opendir(backing(path).c_str());
  if (d == nullptr) return -errno;
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(d);
  return 0;
}

int op_access(const char* path, int mask) { return err(::access(backing(path).c_str(), mask)); }

void* op_init(fuse_conn_info*, fuse_config* cfg) {
  // Every lookup goes to the callbacks, so other spellings never see stale
  // entries, and stat shows the backing inode (one file, one number).
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  cfg->direct_io = 1;
  return fuse_get_context()->private_data;
}

fuse_operations make_operations() {
  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.readlink = op_readlink;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.truncate = op_truncate;
  ops.utimens = op_utimens;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.statfs = op_statfs;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.readdir = op_readdir;
  ops.access = op_access;
  return ops;
}

}  // namespace

std::string fold_name(std::string_view name) {
  std::string out;
  utf8proc_uint8_t* nfc = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                              static_cast<utf8proc_ssize_t>(name.size()), &nfc,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n >= 0) {
    out.assign(reinterpret_cast<const char*>(nfc), static_cast<std::size_t>(n));
  } else {
    out.assign(name);
  }
  std::free(nfc);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string fold_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    out += fold_name(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

std::expected<std::unique_ptr<CasefoldMount>, std::string> CasefoldMount::mount(
    const stdfs::path& backing, const stdfs::path& mount_point) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return std::unexpected(std::string("no usable /dev/fuse: ") + std::strerror(errno));
  }
  std::unique_ptr<CasefoldMount> m(new CasefoldMount(backing, mount_point));
  static const fuse_operations ops = make_operations();
  char arg0[] = "tandrel-casefold";
  char* argv[] = {arg0, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  m->fuse_ = fuse_new(&args, &ops, sizeof ops, m.get());
  fuse_opt_free_args(&args);  // fuse_new keeps its own copy of what it needs
  if (m->fuse_ == nullptr) return std::unexpected(std::string("fuse_new failed"));
  if (fuse_mount(m->fuse_, mount_point.c_str()) != 0) {
    fuse_destroy(m->fuse_);
    m->fuse_ = nullptr;
    return std::unexpected("cannot mount a FUSE file system at " + mount_point.string());
  }
  m->loop_ = std::thread([f = m->fuse_] { fuse_loop(f); });
  return m;
}

namespace {

// Detaches the mount so the kernel ends the connection and the session
// loop's read returns. Root may do it directly; others ask fusermount3.
void detach(const stdfs::path& mount_point) {
  if (::umount2(mount_point.c_str(), MNT_DETACH) == 0) return;
  Child([&] {
    ::execlp("fusermount3", "fusermount3", "-u", "-z", "-q", mount_point.c_str(),
             static_cast<char*>(nullptr));
    return 127;
  }).exit_code();
}

}  // namespace

CasefoldMount::~CasefoldMount() {
  if (fuse_ == nullptr) return;
  // The loop must be gone before libfuse closes the session's descriptor:
  // closing it under a blocked read could hand the loop a reused number.
  // So the mount is detached first, which ends the read, and only after
  // the join does libfuse tidy up (its own unmount then finds nothing).
  fuse_exit(fuse_);
  detach(mount_point_);
  if (loop_.joinable()) loop_.join();
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
}

}  // namespace tandrel::testing
