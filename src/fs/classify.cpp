/*
 * Sorts a raw event by its shape first: a rename with both paths goes to the pair rules,
 * everything else is judged on its first path alone. Ignored paths drop out before the rules for
 * the event's kind run. The notifier's word on whether a path is a directory is preferred where
 * given, then the probe, and for a path that is gone, its name. No state is kept between calls, so
 * each event is judged by itself.
 */
#include "fs/classify.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "fs/note_names.hpp"
#include "runtime/log.hpp"

namespace tandrel::fs {

namespace {

using std::filesystem::path;

spdlog::logger& logger() { return log::get("tandrel::fs::watcher"); }

// The path below the root; empty when it is not strictly below it.
path below_root(const path& p, const path& root) {
  // Works on the text of the paths and resolves no links. With root /s, /s/a/../b.md gives b.md,
  // while /t/b.md gives ../t/b.md and is refused.
  path rel = p.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || rel == "." || *rel.begin() == "..") return {};
  return rel;
}

bool is_markdown(const path& p) { return is_note_name(p.filename().native()); }
// A note, or a file the engine says once is not one.
bool is_reported(const path& p) {
  return is_markdown(p) || looks_like_a_note(p.filename().native());
}
bool has_no_extension(const path& p) { return p.extension().empty(); }

std::optional<FsChange> classify_create(const RawEvent& event, const path& p,
                                        const PathProbe& probe) {
  // The probe is asked only when the notifier did not say. A path already gone again then counts
  // as a file, so it is reported only if its name looks like a note.
  const bool dir = event.is_dir ? *event.is_dir : probe(p) == PathKind::Directory;
  if (dir) {
    logger().debug("FS: dir created {}", p.string());
    return DirCreated{p};
  }
  if (is_reported(p)) {
    logger().debug("FS: file created {}", p.string());
    return Created{p};
  }
  return std::nullopt;
}

std::optional<FsChange> classify_remove(const RawEvent& event, const path& p) {
  // A removed path cannot be examined: without the notifier's word, a path
  // without extension is taken for a directory.
  const bool dir = event.is_dir ? *event.is_dir : !is_markdown(p) && has_no_extension(p);
  if (dir) {
    logger().debug("FS: dir deleted {}", p.string());
    return DirDeleted{p};
  }
  // Narrower than for creation: removing Plan.txt yields nothing, since it was never a synced
  // note.
  if (is_markdown(p)) {
    logger().debug("FS: file deleted {}", p.string());
    return Deleted{p};
  }
  return std::nullopt;
}

// One half of a rename: judged by whether the path is there now.
std::optional<FsChange> classify_rename_half(const RawEvent& event, const path& p,
                                             const PathProbe& probe) {
  // For a path that exists, the probe outweighs the event's own directory flag; the flag is used
  // only once the path is missing.
  const PathKind kind = probe(p);
  if (kind == PathKind::Missing) {
    // Without the flag, a missing Archive is taken for a directory, Plan.md for a note, and
    // Plan.txt gives nothing.
    const bool dir = event.is_dir ? *event.is_dir : !is_markdown(p) && has_no_extension(p);
    if (dir) {
      logger().debug("FS: dir gone (rename-from/delete) {}", p.string());
      return DirDeleted{p};
    }
    if (is_markdown(p)) {
      logger().debug("FS: file gone (rename-from/delete) {}", p.string());
      return Deleted{p};
    }
    return std::nullopt;
  }
  if (kind == PathKind::Directory) {
    logger().debug("FS: dir appeared (rename-to) {}", p.string());
    return DirCreated{p};
  }
  if (is_markdown(p)) {
    logger().debug("FS: file appeared (rename-to) {}", p.string());
    return Created{p};
  }
  return std::nullopt;
}

std::optional<FsChange> classify_rename_pair(const RawEvent& event, const path& root,
                                             const PathProbe& probe) {
  const path& from = event.paths[0];
  const path& to = event.paths[1];
  // Must come before the ignore tests: the program's temporary files are ignored names too, and
  // one renamed onto a.md would otherwise be reported as a.md being created.
  if (is_own(from, root) || is_own(to, root)) return std::nullopt;
  const bool from_ignored = is_ignored(from, root);
  const bool to_ignored = is_ignored(to, root);
  if (from_ignored && to_ignored) return std::nullopt;
  logger().debug("FS: rename {} -> {}", from.string(), to.string());

  // Both ends are probed because the old name is normally gone after the rename, so the new one
  // usually gives the answer.
  const bool dir = event.is_dir
                       ? *event.is_dir
                       : probe(from) == PathKind::Directory || probe(to) == PathKind::Directory;
  if (dir) {
    // Crossing the ignore boundary turns a rename into an arrival or a departure: .old renamed to
    // Work is a new directory, since nothing below .old was reported before.
    if (from_ignored) {
      logger().debug("FS: dir appeared (rename-to) {}", to.string());
      return DirCreated{to};
    }
    if (to_ignored) {
      logger().debug("FS: dir gone (rename-from/delete) {}", from.string());
      return DirDeleted{from};
    }
    return DirRenamed{from, to};
  }

  // The name alone is not enough: .trash/a.md ends like a note but is ignored for its directory,
  // so moving it to a.md counts as a creation.
  const bool from_note = !from_ignored && is_markdown(from);
  const bool to_note = !to_ignored && is_markdown(to);
  if (from_note && to_note) return Renamed{from, to};
  if (to_note) {
    logger().debug("FS: file appeared (rename-to) {}", to.string());
    return Created{to};
  }
  if (from_note) {
    logger().debug("FS: file gone (rename-from/delete) {}", from.string());
    return Deleted{from};
  }
  return std::nullopt;
}

}  // namespace

bool looks_like_a_note(std::string_view name) {
  std::string lower(name);
  // The cast keeps bytes above 127, as in UTF-8 names, from reaching tolower as negative values,
  // which is undefined behaviour.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The name must be longer than the extension, so a bare .md does not match while Plan.MD does.
  return std::ranges::any_of(
      std::array<std::string_view, 5>{".md", ".markdown", ".mdown", ".mkd", ".txt"},
      [&](std::string_view ext) { return lower.size() > ext.size() && lower.ends_with(ext); });
}

bool is_ignored(const path& p, const path& root) {
  const path rel = below_root(p, root);
  if (rel.empty()) return true;
  // One ignored directory hides everything below it, whereas the temporary-file test after the
  // loop looks at the last name only.
  for (const path& part : rel) {
    if (!part.empty() && is_ignored_name(part.native())) return true;
  }
  return is_temporary_file_name(rel.filename().native());
}

bool is_own(const path& p, const path& root) {
  const path rel = below_root(p, root);
  // Outside the root the answer is false here but true in is_ignored. A note moved in from
  // elsewhere therefore passes the own-file test and can be reported as created.
  if (rel.empty()) return false;
  if (*rel.begin() == kStateDirName) return true;
  return rel.filename().native().starts_with(kOwnTempPrefix);
}

std::optional<FsChange> classify(const RawEvent& event, const path& root, const PathProbe& probe) {
  if (event.paths.empty()) return std::nullopt;
  // Has to precede the ignore test below, which sees only the first path and would drop a save
  // that renames a hidden temporary file onto a note.
  if (event.is_rename() && event.paths.size() >= 2) return classify_rename_pair(event, root, probe);

  const path& p = event.paths.front();
  if (is_ignored(p, root)) return std::nullopt;
  switch (event.kind) {
    case RawKind::Create:
      return classify_create(event, p, probe);
    case RawKind::Remove:
      return classify_remove(event, p);
    case RawKind::Modify:
      if (event.is_rename()) return classify_rename_half(event, p, probe);
      // Not checked against the disk: the file may already sit elsewhere
      // (its directory renamed); the settle step looks where it is now.
      if (!event.is_dir.value_or(false) && is_reported(p)) {
        logger().debug("FS: file modified {}", p.string());
        return Modified{p};
      }
      return std::nullopt;
    case RawKind::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tandrel::fs
