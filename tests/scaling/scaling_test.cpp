// Catching up costs no more per note at ten times the notes than the plain
// work under it does: nothing done per note looks at every note. Measured
// as this thread's CPU time (the client reads, parses and writes here; the
// simulated ship serves from its own threads), and against a baseline of
// the same reads with plain writes or plain reads of the files, measured in
// the same run, so what the machine itself does at the larger size (caches,
// the page cache) is not taken for the program's doing. A scan per note
// would cost ten times as much per note at the larger size.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <devship/ship.hpp>
#include <memory>

#include "runtime/clock.hpp"
#include "support/note_tables.hpp"
#include "support/read_door.hpp"
#include "support/temp_dir.hpp"
#include "sync/catch_up/initial_sync.hpp"
#include "sync/catch_up/reconcile.hpp"
#include "sync/core/content.hpp"
#include "sync/core/path_mapper.hpp"
#include "sync/store/versions.hpp"
#include "urbit/client.hpp"

namespace tandrel {
namespace {

namespace stdfs = std::filesystem;

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void write_plain(const stdfs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// Seconds of CPU per note, best of the rounds.
struct PerNote {
  double plain_pull = 1e9;   // the notes read, each file written plainly, one flush
  double initial = 1e9;      // initial_sync
  double plain_check = 1e9;  // the notes read, each file read and hashed
  double reconcile = 1e9;    // reconcile with nothing changed
};

template <class F>
double cpu_per_note(std::size_t notes, F&& work) {
  const double start = thread_cpu_seconds();
  work();
  return (thread_cpu_seconds() - start) / static_cast<double>(notes);
}

PerNote per_note(std::size_t notes, int rounds, const stdfs::path& base) {
  devship::Options options;
  options.generate = notes;
  devship::Ship ship(options);
  urbit::UrbitClient client(ship.url());
  EXPECT_TRUE(client.login(ship.code()));
  testing::ReadDoor door(client);
  const std::string flag = "~zod/bench";
  PerNote best;
  for (int round = 0; round < rounds; ++round) {
    const stdfs::path plain = base / fmt::format("plain-{}-{}", notes, round);
    std::vector<stdfs::path> written;
    best.plain_pull =
        std::min(best.plain_pull, cpu_per_note(notes, [&] {
                   auto folders = door.folders(flag);
                   ASSERT_TRUE(folders);
                   const sync::FolderTable table = sync::folder_map(*folders);
                   for (const auto& f : *folders) {
                     stdfs::create_directories(plain / sync::folder_path(f.id, table));
                   }
                   ASSERT_TRUE(door.stream_notes(flag, [&](urbit::Note&& n) {
                     written.push_back(plain / testing::note_path("", n, table));
                     write_plain(written.back(), n.bodyMd);
                     return true;
                   }));
                   EXPECT_EQ(sync::posix_disk().sync_filesystem(plain).has_value(), true);
                 }));
    best.plain_check = std::min(best.plain_check, cpu_per_note(notes, [&] {
                                  std::string digest;
                                  ASSERT_TRUE(door.folders(flag));
                                  ASSERT_TRUE(door.stream_notes(flag, [&](urbit::Note&& n) {
                                    digest = sync::content_hash(n.bodyMd);
                                    return true;
                                  }));
                                  for (const auto& path : written) {
                                    auto text = sync::posix_disk().read(path);
                                    ASSERT_TRUE(text);
                                    digest = sync::content_hash(*text);
                                  }
                                }));
    stdfs::remove_all(plain);

    const stdfs::path dir = base / fmt::format("sync-{}-{}", notes, round);
    stdfs::create_directories(sync::state_dir(dir));
    const sync::NameRules names = sync::NameRules::probe(sync::posix_disk(), dir);
    const std::shared_ptr<sync::Versions> store = sync::Versions::open(dir);
    const sync::ApplyContext ctx{.disk = sync::posix_disk(),
                                 .sync_dir = dir,
                                 .names = names,
                                 .now = runtime::system_clock().wall_seconds(),
                                 .versions = store.get()};
    sync::SyncState state = sync::SyncState::fresh("~zod");
    best.initial = std::min(best.initial, cpu_per_note(notes, [&] {
                              auto pulled = sync::initial_sync(ctx, door, flag, "Bench", state);
                              ASSERT_TRUE(pulled) << pulled.error().display();
                            }));
    EXPECT_EQ(state.notebooks.at(flag).notes.size(), notes);
    best.reconcile = std::min(best.reconcile, cpu_per_note(notes, [&] {
                                auto checked = sync::reconcile(ctx, door, flag, state);
                                ASSERT_TRUE(checked) << checked.error().display();
                                EXPECT_EQ(checked->changes, 0);
                              }));
    stdfs::remove_all(dir);
  }
  return best;
}

TEST(Scaling, CatchingUpCostsNoMorePerNoteAtTenTimesTheNotesThanThePlainWork) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own costs say nothing about how the program scales";
#endif
  testing::TempDir tmp;
  const PerNote small = per_note(2'000, 3, tmp.path());
  const PerNote large = per_note(20'000, 2, tmp.path());
  const auto growth = [](double at_small, double at_large) { return at_large / at_small; };
  const double plain_pull = growth(small.plain_pull, large.plain_pull);
  const double initial = growth(small.initial, large.initial);
  const double plain_check = growth(small.plain_check, large.plain_check);
  const double reconcile = growth(small.reconcile, large.reconcile);
  fmt::print(
      "per note at 20,000 against 2,000: initial sync {:.2f}x (plain {:.2f}x), "
      "reconcile {:.2f}x (plain {:.2f}x)\n",
      initial, plain_pull, reconcile, plain_check);
  EXPECT_LE(initial, 1.5 * plain_pull) << "per note at 20,000 against 2,000: initial sync "
                                       << initial << "x, plain pull " << plain_pull << "x";
  EXPECT_LE(reconcile, 1.5 * plain_check) << "per note at 20,000 against 2,000: reconcile "
                                          << reconcile << "x, plain check " << plain_check << "x";
}

}  // namespace
}  // namespace tandrel
