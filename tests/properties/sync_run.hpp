// A sync directory driven by steps, with the checks that must hold after
// each one:
// - "event applies": apply_event succeeds for every ship event;
// - "paths under root": nothing appears or changes outside the sync
//   directory, every changed path and every recorded path lies below it;
// - "one file per record": no two notebook, folder or note records name one
//   directory or file (on a case-insensitive directory: one folded name);
// - "no user text lost": every text the user wrote and did not later
//   overwrite or delete is still in some file under the sync directory;
// - "ship text in place": a live note the user has not touched since the
//   ship last wrote it has a record, and its file holds the ship's newest text;
// - "state reloads equal": the saved state loads equal to the one in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "properties/steps.hpp"
#include "sync/records/state.hpp"

namespace tandrel::properties {

namespace stdfs = std::filesystem;

struct Failure {
  std::string property;
  std::string detail;
};

// The notebooks every run starts with: recorded, directory made, root folder
// recorded, nothing else.
struct StartNotebook {
  std::string flag;
  std::uint64_t id;
  std::string title;
  std::uint64_t root_folder;
};
const std::vector<StartNotebook>& start_notebooks();

class SyncRun {
 public:
  // `root` must be an empty directory; the sync directory is root/sync and
  // root/outside holds a file nothing may touch. `plain_root` is the same
  // directory seen without a folding layer (or `root` itself): walking it
  // is much cheaper, and its names are valid spellings under `root`.
  SyncRun(const stdfs::path& root, bool case_insensitive, const stdfs::path& plain_root);

  // Carries out the step, then checks every property; the first broken one.
  std::optional<Failure> apply(const Step& step);

  const sync::SyncState& state() const { return state_; }
  const stdfs::path& sync_dir() const { return sync_; }
  // How the directory compares names: folded on a case-insensitive one.
  std::string key(std::string_view rel) const;
  // Directories and regular files below the sync directory (not the state
  // directory), relative, sorted.
  std::vector<std::string> dirs() const { return walk(true); }
  std::vector<std::string> files() const { return walk(false); }

 private:
  struct Expected {
    std::string flag;
    std::string text;
    std::uint64_t revision = 0;
    bool untouched = true;  // the file still holds what the ship last wrote
  };

  std::optional<Failure> run_event(const ShipEvent& s);
  void run_user(const UserWrite& s);
  void run_user(const UserDelete& s);
  void run_user(const UserRenameDir& s);
  void run_user(const UserMakeDir& s);
  // The user changed the file at `rel` (or everything below it).
  void touched(const std::string& rel, bool below);
  void forget_text_at(const stdfs::path& abs);

  std::vector<std::string> walk(bool want_dirs) const;

  std::optional<Failure> check() const;
  std::optional<Failure> check_under_root() const;
  std::optional<Failure> check_one_file_per_record() const;
  std::optional<Failure> check_user_texts() const;
  std::optional<Failure> check_ship_texts() const;
  std::optional<Failure> check_reload() const;

  stdfs::path root_;
  stdfs::path sync_;
  stdfs::path plain_root_;
  stdfs::path plain_sync_;
  bool case_insensitive_;
  sync::SyncState state_;
  std::map<std::uint64_t, Expected> ship_notes_;  // live notes by id
  std::set<std::string> user_texts_;              // owed: must exist somewhere
};

}  // namespace tandrel::properties
