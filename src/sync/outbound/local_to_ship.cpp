#include "sync/outbound/local_to_ship.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/log.hpp"
#include "sync/core/content.hpp"
#include "sync/core/rel_path.hpp"
#include "sync/outbound/delete_check.hpp"
#include "sync/outbound/local_scan.hpp"
#include "sync/ship/ship_reads.hpp"
#include "text/utf8.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
template <class T>
using Result = std::expected<T, LocalSyncError>;

spdlog::logger& logger() { return log::get("tandrel::sync::outbound"); }

using rel_path::leaf_of;
using rel_path::parent_of;
constexpr auto below_or_at = rel_path::at_or_below;

void rebase(std::string& path, std::string_view from, std::string_view to) {
  if (below_or_at(path, from)) path = std::string(to) + path.substr(from.size());
}

constexpr std::chrono::milliseconds kFresh{0};

LocalSyncError missing_record(std::string_view what) {
  return LocalSyncError::from_io(IoError::other(fmt::format("no record for {}", what)));
}

class Pusher {
 public:
  Pusher(const stdfs::path& sync_dir, SyncState& state, ShipDoor& door, const PushOptions& options)
      : sync_dir_(sync_dir),
        state_(state),
        door_(door),
        options_(options),
        reads_(options.reads ? options.reads : std::make_shared<ShipReads>(kFresh)) {}

  Result<PushOutcome> run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      if (auto done = std::visit([this](const auto& x) { return apply(x); }, s); !done) {
        return std::unexpected(done.error());
      }
    }
    return std::move(outcome_);
  }

 private:
  // ---- folders ----

  Result<void> apply(const step::CreateFolder& s) {
    NotebookSync* nb = notebook(s.flag);
    if (!nb) return std::unexpected(missing_record(s.flag));
    if (nb->folder_at(s.dir)) return {};  // an earlier step or the ship's echo made it
    const std::string name = text::utf8::lossy(leaf_of(s.dir));
    std::optional<std::uint64_t> parent;
    if (const auto parent_dir = parent_of(s.dir); !parent_dir.empty()) {
      const FolderSync* p = nb->folder_at(parent_dir);
      if (!p) return std::unexpected(missing_record(parent_dir));
      parent = p->folderId;
    }
    // A folder made by an earlier attempt whose id was never learned is
    // taken over rather than made twice; without a look at the ship first
    // nothing is made.
    auto before = made_before(s.flag, *nb, name, parent);
    if (!before) return std::unexpected(before.error());
    std::optional<urbit::Folder> found = std::move(*before);
    if (!found) {
      if (auto sent = send(actions::create_folder(s.flag, nb->notebookId, name, parent)); !sent) {
        return sent;
      }
      logger().debug("Created folder on ship: {}", name);
      // Read back once, as for a note; a later attempt takes it over.
      auto made = made_before(s.flag, *nb, name, parent);
      if (!made) return std::unexpected(made.error());
      found = std::move(*made);
    }
    if (!found) {
      return std::unexpected(LocalSyncError::from_io(
          IoError::other(fmt::format("created folder {} not found on the ship", name))));
    }
    nb->folders.insert_or_assign(found->id, FolderSync{.folderId = found->id,
                                                       .name = found->name,
                                                       .parentFolderId = found->parentFolderId,
                                                       .localPath = s.dir});
    return save();
  }

  Result<void> apply(const step::MoveFolder& s) {
    NotebookSync* nb = notebook(s.flag);
    if (!nb || !nb->folders.contains(s.folderId)) return {};
    FolderSync& r = nb->folders.at(s.folderId);
    const std::string from = r.localPath;
    const auto parent_dir = parent_of(s.to);
    const FolderSync* parent = nb->folder_at(parent_dir);
    if (!parent) return std::unexpected(missing_record(parent_dir));
    if (parent_dir != parent_of(from) && r.parentFolderId != parent->folderId) {
      auto moved = send(actions::move_folder(s.flag, nb->notebookId, s.folderId, parent->folderId));
      if (moved) {
        r.parentFolderId = parent->folderId;
        logger().debug("Moved folder on ship: {} to folder {}", s.folderId, parent->folderId);
      } else if (refused(moved.error())) {
        logger().warn("Ship refused moving folder {}: {}; renaming only", s.folderId,
                      moved.error().display());
      } else {
        return moved;
      }
    }
    if (leaf_of(s.to) != leaf_of(from)) {
      const std::string name = text::utf8::lossy(leaf_of(s.to));
      if (auto sent = send(actions::rename_folder(s.flag, nb->notebookId, s.folderId, name));
          !sent) {
        return sent;
      }
      r.name = name;
      logger().debug("Renamed folder on ship: {} -> {}", s.folderId, name);
    }
    // Everything recorded below the directory moved with it.
    for (auto& [id, folder] : nb->folders) rebase(folder.localPath, from, s.to);
    const std::string full_from = nb->localDir + "/" + from;
    const std::string full_to = nb->localDir + "/" + s.to;
    nb->notes.rebase(full_from, full_to);
    return save();
  }

  // Only what the user's delete covers goes: the seen notes one by one,
  // then the folders while the ship finds them empty. Notes the ship has
  // that were never seen here, or changed since, keep their folders
  // (delete_check.hpp).
  Result<void> apply(const step::DeleteFolder& s) {
    NotebookSync* nb = notebook(s.flag);
    if (!nb || !nb->folders.contains(s.folderId)) return {};
    auto ship = reads_->fresh_view(door_, s.flag, /*with_folders=*/true);
    if (!ship) return std::unexpected(read_failed(ship.error()));
    const FolderDelete plan = plan_folder_delete(*nb, s.folderId, (*ship)->notes, (*ship)->folders);
    if (!plan.kept.empty()) {
      logger().warn("Folder {} holds {} note(s) on the ship not deleted here; keeping them",
                    nb->folders.at(s.folderId).name, plan.kept.size());
    }
    for (const std::uint64_t id : plan.notes) {
      if (auto gone = apply(step::DeleteNote{s.flag, id}); !gone) return gone;
    }
    for (const std::uint64_t id : plan.folders) {
      if (auto gone = delete_empty_folder(s.flag, *nb, id); !gone) return gone;
    }
    return {};
  }

  Result<void> delete_empty_folder(const std::string& flag, NotebookSync& nb,
                                   std::uint64_t folder_id) {
    const auto it = nb.folders.find(folder_id);
    if (it == nb.folders.end()) return {};
    auto sent = send(actions::delete_folder(flag, nb.notebookId, folder_id));
    if (sent) {
      logger().debug("Deleted folder on ship: {}", folder_id);
    } else if (!refused(sent.error())) {
      return sent;
    } else if (on_ship_folder(flag, folder_id)) {
      // Someone filed something there meanwhile: it comes down the stream.
      logger().warn("Folder {} is not empty on the ship; keeping it", it->second.name);
      return {};
    }
    nb.folders.erase(it);
    return save();
  }

  // ---- notes ----

  Result<void> apply(const step::CreateNote& s) {
    NotebookSync* nb = notebook(s.flag);
    if (!nb) return std::unexpected(missing_record(s.flag));
    const std::string inner(std::string_view(s.rel).substr(nb->localDir.size() + 1));
    const FolderSync* folder = nb->folder_at(parent_of(inner));
    if (!folder) return std::unexpected(missing_record(parent_of(s.rel)));
    const std::uint64_t folder_id = folder->folderId;
    const std::string title = rel_path::title_of(s.rel);
    logger().debug("File not tracked, will create on ship: {}", s.rel);
    // An earlier attempt whose answer was lost may have made it already
    // (with this text, or one sent from this file before): that note is
    // taken over rather than made twice.
    auto before = made_before(s.flag, title, folder_id, s.text, s.rel);
    if (!before) return std::unexpected(before.error());
    std::optional<urbit::Note> found = std::move(*before);
    if (!found) {
      if (auto sent = send(actions::create_note(s.flag, nb->notebookId, folder_id, title, s.text));
          !sent) {
        if (!refused(sent.error()) && options_.sent) {
          kept_base(s.text);
          options_.sent->add_created(s.flag, s.rel, content_hash(s.text));
        }
        // The ship may hold the note now: a read from before tells nothing of
        // it, and another push of this file right away would make it twice.
        if (!refused(sent.error())) reads_->forget();
        return sent;
      }
      logger().debug("Created note on ship: {} in folder {}", title, folder_id);
      // Identified by title, folder and text, never guessed: a wrong id would
      // make later saves overwrite someone else's note.
      auto made = find_note(s.flag, title, folder_id, s.text);
      if (!made) return std::unexpected(made.error());
      found = std::move(*made);
    }
    if (!found) {
      logger().warn(
          "Could not learn the id of created note {}; {} stays untracked until the ship "
          "reports it",
          title, s.rel);
      return {};
    }
    kept_base(found->bodyMd);
    if (options_.sent) options_.sent->forget_created(s.flag, s.rel);
    nb->notes.put(NoteSync{.noteId = found->id,
                           .title = title,
                           .folderId = folder_id,
                           .revision = found->revision,
                           .contentHash = content_hash(found->bodyMd),
                           .localPath = s.rel,
                           .lastSyncedAt = wall_seconds()});
    if (auto saved = save(); !saved || found->bodyMd == s.text) return saved;
    return apply(step::UpdateNote{s.flag, found->id, s.text});  // saved again since
  }

  Result<void> apply(const step::UpdateNote& s) {
    const NoteSync* r = note(s.flag, s.noteId);
    if (!r) return {};
    const std::uint64_t expected = r->revision;
    if (auto sent = send(
            actions::update_note(s.flag, notebook(s.flag)->notebookId, s.noteId, s.text, expected));
        !sent) {
      if (!refused(sent.error()) && options_.sent) {
        kept_base(s.text);  // the base of the record, should the ship have taken it
        options_.sent->add(s.flag, s.noteId, content_hash(s.text));
      }
      // Unanswered, it may have replaced the ship's text all the same.
      if (!refused(sent.error())) kept(s.flag, *r, Origin::LocalReplaced);
      return sent;
    }
    if (options_.sent) options_.sent->forget(s.flag, s.noteId);
    logger().debug("Pushed update for note {}", s.noteId);
    kept(s.flag, *r, Origin::LocalReplaced);
    const std::uint64_t now = wall_seconds();
    if (options_.versions &&
        options_.versions->replaced_by_ship_since(
            s.flag, s.noteId, now > kTheirsStillFresh ? now - kTheirsStillFresh : 0)) {
      outcome_.replaced_theirs.push_back(r->localPath);
    }
    kept_base(s.text);
    notebook(s.flag)->notes.change(s.noteId, [&](NoteSync& agreed) {
      agreed.contentHash = content_hash(s.text);
      // The agent took it at exactly the revision we named, so it is now one
      // later; the echo then confirms it instead of looking like news.
      if (expected != 0) agreed.revision = expected + 1;
      agreed.lastSyncedAt = wall_seconds();
    });
    return save();
  }

  Result<void> apply(const step::MoveNote& s) {
    NotebookSync* nb = notebook(s.flag);
    const NoteSync* r = note(s.flag, s.noteId);
    if (!nb || !r) return {};
    const std::string inner(std::string_view(s.to).substr(nb->localDir.size() + 1));
    const FolderSync* folder = nb->folder_at(parent_of(inner));
    if (!folder) return std::unexpected(missing_record(parent_of(s.to)));
    if (folder->folderId != r->folderId && parent_of(s.to) != parent_of(r->localPath)) {
      auto moved = send(actions::move_note(s.flag, nb->notebookId, s.noteId, folder->folderId));
      if (moved) {
        nb->notes.change(s.noteId, [&](NoteSync& n) { n.folderId = folder->folderId; });
        logger().debug("Moved note on ship: {} to folder {}", s.noteId, folder->folderId);
      } else if (refused(moved.error())) {
        logger().warn("Ship refused moving note {}: {}; renaming only", s.noteId,
                      moved.error().display());
      } else {
        return moved;
      }
    }
    if (leaf_of(s.to) != leaf_of(r->localPath)) {
      const std::string title = rel_path::title_of(s.to);
      if (auto sent = send(actions::rename_note(s.flag, nb->notebookId, s.noteId, title)); !sent) {
        return sent;
      }
      nb->notes.change(s.noteId, [&](NoteSync& n) { n.title = title; });
      logger().debug("Renamed note on ship: {} -> {}", s.noteId, title);
    }
    nb->notes.change(s.noteId, [&](NoteSync& n) { n.localPath = s.to; });
    return save();
  }

  // delete-note carries no revision: a newer text on the ship, whose event
  // has not arrived yet, would go with it. Then the note stays, and its
  // event (or the catch-up after a lost stream) writes the file back.
  Result<void> apply(const step::DeleteNote& s) {
    NotebookSync* nb = notebook(s.flag);
    if (!nb || !nb->notes.contains(s.noteId)) return {};
    auto ship = reads_->view(door_, s.flag, /*with_folders=*/false);
    if (!ship) return std::unexpected(read_failed(ship.error()));
    const NoteSync& r = nb->notes.at(s.noteId);
    for (const auto& n : (*ship)->notes) {
      if (n.id == s.noteId && changed_on_ship(n, r)) {
        logger().warn("Note {} changed on the ship since; keeping it rather than deleting",
                      r.title);
        return {};
      }
    }
    auto sent = send(actions::delete_note(s.flag, nb->notebookId, s.noteId));
    if (!sent && !(refused(sent.error()) && !on_ship_note(s.flag, s.noteId))) return sent;
    logger().debug("Deleted note on ship: {}", s.noteId);
    kept(s.flag, r, Origin::LocalDeleted);
    outcome_.deleted.push_back({s.flag, s.noteId, r.revision, r.title, r.localPath, r.contentHash});
    nb->notes.erase(s.noteId);
    return save();
  }

  Result<void> apply(const step::BadFile& s) {
    outcome_.bad.push_back(s);
    return {};
  }

  Result<void> apply(const step::NotSynced& s) {
    outcome_.not_synced.push_back(s);
    return {};
  }

  Result<void> apply(const step::RestoreNotebook& s) {
    logger().warn("The directory of {} is gone; not deleting its notes on the ship", s.flag);
    outcome_.restore.push_back(s.flag);
    return {};
  }

  Result<void> apply(const step::Rescan&) {
    outcome_.rescan = true;
    return {};
  }

  // ---- helpers ----

  // How long after another member's text landed here a save over it is
  // worth a word.
  static constexpr std::uint64_t kTheirsStillFresh = 300;

  // A text both sides hold now.
  void kept_base(std::string_view text) {
    if (options_.versions) options_.versions->keep_base(text, content_hash(text));
  }

  // The ship's text this push replaced or deleted there: the record's base.
  void kept(const std::string& flag, const NoteSync& r, Origin origin) {
    if (!options_.versions) return;
    options_.versions->keep_known(
        {.flag = flag, .note_id = r.noteId, .path = r.localPath, .title = r.title}, origin,
        r.contentHash, wall_seconds());
  }

  Result<void> send(const json::Json& action) {
    if (auto sent = door_.poke(action); !sent) {
      return std::unexpected(LocalSyncError::from_channel(std::move(sent.error())));
    }
    outcome_.sent.push_back(actions::name_of(action));
    return {};
  }

  static LocalSyncError read_failed(const urbit::UrbitError& e) {
    return LocalSyncError::from_channel(urbit::ChannelError::transport(e.display()));
  }

  static bool refused(const LocalSyncError& e) {
    return e.kind == LocalSyncError::Kind::Channel &&
           e.channel.kind == urbit::ChannelError::Kind::PokeRefused;
  }

  Result<void> save() {
    if (options_.state_changed) {
      options_.state_changed();
      return {};
    }
    PosixDisk below(sync_dir_);
    if (auto saved = state_.save(options_.disk ? *options_.disk : below, sync_dir_); !saved) {
      return std::unexpected(LocalSyncError::from_io(std::move(saved.error())));
    }
    return {};
  }

  runtime::Clock& clock() const {
    return options_.clock ? *options_.clock : runtime::system_clock();
  }
  std::uint64_t wall_seconds() const { return clock().wall_seconds(); }

  NotebookSync* notebook(const std::string& flag) {
    const auto it = state_.notebooks.find(flag);
    return it == state_.notebooks.end() ? nullptr : &it->second;
  }

  const NoteSync* note(const std::string& flag, std::uint64_t id) {
    const NotebookSync* nb = notebook(flag);
    if (!nb) return nullptr;
    const auto it = nb->notes.find(id);
    return it == nb->notes.end() ? nullptr : &it->second;
  }

  bool recorded_note(std::uint64_t id) const {
    return std::ranges::any_of(state_.notebooks,
                               [&](const auto& kv) { return kv.second.notes.contains(id); });
  }

  // The note a create just made, read back once: the poke's answer comes
  // after the agent took it, so the read sees it. A failed read is an error
  // (the change is tried again later, without the records' lock, and
  // `made_before` then takes the note over); nothing found is no error.
  Result<std::optional<urbit::Note>> find_note(const std::string& flag, const std::string& title,
                                               std::uint64_t folder_id, const std::string& text) {
    auto notes = door_.notes(flag);
    if (!notes) return std::unexpected(read_failed(notes.error()));
    std::optional<urbit::Note> best;
    for (auto& n : *notes) {
      if (n.title == title && n.folderId == folder_id && n.bodyMd == text && !recorded_note(n.id) &&
          (!best || n.id > best->id)) {
        best = std::move(n);
      }
    }
    if (best) logger().debug("Found created note with real ID {}", best->id);
    return best;
  }

  // The note an earlier attempt made whose answer was lost; nothing when
  // there is none. A failed read is an error: the create waits for a read,
  // or it could make the note twice.
  Result<std::optional<urbit::Note>> made_before(const std::string& flag, const std::string& title,
                                                 std::uint64_t folder_id, const std::string& text,
                                                 std::string_view rel) {
    auto ship = reads_->view(door_, flag, /*with_folders=*/false);
    if (!ship) return std::unexpected(read_failed(ship.error()));
    const auto sent_from_here = [&](const urbit::Note& n) {
      return options_.sent && options_.sent->created_from(flag, content_hash(n.bodyMd)) == rel;
    };
    for (const auto& n : (*ship)->notes) {
      if (n.title == title && n.folderId == folder_id && (n.bodyMd == text || sent_from_here(n)) &&
          !recorded_note(n.id)) {
        logger().debug("Taking over note {} ({}), made by an earlier attempt", n.id, title);
        return n;
      }
    }
    return std::nullopt;
  }

  // The same for a folder.
  Result<std::optional<urbit::Folder>> made_before(const std::string& flag, const NotebookSync& nb,
                                                   const std::string& name,
                                                   std::optional<std::uint64_t> parent) {
    auto folders = door_.folders(flag);
    if (!folders) return std::unexpected(read_failed(folders.error()));
    return newest_unrecorded(*folders, nb, name, parent);
  }

  // The newest folder with this name under this parent (the notebook's root
  // when none) that no record holds.
  static std::optional<urbit::Folder> newest_unrecorded(std::vector<urbit::Folder>& folders,
                                                        const NotebookSync& nb,
                                                        const std::string& name,
                                                        std::optional<std::uint64_t> parent) {
    std::optional<std::uint64_t> parent_id = parent;
    if (!parent_id) {
      for (const auto& f : folders) {
        if (!f.parentFolderId) parent_id = f.id;
      }
    }
    std::optional<urbit::Folder> best;
    for (auto& f : folders) {
      if (f.name == name && f.parentFolderId == parent_id && !nb.folders.contains(f.id) &&
          (!best || f.id > best->id)) {
        best = std::move(f);
      }
    }
    return best;
  }

  bool on_ship_note(const std::string& flag, std::uint64_t id) {
    auto notes = door_.notes(flag);
    return !notes || std::ranges::any_of(*notes, [&](const auto& n) { return n.id == id; });
  }

  bool on_ship_folder(const std::string& flag, std::uint64_t id) {
    auto folders = door_.folders(flag);
    return !folders || std::ranges::any_of(*folders, [&](const auto& f) { return f.id == id; });
  }

  const stdfs::path& sync_dir_;
  SyncState& state_;
  ShipDoor& door_;
  const PushOptions& options_;
  std::shared_ptr<ShipReads> reads_;
  PushOutcome outcome_;
};

// What the disk tells of a note that moved while the hints lost track of
// it: an untracked file holding a missing note's text, or a rename from an
// untracked note path while notes of that notebook are missing.
void moved_facts(Disk& disk, const LocalChange& change, const stdfs::path& sync_dir,
                 const SyncState& state, ChangeFacts& facts) {
  const auto rel = rel_path::relative_text(change.path, sync_dir);
  const auto from = change.from ? rel_path::relative_text(*change.from, sync_dir) : std::nullopt;
  if (!rel) return;
  if (facts.at.kind == DiskEntry::Kind::Dir) {
    const auto from_at = from ? locate(*from, state) : std::nullopt;
    if (from && facts.at_from.kind == DiskEntry::Kind::Absent &&
        !(from_at && from_at->notebook->folder_at(from_at->inner))) {
      facts.moved_from = folder_moved_here(disk, *rel, state, sync_dir);
    }
    return;
  }
  if (facts.at.kind != DiskEntry::Kind::File || facts.at.problem) return;
  if (state.find_note_by_path(*rel) || (from && state.find_note_by_path(*from))) return;
  facts.moved_from = moved_here(disk, *rel, facts.at.digest, state, sync_dir);
  if (facts.moved_from || !from || facts.at_from.kind != DiskEntry::Kind::Absent ||
      !is_note_path(*from, state)) {
    return;
  }
  facts.notes_lost = notes_gone(disk, sync_dir, *locate(*from, state)->notebook) > 0;
}

}  // namespace

std::expected<PushOutcome, LocalSyncError> push_steps(const std::vector<Step>& steps,
                                                      const stdfs::path& sync_dir, SyncState& state,
                                                      ShipDoor& door, const PushOptions& options) {
  return Pusher(sync_dir, state, door, options).run(steps);
}

std::expected<PushOutcome, LocalSyncError> push_local_change(const LocalChange& change,
                                                             const stdfs::path& sync_dir,
                                                             SyncState& state, ShipDoor& door,
                                                             const PushOptions& options) {
  PosixDisk below(sync_dir);
  Disk& disk = options.disk ? *options.disk : below;
  ChangeFacts facts{.at = change.rescan ? DiskEntry::dir() : probe(disk, change.path),
                    .at_from = change.from ? probe(disk, *change.from) : DiskEntry::absent()};
  if (!change.rescan && !change.from && facts.at.kind == DiskEntry::Kind::Dir) {
    if (const auto rel = rel_path::relative_text(change.path, sync_dir)) {
      facts.lost_below = lost_below(disk, *rel, state, sync_dir);
    }
  }
  facts.notebooks_missing = notebooks_missing(change, sync_dir, state, [&](std::string_view dir) {
    const auto found = disk.status(sync_dir / dir);
    return found && found->kind == Entry::Kind::Directory;
  });
  if (!change.rescan) moved_facts(disk, change, sync_dir, state, facts);
  auto steps = resolve(change, facts, state, sync_dir);
  if (!steps) return std::unexpected(std::move(steps.error()));
  if (options.selected) {
    std::erase_if(*steps, [&](const Step& s) {
      const std::string_view flag = notebook_of(s);
      return !flag.empty() && !options.selected(flag);
    });
  }
  std::vector<std::string> held;
  if (options.may_delete) {
    std::erase_if(*steps, [&](const Step& s) {
      if (!std::holds_alternative<step::DeleteNote>(s) &&
          !std::holds_alternative<step::DeleteFolder>(s)) {
        return false;
      }
      const std::string flag(notebook_of(s));
      if (std::ranges::find(held, flag) != held.end()) return true;
      if (options.may_delete(flag)) return false;
      held.push_back(flag);
      return true;
    });
  }
  auto outcome = push_steps(*steps, sync_dir, state, door, options);
  if (outcome) outcome->held = std::move(held);
  return outcome;
}

}  // namespace tandrel::sync
