// The agent's actions: one small handler per action name. Each handler checks
// all of its input before it changes anything, so a refusal leaves the state
// as it was.
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "devship/agent.hpp"
#include "fields.hpp"

namespace devship {

// What one action carries from poke to its handler, with a single timestamp shared by everything
// the action changes.
struct Agent::Act {
  std::string name;  // "create-note"
  std::string flag;
  // Refers into the Json passed to poke, so an Act must not be kept after that call.
  const Json& input;  // the action's own object
  std::string actor;
  std::uint64_t t = 0;
  Notebook* nb = nullptr;  // the flag's notebook (none for create-notebook)
  std::vector<Update> out;

  // An event of `type` about the flag's notebook.
  Json event(std::string_view type) const { return Json{{"type", type}, {"notebookId", nb->id}}; }
  // Adds the actor and wraps the event as an update. Updates keep the order of these calls, which
  // delete_folder relies on to report content before its folder.
  void emit(Json event) {
    event["actor"] = actor;
    out.push_back({flag, Json{{"response", "update"}, {"update", std::move(event)}}});
  }
  std::uint64_t id(std::string_view key) const { return u64(input, key, name); }
};

// poke looks the action's key up here, so a handler without an entry cannot be reached by name.
const std::map<std::string, Agent::Handler, std::less<>>& Agent::handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"create-note", &Agent::create_note},
      {"update-note", &Agent::update_note},
      {"delete-note", &Agent::delete_note},
      {"rename-note", &Agent::rename_note},
      {"move-note", &Agent::move_note},
      {"create-folder", &Agent::create_folder},
      {"rename-folder", &Agent::rename_folder},
      {"move-folder", &Agent::move_folder},
      {"delete-folder", &Agent::delete_folder},
      {"rename-notebook", &Agent::rename_notebook},
      {"create-notebook", &Agent::create_notebook},
      {"join", &Agent::join},
      {"leave", &Agent::leave}};
  return table;
}

// An id from another notebook is refused just like an unknown one. The reference leads into
// folders_, so handlers edit the stored folder directly.
Agent::Folder& Agent::folder_in(const Act& act, std::uint64_t id) {
  auto it = folders_.find(id);
  if (it == folders_.end() || it->second.notebookId != act.nb->id)
    throw Refused(fmt::format("unknown folder {} in {}", id, act.flag));
  return it->second;
}

Agent::Note& Agent::note_in(const Act& act, std::uint64_t id) {
  auto it = notes_.find(id);
  if (it == notes_.end() || it->second.notebookId != act.nb->id)
    throw Refused(fmt::format("unknown note {} in {}", id, act.flag));
  return it->second;
}

// Takes an object with `_flag` and exactly one other key, the action's name, as in {"_flag":
// "~zod/bench", "join": {...}}. Returns the updates, or the refusal's text. On a refusal only the
// id counter is put back here; a handler must therefore throw before it changes notebooks, folders
// or notes.
std::expected<std::vector<Update>, std::string> Agent::poke(const Json& action,
                                                            const std::string& actor) {
  const auto ids_before = next_id_;
  try {
    if (!action.is_object()) throw Refused("a notes-action must be an object");
    std::string flag = text(action, "_flag", "the action");
    std::string name;
    for (const auto& [key, value] : action.items())
      if (key != "_flag") {
        if (!name.empty()) throw Refused("an action must name exactly one action");
        name = key;
      }
    if (name.empty()) throw Refused("the action names no action");
    auto handler = handlers().find(name);
    if (handler == handlers().end()) throw Refused(fmt::format("unknown action {}", name));
    const Json& input = action[name];
    if (!input.is_object()) throw Refused(fmt::format("{} must be an object", name));
    Act act{name, flag, input, actor, now_ms()};
    // create_notebook is the one action whose flag must not exist yet, so it runs with nb null.
    // The others need the notebook found by flag and must also give its id; a flag and an id that
    // disagree are refused before the handler runs.
    if (handler->second != &Agent::create_notebook) {
      act.nb = find_notebook(flag);
      if (!act.nb) throw Refused(fmt::format("unknown notebook {}", flag));
      auto notebookId = act.id("notebookId");
      if (notebookId != act.nb->id)
        throw Refused(fmt::format("notebook id {} does not match {}", notebookId, flag));
    }
    (this->*handler->second)(act);
    return std::move(act.out);
  } catch (const Refused& e) {
    next_id_ = ids_before;
    return std::unexpected(std::string(e.what()));
  } catch (const Json::exception& e) {
    next_id_ = ids_before;
    return std::unexpected(std::string(e.what()));
  }
}

void Agent::create_notebook(Act& act) {
  auto parts = split_flag(act.flag);
  if (!parts || parts->first.size() < 2 || parts->first.front() != '~')
    throw Refused(fmt::format("bad flag {}", act.flag));
  if (find_notebook(act.flag)) throw Refused(fmt::format("notebook {} already exists", act.flag));
  auto title = nonempty_text(act.input, "title", act.name);
  auto id = add_notebook(parts->first, parts->second, title, act.actor);
  // Built by hand because act.event reads nb, which is null for this action.
  act.emit({{"type", "notebook-created"},
            {"notebookId", id},
            {"notebook", notebook_json(notebooks_.back())}});
}

void Agent::create_note(Act& act) {
  auto folderId = act.id("folderId");
  // Called for its check alone: it throws unless the folder is in this notebook.
  folder_in(act, folderId);
  Note n;
  n.notebookId = act.nb->id;
  n.folderId = folderId;
  n.title = nonempty_text(act.input, "title", act.name);
  n.bodyMd = text(act.input, "bodyMd", act.name);
  n.id = next_id_++;
  n.createdBy = n.updatedBy = act.actor;
  n.createdAt = n.updatedAt = act.t;
  n.revision = 1;
  auto e = act.event("note-created");
  e["noteId"] = n.id;
  e["note"] = note_json(n);
  notes_.emplace(n.id, n);
  act.emit(std::move(e));
}

// Saves a new body if the client's view of the note is current. With the note at revision 3, an
// expectedRevision of 3 or 0 stores the body and makes it 4, while 2 is refused as stale. Renames
// and moves leave the revision alone, so they do not make a pending edit stale.
void Agent::update_note(Act& act) {
  Note& n = note_in(act, act.id("noteId"));
  auto expected = act.id("expectedRevision");
  std::string body = text(act.input, "bodyMd", act.name);
  // 0 means "whatever the current revision is".
  if (expected != 0 && expected != n.revision)
    throw Refused(fmt::format("stale revision for note {}: expected {}, current {}", n.id, expected,
                              n.revision));
  n.bodyMd = std::move(body);
  n.revision += 1;
  n.updatedBy = act.actor;
  n.updatedAt = act.t;
  auto e = act.event("note-updated");
  e["noteId"] = n.id;
  e["revision"] = n.revision;
  e["note"] = note_json(n);
  act.emit(std::move(e));
}

void Agent::delete_note(Act& act) {
  Note& n = note_in(act, act.id("noteId"));
  // Filled before the erase, because n refers to the element that goes away.
  auto e = act.event("note-deleted");
  e["noteId"] = n.id;
  notes_.erase(n.id);
  act.emit(std::move(e));
}

void Agent::rename_note(Act& act) {
  Note& n = note_in(act, act.id("noteId"));
  n.title = nonempty_text(act.input, "title", act.name);
  n.updatedBy = act.actor;
  n.updatedAt = act.t;
  auto e = act.event("note-renamed");
  e["noteId"] = n.id;
  e["title"] = n.title;
  act.emit(std::move(e));
}

void Agent::move_note(Act& act) {
  Note& n = note_in(act, act.id("noteId"));
  // folder_in throws before the assignment happens, so a refused move leaves the note where it
  // was. The target must be in the same notebook.
  n.folderId = folder_in(act, act.id("folderId")).id;
  n.updatedBy = act.actor;
  n.updatedAt = act.t;
  auto e = act.event("note-moved");
  e["noteId"] = n.id;
  e["folderId"] = n.folderId;
  act.emit(std::move(e));
}

void Agent::create_folder(Act& act) {
  auto parent = optional_u64(act.input, "parentFolderId", act.name);
  // No parent given: the folder goes under the notebook's root.
  std::uint64_t parentId = parent ? folder_in(act, *parent).id : root_of(act.nb->id);
  auto name = nonempty_text(act.input, "name", act.name);
  // The name `/` is kept for the root folder that add_notebook makes.
  if (name == "/") throw Refused("a folder cannot be named /");
  Folder f{next_id_++, act.nb->id, name, parentId, act.actor, act.t, act.t};
  folders_.emplace(f.id, f);
  auto e = act.event("folder-created");
  e["folderId"] = f.id;
  e["folder"] = folder_json(f);
  act.emit(std::move(e));
}

void Agent::rename_folder(Act& act) {
  Folder& f = folder_in(act, act.id("folderId"));
  std::string newName = nonempty_text(act.input, "name", act.name);
  if (!f.parentFolderId) throw Refused("the root folder cannot be renamed");
  if (newName == "/") throw Refused("a folder cannot be named /");
  f.name = newName;
  f.updatedAt = act.t;
  auto e = act.event("folder-renamed");
  e["folderId"] = f.id;
  e["name"] = f.name;
  act.emit(std::move(e));
}

void Agent::move_folder(Act& act) {
  Folder& f = folder_in(act, act.id("folderId"));
  Folder& parent = folder_in(act, act.id("parentFolderId"));
  // Giving the root a parent would leave root_of with nothing to find.
  if (!f.parentFolderId) throw Refused("the root folder cannot be moved");
  // Climbs from the new parent: in a chain 1 > 2 > 3, moving 2 under 3 meets 2 on the way up and
  // is refused, while moving 3 under 1 is accepted. A cycle would cut these folders off from the
  // root and keep the climb in in_subtree from ending.
  if (in_subtree(parent.id, f.id)) throw Refused("a folder cannot move into itself");
  f.parentFolderId = parent.id;
  f.updatedAt = act.t;
  auto e = act.event("folder-moved");
  e["folderId"] = f.id;
  e["newParentFolderId"] = parent.id;
  act.emit(std::move(e));
}

void Agent::delete_folder(Act& act) {
  Folder& target = folder_in(act, act.id("folderId"));
  bool recursive = boolean(act.input, "recursive", act.name);
  if (!target.parentFolderId) throw Refused("the root folder cannot be deleted");
  // Deepest first, notes before their folder, the folder itself last.
  std::vector<std::uint64_t> order;
  // Collects ids only, children before parents: a chain 5 > 7 > 9 gives 9, 7, 5. Erasing has to
  // wait, since it would disturb the loop over folders_ and come before the check for emptiness.
  std::function<void(std::uint64_t)> visit = [&](std::uint64_t id) {
    for (const auto& [cid, c] : folders_)
      if (c.parentFolderId == id) visit(cid);
    order.push_back(id);
  };
  visit(target.id);
  // A single entry in `order` means no subfolders; the notes are then searched for one directly in
  // the target. An empty subfolder is enough to make the target count as not empty.
  bool empty = order.size() == 1 && std::none_of(notes_.begin(), notes_.end(), [&](const auto& kv) {
                 return kv.second.folderId == target.id;
               });
  if (!recursive && !empty) throw Refused(fmt::format("folder {} is not empty", target.id));
  // Each removed item gets its own event: a folder with two notes yields two note-deleted and then
  // folder-deleted.
  for (auto id : order) {
    for (auto it = notes_.begin(); it != notes_.end();) {
      if (it->second.folderId != id) {
        ++it;
        continue;
      }
      auto e = act.event("note-deleted");
      e["noteId"] = it->first;
      act.emit(std::move(e));
      it = notes_.erase(it);
    }
    auto e = act.event("folder-deleted");
    e["folderId"] = id;
    act.emit(std::move(e));
    folders_.erase(id);
  }
}

void Agent::rename_notebook(Act& act) {
  // The flag is untouched, so paths built from it still lead to this notebook.
  act.nb->title = nonempty_text(act.input, "title", act.name);
  act.nb->updatedAt = act.t;
  auto e = act.event("notebook-renamed");
  e["title"] = act.nb->title;
  act.emit(std::move(e));
}

void Agent::join(Act& act) {
  std::string who = nonempty_text(act.input, "who", act.name);
  // A failed insert leaves the set as it was, so checking and changing in one step still refuses
  // without effect. `who` comes from the input and is not compared with the actor.
  if (!act.nb->members.insert(who).second)
    throw Refused(fmt::format("{} is already a member", who));
  auto e = act.event("member-joined");
  e["who"] = who;
  act.emit(std::move(e));
}

void Agent::leave(Act& act) {
  std::string who = nonempty_text(act.input, "who", act.name);
  // erase returns how many entries it removed, 0 for a stranger. The creator gets no special
  // treatment and can leave too.
  if (act.nb->members.erase(who) == 0) throw Refused(fmt::format("{} is not a member", who));
  auto e = act.event("member-left");
  e["who"] = who;
  act.emit(std::move(e));
}

}  // namespace devship
