/*
 * Builds the JSON actions for notes and folders, and the display text of LocalSyncError. Each
 * builder passes its fields to wrap, which puts them under the action's name beside the flag, and
 * name_of gets that name back from a finished action.
 */
#include "sync/ship/actions.hpp"

namespace tandrel::sync {
namespace actions {
namespace {

// For example, delete_note gives {"_flag": flag, "delete-note": {"noteId": 7, "notebookId": 3}}.
// name_of relies on there being one key besides "_flag".
Json wrap(std::string_view flag, std::string_view name, Json fields) {
  Json action = Json::object();
  action["_flag"] = flag;
  action[std::string(name)] = std::move(fields);
  return action;
}

}  // namespace

Json create_note(std::string_view flag, std::uint64_t notebook_id, std::uint64_t folder_id,
                 std::string_view title, std::string_view body) {
  return wrap(
      flag, "create-note",
      {{"bodyMd", body}, {"folderId", folder_id}, {"notebookId", notebook_id}, {"title", title}});
}

Json update_note(std::string_view flag, std::uint64_t notebook_id, std::uint64_t note_id,
                 std::string_view body, std::uint64_t expected_revision) {
  // The revision travels with the body, so the receiver can tell which revision the edit was based
  // on.
  return wrap(flag, "update-note",
              {{"bodyMd", body},
               {"expectedRevision", expected_revision},
               {"noteId", note_id},
               {"notebookId", notebook_id}});
}

Json delete_note(std::string_view flag, std::uint64_t notebook_id, std::uint64_t note_id) {
  return wrap(flag, "delete-note", {{"noteId", note_id}, {"notebookId", notebook_id}});
}

Json rename_note(std::string_view flag, std::uint64_t notebook_id, std::uint64_t note_id,
                 std::string_view title) {
  return wrap(flag, "rename-note",
              {{"noteId", note_id}, {"notebookId", notebook_id}, {"title", title}});
}

Json move_note(std::string_view flag, std::uint64_t notebook_id, std::uint64_t note_id,
               std::uint64_t folder_id) {
  return wrap(flag, "move-note",
              {{"folderId", folder_id}, {"noteId", note_id}, {"notebookId", notebook_id}});
}

Json create_folder(std::string_view flag, std::uint64_t notebook_id, std::string_view name,
                   std::optional<std::uint64_t> parent_folder_id) {
  // Without a parent the key is still sent, with an explicit null, so the action has the same
  // fields either way.
  Json parent = parent_folder_id ? Json(*parent_folder_id) : Json(nullptr);
  return wrap(flag, "create-folder",
              {{"name", name}, {"notebookId", notebook_id}, {"parentFolderId", parent}});
}

Json delete_folder(std::string_view flag, std::uint64_t notebook_id, std::uint64_t folder_id) {
  // recursive is fixed to false here; callers have no parameter to change it.
  return wrap(flag, "delete-folder",
              {{"folderId", folder_id}, {"notebookId", notebook_id}, {"recursive", false}});
}

Json rename_folder(std::string_view flag, std::uint64_t notebook_id, std::uint64_t folder_id,
                   std::string_view name) {
  return wrap(flag, "rename-folder",
              {{"folderId", folder_id}, {"name", name}, {"notebookId", notebook_id}});
}

// Unlike in create_folder, the parent is required, so this cannot send a null parent.
Json move_folder(std::string_view flag, std::uint64_t notebook_id, std::uint64_t folder_id,
                 std::uint64_t parent_folder_id) {
  return wrap(
      flag, "move-folder",
      {{"folderId", folder_id}, {"notebookId", notebook_id}, {"parentFolderId", parent_folder_id}});
}

std::string name_of(const Json& action) {
  // Tests each key instead of relying on key order. An object with no key but "_flag" gives an
  // empty string.
  for (const auto& [key, value] : action.items()) {
    if (key != "_flag") return key;
  }
  return {};
}

}  // namespace actions

std::string LocalSyncError::display() const {
  // Only the member that belongs to `kind` is read. The return after the switch covers a value
  // outside the listed kinds.
  switch (kind) {
    case Kind::Io:
      return "IO error: " + io.display();
    case Kind::Channel:
      return "Channel error: " + channel.display();
    case Kind::OutsideSyncRoot:
      return "Path is outside sync root";
  }
  return {};
}

}  // namespace tandrel::sync
