/*
 * Checks how the sync state is written as JSON, read back, searched and tested for clashing paths,
 * and that a killed or failed save leaves a state that still loads. The format tests hold
 * serialize() against literal text and against a second JSON library; the file tests pass states
 * through save and load in a temporary directory, where the state lives in .tandrel/state.json and
 * is first written to state.json.tmp. sample() supplies awkward ids and texts to several of them,
 * so changing its values means changing their expectations too. The crash tests need an old state
 * on disk first, then break a newer save and look at what is left.
 */
#include "sync/records/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/disk/files.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

SyncState sample() {
  SyncState s = SyncState::fresh("~zod");
  s.last_sync = 1700000000;
  // The id is 2^53 + 1, the first whole number a double cannot hold: read through one, it would
  // come back ending in 992. The title needs a quote, a newline, a tab and a control character
  // escaped.
  NotebookSync nb{
      .notebookId = 9007199254740993ULL, .title = "Work \"q\"\n\t\x01", .localDir = "Work"};
  nb.folders.emplace(3, FolderSync{.folderId = 3, .name = "/", .localPath = ""});
  // The id is 2^64 - 1, the largest that 64 bits hold. The title has a backslash to escape and
  // characters of two, three and four UTF-8 bytes.
  nb.notes.put(NoteSync{.noteId = 18446744073709551615ULL,
                        .title = "Plan \\ \u00e9\u4e2d\U0001F600",
                        .folderId = 3,
                        .revision = 4,
                        .contentHash = std::string(64, 'a'),
                        .localPath = "Work/Plan.md",
                        .lastSyncedAt = 1700000001});
  s.notebooks.emplace("~zod/work", std::move(nb));
  return s;
}

TEST(StateFormat, ExactText) {
  SyncState s = SyncState::fresh("~zod");
  s.notebooks.emplace("~zod/a", NotebookSync{.notebookId = 1, .title = "A", .localDir = "A"});
  s.notebooks.at("~zod/a").folders.emplace(
      42, FolderSync{.folderId = 42, .name = "F", .parentFolderId = 7, .localPath = "F"});
  // Fixes the layout byte for byte: two spaces per level, ids as quoted keys, null for a last sync
  // that never was, {} for an empty map, and no newline at the end.
  const char* expected = R"({
  "version": 1,
  "ship": "~zod",
  "last_sync": null,
  "notebooks": {
    "~zod/a": {
      "notebookId": 1,
      "title": "A",
      "localDir": "A",
      "folders": {
        "42": {
          "folderId": 42,
          "name": "F",
          "parentFolderId": 7,
          "localPath": "F"
        }
      },
      "notes": {}
    }
  }
})";
  EXPECT_EQ(s.serialize(), expected);
  // A default state has version 0, while fresh() gives version 1.
  EXPECT_EQ(
      SyncState{}.serialize(),
      "{\n  \"version\": 0,\n  \"ship\": \"\",\n  \"last_sync\": null,\n  \"notebooks\": {}\n}");
}

TEST(StateFormat, MatchesTheJsonLibrarysPrettyOutputAndEscaping) {
  const SyncState s = sample();
  const auto& nb = s.notebooks.at("~zod/work");
  const auto& note = nb.notes.begin()->second;
  // The ordered kind keeps keys as they are inserted, so the assignments below must follow the
  // field order that serialize() uses.
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["ship"] = "~zod";
  j["last_sync"] = 1700000000;
  auto& jn = j["notebooks"]["~zod/work"];
  jn["notebookId"] = nb.notebookId;
  jn["title"] = nb.title;
  jn["localDir"] = "Work";
  jn["folders"]["3"] = {
      {"folderId", 3}, {"name", "/"}, {"parentFolderId", nullptr}, {"localPath", ""}};
  // JSON keys are strings, so the id stands as decimal text in the key and as a number in noteId.
  jn["notes"]["18446744073709551615"] = {{"noteId", note.noteId},
                                         {"title", note.title},
                                         {"folderId", 3},
                                         {"revision", 4},
                                         {"contentHash", note.contentHash},
                                         {"localPath", "Work/Plan.md"},
                                         {"lastSyncedAt", 1700000001}};
  // dump(2) indents by two spaces and leaves characters outside ASCII unescaped, which serialize()
  // has to match.
  EXPECT_EQ(s.serialize(), j.dump(2));
}

TEST(StateFile, RoundTripKeepsLargeIdsAndTexts) {
  TempDir dir;
  const SyncState s = sample();
  ASSERT_TRUE(s.save(dir.path()));
  auto loaded = SyncState::load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, s);
  // A finished save leaves no temporary file behind.
  EXPECT_FALSE(stdfs::exists(dir.path() / ".tandrel" / "state.json.tmp"));
}

TEST(StateFile, MissingFileIsTheEmptyStateAndCreatesNothing) {
  TempDir dir;
  auto loaded = SyncState::load(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, SyncState{});
  // No file is not an error, and version 0 tells this state from a fresh one.
  EXPECT_EQ(loaded->version, 0u);
  EXPECT_FALSE(stdfs::exists(dir.path() / ".tandrel"));
}

TEST(StateFile, ReadingRules) {
  // Leaves out last_sync, which may be absent. Some rows append text to it to test what may follow
  // the closing brace.
  const std::string minimal = R"({"version": 1, "ship": "~zod", "notebooks": {}})";
  struct Row {
    std::string text;
    std::string error;  // empty: loads
  };
  // 4294967296 is 2^32, one more than a u32 holds, while -1 already fails as a u64, so the two
  // give different messages. Unknown keys and trailing white space are accepted; a repeated key,
  // other trailing text, or a map key that disagrees with the id inside its record (7 against 8)
  // is refused.
  const Row rows[] = {
      {"{}", "missing field `version`"},
      {minimal, ""},
      {R"({"version": 1, "ship": "~zod", "last_sync": null, "notebooks": {}, "extra": [1]})", ""},
      {R"({"version": 1, "version": 2, "ship": "~zod", "notebooks": {}})",
       "duplicate field `version`"},
      {R"({"version": 4294967296, "ship": "~zod", "notebooks": {}})", "expected u32"},
      {R"({"version": -1, "ship": "~zod", "notebooks": {}})", "expected u64"},
      {minimal + " x", "syntax error"},
      {minimal + " \n\t ", ""},
      {"{\"version\": 1, \"ship\": \"~z\xff\", \"notebooks\": {}}", "valid UTF-8"},
      {R"({"version":1,"ship":"~zod","notebooks":{"~zod/a":{"notebookId":1,"title":"A","localDir":"A",
          "folders":{"x":{"folderId":1,"name":"/","localPath":""}},"notes":{}}}})",
       "key `x`"},
      {R"({"version":1,"ship":"~zod","notebooks":{"~zod/a":{"notebookId":1,"title":"A","localDir":"A",
          "folders":{},"notes":{"7":{"noteId":8,"title":"t","folderId":1,"revision":1,
          "contentHash":"h","localPath":"A/t.md","lastSyncedAt":1}}}}})",
       "does not match"},
      {R"({"version":1,"ship":"~zod","notebooks":{"~zod/a":{"notebookId":1,"title":"A","localDir":"A",
          "folders":{"1":{"folderId":1,"name":"/","localPath":""}},"notes":{}}}})",
       ""},  // parentFolderId may be absent
      {R"({"version":1,"ship":"~zod","notebooks":{"~zod/a":{"notebookId":1,"title":"A","localDir":"A",
          "folders":{},"notes":{"7":{"noteId":7,"title":"t","folderId":1,"revision":1,
          "localPath":"A/t.md","lastSyncedAt":1}}}}})",
       "missing field `contentHash`"},
  };
  for (const auto& row : rows) {
    auto parsed = SyncState::parse(row.text);
    if (row.error.empty()) {
      EXPECT_TRUE(parsed) << row.text << ": " << parsed.error().display();
    } else {
      ASSERT_FALSE(parsed) << row.text;
      // Bad content has one kind for every row; only the message, searched for a telling part,
      // says what was wrong.
      EXPECT_EQ(parsed.error().kind, IoError::Kind::InvalidData);
      EXPECT_NE(parsed.error().display().find(row.error), std::string::npos)
          << parsed.error().display();
    }
  }
  auto without_last_sync = SyncState::parse(minimal);
  ASSERT_TRUE(without_last_sync);
  EXPECT_FALSE(without_last_sync->last_sync);
}

TEST(StateFile, UnknownKeyIsDroppedOnTheNextSave) {
  TempDir dir;
  testing::write_file(dir.path() / ".tandrel/state.json",
                      R"({"version": 1, "ship": "~zod", "notebooks": {}, "mystery": true})");
  auto loaded = SyncState::load(dir.path());
  ASSERT_TRUE(loaded);
  // Loading ignored the unknown key and kept nothing of it, so the save has nothing to write back.
  ASSERT_TRUE(loaded->save(dir.path()));
  EXPECT_EQ(testing::read_file(dir.path() / ".tandrel/state.json").find("mystery"),
            std::string::npos);
}

TEST(StateFile, MalformedUtf8InTextsIsKeptExactly) {
  TempDir dir;
  // 0xc3 opens a two-byte character whose second byte is missing.
  SyncState odd = SyncState::fresh("~z\xc3");
  // Two flags that differ only in malformed bytes stay two notebooks, and a
  // text already holding a character of the range used for bytes keeps it.
  odd.notebooks.emplace("~z/a\xff", NotebookSync{.title = "\xf4\x8f\xbf\xbf\xfe", .localDir = "A"});
  // This flag and the one above differ only in the last byte. Replacing malformed bytes with a
  // common character would make them one key and lose a notebook. The title is the encoded
  // surrogate U+D800, which UTF-8 does not allow.
  odd.notebooks.emplace("~z/a\xfe", NotebookSync{.title = "\xed\xa0\x80", .localDir = "B"});
  ASSERT_TRUE(odd.save(dir.path()));
  auto loaded = SyncState::load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, odd);
  // Valid text is written as it is.
  EXPECT_NE(testing::read_file(dir.path() / ".tandrel/state.json").find("\"localDir\": \"A\""),
            std::string::npos);
}

TEST(StateInvariant, NoTwoRecordsNameOneFile) {
  // Applies the change to a new sample each time, so the rows do not affect each other.
  const auto with = [](auto change) {
    SyncState s = sample();
    change(s.notebooks.at("~zod/work"));
    return s;
  };
  struct Row {
    const char* name;
    SyncState state;
    NameRules names;
    bool ok;
  };
  const NameRules folding{.fold_case = true, .normalize = true};
  // Note paths start with the notebook's directory and folder paths do not: the folder "Plan.md"
  // in Work therefore stands at "Work/Plan.md", on the sample's note. Whether two spellings clash
  // depends on the rules a row passes, not on the records.
  const Row rows[] = {
      {"distinct records", sample(), {}, true},
      {"two notes on one file",
       with([](NotebookSync& nb) {
         nb.notes.put(NoteSync{.noteId = 7, .localPath = "Work/Plan.md"});
       }),
       {},
       false},
      {"a note on a folder's directory",
       with([](NotebookSync& nb) {
         nb.folders.emplace(4, FolderSync{.folderId = 4, .localPath = "Plan.md"});
       }),
       {},
       false},
      {"names differing in case, case-sensitive",
       with([](NotebookSync& nb) {
         nb.notes.put(NoteSync{.noteId = 7, .localPath = "Work/plan.md"});
       }),
       {},
       true},
      {"names differing in case, case-insensitive", with([](NotebookSync& nb) {
         nb.notes.put(NoteSync{.noteId = 7, .localPath = "Work/plan.md"});
       }),
       folding, false},
      {"NFD and NFC, normalising", with([](NotebookSync& nb) {
         nb.notes.put(NoteSync{.noteId = 7, .localPath = "Work/caf\u00e9.md"});
         nb.notes.put(NoteSync{.noteId = 8, .localPath = "Work/cafe\u0301.md"});
       }),
       folding, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked = row.state.check_one_file_per_record(row.names);
    EXPECT_EQ(checked.has_value(), row.ok);
    if (!checked) {
      // A clash must come with a message that says two records both name one file.
      EXPECT_NE(checked.error().display().find("both name"), std::string::npos);
    }
  }
}

TEST(NameRules, KeysFollowTheFileSystem) {
  const NameRules exact;
  const NameRules folding{.fold_case = true, .normalize = true};
  EXPECT_EQ(exact.key("Work/Plan.md"), "Work/Plan.md");
  EXPECT_EQ(folding.key("Work/Plan.md"), "work/plan.md");
  // Takes both rules at once: the capital has to be folded, and the single accented character
  // matched with a letter followed by a combining accent.
  EXPECT_EQ(folding.key("Caf\u00c9"), folding.key("cafe\u0301"));
  EXPECT_EQ(folding.key("bad \xff"), "bad \xff");  // malformed text is left as it is
  EXPECT_TRUE(folding.at_or_below("work/a/x.md", "Work/A"));
  // "AB" begins with "A" but is another directory; the match has to end at a slash.
  EXPECT_FALSE(folding.at_or_below("Work/AB/x.md", "Work/A"));
  EXPECT_FALSE(exact.at_or_below("work/a/x.md", "Work/A"));
  // The test machine's temp directory (ext4, tmpfs): names are bytes.
  TempDir dir;
  EXPECT_EQ(NameRules::probe(posix_disk(), dir.path()), exact);
  // Whatever the probe does to learn the rules, it must leave the directory as it found it.
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

TEST(StateLookups, ExactMatchesOnly) {
  const SyncState s = sample();
  auto nb = s.find_notebook_by_dir("Work");
  ASSERT_TRUE(nb);
  EXPECT_EQ(nb->flag, "~zod/work");
  EXPECT_FALSE(s.find_notebook_by_dir("work"));

  auto note = s.find_note_by_path("Work/Plan.md");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->flag, "~zod/work");
  EXPECT_EQ(note->notebookId, 9007199254740993ULL);
  EXPECT_EQ(note->note.noteId, 18446744073709551615ULL);
  EXPECT_FALSE(s.find_note_by_path("work/plan.md"));
  // Paths are compared as written, so a doubled slash is not tidied up before the lookup.
  EXPECT_FALSE(s.find_note_by_path("Work//Plan.md"));
}

// A state large enough that a save takes a while, so a kill lands inside it.
SyncState big_state(std::uint64_t revision) {
  // States built with different revisions are otherwise the same, so the revision of any one note
  // tells which save a file came from.
  SyncState s = SyncState::fresh("~zod");
  NotebookSync nb{.notebookId = 1, .title = "Work", .localDir = "Work"};
  for (std::uint64_t id = 1; id <= 20000; ++id) {
    nb.notes.put(NoteSync{.noteId = id,
                          .title = "Note",
                          .folderId = 1,
                          .revision = revision,
                          .contentHash = std::string(64, 'c'),
                          .localPath = "Work/Note " + std::to_string(id) + ".md"});
  }
  s.notebooks.emplace("~zod/work", std::move(nb));
  return s;
}

TEST(StateCrashSafety, KilledWhileSavingLeavesOldOrNewState) {
  TempDir dir;
  // Puts a complete state on disk before the first kill, so each later load has something valid to
  // find.
  ASSERT_TRUE(big_state(1).save(dir.path()));
  // Built before the child starts, so the child's time goes into saving and not into building
  // 20000 notes.
  const SyncState next = big_state(2);
  int killed_mid_save = 0;  // rounds where the temporary file was left behind
  const auto temp = dir.path() / ".tandrel/state.json.tmp";
  for (int round = 0; round < 6; ++round) {
    // The temporary file's presence is the sign that a save has begun, and later that it was cut
    // short. A leftover would give both signs falsely.
    stdfs::remove(temp);  // left by the previous round's kill
    // The loop ends only by the kill; the return is there for the lambda's result type.
    testing::Child child([&] {
      for (;;) (void)next.save(dir.path());
      return 0;
    });
    ASSERT_TRUE(child.started());
    // Wait until a save is under way, then kill at a varying point in it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Gives up after ten seconds, so a save that never makes the file cannot hang the test.
    while (!stdfs::exists(temp) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Waits 0, 700, 1400 and so on up to 3500 microseconds, so the kills fall at different points
    // of the save.
    std::this_thread::sleep_for(std::chrono::microseconds(700 * round));
    child.signal(SIGKILL);
    // The child has to be gone before its files are examined, or it might still be writing.
    ASSERT_TRUE(child.wait_status());
    killed_mid_save += stdfs::exists(temp) ? 1 : 0;
    auto loaded = SyncState::load(dir.path());
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().display();
    // Either state is right, depending on whether a save had finished before the kill. The count
    // of notes below shows the file is not cut off.
    const auto revision = loaded->notebooks.at("~zod/work").notes.at(1).revision;
    EXPECT_TRUE(revision == 1 || revision == 2);
    EXPECT_EQ(loaded->notebooks.at("~zod/work").notes.size(), 20000u);
  }
  // Without this the test would also pass if every kill fell between two saves, which would prove
  // nothing.
  EXPECT_GT(killed_mid_save, 0) << "no kill landed inside a save";
}

TEST(StateCrashSafety, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  ASSERT_TRUE(big_state(1).save(dir.path()));
  const std::string before = testing::read_file(dir.path() / ".tandrel/state.json");
  // Twenty thousand notes take far more than 4096 bytes, so the write fails partway, after the
  // temporary file was begun.
  const int code =
      testing::with_file_size_limit(4096, [&] { return big_state(2).save(dir.path()) ? 0 : 3; });
  EXPECT_EQ(code, 3);  // the save reported the failure
  // Byte for byte the old file, so the failed save never touched it.
  EXPECT_EQ(testing::read_file(dir.path() / ".tandrel/state.json"), before);
  EXPECT_TRUE(SyncState::load(dir.path()));
  EXPECT_FALSE(stdfs::exists(dir.path() / ".tandrel/state.json.tmp"));
}

TEST(CrashSafeWrite, FailedWriteKeepsTheOldNoteAndLeavesNoTemporary) {
  TempDir dir;
  const auto note = dir.path() / "Plan.md";
  testing::write_file(note, "old text");
  const std::string big(100000, 'x');
  // The text is 100000 bytes against a limit of 4096, so this write cannot finish.
  EXPECT_EQ(
      testing::with_file_size_limit(4096, [&] { return files::write_atomic(note, big) ? 0 : 3; }),
      3);
  EXPECT_EQ(testing::read_file(note), "old text");
  // Counts every entry, hidden ones included, so a leftover temporary file of any name would make
  // it two.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);

  // The same write without the limit goes through, which shows that the limit caused the failure
  // and does not outlast the call.
  ASSERT_TRUE(files::write_atomic(note, big));
  EXPECT_EQ(testing::read_file(note), big);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tandrel::sync
