// The agent's whole data as one JSON value, for the state file.
#include <fmt/format.h>

#include "devship/agent.hpp"
#include "fields.hpp"

namespace devship {

// Writes what load_state reads back. notebook_json lacks host, flagName and members, so they are
// added here.
Json Agent::dump_state() const {
  Json notebooks = Json::array(), folders = Json::array(), notes = Json::array();
  for (const auto& n : notebooks_) {
    Json j = notebook_json(n);
    j["host"] = n.host;
    j["flagName"] = n.flagName;
    j["members"] = n.members;
    notebooks.push_back(std::move(j));
  }
  for (const auto& [id, f] : folders_) folders.push_back(folder_json(f));
  for (const auto& [id, n] : notes_) notes.push_back(note_json(n));
  // nextId is saved rather than worked out from the items, so the ids of deleted ones are not
  // handed out again after a load.
  return {{"nextId", next_id_}, {"notebooks", notebooks}, {"folders", folders}, {"notes", notes}};
}

// Adds to what the agent holds and clears nothing, so it expects an agent without data; where an
// id is there already, emplace keeps the old folder or note. After an exception the items read so
// far remain.
void Agent::load_state(const Json& state) {
  try {
    const char* where = "the state";
    next_id_ = u64(state, "nextId", where);
    for (const auto& j : field(state, "notebooks", where)) {
      Notebook n{u64(j, "id", "a notebook"),
                 text(j, "host", "a notebook"),
                 text(j, "flagName", "a notebook"),
                 text(j, "title", "a notebook"),
                 text(j, "createdBy", "a notebook"),
                 u64(j, "createdAt", "a notebook"),
                 u64(j, "updatedAt", "a notebook"),
                 field(j, "members", "a notebook").get<std::set<std::string>>()};
      notebooks_.push_back(std::move(n));
    }
    for (const auto& j : field(state, "folders", where)) {
      // A root's parent was dumped as null and has to come back empty, or root_of would not find
      // it.
      Folder f{u64(j, "id", "a folder"),         u64(j, "notebookId", "a folder"),
               text(j, "name", "a folder"),      optional_u64(j, "parentFolderId", "a folder"),
               text(j, "createdBy", "a folder"), u64(j, "createdAt", "a folder"),
               u64(j, "updatedAt", "a folder")};
      folders_.emplace(f.id, std::move(f));
    }
    for (const auto& j : field(state, "notes", where)) {
      Note n;
      n.id = u64(j, "id", "a note");
      n.notebookId = u64(j, "notebookId", "a note");
      n.folderId = u64(j, "folderId", "a note");
      n.title = text(j, "title", "a note");
      // note_json writes this key only for a note that has a slug.
      if (j.contains("slug")) n.slug = text(j, "slug", "a note");
      n.bodyMd = text(j, "bodyMd", "a note");
      n.createdBy = text(j, "createdBy", "a note");
      n.createdAt = u64(j, "createdAt", "a note");
      n.updatedBy = text(j, "updatedBy", "a note");
      n.updatedAt = u64(j, "updatedAt", "a note");
      n.revision = u64(j, "revision", "a note");
      notes_.emplace(n.id, std::move(n));
    }
  } catch (const Refused& e) {
    throw std::runtime_error(std::string("bad state: ") + e.what());
  } catch (const Json::exception& e) {
    // Reading members as a set of strings can raise the library's own exception; callers get one
    // type for both.
    throw std::runtime_error(std::string("bad state: ") + e.what());
  }
}

}  // namespace devship
