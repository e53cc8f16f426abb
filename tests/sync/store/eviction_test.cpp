#include "sync/store/eviction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::sync {
namespace eviction_cases {

constexpr std::uint64_t kNow = 1'000'000'000;
constexpr std::uint64_t kMin = 60;
constexpr std::uint64_t kHour = 3600;
constexpr std::uint64_t kDay = 24 * kHour;
constexpr std::uint64_t kMonth = 30 * kDay;
constexpr std::uint64_t kMB = 1024 * 1024;
constexpr std::uint64_t kNoCap = ~0ULL;

// A version of `note` kept `age` seconds ago; each its own text unless given.
KeptItem version(std::uint32_t note, std::uint64_t age, std::uint64_t size = 100,
                 std::uint32_t text = 0) {
  static std::uint32_t next_text = 1000;
  return {.note = note, .time = kNow - age, .size = size, .text = text != 0 ? text : next_text++};
}
KeptItem deleted(std::uint32_t note, std::uint64_t age, std::uint64_t size) {
  KeptItem item = version(note, age, size);
  item.kind = KeptKind::Deleted;
  item.note_deleted = true;
  return item;
}
KeptItem base(std::uint32_t text, std::uint64_t size, bool current) {
  return {.kind = KeptKind::Base, .size = size, .text = text, .current_base = current};
}

struct Case {
  std::string name;
  std::vector<KeptItem> items;
  std::uint64_t cap;
  std::vector<std::size_t> evicted;
};

// One note saved once a minute for 45 minutes (5 MB each, nothing to thin),
// after a small note deleted before them all.
Case big_note_against_a_deleted_note() {
  Case c{"one big note's versions give way before a deleted note's only copy", {}, 50 * kMB, {}};
  c.items.push_back(deleted(2, 50 * kMin, 42));
  for (std::uint64_t m = 45; m > 0; --m) c.items.push_back(version(1, m * kMin, 5 * kMB));
  // 45 × 5 MB + 42 B over 50 MB: the big note's 36 oldest go, down to 9 texts.
  for (std::size_t i = 1; i <= 36; ++i) c.evicted.push_back(i);
  return c;
}

Case staggered_ages() {
  Case c{"versions thin out a step apart, the step growing with their age", {}, kNoCap, {}};
  c.items = {
      version(1, 40 * kDay),              // 0: past the age limit
      version(1, 3 * kDay + 5 * kHour),   // 1: the oldest within it, kept
      version(1, 3 * kDay),               // 2: within a day of 1
      version(1, 2 * kHour + 40 * kMin),  // 3: kept
      version(1, 2 * kHour + 10 * kMin),  // 4: within an hour of 3
      version(1, 2 * kHour),              // 5: within an hour of 3
      version(1, 40),                     // 6: kept
      version(1, 20),                     // 7: within 30 s of 6
      version(1, 10),                     // 8: the newest, kept
  };
  c.evicted = {0, 2, 4, 5, 7};
  return c;
}

Case flood() {
  Case c{"a flood of 60 versions in a minute keeps three", {}, kNoCap, {}};
  for (std::uint64_t s = 59;; --s) {
    c.items.push_back(version(1, s));
    if (s == 0) break;
  }
  // Kept: the first (59 s ago), the first 30 s after it (29 s ago), the newest.
  for (std::size_t i = 0; i < 60; ++i) {
    if (i != 0 && i != 30 && i != 59) c.evicted.push_back(i);
  }
  return c;
}

Case bases_stay() {
  Case c{"current bases never go; a text no record holds does", {}, 1, {}};
  c.items = {base(1, 5000, true), base(2, 300, false)};
  KeptItem old_base = version(1, 2 * kMonth, 5000, 1);  // a row naming a base: stays
  old_base.current_base = true;
  c.items.push_back(old_base);
  c.items.push_back(version(3, kMin));
  c.evicted = {1, 3};
  return c;
}

Case live_before_deleted() {
  Case c{"a live note's last version goes before a deleted note's, however old", {}, 150, {}};
  c.items = {deleted(1, 20 * kDay, 100), version(2, kDay, 100), version(3, kHour, 100)};
  c.evicted = {1, 2};
  return c;
}

Case shared_texts() {
  Case c{"a text two versions name is freed with the second", {}, 300, {}};
  // Note 1 weighs most (three versions), so its oldest go first; the text
  // it shares with note 2 stays while note 2 names it.
  c.items = {version(1, 3 * kHour, 100, 7), version(1, 2 * kHour, 100), version(1, kHour),
             version(2, 4 * kHour, 100, 7), version(2, kMin)};
  c.evicted = {0, 1};
  return c;
}

TEST(Eviction, DecidesByNoteKindAgeAndCap) {
  for (const Case& c : {big_note_against_a_deleted_note(), staggered_ages(), flood(), bases_stay(),
                        live_before_deleted(), shared_texts()}) {
    SCOPED_TRACE(c.name);
    const auto evicted = to_evict(c.items, kNow, c.cap, kMonth);
    EXPECT_EQ(evicted, c.evicted);
    std::vector<KeptItem> left;
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      if (std::ranges::find(evicted, i) == evicted.end()) left.push_back(c.items[i]);
    }
    std::uint64_t pinned = 0;  // what the cap cannot take
    for (const auto& item : left)
      pinned += item.current_base && item.kind == KeptKind::Base ? item.size : 0;
    EXPECT_LE(bytes_held(left), std::max(c.cap, pinned));
  }
}

TEST(Eviction, MeetsEveryCapItCanAndNoMore) {
  std::vector<KeptItem> items = {base(1, 1000, true)};
  for (std::uint32_t note = 1; note <= 4; ++note) {
    for (std::uint64_t h = 1; h <= 5; ++h)
      items.push_back(version(note, h * note * kHour, note * 100));
  }
  items.push_back(deleted(5, 10 * kDay, 50));
  const std::uint64_t all = bytes_held(items);
  for (std::uint64_t cap = 0; cap <= all + 100; cap += 250) {
    SCOPED_TRACE(cap);
    const auto evicted = to_evict(items, kNow, cap, kMonth);
    std::vector<KeptItem> left;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (std::ranges::find(evicted, i) == evicted.end()) left.push_back(items[i]);
    }
    const std::uint64_t held = bytes_held(left);
    EXPECT_LE(held, std::max<std::uint64_t>(cap, 1000));
    EXPECT_EQ(left.front().kind, KeptKind::Base);
    // No more than needed: the last text let go (400 bytes at most) would
    // not have fitted.
    if (!evicted.empty() && cap >= 1000) {
      EXPECT_GT(held + 400, cap) << "let go far below the cap";
    }
    // The deleted note's only text goes last of all.
    const bool deleted_gone = std::ranges::find(evicted, items.size() - 1) != evicted.end();
    if (deleted_gone) {
      EXPECT_EQ(held, 1000u);
    }
  }
}

}  // namespace eviction_cases
}  // namespace tandrel::sync
