// Paths the file system of the sync directory cannot hold: a name longer
// than it takes, or a whole path past the system's limit (folders nested
// deep under long names). What the ship keeps at such a path is not synced:
// told once, never recorded (so its absence here is no deletion), and taken
// in once a rename or a move brings it within bounds. The rest syncs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/core/io_error.hpp"
#include "urbit/records.hpp"

namespace tandrel::sync {

inline constexpr std::string_view kPathTooLongWhy = "the path is too long for this file system";
inline constexpr std::string_view kNameTooLongWhy = "the name is too long for this file system";

// Why `problem` is a path the file system cannot hold (one of the two texts
// above); nothing for any other failure.
std::optional<std::string_view> too_long(const IoError& problem);

// The path of a note or folder as the "Not synced" line shows it:
// "~zod/work/Projects/Plan.md", long names cut.
std::string shown_place(std::string_view flag, std::string_view inner);

// The ship's creations refused as too long, per notebook: kept so a later
// rename, move or edit of the same note or folder tries it again, and so
// what the ship puts inside a refused folder is refused with it. Pure
// bookkeeping: the sync loop writes.
class TooLong {
 public:
  // `created` (a NoteCreated or FolderCreated) was refused; `inner` is where
  // it was to go, relative to the notebook directory.
  void keep(const std::string& flag, urbit::Event created, std::string inner);

  // Where `event` would land below a refused folder (its path relative to
  // the notebook directory), when it would: it is refused with that folder.
  std::optional<std::string> inside_refused(const std::string& flag,
                                            const urbit::Event& event) const;

  // A later change to a refused note or folder, folded into its creation,
  // which is handed back to try again (and no longer kept). A deletion only
  // forgets it. Nothing when `event` is not about anything refused.
  std::optional<urbit::Event> follow(const std::string& flag, const urbit::Event& event);

  // The refused creations inside folder `folder` of `flag`, handed back to
  // try again now that it has its directory.
  std::vector<urbit::Event> take_inside(const std::string& flag, std::uint64_t folder);

  void forget(const std::string& flag) { refused_.erase(flag); }
  bool empty() const { return refused_.empty(); }

 private:
  struct Held {
    urbit::Event created;
    std::string inner;
  };
  struct Notebook {
    std::map<std::uint64_t, Held> notes, folders;
  };
  std::map<std::string, Notebook> refused_;
};

}  // namespace tandrel::sync
