/*
 * Runs a table of raw file-system notifications through classify() and checks which change, if
 * any, each one becomes. A small builder puts relative names under one fixed root, and a fake disk
 * answers when the kind of a path has to be looked up, so the table needs no real files. Some
 * cases also name a log line that the decision has to write.
 */
#include "fs/classify.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fs_test_support.hpp"
#include "support/log_capture.hpp"

namespace tandrel::fs {
namespace {

// A sync root inside a hidden directory: every case below also shows that
// only the part below the root is judged.
const Path kClassifyRoot = "/home/u/.local/share/Notes";

// Keeps the order of the names, which matters for RenameBoth: the old name comes first, then the
// new one. is_dir defaults to a known file; true stands for a directory, and nullopt for a
// notification that does not say which it was.
RawEvent ev(RawKind kind, RawDetail detail, std::vector<std::string> rels,
            std::optional<bool> is_dir = false) {
  RawEvent e{kind, detail, {}, is_dir};
  for (const auto& rel : rels) e.paths.push_back(kClassifyRoot / rel);
  return e;
}

// An expected value of nullopt means that the event must yield no change. An empty log leaves the
// logging of that case unchecked; it does not demand silence.
struct Case {
  const char* name;
  RawEvent event;
  std::optional<FsChange> expected;
  std::string log = {};  // a line the decision logs, when it matters
};

// For directories the is_dir flag outweighs the name: nb/x.md created with the flag set gives
// DirCreated, and its removal gives DirDeleted, although the name looks like a note's. A plain
// Modify of a directory yields nothing.
TEST(Classify, JudgesNamesBelowTheRootAndRenamesOnBothNames) {
  using K = RawKind;
  using D = RawDetail;
  // The kind then has to come from elsewhere. nb/sub is a directory on the fake disk, so its
  // creation gives DirCreated. A removed path is no longer there to ask, so its name decides:
  // README, without an extension, is taken for a directory, and x.md for a note.
  const auto unknown = std::nullopt;
  const Path p = kClassifyRoot / "nb";
  // How the file renames below come out: two notes give Renamed; a hidden, temporary or untracked
  // name onto a note gives Created for the new name; a note onto a backup or hidden name gives
  // Deleted for the old one. Two .txt names give nothing, although saving a .txt file is reported.
  // The program's own .tandrel-tmp-1 onto Plan.md is also dropped, where .goutputstream-TBVC03
  // onto the same note is not.
  const std::vector<Case> cases = {
      {"note created under a hidden root", ev(K::Create, D::None, {"nb/Plan.md"}),
       Created{p / "Plan.md"}, "debug FS: file created " + (p / "Plan.md").string()},
      {"state file", ev(K::Modify, D::Data, {".tandrel/state.json"}), std::nullopt},
      {"hidden directory below the root", ev(K::Create, D::None, {"nb/.git/x.md"}), std::nullopt},
      {"swap file", ev(K::Create, D::None, {"nb/note.md.swp"}), std::nullopt},
      {"tmp file", ev(K::Create, D::None, {"nb/list.tmp"}), std::nullopt},
      {"emacs auto-save", ev(K::Create, D::None, {"nb/#note.md#"}), std::nullopt},
      {"tilde name", ev(K::Create, D::None, {"nb/~note.md"}), std::nullopt},
      {"short tilde name", ev(K::Create, D::None, {"nb/~ab"}), std::nullopt},
      // Not notes, but reported, so that the user hears why they are not synced.
      {"upper-case extension", ev(K::Create, D::None, {"nb/Plan.MD"}), Created{p / "Plan.MD"}},
      {"text file saved", ev(K::Modify, D::Data, {"nb/list.txt"}), Modified{p / "list.txt"}},
      {"other file", ev(K::Create, D::None, {"nb/photo.png"}), std::nullopt},
      {"hidden text file", ev(K::Create, D::None, {"nb/.list.txt"}), std::nullopt},
      {"conflict copy is a note", ev(K::Create, D::None, {"nb/a.conflict.md"}),
       Created{p / "a.conflict.md"}},
      {"outside the root", RawEvent{K::Create, D::None, {"/elsewhere/a.md"}, false}, std::nullopt},
      {"no paths", RawEvent{K::Create, D::None, {}, false}, std::nullopt},
      {"other kind", ev(K::Other, D::None, {"nb/Plan.md"}), std::nullopt},
      {"directory created", ev(K::Create, D::None, {"nb/x.md"}, true), DirCreated{p / "x.md"}},
      {"directory created, kind from disk", ev(K::Create, D::None, {"nb/sub"}, unknown),
       DirCreated{p / "sub"}},
      {"removal without extension, kind unknown", ev(K::Remove, D::None, {"nb/README"}, unknown),
       DirDeleted{p / "README"}},
      {"removal of a file without extension", ev(K::Remove, D::None, {"nb/README"}, false),
       std::nullopt},
      {"removal of x.md, kind unknown", ev(K::Remove, D::None, {"nb/x.md"}, unknown),
       Deleted{p / "x.md"}},
      {"removal of directory x.md", ev(K::Remove, D::None, {"nb/x.md"}, true),
       DirDeleted{p / "x.md"}},
      {"metadata change", ev(K::Modify, D::Metadata, {"nb/Plan.md"}), Modified{p / "Plan.md"},
       "debug FS: file modified " + (p / "Plan.md").string()},
      // Reported all the same: its directory may have been renamed meanwhile;
      // settling looks at the disk.
      {"modify of a note already gone", ev(K::Modify, D::Data, {"nb/Gone.md"}),
       Modified{p / "Gone.md"}},
      {"modify of a directory", ev(K::Modify, D::Data, {"nb/sub"}, true), std::nullopt},
      // Two-path renames, judged on both names.
      {"note to note", ev(K::Modify, D::RenameBoth, {"nb/Plan.md", "nb/Plan2.md"}),
       Renamed{p / "Plan.md", p / "Plan2.md"},
       "debug FS: rename " + (p / "Plan.md").string() + " -> " + (p / "Plan2.md").string()},
      {"hidden temp onto a note (GIO, rsync)",
       ev(K::Modify, D::RenameBoth, {"nb/.goutputstream-TBVC03", "nb/Plan.md"}),
       Created{p / "Plan.md"}, "debug FS: file appeared (rename-to) " + (p / "Plan.md").string()},
      {".tmp onto a note", ev(K::Modify, D::RenameBoth, {"nb/Plan.md.tmp", "nb/Plan.md"}),
       Created{p / "Plan.md"}},
      {"untracked name onto a note (sed -i)",
       ev(K::Modify, D::RenameBoth, {"nb/sedR8IGa0", "nb/Plan.md"}), Created{p / "Plan.md"}},
      {"note to a backup name (vim, Emacs)",
       ev(K::Modify, D::RenameBoth, {"nb/Plan.md", "nb/Plan.md~"}), Deleted{p / "Plan.md"},
       "debug FS: file gone (rename-from/delete) " + (p / "Plan.md").string()},
      {"note into a hidden trash",
       ev(K::Modify, D::RenameBoth, {"nb/Plan.md", "nb/.trash/Plan.md"}), Deleted{p / "Plan.md"}},
      {"neither side a note", ev(K::Modify, D::RenameBoth, {"nb/a.txt", "nb/b.txt"}), std::nullopt},
      {"the program's own temp file",
       ev(K::Modify, D::RenameBoth, {"nb/.tandrel-tmp-1", "nb/Plan.md"}), std::nullopt},
      {"hidden directory revealed",
       ev(K::Modify, D::RenameBoth, {"nb/.staging", "nb/Imported"}, true),
       DirCreated{p / "Imported"}},
      {"directory hidden away", ev(K::Modify, D::RenameBoth, {"nb", ".old-nb"}, true),
       DirDeleted{kClassifyRoot / "nb"}},
      {"directory renamed", ev(K::Modify, D::RenameBoth, {"nb", "nb2"}, true),
       DirRenamed{kClassifyRoot / "nb", kClassifyRoot / "nb2"}},
      // One-path renames, judged by what is there now.
      {"note moved out", ev(K::Modify, D::RenameFrom, {"nb/Gone.md"}), Deleted{p / "Gone.md"}},
      {"note moved in", ev(K::Modify, D::RenameTo, {"nb/Plan.md"}), Created{p / "Plan.md"}},
      {"directory moved out, kind unknown", ev(K::Modify, D::RenameFrom, {"nb/old"}, unknown),
       DirDeleted{p / "old"}},
      {"directory moved in", ev(K::Modify, D::RenameTo, {"nb/sub"}, true), DirCreated{p / "sub"}},
      {"one-path rename of a non-note", ev(K::Modify, D::RenameTo, {"nb/a.txt"}), std::nullopt},
  };

  // Whatever is not listed here is Missing. That includes Plan2.md, while Plan.md is still
  // present, so the note-to-note case shows that a two-path rename follows the names in the event
  // and not the state of the disk.
  const auto probe = testing::disk(kClassifyRoot, {"nb/Plan.md", "nb/sub/", "nb/a.txt"});
  for (const Case& c : cases) {
    // Made anew for each case, so that a line logged by an earlier case cannot satisfy a later
    // one.
    tandrel::testing::LogCapture logs("tandrel::fs::watcher");
    // Compares the kind of change as well as its paths: Created and Modified of the same note are
    // different values. EXPECT lets the remaining cases run after a mismatch, and the name tells
    // which one failed.
    EXPECT_EQ(classify(c.event, kClassifyRoot, probe), c.expected) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.has(c.log)) << c.name << ": no line \"" << c.log << "\"";
    }
  }
}

}  // namespace
}  // namespace tandrel::fs
