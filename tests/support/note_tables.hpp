// The ship's notes as tests and benchmarks build and place them: a table by
// id, the path a note's file takes, and the notes and events the ship sends.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"
#include "sync/core/path_mapper.hpp"
#include "sync/core/rel_path.hpp"
#include "urbit/records.hpp"

namespace tandrel::testing {

// base / folder_path(note.folderId) / sanitize_filename(note.title) + ".md".
inline std::string note_path(std::string_view base, const urbit::Note& note,
                             const sync::FolderTable& folders) {
  return sync::rel_path::join(sync::rel_path::join(base, sync::folder_path(note.folderId, folders)),
                              sync::sanitize_filename(note.title) + ".md");
}

// A table keyed by id; a later note with the same id replaces the earlier.
inline sync::NoteTable note_map(const std::vector<urbit::Note>& notes) {
  sync::NoteTable table;
  for (const auto& note : notes) table.insert_or_assign(note.id, note);
  return table;
}

// An event of the notes agent, or the reader's message.
inline std::expected<urbit::Event, std::string> parse_event(const json::Json& value) {
  return json::read([&] { return urbit::read_event(value); });
}

// A JSON array of notes, or the reader's message.
inline std::expected<std::vector<urbit::Note>, std::string> parse_notes(const json::Json& value) {
  return json::read([&] { return json::read_array(value, urbit::read_note); });
}

}  // namespace tandrel::testing
