/*
 * Merges file change hints into one pending entry per path and hands entries out once their
 * deadline has passed. `add` sends a hint to `touch`, which creates or refreshes an entry, or to
 * `move`, which carries an entry's history to its new path. A deadline says when an entry may
 * leave and `seq` says in which order, so keeping children behind their directory means raising
 * both. `due` empties what is ready, and `next_deadline` tells the caller when to ask again.
 */
#include "fs/aggregator.hpp"

#include <algorithm>

#include "fs/path_order.hpp"

namespace tandrel::fs {

namespace {

// Joins the lambdas into one visitor for std::visit; a change type that none of them accepts does
// not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Swaps the leading directory: a/x/n with from a and to b becomes b/x/n. Works on the path text
// alone.
Path rebase(const Path& p, const Path& from, const Path& to) {
  return to / p.lexically_relative(from);
}

}  // namespace

// `replaced` is only ever set here, so a later Modified hint does not erase an earlier creation or
// deletion.
void Aggregator::add(const FsChange& change, runtime::SteadyTime now) {
  std::visit(
      Overload{
          [&](const Modified& c) { touch(c.path, false, change, now); },
          [&](const Created& c) { touch(c.path, false, change, now).hint.replaced = true; },
          [&](const Deleted& c) { touch(c.path, false, change, now).hint.replaced = true; },
          [&](const Renamed& c) { move(c.from, c.to, false, change, now); },
          [&](const DirCreated& c) { touch(c.path, true, change, now).hint.replaced = true; },
          [&](const DirDeleted& c) { touch(c.path, true, change, now).hint.replaced = true; },
          [&](const DirRenamed& c) { move(c.from, c.to, true, change, now); },
          [&](const Rescan& c) { rescans_.push_back(c); },
      },
      change);
}

Aggregator::Entry& Aggregator::touch(const Path& path, bool directory, const FsChange& change,
                                     runtime::SteadyTime now) {
  // An entry already there keeps `first`, `renamed_from` and `replaced`; only a new one starts its
  // hold time now.
  auto [it, inserted] = entries_.try_emplace(path);
  Entry& entry = it->second;
  if (inserted) {
    entry.hint.path = path;
    entry.first = now;
  }
  entry.hint.directory = directory;
  entry.hint.last = change;
  // With the default options, a first hint at 0 ms and another at 2900 ms give min(3200, 3000), so
  // 3000 ms.
  entry.deadline = std::min(now + options_.settle_window, entry.first + options_.max_hold);
  // This may exceed `max_hold`: coming out after a pending parent directory matters more than the
  // limit.
  entry.deadline = std::max(entry.deadline, ancestors_deadline(path));
  entry.seq = next_seq_++;
  if (directory) hold_below(entry);
  return entry;
}

void Aggregator::move(const Path& from, const Path& to, bool directory, const FsChange& change,
                      runtime::SteadyTime now) {
  Path origin = from;
  bool carried_replaced = false;
  // Takes over the history of the entry at `from`: if it came from a, the origin stays a and not
  // the middle name. The old entry goes, or the path would be reported twice.
  if (auto it = entries_.find(from); it != entries_.end()) {
    origin = it->second.hint.renamed_from.value_or(from);
    carried_replaced = it->second.hint.replaced;
    entries_.erase(it);
  }

  std::vector<Path> followed;
  if (directory) followed = follow_directory(from, to);

  // Whatever had been renamed onto `to` is overwritten now: that one has left.
  if (auto it = entries_.find(to); it != entries_.end()) {
    const std::optional<Path> lost = it->second.hint.renamed_from;
    const bool lost_dir = it->second.hint.directory;
    // If x was renamed onto b and now y is, x must be reported as deleted, since no entry would
    // mention it any more. When both origins are the same, the new entry still names it.
    if (lost && *lost != origin) {
      const FsChange gone = lost_dir ? FsChange{DirDeleted{*lost}} : FsChange{Deleted{*lost}};
      touch(*lost, lost_dir, gone, now).hint.replaced = true;
    }
  }

  Entry& entry = touch(to, directory, change, now);
  // A rename back to the start has no origin left, but the file there may differ from before, so
  // it is marked as replaced.
  entry.hint.renamed_from = origin == to ? std::nullopt : std::optional<Path>(origin);
  entry.hint.replaced = entry.hint.replaced || carried_replaced || origin == to;
  // `touch` already put entries below `to` behind a directory; this adds entries elsewhere whose
  // origin lay in the moved directory, as that origin now uses the new name.
  requeue_behind(entry, followed);
}

std::vector<Path> Aggregator::follow_directory(const Path& from, const Path& to) {
  std::vector<Path> moving;
  std::vector<Path> followed;
  for (auto& [key, entry] : entries_) {
    auto& origin = entry.hint.renamed_from;
    const bool origin_moves = origin && below(*origin, from);
    if (origin_moves) origin = rebase(*origin, from, to);
    // Keys are collected first and changed afterwards, because re-keying during the loop would
    // disturb the iteration.
    if (below(key, from)) {
      moving.push_back(key);
    } else if (origin_moves) {
      followed.push_back(key);
    }
  }
  for (const Path& key : moving) {
    auto node = entries_.extract(key);
    const Path new_key = rebase(key, from, to);
    node.key() = new_key;
    node.mapped().hint.path = new_key;
    // d/n renamed to b/n, followed by b renamed to d, puts the note back at d/n, so it is no
    // longer a rename.
    if (node.mapped().hint.renamed_from == new_key) node.mapped().hint.renamed_from.reset();
    auto result = entries_.insert(std::move(node));
    // The new key may already be pending. The insert then fails and gives the node back, and the
    // moved entry takes the place of the old one.
    if (!result.inserted) result.position->second = std::move(result.node.mapped());
    followed.push_back(new_key);
  }
  return followed;
}

void Aggregator::hold_below(const Entry& dir) {
  std::vector<Path> inside;
  for (const auto& [key, entry] : entries_) {
    if (below(key, dir.hint.path)) inside.push_back(key);
  }
  requeue_behind(dir, inside);
}

void Aggregator::requeue_behind(const Entry& dir, const std::vector<Path>& keys) {
  std::vector<Entry*> held;
  const auto hold = [&](Entry& entry) {
    // Skipping duplicates keeps the growing list below finite, and skipping `dir` keeps it ahead
    // of its own contents.
    if (&entry != &dir && std::ranges::find(held, &entry) == held.end()) held.push_back(&entry);
  };
  for (const Path& key : keys) {
    if (auto it = entries_.find(key); it != entries_.end()) hold(it->second);
  }
  // What waits below a directory that goes behind `dir` goes behind it too,
  // or it would come out before its own directory.
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!held[i]->hint.directory) continue;
    const Path parent = held[i]->hint.path;
    for (auto& [key, entry] : entries_) {
      if (below(key, parent)) hold(entry);
    }
  }
  // Sorted by the old numbers before new ones are given, so the held entries keep their order
  // among themselves.
  std::ranges::sort(held, {}, &Entry::seq);
  for (Entry* entry : held) {
    entry->deadline = std::max(entry->deadline, dir.deadline);
    entry->seq = next_seq_++;
  }
}

// Returns the earliest possible time when no directory above is pending, so the caller's max
// leaves its deadline as it was.
runtime::SteadyTime Aggregator::ancestors_deadline(const Path& path) const {
  runtime::SteadyTime latest = runtime::SteadyTime::min();
  for (Path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    if (auto it = entries_.find(p); it != entries_.end() && it->second.hint.directory) {
      latest = std::max(latest, it->second.deadline);
    }
    // A root path is its own parent, so without this the loop would not end.
    if (p == p.parent_path()) break;
  }
  return latest;
}

std::vector<DueEntry> Aggregator::due(runtime::SteadyTime now) {
  std::vector<std::map<Path, Entry>::iterator> ready;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.deadline <= now) ready.push_back(it);
  }
  // The map is in path order, so the ready entries are sorted into the order of their last touch
  // or requeue.
  std::ranges::sort(ready, {}, [](const auto& it) { return it->second.seq; });

  std::vector<DueEntry> out;
  out.reserve(rescans_.size() + ready.size());
  for (Rescan& rescan : rescans_) out.emplace_back(std::move(rescan));
  rescans_.clear();
  for (auto it : ready) {
    out.emplace_back(std::move(it->second.hint));
    // Erasing from a map leaves the other collected iterators valid.
    entries_.erase(it);
  }
  return out;
}

bool Aggregator::holds(const Path& path) const {
  // Checked against the origin too, so a path inside a directory that was renamed away still
  // counts as pending.
  const auto covers = [&](const Path& p) { return p == path || below(path, p); };
  return std::ranges::any_of(entries_, [&](const auto& kv) {
    const PathHint& hint = kv.second.hint;
    return covers(hint.path) || (hint.renamed_from && covers(*hint.renamed_from));
  });
}

std::optional<runtime::SteadyTime> Aggregator::next_deadline() const {
  if (!rescans_.empty()) return runtime::SteadyTime::min();
  std::optional<runtime::SteadyTime> earliest;
  for (const auto& [key, entry] : entries_) {
    if (!earliest || entry.deadline < *earliest) earliest = entry.deadline;
  }
  return earliest;
}

}  // namespace tandrel::fs
