// The `notes` agent: notebooks, folders and notes, the scry answers, the
// subscription snapshot and the actions that change them. Plain data, no
// locking and no HTTP: the ship serialises every call.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace devship {

using Json = nlohmann::json;

// One update for the subscribers of a notebook's stream: the `Response`
// object {"response":"update","update":{...event...}}.
struct Update {
  std::string flag;
  Json response;
};

class Agent {
 public:
  // `ship` with its `~`; ids are handed out from `first_id` upwards.
  Agent(std::string ship, std::uint64_t first_id);

  // Loads a fixture (see seeds/sample.json); throws std::runtime_error naming
  // what is wrong with it.
  void seed(const Json& fixture);
  // Adds a notebook "bench" with `notes` generated notes spread over folders.
  void generate(std::size_t notes);

  // The whole data (records, members, the next id) as JSON, and back; for the
  // state file. load_state throws std::runtime_error naming what is wrong.
  Json dump_state() const;
  void load_state(const Json& state);

  // The ship hosting the notebook `flag` (none: no such notebook).
  std::optional<std::string> host_of(std::string_view flag) const;

  // Scry of an agent path without the mark ("/v0/notebooks"); none: no such path.
  std::optional<Json> scry(std::string_view path) const;

  // The notebook flag a subscription path names ("/v0/notes/~zod/work/stream"),
  // if the path has that shape.
  static std::optional<std::string> stream_flag(std::string_view path);
  // Subscribing to `path`: the first fact (the snapshot), or why it is refused.
  std::expected<Json, std::string> watch(std::string_view path) const;

  // Runs a notes-action {"_flag": flag, "<action>": {...}} made by `actor`.
  // Error: the refusal text; nothing changed then.
  std::expected<std::vector<Update>, std::string> poke(const Json& action,
                                                       const std::string& actor);

 private:
  struct Notebook {
    std::uint64_t id = 0;
    std::string host, flagName, title, createdBy;
    std::uint64_t createdAt = 0, updatedAt = 0;
    std::set<std::string> members;
  };
  struct Folder {
    std::uint64_t id = 0, notebookId = 0;
    std::string name;
    std::optional<std::uint64_t> parentFolderId;
    std::string createdBy;
    std::uint64_t createdAt = 0, updatedAt = 0;
  };
  struct Note {
    std::uint64_t id = 0, notebookId = 0, folderId = 0;
    std::string title;
    std::optional<std::string> slug;
    std::string bodyMd, createdBy;
    std::uint64_t createdAt = 0;
    std::string updatedBy;
    std::uint64_t updatedAt = 0, revision = 0;
  };

  static Json notebook_json(const Notebook& n);
  static Json folder_json(const Folder& f);
  static Json note_json(const Note& n);

  Notebook* find_notebook(std::string_view flag);
  const Notebook* find_notebook(std::string_view flag) const;
  std::uint64_t add_notebook(std::string host, std::string flagName, std::string title,
                             std::string createdBy);
  std::uint64_t root_of(std::uint64_t notebookId) const;
  void seed_folder(const Json& folder, std::uint64_t notebookId, std::uint64_t parentId,
                   const std::string& createdBy);
  void seed_notes(const Json& notes, std::uint64_t notebookId, std::uint64_t folderId,
                  const std::string& createdBy);
  bool in_subtree(std::uint64_t folderId, std::uint64_t rootId) const;

  // One action being run, and the handler for each action name.
  struct Act;
  using Handler = void (Agent::*)(Act&);
  static const std::map<std::string, Handler, std::less<>>& handlers();
  Folder& folder_in(const Act& act, std::uint64_t id);
  Note& note_in(const Act& act, std::uint64_t id);
  void create_notebook(Act& act);
  void create_note(Act& act);
  void update_note(Act& act);
  void delete_note(Act& act);
  void rename_note(Act& act);
  void move_note(Act& act);
  void create_folder(Act& act);
  void rename_folder(Act& act);
  void move_folder(Act& act);
  void delete_folder(Act& act);
  void rename_notebook(Act& act);
  void join(Act& act);
  void leave(Act& act);

  std::string ship_;
  std::uint64_t next_id_;
  std::vector<Notebook> notebooks_;
  std::map<std::uint64_t, Folder> folders_;
  std::map<std::uint64_t, Note> notes_;
};

}  // namespace devship
