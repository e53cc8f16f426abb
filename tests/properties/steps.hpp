// One step of a random run: a change the ship sends for a notebook, or
// something a user or a tool does to the sync directory in between. Paths
// are relative to the sync directory. Steps are concrete, so a list of them
// replays the same way without the generator that made it.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "urbit/records.hpp"

namespace tandrel::properties {

struct ShipEvent {
  std::string flag;
  urbit::Event event;
};
// Writes the file in place (created when missing; its directory must exist).
struct UserWrite {
  std::string path;
  std::string text;
};
struct UserDelete {
  std::string path;
};
struct UserRenameDir {
  std::string from;
  std::string to;
};
struct UserMakeDir {
  std::string path;
};

using Step = std::variant<ShipEvent, UserWrite, UserDelete, UserRenameDir, UserMakeDir>;
using Steps = std::vector<Step>;

// One line, e.g. `~zod/a NoteCreated{id 10, folder 1, title "a", rev 1, "ship:10:1"}`.
std::string describe(const Step& step);

}  // namespace tandrel::properties
