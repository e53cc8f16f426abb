// Random but valid runs: a small model of the ship's notebooks (folder tree,
// notes with titles, texts and revisions) emits the agent's events, and in
// between a user edits, deletes, renames and creates things in the sync
// directory. Names come from a small pool so that they collide: letter case,
// NFC against NFD, titles that sanitize to one name, hostile names.
// Deterministic for a seed.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "properties/steps.hpp"
#include "properties/sync_run.hpp"

namespace tandrel::properties {

// Kinds of steps that can be left out, to look past a known fault.
struct Leave {
  bool replays = false;      // NoteUpdated with a revision already sent
  bool dir_renames = false;  // the user renaming directories
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed, Leave leave = {});

  // The next step; local actions are chosen from what `run` has on disk
  // and in its records right now.
  Step next(const SyncRun& run);

 private:
  struct Folder {
    std::string flag;
    std::string name;
    std::optional<std::uint64_t> parent;
  };
  struct Note {
    std::string flag;
    std::uint64_t folder = 0;
    std::string title;
    std::uint64_t revision = 0;
    std::string text;
    std::vector<std::pair<std::uint64_t, std::string>> older;  // earlier revisions
  };

  Step ship_step();
  Step user_step(const SyncRun& run);

  Step note_created(const std::string& flag);
  Step note_updated(std::uint64_t id, bool replay);
  Step folder_created(const std::string& flag);
  Step folder_moved(std::uint64_t id);
  Step folder_deleted(std::uint64_t id);

  ShipEvent ship(const std::string& flag, urbit::Event event) const;
  urbit::Note note_record(std::uint64_t id) const;
  std::uint64_t notebook_id(const std::string& flag) const;
  std::vector<std::uint64_t> folders_of(const std::string& flag, bool with_root) const;
  std::vector<std::uint64_t> notes_of(const std::string& flag) const;
  bool inside(std::uint64_t folder, std::uint64_t ancestor) const;

  const std::string& name();
  std::string user_text();
  bool chance(double p);
  template <class T>
  const T& pick(const std::vector<T>& from);

  std::mt19937_64 rng_;
  Leave leave_;
  std::map<std::string, std::uint64_t> notebooks_;  // flag -> id
  std::map<std::uint64_t, Folder> folders_;
  std::map<std::uint64_t, Note> notes_;
  std::deque<Step> pending_;  // the rest of a recursive folder deletion
  std::uint64_t next_id_ = 100;
  std::uint64_t texts_ = 0;
};

}  // namespace tandrel::properties
