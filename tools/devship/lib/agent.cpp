/*
 * Keeps notebooks, folders and notes in memory, fills them from a seed or with bulk data, and
 * answers reads as JSON. The containers are flat and linked by ids: a note points at its folder, a
 * folder at its parent, and both at their notebook. On either filling path add_notebook comes
 * first, because it makes the root folder that the rest hangs from. For reads, scry and watch turn
 * a path into a notebook by its `host/flagName` and build the answer with the same *_json
 * functions that the actions and the state dump use.
 */
#include "devship/agent.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "fields.hpp"

namespace devship {

Agent::Agent(std::string ship, std::uint64_t first_id)
    : ship_(std::move(ship)), next_id_(first_id) {}

// Leaves out host, flagName and members; scry, watch and dump_state add those they need.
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
  // The key stays in the output as null for a root folder.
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

// Compares the whole `host/flagName` text with each notebook in turn. The pointer leads into
// notebooks_ itself, so a change through it changes the stored notebook.
Agent::Notebook* Agent::find_notebook(std::string_view flag) {
  for (auto& n : notebooks_)
    if (n.host + "/" + n.flagName == flag) return &n;
  return nullptr;
}

const Agent::Notebook* Agent::find_notebook(std::string_view flag) const {
  return const_cast<Agent*>(this)->find_notebook(flag);
}

std::optional<std::string> Agent::host_of(std::string_view flag) const {
  const Notebook* nb = find_notebook(flag);
  if (!nb) return std::nullopt;
  return nb->host;
}

// Draws two ids, the notebook's and then its root folder's: with next_id_ at 5 the notebook
// becomes 5, the root 6, and the next item of whatever kind 7. It does not look for a notebook
// with the same flag; seed and create_notebook do that before they call.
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

// Finds the root by its missing parent, not by its name, so just one folder per notebook may lack
// a parent. A miss is a broken invariant and not a refusal, hence the different exception type.
std::uint64_t Agent::root_of(std::uint64_t notebookId) const {
  for (const auto& [id, f] : folders_)
    if (f.notebookId == notebookId && !f.parentFolderId) return id;
  throw std::logic_error("notebook without root folder");
}

// Climbs from folderId through the parents until it meets rootId or runs out; a folder counts as
// inside itself. The climb needs parent links without a cycle, which move_folder ensures by
// calling this before it relinks.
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

// Stores the folder before its content and hands f.id down as the parent. Ids run depth first: the
// folder, its own notes, then each subfolder with what lies below it. The parent is always set, so
// the notebook keeps a single root.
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
          // add_notebook has just appended this notebook, so it is the last one. Its creator is in
          // the set already, and naming it again has no effect.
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
    // folders[0] is the root and folders[1] to folders[10] are the first ten folders, so later
    // ones are spread below those ten: i = 23 gives folders[4], which is `Folder 0003`. All ten
    // exist by the time i reaches 10.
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
    // The root takes its share too: 1000 notes make 10 folders, and over the 11 entries that is 90
    // or 91 notes each.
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
  // What follows the prefix is taken whole as the flag: `/v0/notes/~zod/bench` looks up
  // `~zod/bench`.
  for (std::string_view kind : {"/v0/folders/", "/v0/notes/"}) {
    if (!path.starts_with(kind)) continue;
    const Notebook* nb = find_notebook(path.substr(kind.size()));
    // An unknown notebook gives no value, whereas a known one without notes gives an empty array.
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
  // Prefix and suffix can overlap: `/v0/notes/stream` has 16 characters and passes both tests by
  // sharing a slash, but the two together take 17. Without this check the length computed below
  // would wrap around.
  if (path.size() <= prefix.size() + suffix.size()) return std::nullopt;
  std::string flag(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
  if (!split_flag(flag)) return std::nullopt;
  return flag;
}

// Gives a new subscription its first fact. No subscriber is recorded here; the channel does that
// once a snapshot comes back. The snapshot describes the notebook alone, so folders and notes are
// read through scry.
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

}  // namespace devship
