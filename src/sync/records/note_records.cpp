/*
 * Keeps two structures in step: map_ holds the records by id, and by_path_ maps each path's loose
 * key to an id. Every write pairs a change to map_ with file or unfile. Path lookups go the other
 * way, from loose key to ids to records, and then compare the real paths where an exact answer is
 * needed.
 */
#include "sync/records/note_records.hpp"

#include <vector>

#include "sync/core/rel_path.hpp"
#include "sync/disk/names.hpp"

namespace tandrel::sync {

NoteRecords::NoteRecords(std::initializer_list<NoteSync> records) {
  for (const NoteSync& record : records) put(record);
}

const NoteSync& NoteRecords::put(NoteSync record) {
  const std::uint64_t id = record.noteId;
  // The old entry is found through the old path, so it must go before the record is overwritten;
  // otherwise the index would keep a stale key for this id.
  if (const auto it = map_.find(id); it != map_.end()) unfile(id, it->second.localPath);
  file(id, record.localPath);
  return map_.insert_or_assign(id, std::move(record)).first->second;
}

bool NoteRecords::erase(std::uint64_t id) {
  const auto it = map_.find(id);
  if (it == map_.end()) return false;
  erase(it);
  return true;
}

NoteRecords::const_iterator NoteRecords::erase(const_iterator it) {
  // Reads the path out of the record, so it has to run before map_.erase destroys it. `it` must
  // not be end().
  unfile(it->first, it->second.localPath);
  return map_.erase(it);
}

void NoteRecords::rebase(std::string_view from, std::string_view to) {
  if (from == to) return;
  // Ids are collected first because change refiles index entries, which would pull them from under
  // the walk in any_at_or_below.
  std::vector<std::uint64_t> below;
  any_at_or_below(from, [&](const NoteSync& r) {
    if (r.localPath.size() > from.size() && rel_path::at_or_below(r.localPath, from))
      below.push_back(r.noteId);
    return false;
  });
  for (const std::uint64_t id : below) {
    change(id, [&](NoteSync& r) { rel_path::rebase(r.localPath, from, to); });
  }
}

const NoteSync* NoteRecords::find_by_path(std::string_view rel) const {
  const auto [first, last] = by_path_.equal_range(loose_key(rel));
  for (auto it = first; it != last; ++it) {
    const NoteSync& record = map_.at(it->second);
    if (record.localPath == rel) return &record;
  }
  return nullptr;
}

bool NoteRecords::any_at_or_below(std::string_view rel,
                                  const std::function<bool(const NoteSync&)>& visit) const {
  // The equal keys, then those starting with "key/"; keys such as "key (2)"
  // sort between the two.
  const std::string key = loose_key(rel);
  const auto [first, last] = by_path_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (visit(map_.at(it->second))) return true;
  }
  // The slash keeps siblings out: for "work" it admits "work/a.md" but not "work2/a.md".
  const std::string below = key + '/';
  for (auto it = by_path_.lower_bound(below); it != by_path_.end() && it->first.starts_with(below);
       ++it) {
    if (visit(map_.at(it->second))) return true;
  }
  return false;
}

void NoteRecords::file(std::uint64_t id, std::string_view path) {
  by_path_.emplace(loose_key(path), id);
}

void NoteRecords::unfile(std::uint64_t id, std::string_view path) {
  const auto [first, last] = by_path_.equal_range(loose_key(path));
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      by_path_.erase(it);
      return;
    }
  }
}

void NoteRecords::refile(std::uint64_t id, std::string_view before, std::string_view after) {
  unfile(id, before);
  file(id, after);
}

}  // namespace tandrel::sync
