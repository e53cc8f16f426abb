// A notebook's note records, by note id, with an index of the files they
// name: finding the note at a path, or the notes at or below a directory,
// costs a logarithm of the notebook's size instead of a scan, which keeps a
// burst of changes in a big notebook linear. The records change only through
// put, change, erase and rebase, so the index cannot drift from them.
//
// The index compares paths by their loose key (names.hpp): a superset of
// what any file system's rules take for one name. Callers filter what it
// finds with their own rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tandrel::sync {

// What was agreed about one note: the ship's id, title, folder and revision,
// the text both sides last held, and the file it lives in.
struct NoteSync {
  std::uint64_t noteId = 0;
  std::string title;
  std::uint64_t folderId = 0;
  std::uint64_t revision = 0;
  std::string contentHash;  // content_hash of the text last brought into agreement
  std::string localPath;    // relative to the sync directory, e.g. Work/Projects/Plan.md
  std::uint64_t lastSyncedAt = 0;
  bool operator==(const NoteSync&) const = default;
};

class NoteRecords {
 public:
  using Map = std::unordered_map<std::uint64_t, NoteSync>;
  using const_iterator = Map::const_iterator;

  NoteRecords() = default;
  NoteRecords(std::initializer_list<NoteSync> records);

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(std::uint64_t id) const { return map_.find(id); }
  const NoteSync& at(std::uint64_t id) const { return map_.at(id); }
  bool contains(std::uint64_t id) const { return map_.contains(id); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void reserve(std::size_t n) { map_.reserve(n); }
  void clear() {
    map_.clear();
    by_path_.clear();
  }

  // Adds the record, or replaces the one with its noteId.
  const NoteSync& put(NoteSync record);
  // Edits the record with `id` in place (which must exist) and files it
  // under its new path when the edit moved it.
  template <class Edit>
  const NoteSync& change(std::uint64_t id, Edit&& edit) {
    NoteSync& record = map_.at(id);
    std::string before = record.localPath;
    std::forward<Edit>(edit)(record);
    if (record.localPath != before) refile(id, before, record.localPath);
    return record;
  }
  // Removes the record; false when there was none.
  bool erase(std::uint64_t id);
  const_iterator erase(const_iterator it);
  // Every record whose file lies strictly below `from` moves below `to`, the
  // rest of its path kept (a directory renamed with its contents).
  void rebase(std::string_view from, std::string_view to);

  // The record whose localPath is exactly `rel`; null when none is.
  const NoteSync* find_by_path(std::string_view rel) const;
  // Calls `visit` with every record whose file may be `rel` or lie below it
  // under some file system's rules (the caller decides), until it returns
  // true; returns whether one did.
  bool any_at_or_below(std::string_view rel,
                       const std::function<bool(const NoteSync&)>& visit) const;

  bool operator==(const NoteRecords& other) const { return map_ == other.map_; }

 private:
  void file(std::uint64_t id, std::string_view path);
  void unfile(std::uint64_t id, std::string_view path);
  void refile(std::uint64_t id, std::string_view before, std::string_view after);

  Map map_;
  std::multimap<std::string, std::uint64_t>
      by_path_;  // loose key of each record's localPath -> its id
};

}  // namespace tandrel::sync
