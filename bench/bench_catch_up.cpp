// Catching up with a generated notebook (10,000 notes unless given) on the simulated ship
// (in process, over loopback HTTP):
// - initial sync against a baseline of the same two reads plus writing the
//   same files (plain writes, one file-system flush at the end);
// - reconcile with nothing changed against the same two reads plus reading
//   and hashing the same files.
// Usage: bench_catch_up [notes] [base-dir]  (default 10000, the system temp
// directory). Prints figures and ratios (best of a few rounds); asserts
// nothing about time.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <devship/ship.hpp>
#include <filesystem>
#include <functional>
#include <memory>

#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "support/note_tables.hpp"
#include "support/read_door.hpp"
#include "sync/catch_up/initial_sync.hpp"
#include "sync/catch_up/reconcile.hpp"
#include "sync/core/content.hpp"
#include "sync/core/path_mapper.hpp"
#include "sync/store/versions.hpp"
#include "urbit/client.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tandrel;
using Clock = std::chrono::steady_clock;

// More rounds for a small notebook, whose figures a disk's flush or a busy
// spell of the machine sways most.
int rounds_for(std::size_t notes) { return notes <= 20000 ? 9 : 5; }

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

struct Timed {
  std::function<void()> prepare;  // before each run, not timed
  std::function<void()> run;
  double best = 1e9;
};

// Best wall time of each over `rounds` rounds, the runs taking turns so a
// busy spell of the machine falls on both.
void race(int rounds, std::vector<Timed*> all) {
  for (int i = 0; i < rounds; ++i) {
    for (Timed* t : all) {
      if (t->prepare) t->prepare();
      const auto start = Clock::now();
      t->run();
      t->best = std::min(t->best, std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
}

void write_plain(const stdfs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
      ::close(fd) != 0) {
    fail("cannot write " + path.string());
  }
}

void flush_file_system(const stdfs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) fail("cannot flush " + dir.string());
  ::close(fd);
}

// The last round's files removed and their blocks given back before the
// next round starts, so that work falls on no timed run.
void settle_disk(const stdfs::path& dir) {
  stdfs::create_directories(dir);
  flush_file_system(dir);
}

}  // namespace

int main(int argc, char** argv) {
  log::install("tandrel=warn");
  const std::size_t notes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const int rounds = rounds_for(notes);
  const stdfs::path base = argc > 2 ? stdfs::path(argv[2]) : stdfs::temp_directory_path();
  const stdfs::path root = base / fmt::format("tandrel-bench-catch-up-{}", ::getpid());

  devship::Options options;
  options.generate = notes;
  devship::Ship ship(options);
  urbit::UrbitClient client(ship.url());
  if (auto ok = client.login(ship.code()); !ok) fail(ok.error().display());
  auto notebooks = client.get_notebooks();
  if (!notebooks || notebooks->empty()) fail("no generated notebook");
  // The notebook holding the most notes.
  const urbit::NotebookEntry* entry = nullptr;
  std::size_t most = 0;
  for (const auto& e : *notebooks) {
    const std::size_t n = ship.notes_json(e.flag()).size();
    if (!entry || n > most) most = n, entry = &e;
  }
  const std::string flag = entry->flag();
  const std::string title = entry->notebook.title;
  testing::ReadDoor door(client);

  // ---- initial sync ----
  std::size_t bytes = 0;
  std::size_t count = 0;
  std::size_t folder_count = 0;
  const stdfs::path plain_dir = root / "plain";
  Timed plain_pull{
      .prepare =
          [&] {
            stdfs::remove_all(plain_dir);
            settle_disk(root);
          },
      .run =
          [&] {
            auto folders = door.folders(flag);
            auto ship_notes = door.notes(flag);
            if (!folders || !ship_notes) fail("read failed");
            const sync::FolderTable table = sync::folder_map(*folders);
            const std::string dir = sync::sanitize_filename(title);
            for (const auto& f : *folders) {
              stdfs::create_directories(plain_dir / dir / sync::folder_path(f.id, table));
            }
            bytes = 0;
            for (const auto& n : *ship_notes) {
              write_plain(plain_dir / testing::note_path(dir, n, table), n.bodyMd);
              bytes += n.bodyMd.size();
            }
            flush_file_system(plain_dir);
            count = ship_notes->size();
            folder_count = folders->size();
          }};

  const stdfs::path sync_dir = root / "sync";
  stdfs::create_directories(sync_dir);
  // The engine probes how the directory compares names once per connection.
  // As the engine has it: a disk that follows no link below the directory.
  sync::PosixDisk disk(sync_dir);
  const sync::NameRules names = sync::NameRules::probe(disk, sync_dir);
  sync::SyncState state;
  // As the program runs it: with the store of replaced texts and bases.
  std::shared_ptr<sync::Versions> store;
  const auto context = [&] {
    return sync::ApplyContext{.disk = disk,
                              .sync_dir = sync_dir,
                              .names = names,
                              .now = runtime::system_clock().wall_seconds(),
                              .versions = store.get()};
  };
  Timed pull{.prepare =
                 [&] {
                   store.reset();
                   stdfs::remove_all(sync_dir);
                   stdfs::create_directories(sync::state_dir(sync_dir));
                   settle_disk(root);
                   store = sync::Versions::open(sync_dir);
                   state = sync::SyncState::fresh("~zod");
                 },
             .run =
                 [&] {
                   auto pulled = sync::initial_sync(context(), door, flag, title, state);
                   if (!pulled) fail(pulled.error().display());
                 }};
  race(rounds, {&plain_pull, &pull});
  const auto& recorded = state.notebooks.at(flag).notes;
  if (recorded.size() != count) fail("initial sync recorded the wrong number of notes");

  // ---- reconcile, nothing changed ----
  std::vector<stdfs::path> files;
  for (const auto& [id, r] : recorded) files.push_back(sync_dir / r.localPath);
  std::string digest_sink;
  Timed plain_check{.run = [&] {
    auto folders = door.folders(flag);
    auto ship_notes = door.notes(flag);
    if (!folders || !ship_notes) fail("read failed");
    for (const auto& n : *ship_notes) digest_sink = sync::content_hash(n.bodyMd);
    for (const auto& f : files) {
      auto text = sync::posix_disk().read(f);
      if (!text) fail(text.error().display());
      digest_sink = sync::content_hash(*text);
    }
  }};
  int changes = -1;
  std::size_t changed = 0;
  Timed check{.run = [&] {
    auto done = sync::reconcile(context(), door, flag, state);
    if (!done) fail(done.error().display());
    changes = done->changes;
    changed = done->changed.size();
  }};
  // Part of reconcile: its one state save (serialise, write, flush, rename, flush).
  Timed save{.run = [&] {
    if (auto saved = state.save(sync_dir); !saved) fail(saved.error().display());
  }};
  race(rounds, {&plain_check, &check, &save});
  const double t_plain_pull = plain_pull.best, t_pull = pull.best;
  const double t_plain_check = plain_check.best, t_reconcile = check.best, t_save = save.best;

  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("ship: devship in process over loopback HTTP; directory: {}\n", base.string());
  fmt::print("notebook {}: {} notes, {} folders, {:.1f} MB of text (best of {})\n", flag, count,
             folder_count, mb, rounds);
  fmt::print("baseline reads + plain writes + one flush : {:8.1f} ms\n", t_plain_pull * 1e3);
  fmt::print("initial_sync                              : {:8.1f} ms\n", t_pull * 1e3);
  fmt::print("ratio initial_sync / baseline: {:.2f}x\n", t_pull / t_plain_pull);
  fmt::print("baseline reads + read and hash every file  : {:8.1f} ms\n", t_plain_check * 1e3);
  fmt::print("reconcile, nothing changed                : {:8.1f} ms ({} changes, {} paths)\n",
             t_reconcile * 1e3, changes, changed);
  fmt::print("ratio reconcile / baseline: {:.2f}x\n", t_reconcile / t_plain_check);
  fmt::print("of which the one state save              : {:8.1f} ms\n", t_save * 1e3);
  stdfs::remove_all(root);
  return 0;
}
