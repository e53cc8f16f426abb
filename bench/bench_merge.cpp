// Three-way merge: `merge_texts` on two edits of a 10,000-line note (each side
// changes 100 lines, apart from the other side's), and the same with one line
// edited on both sides (an overlap), against a baseline in the same run that
// splits the three texts into lines. The first merge of the process, which sets
// libgit2 up, is shown on its own. Figures are the median and the best of many
// warm runs. Usage: bench_merge. Asserts nothing about time; exits non-zero only
// when a merge gives the wrong answer.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sync/store/text_merge.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tandrel::sync::merge_texts;
using tandrel::sync::MergeOutcome;

constexpr int kLines = 10'000;
constexpr int kRuns = 101;

template <class F>
std::string note(F&& line) {
  std::string text;
  for (int i = 0; i < kLines; ++i) text += line(i) + "\n";
  return text;
}

std::string plain(int i) {
  return fmt::format("Line {} of the note, with some words to make it look like prose.", i);
}

// The baseline: the three texts split into lines.
size_t split_lines(std::string_view a, std::string_view b, std::string_view c) {
  size_t lines = 0;
  for (const std::string_view text : {a, b, c}) {
    std::vector<std::string_view> split;
    for (size_t start = 0; start < text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size());
      split.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    lines += split.size();
  }
  return lines;
}

double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Figures {
  double median_ms;
  double best_ms;
  double median_cpu_ms;
};

template <class F>
Figures measure(F&& run) {
  std::vector<double> ms, cpu;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    const double cpu_start = cpu_ms();
    run();
    cpu.push_back(cpu_ms() - cpu_start);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return {ms[ms.size() / 2], ms.front(), cpu[cpu.size() / 2]};
}

}  // namespace

int main() {
  const std::string base = note(plain);
  const std::string local = note(
      [](int i) { return i % 100 == 0 ? fmt::format("Local edit of line {}.", i) : plain(i); });
  const std::string ship = note(
      [](int i) { return i % 100 == 50 ? fmt::format("Ship edit of line {}.", i) : plain(i); });
  const std::string expected = note([](int i) {
    if (i % 100 == 0) return fmt::format("Local edit of line {}.", i);
    if (i % 100 == 50) return fmt::format("Ship edit of line {}.", i);
    return plain(i);
  });
  std::string ship_overlap = ship;
  const std::string first_line = plain(0) + "\n";
  ship_overlap.replace(0, first_line.size(), "Ship edit of line 0.\n");
  fmt::print("note: {} lines, {} bytes; each side edits {} lines\n", kLines, base.size(),
             kLines / 100);

  const auto first_start = Clock::now();
  const auto first = merge_texts({base, local, ship});
  const double first_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - first_start).count();
  if (first.outcome != MergeOutcome::Merged || first.text != expected) {
    fmt::print(stderr, "the disjoint edits did not merge as expected\n");
    return 1;
  }
  if (merge_texts({base, local, ship_overlap}).outcome != MergeOutcome::Overlap) {
    fmt::print(stderr, "the overlapping edits were not reported\n");
    return 1;
  }

  size_t sink = 0;
  const auto baseline = measure([&] { sink += split_lines(base, local, ship); });
  const auto disjoint = measure([&] { sink += merge_texts({base, local, ship}).text.size(); });
  const auto overlap = measure([&] {
    sink += static_cast<size_t>(merge_texts({base, local, ship_overlap}).outcome);
  });

  auto print = [&](const char* what, const Figures& f) {
    fmt::print("{:<26} median {:7.3f} ms (CPU {:7.3f} ms), best {:7.3f} ms", what, f.median_ms,
               f.median_cpu_ms, f.best_ms);
    if (&f != &baseline) {
      fmt::print("; {:.1f}x the baseline (CPU {:.1f}x)", f.median_ms / baseline.median_ms,
                 f.median_cpu_ms / baseline.median_cpu_ms);
    }
    fmt::print("\n");
  };
  print("line split (baseline)", baseline);
  print("merge, disjoint edits", disjoint);
  print("merge, one overlap", overlap);
  fmt::print("first merge of the process (sets libgit2 up): {:.3f} ms\n", first_ms);
  fmt::print("target: a merge within 20 ms on this note ({})\n", sink > 0 ? "ran" : "-");
  return 0;
}
