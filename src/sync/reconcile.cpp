#include "sync/reconcile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "runtime/log.hpp"
#include "sync/content.hpp"
#include "sync/files.hpp"
#include "sync/note_writer.hpp"
#include "sync/placement.hpp"
#include "sync/rel_path.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
template <class T>
using Result = std::expected<T, IoError>;
using catch_up::FolderStep;
using catch_up::NoteAction;
using catch_up::NoteStep;
using rel_path::join;

spdlog::logger& logger() { return log::get("tandrel::sync::ship_to_local"); }

template <class Map>
std::vector<std::uint64_t> sorted_ids(const Map& table) {
  std::vector<std::uint64_t> ids;
  ids.reserve(table.size());
  for (const auto& entry : table) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// How many ancestors of a folder the table holds (a loop counts once).
int depth_of(std::uint64_t id, const FolderTable& folders) {
  std::unordered_set<std::uint64_t> seen{id};
  int depth = 0;
  for (auto it = folders.find(id); it != folders.end();) {
    const auto& parent_id = it->second.parentFolderId;
    if (!parent_id) break;
    const std::uint64_t parent = *parent_id;
    if (!seen.insert(parent).second) break;
    it = folders.find(parent);
    if (it == folders.end()) break;
    ++depth;
  }
  return depth;
}

// Ship folders with every parent before its children.
std::vector<std::uint64_t> outermost_first(const FolderTable& folders) {
  std::vector<std::pair<int, std::uint64_t>> order;
  order.reserve(folders.size());
  for (const auto& [id, f] : folders) order.emplace_back(depth_of(id, folders), id);
  std::sort(order.begin(), order.end());
  std::vector<std::uint64_t> ids;
  ids.reserve(order.size());
  for (const auto& entry : order) ids.push_back(entry.second);
  return ids;
}

std::string note_file_name(std::string_view title) {
  return fmt::format("{}.md", sanitize_filename(title));
}

// The agent's id of the notebook: its notes carry it, else its folders.
std::uint64_t notebook_id_of(const NoteTable& notes, const FolderTable& folders) {
  if (!notes.empty()) return notes.at(sorted_ids(notes).front()).notebookId;
  if (!folders.empty()) return folders.at(sorted_ids(folders).front()).notebookId;
  return 0;
}

struct ShipRead {
  FolderTable folders;
  NoteTable notes;
};

// The two reads, folders first; `chatty` logs them as the initial sync does.
std::expected<ShipRead, SyncError> read_ship(ShipDoor& door, std::string_view flag, bool chatty) {
  if (chatty) logger().info("Scrying folders for {}", flag);
  auto folders = door.folders(flag);
  if (!folders) return std::unexpected(SyncError::from_ship(std::move(folders.error())));
  if (chatty) logger().info("Got {} folders", folders->size());
  if (chatty) logger().info("Scrying notes for {}", flag);
  auto notes = door.notes(flag);
  if (!notes) return std::unexpected(SyncError::from_ship(std::move(notes.error())));
  if (chatty) logger().info("Got {} notes", notes->size());
  ShipRead read{.folders = folder_map(*folders)};
  // As note_map, without copying every body: a later record of an id wins.
  read.notes.reserve(notes->size());
  for (auto& note : *notes) read.notes.insert_or_assign(note.id, std::move(note));
  return read;
}

// What the disk holds at `abs`: a note's text, a directory or something
// else in the way, nothing, or a file that cannot be used as text.
DiskEntry look(Disk& disk, const stdfs::path& abs) {
  auto bytes = disk.read(abs);
  if (!bytes) {
    if (bytes.error().is_not_found() || bytes.error().is_os(ENOTDIR)) return DiskEntry::absent();
    const auto entry = disk.status(abs);
    if (entry && entry->kind == Entry::Kind::Directory) return DiskEntry::dir();
    if (entry && entry->kind == Entry::Kind::Other) return {DiskEntry::Kind::Other, {}, {}, {}};
    return DiskEntry::bad_file(bytes.error(), {});
  }
  return DiskEntry::from_bytes(std::move(*bytes), abs);
}

// A catch-up asked to stop ends between two notes.
std::expected<void, IoError> go_on(const ApplyContext& ctx) {
  if (ctx.stop.stop_requested()) return std::unexpected(IoError::os(ECANCELED, ""));
  return {};
}

// A note whose ship change the disk would not take: the rest of the
// notebook goes on, and the change is handed on as events to keep trying.
void report_unwritten(CatchUpReport& report, std::string rel, IoError problem,
                      std::vector<urbit::Event> events) {
  logger().warn("Cannot write {}, trying again later: {}", rel, problem.display());
  report.unwritten.push_back(step::BadFile{std::move(rel), {}, std::move(problem)});
  for (auto& event : events) report.unapplied.push_back(std::move(event));
}

void report_bad(CatchUpReport& report, std::string rel, const DiskEntry& entry) {
  const IoError problem = entry.problem.value_or(IoError::other("cannot be read"));
  logger().warn("Cannot read {}, leaving it alone: {}", rel, problem.display());
  report.bad.push_back(step::BadFile{std::move(rel), entry.digest, problem});
}

// ---- reconcile --------------------------------------------------------------

class Reconciler {
 public:
  Reconciler(const ApplyContext& ctx, SyncState& state, NotebookSync& nb, const ShipRead& ship,
             CatchUpReport& report)
      : ctx_(ctx),
        state_(state),
        nb_(nb),
        ship_(ship),
        report_(report),
        place_(ctx.disk, ctx.sync_dir, ctx.names, state, report.changed) {}

  Result<void> run(std::string_view title) {
    if (!rel_path::safe_component(nb_.localDir)) {
      return std::unexpected(IoError::invalid_data(
          fmt::format("unsafe notebook directory `{}` in sync state", nb_.localDir)));
    }
    if (auto followed = follow_title(title); !followed) return followed;
    ship_hash_ = catch_up::digests_of(ship_.notes);
    // Folders move first and the notes are looked at where they then are: a
    // directory the user renamed the way the ship did is taken over with
    // whatever its files now hold.
    const auto folder_steps = catch_up::plan_folders(nb_, ship_.folders);
    for (const auto& s : folder_steps) {
      if (s.kind == FolderStep::Kind::Drop) continue;
      if (auto done = apply_folder(s); !done) return done;
    }
    catch_up::LocalFacts local;
    for (const auto& [id, r] : nb_.notes) {
      if (auto going = go_on(ctx_); !going) return going;
      local.emplace(id, look_recorded(r.localPath));
    }
    const DiskEntry none;
    for (const auto& s : catch_up::plan_notes(nb_, ship_.notes, local, ship_hash_)) {
      if (auto going = go_on(ctx_); !going) return going;
      const auto facts = local.find(s.id);
      if (auto done = apply_note(s, facts == local.end() ? none : facts->second); !done) {
        if (done.error().is_os(ECANCELED)) return done;
        report_unwritten(report_, where(s.id), std::move(done.error()), still_to_apply(s));
      }
    }
    for (const auto& s : folder_steps) {
      if (s.kind == FolderStep::Kind::Drop) drop_folder(s.id);
    }
    for (const auto& [id, f] : ship_.folders) {
      const auto r = nb_.folders.find(id);
      if (r != nb_.folders.end()) {
        r->second.name = f.name;
      } else if (is_root_folder(f)) {
        nb_.folders.emplace(id, FolderSync{.folderId = id, .name = f.name});
      }
    }
    make_folder_directories();
    if (nb_.notebookId == 0) nb_.notebookId = notebook_id_of(ship_.notes, ship_.folders);
    return {};
  }

 private:
  // The notebook directory follows the notebook's title on the ship.
  Result<void> follow_title(std::string_view title) {
    if (title.empty()) return {};
    const std::string old_dir = nb_.localDir;
    const std::string wanted = sanitize_filename(title);
    if (wanted != old_dir) {
      auto moved = place_.move(old_dir, "", wanted, Own{.prefix = old_dir}, false);
      if (!moved) return std::unexpected(moved.error());
      for (auto& [id, note] : nb_.notes) rel_path::rebase(note.localPath, old_dir, *moved);
      nb_.localDir = std::move(*moved);
      logger().info("Renamed notebook to: {}", title);
    }
    nb_.title = std::string(title);
    return {};
  }

  DiskEntry look_recorded(std::string_view rel) const {
    if (!catch_up::usable_note_path(rel, nb_.localDir)) return {DiskEntry::Kind::Other, {}, {}, {}};
    return look(ctx_.disk, ctx_.sync_dir / rel);
  }

  // ---- folders ----

  // A folder record's directory relative to the notebook directory, when usable.
  std::optional<std::string> recorded_dir(std::uint64_t folder_id) const {
    const auto it = nb_.folders.find(folder_id);
    if (it == nb_.folders.end()) return std::nullopt;
    const std::string& rel = it->second.localPath;
    if (!rel.empty() && !rel_path::safe_relative(rel)) return std::nullopt;
    return rel;
  }

  std::string parent_dir(const urbit::Folder& f) const {
    if (!f.parentFolderId || *f.parentFolderId == f.id) return {};
    return recorded_dir(*f.parentFolderId).value_or(std::string());
  }

  // The directory for notes of a folder, relative to the sync directory.
  std::string folder_dir(std::uint64_t folder_id) const {
    return join(nb_.localDir, recorded_dir(folder_id).value_or(std::string()));
  }

  std::string in_notebook(std::string_view rel) const {
    return rel == nb_.localDir ? std::string() : std::string(rel.substr(nb_.localDir.size() + 1));
  }

  Result<void> apply_folder(const FolderStep& s) {
    const urbit::Folder& f = ship_.folders.at(s.id);
    const std::string parent_rel = parent_dir(f);
    if (s.kind == FolderStep::Kind::Create) {
      auto placed =
          place_.place_new_directory(join(nb_.localDir, parent_rel), sanitize_filename(f.name), "");
      if (!placed) return std::unexpected(placed.error());
      nb_.folders.insert_or_assign(f.id, FolderSync{.folderId = f.id,
                                                    .name = f.name,
                                                    .parentFolderId = f.parentFolderId,
                                                    .localPath = in_notebook(*placed)});
      return {};
    }
    FolderSync& r = nb_.folders.at(s.id);
    if (rel_path::at_or_below(parent_rel, r.localPath)) {
      logger().warn("Ignoring move of folder {} into itself", f.name);
      return {};
    }
    const std::string old_full = join(nb_.localDir, r.localPath);
    auto new_full = place_.move(old_full, join(nb_.localDir, parent_rel), sanitize_filename(f.name),
                                Own{.prefix = old_full}, true);
    if (!new_full) return std::unexpected(new_full.error());
    const std::string old_rel = r.localPath;
    const std::string new_rel = in_notebook(*new_full);
    for (auto& [id, folder] : nb_.folders) rel_path::rebase(folder.localPath, old_rel, new_rel);
    for (auto& [id, note] : nb_.notes) rel_path::rebase(note.localPath, old_full, *new_full);
    r.name = f.name;
    r.parentFolderId = f.parentFolderId;
    r.localPath = new_rel;
    return {};
  }

  // A folder gone from the ship: its record goes, its directory only when
  // empty (files kept inside stay for the push).
  void drop_folder(std::uint64_t id) {
    const auto it = nb_.folders.find(id);
    if (it == nb_.folders.end()) return;
    const FolderSync r = it->second;
    nb_.folders.erase(it);
    if (r.localPath.empty() || !rel_path::safe_relative(r.localPath)) return;
    const stdfs::path abs = ctx_.sync_dir / join(nb_.localDir, r.localPath);
    if (auto removed = ctx_.disk.remove_directory(abs)) {
      report_.changed.push_back(abs);
    } else if (removed.error().is_not_empty()) {
      logger().warn("Folder {} not empty, leaving on disk", r.name);
    }
  }

  // Every folder has its directory; failures here do not matter (a note
  // written later makes its own).
  void make_folder_directories() {
    for (const auto& [id, r] : nb_.folders) {
      if (r.localPath.empty() || !rel_path::safe_relative(r.localPath)) continue;
      const stdfs::path abs = ctx_.sync_dir / join(nb_.localDir, r.localPath);
      if (!files::is_directory(ctx_.disk, abs)) (void)ctx_.disk.create_directories(abs);
    }
  }

  // ---- notes ----

  Result<void> apply_note(const NoteStep& s, const DiskEntry& local) {
    switch (s.action) {
      case NoteAction::Create:
        return create(ship_.notes.at(s.id));
      case NoteAction::Forget:
        nb_.notes.erase(s.id);
        return {};
      case NoteAction::Delete:
      case NoteAction::KeepEdited:
        return remove(s.id, s.action);
      case NoteAction::Bad:
        report_bad(report_, nb_.notes.at(s.id).localPath, local);
        return {};
      default:
        break;
    }
    NoteSync& r = nb_.notes.at(s.id);
    const urbit::Note& note = ship_.notes.at(s.id);
    const std::string& ship_hash = ship_hash_.at(s.id);
    NoteAction action = s.action;
    const DiskEntry* seen = &local;
    DiskEntry found;
    if (s.relocate) {
      auto moved = relocate(r, note, local, action, found);
      if (!moved) return moved;
      if (found.kind == DiskEntry::Kind::File) seen = &found;
    }
    r.title = note.title;
    r.folderId = note.folderId;
    auto abs = rel_path::below(ctx_.sync_dir, r.localPath);
    if (!abs) return std::unexpected(abs.error());
    auto& changed = report_.changed;
    switch (action) {
      case NoteAction::KeepLocal:
        logger().info("Reconcile: local change detected for {}", note.title);
        return {};
      case NoteAction::Record:
        agree(r, note, ship_hash);
        return {};
      case NoteAction::TakeShip: {
        auto written = replace_note_text(ctx_.disk, *abs, note.bodyMd, r.contentHash, ship_hash,
                                         note.title, changed);
        if (!written) return written;
        logger().info("Reconcile: ship change \u2192 updated local: {}", note.title);
        break;
      }
      case NoteAction::Conflict: {
        auto copy = write_conflict_copy(ctx_.disk, *abs, seen->text);
        if (!copy) return std::unexpected(copy.error());
        changed.push_back(*copy);
        logger().warn("Reconcile: conflict for {} \u2014 local saved as .conflict.md", note.title);
        auto written = replace_note_text(ctx_.disk, *abs, note.bodyMd, seen->digest, ship_hash,
                                         note.title, changed);
        if (!written) return written;
        break;
      }
      case NoteAction::Restore: {
        if (!s.relocate && ship_hash == r.contentHash && held_elsewhere(r.contentHash)) {
          // Moved by the user, not deleted: restoring it would leave the
          // text in two notes once the move is sent.
          logger().info("Reconcile: {} was moved on disk, leaving the move for the push",
                        note.title);
          return {};
        }
        if (auto made = ctx_.disk.create_directories(abs->parent_path()); !made) return made;
        auto written = replace_note_text(ctx_.disk, *abs, note.bodyMd, r.contentHash, ship_hash,
                                         note.title, changed);
        if (!written) return written;
        logger().info("Reconcile: restored missing local file: {}", note.title);
        break;
      }
      default:
        return {};
    }
    agree(r, note, ship_hash);
    ++report_.changes;
    return {};
  }

  // The note's file, or where a new one was to go.
  std::string where(std::uint64_t id) const {
    if (const auto r = nb_.notes.find(id); r != nb_.notes.end()) return r->second.localPath;
    if (const auto n = ship_.notes.find(id); n != ship_.notes.end()) return n->second.title;
    return std::to_string(id);
  }

  // What a note step that failed still owes the disk, as the ship's events:
  // its record says how far it got (a move done, a text not written).
  std::vector<urbit::Event> still_to_apply(const NoteStep& s) const {
    const auto record = nb_.notes.find(s.id);
    const auto on_ship = ship_.notes.find(s.id);
    if (on_ship == ship_.notes.end()) {
      if (record == nb_.notes.end()) return {};
      return {urbit::event::NoteDeleted{.noteId = s.id, .notebookId = nb_.notebookId}};
    }
    const urbit::Note& note = on_ship->second;
    if (record == nb_.notes.end()) {
      return {
          urbit::event::NoteCreated{.noteId = s.id, .notebookId = note.notebookId, .note = note}};
    }
    std::vector<urbit::Event> events;
    if (record->second.folderId != note.folderId) {
      events.push_back(urbit::event::NoteMoved{
          .noteId = s.id, .notebookId = note.notebookId, .folderId = note.folderId});
    }
    if (record->second.title != note.title) {
      events.push_back(urbit::event::NoteRenamed{
          .noteId = s.id, .notebookId = note.notebookId, .title = note.title});
    }
    events.push_back(urbit::event::NoteUpdated{
        .noteId = s.id, .notebookId = note.notebookId, .revision = note.revision, .note = note});
    return events;
  }

  void agree(NoteSync& r, const urbit::Note& note, const std::string& ship_hash) const {
    r.contentHash = ship_hash;
    r.revision = note.revision;
    r.lastSyncedAt = ctx_.now;
  }

  // Moves the note's file where the ship now has it. Without a file of its
  // own, an untracked file already there holding the agreed or the ship's
  // text is taken (the same rename made on both sides); otherwise the note
  // gets a free name there and its content is restored.
  Result<void> relocate(NoteSync& r, const urbit::Note& note, const DiskEntry& local,
                        NoteAction& action, DiskEntry& found) {
    const bool usable = catch_up::usable_note_path(r.localPath, nb_.localDir);
    const bool renamed = !usable || sanitize_filename(r.title) != sanitize_filename(note.title);
    const bool moved = !usable || r.folderId != note.folderId;
    const std::string dir =
        moved ? folder_dir(note.folderId) : std::string(rel_path::parent_of(r.localPath));
    const std::string leaf =
        renamed ? note_file_name(note.title) : std::string(rel_path::leaf_of(r.localPath));
    if (local.kind == DiskEntry::Kind::File) {
      auto new_rel = place_.move(r.localPath, dir, leaf, Own{.note = &r}, true);
      if (!new_rel) return std::unexpected(new_rel.error());
      r.localPath = std::move(*new_rel);
      return {};
    }
    const std::string wanted = join(dir, leaf);
    if (!place_.claimed(wanted, Own{.note = &r})) {
      DiskEntry there = look(ctx_.disk, ctx_.sync_dir / wanted);
      const std::string& ship_hash = ship_hash_.at(note.id);
      if (there.kind == DiskEntry::Kind::File && !there.problem &&
          (there.digest == r.contentHash || there.digest == ship_hash)) {
        r.localPath = wanted;
        action = catch_up::compare(there.digest, r.contentHash, ship_hash);
        found = std::move(there);
        return {};
      }
    }
    r.localPath = place_.free_path(dir, leaf, Own{.note = &r}, nullptr);
    return {};
  }

  Result<void> remove(std::uint64_t id, NoteAction action) {
    const auto it = nb_.notes.find(id);
    const NoteSync& r = it->second;
    auto abs = rel_path::below(ctx_.sync_dir, r.localPath);
    if (!abs) return std::unexpected(abs.error());
    auto removal = Removal::KeptEdited;
    if (action == NoteAction::Delete) {
      // Only the recorded text is ever deleted, however late a save lands.
      auto removed = remove_note_file(ctx_.disk, *abs, r.contentHash, report_.changed);
      if (!removed) return std::unexpected(removed.error());
      removal = *removed;
    }
    if (removal == Removal::Removed) {
      logger().info("Reconcile: note deleted on ship \u2192 removed local: {}", r.title);
      ++report_.changes;
    } else if (removal == Removal::KeptEdited) {
      // Edits not yet sent outweigh the deletion: the file stays and,
      // untracked now, is offered to the ship as a new note.
      logger().warn("Note {} was deleted on the ship but has local edits, keeping {}", r.title,
                    r.localPath);
    }
    nb_.notes.erase(it);
    return {};
  }

  Result<void> create(const urbit::Note& note) {
    const std::string& ship_hash = ship_hash_.at(note.id);
    const std::size_t before = report_.changed.size();
    // Another note's file or an untracked file is never replaced; an
    // untracked file holding exactly this text is taken as it is, as is the
    // file a push made the note from without learning its id.
    const std::string dir = folder_dir(note.folderId);
    std::optional<std::string> rel = source_file(dir, note, ship_hash);
    if (!rel) {
      auto placed = place_.place_new_note(dir, note_file_name(note.title), note.bodyMd, nullptr);
      if (!placed) return std::unexpected(placed.error());
      rel = std::move(*placed);
    }
    nb_.notes.insert_or_assign(note.id, NoteSync{.noteId = note.id,
                                                 .title = note.title,
                                                 .folderId = note.folderId,
                                                 .revision = note.revision,
                                                 .contentHash = ship_hash,
                                                 .localPath = std::move(*rel),
                                                 .lastSyncedAt = ctx_.now});
    logger().info("Reconcile: new ship note \u2192 local: {}", note.title);
    if (report_.changed.size() != before) ++report_.changes;
    return {};
  }

  // The untracked file in `dir` named after the note's title as it is (a
  // name the push gives a note is the file's, unsanitized) and holding its
  // text: the note was made from it.
  std::optional<std::string> source_file(const std::string& dir, const urbit::Note& note,
                                         const std::string& ship_hash) {
    const std::string leaf = note.title + ".md";
    if (leaf == note_file_name(note.title) || !rel_path::safe_component(leaf)) return std::nullopt;
    std::string rel = join(dir, leaf);
    if (!is_note_path(rel, state_) || place_.claimed(rel, Own{})) return std::nullopt;
    const DiskEntry there = look(ctx_.disk, ctx_.sync_dir / rel);
    if (there.kind != DiskEntry::Kind::File || there.problem || there.digest != ship_hash)
      return std::nullopt;
    return rel;
  }

  // Whether an untracked note file in the notebook holds `digest`: the
  // recorded text was moved or renamed on disk while nothing watched. The
  // notebook is read once, when first asked.
  bool held_elsewhere(const std::string& digest) {
    if (!untracked_) collect_untracked(nb_.localDir, untracked_.emplace());
    return untracked_->contains(digest);
  }

  void collect_untracked(const std::string& dir_rel, std::unordered_set<std::string>& digests) {
    auto entries = ctx_.disk.list(ctx_.sync_dir / dir_rel);
    if (!entries) return;
    for (const auto& e : *entries) {
      const std::string rel = join(dir_rel, e.name);
      if (e.kind == Entry::Kind::Directory && !e.name.starts_with('.')) {
        collect_untracked(rel, digests);
      } else if (e.kind == Entry::Kind::File && is_note_path(rel, state_) &&
                 !state_.find_note_by_path(rel)) {
        if (auto bytes = ctx_.disk.read(ctx_.sync_dir / rel)) digests.insert(content_hash(*bytes));
      }
    }
  }

  const ApplyContext& ctx_;
  const SyncState& state_;
  NotebookSync& nb_;
  const ShipRead& ship_;
  CatchUpReport& report_;
  Placement place_;
  catch_up::ShipDigests ship_hash_;
  std::optional<std::unordered_set<std::string>> untracked_;  // digests, see held_elsewhere
};

// ---- initial sync -----------------------------------------------------------

// The names one pull gives out, per directory, beside what the disk already
// held there (each directory listed once, when first used).
class Namer {
 public:
  Namer(Disk& disk, const stdfs::path& root, const NameRules& names)
      : disk_(disk), root_(root), names_(names) {}

  // What is on disk at dir_rel/name from the listing, or nothing.
  std::optional<Entry::Kind> on_disk(const std::string& dir_rel, const std::string& name) {
    const Dir& d = dir(dir_rel);
    const auto it = d.disk.find(names_.key(name));
    if (it == d.disk.end()) return std::nullopt;
    return it->second;
  }

  // The first of `leaf`, "leaf (2)", ... not given out yet in dir_rel and
  // accepted by `fits` (which sees what the disk holds there); it is then
  // given out.
  std::string pick(
      const std::string& dir_rel, std::string_view leaf,
      const std::function<bool(const std::string&, std::optional<Entry::Kind>)>& fits) {
    const std::string name = disambiguate(leaf, [&](const std::string& candidate) {
      if (dir(dir_rel).given.contains(names_.key(candidate))) return true;
      return !fits(candidate, on_disk(dir_rel, candidate));
    });
    take(dir_rel, name);
    return name;
  }

  void take(const std::string& dir_rel, std::string_view name) {
    dir(dir_rel).given.insert(names_.key(name));
  }

 private:
  struct Dir {
    std::unordered_set<std::string> given;
    std::unordered_map<std::string, Entry::Kind> disk;
  };

  Dir& dir(const std::string& dir_rel) {
    auto [it, fresh] = dirs_.try_emplace(dir_rel);
    if (fresh) {
      // A directory that cannot be listed is treated as empty: every write
      // into it is exclusive and falls back on a careful one when refused.
      if (auto entries = disk_.list(root_ / dir_rel)) {
        for (const auto& e : *entries) it->second.disk.emplace(names_.key(e.name), e.kind);
      }
    }
    return it->second;
  }

  Disk& disk_;
  const stdfs::path& root_;
  const NameRules& names_;
  std::unordered_map<std::string, Dir> dirs_;
};

class Puller {
 public:
  Puller(const ApplyContext& ctx, SyncState& state, const ShipRead& ship, CatchUpReport& report)
      : ctx_(ctx),
        state_(state),
        ship_(ship),
        report_(report),
        namer_(ctx.disk, ctx.sync_dir, ctx.names) {}

  Result<NotebookSync> run(std::string_view title) {
    Placement place(ctx_.disk, ctx_.sync_dir, ctx_.names, state_, report_.changed);
    auto dir = place.place_new_directory("", sanitize_filename(title), "");
    if (!dir) return std::unexpected(dir.error());
    nb_.notebookId = notebook_id_of(ship_.notes, ship_.folders);
    nb_.title = std::string(title);
    nb_.localDir = std::move(*dir);
    for (const std::uint64_t id : outermost_first(ship_.folders)) {
      if (auto placed = place_folder(ship_.folders.at(id)); !placed)
        return std::unexpected(placed.error());
    }
    for (const std::uint64_t id : sorted_ids(ship_.notes)) {
      if (auto going = go_on(ctx_); !going) return std::unexpected(going.error());
      const urbit::Note& note = ship_.notes.at(id);
      if (auto placed = place_note(note); !placed) {
        // Left for the live loop to keep trying; the rest is pulled.
        report_unwritten(
            report_, join(folder_dir(note.folderId), note_file_name(note.title)),
            std::move(placed.error()),
            {urbit::event::NoteCreated{.noteId = id, .notebookId = note.notebookId, .note = note}});
      }
    }
    // One flush for every file written above, before the state names them.
    if (unflushed_) {
      if (auto flushed = ctx_.disk.sync_filesystem(ctx_.sync_dir); !flushed)
        return std::unexpected(flushed.error());
    }
    return std::move(nb_);
  }

 private:
  Result<void> place_folder(const urbit::Folder& f) {
    if (is_root_folder(f)) {
      nb_.folders.insert_or_assign(f.id, FolderSync{.folderId = f.id, .name = f.name});
      return {};
    }
    std::string parent_rel;
    if (f.parentFolderId && *f.parentFolderId != f.id) {
      // A parent not placed yet (a loop) or unknown: the notebook directory.
      const auto parent = nb_.folders.find(*f.parentFolderId);
      if (parent != nb_.folders.end()) parent_rel = parent->second.localPath;
    }
    const std::string parent_full = join(nb_.localDir, parent_rel);
    // An untracked directory of that name is taken over; a file is not.
    const std::string name = namer_.pick(parent_full, sanitize_filename(f.name),
                                         [](const std::string&, std::optional<Entry::Kind> there) {
                                           return !there || *there == Entry::Kind::Directory;
                                         });
    const std::string rel = join(parent_rel, name);
    const stdfs::path abs = ctx_.sync_dir / join(nb_.localDir, rel);
    if (auto made = ctx_.disk.create_directories(abs); !made) return made;
    nb_.folders.insert_or_assign(f.id, FolderSync{.folderId = f.id,
                                                  .name = f.name,
                                                  .parentFolderId = f.parentFolderId,
                                                  .localPath = rel});
    return {};
  }

  std::string folder_dir(std::uint64_t folder_id) const {
    const auto it = nb_.folders.find(folder_id);
    return join(nb_.localDir, it == nb_.folders.end() ? std::string() : it->second.localPath);
  }

  Result<void> place_note(const urbit::Note& note) {
    const std::string hash = content_hash(note.bodyMd);
    const std::string dir = folder_dir(note.folderId);
    const std::string wanted = note_file_name(note.title);
    // A file already there is taken when it can be read; an unreadable one
    // or a directory keeps its name and the note takes the next.
    std::optional<DiskEntry> existing;
    const std::string name = namer_.pick(
        dir, wanted, [&](const std::string& candidate, std::optional<Entry::Kind> there) {
          existing.reset();
          if (!there) return true;
          if (*there != Entry::Kind::File) return false;
          DiskEntry entry = look(ctx_.disk, ctx_.sync_dir / join(dir, candidate));
          if (entry.kind == DiskEntry::Kind::Absent) return true;  // gone meanwhile
          if (entry.kind != DiskEntry::Kind::File) return false;
          if (entry.problem) {
            report_bad(report_, join(dir, candidate), entry);
            return false;
          }
          existing = std::move(entry);
          return true;
        });
    const std::string rel = join(dir, name);
    const stdfs::path abs = ctx_.sync_dir / rel;
    if (!existing) {
      auto written = write_fresh(abs, note.bodyMd, hash, note.title);
      if (!written) return std::unexpected(written.error());
    } else if (existing->digest != hash) {
      // The user's own text at the note's name becomes its conflict copy.
      const std::size_t before = report_.changed.size();
      auto written =
          replace_note_text(ctx_.disk, abs, note.bodyMd, "", hash, note.title, report_.changed);
      if (!written) return written;
      ++report_.changes;
      // Later notes keep off the copy's name.
      for (std::size_t i = before; i < report_.changed.size(); ++i) {
        const stdfs::path& p = report_.changed[i];
        if (p.parent_path() == abs.parent_path()) namer_.take(dir, p.filename().string());
      }
    }
    logger().debug("Wrote note {} -> {}", note.title, join(dir, wanted));
    nb_.notes.insert_or_assign(note.id, NoteSync{.noteId = note.id,
                                                 .title = note.title,
                                                 .folderId = note.folderId,
                                                 .revision = note.revision,
                                                 .contentHash = hash,
                                                 .localPath = rel,
                                                 .lastSyncedAt = ctx_.now});
    return {};
  }

  // A note file where the listing showed nothing: written to a hidden
  // temporary name and renamed into place, both without a flush (one flush
  // covers them all). Something that appeared there meanwhile is handled
  // like any file found in the way.
  Result<void> write_fresh(const stdfs::path& abs, std::string_view body, std::string_view hash,
                           std::string_view title) {
    const stdfs::path temp = abs.parent_path() / fmt::format("{}-{}", temp_base_, ++temps_);
    if (auto written = ctx_.disk.write_new_unflushed(temp, body, /*exclusive=*/true); !written) {
      (void)ctx_.disk.remove_file(temp);
      return written;
    }
    unflushed_ = true;
    auto placed = ctx_.disk.rename_no_replace(temp, abs);
    if (placed) {
      report_.changed.push_back(abs);
      ++report_.changes;
      return {};
    }
    (void)ctx_.disk.remove_file(temp);
    if (!placed.error().is_exists()) return placed;
    auto written = replace_note_text(ctx_.disk, abs, body, "", hash, title, report_.changed);
    if (written) ++report_.changes;
    return written;
  }

  const ApplyContext& ctx_;
  SyncState& state_;
  const ShipRead& ship_;
  CatchUpReport& report_;
  Namer namer_;
  NotebookSync nb_;
  bool unflushed_ = false;
  // One random hidden name per pull, numbered per file (cheaper than a
  // fresh random name each; the exclusive create still guards).
  const std::string temp_base_ = files::temp_name();
  std::uint64_t temps_ = 0;
};

std::expected<void, SyncError> save(const ApplyContext& ctx, SyncState& state) {
  state.last_sync = ctx.now;
  if (auto saved = state.save(ctx.disk, ctx.sync_dir); !saved)
    return std::unexpected(SyncError::from_io(std::move(saved.error())));
  return {};
}

}  // namespace

// ---- the plan ---------------------------------------------------------------

namespace catch_up {

NoteAction compare(std::string_view local, std::string_view recorded, std::string_view ship) {
  if (local == recorded) return ship == recorded ? NoteAction::Nothing : NoteAction::TakeShip;
  if (ship == recorded) return NoteAction::KeepLocal;
  return local == ship ? NoteAction::Record : NoteAction::Conflict;
}

bool usable_note_path(std::string_view rel, std::string_view local_dir) {
  return rel_path::safe_relative(rel) && rel.size() > local_dir.size() &&
         rel_path::at_or_below(rel, local_dir);
}

ShipDigests digests_of(const NoteTable& ship_notes) {
  ShipDigests digests;
  digests.reserve(ship_notes.size());
  for (const auto& [id, note] : ship_notes) digests.emplace(id, content_hash(note.bodyMd));
  return digests;
}

Plan plan_reconcile(const NotebookSync& nb, const FolderTable& ship_folders,
                    const NoteTable& ship_notes, const LocalFacts& local,
                    const ShipDigests& ship_digests) {
  return {.folders = plan_folders(nb, ship_folders),
          .notes = plan_notes(nb, ship_notes, local, ship_digests)};
}

std::vector<FolderStep> plan_folders(const NotebookSync& nb, const FolderTable& ship_folders) {
  std::vector<FolderStep> steps;
  for (const std::uint64_t id : outermost_first(ship_folders)) {
    const urbit::Folder& f = ship_folders.at(id);
    if (is_root_folder(f)) continue;
    const auto r = nb.folders.find(id);
    if (r == nb.folders.end() || !rel_path::safe_relative(r->second.localPath)) {
      steps.push_back({FolderStep::Kind::Create, id});
    } else if (r->second.parentFolderId != f.parentFolderId ||
               sanitize_filename(r->second.name) != sanitize_filename(f.name)) {
      steps.push_back({FolderStep::Kind::Move, id});
    }
  }
  // Gone folders innermost first, so a parent is empty when its turn comes.
  std::vector<std::pair<std::size_t, std::uint64_t>> gone;
  for (const auto& [id, r] : nb.folders) {
    if (!ship_folders.contains(id)) {
      gone.emplace_back(std::count(r.localPath.begin(), r.localPath.end(), '/'), id);
    }
  }
  std::sort(gone.begin(), gone.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (const auto& [depth, id] : gone) steps.push_back({FolderStep::Kind::Drop, id});
  return steps;
}

std::vector<NoteStep> plan_notes(const NotebookSync& nb, const NoteTable& ship_notes,
                                 const LocalFacts& local, const ShipDigests& ship_digests) {
  std::vector<NoteStep> steps;
  static const DiskEntry kAbsent;
  for (const std::uint64_t id : sorted_ids(nb.notes)) {
    const NoteSync& r = nb.notes.at(id);
    const auto facts = local.find(id);
    const DiskEntry& at = facts == local.end() ? kAbsent : facts->second;
    const bool file = at.kind == DiskEntry::Kind::File;
    const auto ship = ship_notes.find(id);
    if (ship == ship_notes.end()) {
      const NoteAction action = !file                        ? NoteAction::Forget
                                : at.problem                 ? NoteAction::Bad
                                : at.digest == r.contentHash ? NoteAction::Delete
                                                             : NoteAction::KeepEdited;
      steps.push_back({id, action, false});
      continue;
    }
    if (file && at.problem) {
      steps.push_back({id, NoteAction::Bad, false});
      continue;
    }
    const urbit::Note& note = ship->second;
    const bool occupied = at.kind == DiskEntry::Kind::Dir || at.kind == DiskEntry::Kind::Other;
    const bool relocate = occupied || r.folderId != note.folderId ||
                          sanitize_filename(r.title) != sanitize_filename(note.title);
    const NoteAction action =
        file ? compare(at.digest, r.contentHash, ship_digests.at(id)) : NoteAction::Restore;
    steps.push_back({id, action, relocate});
  }
  for (const std::uint64_t id : sorted_ids(ship_notes)) {
    if (!nb.notes.contains(id)) steps.push_back({id, NoteAction::Create, false});
  }
  return steps;
}

}  // namespace catch_up

// ---- entry points -------------------------------------------------------------

std::expected<CatchUpReport, SyncError> initial_sync(const ApplyContext& ctx, ShipDoor& door,
                                                     std::string_view flag, std::string_view title,
                                                     SyncState& state) {
  if (state.notebooks.contains(std::string(flag))) {
    return reconcile(ctx, door, flag, state, title);
  }
  logger().info("Initial sync for notebook {}", flag);
  auto ship = read_ship(door, flag, /*chatty=*/true);
  if (!ship) return std::unexpected(ship.error());
  CatchUpReport report;
  auto nb = Puller(ctx, state, *ship, report).run(title);
  if (!nb) return std::unexpected(SyncError::from_io(std::move(nb.error())));
  const std::size_t folders = nb->folders.size();
  const std::size_t notes = nb->notes.size();
  state.notebooks.insert_or_assign(std::string(flag), std::move(*nb));
  if (auto saved = save(ctx, state); !saved) return std::unexpected(saved.error());
  logger().info("Initial sync complete for {}: {} folders, {} notes", flag, folders, notes);
  return report;
}

std::expected<CatchUpReport, SyncError> reconcile(const ApplyContext& ctx, ShipDoor& door,
                                                  std::string_view flag, SyncState& state,
                                                  std::string_view title) {
  const auto found = state.notebooks.find(std::string(flag));
  if (found == state.notebooks.end()) return CatchUpReport{};
  auto ship = read_ship(door, flag, /*chatty=*/false);
  if (!ship) return std::unexpected(ship.error());
  NotebookSync& nb = found->second;
  logger().info("Reconcile {}: {} ship notes, {} local notes", flag, ship->notes.size(),
                nb.notes.size());
  CatchUpReport report;
  if (auto done = Reconciler(ctx, state, nb, *ship, report).run(title); !done) {
    return std::unexpected(SyncError::from_io(std::move(done.error())));
  }
  if (auto saved = save(ctx, state); !saved) return std::unexpected(saved.error());
  logger().info("Reconcile complete for {}: {} changes", flag, report.changes);
  return report;
}

}  // namespace tandrel::sync
