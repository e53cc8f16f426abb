// Applying ship events to a sync directory whose state holds 10,000 notes:
// 1,000 NoteUpdated events (each rewrites one note file and saves the whole
// state, both crash-safely), plus the state's serialisation and save alone;
// then a burst of 1,000 ship edits through the running sync loop, which
// writes each note file crash-safely but saves the state once per burst.
// Usage: bench_apply_event [base-dir]  (default: the system temp directory;
// give a tmpfs such as /dev/shm to see the cost without disk flushes).
// Prints figures; asserts nothing about time.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "sync/disk/dir_lock.hpp"
#include "sync/inbound/ship_to_local.hpp"
#include "sync/loop/sync_loop.hpp"
#include "sync/store/versions.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tandrel;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kNotes = 10000;
constexpr int kEvents = 1000;
constexpr int kSaves = 50;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The seeded files and the events' texts both come from here, set apart by the version alone.
// Seeding uses 0, the single events 1 to 1000 and the two bursts 1001 to 3000, so no event repeats
// the text a note already holds.
std::string body(std::uint64_t id, int version) {
  return fmt::format(
      "# Note {}\n\nVersion {} of a short note with a line or two of text, "
      "the size of a typical entry.\n",
      id, version);
}

// Ship events need no door; a poke would be a fault of the benchmark.
class NoDoor final : public sync::ShipDoor {
 public:
  std::expected<void, urbit::ChannelError> poke(const json::Json&) override {
    return std::unexpected(urbit::ChannelError::transport("no ship in this benchmark"));
  }
  std::expected<std::vector<urbit::Note>, urbit::UrbitError> notes(std::string_view) override {
    return std::unexpected(urbit::UrbitError{});
  }
  std::expected<std::vector<urbit::Folder>, urbit::UrbitError> folders(std::string_view) override {
    return std::unexpected(urbit::UrbitError{});
  }
};

// Folder and title follow the seeding rule (even ids in folder 2, odd ones in folder 1), so the
// event changes just the text and the revision, and the note keeps its path.
urbit::Event updated(std::uint64_t id, int version, std::uint64_t revision) {
  return urbit::event::NoteUpdated{.noteId = id,
                                   .notebookId = 1,
                                   .note = urbit::Note{.id = id,
                                                       .notebookId = 1,
                                                       .folderId = id % 2 == 0 ? 2u : 1u,
                                                       .title = fmt::format("Note {}", id),
                                                       .bodyMd = body(id, version),
                                                       .revision = revision}};
}

// Takes a copy, so sorting leaves the caller's samples in the order they were taken. The rank is
// cut down to a whole index: with 50 saves, p 0.9 gives 0.9 * 49 = 44.1, so element 44, the 45th
// smallest. The list must hold at least one value, as size() - 1 is unsigned.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  log::install("tandrel=warn");
  const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
  const stdfs::path root = base / fmt::format("tandrel-bench-apply-{}", ::getpid());
  const stdfs::path sync_dir = root / "sync";
  stdfs::create_directories(sync_dir / "Work" / "Projects");

  sync::SyncState state = sync::SyncState::fresh("~zod");
  sync::NotebookSync nb{.notebookId = 1, .title = "Work", .localDir = "Work"};
  nb.folders.emplace(1, sync::FolderSync{.folderId = 1, .name = "/", .localPath = ""});
  nb.folders.emplace(
      2, sync::FolderSync{
             .folderId = 2, .name = "Projects", .parentFolderId = 1, .localPath = "Projects"});
  // Each record gets the path and the hash that go with the file just written, so state and disk
  // agree before the first event.
  for (std::uint64_t id = 1; id <= kNotes; ++id) {
    const bool nested = id % 2 == 0;
    const std::string rel = fmt::format("Work/{}Note {}.md", nested ? "Projects/" : "", id);
    const std::string text = body(id, 0);
    std::ofstream(sync_dir / rel, std::ios::binary) << text;
    nb.notes.put(sync::NoteSync{.noteId = id,
                                .title = fmt::format("Note {}", id),
                                .folderId = nested ? 2u : 1u,
                                .revision = 1,
                                .contentHash = sync::content_hash(text),
                                .localPath = rel,
                                .lastSyncedAt = 1700000000});
  }
  state.notebooks.emplace("~zod/work", std::move(nb));

  auto start = Clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < kSaves; ++i) bytes = state.serialize().size();
  const double serialize_ms = ms_since(start) / kSaves;

  std::vector<double> saves;
  for (int i = 0; i < kSaves; ++i) {
    start = Clock::now();
    if (!state.save(sync_dir)) {
      fmt::print(stderr, "save failed\n");
      return 1;
    }
    saves.push_back(ms_since(start));
  }

  const auto lock = sync::DirLock::acquire(sync_dir);  // the sync directory's marker
  if (!lock) {
    fmt::print(stderr, "lock failed\n");
    return 1;
  }
  // The engine probes how the directory compares names once, not per event.
  const sync::NameRules names = sync::NameRules::probe(sync::posix_disk(), sync_dir);
  std::vector<double> events;
  const auto all = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    // 7919 shares no factor with 10,000, so the 1,000 steps hit 1,000 different notes scattered
    // over the range: i = 0 gives id 1, i = 1 gives 7920, i = 2 gives 15838 % 10000 + 1 = 5839.
    // The product peaks at 999 * 7919 = 7,911,081, well inside an int.
    const std::uint64_t id = 1 + static_cast<std::uint64_t>(i * 7919) % kNotes;
    const urbit::Note note{.id = id,
                           .notebookId = 1,
                           .folderId = id % 2 == 0 ? 2u : 1u,
                           .title = fmt::format("Note {}", id),
                           .bodyMd = body(id, i + 1),
                           .revision = static_cast<std::uint64_t>(i + 2)};
    // The clock starts once the note is built, so the samples leave out its formatting, while the
    // total taken around the loop includes it.
    start = Clock::now();
    const sync::ApplyContext ctx{.disk = sync::posix_disk(),
                                 .sync_dir = sync_dir,
                                 .names = names,
                                 .now = runtime::system_clock().wall_seconds()};
    auto applied = sync::apply_event(
        ctx, urbit::event::NoteUpdated{.noteId = id, .notebookId = 1, .note = note}, "~zod/work",
        state);
    events.push_back(ms_since(start));
    if (!applied || applied->size() != 1) {
      fmt::print(stderr, "event {} failed\n", i);
      return 1;
    }
  }
  const double total_s = ms_since(all) / 1000.0;

  // The same kind of burst through the live loop: the event stream's queue
  // fed as fast as the loop takes it, the loop ending (and saving) once both
  // queues close. Run without and with the store of replaced texts, which
  // keeps each text the burst replaces and each new base.
  const auto burst = [&](bool with_store, std::uint64_t round) -> double {
    // Each round works on its own copy of the state and hands it back at the end for the next
    // round to start from.
    auto shared = std::make_shared<sync::SharedState>();
    shared->state = state;
    if (with_store) shared->versions = sync::Versions::open(sync_dir);
    NoDoor door;
    // The activity lines are read only after the loop has ended, so the queue has room for 4,000,
    // four per event.
    auto [activity_tx, activity_rx] = runtime::make_queue<std::string>(4 * kEvents);
    sync::SyncLoop loop(sync_dir, shared, door, std::move(activity_tx));
    auto [ship_tx, ship_rx] = runtime::make_queue<urbit::SseMessage>(256);
    auto [fs_tx, fs_rx] = runtime::make_queue<fs::FsChange>(256);
    // There are no local edits in this run. With this queue closed before the loop starts, closing
    // the ship's queue is what lets it end.
    fs_tx.close();
    const auto t0 = Clock::now();
    // The task uses the loop and the queues of this scope by reference, so the join below has to
    // come before they go away.
    runtime::Task task([&](std::stop_token stop) {
      run_sync_loop(loop, ship_rx, fs_rx, runtime::system_clock(), stop);
    });
    for (int i = 0; i < kEvents; ++i) {
      // The same ids in the same order as the single events. The round number lifts the revisions
      // past the earlier ones: 100,000 to 100,999 in round 1, then 200,000 to 200,999, against at
      // most 1001 before.
      const std::uint64_t id = 1 + static_cast<std::uint64_t>(i * 7919) % kNotes;
      (void)ship_tx.send(urbit::message::AgentResponse{urbit::Update{updated(
          id, (round * kEvents) + i + 1, (round * 100000) + static_cast<std::uint64_t>(i))}});
    }
    // Closing comes before joining: the loop runs until its queues are closed, so the join would
    // otherwise not return.
    ship_tx.close();
    task.join();
    const double seconds = ms_since(t0) / 1000.0;
    std::size_t applied = 0;
    while (auto line = activity_rx.try_receive()) applied += line->starts_with("\u2193") ? 1 : 0;
    // The state read back from disk must equal the one in memory, which shows that the loop saved
    // after its last change.
    const auto saved = sync::SyncState::load(sync_dir);
    if (applied != static_cast<std::size_t>(kEvents) || !saved || *saved != shared->state) {
      fmt::print(stderr, "loop burst: {} applied, saved state {}\n", applied,
                 saved && *saved == shared->state ? "matches" : "differs");
      std::exit(1);
    }
    if (with_store && shared->versions->size() == 0) {
      fmt::print(stderr, "loop burst: nothing kept\n");
      std::exit(1);
    }
    // Without this the second round would start from records that no longer match the files the
    // first one wrote.
    state = shared->state;
    return seconds;
  };
  const double loop_s = burst(false, 1);
  const double store_s = burst(true, 2);
  const auto store_bytes = sync::Versions::open(sync_dir)->size();
  // The notebook's own texts, which the store's size is measured against.
  std::uintmax_t text_bytes = 0;
  // Only files below Work count, so anything beside the notebook stays out of the sum.
  for (const auto& entry : stdfs::recursive_directory_iterator(sync_dir / "Work")) {
    if (entry.is_regular_file()) text_bytes += entry.file_size();
  }

  fmt::print("directory: {}\n", base.string());
  fmt::print("state: {} notes, {:.2f} MB\n", kNotes, static_cast<double>(bytes) / 1e6);
  fmt::print("serialise state: {:.2f} ms\n", serialize_ms);
  fmt::print(
      "save state (serialise + write + flush + rename + flush dir): median {:.2f} ms, p90 {:.2f} "
      "ms\n",
      percentile(saves, 0.5), percentile(saves, 0.9));
  fmt::print(
      "apply NoteUpdated x{}: {:.0f} events/s, median {:.2f} ms, p90 {:.2f} ms, p99 {:.2f} ms\n",
      kEvents, kEvents / total_s, percentile(events, 0.5), percentile(events, 0.9),
      percentile(events, 0.99));
  // Both times cover the same number of events, so the seconds divide straight into a speed-up: 10
  // s against 2 s prints 5.0x.
  fmt::print(
      "sync loop, burst of {} ship edits (state saved once per burst): {:.2f} s, {:.0f} events/s "
      "({:.1f}x the per-event save above)\n",
      kEvents, loop_s, kEvents / loop_s, total_s / loop_s);
  // Here the ratio runs the other way: above 1 means the store made the burst slower.
  fmt::print(
      "the same burst keeping replaced texts and bases: {:.2f} s, {:.0f} events/s ({:.2f}x the "
      "burst without); the store then holds {:.2f} MB, {:.2f}x the notebook's {:.2f} MB of "
      "text\n",
      store_s, kEvents / store_s, store_s / loop_s, static_cast<double>(store_bytes) / 1e6,
      static_cast<double>(store_bytes) / static_cast<double>(text_bytes),
      static_cast<double>(text_bytes) / 1e6);
  stdfs::remove_all(root);
  return 0;
}
