#include "fs/settle.hpp"

namespace tandrel::fs {

namespace {

std::vector<FsChange> settle_file(const PathHint& hint, const PathProbe& probe) {
  const PathKind now = probe(hint.path);
  if (hint.renamed_from) {
    const Path& origin = *hint.renamed_from;
    if (now == PathKind::File) return {Renamed{origin, hint.path}};
    // The records may name either end: the origin when the rename was the
    // user's and not sent yet, the path itself when it was the program's own
    // (a ship rename or move) or when a note sat there before being overwritten.
    std::vector<FsChange> out;
    if (probe(origin) == PathKind::File) {
      out.emplace_back(Modified{origin});
    } else {
      out.emplace_back(Deleted{origin});
    }
    if (now == PathKind::Directory) {
      out.emplace_back(DirCreated{hint.path});
    } else {
      out.emplace_back(Deleted{hint.path});
    }
    return out;
  }
  switch (now) {
    case PathKind::File:
      return {hint.replaced ? FsChange{Created{hint.path}} : FsChange{Modified{hint.path}}};
    case PathKind::Directory:
      return {DirCreated{hint.path}};
    case PathKind::Missing:
    case PathKind::Other:
      return {Deleted{hint.path}};
  }
  return {};
}

std::vector<FsChange> settle_directory(const PathHint& hint, const PathProbe& probe) {
  const PathKind now = probe(hint.path);
  if (hint.renamed_from) {
    const Path& origin = *hint.renamed_from;
    if (now == PathKind::Directory) return {DirRenamed{origin, hint.path}};
    // As for files: the records may name either end.
    std::vector<FsChange> out;
    if (probe(origin) == PathKind::Directory) {
      out.emplace_back(DirCreated{origin});
    } else {
      out.emplace_back(DirDeleted{origin});
    }
    out.emplace_back(DirDeleted{hint.path});
    if (now == PathKind::File) out.emplace_back(Created{hint.path});
    return out;
  }
  switch (now) {
    case PathKind::Directory:
      return {DirCreated{hint.path}};
    case PathKind::File:
      return {DirDeleted{hint.path}, Created{hint.path}};
    case PathKind::Missing:
    case PathKind::Other:
      return {DirDeleted{hint.path}};
  }
  return {};
}

}  // namespace

std::vector<FsChange> settle(const DueEntry& entry, const PathProbe& probe) {
  if (const auto* rescan = std::get_if<Rescan>(&entry)) return {*rescan};
  const auto& hint = std::get<PathHint>(entry);
  return hint.directory ? settle_directory(hint, probe) : settle_file(hint, probe);
}

}  // namespace tandrel::fs
