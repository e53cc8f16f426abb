// Live sync through the engine, as the program runs it: the time from another
// user's edit on the ship to the new text in the note file (idle, 10,000
// notes), a burst of ship edits, and the memory of the headless program
// (`tandrel sync`) holding 10,000 notes. Simulated ship on loopback, a
// perfect (unpaced) one. Prints figures; asserts nothing.
// Usage: bench_live [DIR]   (DIR: where the sync directories go; default the temp dir)
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <devship/ship.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/log.hpp"
#include "settings/config.hpp"
#include "support/child_process.hpp"
#include "sync/engine/connection.hpp"
#include "sync/engine/engine.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tandrel;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kNotes = 10'000;
constexpr const char* kFlag = "~zod/bench";

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A file that is absent or cannot be opened reads as an empty text, which matches none of the
// bodies sent here, so it counts as not yet written.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes the element at p * size, capped at the last: of 100 samples, p 0.5 gives index 50 and p
// 0.99 index 99, the slowest one. The list must not be empty; the caller checks that.
double percentile(std::vector<double> v, double p) {
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

nlohmann::json update(const nlohmann::json& note, const std::string& body) {
  return {{"_flag", kFlag},
          {"update-note",
           {{"noteId", note["id"]},
            {"notebookId", note["notebookId"]},
            {"bodyMd", body},
            {"expectedRevision", note["revision"]}}}};
}

// The note records of the ship by title.
std::map<std::string, nlohmann::json> ship_notes(const devship::Ship& ship) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& n : ship.notes_json(kFlag)) out[n["title"]] = n;
  return out;
}

// Waits (on inotify, no polling) until `file` holds `text`; false after 10 s.
bool await_text(int inotify, const stdfs::path& file, const std::string& text) {
  const auto until = Steady::now() + 10s;
  char buf[4096];
  // The file is compared before each wait, so a text that has already landed returns at once. What
  // the events say does not matter: one left over from an earlier write costs just another
  // comparison.
  while (read(file) != text) {
    if (Steady::now() > until) return false;
    (void)::read(inotify, buf, sizeof buf);  // blocks until the directory changes
  }
  return true;
}

void engine_figures(const stdfs::path& dir, devship::Ship& ship) {
  sync::SyncEngine engine({.ship_url = ship.url(),
                           .access_code = ship.code(),
                           .sync_dir = (dir / "Notes").string(),
                           .selected_notebooks = {kFlag}});
  const auto t0 = Steady::now();
  if (auto connected = sync::connect(engine); !connected) {
    fmt::print("connect failed: {}\n", connected.error().display());
    return;
  }
  fmt::print("connect with initial sync of {} notes: {:.0f} ms\n", kNotes, ms(Steady::now() - t0));
  // Keeps emptying the activity queue while the engine runs. It starts only after the connection
  // stands, as the early return above with an unjoined thread would end the whole program.
  std::thread drain([&] {
    while (engine.activity_receiver->receive()) {
    }
  });
  std::this_thread::sleep_for(1s);  // the first comparison with the records is done

  // One note, edited again and again by another user; idle in between.
  auto notes = ship_notes(ship);
  const std::string title = "Note 000042";
  stdfs::path file;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir / "Notes" / "Bench")) {
    if (entry.path().filename() == title + ".md") file = entry.path();
  }
  const int inotify = inotify_init1(IN_CLOEXEC);
  // Watches the directory, not the file: a rename puts a new file in place of the old, and a watch
  // on the file would stay with the old one. It is set before the first edit, so a change that
  // lands before the wait is still queued.
  inotify_add_watch(inotify, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  std::vector<double> samples;
  for (int i = 0; i < 100; ++i) {
    const std::string body = fmt::format("edit {}\n", i);
    const auto start = Steady::now();
    if (!ship.act(update(notes[title], body), "~nec")) break;
    if (!await_text(inotify, file, body)) {
      fmt::print("edit {} never arrived\n", i);
      break;
    }
    samples.push_back(ms(Steady::now() - start));
    // Moves the local copy on by the one revision the edit added, so the next update expects the
    // right number without reading all notes again.
    notes[title]["revision"] = notes[title]["revision"].get<std::uint64_t>() + 1;
    std::this_thread::sleep_for(20ms);
  }
  close(inotify);
  if (!samples.empty()) {
    fmt::print(
        "ship edit -> file, idle, {} notes: p50 {:.1f} ms, p99 {:.1f} ms (target p99 <= 50)\n",
        kNotes, percentile(samples, 0.5), percentile(samples, 0.99));
  }

  // A burst: 1,000 different notes edited at once on the ship.
  notes = ship_notes(ship);
  std::vector<std::pair<stdfs::path, std::string>> expect;
  std::map<std::string, stdfs::path> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir / "Notes" / "Bench")) {
    if (entry.is_regular_file()) files[entry.path().stem().string()] = entry.path();
  }
  const auto burst_start = Steady::now();
  int sent = 0;
  for (auto& [t, note] : notes) {
    if (sent == 1000) break;
    const std::string body = fmt::format("burst {}\n", sent++);
    (void)ship.act(update(note, body), "~nec");
    // The ship's answer is not looked at, so an edit it refused stays missing below and holds the
    // wait until its 120 seconds are up.
    expect.emplace_back(files[t], body);
  }
  const auto acted = Steady::now();
  const auto until = Steady::now() + 120s;
  std::size_t done = 0;
  while (Steady::now() < until) {
    // Each pass reads all expected files again, so the burst's time is exact only to about one
    // pass plus the 5 ms pause.
    done = std::ranges::count_if(expect, [](const auto& e) { return read(e.first) == e.second; });
    if (done == expect.size()) break;
    std::this_thread::sleep_for(5ms);
  }
  const double burst_ms = ms(Steady::now() - burst_start);
  fmt::print(
      "burst of {} ship edits at {} notes: {} on disk after {:.0f} ms ({:.0f} events/s; the "
      "ship took {:.0f} ms to make them; target >= 500 events/s)\n",
      expect.size(), kNotes, done, burst_ms, 1000.0 * static_cast<double>(done) / burst_ms,
      ms(acted - burst_start));

  sync::disconnect(engine);
  // Closing the queue lets the drain thread's loop end, so it comes before the join; the thread
  // uses the engine and must be gone before it.
  engine.activity.close();
  drain.join();
}

// For a line such as "VmRSS:   61440 kB", stol skips the blanks after the colon and stops at the
// unit, giving 61440. A missing key or process gives -1, which the caller's division by 1024 turns
// into 0 MB.
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The program runs as a child process, so its memory figures leave out the simulated ship, which
// lives in this one.
void headless_memory(const stdfs::path& dir, devship::Ship& ship, const stdfs::path& tandrel) {
  const auto config = dir / "config.json";
  settings::save_config({ship.url(), ship.code(), (dir / "Notes").string(), {kFlag}, true}, config);
  const auto start = Steady::now();
  tandrel::testing::Program program(tandrel.string(), {"sync", "--config", config.string()},
                                    {{"TANDREL_LOG", "tandrel=info"}});
  (void)program.wait_for("Sync started", std::chrono::minutes(10));
  const double started = ms(Steady::now() - start);
  const pid_t pid = program.pid();
  std::this_thread::sleep_for(2s);  // settled: the first comparison is done
  // The status is read while the child is still alive, since its /proc entry goes with it; the
  // peak also covers the initial sync.
  fmt::print(
      "tandrel sync, {} notes: started in {:.0f} ms (initial sync); RSS {} MB, peak {} MB "
      "(target RSS <= 60 MB)\n",
      kNotes, started, status_kb(pid, "VmRSS") / 1024, status_kb(pid, "VmHWM") / 1024);
  program.signal(SIGINT);
  (void)program.wait_exit(std::chrono::seconds(30));
}

}  // namespace

int main(int argc, char** argv) {
  log::install("warn");
  const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
  const stdfs::path dir = base / fmt::format("tandrel-bench-live-{}", ::getpid());
  // Looks one level above the benchmark's own directory: /build/bench/bench_live leads to
  // /build/tandrel.
  const stdfs::path tandrel =
      stdfs::canonical("/proc/self/exe").parent_path().parent_path() / "tandrel";
  fmt::print("simulated ship: perfect (no pace), loopback\n");
  {
    devship::Options options;
    options.generate = kNotes;
    devship::Ship ship(options);
    engine_figures(dir / "engine", ship);
  }
  {
    // A fresh ship, so the headless run starts from unedited notes.
    devship::Options options;
    options.generate = kNotes;
    devship::Ship ship(options);
    if (stdfs::exists(tandrel)) headless_memory(dir / "headless", ship, tandrel);
  }
  stdfs::remove_all(dir);
}
