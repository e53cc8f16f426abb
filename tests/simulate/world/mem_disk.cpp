/*
 * Holds a whole directory tree in one ordered map from normalised absolute path to node and
 * answers file calls from it with POSIX error codes. A call that changes the tree usually
 * normalises its path, refuses one outside the root, checks what stands there, alters the map and
 * only then reports the change through `tell`. Since a directory's contents follow it directly in
 * the map, moving, listing and emptiness checks all work on one run of neighbouring entries. Every
 * node gets its inode from a shared counter and keeps it when it is renamed.
 */
#include "world/mem_disk.hpp"

#include <algorithm>
#include <cerrno>

#include "fs/path_order.hpp"

namespace tandrel::sim {
namespace stdfs = std::filesystem;
using sync::IoError;

namespace {

// The result converts to an `expected` of whatever value type the caller returns, so one helper
// serves all the calls.
std::unexpected<IoError> fail(int code, const stdfs::path& p) {
  return std::unexpected(IoError::os(code, p.string()));
}

// Whether `p` lies below `dir` (not `dir` itself).
bool strictly_below(const stdfs::path& p, const stdfs::path& dir) {
  return p != dir && fs::at_or_below(p, dir);
}

}  // namespace

MemDisk::MemDisk(stdfs::path root) : root_(norm(root)) {
  // The root and the directories above it exist, as the mount does.
  stdfs::path at;
  // For a root of `/sim/dev0` this adds `/`, `/sim` and `/sim/dev0`, so a walk up from a path
  // inside always ends at an existing directory.
  for (const auto& part : root_) {
    at /= part;
    tree_[at] = Node{.dir = true, .inode = next_inode_++};
  }
}

// Map keys are compared as they are, so each path must pass through here before a lookup.
// `/sim/dev0/Work/` has no filename part and becomes `/sim/dev0/Work`; `/` has none either but is
// returned unchanged.
stdfs::path MemDisk::norm(const stdfs::path& p) {
  auto n = p.lexically_normal();
  if (n.has_filename() || n == n.root_path()) return n;
  return n.parent_path();  // a trailing separator
}

// Besides answering, this records a refused path, once however often it is tried. The root itself
// counts as inside.
bool MemDisk::inside(const stdfs::path& p) {
  if (fs::at_or_below(p, root_)) return true;
  if (std::ranges::find(outside_, p.string()) == outside_.end()) outside_.push_back(p.string());
  return false;
}

// Returns nothing when the parent is an existing directory, or when `p` is the top and has no
// parent. For `Work/B/n.md` without `Work/B`, the walk goes up to `Work`, a directory but not the
// parent, and gives ENOENT. For `Work/A/n.md/x` it stops at once at the file `n.md` and gives
// ENOTDIR.
std::optional<IoError> MemDisk::parent_problem(const stdfs::path& p) const {
  const auto parent = p.parent_path();
  if (parent == p) return std::nullopt;
  // The nearest existing ancestor decides ENOENT against ENOTDIR.
  for (auto at = parent;; at = at.parent_path()) {
    const auto found = tree_.find(at);
    if (found != tree_.end()) {
      if (!found->second.dir) return IoError::os(ENOTDIR, p.string());
      if (at == parent) return std::nullopt;
      return IoError::os(ENOENT, p.string());
    }
    // The top is its own parent, so without this check the walk would not end when nothing is
    // found.
    if (at == at.parent_path()) return IoError::os(ENOENT, p.string());
  }
}

// The range starts with `p` itself and excludes its end. Callers rely on two cases: an empty range
// means that `p` is missing, and a range of one entry means a file or an empty directory.
std::pair<MemDisk::Tree::iterator, MemDisk::Tree::iterator> MemDisk::subtree(const stdfs::path& p) {
  // Paths compare component by component, so a subtree lies together.
  const auto first = tree_.find(p);
  if (first == tree_.end()) return {first, first};
  auto last = std::next(first);
  while (last != tree_.end() && strictly_below(last->first, p)) ++last;
  return {first, last};
}

void MemDisk::tell(fs::RawKind kind, fs::RawDetail detail, std::vector<stdfs::path> paths,
                   bool is_dir) {
  if (!on_change) return;
  // Nothing below a hidden directory is watched (the root's own children,
  // hidden directories included, are seen by the root's watch).
  for (const auto& p : paths) {
    // Only the parents are tested for a leading dot. `Work/A/.tmp` and `.tandrel` are told, while
    // `.tandrel/state.json` is not. One such path drops the whole event, a rename's other path
    // with it.
    const auto rel = p.lexically_relative(root_);
    const auto parent = rel.parent_path();
    for (const auto& part : parent) {
      if (part.string().starts_with('.')) return;
    }
    if (rel.empty() || rel.string().starts_with("..")) return;
  }
  on_change(fs::RawEvent{kind, detail, std::move(paths), is_dir});
}

bool MemDisk::is_file(const stdfs::path& p) const {
  const auto f = tree_.find(norm(p));
  return f != tree_.end() && !f->second.dir;
}
bool MemDisk::is_dir(const stdfs::path& p) const {
  const auto f = tree_.find(norm(p));
  return f != tree_.end() && f->second.dir;
}
// A missing path and a directory both give no value; `read` is the call that tells them apart by
// error.
std::optional<std::string> MemDisk::text(const stdfs::path& p) const {
  const auto f = tree_.find(norm(p));
  if (f == tree_.end() || f->second.dir) return std::nullopt;
  return f->second.data;
}
std::vector<stdfs::path> MemDisk::files_below(const stdfs::path& dir) const {
  std::vector<stdfs::path> out;
  const auto d = norm(dir);
  // `upper_bound` starts just after `d`, so the directory itself is left out and a missing one
  // simply gives an empty list. The result reaches all depths, in map order.
  for (auto it = tree_.upper_bound(d); it != tree_.end() && strictly_below(it->first, d); ++it)
    if (!it->second.dir) out.push_back(it->first);
  return out;
}
std::vector<stdfs::path> MemDisk::dirs_below(const stdfs::path& dir) const {
  std::vector<stdfs::path> out;
  const auto d = norm(dir);
  for (auto it = tree_.upper_bound(d); it != tree_.end() && strictly_below(it->first, d); ++it)
    if (it->second.dir) out.push_back(it->first);
  return out;
}

fs::PathProbe MemDisk::probe() const {
  // The returned function looks into the tree when it is called, so it sees later changes, and it
  // must not outlive this disk.
  return [this](const stdfs::path& p) {
    const auto f = tree_.find(norm(p));
    if (f == tree_.end()) return fs::PathKind::Missing;
    return f->second.dir ? fs::PathKind::Directory : fs::PathKind::File;
  };
}

std::expected<sync::Entry, IoError> MemDisk::status(const stdfs::path& path) {
  const auto p = norm(path);
  const auto f = tree_.find(p);
  if (f == tree_.end()) {
    // The parents are looked at only for a missing node, since an existing one always has its
    // directories above it.
    if (auto why = parent_problem(p)) return std::unexpected(*why);
    return fail(ENOENT, p);
  }
  return sync::Entry{.kind = f->second.dir ? sync::Entry::Kind::Directory : sync::Entry::Kind::File,
                     .device = 1,
                     .inode = f->second.inode,
                     .mode = f->second.mode};
}

std::expected<std::vector<sync::DirEntry>, IoError> MemDisk::list(const stdfs::path& dir) {
  const auto d = norm(dir);
  const auto f = tree_.find(d);
  if (f == tree_.end()) return fail(ENOENT, d);
  if (!f->second.dir) return fail(ENOTDIR, d);
  std::vector<sync::DirEntry> out;
  for (auto it = std::next(f); it != tree_.end() && strictly_below(it->first, d); ++it) {
    // The walk passes through the whole subtree, so deeper entries have to be skipped here.
    if (it->first.parent_path() != d) continue;
    out.push_back({it->first.filename().string(),
                   it->second.dir ? sync::Entry::Kind::Directory : sync::Entry::Kind::File});
  }
  return out;
}

std::expected<std::string, IoError> MemDisk::read(const stdfs::path& path) {
  const auto p = norm(path);
  const auto f = tree_.find(p);
  if (f == tree_.end()) {
    if (auto why = parent_problem(p)) return std::unexpected(*why);
    return fail(ENOENT, p);
  }
  if (f->second.dir) return fail(EISDIR, p);
  return f->second.data;
}

std::expected<void, IoError> MemDisk::write_new(const stdfs::path& path, std::string_view data,
                                                bool exclusive) {
  const auto p = norm(path);
  if (!inside(p)) return fail(EACCES, p);
  if (auto why = parent_problem(p)) return std::unexpected(*why);
  auto f = tree_.find(p);
  if (f != tree_.end()) {
    if (f->second.dir) return fail(EISDIR, p);
    if (exclusive) return fail(EEXIST, p);
    // Writing over a file changes only its data: inode and mode stay, as when a file is opened and
    // truncated.
    f->second.data.assign(data);
  } else {
    tree_[p] = Node{.dir = false, .data = std::string(data), .inode = next_inode_++};
    // A new file is told twice, here as created and below as modified, while an overwritten one
    // gives only the second event.
    tell(fs::RawKind::Create, fs::RawDetail::None, {p}, false);
  }
  tell(fs::RawKind::Modify, fs::RawDetail::Data, {p}, false);
  return {};
}

std::expected<void, IoError> MemDisk::set_mode(const stdfs::path& path, std::uint32_t mode) {
  const auto p = norm(path);
  if (!inside(p)) return fail(EACCES, p);
  const auto f = tree_.find(p);
  if (f == tree_.end()) return fail(ENOENT, p);
  f->second.mode = mode;
  tell(fs::RawKind::Modify, fs::RawDetail::Metadata, {p}, f->second.dir);
  return {};
}

// Goes from the top down, passing over directories that exist. Once one part is missing,
// everything below it is missing too, so the only failure, a file in the way, comes before
// anything has been created.
std::expected<void, IoError> MemDisk::create_directories(const stdfs::path& dir) {
  const auto d = norm(dir);
  if (!inside(d)) return fail(EACCES, d);
  stdfs::path at;
  for (const auto& part : d) {
    at /= part;
    const auto f = tree_.find(at);
    if (f != tree_.end()) {
      // A file at the full path gives EEXIST, and one further up ENOTDIR.
      if (!f->second.dir) return fail(at == d ? EEXIST : ENOTDIR, at);
      continue;
    }
    tree_[at] = Node{.dir = true, .inode = next_inode_++, .mode = 0755};
    tell(fs::RawKind::Create, fs::RawDetail::None, {at}, true);
  }
  return {};
}

// Only moves map entries: it checks nothing and tells nothing, which is left to the callers.
// Moving `Work/A` to `Work/C/D` turns `Work/A/n.md` into `Work/C/D/n.md`.
void MemDisk::move_tree(const stdfs::path& from, const stdfs::path& to) {
  auto [first, last] = subtree(from);
  // The nodes are collected and the old entries erased before any new one goes in, so the
  // insertions cannot disturb the range being walked.
  std::vector<std::pair<stdfs::path, Node>> moved;
  for (auto it = first; it != last; ++it) {
    moved.emplace_back(to / it->first.lexically_relative(from), std::move(it->second));
  }
  tree_.erase(first, last);
  for (auto& [p, n] : moved) {
    // lexically_relative of the node itself is "."
    tree_[norm(p)] = std::move(n);
  }
}

std::expected<void, IoError> MemDisk::rename(const stdfs::path& from_path,
                                             const stdfs::path& to_path) {
  const auto from = norm(from_path);
  const auto to = norm(to_path);
  if (!inside(from) || !inside(to)) return fail(EACCES, from);
  const auto f = tree_.find(from);
  if (f == tree_.end()) {
    if (auto why = parent_problem(from)) return std::unexpected(*why);
    return fail(ENOENT, from);
  }
  if (auto why = parent_problem(to)) return std::unexpected(*why);
  // Renaming a path to itself succeeds without an event, but only after the source was found to
  // exist.
  if (from == to) return {};
  // Read now because `move_tree` erases the node that `f` points to, and the event at the end
  // still needs it.
  const bool is_dir = f->second.dir;
  if (is_dir && strictly_below(to, from)) return fail(EINVAL, from);
  const auto t = tree_.find(to);
  if (t != tree_.end()) {
    if (is_dir && !t->second.dir) return fail(ENOTDIR, to);
    if (!is_dir && t->second.dir) return fail(EISDIR, to);
    if (t->second.dir) {
      auto [first, last] = subtree(to);
      // Only an empty directory may be replaced, so the subtree must hold nothing but `to` itself.
      if (std::next(first) != last) return fail(ENOTEMPTY, to);
    }
    // The replaced target gets no event of its own; the rename event is all that is told.
    tree_.erase(to);
  }
  move_tree(from, to);
  tell(fs::RawKind::Modify, fs::RawDetail::RenameBoth, {from, to}, is_dir);
  return {};
}

std::expected<void, IoError> MemDisk::rename_no_replace(const stdfs::path& from,
                                                        const stdfs::path& to) {
  const auto t = norm(to);
  // Checked before the source, so an existing target gives EEXIST even if `from` is missing or is
  // the same path.
  if (tree_.contains(t)) return fail(EEXIST, t);
  return rename(from, to);
}

std::expected<void, IoError> MemDisk::exchange(const stdfs::path& a_path,
                                               const stdfs::path& b_path) {
  const auto a = norm(a_path);
  const auto b = norm(b_path);
  if (!inside(a) || !inside(b)) return fail(EACCES, a);
  const auto fa = tree_.find(a);
  const auto fb = tree_.find(b);
  if (fa == tree_.end()) return fail(ENOENT, a);
  if (fb == tree_.end()) return fail(ENOENT, b);
  // Neither path may lie below the other, since moving the outer one would take the inner one
  // along.
  if (strictly_below(a, b) || strictly_below(b, a)) return fail(EINVAL, a);
  // Both kinds are read before the moves, which erase the nodes that `fa` and `fb` point to.
  const bool a_dir = fa->second.dir;
  const bool b_dir = fb->second.dir;
  // `a` is parked here so that `b` can take its place. The parking name appears in no event;
  // listeners see two renames, one each way.
  const auto temp = root_ / ".sim-exchange";
  move_tree(a, temp);
  move_tree(b, a);
  move_tree(temp, b);
  tell(fs::RawKind::Modify, fs::RawDetail::RenameBoth, {a, b}, a_dir);
  tell(fs::RawKind::Modify, fs::RawDetail::RenameBoth, {b, a}, b_dir);
  return {};
}

std::expected<void, IoError> MemDisk::remove_file(const stdfs::path& path) {
  const auto p = norm(path);
  if (!inside(p)) return fail(EACCES, p);
  const auto f = tree_.find(p);
  if (f == tree_.end()) {
    if (auto why = parent_problem(p)) return std::unexpected(*why);
    return fail(ENOENT, p);
  }
  if (f->second.dir) return fail(EISDIR, p);
  tree_.erase(f);
  tell(fs::RawKind::Remove, fs::RawDetail::None, {p}, false);
  return {};
}

std::expected<void, IoError> MemDisk::remove_directory(const stdfs::path& path) {
  const auto p = norm(path);
  // The root stands for the mount and cannot be removed, even when it is empty.
  if (!inside(p) || p == root_) return fail(EACCES, p);
  auto [first, last] = subtree(p);
  if (first == last) return fail(ENOENT, p);
  if (!first->second.dir) return fail(ENOTDIR, p);
  if (std::next(first) != last) return fail(ENOTEMPTY, p);
  tree_.erase(first);
  tell(fs::RawKind::Remove, fs::RawDetail::None, {p}, true);
  return {};
}

// There is nothing to flush in memory, so this only checks that the directory exists and is one.
std::expected<void, IoError> MemDisk::sync_directory(const stdfs::path& dir) {
  const auto d = norm(dir);
  const auto f = tree_.find(d);
  if (f == tree_.end()) return fail(ENOENT, d);
  if (!f->second.dir) return fail(ENOTDIR, d);
  return {};
}

void MemDisk::remove_all(const stdfs::path& dir) {
  const auto d = norm(dir);
  auto [first, last] = subtree(d);
  std::vector<stdfs::path> paths;
  // The paths are copied first because each removal erases map entries. In map order a directory
  // comes before its contents, so walking backwards empties it before its own turn.
  for (auto it = first; it != last; ++it) paths.push_back(it->first);
  // Deepest first, as rm -r does.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    // Each entry goes through the ordinary removal calls and so gets its own event. Called on the
    // root, this clears the contents, while the root stays because `remove_directory` refuses it.
    if (is_dir(*it)) {
      (void)remove_directory(*it);
    } else {
      (void)remove_file(*it);
    }
  }
}

}  // namespace tandrel::sim
