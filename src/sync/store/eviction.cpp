/*
 * Picks items to let go without deleting anything: the caller gets indexes into its own span and
 * acts on them. The passes share one Holding, which refers to that span without copying it and
 * counts the bytes of the distinct texts still named, so each pass sees what earlier ones dropped.
 * Bases no longer current go first and thin spaces out each note's versions, whatever the cap;
 * give_older and then give_newest drop more only while the total is over it.
 */
#include "sync/store/eviction.hpp"

#include <algorithm>
#include <queue>
#include <unordered_map>
#include <utility>

namespace tandrel::sync {
namespace {

constexpr std::uint64_t kHour = 3600;
constexpr std::uint64_t kDay = 24 * kHour;

// The least time between two versions of a note kept at this age.
std::uint64_t step_at(std::uint64_t age) {
  if (age < kHour) return 30;
  if (age < kDay) return kHour;
  if (age < 30 * kDay) return kDay;
  return 7 * kDay;
}

// The items still held and the bytes of the texts they name.
class Holding {
 public:
  explicit Holding(std::span<const KeptItem> items) : items_(items), gone_(items.size(), false) {
    for (const auto& item : items) {
      auto& t = texts_[item.text];
      // A text counts once, with the size its first item gives: two items sharing 100 bytes add
      // 100, not 200.
      if (t.refs++ == 0) {
        t.size = item.size;
        total_ += item.size;
      }
    }
  }

  const KeptItem& operator[](std::size_t i) const { return items_[i]; }
  bool gone(std::size_t i) const { return gone_[i]; }
  std::uint64_t total() const { return total_; }

  // Lets item `i` go, and its text with the last item naming it; a current
  // base stays.
  void drop(std::size_t i) {
    // Letting an item go twice would lower refs twice and uncount a text another item still names.
    if (gone_[i] || items_[i].current_base) return;
    gone_[i] = true;
    auto& t = texts_.at(items_[i].text);
    if (--t.refs == 0) total_ -= t.size;
  }

  std::vector<std::size_t> dropped() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < gone_.size(); ++i) {
      if (gone_[i]) out.push_back(i);
    }
    return out;
  }

 private:
  struct Text {
    std::size_t refs = 0;
    std::uint64_t size = 0;
  };
  std::span<const KeptItem> items_;
  std::vector<bool> gone_;
  std::unordered_map<std::uint32_t, Text> texts_;
  std::uint64_t total_ = 0;
};

// Each note's versions, oldest first.
using Notes = std::unordered_map<std::uint32_t, std::vector<std::size_t>>;

Notes notes_of(std::span<const KeptItem> items) {
  Notes notes;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A base's note number means nothing and would land it among a real note's versions. No list
    // made here is empty, which back() needs later.
    if (items[i].kind != KeptKind::Base) notes[items[i].note].push_back(i);
  }
  for (auto& [note, versions] : notes) {
    std::ranges::stable_sort(versions, {}, [&](std::size_t i) { return items[i].time; });
  }
  return notes;
}

// Too old, or too close after the version kept before it.
void thin(Holding& held, const std::vector<std::size_t>& versions, std::uint64_t now,
          std::uint64_t max_age) {
  const std::size_t newest = versions.back();
  bool first = true;
  std::uint64_t kept_at = 0;
  for (const std::size_t i : versions) {
    const std::uint64_t time = held[i].time;
    // A time ahead of now counts as age 0; the unsigned difference would wrap and look far too
    // old.
    const std::uint64_t age = now > time ? now - time : 0;
    if (age > max_age) {
      held.drop(i);
      // A current base refuses to go, so it falls through and becomes the version the next one is
      // measured against.
      if (held.gone(i)) continue;
    }
    const bool stays = i == newest || held[i].current_base;
    // With now 1000, a large max_age and times 900, 920, 935 and 940, the step is 30: 920 goes (20
    // after 900), 935 stays (35 after 900), and 940 stays as the newest.
    if (!first && !stays && time - kept_at < step_at(age)) {
      held.drop(i);
      continue;
    }
    first = false;
    kept_at = std::max(kept_at, time);
  }
}

// While over the cap: the oldest of the older versions of the note whose
// older versions weigh most.
void give_older(Holding& held, const Notes& notes, std::uint64_t cap) {
  struct Giver {
    std::uint64_t weight = 0;
    std::uint32_t note = 0;
    std::vector<std::size_t> versions;  // oldest first
    std::size_t next = 0;
  };
  std::vector<Giver> givers;
  for (const auto& [note, versions] : notes) {
    Giver g{.note = note};
    for (std::size_t k = 0; k + 1 < versions.size(); ++k) {
      const std::size_t i = versions[k];
      if (held.gone(i) || held[i].current_base) continue;
      g.versions.push_back(i);
      // A shared text counts in full for each item, so the weight ranks notes and is not the bytes
      // a drop frees.
      g.weight += held[i].size;
    }
    if (!g.versions.empty()) givers.push_back(std::move(g));
  }
  const auto lighter = [&](std::size_t a, std::size_t b) {
    // With the note numbers swapped, equal weights put the lower number on top, whatever order the
    // hash map gave the notes in.
    return std::pair(givers[a].weight, givers[b].note) <
           std::pair(givers[b].weight, givers[a].note);
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(lighter)> heaviest(lighter);
  for (std::size_t g = 0; g < givers.size(); ++g) heaviest.push(g);
  while (held.total() > cap && !heaviest.empty()) {
    const std::size_t g = heaviest.top();
    // Taken out before its weight changes, since the queue does not reorder entries in place;
    // pushed back below with the new weight.
    heaviest.pop();
    Giver& giver = givers[g];
    const std::size_t i = giver.versions[giver.next++];
    held.drop(i);
    giver.weight -= std::min(giver.weight, held[i].size);
    if (giver.next < giver.versions.size()) heaviest.push(g);
  }
}

// While over the cap: the newest versions of notes deleted (or not), oldest
// first.
void give_newest(Holding& held, const Notes& notes, std::uint64_t cap, bool deleted) {
  std::vector<std::size_t> newest;
  for (const auto& [note, versions] : notes) {
    const std::size_t i = versions.back();
    if (!held.gone(i) && !held[i].current_base && held[i].note_deleted == deleted) {
      newest.push_back(i);
    }
  }
  std::ranges::sort(newest, {}, [&](std::size_t i) { return std::pair(held[i].time, i); });
  for (const std::size_t i : newest) {
    // Checked before each drop, as one frees nothing while another item names the same text.
    if (held.total() <= cap) return;
    held.drop(i);
  }
}

}  // namespace

std::uint64_t bytes_held(std::span<const KeptItem> items) { return Holding(items).total(); }

std::vector<std::size_t> to_evict(std::span<const KeptItem> items, std::uint64_t now,
                                  std::uint64_t cap, std::uint64_t max_age) {
  Holding held(items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == KeptKind::Base && !items[i].current_base) held.drop(i);
  }
  const Notes notes = notes_of(items);
  for (const auto& [note, versions] : notes) thin(held, versions, now, max_age);
  give_older(held, notes, cap);
  give_newest(held, notes, cap, false);
  give_newest(held, notes, cap, true);
  return held.dropped();
}

}  // namespace tandrel::sync
