// NoteReader: reads the text of one note as the notes answer streams in.
//
// A ship sends tens of thousands of notes in one answer, and building a JSON
// tree per note cost more than the transfer itself. This reader takes the
// note straight from a fast parser when the text has the plain shape every
// ship sends: an object of the known fields, each once and of its own type.
// Anything else (a wrong type, a missing or repeated field, broken text) goes
// to the strict reader the other records use, so a note is accepted or
// refused, and a refusal worded, exactly as that reader does.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "urbit/error.hpp"
#include "urbit/records.hpp"

namespace tandrel::urbit {

// What a ship's answer that the strict reader refused fails with: Json for a
// repeated key, Transport "error decoding response body" for anything else.
UrbitError unreadable_answer(const json::ParseError& error);

class NoteReader {
 public:
  NoteReader();
  ~NoteReader();
  NoteReader(const NoteReader&) = delete;
  NoteReader& operator=(const NoteReader&) = delete;

  // The note in `text`, which must be one JSON value and nothing else. Fails
  // as Transport "error decoding response body" when the text is not JSON,
  // and as Json with the strict reader's message ("missing field `title`",
  // "duplicate field `id`", "invalid type: ...") when it is not a note.
  std::expected<Note, UrbitError> read(std::string_view text);

  // The strict reader alone, which read() must always agree with.
  static std::expected<Note, UrbitError> read_strictly(std::string_view text);

 private:
  struct Fast;
  std::unique_ptr<Fast> fast_;  // the fast parser's buffers, reused note after note
};

}  // namespace tandrel::urbit
