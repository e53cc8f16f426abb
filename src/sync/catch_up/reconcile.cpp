#include "sync/catch_up/reconcile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "runtime/log.hpp"
#include "sync/core/content.hpp"
#include "sync/core/rel_path.hpp"
#include "sync/core/too_long.hpp"
#include "sync/disk/files.hpp"
#include "sync/write/note_writer.hpp"
#include "sync/write/placement.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
template <class T>
using Result = std::expected<T, IoError>;
using namespace catch_up;
using rel_path::join;

spdlog::logger& logger() { return log::get("tandrel::sync::catch_up"); }

class Reconciler {
 public:
  Reconciler(const ApplyContext& ctx, std::string_view flag, SyncState& state, NotebookSync& nb,
             const ShipRead& ship, CatchUpReport& report)
      : ctx_(ctx),
        flag_(flag),
        state_(state),
        nb_(nb),
        ship_(ship),
        report_(report),
        place_(ctx.disk, ctx.sync_dir, ctx.names, state, report.changed) {}

  // Everything up to the plan: the notebook and its folders where the ship
  // has them now, and what becomes of every note.
  Result<void> prepare(std::string_view title) {
    if (!rel_path::safe_component(nb_.localDir)) {
      return std::unexpected(IoError::invalid_data(
          fmt::format("unsafe notebook directory `{}` in sync state", nb_.localDir)));
    }
    if (auto followed = follow_title(title); !followed) return followed;
    notebook_dir_ = ctx_.sync_dir / nb_.localDir;
    had_dir_ = files::is_directory(ctx_.disk, notebook_dir_);
    // Folders move first and the notes are looked at where they then are: a
    // directory the user renamed the way the ship did is taken over with
    // whatever its files now hold.
    folder_steps_ = catch_up::plan_folders(nb_, ship_.folders);
    for (const auto& s : folder_steps_) {
      if (s.kind == FolderStep::Kind::Drop) continue;
      if (auto there = still_there(); !there) return there;
      if (auto done = apply_folder(s); !done) {
        if (!too_long(done.error())) return done;
        refuse_folder(s);
      }
    }
    for (const auto& [id, r] : nb_.notes) {
      if (auto going = go_on(ctx_); !going) return going;
      DiskEntry entry = look_recorded(r.localPath);
      // Only an edited file's text can be wanted (for a merge or a conflict
      // copy); keeping every other one would hold the notebook in memory.
      if (entry.kind == DiskEntry::Kind::File && entry.digest == r.contentHash) {
        std::string().swap(entry.text);
      }
      local_.emplace(id, std::move(entry));
    }
    elsewhere_ = look_elsewhere(local_);
    note_steps_ = catch_up::plan_notes(nb_, ship_.notes, local_, ship_hash_, elsewhere_);
    return {};
  }

  // The notes whose ship text the plan writes here.
  std::vector<std::uint64_t> texts_wanted() const {
    std::vector<std::uint64_t> ids;
    for (const auto& s : note_steps_) {
      if (writes_ship_text(s.action)) ids.push_back(s.id);
    }
    return ids;
  }

  // Carries out the plan.
  Result<void> apply() {
    const catch_up::LocalFacts& local = local_;
    const auto& note_steps = note_steps_;
    const auto& folder_steps = folder_steps_;
    const DiskEntry none;
    const bool hold = holds_deletions(note_steps);
    for (std::size_t done = 0; const auto& s : note_steps) {
      if (auto going = go_on(ctx_); !going) return going;
      tell_progress(ctx_, done++, note_steps.size());
      if (settled(s)) continue;
      if (auto there = still_there(); !there) return there;
      if (hold && s.action == NoteAction::Delete) {
        // Much of the notebook gone from the ship at once: the live loop
        // asks the user before any file goes.
        report_.unapplied.push_back(
            urbit::event::NoteDeleted{.noteId = s.id, .notebookId = nb_.notebookId});
        continue;
      }
      if (writes_ship_text(s.action) && ship_.too_large.contains(s.id)) {
        // Refused: the file, the record and the ship stay as they are.
        tell_too_large(flag_, where_new(s.id), ctx_.disk.note_cap_mib());
        continue;
      }
      const auto facts = local.find(s.id);
      if (auto done = apply_note(s, facts == local.end() ? none : facts->second); !done) {
        if (done.error().is_os(ECANCELED)) return done;
        report_unwritten(report_, where(s.id), std::move(done.error()), still_to_apply(s));
      }
    }
    for (const auto& s : folder_steps) {
      // Held notes keep their folders until the user decides.
      if (s.kind == FolderStep::Kind::Drop && !hold) drop_folder(s.id);
    }
    for (const auto& [id, f] : ship_.folders) {
      const auto r = nb_.folders.find(id);
      if (r != nb_.folders.end()) {
        r->second.name = f.name;
      } else if (is_root_folder(f)) {
        nb_.folders.emplace(id, FolderSync{.folderId = id, .name = f.name});
      }
    }
    if (auto there = still_there(); !there) return there;
    make_folder_directories();
    if (nb_.notebookId == 0) nb_.notebookId = notebook_id_of(ship_.notes, ship_.folders);
    return {};
  }

 private:
  // A notebook directory that was there when the catch-up began and is gone
  // now was moved or removed meanwhile: made again by the next write, it
  // would turn that removal into deletions of every note it held. The
  // catch-up stops instead; the removal is then seen as what it is.
  Result<void> still_there() const {
    if (!had_dir_ || files::is_directory(ctx_.disk, notebook_dir_)) return {};
    return std::unexpected(IoError::os(ENOENT, notebook_dir_.string()));
  }

  // A note both sides still agree on, in the same place under the same
  // title: nothing to write and nothing to record. Most of a notebook is.
  bool settled(const NoteStep& s) const {
    if (s.action != NoteAction::Nothing || s.relocate) return false;
    const auto r = nb_.notes.find(s.id);
    const auto note = ship_.notes.find(s.id);
    return r != nb_.notes.end() && note != ship_.notes.end() &&
           r->second.title == note->second.title;
  }

  // The notebook directory follows the notebook's title on the ship.
  Result<void> follow_title(std::string_view title) {
    if (title.empty()) return {};
    const std::string old_dir = nb_.localDir;
    const std::string wanted = sanitize_filename(title);
    if (wanted != old_dir) {
      auto moved = place_.move(old_dir, "", wanted, Own{.prefix = old_dir}, false);
      if (!moved) return std::unexpected(moved.error());
      nb_.notes.rebase(old_dir, *moved);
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
    if (f.parentFolderId && refused_.contains(*f.parentFolderId))
      return std::unexpected(IoError::os(ENAMETOOLONG, ""));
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
    nb_.notes.rebase(old_full, *new_full);
    r.name = f.name;
    r.parentFolderId = f.parentFolderId;
    r.localPath = new_rel;
    return {};
  }

  // A folder whose path the file system cannot hold stays as the records
  // have it (a new one has none, nor anything inside it); the live loop
  // tells it and takes the ship's change in once it fits.
  void refuse_folder(const FolderStep& s) {
    const urbit::Folder& f = ship_.folders.at(s.id);
    const auto r = nb_.folders.find(s.id);
    if (r == nb_.folders.end()) {
      refused_.insert(s.id);
      report_.unapplied.push_back(
          urbit::event::FolderCreated{.folderId = f.id, .notebookId = f.notebookId, .folder = f});
      return;
    }
    if (r->second.name != f.name) {
      report_.unapplied.push_back(urbit::event::FolderRenamed{
          .folderId = f.id, .notebookId = f.notebookId, .name = f.name});
    }
    if (r->second.parentFolderId != f.parentFolderId && f.parentFolderId) {
      report_.unapplied.push_back(urbit::event::FolderMoved{
          .folderId = f.id, .notebookId = f.notebookId, .newParentFolderId = *f.parentFolderId});
    }
  }

  // Whether the plan's deletions pass the limit the context holds them at.
  bool holds_deletions(const std::vector<NoteStep>& steps) const {
    if (!ctx_.hold_deletions) return false;
    const auto deletes = static_cast<std::size_t>(std::ranges::count_if(
        steps, [](const NoteStep& s) { return s.action == NoteAction::Delete; }));
    return ctx_.hold_deletions->exceeded_by(deletes, nb_.notes.size());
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
        return create(ship_.notes.at(s.id), s.adopt);
      case NoteAction::Forget:
        nb_.notes.erase(s.id);
        return {};
      case NoteAction::Delete:
      case NoteAction::KeepEdited:
      case NoteAction::SendAgain:
        return remove(s.id, s.action);
      case NoteAction::Bad:
        report_bad(report_, nb_.notes.at(s.id).localPath, local);
        return {};
      default:
        break;
    }
    // The record changes on a copy that is filed back whatever became of the
    // step: a move that landed stays recorded when the write after it failed.
    NoteSync r = nb_.notes.at(s.id);
    auto done = carry_out(s, local, r);
    nb_.notes.put(std::move(r));
    return done;
  }

  Result<void> carry_out(const NoteStep& s, const DiskEntry& local, NoteSync& r) {
    const urbit::Note& note = ship_.notes.at(s.id);
    const std::string& ship_hash = ship_hash_.at(s.id);
    if (s.action == NoteAction::Rewind) return rewind(r, note, local);
    NoteAction action = s.action;
    const DiskEntry* seen = &local;
    DiskEntry found;
    if (s.relocate && refused_.contains(note.folderId)) {
      return std::unexpected(IoError::os(ENAMETOOLONG, ""));
    }
    if (s.relocate) {
      auto moved = relocate(r, note, local, s.adopt, s.moved_file, found);
      if (!moved) return moved;
      if (found.kind == DiskEntry::Kind::File) {
        seen = &found;
      } else if (s.moved_file) {
        action = NoteAction::Restore;  // the file to take went meanwhile
      }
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
        auto written =
            replace_note_text(ctx_.disk, *abs, note.bodyMd, r.contentHash, ship_hash, note.title,
                              changed, ctx_.keeper(flag_, r, Origin::ShipReplaced));
        if (!written) return written;
        logger().info("Reconcile: ship change \u2192 updated local: {}", note.title);
        break;
      }
      case NoteAction::Conflict: {
        if (auto merged = ctx_.merger(flag_, r, note); merged) {
          if (auto text = merged(seen->text)) {
            // Both edits in one text, which holds what the ship lacks:
            // the comparison after the catch-up sends it.
            auto written = replace_note_text(ctx_.disk, *abs, *text, seen->digest,
                                             content_hash(*text), note.title, changed);
            if (!written) return written;
            logger().debug("Reconcile: merged the edits of {} on both sides", note.title);
            break;
          }
        }
        auto copy = write_conflict_copy(ctx_.disk, *abs, seen->text);
        if (!copy) return std::unexpected(copy.error());
        changed.push_back(*copy);
        logger().warn("Reconcile: conflict for {} \u2014 local saved as .conflict.md", note.title);
        auto written = replace_note_text(ctx_.disk, *abs, note.bodyMd, seen->digest, ship_hash,
                                         note.title, changed);
        if (!written) return written;
        break;
      }
      case NoteAction::MovedAway:
        logger().info("Reconcile: {} was moved on disk, leaving the move for the push", note.title);
        agree(r, note, ship_hash);
        return {};
      case NoteAction::Restore: {
        if (auto made = ctx_.disk.create_directories(abs->parent_path()); !made) return made;
        auto written =
            replace_note_text(ctx_.disk, *abs, note.bodyMd, r.contentHash, ship_hash, note.title,
                              changed, ctx_.keeper(flag_, r, Origin::ShipReplaced));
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

  static bool writes_ship_text(NoteAction action) {
    switch (action) {
      case NoteAction::TakeShip:
      case NoteAction::Conflict:
      case NoteAction::Restore:
      case NoteAction::Create:
      case NoteAction::Rewind:
        return true;
      default:
        return false;
    }
  }

  // The note's file, or where a new one goes.
  std::string where_new(std::uint64_t id) const {
    if (const auto r = nb_.notes.find(id); r != nb_.notes.end()) return r->second.localPath;
    const urbit::Note& note = ship_.notes.at(id);
    return join(folder_dir(note.folderId), note_file_name(note.title));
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
    // A text read without its body is the agreed one: nothing to update.
    if (!ship_.unheld.contains(s.id)) {
      events.push_back(urbit::event::NoteUpdated{
          .noteId = s.id, .notebookId = note.notebookId, .revision = note.revision, .note = note});
    }
    return events;
  }

  void agree(NoteSync& r, const urbit::Note& note, const std::string& ship_hash) const {
    r.contentHash = ship_hash;
    r.revision = note.revision;
    r.lastSyncedAt = ctx_.now;
  }

  // Where the ship now has a note: its directory and file name. A name or
  // folder the ship did not change stays as it is on disk.
  std::pair<std::string, std::string> new_place(const NoteSync& r, const urbit::Note& note) const {
    const bool usable = catch_up::usable_note_path(r.localPath, nb_.localDir);
    const bool renamed = !usable || sanitize_filename(r.title) != sanitize_filename(note.title);
    const bool moved = !usable || r.folderId != note.folderId || !catch_up::in_its_folder(nb_, r);
    return {moved ? folder_dir(note.folderId) : std::string(rel_path::parent_of(r.localPath)),
            renamed ? note_file_name(note.title) : std::string(rel_path::leaf_of(r.localPath))};
  }

  // Moves the note's file where the ship now has it. Without a file of its
  // own it takes the untracked file there, or the one the user moved
  // elsewhere, when the plan says so, and otherwise a free name there (its
  // content is restored).
  Result<void> relocate(NoteSync& r, const urbit::Note& note, const DiskEntry& local, bool adopt,
                        bool moved_file, DiskEntry& found) {
    const auto [dir, leaf] = new_place(r, note);
    const Own own{.note = &nb_.notes.at(r.noteId)};  // the record as filed, not this copy
    if (local.kind == DiskEntry::Kind::File) {
      auto new_rel = place_.move(r.localPath, dir, leaf, own, true);
      if (!new_rel) return std::unexpected(new_rel.error());
      r.localPath = std::move(*new_rel);
      return {};
    }
    if (adopt && !moved_file) {
      r.localPath = join(dir, leaf);
      found = elsewhere_.at_new_place.at(note.id).entry;
      return {};
    }
    if (moved_file) {
      // The file the user moved elsewhere: it goes where the ship has it.
      auto new_rel = place_.move(elsewhere_.untracked.at(r.contentHash), dir, leaf, own, true);
      if (!new_rel) return std::unexpected(new_rel.error());
      r.localPath = std::move(*new_rel);
      found = look(ctx_.disk, ctx_.sync_dir / r.localPath);
      return {};
    }
    r.localPath = place_.free_path(dir, leaf, own, nullptr);
    return {};
  }

  // The ship went back to an older text: the local one stays, to be sent
  // back on top of the ship's revision; the ship's is kept beside it.
  Result<void> rewind(NoteSync& r, const urbit::Note& note, const DiskEntry& local) {
    auto abs = rel_path::below(ctx_.sync_dir, r.localPath);
    if (!abs) return std::unexpected(abs.error());
    const std::string& ship_hash = ship_hash_.at(note.id);
    logger().warn(
        "Reconcile: {} is older on the ship (revision {}, {} recorded); keeping the text "
        "here",
        note.title, note.revision, r.revision);
    if (local.digest != ship_hash) {
      auto copy = write_conflict_copy(ctx_.disk, *abs, note.bodyMd);
      if (!copy) return std::unexpected(copy.error());
      report_.changed.push_back(*copy);
    }
    agree(r, note, ship_hash);
    ++report_.went_back;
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
      auto removed = remove_note_file(ctx_.disk, *abs, r.contentHash, report_.changed,
                                      ctx_.keeper(flag_, r, Origin::ShipDeleted));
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

  Result<void> create(const urbit::Note& note, bool adopt) {
    if (refused_.contains(note.folderId)) return std::unexpected(IoError::os(ENAMETOOLONG, ""));
    const std::string& ship_hash = ship_hash_.at(note.id);
    const std::size_t before = report_.changed.size();
    // Another note's file or an untracked file is never replaced; an
    // untracked file holding exactly this text is taken as it is, as is the
    // file a push made the note from without learning its id (`adopt`).
    const std::string dir = folder_dir(note.folderId);
    std::string rel;
    if (adopt) {
      rel = join(dir, source_name(note));
    } else {
      auto placed = place_.place_new_note(dir, note_file_name(note.title), note.bodyMd, nullptr);
      if (!placed) return std::unexpected(placed.error());
      rel = std::move(*placed);
    }
    nb_.notes.put(agreed_record(note, ship_hash, std::move(rel), ctx_.now));
    logger().info("Reconcile: new ship note \u2192 local: {}", note.title);
    if (report_.changed.size() != before) ++report_.changes;
    return {};
  }

  // The file name the push gives a note made from a file: the title as
  // typed, unsanitized.
  static std::string source_name(const urbit::Note& note) { return note.title + ".md"; }

  // What the plan needs to know beyond the recorded files, looked at once
  // the folders have moved.
  catch_up::Elsewhere look_elsewhere(const catch_up::LocalFacts& local) {
    catch_up::Elsewhere out;
    const auto unclaimed = [&](const std::string& rel, Own own) -> std::optional<catch_up::Found> {
      if (place_.claimed(rel, own)) return std::nullopt;
      return catch_up::Found{ctx_.names.key(rel), look(ctx_.disk, ctx_.sync_dir / rel)};
    };
    for (const auto& [id, r] : nb_.notes) {
      const auto note = ship_.notes.find(id);
      const auto at = local.find(id);
      if (note == ship_.notes.end() || at == local.end() ||
          at->second.kind == DiskEntry::Kind::File) {
        continue;
      }
      const auto [dir, leaf] = new_place(r, note->second);
      if (auto found = unclaimed(join(dir, leaf), Own{.note = &r}))
        out.at_new_place.emplace(id, std::move(*found));
    }
    for (const auto& [id, note] : ship_.notes) {
      if (nb_.notes.contains(id)) continue;
      const std::string leaf = source_name(note);
      if (leaf == note_file_name(note.title) || !rel_path::safe_component(leaf)) continue;
      const std::string rel = join(folder_dir(note.folderId), leaf);
      if (!is_note_path(rel, state_)) continue;
      if (auto found = unclaimed(rel, Own{})) out.source_file.emplace(id, std::move(*found));
    }
    if (catch_up::wants_untracked(nb_, ship_.notes, local, ship_hash_)) {
      std::unordered_set<std::string_view> recorded;
      for (const auto& [flag, nb] : state_.notebooks) {
        for (const auto& [id, note] : nb.notes) recorded.insert(note.localPath);
      }
      collect_untracked(nb_.localDir, recorded, out.untracked);
    }
    return out;
  }

  // The note files at or below `dir_rel` that no record names, by digest.
  void collect_untracked(const std::string& dir_rel,
                         const std::unordered_set<std::string_view>& recorded,
                         std::unordered_map<std::string, std::string>& digests) {
    auto entries = ctx_.disk.list(ctx_.sync_dir / dir_rel);
    if (!entries) return;
    for (const auto& e : *entries) {
      const std::string rel = join(dir_rel, e.name);
      if (e.kind == Entry::Kind::Directory && !e.name.starts_with('.')) {
        collect_untracked(rel, recorded, digests);
      } else if (e.kind == Entry::Kind::File && is_note_path(rel, state_) &&
                 !recorded.contains(rel)) {
        if (auto bytes = ctx_.disk.read(ctx_.sync_dir / rel)) {
          digests.emplace(content_hash(*bytes), rel);
        }
      }
    }
  }

  const ApplyContext& ctx_;
  std::string_view flag_;
  const SyncState& state_;
  NotebookSync& nb_;
  const ShipRead& ship_;
  CatchUpReport& report_;
  Placement place_;
  std::filesystem::path notebook_dir_;                      // absolute
  bool had_dir_ = false;                                    // it was there when the catch-up began
  const catch_up::ShipDigests& ship_hash_ = ship_.digests;  // read with the notes
  catch_up::Elsewhere elsewhere_;
  catch_up::LocalFacts local_;
  std::vector<FolderStep> folder_steps_;
  std::vector<NoteStep> note_steps_;
  std::unordered_set<std::uint64_t> refused_;  // new folders whose paths are too long
};
// A new note the ship holds because of our own create whose answer was
// lost is the file it was made from, whatever that file holds by now.
void take_own_note(const ApplyContext& ctx, SentTexts& sent, std::string_view flag,
                   NotebookSync& nb, const urbit::Note& note, const std::string& digest) {
  const std::string rel(sent.created_from(flag, digest));
  if (rel.empty() || nb.notes.find_by_path(rel)) return;
  const auto folder = nb.folders.find(note.folderId);
  const std::string dir = folder == nb.folders.end() || folder->second.localPath.empty()
                              ? nb.localDir
                              : rel_path::join(nb.localDir, folder->second.localPath);
  if (rel != rel_path::join(dir, sanitize_filename(note.title) + ".md") ||
      !rel_path::safe_relative(rel) || !files::is_file(ctx.disk, ctx.sync_dir / rel)) {
    return;
  }
  logger().info("{} is the note sent from here whose answer was lost", rel);
  nb.notes.put(agreed_record(note, digest, rel, ctx.now));
  sent.forget_created(flag, rel);
}

// Texts the ship holds because of our own updates whose answers were lost
// are recorded as those answers would have recorded them: the files' later
// edits are local edits on top, not a conflict with ourselves.
void take_own_texts(const ApplyContext& ctx, SentTexts& sent, std::string_view flag,
                    NotebookSync& nb, const ShipRead& ship) {
  if (sent.empty()) return;
  for (const auto& [id, digest] : ship.digests) {
    const auto record = nb.notes.find(id);
    const auto note = ship.notes.find(id);
    if (note != ship.notes.end() && record == nb.notes.end()) {
      take_own_note(ctx, sent, flag, nb, note->second, digest);
      continue;
    }
    if (record == nb.notes.end() || note == ship.notes.end() ||
        record->second.contentHash == digest || note->second.revision < record->second.revision ||
        !sent.ours(flag, id, digest)) {
      continue;
    }
    logger().info("{}: the ship holds the text sent from here whose answer was lost",
                  note->second.title);
    nb.notes.change(id, [&](NoteSync& r) {
      r.contentHash = digest;
      r.revision = note->second.revision;
    });
    sent.forget(flag, id);
  }
}

}  // namespace

std::expected<CatchUpReport, SyncError> reconcile(const ApplyContext& ctx, ShipDoor& door,
                                                  std::string_view flag, SyncState& state,
                                                  std::string_view title) {
  const auto found = state.notebooks.find(std::string(flag));
  if (found == state.notebooks.end()) return CatchUpReport{};
  NotebookSync& nb = found->second;
  auto ship = read_ship(door, flag, /*chatty=*/false, &nb, ctx.disk.note_cap_mib());
  if (!ship) return std::unexpected(ship.error());
  if (ctx.sent) take_own_texts(ctx, *ctx.sent, flag, nb, *ship);
  logger().debug("Reconcile {}: {} ship notes, {} local notes", flag, ship->notes.size(),
                 nb.notes.size());
  CatchUpReport report;
  Reconciler reconciler(ctx, flag, state, nb, *ship, report);
  if (auto planned = reconciler.prepare(title); !planned) {
    return std::unexpected(SyncError::from_io(std::move(planned.error())));
  }
  if (auto filled = fill_texts(*ship, reconciler.texts_wanted(), ctx.versions, door, flag);
      !filled) {
    return std::unexpected(filled.error());
  }
  if (auto done = reconciler.apply(); !done) {
    return std::unexpected(SyncError::from_io(std::move(done.error())));
  }
  if (ctx.save_state) {
    if (auto saved = save(ctx, state); !saved) return std::unexpected(saved.error());
  }
  logger().info("Reconcile complete for {}: {} changes", flag, report.changes);
  return report;
}
}  // namespace tandrel::sync
