// What waits to go to the ship, and why: local changes the ship refused or
// did not answer (tried again after a pause that grows, never dropped), and
// the files that could not be sent, each reported once until it changes.
// Pure bookkeeping: the sync loop decides when to push and does it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "sync/core/local_change.hpp"
#include "sync/outbound/resolver.hpp"

namespace tandrel::sync {

// A rescan inside a rescan would only repeat it.
inline constexpr int kMaxRescanDepth = 1;

class PushQueue {
 public:
  struct Retry {
    LocalChange change;
    int failures = 0;
    runtime::SteadyTime due{};
    std::string why;  // "the ship did not answer"
  };

  // Keeps `change` for a try at `due`; a change already waiting at its path
  // is replaced (the latest state of a path is what goes out).
  void wait(Retry retry);
  // Forgets what waits at `path`: a newer state of it is on its way.
  void drop(const std::filesystem::path& path) { waiting_.erase(path); }
  // Takes out every change due at `now`, in path order.
  std::vector<Retry> take_due(runtime::SteadyTime now);
  // Makes every waiting change due at `now` (the link came back).
  void all_due(runtime::SteadyTime now);
  // Makes the changes whose path `affected` picks due at `now` at the latest.
  void hasten(const std::function<bool(const std::filesystem::path&)>& affected,
              runtime::SteadyTime now);
  // Whether a waiting change (not a full comparison) concerns `path`: at or
  // below where it is, or where it came from.
  bool concerns(const std::filesystem::path& path) const;

  std::size_t size() const { return waiting_.size(); }
  bool empty() const { return waiting_.empty(); }
  // The change tried first; nothing when none waits.
  const Retry* first() const;

  // Whether `bad` should be reported: the first time for its file, or when
  // its content changed since. Remembers it.
  bool news(const step::BadFile& bad);
  // The file at `rel` went out: a later fault there is news again.
  void sent(const std::string& rel) { reported_.erase(rel); }

 private:
  std::map<std::filesystem::path, Retry> waiting_;  // by the change's path
  std::map<std::string, std::string> reported_;     // bad file's rel -> digest reported
};

}  // namespace tandrel::sync
