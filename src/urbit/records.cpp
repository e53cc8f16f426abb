/*
 * Builds typed records and events out of the notes agent's JSON. The readers nest: a response
 * wraps an event, and an event may wrap a notebook, folder or note, each read by its own function.
 * Inside that nesting a mismatch travels as an exception; the parse_ functions at the end are
 * where it becomes the error side of std::expected. One order is shared by three lists,
 * kEventTags, the cases of read_event and the alternatives of Event, so a change to one has to be
 * made in all of them.
 */
#include "urbit/records.hpp"

#include <array>

namespace tandrel::urbit {

using namespace json;

Notebook read_notebook(const Json& v) {
  expect_object(v, "struct Notebook");
  return Notebook{
      .id = u64_field(v, "id"),
      .title = string_field(v, "title"),
      .createdBy = string_field(v, "createdBy"),
      .createdAt = u64_field(v, "createdAt"),
      .updatedAt = u64_field(v, "updatedAt"),
  };
}

// The notebook sits in an object of its own under "notebook", so a fault inside it fails the entry
// as a whole.
NotebookEntry read_notebook_entry(const Json& v) {
  expect_object(v, "struct NotebookEntry");
  return NotebookEntry{
      .host = string_field(v, "host"),
      .flagName = string_field(v, "flagName"),
      .notebook = read_notebook(require(v, "notebook")),
  };
}

// parentFolderId is the one field read as optional; the rest go through the required readers.
Folder read_folder(const Json& v) {
  expect_object(v, "struct Folder");
  return Folder{
      .id = u64_field(v, "id"),
      .notebookId = u64_field(v, "notebookId"),
      .name = string_field(v, "name"),
      .parentFolderId = optional_u64_field(v, "parentFolderId"),
      .createdBy = string_field(v, "createdBy"),
      .createdAt = u64_field(v, "createdAt"),
      .updatedAt = u64_field(v, "updatedAt"),
  };
}

Note read_note(const Json& v) {
  expect_object(v, "struct Note");
  return Note{
      .id = u64_field(v, "id"),
      .notebookId = u64_field(v, "notebookId"),
      .folderId = u64_field(v, "folderId"),
      .title = string_field(v, "title"),
      .slug = optional_string_field(v, "slug"),
      .bodyMd = string_field(v, "bodyMd"),
      .createdBy = string_field(v, "createdBy"),
      .createdAt = u64_field(v, "createdAt"),
      .updatedBy = string_field(v, "updatedBy"),
      .updatedAt = u64_field(v, "updatedAt"),
      .revision = u64_field(v, "revision"),
  };
}

namespace {

// clang-format off
constexpr std::array<std::string_view, 13> kEventTags = {
    "notebook-created", "notebook-renamed", "member-joined", "member-left",
    "folder-created",   "folder-renamed",   "folder-moved",  "folder-deleted",
    "note-created",     "note-renamed",     "note-moved",    "note-deleted",
    "note-updated"};
// clang-format on

}  // namespace

// variant_tag gives the position of the "type" value in kEventTags, and the case numbers are those
// positions: "folder-moved" is the seventh tag, so it is case 6.
Event read_event(const Json& v) {
  using namespace event;
  expect_object(v, "internally tagged enum Event");
  // clang-format off
  switch (variant_tag(v, "type", kEventTags)) {
    // The braces fill members by position, so the reads must follow the declaration order in
    // records.hpp. Neighbours of one type, such as folderId and notebookId below, would swap
    // without a compile error.
    case 0: return NotebookCreated{u64_field(v, "notebookId"), read_notebook(require(v, "notebook")), string_field(v, "actor")};
    case 1: return NotebookRenamed{u64_field(v, "notebookId"), string_field(v, "title"), string_field(v, "actor")};
    case 2: return MemberJoined{u64_field(v, "notebookId"), string_field(v, "who"), string_field(v, "actor")};
    case 3: return MemberLeft{u64_field(v, "notebookId"), string_field(v, "who"), string_field(v, "actor")};
    case 4: return FolderCreated{u64_field(v, "folderId"), u64_field(v, "notebookId"), read_folder(require(v, "folder")), string_field(v, "actor")};
    case 5: return FolderRenamed{u64_field(v, "folderId"), u64_field(v, "notebookId"), string_field(v, "name"), string_field(v, "actor")};
    case 6: return FolderMoved{u64_field(v, "folderId"), u64_field(v, "notebookId"), u64_field(v, "newParentFolderId"), string_field(v, "actor")};
    case 7: return FolderDeleted{u64_field(v, "folderId"), u64_field(v, "notebookId"), string_field(v, "actor")};
    case 8: return NoteCreated{u64_field(v, "noteId"), u64_field(v, "notebookId"), read_note(require(v, "note")), string_field(v, "actor")};
    case 9: return NoteRenamed{u64_field(v, "noteId"), u64_field(v, "notebookId"), string_field(v, "title"), string_field(v, "actor")};
    case 10: return NoteMoved{u64_field(v, "noteId"), u64_field(v, "notebookId"), u64_field(v, "folderId"), string_field(v, "actor")};
    case 11: return NoteDeleted{u64_field(v, "noteId"), u64_field(v, "notebookId"), string_field(v, "actor")};
    // Stands for index 12, "note-updated". A tag appended to kEventTags without a case of its own
    // would land here too and be read as a NoteUpdated.
    default: return NoteUpdated{u64_field(v, "noteId"), u64_field(v, "notebookId"), u64_field(v, "revision"), read_note(require(v, "note")), string_field(v, "actor")};
  }
  // clang-format on
}

Response read_response(const Json& v) {
  expect_object(v, "internally tagged enum Response");
  static constexpr std::array<std::string_view, 2> kResponseTags = {"snapshot", "update"};
  // Index 0 is "snapshot"; the other tag falls through to the update below.
  if (variant_tag(v, "response", kResponseTags) == 0) {
    return Snapshot{string_field(v, "host"), string_field(v, "flagName")};
  }
  // The event is an object of its own under "update", told apart by "type" where the envelope uses
  // "response".
  return Update{read_event(require(v, "update"))};
}

std::uint64_t notebook_id(const Event& event) {
  // The generic lambda is compiled for each alternative, so an event struct without a notebookId
  // breaks the build here.
  return std::visit([](const auto& e) { return e.notebookId; }, event);
}

// index() is the position in the Event variant: a NoteUpdated has index 12 and gives
// "note-updated". The view points at static text, so it may outlive the event.
std::string_view type_name(const Event& event) { return kEventTags[event.index()]; }

// The caller gets either the full list or one message, never the entries read before a bad one.
std::expected<std::vector<NotebookEntry>, std::string> parse_notebook_entries(const Json& value) {
  return read([&] { return read_array(value, read_notebook_entry); });
}
std::expected<std::vector<Folder>, std::string> parse_folders(const Json& value) {
  return read([&] { return read_array(value, read_folder); });
}
std::expected<Response, std::string> parse_response(const Json& value) {
  return read([&] { return read_response(value); });
}

}  // namespace tandrel::urbit
