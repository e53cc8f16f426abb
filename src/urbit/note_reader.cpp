#include "urbit/note_reader.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/strict.hpp"

namespace tandrel::urbit {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The fast parser's buffers grow to about fifteen times the largest text it
// was given; a note larger than this (a pasted image, say) goes to the
// strict reader, which holds about twice its size.
constexpr std::size_t kFastLimit = 1 << 20;

enum Field : unsigned {
  Id,
  NotebookId,
  FolderId,
  Title,
  Slug,
  BodyMd,
  CreatedBy,
  CreatedAt,
  UpdatedBy,
  UpdatedAt,
  Revision,
  FieldCount,
};

constexpr std::array<std::string_view, FieldCount> kFieldNames = {
    "id",        "notebookId", "folderId",  "title",     "slug",     "bodyMd",
    "createdBy", "createdAt",  "updatedBy", "updatedAt", "revision",
};

constexpr unsigned kRequired = ((1u << FieldCount) - 1) & ~(1u << Slug);

std::optional<Field> field_named(std::string_view key) {
  for (unsigned f = 0; f < FieldCount; ++f) {
    if (kFieldNames[f] == key) return static_cast<Field>(f);
  }
  return std::nullopt;
}

bool take_u64(element value, std::uint64_t& out) {
  if (value.type() == element_type::UINT64) return !value.get_uint64().get(out);
  std::int64_t signed_value = 0;
  if (value.type() != element_type::INT64 || value.get_int64().get(signed_value)) return false;
  if (signed_value < 0) return false;
  out = static_cast<std::uint64_t>(signed_value);
  return true;
}

bool take_string(element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text)) return false;
  out.assign(text);
  return true;
}

bool repeats(std::vector<std::string_view> keys) {
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// Whether some object at or inside `value` names a key twice; the fast
// parser keeps both where the strict reader refuses the text.
bool repeats_a_key(element value) {
  if (simdjson::dom::object object; !value.get_object().get(object)) {
    std::vector<std::string_view> keys;
    for (auto field : object) {
      keys.push_back(field.key);
      if (repeats_a_key(field.value)) return true;
    }
    return repeats(std::move(keys));
  }
  if (simdjson::dom::array array; !value.get_array().get(array)) {
    for (element item : array) {
      if (repeats_a_key(item)) return true;
    }
  }
  return false;
}

// The note when `root` has the plain shape: an object holding every required
// field once, each of its own type. Fields the program does not know are
// allowed, as the strict reader allows them. Anything else gives nothing.
std::optional<Note> take_plain(element root) {
  simdjson::dom::object object;
  if (root.get_object().get(object)) return std::nullopt;
  Note note;
  unsigned seen = 0;
  std::vector<std::string_view> others;
  for (auto [key, value] : object) {
    const auto field = field_named(key);
    if (!field) {
      others.push_back(key);
      if (repeats_a_key(value)) return std::nullopt;
      continue;
    }
    const unsigned bit = 1u << *field;
    if (seen & bit) return std::nullopt;
    seen |= bit;
    bool ok = false;
    // clang-format off
    switch (*field) {
      case Id: ok = take_u64(value, note.id); break;
      case NotebookId: ok = take_u64(value, note.notebookId); break;
      case FolderId: ok = take_u64(value, note.folderId); break;
      case Title: ok = take_string(value, note.title); break;
      case Slug: ok = value.is_null() || take_string(value, note.slug.emplace()); break;
      case BodyMd: ok = take_string(value, note.bodyMd); break;
      case CreatedBy: ok = take_string(value, note.createdBy); break;
      case CreatedAt: ok = take_u64(value, note.createdAt); break;
      case UpdatedBy: ok = take_string(value, note.updatedBy); break;
      case UpdatedAt: ok = take_u64(value, note.updatedAt); break;
      case Revision: ok = take_u64(value, note.revision); break;
      case FieldCount: break;
    }
    // clang-format on
    if (!ok) return std::nullopt;
  }
  if ((seen & kRequired) != kRequired || repeats(std::move(others))) return std::nullopt;
  return note;
}

}  // namespace

UrbitError unreadable_answer(const json::ParseError& error) {
  // Valid JSON with a repeated key is a record-shape fault, not a transport one.
  if (error.kind == json::ParseError::Kind::DuplicateKey) return UrbitError::json(error.message);
  return UrbitError::transport("error decoding response body");
}

struct NoteReader::Fast {
  // Refuses texts above the limit, which then go to the strict reader.
  simdjson::dom::parser parser{kFastLimit};
};

NoteReader::NoteReader() : fast_(std::make_unique<Fast>()) {}
NoteReader::~NoteReader() = default;

std::expected<Note, UrbitError> NoteReader::read(std::string_view text) {
  element root;
  if (!fast_->parser.parse(text.data(), text.size()).get(root)) {
    if (auto note = take_plain(root)) return std::move(*note);
  }
  return read_strictly(text);
}

std::expected<Note, UrbitError> NoteReader::read_strictly(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(unreadable_answer(value.error()));
  auto note = json::read([&] { return read_note(*value); });
  if (!note) return std::unexpected(UrbitError::json(note.error()));
  return std::move(*note);
}

}  // namespace tandrel::urbit
