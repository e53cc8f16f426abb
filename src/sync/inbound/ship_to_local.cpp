/*
 * Carries out one ship event on disk and in the notebook's records, and returns the paths it
 * touched. apply_event finds the notebook and builds an Applier, whose overload for the event's
 * type works on the disk first and changes the record only once that succeeded, so a refused event
 * finds its old record when tried again. Note records hold paths that begin with the notebook's
 * directory, folder records hold paths below it, and an empty folder path marks the root folder.
 * Texts agreed with the ship are kept as bases, which later updates need to merge a local edit.
 */
#include "sync/inbound/ship_to_local.hpp"

#include <fmt/format.h>

#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "sync/core/path_mapper.hpp"
#include "sync/core/rel_path.hpp"
#include "sync/disk/files.hpp"
#include "sync/store/text_merge.hpp"
#include "sync/write/note_writer.hpp"
#include "sync/write/placement.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
using Paths = std::vector<stdfs::path>;
template <class T>
using Result = std::expected<T, IoError>;
using rel_path::join;

spdlog::logger& logger() { return log::get("tandrel::sync::inbound"); }

}  // namespace

// The cap counts MiB and 0 means no cap. With a cap of 2 the limit is 2 << 20 = 2097152 bytes: a
// text of exactly that size passes, one byte more is over.
bool over_note_cap(const Disk& disk, std::size_t size) {
  const std::uint64_t cap = disk.note_cap_mib();
  return cap > 0 && size > (cap << 20);
}

// The check and its warning in one step. Callers answer true with a plain success and leave the
// record alone, so the event counts as handled and the record still names the older revision.
bool refused_as_too_large(const ApplyContext& ctx, std::string_view flag, std::string_view rel,
                          std::size_t size) {
  if (!over_note_cap(ctx.disk, size)) return false;
  tell_too_large(flag, rel, ctx.disk.note_cap_mib());
  return true;
}

void tell_too_large(std::string_view flag, std::string_view rel, std::uint64_t cap_mib) {
  logger().warn("Not synced: {} {} from the ship is larger than {} MiB", flag, rel, cap_mib);
}

namespace {

// Serves a single event: run moves paths_ out at the end. It keeps references to the context and
// the notebook's records, so both must outlive it.
class Applier {
 public:
  Applier(const ApplyContext& ctx, std::string_view flag, SyncState& state, NotebookSync& nb)
      : ctx_(ctx), flag_(flag), nb_(nb), place_(ctx.disk, ctx.sync_dir, ctx.names, state, paths_) {}

  // Writes the note's text to a file of its own without adding a record. The nullptr says that no
  // recorded note stands behind the text, and the path returned is the one placement chose, which
  // need not end in the title's name.
  Result<stdfs::path> keep_as_new(const urbit::Note& note) {
    if (!rel_path::safe_component(nb_.localDir)) {
      return std::unexpected(IoError::invalid_data(
          fmt::format("unsafe notebook directory `{}` in sync state", nb_.localDir)));
    }
    auto dir_rel = folder_dir(note.folderId);
    if (!dir_rel) return std::unexpected(dir_rel.error());
    auto placed = place_.place_new_note(
        *dir_rel, fmt::format("{}.md", sanitize_filename(note.title)), note.bodyMd, nullptr);
    if (!placed) return std::unexpected(placed.error());
    return ctx_.sync_dir / *placed;
  }

  Result<Paths> run(const urbit::Event& event) {
    // Disk paths are built on localDir, which comes from the saved state. It must be a single
    // plain name, or a join could lead out of the sync directory, so this is checked before an
    // overload runs.
    if (!rel_path::safe_component(nb_.localDir)) {
      return std::unexpected(IoError::invalid_data(
          fmt::format("unsafe notebook directory `{}` in sync state", nb_.localDir)));
    }
    // The overload is picked by the event's type at compile time: an event type added to the
    // variant does not build until it has an apply here.
    auto done = std::visit([this](const auto& e) { return apply(e); }, event);
    if (!done) return std::unexpected(done.error());
    return std::move(paths_);
  }

 private:
  // Nothing on disk for these.
  Result<void> apply(const urbit::event::NotebookCreated&) { return {}; }
  Result<void> apply(const urbit::event::MemberJoined&) { return {}; }
  Result<void> apply(const urbit::event::MemberLeft&) { return {}; }

  Result<void> apply(const urbit::event::NotebookRenamed& e) {
    // A copy, because localDir is overwritten below while the rebase still needs the old name.
    const std::string old_dir = nb_.localDir;
    std::string new_dir = sanitize_filename(e.title);
    // When the new title gives the same directory name nothing moves and only the title changes.
    // Otherwise the name that move returns is recorded, as it may differ from the one asked for.
    if (new_dir != old_dir) {
      auto moved = place_.move(old_dir, "", new_dir, Own{.prefix = old_dir}, false);
      if (!moved) return std::unexpected(moved.error());
      new_dir = std::move(*moved);
    }
    // Only note paths carry the notebook's directory: going from Work to Plans, Work/Ideas/a.md
    // becomes Plans/Ideas/a.md, while the folder's own path stays Ideas.
    nb_.notes.rebase(old_dir, new_dir);
    nb_.title = e.title;
    nb_.localDir = new_dir;
    logger().debug("Renamed notebook to: {}", e.title);
    return {};
  }

  Result<void> apply(const urbit::event::FolderCreated& e) {
    const urbit::Folder& f = e.folder;
    std::string rel;
    // The root folder gets no directory of its own. Its rel stays empty, and that empty path is
    // what the rename, move and deletion of a folder test for later.
    if (!is_root_folder(f)) {
      std::string parent_rel;
      // A folder that names itself as its parent counts as having none. find would give end() both
      // for no parent and for an unknown one, so has_parent keeps the two cases apart below.
      const bool has_parent = f.parentFolderId && *f.parentFolderId != f.id;
      const auto parent = has_parent ? nb_.folders.find(*f.parentFolderId) : nb_.folders.end();
      if (parent != nb_.folders.end()) {
        parent_rel = parent->second.localPath;
      } else if (has_parent) {
        // Unknown parent: whatever of its chain the records know.
        parent_rel = folder_path(*f.parentFolderId, records_as_folders());
      }
      rel = join(parent_rel, sanitize_filename(f.name));
      // full is called here for its error alone. The check comes before placement, so a bad path
      // makes no directory.
      if (!rel_path::safe_relative(rel)) return std::unexpected(full(rel).error());
      const auto self = nb_.folders.find(f.id);
      // The directory this folder's record already names, or empty for a folder not seen before.
      // Placement is told of it because the event may be a repeat, whose directory is the folder's
      // own and not a stranger's.
      const std::string own =
          self == nb_.folders.end() ? std::string() : join(nb_.localDir, self->second.localPath);
      auto placed =
          place_.place_new_directory(join(nb_.localDir, parent_rel), rel_path::leaf_of(rel), own);
      if (!placed) return std::unexpected(placed.error());
      rel = in_notebook(*placed);
    }
    // A repeated event replaces the record. The name is stored as the ship gave it, while
    // localPath follows the directory as placed, so the two can differ.
    nb_.folders.insert_or_assign(f.id, FolderSync{.folderId = f.id,
                                                  .name = f.name,
                                                  .parentFolderId = f.parentFolderId,
                                                  .localPath = rel});
    logger().debug("Created folder: {}", f.name);
    return {};
  }

  // An unknown folder is passed over as a success. The parent is read from the recorded path and
  // not from parentFolderId, so the directory stays beside its present neighbours.
  Result<void> apply(const urbit::event::FolderRenamed& e) {
    const auto it = nb_.folders.find(e.folderId);
    if (it == nb_.folders.end()) return {};
    FolderSync& r = it->second;
    if (r.localPath.empty()) return ignore_root("rename");
    const std::string parent_rel(rel_path::parent_of(r.localPath));
    auto new_rel = move_folder(r, parent_rel, sanitize_filename(e.name), false);
    if (!new_rel) return std::unexpected(new_rel.error());
    r.name = e.name;
    r.localPath = *new_rel;
    logger().debug("Renamed folder to: {}", e.name);
    return {};
  }

  Result<void> apply(const urbit::event::FolderMoved& e) {
    const auto it = nb_.folders.find(e.folderId);
    if (it == nb_.folders.end()) return {};
    FolderSync& r = it->second;
    if (r.localPath.empty()) return ignore_root("move");
    std::string parent_rel;
    const auto parent = nb_.folders.find(e.newParentFolderId);
    // A parent without a record leaves parent_rel empty, which means the top of the notebook. The
    // parent's id is still recorded as the ship sent it.
    if (parent != nb_.folders.end()) parent_rel = parent->second.localPath;
    // A directory cannot go below itself: with the folder at A and the new parent at A/B the move
    // is ignored, and the records keep the old parent.
    if (e.newParentFolderId == r.folderId || rel_path::at_or_below(parent_rel, r.localPath)) {
      logger().warn("Ignoring move of folder {} into itself", r.name);
      return {};
    }
    // The leaf is made from the recorded name and not from the present directory name, so a
    // variant taken to avoid a clash in the old parent is not carried along. The parent's
    // directory may be made if it is not there.
    auto new_rel = move_folder(r, parent_rel, sanitize_filename(r.name), true);
    if (!new_rel) return std::unexpected(new_rel.error());
    r.parentFolderId = e.newParentFolderId;
    r.localPath = *new_rel;
    logger().debug("Moved folder {}", r.name);
    return {};
  }

  Result<void> apply(const urbit::event::FolderDeleted& e) {
    const auto it = nb_.folders.find(e.folderId);
    if (it == nb_.folders.end()) return {};
    if (it->second.localPath.empty()) return ignore_root("deletion");
    auto abs = full(it->second.localPath);
    if (!abs) return std::unexpected(abs.error());
    // Copied because the record is erased before the last message uses the name.
    const std::string name = it->second.name;
    // Removes only an empty directory, so nothing inside can be lost.
    if (auto removed = ctx_.disk.remove_directory(*abs)) {
      paths_.push_back(*abs);
    } else if (removed.error().is_not_empty()) {
      logger().warn("Folder {} not empty, leaving on disk", name);
    }
    // The ship no longer has the folder, so the record goes even when a directory that is not
    // empty stays on disk.
    nb_.folders.erase(it);
    logger().debug("Deleted folder: {}", name);
    return {};
  }

  Result<void> apply(const urbit::event::NoteCreated& e) {
    const urbit::Note& note = e.note;
    const auto existing = nb_.notes.find(note.id);
    // Tested before hashing or touching the disk. The path worked out here serves only the
    // warning: the recorded one if there is one, else the folder and title, with the notebook's
    // directory standing in when the folder's path is unusable.
    if (over_note_cap(ctx_.disk, note.bodyMd.size())) {
      std::string where = existing != nb_.notes.end() ? existing->second.localPath : std::string();
      if (where.empty()) {
        auto dir_rel = folder_dir(note.folderId);
        where = join(dir_rel ? *dir_rel : nb_.localDir,
                     fmt::format("{}.md", sanitize_filename(note.title)));
      }
      if (refused_as_too_large(ctx_, flag_, where, note.bodyMd.size())) return {};
    }
    const std::string hash = content_hash(note.bodyMd);
    std::string rel;
    if (existing != nb_.notes.end() && rel_path::safe_relative(existing->second.localPath) &&
        files::is_file(ctx_.disk, ctx_.sync_dir / existing->second.localPath)) {
      // The note already has its file here (the echo of a note created
      // locally, or a repeat): keep the file where it is.
      rel = existing->second.localPath;
      const stdfs::path abs = ctx_.sync_dir / rel;
      auto text = files::read_text(ctx_.disk, abs);
      if (!text) return std::unexpected(text.error());
      // Equal digests mean the file already holds the ship's text, so it is not rewritten.
      // Otherwise the recorded digest goes along with the new one, to tell a file still at the
      // agreed text from one edited since.
      if (content_hash(*text) != hash) {
        auto replaced = replace_note_text(
            ctx_.disk, abs, note.bodyMd, existing->second.contentHash, hash, existing->second.title,
            paths_, ctx_.keeper(flag_, existing->second, Origin::ShipReplaced));
        if (!replaced) return replaced;
      }
    } else {
      auto dir_rel = folder_dir(note.folderId);
      if (!dir_rel) return std::unexpected(dir_rel.error());
      const NoteSync* self = existing == nb_.notes.end() ? nullptr : &existing->second;
      const std::string name = fmt::format("{}.md", sanitize_filename(note.title));
      // Asked before placing: if the answer to our own creation was lost, the untracked file is
      // this very note, and placing it would make a second copy.
      if (auto ours = sent_from(*dir_rel, name, hash)) {
        rel = std::move(*ours);  // the file holds it, or a later save of ours
      } else {
        auto placed = place_.place_new_note(*dir_rel, name, note.bodyMd, self);
        if (!placed) return std::unexpected(placed.error());
        rel = std::move(*placed);
      }
    }
    // The digest is that of the ship's text and not of the file. When sent_from found a file saved
    // again since, the difference shows up as a local change. The base is kept under the same
    // digest, where merger looks it up.
    nb_.notes.put(agreed_record(note, hash, rel, ctx_.now));
    if (ctx_.versions) ctx_.versions->keep_base(note.bodyMd, hash);
    logger().debug("Created note: {}", note.title);
    return {};
  }

  // Only the title and path change; revision and text digest stay. The title is recorded as sent
  // even where the file name had to be cleaned or varied.
  Result<void> apply(const urbit::event::NoteRenamed& e) {
    const auto it = nb_.notes.find(e.noteId);
    if (it == nb_.notes.end()) return {};
    const NoteSync& r = it->second;
    auto new_rel =
        place_.move(r.localPath, rel_path::parent_of(r.localPath),
                    fmt::format("{}.md", sanitize_filename(e.title)), Own{.note = &r}, false);
    if (!new_rel) return std::unexpected(new_rel.error());
    nb_.notes.change(e.noteId, [&](NoteSync& n) {
      n.title = e.title;
      n.localPath = *new_rel;
    });
    logger().debug("Renamed note to: {}", e.title);
    return {};
  }

  Result<void> apply(const urbit::event::NoteMoved& e) {
    const auto it = nb_.notes.find(e.noteId);
    if (it == nb_.notes.end()) return {};
    const NoteSync& r = it->second;
    auto dir_rel = folder_dir(e.folderId);
    if (!dir_rel) return std::unexpected(dir_rel.error());
    // Unlike a folder move this keeps the present file name, so a variant chosen earlier stays. An
    // unknown target folder resolves to the notebook's directory, but the ship's folder id is
    // recorded all the same.
    auto new_rel =
        place_.move(r.localPath, *dir_rel, rel_path::leaf_of(r.localPath), Own{.note = &r}, true);
    if (!new_rel) return std::unexpected(new_rel.error());
    nb_.notes.change(e.noteId, [&](NoteSync& n) {
      n.folderId = e.folderId;
      n.localPath = *new_rel;
    });
    logger().debug("Moved note {} to folder {}", r.title, e.folderId);
    return {};
  }

  Result<void> apply(const urbit::event::NoteDeleted& e) {
    const auto it = nb_.notes.find(e.noteId);
    if (it == nb_.notes.end()) return {};
    const NoteSync& r = it->second;
    auto abs = rel_path::below(ctx_.sync_dir, r.localPath);
    if (!abs) return std::unexpected(abs.error());
    // The recorded digest decides: a file that holds other text is kept and reported as
    // KeptEdited. An error returns before the erase, so the record is still there for another try.
    auto removed = remove_note_file(ctx_.disk, *abs, r.contentHash, paths_,
                                    ctx_.keeper(flag_, r, Origin::ShipDeleted));
    if (!removed) return std::unexpected(removed.error());
    if (*removed == Removal::KeptEdited) {
      // Edits not yet sent outweigh the deletion: the file stays and,
      // untracked now, is offered to the ship as a new note.
      logger().warn("Note {} was deleted on the ship but has local edits, keeping {}", r.title,
                    r.localPath);
    }
    // r refers into the record erased next, so the title is copied first.
    const std::string title = r.title;
    nb_.notes.erase(it);
    logger().debug("Deleted note: {}", title);
    return {};
  }

  Result<void> apply(const urbit::event::NoteUpdated& e) {
    const urbit::Note& note = e.note;
    const auto it = nb_.notes.find(note.id);
    if (it == nb_.notes.end()) return {};
    const NoteSync& r = it->second;
    if (refused_as_too_large(ctx_, flag_, r.localPath, note.bodyMd.size())) return {};
    const std::string hash = content_hash(note.bodyMd);
    // With revision 7 recorded: 6 is ignored whatever its text, 7 with the same text is a replay,
    // 7 with other text is written, and 8 goes on even with the same text, so that the new
    // revision gets recorded.
    if (note.revision <= r.revision && (hash == r.contentHash || note.revision < r.revision)) {
      // A replay after a reconnect, or an older revision arriving late.
      if (hash != r.contentHash) {
        logger().debug("Ignoring revision {} of note {}: revision {} is recorded", note.revision,
                       r.title, r.revision);
      }
      return {};
    }
    auto abs = rel_path::below(ctx_.sync_dir, r.localPath);
    if (!abs) return std::unexpected(abs.error());
    // The folder's directory may be gone (removed or renamed by the user):
    // the note's text still has a place to go.
    if (auto made = ctx_.disk.create_directories(abs->parent_path()); !made) {
      return std::unexpected(made.error());
    }
    // The only place that hands over a merger: a file edited since the recorded text can be joined
    // with the ship's text here instead of just being replaced.
    if (auto replaced = replace_note_text(
            ctx_.disk, *abs, note.bodyMd, r.contentHash, hash, r.title, paths_,
            ctx_.keeper(flag_, r, Origin::ShipReplaced), ctx_.merger(flag_, r, note));
        !replaced) {
      return replaced;
    }
    // After a merge the digest is still that of the ship's text, so the merged file counts as a
    // local change. Title and folder are left alone, since renames and moves arrive as events of
    // their own.
    nb_.notes.change(note.id, [&](NoteSync& n) {
      n.revision = note.revision;
      n.contentHash = hash;
      n.lastSyncedAt = ctx_.now;
    });
    if (ctx_.versions) ctx_.versions->keep_base(note.bodyMd, hash);
    logger().debug("Updated note: {} (rev {})", note.title, note.revision);
    return {};
  }

  // ---- helpers ----

  Result<void> ignore_root(std::string_view what) {
    // The root folder has no directory apart from the notebook's, which only a rename of the
    // notebook moves. Answering success keeps the event from being taken for a disk failure.
    logger().warn("Ignoring {} of the root folder of {}", what, flag_);
    return {};
  }

  // A path relative to the notebook directory, as an absolute path.
  Result<stdfs::path> full(std::string_view rel) const {
    return rel_path::below(ctx_.sync_dir, join(nb_.localDir, rel));
  }

  // A path relative to the sync directory, relative to the notebook directory.
  std::string in_notebook(std::string_view rel) const {
    // With localDir Work, Work/Ideas/Old gives Ideas/Old: the 4 letters and the slash are cut. rel
    // must be the notebook's directory or lie below it, as this is not checked.
    return rel == nb_.localDir ? std::string() : std::string(rel.substr(nb_.localDir.size() + 1));
  }

  // The directory for notes of a folder, relative to the sync directory.
  // The untracked file `dir_rel`/`name` a new note with this text was sent
  // from here, its answer lost: the ship's new note is that file's.
  std::optional<std::string> sent_from(std::string_view dir_rel, std::string_view name,
                                       std::string_view hash) {
    if (!ctx_.sent) return std::nullopt;
    const std::string rel(ctx_.sent->created_from(flag_, hash));
    // The file is claimed only while it sits exactly where the ship's note would go, no recorded
    // note owns it and it still exists. One renamed since does not match, and the note is placed
    // as a new file.
    if (rel.empty() || rel != join(dir_rel, name) || nb_.notes.find_by_path(rel) ||
        !files::is_file(ctx_.disk, ctx_.sync_dir / rel)) {
      return std::nullopt;
    }
    // Forgotten once claimed, so that a second note with the same text cannot claim the same file.
    // rel is a copy of its own and outlives the entry.
    ctx_.sent->forget_created(flag_, rel);
    logger().info("{} is the note sent from here whose answer was lost", rel);
    return rel;
  }

  // Gives a path only and makes no directory. The root folder and an unknown folder both resolve
  // to the notebook's directory, so a note whose folder has not been recorded still has a place.
  Result<std::string> folder_dir(std::uint64_t folder_id) const {
    const auto folder = nb_.folders.find(folder_id);
    if (folder == nb_.folders.end() || folder->second.localPath.empty()) return nb_.localDir;
    if (!rel_path::safe_relative(folder->second.localPath))
      return std::unexpected(full(folder->second.localPath).error());
    return join(nb_.localDir, folder->second.localPath);
  }

  // Gives folder_path names and parent ids without the recorded paths, so a path built from this
  // table follows the names on the ship and may differ from the directories on disk.
  FolderTable records_as_folders() const {
    FolderTable table;
    for (const auto& [id, r] : nb_.folders) {
      table.emplace(id,
                    urbit::Folder{.id = id, .name = r.name, .parentFolderId = r.parentFolderId});
    }
    return table;
  }

  // Renames or moves a folder's directory to parent_rel/leaf (or a free
  // variant) and carries the records below it along; returns its new path
  // relative to the notebook directory.
  Result<std::string> move_folder(const FolderSync& r, std::string_view parent_rel,
                                  std::string_view leaf, bool make_parent) {
    // An empty parent is the notebook's own directory and needs no check.
    if (!parent_rel.empty() && !rel_path::safe_relative(parent_rel))
      return std::unexpected(full(parent_rel).error());
    // Only the error matters here: the recorded path must be usable before placement, which takes
    // paths relative to the sync directory, is asked to move it.
    auto old_abs = full(r.localPath);
    if (!old_abs) return std::unexpected(old_abs.error());
    const std::string old_full = join(nb_.localDir, r.localPath);
    auto new_full = place_.move(old_full, join(nb_.localDir, parent_rel), leaf,
                                Own{.prefix = old_full}, make_parent);
    if (!new_full) return std::unexpected(new_full.error());
    std::string new_rel = in_notebook(*new_full);
    for (auto& [id, folder] : nb_.folders) rel_path::rebase(folder.localPath, r.localPath, new_rel);
    // Note paths include the notebook's directory, so they are rebased with the full old and new
    // paths and not with the folder's short ones.
    nb_.notes.rebase(old_full, *new_full);
    return new_rel;
  }

  const ApplyContext& ctx_;
  std::string_view flag_;
  NotebookSync& nb_;
  // Must stay declared before place_: members are built in this order, and place_ is handed paths_
  // in the constructor.
  Paths paths_;
  Placement place_;
};

}  // namespace

// Without a version store the keeper is empty. Otherwise it is given the note's identity as
// recorded before the change, so a kept text is filed under the path and title it had.
TextKeeper ApplyContext::keeper(std::string_view flag, const NoteSync& record,
                                Origin origin) const {
  if (!versions) return {};
  return versions->keeper({.flag = std::string(flag),
                           .note_id = record.noteId,
                           .path = record.localPath,
                           .title = record.title},
                          origin, now);
}

// For a file Plan.md this gives "Merged your edit of Plan.md with the ship's"; with a known author
// the ending is that name followed by 's.
std::string merged_line(const Merge& merge) {
  return fmt::format("Merged your edit of {} with {}", merge.path.filename().string(),
                     merge.by.empty() ? std::string("the ship's") : merge.by + "'s");
}

TextMerger ApplyContext::merger(std::string_view flag, const NoteSync& record,
                                const urbit::Note& note) const {
  // Needs both the store, which holds the base, and the list that tells of merges. Lacking either,
  // the merger is empty.
  if (!versions || !merged) return {};
  // The flag and record are copied, but the context and note are only referred to, so the merger
  // must be used while both still exist. An answer of nullopt means that nothing was merged.
  return [this, flag = std::string(flag), record,
          &note](std::string_view found) -> std::optional<std::string> {
    // Never merged without the base both sides started from.
    const auto base = versions->text(record.contentHash);
    if (!base) {
      logger().info("Not merging {}: the text both sides started from is not kept", record.title);
      return std::nullopt;
    }
    auto merge = merge_texts({.base = *base, .local = found, .ship = note.bodyMd});
    if (merge.outcome == MergeOutcome::Overlap) {
      logger().info("Not merging {}: both sides changed the same lines", record.title);
    }
    if (merge.outcome == MergeOutcome::Refused) {
      logger().info("Not merging {}: {}", record.title, merge.refusal.display());
    }
    if (merge.outcome != MergeOutcome::Merged) return std::nullopt;
    // The user's own text is put in the store before the merged one is handed back to take its
    // place in the file.
    versions->keep(
        {.flag = flag, .note_id = record.noteId, .path = record.localPath, .title = record.title},
        Origin::Merged, found, now);
    merged->push_back(
        {.path = sync_dir / record.localPath, .title = record.title, .by = note.updatedBy});
    logger().debug("Merged the edit of {} with the ship's revision {}", record.localPath,
                   note.revision);
    return std::move(merge.text);
  };
}

// Records the state in which both sides agree. The caller supplies the digest of the note's text
// and a path relative to the sync directory; neither is checked here.
NoteSync agreed_record(const urbit::Note& note, std::string hash, std::string local_path,
                       std::uint64_t now) {
  return NoteSync{.noteId = note.id,
                  .title = note.title,
                  .folderId = note.folderId,
                  .revision = note.revision,
                  .contentHash = std::move(hash),
                  .localPath = std::move(local_path),
                  .lastSyncedAt = now};
}

std::expected<std::vector<std::filesystem::path>, SyncError> apply_event(const ApplyContext& ctx,
                                                                         const urbit::Event& event,
                                                                         std::string_view flag,
                                                                         SyncState& state) {
  const auto nb = state.notebooks.find(std::string(flag));
  // An event for a notebook without a record is a success with no paths, so the caller does not
  // take it for a disk failure.
  if (nb == state.notebooks.end()) {
    logger().warn("Received event for unknown notebook {}", flag);
    return std::vector<std::filesystem::path>{};
  }
  auto paths = Applier(ctx, flag, state, nb->second).run(event);
  if (!paths) return std::unexpected(SyncError::from_io(std::move(paths.error())));
  // A caller that saves later also says when both sides agree.
  if (!ctx.save_state) return std::move(*paths);
  state.last_sync = ctx.now;
  if (ctx.versions) ctx.versions->keep_bases(state, ctx.disk, ctx.sync_dir, ctx.now);
  // By now the files and the records in memory have changed, so an error here means that only the
  // saved state lags behind.
  if (auto saved = state.save(ctx.disk, ctx.sync_dir); !saved) {
    return std::unexpected(SyncError::from_io(std::move(saved.error())));
  }
  return std::move(*paths);
}

std::expected<std::filesystem::path, SyncError> keep_as_new_note(const ApplyContext& ctx,
                                                                 const urbit::Note& note,
                                                                 std::string_view flag,
                                                                 SyncState& state) {
  const auto nb = state.notebooks.find(std::string(flag));
  // An error here, unlike in apply_event: the text was not kept anywhere, and the caller must not
  // believe it was.
  if (nb == state.notebooks.end()) {
    return std::unexpected(SyncError::from_io(IoError::other(fmt::format("no notebook {}", flag))));
  }
  auto kept = Applier(ctx, flag, state, nb->second).keep_as_new(note);
  if (!kept) return std::unexpected(SyncError::from_io(std::move(kept.error())));
  logger().info("Kept note {} as a new file: {}", note.title, kept->string());
  return std::move(*kept);
}

// For a single event without a context at hand: it opens the disk, probes the name rules and reads
// the clock on each call. With many events, one context can be built and passed to the other
// overload.
std::expected<std::vector<std::filesystem::path>, SyncError> apply_event(
    const urbit::Event& event, std::string_view flag, const std::filesystem::path& sync_dir,
    SyncState& state) {
  PosixDisk disk(sync_dir);
  const ApplyContext ctx{.disk = disk,
                         .sync_dir = sync_dir,
                         .names = NameRules::probe(disk, sync_dir),
                         .now = runtime::system_clock().wall_seconds()};
  return apply_event(ctx, event, flag, state);
}

}  // namespace tandrel::sync
