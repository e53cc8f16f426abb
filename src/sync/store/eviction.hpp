// Which kept texts the store lets go: a pure decision over what it holds,
// the time and the cap, so that one note's flood of versions can neither
// fill the disk nor push out another note's only copy.
//
// In this order:
// - a text held for no row and no record goes;
// - a version older than the age limit goes;
// - each note's versions thin out as a staggered versioner thins them:
//   from the oldest on, a version is kept only when it is at least a step
//   newer than the one kept before it, the step growing with its age (30 s
//   in the first hour, an hour in the first day, a day in the first month,
//   a week after that). A note's newest version stays (within the age
//   limit), so a flood keeps at most about three versions a minute;
// - while the texts still pass the cap: the older versions of the note
//   whose older versions hold the most bytes, its oldest first; then the
//   newest versions of notes that still exist, oldest first; only then the
//   last texts of deleted notes, oldest first.
// A current base is never let go, nor a version whose text is one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tandrel::sync {

enum class KeptKind {
  Base,      // a text held for no row: a base, or one that was
  Replaced,  // a version: a text that was replaced
  Deleted,   // a version: the text of a note as it was deleted
};

struct KeptItem {
  std::uint32_t note = 0;  // the versions of one note share it; unused for a base
  KeptKind kind = KeptKind::Replaced;
  std::uint64_t time = 0;     // wall seconds, when it was kept
  std::uint64_t size = 0;     // bytes of its text
  std::uint32_t text = 0;     // items naming the same text share its bytes
  bool current_base = false;  // its text is a record's base now
  bool note_deleted = false;  // its note is deleted
};

// The bytes of the distinct texts `items` name.
std::uint64_t bytes_held(std::span<const KeptItem> items);

// The indexes of the items to let go, ascending, so that what is left
// holds at most `cap` bytes when that can be done. Items of one note at
// the same time are taken in their order in `items`.
std::vector<std::size_t> to_evict(std::span<const KeptItem> items, std::uint64_t now,
                                  std::uint64_t cap, std::uint64_t max_age);

}  // namespace tandrel::sync
