// Local edits reaching the ship: a save's time until the agent holds its text
// (simulated ship on loopback, real inotify, the sync loop on its thread), and
// a burst of 1,000 changed notes (a checkout of another branch), and the
// rate of answered pokes with a stream opened per poke against one stream
// kept open. Prints figures; asserts nothing.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <devship/ship.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fs/watcher.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "support/note_tables.hpp"
#include "sync/core/content.hpp"
#include "sync/core/path_mapper.hpp"
#include "sync/disk/dir_lock.hpp"
#include "sync/loop/sync_loop.hpp"
#include "sync/ship/ship_reads.hpp"
#include "urbit/client.hpp"
#include "urbit/poke_channel.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tandrel;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The stream is closed when it goes out of scope at the return, so by then the text has been
// handed to the file system. An existing file is emptied first, and binary mode keeps the bytes as
// given, which matters because bodies are compared exactly.
void write(const stdfs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A simulated ship, a synced directory and a running loop, wired together by the constructor. The
// loop's thread reaches the members through `this`, so a Setup must stay where it was built. The
// order of the members counts as well: they are destroyed in reverse, so the loop goes before the
// lock, the door and the queues it was built beside.
struct Setup {
  stdfs::path root;
  std::unique_ptr<devship::Ship> ship;
  std::optional<urbit::UrbitClient> client;
  std::shared_ptr<sync::SharedState> state = std::make_shared<sync::SharedState>();
  runtime::Receiver<urbit::SseMessage> ship_rx;
  runtime::Receiver<fs::FsChange> fs_rx;
  runtime::Receiver<std::string> activity_rx;
  std::unique_ptr<sync::ChannelDoor> door;
  std::optional<sync::DirLock> lock;  // the sync directory's marker
  std::unique_ptr<sync::SyncLoop> loop;
  fs::FsWatcher watcher;
  runtime::Task loop_task;

  // `reads`: how the checks before a delete read the ship; empty: as the
  // loop does by default.
  Setup(const stdfs::path& dir, std::size_t notes, std::shared_ptr<sync::ShipReads> reads = {})
      : root(dir) {
    // The seed file goes into `root` itself, next to `Notes`, so it stays outside the directory
    // that is synced and watched.
    stdfs::create_directories(root / "Notes" / "Work");
    nlohmann::json seed_notes = nlohmann::json::array();
    for (std::size_t i = 0; i < notes; ++i) {
      seed_notes.push_back({{"title", fmt::format("N{}", i)}, {"bodyMd", "v1\n"}});
    }
    nlohmann::json seed = {
        {"notebooks", {{{"flagName", "work"}, {"title", "Work"}, {"notes", seed_notes}}}}};
    write(root / "seed.json", seed.dump());
    devship::Options options;
    options.seed_file = (root / "seed.json").string();
    ship = std::make_unique<devship::Ship>(options);
    client.emplace(ship->url());
    (void)client->login(ship->code());

    const auto nb_id = client->get_notebooks().value().at(0).notebook.id;
    const auto folders = client->get_folders("~zod/work").value();
    const auto table = sync::folder_map(folders);
    sync::NotebookSync nb{.notebookId = nb_id, .title = "Work", .localDir = "Work"};
    for (const auto& f : folders) nb.folders[f.id] = {f.id, f.name, f.parentFolderId, ""};
    const auto notes_read = client->get_notes("~zod/work").value();
    // The file, its record and the ship are given the same body, with the hash taken from that
    // body, so the three agree before the loop starts and the figures cover only the changes a
    // bench makes.
    for (const auto& n : notes_read) {
      const std::string rel = testing::note_path("Work", n, table);
      write(root / "Notes" / rel, n.bodyMd);
      nb.notes.put({n.id, n.title, n.folderId, n.revision, sync::content_hash(n.bodyMd), rel, 0});
    }
    state->state = sync::SyncState::fresh("~zod");
    state->state.notebooks["~zod/work"] = std::move(nb);
    (void)state->state.save(root / "Notes");

    auto [stx, srx] = runtime::make_queue<urbit::SseMessage>(256);
    ship_rx = std::move(srx);
    auto [ftx, frx] = runtime::make_queue<fs::FsChange>(256);
    fs_rx = std::move(frx);
    // Nothing in this bench takes entries out of `activity_rx`, so whatever is sent stays queued;
    // there is room for 1 << 16 = 65,536 entries.
    auto [atx, arx] = runtime::make_queue<std::string>(1 << 16);
    activity_rx = std::move(arx);
    door = std::make_unique<sync::ChannelDoor>(
        urbit::UrbitClient::from_existing(ship->url(), client->client()), "~zod", 5s);
    sync::LoopOptions loop_options;
    loop_options.push.reads = std::move(reads);
    // Taken before the loop is built over the directory; `value()` throws when the lock can't be
    // had, which ends the bench instead of measuring a directory in use.
    lock.emplace(sync::DirLock::acquire(root / "Notes").value());
    loop = std::make_unique<sync::SyncLoop>(root / "Notes", state, *door, std::move(atx),
                                            std::move(loop_options));
    (void)watcher.start(root / "Notes", std::move(ftx));
    // Started last: the thread uses the state, both receivers and the loop at once, so they must
    // be complete by now. Changes the watcher reports before the thread runs wait in the queue
    // behind `fs_rx`.
    loop_task = runtime::Task([this](std::stop_token stop) {
      run_sync_loop(*loop, ship_rx, fs_rx, runtime::system_clock(), stop);
    });
  }
  // The thread is joined before anything it uses is torn down; once `stop_and_join` returns, no
  // other code runs the loop or reads its queues, and the members can be destroyed.
  ~Setup() {
    loop_task.stop_and_join();
    watcher.stop();
  }

  // Asks the simulated ship directly, not through the client, and counts exact matches of the
  // whole body. Each call parses the complete notebook, so with 1,000 notes the polling itself is
  // part of the time measured.
  std::size_t notes_with(std::string_view body) {
    const auto notes = testing::parse_notes(ship->notes_json("~zod/work")).value();
    return std::ranges::count_if(notes, [&](const auto& n) { return n.bodyMd == body; });
  }
};

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  log::install("warn");
  const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
  // The process id keeps two runs started at once out of each other's directories.
  const stdfs::path dir = base / fmt::format("tandrel-bench-push-{}", ::getpid());

  {
    Setup s(dir / "latency", 2);
    std::vector<double> samples;
    for (int i = 0; i < 100; ++i) {
      // Each save has its own text, so a count above zero can only come from this save and not
      // from an earlier one.
      const std::string text = fmt::format("save {}\n", i);
      const auto t0 = Steady::now();
      write(dir / "latency" / "Notes" / "Work" / "N0.md", text);
      while (s.notes_with(text) == 0 && Steady::now() - t0 < 10s) std::this_thread::sleep_for(1ms);
      // A sample includes writing the file and up to a polling pause of about 1 ms. A save that
      // doesn't arrive is not dropped: it enters the list as 10 s or more and shows in the p99.
      samples.push_back(ms(Steady::now() - t0));
    }
    std::ranges::sort(samples);
    const double settle = ms(fs::AggregatorOptions{}.settle_window);
    fmt::print("local save -> ship holds the text ({} saves, settle window {:.0f} ms):\n",
               samples.size(), settle);
    // With 100 sorted samples the p50 is index 50 and the p99 is index 100 * 99 / 100 = 99, the
    // slowest save. The settle window is subtracted to show what the rest of the path costs: a p50
    // of 230 ms with a window of 200 ms prints as settle + 30 ms.
    fmt::print("  p50 {:.1f} ms (settle + {:.1f} ms), p99 {:.1f} ms (settle + {:.1f} ms)\n",
               samples[samples.size() / 2], samples[samples.size() / 2] - settle,
               samples[samples.size() * 99 / 100], samples[samples.size() * 99 / 100] - settle);
  }
  {
    constexpr std::size_t kNotes = 1000;
    Setup s(dir / "burst", kNotes);
    const auto t0 = Steady::now();
    for (std::size_t i = 0; i < kNotes; ++i) {
      write(dir / "burst" / "Notes" / "Work" / fmt::format("N{}.md", i), "v2\n");
    }
    const auto written = Steady::now();
    std::size_t done = 0;
    // `done` keeps the last count when the limit ends the wait, so the rate covers the notes that
    // did arrive: 600 notes after 120 s print as 5 notes/s. The clock runs from before the first
    // write.
    while ((done = s.notes_with("v2\n")) < kNotes && Steady::now() - t0 < 120s) {
      std::this_thread::sleep_for(50ms);
    }
    const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    fmt::print(
        "burst of {} changed notes: {} on the ship after {:.2f} s ({:.0f} notes/s; files "
        "written in {:.0f} ms)\n",
        kNotes, done, seconds, done / seconds, ms(written - t0));
  }
  {
    // rm of many files: each delete first reads the notebook to check that
    // the ship holds nothing newer; reads are shared for a short interval.
    constexpr std::size_t kNotes = 1000;
    // `name` serves as both the directory and the printed label, so the two runs need different
    // names. The Setup is local to the call, which means the first run's ship and loop are gone
    // before the second run starts.
    auto run = [&](std::string_view name, std::shared_ptr<sync::ShipReads> reads) {
      Setup s(dir / name, kNotes, std::move(reads));
      const auto t0 = Steady::now();
      for (std::size_t i = 0; i < kNotes; ++i) {
        stdfs::remove(dir / name / "Notes" / "Work" / fmt::format("N{}.md", i));
      }
      std::size_t left = kNotes;
      // Notes are seeded with the body "v1\n" and not edited here, so counting that body counts
      // the notes not yet deleted.
      while ((left = s.notes_with("v1\n")) > 0 && Steady::now() - t0 < 300s) {
        std::this_thread::sleep_for(50ms);
      }
      const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
      fmt::print("burst of {} deleted notes, {}: {} left on the ship after {:.2f} s ({:.0f}/s)\n",
                 kNotes, name, left, seconds, (kNotes - left) / seconds);
      return seconds;
    };
    const double fresh = run("a read per delete", std::make_shared<sync::ShipReads>(0ms));
    const double shared = run("reads shared (default)", {});
    // Both runs delete the same number of notes, so the ratio of their times is the ratio of their
    // rates: 30 s against 3 s gives 10.0x.
    fmt::print("  shared reads: {:.1f}x the rate of a read per delete\n", fresh / shared);
  }
  {
    // The push's pokes alone: each waits for the agent's answer.
    constexpr int kPokes = 200;
    Setup s(dir / "pokes", 1);
    const auto nb_id = s.client->get_notebooks().value().at(0).notebook.id;
    const auto root = s.client->get_folders("~zod/work").value().at(0).id;
    // The prefix `how` keeps the titles of the two rounds apart: "a0", "a1" and so on for the
    // first, "b0", "b1" for the second.
    auto action = [&](std::string_view how, int i) {
      return nlohmann::json{{"_flag", "~zod/work"},
                            {"create-note",
                             {{"bodyMd", "x\n"},
                              {"folderId", root},
                              {"notebookId", nb_id},
                              {"title", fmt::format("{}{}", how, i)}}}};
    };
    urbit::EyreChannel per_poke(s.ship->url(), s.client->client());
    auto t0 = Steady::now();
    int answered = 0;
    for (int i = 0; i < kPokes; ++i) {
      answered += per_poke.poke_and_wait("~zod", "notes-action", action("a", i), 5s) ? 1 : 0;
    }
    const double per_poke_s = std::chrono::duration<double>(Steady::now() - t0).count();
    // Built after the first round's time is taken and before the clock is reset, so constructing
    // it counts towards neither round.
    urbit::PokeChannel kept(urbit::EyreChannel(s.ship->url(), s.client->client()));
    t0 = Steady::now();
    for (int i = 0; i < kPokes; ++i) {
      answered += kept.poke_and_wait("~zod", "notes-action", action("b", i), 5s) ? 1 : 0;
    }
    const double kept_s = std::chrono::duration<double>(Steady::now() - t0).count();
    // `answered` runs over both rounds, hence out of 2 * 200 = 400. The rates divide by the 200
    // pokes sent in a round, answered or not, so read them together with that count.
    fmt::print(
        "answered pokes ({} of {}): a stream per poke {:.0f}/s, one stream kept open {:.0f}/s "
        "({:.1f}x)\n",
        answered, 2 * kPokes, kPokes / per_poke_s, kPokes / kept_s, per_poke_s / kept_s);
  }
  // The Setups' scopes have ended, so no loop or watcher still uses the directory. With an error
  // code passed in, a failed removal doesn't throw.
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}
