// The wire form of every action the push sends: compact, keys in byte order,
// ids as numbers, expectedRevision carried through.
#include "sync/ship/actions.hpp"

#include <gtest/gtest.h>

namespace tandrel::sync {
namespace {

// Each action is compared as a whole dumped string, so a missing or extra field fails as surely as
// a wrong value. `_flag` leads because '_' (0x5F) sorts below the lowercase letters that begin the
// action names.
TEST(Actions, WireForms) {
  const std::string flag = "~zod/work";
  // The expected texts are raw strings: the `\n` in the first is a backslash and an n, the JSON
  // escape for the newline in the body. A folder without a parent must send an explicit null, not
  // drop the key, and delete_folder sends `recursive` as false though no argument asks for it.
  const std::pair<json::Json, std::string> cases[] = {
      {actions::create_note(flag, 1, 2, "Plan", "a\"b\n"),
       R"({"_flag":"~zod/work","create-note":{"bodyMd":"a\"b\n","folderId":2,"notebookId":1,"title":"Plan"}})"},
      {actions::update_note(flag, 1, 7, "text", 3),
       R"({"_flag":"~zod/work","update-note":{"bodyMd":"text","expectedRevision":3,"noteId":7,"notebookId":1}})"},
      {actions::delete_note(flag, 1, 7),
       R"({"_flag":"~zod/work","delete-note":{"noteId":7,"notebookId":1}})"},
      {actions::rename_note(flag, 1, 7, "New"),
       R"({"_flag":"~zod/work","rename-note":{"noteId":7,"notebookId":1,"title":"New"}})"},
      {actions::move_note(flag, 1, 7, 4),
       R"({"_flag":"~zod/work","move-note":{"folderId":4,"noteId":7,"notebookId":1}})"},
      {actions::create_folder(flag, 1, "Projects", std::nullopt),
       R"({"_flag":"~zod/work","create-folder":{"name":"Projects","notebookId":1,"parentFolderId":null}})"},
      {actions::create_folder(flag, 1, "Sub", 4),
       R"({"_flag":"~zod/work","create-folder":{"name":"Sub","notebookId":1,"parentFolderId":4}})"},
      {actions::delete_folder(flag, 1, 4),
       R"({"_flag":"~zod/work","delete-folder":{"folderId":4,"notebookId":1,"recursive":false}})"},
      {actions::rename_folder(flag, 1, 4, "Renamed"),
       R"({"_flag":"~zod/work","rename-folder":{"folderId":4,"name":"Renamed","notebookId":1}})"},
      {actions::move_folder(flag, 1, 4, 9),
       R"({"_flag":"~zod/work","move-folder":{"folderId":4,"notebookId":1,"parentFolderId":9}})"},
  };
  for (const auto& [action, wire] : cases) EXPECT_EQ(action.dump(), wire);
  // Ids above 2^53 stay exact.
  EXPECT_EQ(actions::delete_note(flag, 1, 9007199254740993ULL).dump(),
            R"({"_flag":"~zod/work","delete-note":{"noteId":9007199254740993,"notebookId":1}})");
  // `_flag` is the first key of the object, so a name taken from the first key would be wrong.
  EXPECT_EQ(actions::name_of(actions::move_note(flag, 1, 7, 4)), "move-note");
}

TEST(LocalSyncError, DisplayTexts) {
  EXPECT_EQ(LocalSyncError::outside_sync_root().display(), "Path is outside sync root");
  EXPECT_EQ(LocalSyncError::from_io(IoError::invalid_data("bad bytes")).display(),
            "IO error: bad bytes");
  // The prefixes nest: the channel error renders itself as "Poke refused: stale", and the sync
  // error puts its own "Channel error: " in front.
  EXPECT_EQ(LocalSyncError::from_channel(urbit::ChannelError::poke_refused("stale")).display(),
            "Channel error: Poke refused: stale");
}

}  // namespace
}  // namespace tandrel::sync
