// The directory watcher: time to set up watches on a sync directory of 1,000
// directories holding 10,000 notes, and the CPU the watcher uses while
// nothing changes. Usage: bench_watcher [base-dir] (default: the system temp
// directory). Prints figures; asserts nothing about time.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fs/watcher.hpp"
#include "runtime/log.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tandrel;
using Clock = std::chrono::steady_clock;

constexpr int kNotebooks = 10;
constexpr int kFoldersPerNotebook = 99;  // + the notebook itself: 1,000 directories
constexpr int kNotesPerDirectory = 10;   // 10,000 notes

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time (user + system) of the whole process so far, in milliseconds.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // A timeval splits the time into whole seconds and microseconds: 2 s and 500,000 us give 2,500
  // ms.
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Returns the number of directories it went through, from which main works out the number of notes
// it prints.
int make_tree(const stdfs::path& root) {
  int directories = 0;
  for (int n = 0; n < kNotebooks; ++n) {
    const stdfs::path notebook = root / fmt::format("Notebook {}", n);
    // Runs from 0 to 99 inclusive. Step 0 is the notebook's own directory, so each notebook yields
    // 100 directories and ten of them 1,000.
    for (int f = 0; f <= kFoldersPerNotebook; ++f) {
      const stdfs::path dir = f == 0 ? notebook : notebook / fmt::format("Folder {}", f);
      stdfs::create_directories(dir);
      ++directories;
      for (int i = 0; i < kNotesPerDirectory; ++i) {
        // The temporary stream closes at the end of the statement, so only one note is open at a
        // time.
        std::ofstream(dir / fmt::format("Note {}.md", i)) << "# A note\n\nA line of text.\n";
      }
    }
  }
  return directories;
}

}  // namespace

int main(int argc, char** argv) {
  log::install("tandrel=warn");
  const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
  const stdfs::path root = base / fmt::format("tandrel-bench-watcher-{}", ::getpid());
  // Clears what an earlier process with the same id may have left, so the tree holds just what
  // make_tree writes. A missing directory is not an error here.
  stdfs::remove_all(root);
  const int directories = make_tree(root);
  fmt::print("tree: {} directories, {} notes under {}\n", directories,
             directories * kNotesPerDirectory, root.string());

  constexpr int kRuns = 5;
  // `best` starts above any plausible time, so the first run replaces it.
  double best = 1e9, total = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Watcher and queue are new in each run and destroyed at its end, so each start sets up the
    // watches from nothing. Only start() itself is timed.
    fs::FsWatcher watcher;
    auto [tx, rx] = runtime::make_queue<fs::FsChange>(256);
    const auto start = Clock::now();
    auto started = watcher.start(root, std::move(tx));
    const double ms = ms_since(start);
    if (!started) {
      fmt::print("start failed: {}\n", started.error().display());
      stdfs::remove_all(root);
      return 1;
    }
    best = std::min(best, ms);
    total += ms;
  }
  fmt::print("watch set-up: best {:.1f} ms, mean {:.1f} ms over {} runs (target <= 200 ms)\n", best,
             total / kRuns, kRuns);

  {
    fs::FsWatcher watcher;
    auto [tx, rx] = runtime::make_queue<fs::FsChange>(256);
    if (!watcher.start(root, std::move(tx))) return 1;
    constexpr auto kIdle = std::chrono::seconds(3);
    // Read after start() has returned, so its set-up work stays out of the idle figure. The
    // sleeping main thread uses next to no CPU, which leaves the difference to the process's other
    // threads.
    const double cpu_before = process_cpu_ms();
    std::this_thread::sleep_for(kIdle);
    const double cpu = process_cpu_ms() - cpu_before;
    fmt::print("idle watcher: {:.2f} ms CPU over {} s (the whole process)\n", cpu, kIdle.count());
  }

  stdfs::remove_all(root);
  return 0;
}
