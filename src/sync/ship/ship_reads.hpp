// Recent reads of a notebook's notes and folders, for the checks before a
// local delete (delete_check.hpp). A read younger than the reuse interval
// serves again, so a burst of deletes (rm of many files, a checkout) costs
// one read of the notebook per interval rather than one per file; the sync
// loop forgets the reads before each batch of settled changes. Reads
// that learn new ids never come from here: they must see the latest poke.
//
// Used by one pusher at a time (the sync loop's thread).
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "sync/ship/ship_door.hpp"
#include "urbit/records.hpp"

namespace tandrel::sync {

class ShipReads {
 public:
  struct View {
    std::vector<urbit::Note> notes;
    std::vector<urbit::Folder> folders;
  };

  explicit ShipReads(std::chrono::milliseconds reuse = std::chrono::milliseconds(200),
                     const runtime::Clock& clock = runtime::system_clock())
      : reuse_(reuse), clock_(clock) {}

  // The notebook's notes (and, when asked, folders) read through `door` no
  // longer than the reuse interval ago. Valid until the next call.
  std::expected<const View*, urbit::UrbitError> view(ShipDoor& door, const std::string& flag,
                                                     bool with_folders);
  // Drops every read: the next view reads afresh.
  void forget() { entries_.clear(); }
  // The same, read now.
  std::expected<const View*, urbit::UrbitError> fresh_view(ShipDoor& door, const std::string& flag,
                                                           bool with_folders);

 private:
  struct Entry {
    View view;
    bool has_folders = false;
    runtime::SteadyTime at;
  };
  std::chrono::milliseconds reuse_;
  const runtime::Clock& clock_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tandrel::sync
