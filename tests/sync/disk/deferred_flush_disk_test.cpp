// A burst of ship changes lets its flushes wait for one flush of the file
// system; a user's text that exists nowhere else never waits.
#include "sync/disk/deferred_flush_disk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/faulty_disk.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/core/content.hpp"
#include "sync/write/note_writer.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Writes down what reaches the disk below: "op target-leaf".
class Recorder final : public Disk {
 public:
  // Calls are noted before they are passed on, so an attempt that fails below is recorded too.
  // Operations that these tests don't count or order, such as status and set_mode, pass through
  // without a note. The inner disk is held by reference and must outlive the recorder.
  explicit Recorder(Disk& inner) : inner_(inner) {}
  std::vector<std::string> ops;

  std::expected<Entry, IoError> status(const stdfs::path& p) override { return inner_.status(p); }
  std::expected<std::vector<DirEntry>, IoError> list(const stdfs::path& p) override {
    return inner_.list(p);
  }
  std::expected<std::string, IoError> read(const stdfs::path& p) override { return inner_.read(p); }
  std::expected<void, IoError> write_new(const stdfs::path& p, std::string_view data,
                                         bool exclusive) override {
    note("write_new", p);
    return inner_.write_new(p, data, exclusive);
  }
  std::expected<void, IoError> write_new_unflushed(const stdfs::path& p, std::string_view data,
                                                   bool exclusive) override {
    note("write_new_unflushed", p);
    return inner_.write_new_unflushed(p, data, exclusive);
  }
  std::expected<void, IoError> set_mode(const stdfs::path& p, std::uint32_t mode) override {
    return inner_.set_mode(p, mode);
  }
  std::expected<void, IoError> create_directories(const stdfs::path& p) override {
    return inner_.create_directories(p);
  }
  std::expected<void, IoError> rename(const stdfs::path& from, const stdfs::path& to) override {
    note("rename", to);
    return inner_.rename(from, to);
  }
  std::expected<void, IoError> rename_no_replace(const stdfs::path& from,
                                                 const stdfs::path& to) override {
    // Both kinds of rename share one word and are noted by their target, so a test can look for a
    // file arriving at a name without knowing which call was used.
    note("rename", to);
    return inner_.rename_no_replace(from, to);
  }
  std::expected<void, IoError> exchange(const stdfs::path& a, const stdfs::path& b) override {
    // Only the second path is noted, so the search for "exchange Note.md" relies on the note being
    // passed as b.
    note("exchange", b);
    return inner_.exchange(a, b);
  }
  std::expected<void, IoError> remove_file(const stdfs::path& p) override {
    return inner_.remove_file(p);
  }
  std::expected<void, IoError> remove_directory(const stdfs::path& p) override {
    return inner_.remove_directory(p);
  }
  std::expected<void, IoError> sync_directory(const stdfs::path& p) override {
    note("sync_directory", p);
    return inner_.sync_directory(p);
  }
  std::expected<void, IoError> sync_filesystem(const stdfs::path& p) override {
    note("sync_filesystem", p);
    return inner_.sync_filesystem(p);
  }

  // The space after the operation matters: without it, counting "write_new" would also count
  // "write_new_unflushed".
  std::size_t count(const std::string& op) const {
    return static_cast<std::size_t>(std::count_if(
        ops.begin(), ops.end(), [&](const std::string& o) { return o.starts_with(op + " "); }));
  }
  // Position of the first entry equal to `entry`, or npos.
  std::size_t first(const std::string& entry, std::size_t from = 0) const {
    // The position is counted from the start of ops even when the search begins later, so results
    // of different searches can be compared as points in time.
    auto it = std::find(ops.begin() + static_cast<std::ptrdiff_t>(from), ops.end(), entry);
    return it == ops.end() ? std::string::npos : static_cast<std::size_t>(it - ops.begin());
  }

 private:
  // Only the last part of the path is kept, which leaves the temporary directory's own path out of
  // the entries. A flush of that directory is noted under the directory's leaf name.
  void note(const char* op, const stdfs::path& p) {
    ops.push_back(std::string(op) + " " + p.filename().string());
  }
  Disk& inner_;
};

// The disks form a chain: the deferring disk calls the recorder, which calls the faulty disk. Each
// holds a reference to the one declared before it, so the order of these members must stay.
struct DeferredFlushDiskTest : ::testing::Test {
  TempDir dir;
  testing::FaultyDisk faulty;
  Recorder below{faulty};
  DeferredFlushDisk disk{below};
  stdfs::path note = dir / "Note.md";
  std::vector<stdfs::path> paths;
};

TEST_F(DeferredFlushDiskTest, AShipTextWaitsForOneFlushOfTheFileSystem) {
  write_file(note, "agreed");
  // The file still holds the agreed text, so the ship has it as well and nothing would be lost if
  // the new text waited for its flush.
  ASSERT_TRUE(replace_note_text(disk, note, "ship", content_hash("agreed"), content_hash("ship"),
                                "Note", paths));
  EXPECT_EQ(read_file(note), "ship");
  EXPECT_EQ(below.count("write_new"), 0u);
  EXPECT_EQ(below.count("sync_directory"), 0u);
  EXPECT_EQ(below.count("sync_filesystem"), 0u);
  // The text is already in place for readers; what is still owed is the flush, and waiting()
  // reports that debt until flush() pays it.
  EXPECT_TRUE(disk.waiting());

  ASSERT_TRUE(disk.flush(dir.path()));
  ASSERT_TRUE(disk.flush(dir.path()));  // nothing new: no second flush
  EXPECT_EQ(below.count("sync_filesystem"), 1u);
  EXPECT_FALSE(disk.waiting());
}

TEST_F(DeferredFlushDiskTest, UnsentTextIsDurableBeforeTheShipsTextTakesItsPlace) {
  write_file(note, "mine");
  // The file holds "mine" but the agreed hash is that of "agreed", so this is text the ship never
  // had. It must first be saved as a conflict copy.
  ASSERT_TRUE(replace_note_text(disk, note, "ship", content_hash("agreed"), content_hash("ship"),
                                "Note", paths));
  EXPECT_EQ(read_file(dir / "Note.conflict.md"), "mine");
  EXPECT_EQ(read_file(note), "ship");
  const auto copy = below.first("rename Note.conflict.md");
  // The search starts at the copy's rename, because a flush before it would not cover the copy's
  // new name.
  const auto flushed = below.first("sync_filesystem " + dir.path().filename().string(), copy);
  const auto replaced = below.first("exchange Note.md");
  ASSERT_NE(copy, std::string::npos);
  ASSERT_NE(replaced, std::string::npos);
  // A missing flush gives npos, the largest value, so this comparison fails for it as well as for
  // a flush that came too late.
  EXPECT_LT(flushed, replaced) << ::testing::PrintToString(below.ops);
}

TEST_F(DeferredFlushDiskTest, TextPutBackAfterADeleteMetASaveIsDurableAtOnce) {
  write_file(note, "agreed");
  // The save lands just before the note is renamed away, so the file that gets moved no longer
  // holds the agreed text and has to be put back.
  faulty.before(testing::FaultyDisk::Op::RenameNoReplace, note, [&] { write_file(note, "saved"); });
  auto removal = remove_note_file(disk, note, content_hash("agreed"), paths);
  ASSERT_TRUE(removal);
  EXPECT_EQ(*removal, Removal::KeptEdited);
  EXPECT_EQ(read_file(note), "saved");
  // Renames are noted by target, so this entry is the file returning to its name, not its being
  // moved away.
  const auto back = below.first("rename Note.md");
  ASSERT_NE(back, std::string::npos);
  // The test never calls flush() itself: the flush found after the return must come from the
  // removal.
  EXPECT_NE(below.first("sync_filesystem " + dir.path().filename().string(), back),
            std::string::npos)
      << ::testing::PrintToString(below.ops);
  EXPECT_FALSE(disk.waiting());
}

}  // namespace
}  // namespace tandrel::sync
