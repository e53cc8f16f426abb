/*
 * Pins down how parsed JSON becomes typed notes, notebooks, folders, responses and events, and
 * which error text comes back when it does not fit. Text goes through the strict JSON reader
 * first, and the resulting value is handed to a record parser that yields either records or an
 * error string. Rejection tests compare that string, so rewording a parser message breaks them.
 * The tests share only constant input, so they can run in any order.
 */
#include "urbit/records.hpp"

#include <gtest/gtest.h>

#include "support/note_tables.hpp"

namespace tandrel::urbit {
namespace {

using testing::parse_event;
using testing::parse_notes;

// A syntax error marks the test failed but does not stop it: the caller gets a null value and its
// own parser then runs on that.
Json parse(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// The numbers all differ, and title and slug differ in case, so two swapped fields cannot compare
// equal. It also serves as the valid base that the rejection cases alter one key at a time.
constexpr std::string_view kNote =
    R"({"id":1,"notebookId":2,"folderId":3,"title":"Plan","slug":"plan","bodyMd":"# Hi",)"
    R"("createdBy":"~zod","createdAt":10,"updatedBy":"~nec","updatedAt":11,"revision":4})";

TEST(Records, ReadsEveryRecordKind) {
  auto notes = parse_notes(parse(std::string("[") + std::string(kNote) + "]"));
  ASSERT_TRUE(notes) << notes.error();
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0], (Note{1, 2, 3, "Plan", "plan", "# Hi", "~zod", 10, "~nec", 11, 4}));

  // The unknown key `extra`, with a nested value, must be skipped without an error.
  auto entries = parse_notebook_entries(parse(
      R"([{"host":"~zod","flagName":"work","extra":[1,{"x":null}],)"
      R"("notebook":{"id":7,"title":"Work","createdBy":"~zod","createdAt":1,"updatedAt":2}}])"));
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ((*entries)[0].flag(), "~zod/work");
  EXPECT_EQ((*entries)[0].notebook.id, 7u);

  auto folders = parse_folders(parse(
      R"([{"id":1,"notebookId":2,"name":"/","createdBy":"a","createdAt":0,"updatedAt":0},)"
      R"({"id":2,"notebookId":2,"name":"A","parentFolderId":null,"createdBy":"a","createdAt":0,"updatedAt":0},)"
      R"({"id":3,"notebookId":2,"name":"B","parentFolderId":0,"createdBy":"a","createdAt":0,"updatedAt":0}])"));
  ASSERT_TRUE(folders) << folders.error();
  // An absent parent and a null one both read as no parent, while 0 stays a real value.
  EXPECT_EQ((*folders)[0].parentFolderId, std::nullopt);
  EXPECT_EQ((*folders)[1].parentFolderId, std::nullopt);
  EXPECT_EQ((*folders)[2].parentFolderId, std::optional<std::uint64_t>(0));
}

TEST(Records, IdsAbove2To53SurviveExactly) {
  // The first id is 2^64-1, the largest u64. The second is 2^53+1, which a double would round to
  // 9007199254740992, so a detour through floating point shows up here.
  auto notes = parse_notes(parse(
      R"([{"id":18446744073709551615,"notebookId":9007199254740993,"folderId":3,"title":"t",)"
      R"("bodyMd":"","createdBy":"a","createdAt":0,"updatedBy":"a","updatedAt":0,"revision":0}])"));
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ((*notes)[0].id, 18446744073709551615ull);
  EXPECT_EQ((*notes)[0].notebookId, 9007199254740993ull);
  EXPECT_EQ((*notes)[0].slug, std::nullopt);
}

struct BadNote {
  std::string replace;  // key to change
  std::string value;    // its new raw JSON (empty: remove the key)
  std::string message;  // expected start of the error
};

TEST(Records, RejectsBadNotes) {
  // 18446744073709551616 is 2^64, one past the u64 range, so it arrives as a floating point number
  // and is refused as one. `slug` may be left out, but a value of the wrong type is still an
  // error.
  const std::vector<BadNote> cases = {
      {"bodyMd", "", "missing field `bodyMd`"},
      {"id", "1.5", "invalid type: floating point"},
      {"id", "-1", "invalid value: integer `-1`, expected u64"},
      {"id", "\"1\"", "invalid type: string, expected u64"},
      {"id", "null", "invalid type: null, expected u64"},
      {"revision", "18446744073709551616", "invalid type: floating point"},
      {"title", "null", "invalid type: null, expected a string"},
      {"slug", "5", "invalid type: integer, expected a string"},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each case, so one case's edit cannot leak into the next.
    Json note = parse(kNote);
    if (c.value.empty()) {
      note.erase(c.replace);
    } else {
      note[c.replace] = parse(c.value);
    }
    auto result = parse_notes(Json::array({note}));
    ASSERT_FALSE(result) << c.replace << "=" << c.value;
    EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
  }
}

TEST(Records, DuplicateKeyFailsWithItsName) {
  // Calls the reader directly because the `parse` helper would count the expected failure as a
  // test failure.
  auto v = json::parse_strict(R"({"id":1,"id":2})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "duplicate field `id`");
  EXPECT_EQ(v.error().kind, json::ParseError::Kind::DuplicateKey);
}

TEST(Records, ListMustBeAnArray) {
  // An object is refused even when it holds a list under `notes`; only a bare array counts, and an
  // empty one is valid.
  auto result = parse_notes(parse(R"({"notes":[]})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid type: map, expected a sequence");
  auto empty = parse_folders(parse("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Records, ReadsResponsesAndEvents) {
  auto snapshot =
      parse_response(parse(R"({"host":"~zod","response":"snapshot","flagName":"w","notes":[]})"));
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(std::get<Snapshot>(*snapshot), (Snapshot{"~zod", "w"}));

  // Unknown keys are ignored both in the envelope (`x`) and inside the event (`more`).
  auto update = parse_response(parse(
      R"({"response":"update","x":1,"update":{"type":"note-renamed","noteId":42,"notebookId":7,)"
      R"("title":"New","actor":"~nec","more":true}})"));
  ASSERT_TRUE(update) << update.error();
  // The variable may share its name with the `event` namespace, since lookup before `::` skips
  // variables.
  const auto& event = std::get<Update>(*update).update;
  EXPECT_EQ(std::get<event::NoteRenamed>(event), (event::NoteRenamed{42, 7, "New", "~nec"}));
  EXPECT_EQ(notebook_id(event), 7u);
  EXPECT_EQ(type_name(event), "note-renamed");

  auto moved = parse_event(parse(
      R"({"type":"folder-moved","folderId":1,"notebookId":2,"newParentFolderId":3,"actor":"a"})"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(std::get<event::FolderMoved>(*moved).newParentFolderId, 3u);
}

TEST(Records, EnvelopeAndEventErrors) {
  struct Case {
    std::string json;
    std::string message;
  };
  // The `note-updated` case has an empty `note`, which lacks `id` too, yet the error must name
  // `revision`.
  const std::vector<Case> cases = {
      {R"({"host":"~zod"})", "missing field `response`"},
      {R"({"response":"diff"})", "unknown variant `diff`, expected `snapshot` or `update`"},
      {R"({"response":"update","update":{"noteId":1}})", "missing field `type`"},
      {R"({"response":"update","update":{"type":"note-updated","noteId":1,"notebookId":2,"note":{},"actor":"a"}})",
       "missing field `revision`"},
      {R"({"response":"update","update":{"type":"note-exploded"}})",
       "unknown variant `note-exploded`, expected one of `notebook-created`, `notebook-renamed`, "
       "`member-joined`, `member-left`, `folder-created`, `folder-renamed`, `folder-moved`, "
       "`folder-deleted`, `note-created`, `note-renamed`, `note-moved`, `note-deleted`, "
       "`note-updated`"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum Response"},
  };
  for (const auto& c : cases) {
    auto result = parse_response(parse(c.json));
    ASSERT_FALSE(result) << c.json;
    // Compares the whole text, so adding or reordering event types means updating the expected
    // list above.
    EXPECT_EQ(result.error(), c.message);
  }
}

}  // namespace
}  // namespace tandrel::urbit
