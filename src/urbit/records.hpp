// The notes agent's JSON vocabulary: the records scry reads return, the
// subscription envelope and the thirteen change events. Read-only: the
// program never writes these back (actions are built elsewhere).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/strict.hpp"

namespace tandrel::urbit {

using json::Json;

// The initializers make a default-constructed record all zeros and empty strings rather than
// indeterminate values.
struct Notebook {
  std::uint64_t id = 0;
  std::string title;
  std::string createdBy;
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;
  // Compares every member, timestamps included: two copies of one notebook that differ just in
  // updatedAt are unequal.
  bool operator==(const Notebook&) const = default;
};

// The notebook's own id lives inside `notebook`; host and flagName together form the flag that
// names it.
struct NotebookEntry {
  std::string host;
  std::string flagName;
  Notebook notebook;
  // host + "/" + flagName, e.g. ~zod/work.
  std::string flag() const { return host + "/" + flagName; }
  bool operator==(const NotebookEntry&) const = default;
};

struct Folder {
  std::uint64_t id = 0;
  std::uint64_t notebookId = 0;
  std::string name;
  // Having no parent is kept apart from a parent whose id is 0, so test has_value() rather than
  // comparing with zero.
  std::optional<std::uint64_t> parentFolderId;
  std::string createdBy;
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;
  bool operator==(const Folder&) const = default;
};

struct Note {
  std::uint64_t id = 0;
  std::uint64_t notebookId = 0;
  std::uint64_t folderId = 0;
  std::string title;
  // No slug and an empty slug are different values, and equality tells them apart.
  std::optional<std::string> slug;
  std::string bodyMd;
  std::string createdBy;
  std::uint64_t createdAt = 0;
  std::string updatedBy;
  std::uint64_t updatedAt = 0;
  std::uint64_t revision = 0;
  bool operator==(const Note&) const = default;
};

namespace event {
// clang-format off
struct NotebookCreated { std::uint64_t notebookId; Notebook notebook; std::string actor; bool operator==(const NotebookCreated&) const = default; };
// The event structs are aggregates that read_event fills by position, so reordering members here
// means reordering the reads there. Their integers have no initializers: a plain `NotebookRenamed
// e;` leaves notebookId indeterminate.
struct NotebookRenamed { std::uint64_t notebookId; std::string title; std::string actor; bool operator==(const NotebookRenamed&) const = default; };
struct MemberJoined { std::uint64_t notebookId; std::string who; std::string actor; bool operator==(const MemberJoined&) const = default; };
struct MemberLeft { std::uint64_t notebookId; std::string who; std::string actor; bool operator==(const MemberLeft&) const = default; };
struct FolderCreated { std::uint64_t folderId; std::uint64_t notebookId; Folder folder; std::string actor; bool operator==(const FolderCreated&) const = default; };
struct FolderRenamed { std::uint64_t folderId; std::uint64_t notebookId; std::string name; std::string actor; bool operator==(const FolderRenamed&) const = default; };
// The new parent is a plain id, unlike Folder::parentFolderId, so this event has no way to say "no
// parent".
struct FolderMoved { std::uint64_t folderId; std::uint64_t notebookId; std::uint64_t newParentFolderId; std::string actor; bool operator==(const FolderMoved&) const = default; };
struct FolderDeleted { std::uint64_t folderId; std::uint64_t notebookId; std::string actor; bool operator==(const FolderDeleted&) const = default; };
// Carries the complete note, while the rename, move and delete events below carry just ids and the
// changed value.
struct NoteCreated { std::uint64_t noteId; std::uint64_t notebookId; Note note; std::string actor; bool operator==(const NoteCreated&) const = default; };
struct NoteRenamed { std::uint64_t noteId; std::uint64_t notebookId; std::string title; std::string actor; bool operator==(const NoteRenamed&) const = default; };
// folderId is the only folder the event names; there is no second field to tell source from
// destination.
struct NoteMoved { std::uint64_t noteId; std::uint64_t notebookId; std::uint64_t folderId; std::string actor; bool operator==(const NoteMoved&) const = default; };
struct NoteDeleted { std::uint64_t noteId; std::uint64_t notebookId; std::string actor; bool operator==(const NoteDeleted&) const = default; };
// The revision and the ids are read from the event's own fields and appear again inside `note`.
// read_event does not compare the two sets.
struct NoteUpdated { std::uint64_t noteId; std::uint64_t notebookId; std::uint64_t revision; Note note; std::string actor; bool operator==(const NoteUpdated&) const = default; };
// clang-format on
}  // namespace event

// One change made on the ship; alternatives in the agent's declaration order.
using Event =
    std::variant<event::NotebookCreated, event::NotebookRenamed, event::MemberJoined,
                 event::MemberLeft, event::FolderCreated, event::FolderRenamed, event::FolderMoved,
                 event::FolderDeleted, event::NoteCreated, event::NoteRenamed, event::NoteMoved,
                 event::NoteDeleted, event::NoteUpdated>;

// Notebook id every event carries.
std::uint64_t notebook_id(const Event& event);
// The event's wire tag, e.g. "note-updated".
std::string_view type_name(const Event& event);

// Names a notebook by the two halves of its flag and carries none of its contents.
struct Snapshot {
  std::string host;
  std::string flagName;
  bool operator==(const Snapshot&) const = default;
};
// Wraps the event so that Response has just two alternatives, and a caller first decides between
// snapshot and update, then visits the event.
struct Update {
  Event update;
  // Comparing variants compares the alternatives, so this default works only while every event
  // struct has its own operator==.
  bool operator==(const Update&) const = default;
};
// The envelope of every subscription update.
using Response = std::variant<Snapshot, Update>;

// Readers. The throwing forms are for composing inside other readers; the
// `parse_*` forms return the reader's message on failure.
Notebook read_notebook(const Json& value);
// Calls read_notebook for the nested object, and an exception from there passes straight through.
NotebookEntry read_notebook_entry(const Json& value);
Folder read_folder(const Json& value);
Note read_note(const Json& value);
// Expects the bare event object with its "type" tag, not the envelope around it; read_response
// takes the envelope.
Event read_event(const Json& value);
Response read_response(const Json& value);

// For callers that hold a whole reply: a mismatch the reader throws comes back as the error text,
// so no try block is needed around the call.
std::expected<std::vector<NotebookEntry>, std::string> parse_notebook_entries(const Json& value);
std::expected<std::vector<Folder>, std::string> parse_folders(const Json& value);
std::expected<Response, std::string> parse_response(const Json& value);

}  // namespace tandrel::urbit
