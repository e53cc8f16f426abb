// Edit patterns on both sides of one note, written once and run by both
// rigs: the sync loop in one process on a manual clock (two_sided.hpp) and
// the built program against the HTTP ship. Each scenario says which texts
// must survive on both sides; the runner also asks that the sides agree.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/editor_saves.hpp"

namespace tandrel::testing {

// What a scenario may do. Files are below the notebook's directory; the
// rig tells its loop of each change as the watcher would, while the built
// program's own watcher sees them.
class Sides {
 public:
  virtual ~Sides() = default;
  // Another member's new text of the note titled `title`.
  virtual void their_update(const std::string& title, const std::string& body) = 0;
  virtual std::filesystem::path work(const std::string& rel) const = 0;
  // The file at `rel` was just changed here.
  virtual void touched(const std::string& rel) = 0;
  // Time passes; the ship's stream reaches the program meanwhile.
  virtual void pause(std::chrono::milliseconds d) = 0;
  // Another member renames the note titled `title`.
  virtual void their_rename(const std::string& title, const std::string& to) = 0;
  // Another member renames the folder named `name`.
  virtual void their_folder_rename(const std::string& name, const std::string& to) = 0;
  // A path below the sync directory, where the notebooks' directories are.
  virtual std::filesystem::path top(const std::string& rel) const = 0;
  // `from` is renamed to `to` here (both below the sync directory), as mv does.
  virtual void rename(const std::string& from, const std::string& to) = 0;
  // Until the ship's changes so far have put a file at `rel` (below Work/).
  virtual void arrived(const std::string& rel) = 0;
  // The ship takes the next poke, but its answer never comes.
  virtual void lose_next_answer() = 0;
};

struct Scenario {
  const char* name;
  std::function<void(Sides&)> act;
  std::set<std::string> kept;       // texts each side holds once, once they settle
  std::set<std::string> gone = {};  // texts neither side holds then
};

// The note every scenario works on, as in the simulated ship's sample.
inline constexpr const char* kScenarioNote = "Welcome";

inline const std::vector<Scenario>& scenarios() {
  using namespace std::chrono_literals;
  static const std::vector<Scenario> all = {
      {"their update reaches the file",
       [](Sides& s) { s.their_update(kScenarioNote, "theirs\n"); },
       {"theirs\n"}},
      {"a save through a temporary file reaches the ship",
       [](Sides& s) {
         save_through_temp(s.work("Welcome.md"), "mine\n", "sedR8IGa0");
         s.touched("Welcome.md");
       },
       {"mine\n"}},
      {"a new file becomes a note",
       [](Sides& s) {
         save_in_place(s.work("Fresh.md"), "fresh\n");
         s.touched("Fresh.md");
       },
       {"fresh\n"}},
      // The save lands first, their update right after it, before the
      // program has pushed. (Their update written to the file before the
      // save lands is a save over their text: pushed, theirs in history.)
      {"their update and a whole save here, together: both kept",
       [](Sides& s) {
         save_through_temp(s.work("Welcome.md"), "mine\n", ".goutputstream-TBVC03");
         s.touched("Welcome.md");
         s.their_update(kScenarioNote, "theirs\n");
       },
       {"theirs\n", "mine\n"}},
      // Different lines changed on each side, their update arriving while
      // the save here settles: one text with both changes, no conflict copy.
      // (An update landing in the very moment the file is swapped is kept
      // as a conflict copy instead: safe, but no merge.)
      {"a save here and their update on other lines: merged",
       [](Sides& s) {
         save_through_temp(s.work("Welcome.md"), "# Welcome\n\nThis notebook lives on our ship.\n",
                           ".goutputstream-TBVC03");
         s.touched("Welcome.md");
         s.pause(std::chrono::milliseconds(50));
         s.their_update(kScenarioNote,
                        "# Welcome, team\n\nThis notebook lives on the simulated ship.\n");
       },
       {"# Welcome, team\n\nThis notebook lives on our ship.\n"}},
      // nano, Emacs and many tools truncate and then write; an update that
      // lands between the two must not be taken for what the user wanted.
      {"an in-place save cut by their update: both kept",
       [](Sides& s) {
         const int fd = ::open(s.work("Welcome.md").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         s.touched("Welcome.md");
         s.their_update(kScenarioNote, "theirs\n");
         s.pause(100ms);
         (void)!::write(fd, "mine\n", 5);
         ::close(fd);
         s.touched("Welcome.md");
       },
       {"theirs\n", "mine\n"}},
      // The program renames the file for their rename; the user renames it
      // again before the program's own rename has settled.
      {"their rename, then a rename here within a second: one note",
       [](Sides& s) {
         s.their_rename(kScenarioNote, "Renamed 76");
         s.arrived("Renamed 76.md");
         s.rename("Work/Renamed 76.md", "Work/Mine 77.md");
       },
       {"# Welcome\n\nThis notebook lives on the simulated ship.\n"}},
      {"their folder rename, then a rename here within a second: one folder",
       [](Sides& s) {
         s.their_folder_rename("Projects", "Renamed 76");
         s.arrived("Renamed 76/Roadmap.md");
         s.rename("Work/Renamed 76", "Work/Mine 77");
       },
       {"- ship the sync\n- then the tray\n", "Three levels down.\n"}},
      {"two folders swapped through a temporary name",
       [](Sides& s) {
         s.rename("Work/Projects", "Work/tmp");
         s.rename("Work/Empty", "Work/Projects");
         s.rename("Work/tmp", "Work/Empty");
       },
       {"- ship the sync\n- then the tray\n", "Three levels down.\n"}},
      // Notes do not change notebooks: they become new notes here, and the
      // other notebook comes back from the ship.
      {"a notebook's directory moved into this one brings its notes",
       [](Sides& s) { s.rename("Journal \u2013 Tagebuch", "Work/Journal \u2013 Tagebuch"); },
       {"Gr\u00fc\u00dfe aus Z\u00fcrich. \u00c7a va? \u2713\n"}},
      // The ship took the first save but its answer was lost: the text it
      // then holds is our own, not another member's.
      {"a save whose answer is lost, then another save: no conflict",
       [](Sides& s) {
         s.lose_next_answer();
         save_through_temp(s.work("Welcome.md"), "# Welcome\n\nfirst\n", ".goutputstream-LST01");
         s.touched("Welcome.md");
         s.pause(600ms);
         save_through_temp(s.work("Welcome.md"), "# Welcome\n\nfirst\nsecond\n",
                           ".goutputstream-LST02");
         s.touched("Welcome.md");
       },
       {"# Welcome\n\nfirst\nsecond\n"},
       {"# Welcome\n\nfirst\n"}},
      {"a new note whose answer is lost, then another save: one note",
       [](Sides& s) {
         s.lose_next_answer();
         save_in_place(s.work("Fresh.md"), "fresh\n");
         s.touched("Fresh.md");
         s.pause(600ms);
         save_in_place(s.work("Fresh.md"), "fresh\nmore\n");
         s.touched("Fresh.md");
       },
       {"fresh\nmore\n"},
       {"fresh\n"}},
  };
  return all;
}

// Why the outcome is wrong, if it is: a kept text missing on a side, any
// text held twice (a second conflict copy, a note made twice), a text that
// should be gone still there, or the sides holding different texts.
inline std::optional<std::string> scenario_problem(const Scenario& scenario,
                                                   const std::multiset<std::string>& here,
                                                   const std::multiset<std::string>& ship) {
  for (const auto& text : scenario.kept) {
    if (here.count(text) != 1) return "not once here: " + text;
    if (ship.count(text) != 1) return "not once on the ship: " + text;
  }
  for (const auto& text : here) {
    if (here.count(text) > 1) return "twice here: " + text;
  }
  for (const auto& text : ship) {
    if (ship.count(text) > 1) return "twice on the ship: " + text;
  }
  for (const auto& text : scenario.gone) {
    if (here.contains(text) || ship.contains(text)) return "still there: " + text;
  }
  if (here != ship) return std::string("the sides hold different texts");
  return std::nullopt;
}

}  // namespace tandrel::testing
