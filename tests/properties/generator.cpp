/*
 * Draws each step either from a model of the ship's notebooks or from the files and records a run
 * has now. A ship step makes its change in the model first, so later events agree with those
 * already drawn. Deleting a folder tree yields several events, and next() hands out the queued
 * rest before it draws anything new. All draws share one random engine, so adding or reordering
 * one can change the rest of a run for the same seed.
 */
#include "properties/generator.hpp"

#include <fmt/format.h>

#include <functional>

#include "sync/core/content.hpp"
#include "sync/core/path_mapper.hpp"
#include "sync/disk/conflicts.hpp"

namespace tandrel::properties {
namespace {

namespace ev = urbit::event;

const std::string kNfc = "\xc3\xa9";   // é
const std::string kNfd = "e\xcc\x81";  // e + combining acute

// Folder names, note titles and the user's names: equal after case folding,
// after normalization, or after sanitizing, plus names a path must not take.
const std::vector<std::string>& name_pool() {
  // The ship sends these names raw, so "../out" and "a/b" reach the sync code as titles; user
  // steps pass them through sanitize_filename first.
  static const std::vector<std::string> pool = {
      "A",    "a",    "x",  "Plan",   "plan", "Plan.", " Plan ",   "Plan?", "Plan_", kNfc,   kNfd,
      "Gone", "gone", "..", "../out", "a/b",  "",      "Untitled", "x.md",  "X.md",  "A (2)"};
  return pool;
}

const std::vector<std::string>& notebook_titles() {
  static const std::vector<std::string> pool = {"Work", "work", "Gone", "gone",
                                                "Home", kNfc,   kNfd,   "A"};
  return pool;
}

std::string parent_of(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
  // A folder record may have an empty local path, and join("Work", "") must then give "Work", not
  // "Work/".
  if (name.empty()) return dir;
  return dir.empty() ? name : dir + "/" + name;
}

}  // namespace

Generator::Generator(std::uint64_t seed, Leave leave) : rng_(seed), leave_(leave) {
  for (const auto& nb : start_notebooks()) {
    notebooks_.emplace(nb.flag, nb.id);
    // The missing parent is what marks a notebook's root; folders_of() tells roots apart by that
    // alone.
    folders_.emplace(nb.root_folder, Folder{nb.flag, "/", std::nullopt});
  }
}

bool Generator::chance(double p) { return std::bernoulli_distribution(p)(rng_); }

// Needs a non-empty vector, since size() - 1 would wrap round at 0. The result refers into the
// vector, so with a temporary, as in pick(folders_of(...)), it has to be copied within the same
// statement.
template <class T>
const T& Generator::pick(const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
}

const std::string& Generator::name() { return pick(name_pool()); }

// The counter is shared with the ship's texts and only grows, so new texts differ from each other.
// SyncRun searches by content and needs that to notice a lost one.
std::string Generator::user_text() { return fmt::format("user:{}", ++texts_); }

Step Generator::next(const SyncRun& run) {
  // The model has already dropped the whole deleted tree, so a ship step drawn now would run ahead
  // of the events still queued.
  if (!pending_.empty()) {
    Step s = std::move(pending_.front());
    pending_.pop_front();
    return s;
  }
  return chance(0.35) ? user_step(run) : ship_step();
}

// ---- the ship ----------------------------------------------------------------

ShipEvent Generator::ship(const std::string& flag, urbit::Event event) const {
  return ShipEvent{flag, std::move(event)};
}

std::uint64_t Generator::notebook_id(const std::string& flag) const { return notebooks_.at(flag); }

std::vector<std::uint64_t> Generator::folders_of(const std::string& flag, bool with_root) const {
  std::vector<std::uint64_t> out;
  for (const auto& [id, f] : folders_) {
    if (f.flag == flag && (with_root || f.parent)) out.push_back(id);
  }
  return out;
}

std::vector<std::uint64_t> Generator::notes_of(const std::string& flag) const {
  std::vector<std::uint64_t> out;
  for (const auto& [id, n] : notes_) {
    if (n.flag == flag) out.push_back(id);
  }
  return out;
}

// Walks up the parents and counts a folder as inside itself. With 101 below 100 below root 1,
// inside(101, 100) visits 101, then 100 and is true; inside(100, 101) visits 100 and 1, runs out
// of parents and is false.
bool Generator::inside(std::uint64_t folder, std::uint64_t ancestor) const {
  for (std::optional<std::uint64_t> at = folder; at;) {
    if (*at == ancestor) return true;
    const auto it = folders_.find(*at);
    if (it == folders_.end()) return false;
    at = it->second.parent;
  }
  return false;
}

urbit::Note Generator::note_record(std::uint64_t id) const {
  const Note& n = notes_.at(id);
  return urbit::Note{.id = id,
                     .notebookId = notebook_id(n.flag),
                     .folderId = n.folder,
                     .title = n.title,
                     .bodyMd = n.text,
                     .revision = n.revision};
}

Step Generator::ship_step() {
  std::vector<std::string> flags;
  for (const auto& [flag, id] : notebooks_) flags.push_back(flag);
  const std::string flag = pick(flags);
  const std::uint64_t nb = notebook_id(flag);
  const auto notes = notes_of(flag);
  const auto folders = folders_of(flag, false);

  // The order matters twice: a kind's position is its index into weights, and the checks below
  // test ranges, kNoteUpdated to kNoteDeleted and kFolderRenamed to kFolderDeleted.
  enum Kind {
    kNoteCreated,
    kNoteUpdated,
    kReplay,
    kNoteRenamed,
    kNoteMoved,
    kNoteDeleted,
    kFolderCreated,
    kFolderRenamed,
    kFolderMoved,
    kFolderDeleted,
    kNotebookRenamed,
    kQuiet
  };
  // The weights add up to 90, so kNoteCreated is drawn 18 times in 90, or one in five, before the
  // replacements below.
  static const std::vector<double> weights = {18, 18, 7, 8, 7, 5, 10, 6, 4, 4, 2, 1};
  auto kind =
      static_cast<Kind>(std::discrete_distribution<int>(weights.begin(), weights.end())(rng_));
  if (kind == kReplay && leave_.replays) kind = kNoteUpdated;
  // pick() needs something to choose from, so a kind that has nothing to act on becomes a
  // creation.
  if (notes.empty() && kind >= kNoteUpdated && kind <= kNoteDeleted) kind = kNoteCreated;
  if (folders.empty() && kind >= kFolderRenamed && kind <= kFolderDeleted) kind = kFolderCreated;

  switch (kind) {
    case kNoteCreated:
      return note_created(flag);
    case kNoteUpdated:
      return note_updated(pick(notes), false);
    case kReplay:
      return note_updated(pick(notes), true);
    case kNoteRenamed: {
      const std::uint64_t id = pick(notes);
      notes_.at(id).title = name();
      return ship(flag,
                  ev::NoteRenamed{.noteId = id, .notebookId = nb, .title = notes_.at(id).title});
    }
    case kNoteMoved: {
      const std::uint64_t id = pick(notes);
      const std::uint64_t to = pick(folders_of(flag, true));
      notes_.at(id).folder = to;
      return ship(flag, ev::NoteMoved{.noteId = id, .notebookId = nb, .folderId = to});
    }
    case kNoteDeleted: {
      const std::uint64_t id = pick(notes);
      notes_.erase(id);
      return ship(flag, ev::NoteDeleted{.noteId = id, .notebookId = nb});
    }
    case kFolderCreated:
      return folder_created(flag);
    case kFolderRenamed: {
      const std::uint64_t id = pick(folders);
      folders_.at(id).name = name();
      return ship(
          flag, ev::FolderRenamed{.folderId = id, .notebookId = nb, .name = folders_.at(id).name});
    }
    case kFolderMoved:
      return folder_moved(pick(folders));
    case kFolderDeleted:
      return folder_deleted(pick(folders));
    case kNotebookRenamed:
      return ship(flag, ev::NotebookRenamed{.notebookId = nb, .title = pick(notebook_titles())});
    case kQuiet:
      break;
  }
  return ship(flag, ev::MemberJoined{.notebookId = nb, .who = "~bus"});
}

Step Generator::note_created(const std::string& flag) {
  // Notes and folders share this counter. It starts at 100, clear of the starting ids 1 and 2, and
  // does not reuse the id of something deleted.
  const std::uint64_t id = next_id_++;
  notes_.emplace(id, Note{.flag = flag,
                          .folder = pick(folders_of(flag, true)),
                          .title = name(),
                          .revision = 1,
                          .text = fmt::format("ship:{}:r1:{}", id, ++texts_)});
  return ship(flag, ev::NoteCreated{
                        .noteId = id, .notebookId = notebook_id(flag), .note = note_record(id)});
}

// A new revision, or (replay) one already sent: an older one, or the
// current one again, as the event stream repeats them after a reconnect.
Step Generator::note_updated(std::uint64_t id, bool replay) {
  Note& n = notes_.at(id);
  urbit::Note record = note_record(id);
  if (replay) {
    // Only revision and text go back; the record keeps the current title and folder. With 1 and 2
    // in older and 3 current, seven replays in ten send 1 or 2 and the others repeat 3.
    if (!n.older.empty() && chance(0.7)) {
      const auto& [revision, text] = pick(n.older);
      record.revision = revision;
      record.bodyMd = text;
    }
  } else {
    // Saved before it is replaced, so a replay has only pairs that were really sent. One time in
    // five the revision skips a number, as from 1 to 3.
    n.older.emplace_back(n.revision, n.text);
    n.revision += chance(0.2) ? 2 : 1;
    n.text = fmt::format("ship:{}:r{}:{}", id, n.revision, ++texts_);
    record = note_record(id);
  }
  return ship(n.flag, ev::NoteUpdated{.noteId = id,
                                      .notebookId = notebook_id(n.flag),
                                      .revision = record.revision,
                                      .note = record});
}

Step Generator::folder_created(const std::string& flag) {
  const std::uint64_t id = next_id_++;
  // Chosen before the new folder goes into the map, so it cannot become its own parent.
  const std::uint64_t parent = pick(folders_of(flag, true));
  folders_.emplace(id, Folder{flag, name(), parent});
  const Folder& f = folders_.at(id);
  return ship(flag, ev::FolderCreated{.folderId = id,
                                      .notebookId = notebook_id(flag),
                                      .folder = urbit::Folder{.id = id,
                                                              .notebookId = notebook_id(flag),
                                                              .name = f.name,
                                                              .parentFolderId = f.parent}});
}

Step Generator::folder_moved(std::uint64_t id) {
  Folder& f = folders_.at(id);
  std::vector<std::uint64_t> targets;
  // Leaves out the folder and everything below it: such a move would make a cycle, and inside()
  // would not end. The notebook's root always remains as a target.
  for (const std::uint64_t t : folders_of(f.flag, true)) {
    if (!inside(t, id)) targets.push_back(t);
  }
  f.parent = pick(targets);
  return ship(f.flag, ev::FolderMoved{.folderId = id,
                                      .notebookId = notebook_id(f.flag),
                                      .newParentFolderId = *f.parent});
}

// Usually the way the agent deletes a tree: deepest first, notes before their
// folder. Sometimes a folder with notes goes alone and its notes live on
// without it, which the event stream allows.
Step Generator::folder_deleted(std::uint64_t id) {
  const std::string flag = folders_.at(id).flag;
  const std::uint64_t nb = notebook_id(flag);
  std::vector<std::uint64_t> order;
  // Adds a folder after its children, so 100 with child 101 gives 101, 100. It only collects ids,
  // because erasing here would disturb the loop over folders_.
  std::function<void(std::uint64_t)> visit = [&](std::uint64_t at) {
    for (const auto& [child, f] : folders_) {
      if (f.parent == at) visit(child);
    }
    order.push_back(at);
  };
  visit(id);
  // Only a folder without subfolders can go alone, so each folder left in the model still has its
  // parent there.
  const bool alone = order.size() == 1 && chance(0.3);
  for (const std::uint64_t folder : order) {
    if (!alone) {
      for (const std::uint64_t note : notes_of(flag)) {
        if (notes_.at(note).folder != folder) continue;
        notes_.erase(note);
        pending_.push_back(ship(flag, ev::NoteDeleted{.noteId = note, .notebookId = nb}));
      }
    }
    folders_.erase(folder);
    pending_.push_back(ship(flag, ev::FolderDeleted{.folderId = folder, .notebookId = nb}));
  }
  // Each folder in order queued at least its own event, and next() calls for new steps only when
  // the queue is empty, so the front is this deletion's first event.
  Step first = std::move(pending_.front());
  pending_.pop_front();
  return first;
}

// ---- the user ----------------------------------------------------------------

Step Generator::user_step(const SyncRun& run) {
  const auto dirs = run.dirs();
  const std::string user_name = sync::sanitize_filename(name());
  // One draw picks the action by rising thresholds, and an action with nothing to work on falls
  // through to the next. With no notes recorded, 0.10 skips the edit and deletes a file; with no
  // files either, it goes on to the directory steps.
  const double r = std::uniform_real_distribution<double>(0, 1)(rng_);

  // Edit a note file in place (the most common thing a user does).
  std::vector<std::string> recorded;
  for (const auto& [flag, nb] : run.state().notebooks) {
    for (const auto& [id, note] : nb.notes) recorded.push_back(note.localPath);
  }
  // Sorted so that the pick depends on the paths and not on the order in which the records are
  // stored.
  std::sort(recorded.begin(), recorded.end());
  if (r < 0.30 && !recorded.empty()) return UserWrite{pick(recorded), user_text()};

  if (r < 0.42) {
    const auto files = run.files();
    if (!files.empty()) return UserDelete{pick(files)};
  }
  // When renames are left out, their share of the range goes to making directories, the next test
  // that accepts r.
  if (r < 0.52 && !dirs.empty() && !leave_.dir_renames) {
    const std::string from = pick(dirs);
    return UserRenameDir{from, join(parent_of(from), user_name)};
  }
  if (r < 0.60 && !dirs.empty()) return UserMakeDir{join(pick(dirs), user_name)};

  // A file where a record will want to put one: a sanitized title in a
  // recorded folder's directory, or a note's conflict-copy name.
  if (r < 0.85) {
    std::vector<std::string> folder_dirs;
    for (const auto& [flag, nb] : run.state().notebooks) {
      for (const auto& [id, f] : nb.folders) folder_dirs.push_back(join(nb.localDir, f.localPath));
    }
    std::sort(folder_dirs.begin(), folder_dirs.end());
    if (!recorded.empty() && chance(0.15)) {
      return UserWrite{sync::numbered_conflict_path(pick(recorded), 1).string(), user_text()};
    }
    // This pick relies on at least one folder record; SyncRun starts with a root folder in each
    // notebook.
    return UserWrite{join(pick(folder_dirs), user_name + ".md"), user_text()};
  }
  // An untracked file anywhere.
  const std::string dir = dirs.empty() ? std::string() : pick(dirs);
  return UserWrite{join(dir, chance(0.8) ? user_name + ".md" : user_name), user_text()};
}

}  // namespace tandrel::properties
