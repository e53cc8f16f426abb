// The sync loop's part in held deletions: counting what a deletion would
// remove, holding it, and carrying out the user's decision. What is held
// lives in the guard (delete_guard.hpp); this is where the loop acts on it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fmt/std.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "fs/path_order.hpp"
#include "runtime/log.hpp"
#include "sync/core/content.hpp"
#include "sync/core/rel_path.hpp"
#include "sync/deletions/held_file.hpp"
#include "sync/disk/files.hpp"
#include "sync/loop/sync_loop.hpp"
#include "sync/outbound/local_scan.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;

spdlog::logger& logger() { return log::get("tandrel::sync::loop"); }

std::string_view plural(std::size_t n) { return n == 1 ? "" : "s"; }

// "Plan, Ideas, Log and 4 more": the notes a hold lists as gone already.
std::string titles_of(const std::vector<GoneNote>& notes) {
  constexpr std::size_t kNamed = 5;
  std::vector<std::string_view> named;
  for (std::size_t i = 0; i < notes.size() && i < kNamed; ++i) named.push_back(notes[i].title);
  std::string out = fmt::format("{}", fmt::join(named, ", "));
  if (notes.size() > kNamed) out += fmt::format(" and {} more", notes.size() - kNamed);
  return out;
}

// What confirming `asked` held local deletions did: `deleted` went to the
// ship; of the `asked`, only `missing` files were still gone.
std::string confirmed_here_text(const std::string& flag, std::size_t asked, std::size_t missing,
                                std::size_t deleted) {
  const std::size_t back = asked > missing ? asked - missing : 0;
  if (deleted == 0 && back > 0) {
    return fmt::format(
        "Deleted nothing on the ship in {}: the {} held note{} {} back in place, so nothing was "
        "deleted for them",
        flag, back, plural(back), back == 1 ? "was" : "were");
  }
  std::string out =
      fmt::format("Deleted on the ship: {} note{} of {}", deleted, plural(deleted), flag);
  if (back > 0) {
    out += fmt::format("; {} {} back in place, so nothing was deleted for {}", back,
                       back == 1 ? "was" : "were", back == 1 ? "it" : "them");
  }
  if (missing > deleted) {
    const std::size_t waiting = missing - deleted;
    out += fmt::format("; {} wait{} to be sent", waiting, waiting == 1 ? "s" : "");
  }
  return out;
}

// What turning down `asked` held local deletions did: `restored` files came
// back from the ship; of the `asked`, only `missing` were still gone.
std::string restored_here_text(const std::string& flag, std::size_t asked, std::size_t missing,
                               std::size_t restored) {
  const std::size_t back = asked > missing ? asked - missing : 0;
  std::string out =
      fmt::format("Brought back from the ship: {} note{} of {}", restored, plural(restored), flag);
  if (back > 0) {
    out += fmt::format("; {} {} back in place already", back, back == 1 ? "was" : "were");
  }
  return out;
}

// What the start says of a hold the program was stopped in: `here` notes
// removed here and `there` deleted on the ship waited for the user's word,
// `went` went before the hold; `back` of them all are notes here now.
std::string resumed_text(const std::string& flag, std::size_t here, std::size_t there,
                         std::size_t went, std::size_t back) {
  const std::size_t all = here + there + went;
  std::string out = fmt::format(
      "Deletions of {} were held for your word when tandrel stopped, so none was carried out: "
      "{} of the {} note{} {} here again",
      flag, back, all, plural(all), back == 1 ? "is" : "are");
  if (there > 0 || went > 0) out += ", and those the ship lacks go back to it as new notes";
  if (here > 0 || went > 0) out += ". To delete them, delete them again";
  return out;
}

// `text` written at `abs` as a new file, its directory made if need be; a
// name taken since gets " (restored)". Where it went.
std::expected<stdfs::path, IoError> write_back(Disk& disk, const stdfs::path& abs,
                                               std::string_view text) {
  if (auto made = disk.create_directories(abs.parent_path()); !made) {
    return std::unexpected(made.error());
  }
  auto file = files::StagedFile::stage(disk, abs.parent_path(), text);
  if (!file) return std::unexpected(file.error());
  for (int n = 1;; ++n) {
    const std::string nth = n == 2 ? std::string() : fmt::format(" {}", n - 1);
    const stdfs::path target =
        n == 1 ? abs
               : abs.parent_path() / fmt::format("{} (restored{}).md", abs.stem().string(), nth);
    auto placed = file->place_new(target);
    if (placed) return target;
    if (!placed.error().is_exists() || n > 100) return std::unexpected(placed.error());
  }
}

// The held notes of `holds` by name, for the status: removed here, deleted
// on the ship, and gone before the hold.
std::vector<HeldCount> listed(const std::vector<HeldNotes>& holds) {
  std::vector<HeldCount> out;
  for (const HeldNotes& h : holds) {
    HeldCount named{.flag = h.flag};
    for (const GoneNote& n : h.waiting) {
      (n.side == DeletionSide::Local ? named.here : named.ship).paths.push_back(n.localPath);
    }
    for (const GoneNote& n : h.went) named.before.paths.push_back(n.localPath);
    for (HeldNames* names : {&named.here, &named.ship, &named.before}) {
      std::ranges::sort(names->paths);
      names->count = names->paths.size();
    }
    out.push_back(std::move(named));
  }
  return out;
}

}  // namespace

bool SyncLoop::park_with_held(const LocalChange& change) {
  if (guard_.empty() || change.from) return false;
  const auto rel = rel_path::relative_text(change.path, sync_dir_);
  if (!rel) return false;
  for (const auto& [flag, nb] : state_->state.notebooks) {
    const NoteSync* r = guard_.holding(flag) ? nb.notes.find_by_path(*rel) : nullptr;
    if (r && guard_.park_edit(flag, r->noteId, change)) {
      // The ship has no such note now: sent as an update, it would be refused
      // again and again until the user decides.
      logger().info("{}: waiting for the decision on the held deletions in {}", *rel, flag);
      return true;
    }
  }
  return false;
}

bool SyncLoop::may_delete(std::string_view flag) {
  const auto nb = state_->state.notebooks.find(std::string(flag));
  if (guard_.holding(flag)) {
    // Removals joining the hold are counted with it, once per turn.
    if (nb != state_->state.notebooks.end() &&
        over_limit_.emplace(std::string(flag), true).second) {
      guard_.hold(std::string(flag), notes_gone(disk_, sync_dir_, nb->second),
                  nb->second.notes.size());
      persist_holds();
    }
    return false;
  }
  if (nb == state_->state.notebooks.end()) return true;
  auto counted = over_limit_.find(flag);
  std::size_t gone = 0;
  const std::size_t notes = nb->second.notes.size();
  if (counted == over_limit_.end()) {
    const std::size_t lately = window_.lately(flag, DeletionSide::Local, last_now_);
    // Too few notes to pass the limit: nothing to count.
    if (guard_.limit().can_hold(notes + lately)) gone = notes_gone(disk_, sync_dir_, nb->second);
    const bool over =
        window_.over(guard_.limit(), flag, DeletionSide::Local, gone, notes, last_now_);
    counted = over_limit_.emplace(std::string(flag), over).first;
  }
  if (confirmed_.contains(flag)) {
    if (!counted->second) confirmed_.erase(confirmed_.find(flag));
    return true;
  }
  if (!counted->second) return true;
  guard_.hold(std::string(flag), gone, notes);
  const auto [before, names] = join_went(std::string(flag), DeletionSide::Local);
  const std::string held = describe(guard_.held_in(flag));
  if (before == 0) {
    logger().warn("{}: {} of its {} notes were removed here", held, gone, notes);
    activity(fmt::format(
        "{}: {} of its {} notes were removed here. To delete them on the ship too, run `tandrel "
        "deletions --confirm`; to bring them back, `tandrel deletions --restore` (or use the page)",
        held, gone, notes));
  } else {
    logger().warn(
        "{}: {} of its {} notes were removed here one after another, {} of them deleted "
        "on the ship already",
        held, gone + before, notes + before, before);
    activity(fmt::format(
        "{}: {} of its {} notes were removed here one after another, and {} of them were deleted "
        "on the ship already ({}). To delete the rest on the ship too, run `tandrel deletions "
        "--confirm`; to bring all {} back, `tandrel deletions --restore` (or use the page)",
        held, gone + before, notes + before, before, names, gone + before));
  }
  publish_waiting();
  return false;
}

std::pair<std::size_t, std::string> SyncLoop::join_went(const std::string& flag,
                                                        DeletionSide side) {
  std::vector<GoneNote> went = window_.take(flag, side, last_now_);
  const std::size_t count = went.size();
  std::string names = titles_of(went);
  guard_.add_went(flag, std::move(went));
  persist_holds();  // before the word goes out: whoever reads it may stop the program
  return {count, std::move(names)};
}

std::optional<std::string> SyncLoop::decide(const std::string& flag, DeletionChoice choice,
                                            runtime::SteadyTime now) {
  last_now_ = now;
  over_limit_.clear();
  std::unique_lock write(state_->lock);
  auto held = guard_.release(flag);
  if (!held) return std::nullopt;
  std::string said =
      choice == DeletionChoice::Confirm ? confirm_locked(*held, now) : restore_locked(*held, now);
  for (const LocalChange& change : held->edits) push_locked(change, now, 0, 0);
  // The user's word covers the run so far; what comes next counts afresh.
  window_.forget(flag);
  logger().info("{}", said);
  activity(said);
  persist_holds();
  publish_waiting();
  changed();
  return said;
}

std::string SyncLoop::confirm_locked(const HeldDeletions& held, runtime::SteadyTime now) {
  const std::string& flag = held.flag;
  confirmed_.insert(flag);
  std::vector<std::string> parts;
  if (!held.changes.empty()) {
    const NotebookSync& nb = state_->state.notebooks.at(flag);
    // Files removed here of notes the ship deleted go with the ship's
    // deletions below: nothing of theirs waits to be sent.
    const std::size_t gone_too =
        static_cast<std::size_t>(std::ranges::count_if(held.from_ship, [&](const urbit::Event& e) {
          const auto r = nb.notes.find(std::get<urbit::event::NoteDeleted>(e).noteId);
          return r != nb.notes.end() && !files::exists(disk_, sync_dir_ / r->second.localPath);
        }));
    const std::size_t counted = held.notes - held.from_ship.size();
    const std::size_t asked = counted - std::min(counted, gone_too);
    const std::size_t gone = notes_gone(disk_, sync_dir_, nb);
    const std::size_t missing = gone - std::min(gone, gone_too);
    const std::size_t before = nb.notes.size();
    for (const LocalChange& change : held.changes) push_locked(change, now, 0, 0);
    const std::size_t deleted = before - state_->state.notebooks.at(flag).notes.size();
    parts.push_back(confirmed_here_text(flag, asked, missing, deleted));
  }
  if (!held.from_ship.empty()) {
    std::vector<stdfs::path> kept;  // edited files: they go back to the ship as new notes
    std::set<stdfs::path> dirs;     // where the deleted notes lived
    std::size_t removed = 0;
    for (const urbit::Event& e : held.from_ship) {
      const auto& notes = state_->state.notebooks.at(flag).notes;
      const auto r = notes.find(std::get<urbit::event::NoteDeleted>(e).noteId);
      if (r == notes.end()) continue;
      const stdfs::path file = sync_dir_ / r->second.localPath;
      dirs.insert(file.parent_path());
      const bool there = files::exists(disk_, file);
      // A file edited meanwhile stays, untracked: it goes as a new note.
      for (auto& left : apply_locked(e, flag, Verdict::Apply)) kept.push_back(std::move(left));
      if (there && !files::exists(disk_, file)) ++removed;
    }
    remove_emptied_directories(flag, dirs);
    for (const auto& path : kept) push_locked(LocalChange::at(path), now, 0, 0);
    std::string part = fmt::format("Deleted here: {} note{} of {}", removed, plural(removed), flag);
    if (!kept.empty()) {
      part += fmt::format("; {} edited here {} kept and go{} back to the ship as new note{}",
                          kept.size(), kept.size() == 1 ? "is" : "are",
                          kept.size() == 1 ? "es" : "", plural(kept.size()));
    }
    parts.push_back(std::move(part));
  }
  return fmt::format("{}", fmt::join(parts, ". "));
}

std::string SyncLoop::restore_locked(const HeldDeletions& held, runtime::SteadyTime now) {
  const std::string& flag = held.flag;
  std::vector<std::string> parts;
  // The ship's deletions first: their records go and the files stay,
  // untracked, so that bringing back from the ship what was removed here
  // takes them for neither (the ship has no such notes: it would delete
  // them here).
  std::vector<stdfs::path> kept;
  std::size_t gone_too = 0;  // removed here as well: deleted on both sides
  for (const urbit::Event& e : held.from_ship) {
    const std::uint64_t id = std::get<urbit::event::NoteDeleted>(e).noteId;
    auto& notes = state_->state.notebooks.at(flag).notes;
    const auto r = notes.find(id);
    if (r == notes.end()) continue;
    const stdfs::path file = sync_dir_ / r->second.localPath;
    notes.erase(id);
    if (files::exists(disk_, file)) {
      kept.push_back(file);
    } else {
      ++gone_too;
    }
  }
  if (!held.changes.empty()) {
    const std::size_t counted = held.notes - held.from_ship.size();
    const std::size_t asked = counted - std::min(counted, gone_too);
    const std::size_t missing = notes_gone(disk_, sync_dir_, state_->state.notebooks.at(flag));
    if (restore_notebook(flag, {})) {
      const std::size_t left = notes_gone(disk_, sync_dir_, state_->state.notebooks.at(flag));
      parts.push_back(restored_here_text(flag, asked, missing, missing - std::min(missing, left)));
    } else {
      // Still held: the ship could not be read, and the user's word stands.
      guard_.hold(flag, asked, held.of);
      for (const LocalChange& change : held.changes) guard_.keep(flag, change);
      parts.push_back(fmt::format(
          "Could not bring back the notes of {} from the ship; their deletion is still held",
          flag));
    }
  }
  if (!held.from_ship.empty()) {
    // Each goes back to the ship as a new note.
    for (const auto& file : kept) push_locked(LocalChange::at(file), now, 0, 0);
    std::string part = fmt::format(
        "Kept here: {} note{} of {} that {} deleted on the ship; they go back to it as new notes",
        kept.size(), plural(kept.size()), flag, kept.size() == 1 ? "was" : "were");
    if (gone_too > 0) {
      part += fmt::format("; {} removed here too {} deleted", gone_too,
                          gone_too == 1 ? "stays" : "stay");
    }
    parts.push_back(std::move(part));
  }
  if (!held.went.empty()) {
    const std::size_t back = bring_back(flag, held.went, now);
    parts.push_back(fmt::format(
        "Brought back from the kept texts: {} of the {} note{} deleted before the hold; they go "
        "to the ship as new notes",
        back, held.went.size(), plural(held.went.size())));
  }
  return fmt::format("{}", fmt::join(parts, ". "));
}

std::size_t SyncLoop::bring_back(const std::string& flag, const std::vector<GoneNote>& notes,
                                 runtime::SteadyTime now) {
  std::size_t back = 0;
  for (const GoneNote& gone : notes) {
    if (!state_->state.notebooks.contains(flag)) break;
    const auto& recorded = state_->state.notebooks.at(flag).notes;
    if (const auto r = recorded.find(gone.noteId); r != recorded.end()) {
      // Never deleted after all (a refused push), or brought back from the ship.
      if (files::exists(disk_, sync_dir_ / r->second.localPath)) ++back;
      continue;
    }
    const auto abs = rel_path::below(sync_dir_, gone.localPath);
    if (!abs) continue;
    if (files::exists(disk_, *abs)) {
      const auto rel = rel_path::relative_text(*abs, sync_dir_);
      if (rel && !state_->state.find_note_by_path(*rel)) {
        // The user put it back meanwhile: it goes as it is.
        push_locked(LocalChange::at(*abs), now, 0, 0);
        ++back;
        continue;
      }
      // Another note has its place: with the same text it is here already;
      // otherwise it is written beside it.
      const auto there = disk_.read(*abs);
      if (there && content_hash(*there) == gone.digest) {
        ++back;
        continue;
      }
    }
    const auto* store = state_->versions.get();
    const auto text = store ? store->text(gone.digest) : std::nullopt;
    if (!text) {
      logger().error("Cannot bring back {}: its text is not kept", gone.localPath);
      activity(fmt::format("Error: Cannot bring back {}: its text is not kept", gone.localPath));
      continue;
    }
    auto placed = write_back(disk_, *abs, *text);
    if (!placed) {
      logger().error("Cannot bring back {}: {}", gone.localPath, placed.error().display());
      activity(
          fmt::format("Error: Cannot bring back {}: {}", gone.localPath, placed.error().display()));
      continue;
    }
    push_locked(LocalChange::at(*placed), now, 0, 0);
    ++back;
  }
  return back;
}

void SyncLoop::persist_holds() {
  std::vector<HeldNotes> holds;
  for (const HeldDeletions& h : guard_.held()) {
    const auto nb = state_->state.notebooks.find(h.flag);
    if (nb == state_->state.notebooks.end()) continue;
    HeldNotes out{.flag = h.flag, .waiting = {}, .went = h.went};
    const auto held_here = [&](const NoteSync& r, DeletionSide side) {
      out.waiting.push_back({.noteId = r.noteId,
                             .title = r.title,
                             .localPath = r.localPath,
                             .digest = r.contentHash,
                             .side = side});
    };
    if (h.notes > h.from_ship.size()) {  // removals here wait too
      for (const auto& [id, r] : nb->second.notes) {
        if (!h.deleted_on_ship(id) && !files::exists(disk_, sync_dir_ / r.localPath))
          held_here(r, DeletionSide::Local);
      }
    }
    for (const urbit::Event& e : h.from_ship) {
      const auto r = nb->second.notes.find(std::get<urbit::event::NoteDeleted>(e).noteId);
      if (r != nb->second.notes.end()) held_here(r->second, DeletionSide::Ship);
    }
    holds.push_back(std::move(out));
  }
  listed_ = listed(holds);
  listed_news_ = true;
  if (auto saved = save_held(disk_, sync_dir_, holds); !saved) {
    // Only the word at the next start is at stake: a kill then brings the
    // held notes back from the ship without saying why.
    logger().warn("Cannot keep the held deletions in {}: {}", held_file(sync_dir_),
                  saved.error().display());
  }
}

void SyncLoop::resume_holds(runtime::SteadyTime now) {
  auto holds = load_held(disk_, sync_dir_);
  if (!holds) {
    logger().warn("Cannot read {} ({}); removing it", held_file(sync_dir_), holds.error());
    (void)disk_.remove_file(held_file(sync_dir_));
    return;
  }
  if (holds->empty()) return;
  last_now_ = now;
  std::unique_lock write(state_->lock);
  for (const HeldNotes& h : *holds) {
    if (!state_->state.notebooks.contains(h.flag)) continue;
    std::size_t here = 0;
    std::size_t there = 0;
    std::vector<GoneNote> notes;  // every note the hold was about, for bringing back
    for (const GoneNote& n : h.waiting) {
      (n.side == DeletionSide::Local ? here : there) += 1;
      // The ship deleted it and nobody confirmed that here: the file stays
      // and, untracked now, goes back to the ship as a new note.
      if (n.side == DeletionSide::Ship) state_->state.notebooks.at(h.flag).notes.erase(n.noteId);
      notes.push_back(n);
    }
    for (const GoneNote& n : h.went) notes.push_back(n);
    const std::size_t back = bring_back(h.flag, notes, now);
    const std::string line = resumed_text(h.flag, here, there, h.went.size(), back);
    logger().warn("{}", line);
    activity(line);
  }
  persist_holds();
  changed();
}

void SyncLoop::count_deleted_here(const std::vector<DeletedNote>& deleted,
                                  runtime::SteadyTime now) {
  for (const DeletedNote& d : deleted) {
    window_.went(d.flag,
                 GoneNote{.noteId = d.noteId,
                          .title = d.title,
                          .localPath = d.localPath,
                          .digest = d.contentHash,
                          .side = DeletionSide::Local},
                 now);
  }
}

std::optional<GoneNote> SyncLoop::ship_deletion(const urbit::Event& event, const NotebookSync& nb) {
  const auto* e = std::get_if<urbit::event::NoteDeleted>(&event);
  if (!e) return std::nullopt;
  const auto r = nb.notes.find(e->noteId);
  if (r == nb.notes.end()) return std::nullopt;
  return GoneNote{.noteId = e->noteId,
                  .title = r->second.title,
                  .localPath = r->second.localPath,
                  .digest = r->second.contentHash,
                  .side = DeletionSide::Ship};
}

void SyncLoop::remove_emptied_directories(const std::string& flag,
                                          const std::set<stdfs::path>& dirs) {
  const NotebookSync& nb = state_->state.notebooks.at(flag);
  const stdfs::path top = sync_dir_ / nb.localDir;
  const auto recorded = [&](const stdfs::path& dir) {
    return std::ranges::any_of(nb.folders, [&](const auto& f) {
      return !f.second.localPath.empty() && top / f.second.localPath == dir;
    });
  };
  // Innermost first, so a parent is empty when its turn comes.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    for (stdfs::path dir = *it; dir != top && fs::at_or_below(dir, top) && !recorded(dir);
         dir = dir.parent_path()) {
      // Only an empty directory goes: whatever else is inside stays.
      if (!disk_.remove_directory(dir)) break;
    }
  }
}

void SyncLoop::hold_ship_deletions(const std::string& flag, std::vector<urbit::Event> deletions) {
  const std::size_t count = deletions.size();
  const std::size_t notes = state_->state.notebooks.at(flag).notes.size();
  const bool joins = guard_.holding(flag);
  guard_.hold_from_ship(flag, std::move(deletions), notes);
  if (joins) {
    // Told once; the status shows the count growing.
    logger().info("{}: {} more deleted on the ship", describe(guard_.held_in(flag)), count);
    persist_holds();
    publish_waiting();
    return;
  }
  const auto [before, names] = join_went(flag, DeletionSide::Ship);
  const std::string held = describe(guard_.held_in(flag));
  if (before == 0) {
    logger().warn("{}: {} of its {} notes were deleted on the ship", held, count, notes);
    activity(fmt::format(
        "{}: {} of its {} notes were deleted on the ship. To delete them here too, run `tandrel "
        "deletions --confirm`; to keep them and send them back as new notes, `tandrel deletions "
        "--restore` (or use the page)",
        held, count, notes));
  } else {
    logger().warn(
        "{}: {} of its {} notes were deleted on the ship one after another, {} of them "
        "here already",
        held, count + before, notes + before, before);
    activity(fmt::format(
        "{}: {} of its {} notes were deleted on the ship one after another, and {} of them were "
        "deleted here already ({}). To delete the rest here too, run `tandrel deletions "
        "--confirm`; to keep them all and send them back as new notes, `tandrel deletions "
        "--restore` (or use the page)",
        held, count + before, notes + before, before, names));
  }
  publish_waiting();
}

}  // namespace tandrel::sync
