// Conflict counting: `conflict_count` over a sync directory of 1,000
// directories holding 10,000 notes (100 of them conflict copies, and a
// hidden state directory), against a bare walk of the same tree that only
// lists every directory (opendir/readdir, no checks). Both run warm, many
// times; the figures are the median and the best. Usage: bench_conflicts
// [base-dir] (default: the system temp directory). Asserts nothing about time.
#include <dirent.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sync/disk/conflicts.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kNotebooks = 10;
constexpr int kFoldersPerNotebook = 99;  // + the notebook itself: 1,000 directories
constexpr int kNotesPerDirectory = 10;   // 10,000 notes
constexpr int kRuns = 51;

void make_tree(const stdfs::path& root) {
  stdfs::create_directories(root / ".tandrel");
  std::ofstream(root / ".tandrel/state.json") << "{}";
  for (int n = 0; n < kNotebooks; ++n) {
    const stdfs::path notebook = root / fmt::format("Notebook {}", n);
    for (int f = 0; f <= kFoldersPerNotebook; ++f) {
      const stdfs::path dir = f == 0 ? notebook : notebook / fmt::format("Folder {}", f);
      stdfs::create_directories(dir);
      for (int i = 0; i < kNotesPerDirectory; ++i) {
        // One note in every tenth directory is a conflict copy: 100 in all.
        const bool conflict = i == 0 && f % 10 == 0;
        std::ofstream(
            dir / (conflict ? fmt::format("Note {}.conflict.md", i) : fmt::format("Note {}.md", i)))
            << "# A note\n\nA line of text.\n";
      }
    }
  }
}

// The baseline: list every directory once, entering subdirectories by d_type.
size_t bare_walk(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t entries = 0;
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++entries;
    if (e->d_type == DT_DIR) subdirs.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  for (const auto& sub : subdirs) entries += bare_walk(sub);
  return entries;
}

// CPU time of this thread: on a busy machine it says more than the wall clock.
double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Figures {
  double median_ms;
  double best_ms;
  double median_cpu_ms;
  size_t result;
};

template <class F>
Figures measure(F&& run) {
  std::vector<double> ms, cpu;
  size_t result = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    const double cpu_start = cpu_ms();
    result = run();
    cpu.push_back(cpu_ms() - cpu_start);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return {ms[ms.size() / 2], ms.front(), cpu[cpu.size() / 2], result};
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
  const stdfs::path root = base / fmt::format("tandrel-bench-conflicts-{}", ::getpid());
  stdfs::remove_all(root);
  make_tree(root);
  fmt::print("tree: {} directories, {} notes under {}\n", kNotebooks * (kFoldersPerNotebook + 1),
             kNotebooks * (kFoldersPerNotebook + 1) * kNotesPerDirectory, root.string());

  const auto bare = measure([&] { return bare_walk(root.string()); });
  const auto counted = measure([&] { return tandrel::sync::conflict_count(root); });
  const auto listed = measure([&] {
    std::vector<stdfs::path> list;
    tandrel::sync::collect_conflicts(root, list);
    return list.size();
  });

  auto print = [&](const char* what, const Figures& f, const char* unit) {
    fmt::print("{:<20} median {:6.2f} ms (CPU {:6.2f} ms), best {:6.2f} ms; {} {}", what,
               f.median_ms, f.median_cpu_ms, f.best_ms, f.result, unit);
    if (&f != &bare) {
      fmt::print("; {:.2f}x the baseline (CPU {:.2f}x)", f.median_ms / bare.median_ms,
                 f.median_cpu_ms / bare.median_cpu_ms);
    }
    fmt::print("\n");
  };
  print("bare walk (baseline)", bare, "entries");
  print("conflict_count", counted, "conflicts");
  print("collect_conflicts", listed, "paths");
  fmt::print("target: conflict_count within 10 ms on this tree\n");
  stdfs::remove_all(root);
  return 0;
}
