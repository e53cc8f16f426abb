// The ship's creations refused as too long: what a later word on them
// brings back, and what is refused with a refused folder.
#include "sync/core/too_long.hpp"

#include <gtest/gtest.h>
#include <limits.h>

namespace tandrel::sync {
namespace {

namespace ev = urbit::event;

const std::string kFlag = "~zod/nb";

// Both levels of an event carry the id and the notebook id. The helpers fill them from one
// argument, so the two can't disagree within a test.
ev::FolderCreated folder(std::uint64_t id, std::uint64_t parent, std::string name) {
  return {.folderId = id,
          .notebookId = 7,
          .folder = {.id = id, .notebookId = 7, .name = std::move(name), .parentFolderId = parent}};
}
ev::NoteCreated note(std::uint64_t id, std::uint64_t folder, std::string title) {
  return {.noteId = id,
          .notebookId = 7,
          .note = {.id = id, .notebookId = 7, .folderId = folder, .title = std::move(title)}};
}

TEST(TooLong, SaysWhichLimitAPathPassed) {
  // This path breaks both limits, since its single name is too long as well, and the limit on the
  // whole path is the one reported. The next path is 303 bytes long, so only its name is over.
  EXPECT_EQ(too_long(IoError::os(ENAMETOOLONG, "/s/" + std::string(PATH_MAX, 'a'))),
            kPathTooLongWhy);
  EXPECT_EQ(too_long(IoError::os(ENAMETOOLONG, "/s/" + std::string(300, 'a'))), kNameTooLongWhy);
  EXPECT_EQ(too_long(IoError::os(ENOENT, "/s/a")), std::nullopt);
  EXPECT_EQ(shown_place(kFlag, "Work/Plan.md"), "~zod/nb/Work/Plan.md");
  // Written out in full this place would take 3209 bytes, so a result under 300 shows that long
  // places are shortened.
  EXPECT_LT(shown_place(kFlag, std::string(3000, 'a') + "/" + std::string(200, 'b')).size(), 300u);
}

// A refused folder takes in what the ship puts inside it; renamed so it
// fits, it is handed back, then what waited inside it.
TEST(TooLong, AFolderRefusedHoldsWhatIsInsideUntilARenameBringsItBack) {
  TooLong refused;
  refused.keep(kFlag, folder(5, 1, "Long"), "Deep/Long");
  // The answer is the refused folder's place plus the new leaf: a note gains ".md", a folder keeps
  // its bare name.
  EXPECT_EQ(refused.inside_refused(kFlag, note(20, 5, "Plan")), "Deep/Long/Plan.md");
  EXPECT_EQ(refused.inside_refused(kFlag, folder(6, 5, "Sub")), "Deep/Long/Sub");
  EXPECT_EQ(refused.inside_refused(kFlag, note(21, 1, "Elsewhere")), std::nullopt);
  // Ids match only under the same flag: note 20 in folder 5 of another notebook is not inside this
  // refused folder.
  EXPECT_EQ(refused.inside_refused("~zod/other", note(20, 5, "Plan")), std::nullopt);
  // The note is kept before the folder, so the "folders first" order checked below can't come from
  // the order of keeping.
  refused.keep(kFlag, note(20, 5, "Plan"), "Deep/Long/Plan.md");
  refused.keep(kFlag, folder(6, 5, "Sub"), "Deep/Long/Sub");

  const auto again =
      refused.follow(kFlag, ev::FolderRenamed{.folderId = 5, .notebookId = 7, .name = "L"});
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<ev::FolderCreated>(*again).folder.name, "L");
  EXPECT_EQ(refused.follow(kFlag, ev::FolderRenamed{.folderId = 5, .notebookId = 7, .name = "M"}),
            std::nullopt)
      << "handed back once";
  // Folder 5 itself has already been handed back by the rename. What waited inside is still found
  // by its parent id, and taking it leaves the store empty.
  const auto inside = refused.take_inside(kFlag, 5);
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ev::FolderCreated>(inside[0])) << "folders first";
  EXPECT_TRUE(std::holds_alternative<ev::NoteCreated>(inside[1]));
  EXPECT_TRUE(refused.empty());
}

TEST(TooLong, ALaterWordOnARefusedNoteFoldsIntoItsCreation) {
  TooLong refused;
  const auto title_of = [](const std::optional<urbit::Event>& e) {
    return std::get<ev::NoteCreated>(*e).note;
  };
  refused.keep(kFlag, note(20, 5, "Long"), "Long.md");
  auto again =
      refused.follow(kFlag, ev::NoteRenamed{.noteId = 20, .notebookId = 7, .title = "Short"});
  ASSERT_TRUE(again);
  EXPECT_EQ(title_of(again).title, "Short");

  // The rename above handed the note out and so dropped it from the store; each further case has
  // to keep it again.
  refused.keep(kFlag, note(20, 5, "Long"), "Long.md");
  again = refused.follow(kFlag, ev::NoteMoved{.noteId = 20, .notebookId = 7, .folderId = 1});
  ASSERT_TRUE(again);
  EXPECT_EQ(title_of(again).folderId, 1u);

  refused.keep(kFlag, note(20, 5, "Long"), "Long.md");
  // A deletion has no creation to hand back, so nullopt alone would look like an unknown note. The
  // empty store is what shows that it was taken in.
  EXPECT_EQ(refused.follow(kFlag, ev::NoteDeleted{.noteId = 20, .notebookId = 7}), std::nullopt);
  EXPECT_TRUE(refused.empty()) << "a deletion forgets it";
}

}  // namespace
}  // namespace tandrel::sync
