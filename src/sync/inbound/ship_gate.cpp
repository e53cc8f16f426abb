#include "sync/inbound/ship_gate.hpp"

#include <fmt/std.h>

#include "runtime/log.hpp"
#include "sync/core/activity.hpp"
#include "sync/core/content.hpp"
#include "sync/core/rel_path.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;

spdlog::logger& logger() { return log::get("tandrel::sync::inbound"); }

const NotebookSync* notebook_record(const SyncState& state, const std::string& flag) {
  const auto it = state.notebooks.find(flag);
  return it == state.notebooks.end() ? nullptr : &it->second;
}

const FolderSync* folder_record(const SyncState& state, const std::string& flag, std::uint64_t id) {
  const NotebookSync* nb = notebook_record(state, flag);
  if (!nb) return nullptr;
  const auto it = nb->folders.find(id);
  return it == nb->folders.end() ? nullptr : &it->second;
}

const NoteSync* note_record(const SyncState& state, const std::string& flag, std::uint64_t id) {
  const NotebookSync* nb = notebook_record(state, flag);
  if (!nb) return nullptr;
  const auto it = nb->notes.find(id);
  return it == nb->notes.end() ? nullptr : &it->second;
}

std::size_t lately(const GateFacts& facts, std::string_view flag) {
  return facts.deleted_lately ? facts.deleted_lately(flag) : 0;
}

}  // namespace

ShipGate::ShipGate(stdfs::path sync_dir, runtime::SteadyDuration settle_window, DeleteLimit limit)
    : sync_dir_(std::move(sync_dir)), settle_window_(settle_window), limit_(limit) {}

void ShipGate::deleted_here(const std::string& flag, std::uint64_t id, std::uint64_t revision,
                            runtime::SteadyTime now) {
  // A crossing update arrives within moments; minutes are plenty.
  constexpr auto kRemembered = std::chrono::minutes(5);
  std::erase_if(deleted_, [&](const auto& entry) { return now - entry.second.at > kRemembered; });
  deleted_.insert_or_assign(id, Deleted{.flag = flag, .revision = revision, .at = now});
}

bool ShipGate::sent_by_us(const urbit::Event& event, const std::string& flag,
                          const GateFacts& facts) {
  const urbit::Note* note = nullptr;
  if (const auto* e = std::get_if<urbit::event::NoteUpdated>(&event)) note = &e->note;
  if (const auto* e = std::get_if<urbit::event::NoteCreated>(&event)) note = &e->note;
  return note && facts.ours && facts.ours(flag, note->id, content_hash(note->bodyMd));
}

Verdict ShipGate::written(const urbit::Event& event, const std::string& flag,
                          const NotebookSync& nb, const GateFacts& facts) {
  return sent_by_us(event, flag, facts) ? Verdict::Echo : on_write(event, nb);
}

Verdict ShipGate::admit(const urbit::Event& event, const std::string& flag, const SyncState& state,
                        const GateFacts& facts) {
  const NotebookSync& nb = state.notebooks.at(flag);
  if (const auto* e = std::get_if<urbit::event::NoteUpdated>(&event)) {
    const auto gone = deleted_.find(e->note.id);
    if (gone != deleted_.end() && gone->second.flag == flag && !nb.notes.contains(e->note.id) &&
        e->note.revision > gone->second.revision) {
      deleted_.erase(gone);
      logger().warn("{}: changed on the ship while its deletion here was on its way; keeping it",
                    describe_event(event));
      return Verdict::Revive;
    }
  }
  // Once one event waits, every later one waits behind it: applied out of
  // order, a later change could build on a place the earlier one has not
  // made yet.
  bool hold = !held_.empty();
  if (!hold) {
    if (const auto dir = missing_dir(event, nb, facts)) {
      logger().info("{}: the directory {} is not there; waiting until the local change is sent",
                    describe_event(event), *dir);
      hold = true;
    }
  }
  if (hold) {
    Held held{.flag = flag, .event = event, .due = facts.now + settle_window_};
    if (const auto id = placed_folder(event)) {
      if (const FolderSync* f = folder_record(state, flag, *id)) {
        held.name = f->name;
        held.parent = f->parentFolderId;
      }
    }
    held_.push_back(std::move(held));
    return Verdict::Hold;
  }
  // Our own text written nothing new: nothing to wait for.
  if (sent_by_us(event, flag, facts)) return Verdict::Echo;
  if (put_off(event, flag, state, facts)) return Verdict::PutOff;
  if (gather_deletion(event, flag, nb, facts)) return Verdict::PutOff;
  return on_write(event, nb);
}

bool ShipGate::gather_deletion(const urbit::Event& event, const std::string& flag,
                               const NotebookSync& nb, const GateFacts& facts) {
  const auto* e = std::get_if<urbit::event::NoteDeleted>(&event);
  if (!e || !nb.notes.contains(e->noteId)) return false;
  // Too few notes to pass the limit: nothing to judge, nothing to wait for.
  if (nb.notes.size() + lately(facts, flag) <= limit_.count) return false;
  auto [batch, fresh] = batches_.try_emplace(flag);
  if (fresh) batch->second.due = facts.now + settle_window_;
  batch->second.deletions.push_back(event);
  return true;
}

Verdict ShipGate::on_write(const urbit::Event& event, const NotebookSync& nb) {
  const urbit::Note* note = nullptr;
  if (const auto* e = std::get_if<urbit::event::NoteUpdated>(&event)) note = &e->note;
  if (const auto* e = std::get_if<urbit::event::NoteCreated>(&event)) note = &e->note;
  if (!note) return Verdict::Apply;
  const auto it = nb.notes.find(note->id);
  if (it == nb.notes.end() || it->second.contentHash != content_hash(note->bodyMd))
    return Verdict::Apply;
  return Verdict::Echo;
}

std::optional<stdfs::path> ShipGate::missing_dir(const urbit::Event& event, const NotebookSync& nb,
                                                 const GateFacts& facts) const {
  std::vector<std::string_view> dirs;  // relative to the notebook directory
  const auto folder = [&](std::uint64_t id) {
    const auto it = nb.folders.find(id);
    if (it != nb.folders.end() && !it->second.localPath.empty())
      dirs.push_back(it->second.localPath);
  };
  const auto note_dir = [&](std::uint64_t id) {
    const auto it = nb.notes.find(id);
    if (it == nb.notes.end()) return false;
    const std::string_view parent = rel_path::parent_of(it->second.localPath);
    if (parent.size() > nb.localDir.size() && rel_path::at_or_below(parent, nb.localDir))
      dirs.push_back(parent.substr(nb.localDir.size() + 1));
    return true;
  };
  // An echo of our own text writes nothing, so its directory does not matter.
  const auto recorded_text = [&](const urbit::Note& note) {
    const auto it = nb.notes.find(note.id);
    return it != nb.notes.end() && it->second.contentHash == content_hash(note.bodyMd);
  };
  // Everything but an echo and news of the notebook itself acts inside the
  // notebook's directory.
  bool inside = inside_notebook(event);
  if (const auto* e = std::get_if<urbit::event::FolderCreated>(&event)) {
    if (e->folder.parentFolderId) folder(*e->folder.parentFolderId);
  } else if (const auto* e = std::get_if<urbit::event::FolderRenamed>(&event)) {
    folder(e->folderId);
  } else if (const auto* e = std::get_if<urbit::event::FolderMoved>(&event)) {
    folder(e->folderId);
    folder(e->newParentFolderId);
  } else if (const auto* e = std::get_if<urbit::event::FolderDeleted>(&event)) {
    folder(e->folderId);
  } else if (const auto* e = std::get_if<urbit::event::NoteCreated>(&event)) {
    inside = !recorded_text(e->note);
    if (inside && !note_dir(e->noteId)) folder(e->note.folderId);
  } else if (const auto* e = std::get_if<urbit::event::NoteUpdated>(&event)) {
    inside = !recorded_text(e->note);
    if (inside) note_dir(e->noteId);
  } else if (const auto* e = std::get_if<urbit::event::NoteRenamed>(&event)) {
    note_dir(e->noteId);
  } else if (const auto* e = std::get_if<urbit::event::NoteMoved>(&event)) {
    note_dir(e->noteId);
    folder(e->folderId);
  } else if (const auto* e = std::get_if<urbit::event::NoteDeleted>(&event)) {
    note_dir(e->noteId);
  }
  // The notebook's directory gone: written now, the event would make it
  // anew, and the removal would then read as the deletion of every note in
  // it. Its removal brings it back from the ship first.
  if (inside && rel_path::safe_relative(nb.localDir)) {
    stdfs::path root = sync_dir_ / nb.localDir;
    if (!facts.is_directory(root)) return root;
  }
  for (const std::string_view dir : dirs) {
    if (!rel_path::safe_relative(dir)) continue;
    stdfs::path abs = sync_dir_ / nb.localDir / dir;
    if (!facts.is_directory(abs)) return abs;
  }
  return std::nullopt;
}

bool ShipGate::put_off(const urbit::Event& event, const std::string& flag, const SyncState& state,
                       const GateFacts& facts) {
  const auto placed = placed_note(event);
  const auto id = placed ? placed : written_note(event);
  if (!id) return false;
  const NoteSync* r = note_record(state, flag, *id);
  if (!r) return false;
  auto waiting = put_off_.find(*id);
  if (waiting == put_off_.end()) {
    const stdfs::path file = sync_dir_ / r->localPath;
    if (placed) {
      // Applied now, the record would name a file that is not there, and the
      // local change that moved it would no longer find its note.
      if (facts.exists(file)) return false;
      logger().info("{}: the file is not at {}; waiting until the local change is sent",
                    describe_event(event), r->localPath);
    } else {
      // Decided now, a save still writing the file would be cut: its text
      // half in a conflict copy, the rest written into the replaced file.
      if (!meets_local_edit(event, *r, file, facts)) return false;
      logger().info("{}: {} holds a local change not sent yet; waiting until it settles",
                    describe_event(event), r->localPath);
    }
    waiting = put_off_
                  .emplace(*id, PutOff{.flag = flag,
                                       .title = r->title,
                                       .folderId = r->folderId,
                                       .due = facts.now + settle_window_,
                                       .events = {}})
                  .first;
  }
  waiting->second.placing = waiting->second.placing || placed.has_value();
  waiting->second.events.push_back(event);  // behind earlier ones, in order
  return true;
}

bool ShipGate::meets_local_edit(const urbit::Event& event, const NoteSync& record,
                                const stdfs::path& file, const GateFacts& facts) {
  if (const auto* e = std::get_if<urbit::event::NoteUpdated>(&event)) {
    // An older revision is dropped and our own text only moves the revision:
    // neither writes the file.
    if (e->note.revision < record.revision) return false;
    if (content_hash(e->note.bodyMd) == record.contentHash) return false;
  } else if (const auto* c = std::get_if<urbit::event::NoteCreated>(&event)) {
    if (content_hash(c->note.bodyMd) == record.contentHash) return false;
  }
  return facts.settling(file) || facts.edited(file, record.contentHash);
}

void ShipGate::release(const SyncState& state, const GateFacts& facts, const Carry& carry,
                       const Hold& hold) {
  if (!held_.empty()) release_held(state, facts, carry);
  if (!put_off_.empty()) release_put_off(state, facts, carry);
  if (!batches_.empty()) release_deletions(state, facts, carry, hold);
}

void ShipGate::release_deletions(const SyncState& state, const GateFacts& facts, const Carry& carry,
                                 const Hold& hold) {
  for (auto it = batches_.begin(); it != batches_.end();) {
    if (facts.now < it->second.due) {
      ++it;
      continue;
    }
    const std::string flag = it->first;
    std::vector<urbit::Event> deletions = std::move(it->second.deletions);
    it = batches_.erase(it);
    const NotebookSync* nb = notebook_record(state, flag);
    if (!nb) continue;
    std::erase_if(deletions, [&](const urbit::Event& e) {
      return !nb->notes.contains(std::get<urbit::event::NoteDeleted>(e).noteId);
    });
    const std::size_t before = lately(facts, flag);
    if ((facts.holding && facts.holding(flag)) ||
        limit_.exceeded_by(before + deletions.size(), nb->notes.size() + before)) {
      logger().warn(
          "{} notes of {} deleted on the ship ({} more just before); asking before "
          "deleting them here",
          deletions.size(), flag, before);
      hold(flag, std::move(deletions));
      continue;
    }
    for (const urbit::Event& e : deletions) carry(flag, e, Verdict::Apply);
  }
}

void ShipGate::release_held(const SyncState& state, const GateFacts& facts, const Carry& carry) {
  held_checked_ = facts.now;
  while (!held_.empty()) {
    const Held& first = held_.front();
    const NotebookSync* nb = notebook_record(state, first.flag);
    if (!nb) {
      held_.pop_front();
      continue;
    }
    // Only while the local change settles: once tried and refused, the
    // ship's word goes first (it may be what the refusal was about, as a
    // folder deleted there), not behind a retry that can take minutes.
    // A notebook directory waits for its removal to be handled, however
    // long bringing it back from the ship takes.
    if (const auto dir = missing_dir(first.event, *nb, facts);
        dir && (facts.settling(*dir) || facts.now < first.due ||
                (*dir == sync_dir_ / nb->localDir && facts.pending(*dir)))) {
      break;
    }
    const Held held = std::move(held_.front());
    held_.pop_front();
    const auto id = placed_folder(held.event);
    const FolderSync* f = id ? folder_record(state, held.flag, *id) : nullptr;
    // Our push reached the ship after this event: the ship's last word is
    // ours, and the directory already carries it.
    const bool renamed_since = f &&
                               std::holds_alternative<urbit::event::FolderRenamed>(held.event) &&
                               f->name != held.name;
    const bool moved_since = f && std::holds_alternative<urbit::event::FolderMoved>(held.event) &&
                             f->parentFolderId != held.parent;
    if (renamed_since || moved_since) {
      logger().info("{}: skipped, the local {} of folder {} reached the ship after it",
                    describe_event(held.event), renamed_since ? "rename" : "move", f->name);
      continue;
    }
    if (!sent_by_us(held.event, held.flag, facts) && put_off(held.event, held.flag, state, facts))
      continue;
    carry(held.flag, held.event, written(held.event, held.flag, *nb, facts));
    // Later events of the same folder build on this one.
    f = id ? folder_record(state, held.flag, *id) : nullptr;
    for (Held& later : held_) {
      if (f && placed_folder(later.event) == id) {
        later.name = f->name;
        later.parent = f->parentFolderId;
      }
    }
  }
}

void ShipGate::release_put_off(const SyncState& state, const GateFacts& facts, const Carry& carry) {
  put_off_checked_ = facts.now;
  for (auto it = put_off_.begin(); it != put_off_.end();) {
    PutOff& waiting = it->second;
    const NoteSync* r = note_record(state, waiting.flag, it->first);
    if (!r) {
      it = put_off_.erase(it);  // deleted since, here or on the ship
      continue;
    }
    const stdfs::path file = sync_dir_ / r->localPath;
    // A rename or move waits for the local change that moved the file away;
    // with the file where its record says, a pending retry does not hold it:
    // that retry may be the push the ship refused for this very text.
    const bool waits = waiting.placing && !facts.exists(file)
                           ? facts.pending(file) || facts.now < waiting.due
                           : facts.settling(file) || facts.now < waiting.due;
    if (waits) {
      ++it;
      continue;
    }
    for (const urbit::Event& event : waiting.events) {
      r = note_record(state, waiting.flag, it->first);
      if (!r) break;
      // Our push reached the ship after this event: the ship's last word
      // is ours, and the file already carries it.
      const bool renamed_since =
          std::holds_alternative<urbit::event::NoteRenamed>(event) && r->title != waiting.title;
      const bool moved_since =
          std::holds_alternative<urbit::event::NoteMoved>(event) && r->folderId != waiting.folderId;
      if (renamed_since || moved_since) {
        logger().info("{}: skipped, the local {} of {} reached the ship after it",
                      describe_event(event), renamed_since ? "rename" : "move", r->title);
        continue;
      }
      carry(waiting.flag, event,
            written(event, waiting.flag, state.notebooks.at(waiting.flag), facts));
      if (r = note_record(state, waiting.flag, it->first); r) {
        waiting.title = r->title;
        waiting.folderId = r->folderId;
      }
    }
    it = put_off_.erase(it);
  }
}

std::optional<urbit::Event> ShipGate::take_deletion(std::uint64_t id) {
  const auto waiting = put_off_.find(id);
  if (waiting == put_off_.end()) return std::nullopt;
  const auto& events = waiting->second.events;
  const auto deletion = std::ranges::find_if(events, [](const urbit::Event& e) {
    return std::holds_alternative<urbit::event::NoteDeleted>(e);
  });
  if (deletion == events.end()) return std::nullopt;
  urbit::Event out = *deletion;
  put_off_.erase(waiting);
  return out;
}

std::size_t ShipGate::waiting() const {
  std::size_t count = held_.size();
  for (const auto& [id, p] : put_off_) count += p.events.size();
  for (const auto& [flag, b] : batches_) count += b.deletions.size();
  return count;
}

std::optional<runtime::SteadyTime> ShipGate::next_deadline() const {
  std::optional<runtime::SteadyTime> next;
  // Once looked at past its wait, a waiting event is held by a pending local
  // change, whose own deadline wakes the loop.
  for (const auto& [id, waiting] : put_off_) {
    if (waiting.due > put_off_checked_ && (!next || waiting.due < *next)) next = waiting.due;
  }
  if (!held_.empty() && held_.front().due > held_checked_ && (!next || held_.front().due < *next))
    next = held_.front().due;
  for (const auto& [flag, batch] : batches_) {
    if (!next || batch.due < *next) next = batch.due;
  }
  return next;
}

// The note a ship rename or move is about; nothing for other events.
std::optional<std::uint64_t> placed_note(const urbit::Event& event) {
  if (const auto* e = std::get_if<urbit::event::NoteRenamed>(&event)) return e->noteId;
  if (const auto* e = std::get_if<urbit::event::NoteMoved>(&event)) return e->noteId;
  return std::nullopt;
}

std::optional<std::uint64_t> written_note(const urbit::Event& event) {
  if (const auto* e = std::get_if<urbit::event::NoteUpdated>(&event)) return e->note.id;
  if (const auto* e = std::get_if<urbit::event::NoteCreated>(&event)) return e->note.id;
  if (const auto* e = std::get_if<urbit::event::NoteDeleted>(&event)) return e->noteId;
  return std::nullopt;
}

// The folder a ship rename or move is about; nothing for other events.
std::optional<std::uint64_t> placed_folder(const urbit::Event& event) {
  if (const auto* e = std::get_if<urbit::event::FolderRenamed>(&event)) return e->folderId;
  if (const auto* e = std::get_if<urbit::event::FolderMoved>(&event)) return e->folderId;
  return std::nullopt;
}

std::optional<std::uint64_t> subject_of(const urbit::Event& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, urbit::event::NoteCreated> ||
                      std::is_same_v<T, urbit::event::NoteUpdated>) {
          return e.note.id;
        } else if constexpr (std::is_same_v<T, urbit::event::NoteRenamed> ||
                             std::is_same_v<T, urbit::event::NoteMoved> ||
                             std::is_same_v<T, urbit::event::NoteDeleted>) {
          return e.noteId;
        } else if constexpr (std::is_same_v<T, urbit::event::FolderCreated>) {
          return e.folder.id;
        } else if constexpr (std::is_same_v<T, urbit::event::FolderRenamed> ||
                             std::is_same_v<T, urbit::event::FolderMoved> ||
                             std::is_same_v<T, urbit::event::FolderDeleted>) {
          return e.folderId;
        } else if constexpr (std::is_same_v<T, urbit::event::NotebookRenamed>) {
          return e.notebookId;
        } else {
          return std::nullopt;
        }
      },
      event);
}

bool about_note(const urbit::Event& event) {
  return std::holds_alternative<urbit::event::NoteCreated>(event) ||
         std::holds_alternative<urbit::event::NoteUpdated>(event) ||
         std::holds_alternative<urbit::event::NoteRenamed>(event) ||
         std::holds_alternative<urbit::event::NoteMoved>(event) ||
         std::holds_alternative<urbit::event::NoteDeleted>(event);
}

bool inside_notebook(const urbit::Event& event) {
  return about_note(event) || placed_folder(event) ||
         std::holds_alternative<urbit::event::FolderCreated>(event) ||
         std::holds_alternative<urbit::event::FolderDeleted>(event);
}

bool same_change(const urbit::Event& a, const urbit::Event& b) {
  return a.index() == b.index() && subject_of(a) && subject_of(a) == subject_of(b);
}

std::uint64_t revision_of(const urbit::Event& event) {
  if (const auto* e = std::get_if<urbit::event::NoteUpdated>(&event)) return e->note.revision;
  if (const auto* e = std::get_if<urbit::event::NoteCreated>(&event)) return e->note.revision;
  return 0;
}

bool supersedes(const urbit::Event& newer, const urbit::Event& older) {
  return same_change(newer, older) && revision_of(newer) >= revision_of(older);
}

}  // namespace tandrel::sync
