#include "agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>

namespace devship {
namespace {

// A refused action or a bad fixture; the text is what the caller sees.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

const Json& field(const Json& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Refused(fmt::format("missing field `{}` in {}", key, where));
  return *it;
}

std::uint64_t u64(const Json& obj, std::string_view key, std::string_view where) {
  const Json& v = field(obj, key, where);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  throw Refused(fmt::format("field `{}` in {} must be a non-negative integer", key, where));
}

std::optional<std::uint64_t> optional_u64(const Json& obj, std::string_view key,
                                          std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return u64(obj, key, where);
}

std::string text(const Json& obj, std::string_view key, std::string_view where) {
  const Json& v = field(obj, key, where);
  if (!v.is_string()) throw Refused(fmt::format("field `{}` in {} must be a string", key, where));
  return v.get<std::string>();
}

std::string nonempty_text(const Json& obj, std::string_view key, std::string_view where) {
  std::string s = text(obj, key, where);
  if (s.empty()) throw Refused(fmt::format("field `{}` in {} must not be empty", key, where));
  return s;
}

bool boolean(const Json& obj, std::string_view key, std::string_view where) {
  const Json& v = field(obj, key, where);
  if (!v.is_boolean()) throw Refused(fmt::format("field `{}` in {} must be a boolean", key, where));
  return v.get<bool>();
}

// A fixture object may only carry the keys its reader knows: a typo in a seed
// file should fail loudly rather than seed something else.
void only_keys(const Json& obj, std::initializer_list<std::string_view> keys,
               std::string_view where) {
  if (!obj.is_object()) throw Refused(fmt::format("{} must be an object", where));
  for (const auto& [key, value] : obj.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      throw Refused(fmt::format("unknown key `{}` in {}", key, where));
  }
}

Json wrap(Json event) { return Json{{"response", "update"}, {"update", std::move(event)}}; }

// "~zod/work" -> ("~zod", "work"); both parts non-empty, no further "/".
std::optional<std::pair<std::string, std::string>> split_flag(std::string_view flag) {
  auto slash = flag.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == flag.size())
    return std::nullopt;
  if (flag.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(flag.substr(0, slash)), std::string(flag.substr(slash + 1))};
}

}  // namespace

Agent::Agent(std::string ship, std::uint64_t first_id)
    : ship_(std::move(ship)), next_id_(first_id) {}

Json Agent::notebook_json(const Notebook& n) {
  return {{"id", n.id},
          {"title", n.title},
          {"createdBy", n.createdBy},
          {"createdAt", n.createdAt},
          {"updatedAt", n.updatedAt}};
}

Json Agent::folder_json(const Folder& f) {
  Json j = {{"id", f.id},
            {"notebookId", f.notebookId},
            {"name", f.name},
            {"parentFolderId", nullptr},
            {"createdBy", f.createdBy},
            {"createdAt", f.createdAt},
            {"updatedAt", f.updatedAt}};
  if (f.parentFolderId) j["parentFolderId"] = *f.parentFolderId;
  return j;
}

Json Agent::note_json(const Note& n) {
  Json j = {{"id", n.id},
            {"notebookId", n.notebookId},
            {"folderId", n.folderId},
            {"title", n.title},
            {"bodyMd", n.bodyMd},
            {"createdBy", n.createdBy},
            {"createdAt", n.createdAt},
            {"updatedBy", n.updatedBy},
            {"updatedAt", n.updatedAt},
            {"revision", n.revision}};
  if (n.slug) j["slug"] = *n.slug;
  return j;
}

Agent::Notebook* Agent::find_notebook(std::string_view flag) {
  for (auto& n : notebooks_)
    if (n.host + "/" + n.flagName == flag) return &n;
  return nullptr;
}

const Agent::Notebook* Agent::find_notebook(std::string_view flag) const {
  return const_cast<Agent*>(this)->find_notebook(flag);
}

std::uint64_t Agent::add_notebook(std::string host, std::string flagName, std::string title,
                                  std::string createdBy) {
  auto t = now_ms();
  Notebook n{next_id_++,
             std::move(host),
             std::move(flagName),
             std::move(title),
             std::move(createdBy),
             t,
             t,
             {}};
  n.members.insert(n.createdBy);
  // Every notebook has a root folder named "/" without a parent.
  Folder root{next_id_++, n.id, "/", std::nullopt, n.createdBy, t, t};
  folders_.emplace(root.id, root);
  notebooks_.push_back(std::move(n));
  return notebooks_.back().id;
}

std::uint64_t Agent::root_of(std::uint64_t notebookId) const {
  for (const auto& [id, f] : folders_)
    if (f.notebookId == notebookId && !f.parentFolderId) return id;
  throw std::logic_error("notebook without root folder");
}

bool Agent::in_subtree(std::uint64_t folderId, std::uint64_t rootId) const {
  for (std::optional<std::uint64_t> at = folderId; at;) {
    if (*at == rootId) return true;
    auto it = folders_.find(*at);
    if (it == folders_.end()) return false;
    at = it->second.parentFolderId;
  }
  return false;
}

// --- seeding -------------------------------------------------------------------

void Agent::seed_notes(const Json& notes, std::uint64_t notebookId, std::uint64_t folderId,
                       const std::string& createdBy) {
  if (!notes.is_array()) throw Refused("`notes` must be an array");
  for (const auto& n : notes) {
    only_keys(n, {"title", "bodyMd", "slug", "createdBy"}, "a seeded note");
    auto t = now_ms();
    Note note;
    note.id = next_id_++;
    note.notebookId = notebookId;
    note.folderId = folderId;
    note.title = nonempty_text(n, "title", "a seeded note");
    note.bodyMd = n.contains("bodyMd") ? text(n, "bodyMd", "a seeded note") : "";
    if (n.contains("slug")) note.slug = text(n, "slug", "a seeded note");
    note.createdBy = n.contains("createdBy") ? text(n, "createdBy", "a seeded note") : createdBy;
    note.updatedBy = note.createdBy;
    note.createdAt = note.updatedAt = t;
    note.revision = 1;
    notes_.emplace(note.id, std::move(note));
  }
}

void Agent::seed_folder(const Json& folder, std::uint64_t notebookId, std::uint64_t parentId,
                        const std::string& createdBy) {
  only_keys(folder, {"name", "folders", "notes"}, "a seeded folder");
  auto t = now_ms();
  Folder f{next_id_++, notebookId, nonempty_text(folder, "name", "a seeded folder"),
           parentId,   createdBy,  t,
           t};
  folders_.emplace(f.id, f);
  if (folder.contains("notes")) seed_notes(folder["notes"], notebookId, f.id, createdBy);
  if (folder.contains("folders")) {
    if (!folder["folders"].is_array()) throw Refused("`folders` must be an array");
    for (const auto& sub : folder["folders"]) seed_folder(sub, notebookId, f.id, createdBy);
  }
}

void Agent::seed(const Json& fixture) {
  try {
    only_keys(fixture, {"notebooks"}, "the seed");
    const Json& list = field(fixture, "notebooks", "the seed");
    if (!list.is_array()) throw Refused("`notebooks` must be an array");
    for (const auto& nb : list) {
      only_keys(nb, {"host", "flagName", "title", "createdBy", "members", "folders", "notes"},
                "a seeded notebook");
      std::string host =
          nb.contains("host") ? nonempty_text(nb, "host", "a seeded notebook") : ship_;
      if (host.front() != '~') throw Refused(fmt::format("host `{}` must start with ~", host));
      std::string flagName = nonempty_text(nb, "flagName", "a seeded notebook");
      if (!split_flag(host + "/" + flagName))
        throw Refused(fmt::format("bad flag name `{}`", flagName));
      if (find_notebook(host + "/" + flagName))
        throw Refused(fmt::format("notebook {}/{} seeded twice", host, flagName));
      std::string createdBy =
          nb.contains("createdBy") ? text(nb, "createdBy", "a seeded notebook") : host;
      auto id =
          add_notebook(host, flagName, nonempty_text(nb, "title", "a seeded notebook"), createdBy);
      if (nb.contains("members")) {
        if (!nb["members"].is_array()) throw Refused("`members` must be an array");
        for (const auto& m : nb["members"]) {
          if (!m.is_string()) throw Refused("members must be strings");
          notebooks_.back().members.insert(m.get<std::string>());
        }
      }
      auto root = root_of(id);
      if (nb.contains("notes")) seed_notes(nb["notes"], id, root, createdBy);
      if (nb.contains("folders")) {
        if (!nb["folders"].is_array()) throw Refused("`folders` must be an array");
        for (const auto& f : nb["folders"]) seed_folder(f, id, root, createdBy);
      }
    }
  } catch (const Refused& e) {
    throw std::runtime_error(std::string("bad seed: ") + e.what());
  }
}

void Agent::generate(std::size_t count) {
  auto id = add_notebook(ship_, "bench", "Bench", ship_);
  auto root = root_of(id);
  // About a hundred notes per folder, two levels deep, so paths are realistic.
  std::size_t folder_count = std::max<std::size_t>(1, count / 100);
  std::vector<std::uint64_t> folders{root};
  auto t = now_ms();
  for (std::size_t i = 0; i < folder_count; ++i) {
    std::uint64_t parent = i < 10 ? root : folders[1 + i % 10];
    Folder f{next_id_++, id, fmt::format("Folder {:04}", i), parent, ship_, t, t};
    folders.push_back(f.id);
    folders_.emplace(f.id, std::move(f));
  }
  std::string paragraph =
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
      "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
      "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.\n\n";
  for (std::size_t i = 0; i < count; ++i) {
    Note n;
    n.id = next_id_++;
    n.notebookId = id;
    n.folderId = folders[i % folders.size()];
    n.title = fmt::format("Note {:06}", i);
    n.bodyMd = fmt::format("# Note {}\n\n- item one\n- item two ✓\n\n", i);
    for (int p = 0; p < 8; ++p) n.bodyMd += paragraph;
    n.createdBy = n.updatedBy = ship_;
    n.createdAt = n.updatedAt = t;
    n.revision = 1;
    notes_.emplace(n.id, std::move(n));
  }
}

// --- reads -----------------------------------------------------------------------

std::optional<Json> Agent::scry(std::string_view path) const {
  if (path == "/v0/notebooks") {
    Json out = Json::array();
    for (const auto& n : notebooks_)
      out.push_back({{"host", n.host}, {"flagName", n.flagName}, {"notebook", notebook_json(n)}});
    return out;
  }
  for (std::string_view kind : {"/v0/folders/", "/v0/notes/"}) {
    if (!path.starts_with(kind)) continue;
    const Notebook* nb = find_notebook(path.substr(kind.size()));
    if (!nb) return std::nullopt;
    Json out = Json::array();
    if (kind == "/v0/folders/") {
      for (const auto& [id, f] : folders_)
        if (f.notebookId == nb->id) out.push_back(folder_json(f));
    } else {
      for (const auto& [id, n] : notes_)
        if (n.notebookId == nb->id) out.push_back(note_json(n));
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> Agent::stream_flag(std::string_view path) {
  constexpr std::string_view prefix = "/v0/notes/", suffix = "/stream";
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
  if (path.size() <= prefix.size() + suffix.size()) return std::nullopt;
  std::string flag(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
  if (!split_flag(flag)) return std::nullopt;
  return flag;
}

std::expected<Json, std::string> Agent::watch(std::string_view path) const {
  auto flag = stream_flag(path);
  if (!flag) return std::unexpected(fmt::format("no such subscription path {}", path));
  const Notebook* nb = find_notebook(*flag);
  if (!nb) return std::unexpected(fmt::format("unknown notebook {}", *flag));
  return Json{{"response", "snapshot"},
              {"host", nb->host},
              {"flagName", nb->flagName},
              {"notebook", notebook_json(*nb)}};
}

// --- actions ---------------------------------------------------------------------

std::expected<std::vector<Update>, std::string> Agent::poke(const Json& action,
                                                            const std::string& actor) {
  // Every branch checks all of its input before it changes anything, so a
  // refusal leaves the state as it was.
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
    static const std::set<std::string, std::less<>> known = {
        "create-note",     "update-note",   "delete-note", "rename-note",   "move-note",
        "create-folder",   "rename-folder", "move-folder", "delete-folder", "rename-notebook",
        "create-notebook", "join",          "leave"};
    if (!known.contains(name)) throw Refused(fmt::format("unknown action {}", name));
    const Json& a = action[name];
    if (!a.is_object()) throw Refused(fmt::format("{} must be an object", name));
    std::vector<Update> out;
    auto emit = [&](Json event, const std::string& to) {
      event["actor"] = actor;
      out.push_back({to, wrap(std::move(event))});
    };
    auto t = now_ms();

    if (name == "create-notebook") {
      auto parts = split_flag(flag);
      if (!parts || parts->first.size() < 2 || parts->first.front() != '~')
        throw Refused(fmt::format("bad flag {}", flag));
      if (find_notebook(flag)) throw Refused(fmt::format("notebook {} already exists", flag));
      auto id = add_notebook(parts->first, parts->second, nonempty_text(a, "title", name), actor);
      emit({{"type", "notebook-created"},
            {"notebookId", id},
            {"notebook", notebook_json(notebooks_.back())}},
           flag);
      return out;
    }

    Notebook* nb = find_notebook(flag);
    if (!nb) throw Refused(fmt::format("unknown notebook {}", flag));
    auto notebookId = u64(a, "notebookId", name);
    if (notebookId != nb->id)
      throw Refused(fmt::format("notebook id {} does not match {}", notebookId, flag));
    auto folder_of = [&](std::uint64_t id) -> Folder& {
      auto it = folders_.find(id);
      if (it == folders_.end() || it->second.notebookId != nb->id)
        throw Refused(fmt::format("unknown folder {} in {}", id, flag));
      return it->second;
    };
    auto note_of = [&](std::uint64_t id) -> Note& {
      auto it = notes_.find(id);
      if (it == notes_.end() || it->second.notebookId != nb->id)
        throw Refused(fmt::format("unknown note {} in {}", id, flag));
      return it->second;
    };
    auto base = [&](std::string_view type) { return Json{{"type", type}, {"notebookId", nb->id}}; };

    if (name == "create-note") {
      auto folderId = u64(a, "folderId", name);
      folder_of(folderId);
      Note n;
      n.id = next_id_++;
      n.notebookId = nb->id;
      n.folderId = folderId;
      n.title = nonempty_text(a, "title", name);
      n.bodyMd = text(a, "bodyMd", name);
      n.createdBy = n.updatedBy = actor;
      n.createdAt = n.updatedAt = t;
      n.revision = 1;
      auto e = base("note-created");
      e["noteId"] = n.id;
      e["note"] = note_json(n);
      notes_.emplace(n.id, n);
      emit(std::move(e), flag);
    } else if (name == "update-note") {
      Note& n = note_of(u64(a, "noteId", name));
      auto expected = u64(a, "expectedRevision", name);
      std::string body = text(a, "bodyMd", name);
      // 0 means "whatever the current revision is".
      if (expected != 0 && expected != n.revision)
        throw Refused(fmt::format("stale revision for note {}: expected {}, current {}", n.id,
                                  expected, n.revision));
      n.bodyMd = std::move(body);
      n.revision += 1;
      n.updatedBy = actor;
      n.updatedAt = t;
      auto e = base("note-updated");
      e["noteId"] = n.id;
      e["revision"] = n.revision;
      e["note"] = note_json(n);
      emit(std::move(e), flag);
    } else if (name == "delete-note") {
      Note& n = note_of(u64(a, "noteId", name));
      auto e = base("note-deleted");
      e["noteId"] = n.id;
      notes_.erase(n.id);
      emit(std::move(e), flag);
    } else if (name == "rename-note") {
      Note& n = note_of(u64(a, "noteId", name));
      n.title = nonempty_text(a, "title", name);
      n.updatedBy = actor;
      n.updatedAt = t;
      auto e = base("note-renamed");
      e["noteId"] = n.id;
      e["title"] = n.title;
      emit(std::move(e), flag);
    } else if (name == "move-note") {
      Note& n = note_of(u64(a, "noteId", name));
      n.folderId = folder_of(u64(a, "folderId", name)).id;
      n.updatedBy = actor;
      n.updatedAt = t;
      auto e = base("note-moved");
      e["noteId"] = n.id;
      e["folderId"] = n.folderId;
      emit(std::move(e), flag);
    } else if (name == "create-folder") {
      auto parent = optional_u64(a, "parentFolderId", name);
      // No parent given: the folder goes under the notebook's root.
      std::uint64_t parentId = parent ? folder_of(*parent).id : root_of(nb->id);
      Folder f{next_id_++, nb->id, nonempty_text(a, "name", name), parentId, actor, t, t};
      if (f.name == "/") throw Refused("a folder cannot be named /");
      folders_.emplace(f.id, f);
      auto e = base("folder-created");
      e["folderId"] = f.id;
      e["folder"] = folder_json(f);
      emit(std::move(e), flag);
    } else if (name == "rename-folder") {
      Folder& f = folder_of(u64(a, "folderId", name));
      std::string newName = nonempty_text(a, "name", name);
      if (!f.parentFolderId) throw Refused("the root folder cannot be renamed");
      if (newName == "/") throw Refused("a folder cannot be named /");
      f.name = newName;
      f.updatedAt = t;
      auto e = base("folder-renamed");
      e["folderId"] = f.id;
      e["name"] = f.name;
      emit(std::move(e), flag);
    } else if (name == "move-folder") {
      Folder& f = folder_of(u64(a, "folderId", name));
      Folder& parent = folder_of(u64(a, "parentFolderId", name));
      if (!f.parentFolderId) throw Refused("the root folder cannot be moved");
      if (in_subtree(parent.id, f.id)) throw Refused("a folder cannot move into itself");
      f.parentFolderId = parent.id;
      f.updatedAt = t;
      auto e = base("folder-moved");
      e["folderId"] = f.id;
      e["newParentFolderId"] = parent.id;
      emit(std::move(e), flag);
    } else if (name == "delete-folder") {
      Folder& target = folder_of(u64(a, "folderId", name));
      bool recursive = boolean(a, "recursive", name);
      if (!target.parentFolderId) throw Refused("the root folder cannot be deleted");
      // Deepest first, notes before their folder, the folder itself last.
      std::vector<std::uint64_t> order;
      std::function<void(std::uint64_t)> visit = [&](std::uint64_t id) {
        for (const auto& [cid, c] : folders_)
          if (c.parentFolderId == id) visit(cid);
        order.push_back(id);
      };
      visit(target.id);
      bool empty = order.size() == 1 &&
                   std::none_of(notes_.begin(), notes_.end(),
                                [&](const auto& kv) { return kv.second.folderId == target.id; });
      if (!recursive && !empty) throw Refused(fmt::format("folder {} is not empty", target.id));
      for (auto id : order) {
        for (auto it = notes_.begin(); it != notes_.end();) {
          if (it->second.folderId != id) {
            ++it;
            continue;
          }
          auto e = base("note-deleted");
          e["noteId"] = it->first;
          emit(std::move(e), flag);
          it = notes_.erase(it);
        }
        auto e = base("folder-deleted");
        e["folderId"] = id;
        emit(std::move(e), flag);
        folders_.erase(id);
      }
    } else if (name == "rename-notebook") {
      nb->title = nonempty_text(a, "title", name);
      nb->updatedAt = t;
      auto e = base("notebook-renamed");
      e["title"] = nb->title;
      emit(std::move(e), flag);
    } else if (name == "join" || name == "leave") {
      std::string who = nonempty_text(a, "who", name);
      if (name == "join") {
        if (!nb->members.insert(who).second)
          throw Refused(fmt::format("{} is already a member", who));
      } else if (nb->members.erase(who) == 0) {
        throw Refused(fmt::format("{} is not a member", who));
      }
      auto e = base(name == "join" ? "member-joined" : "member-left");
      e["who"] = who;
      emit(std::move(e), flag);
    }
    return out;
  } catch (const Refused& e) {
    next_id_ = ids_before;
    return std::unexpected(std::string(e.what()));
  } catch (const Json::exception& e) {
    next_id_ = ids_before;
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace devship
