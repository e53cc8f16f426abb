// Seeded random runs of apply_event with local edits in between; every
// property of SyncRun is checked after every step. A failure prints the seed
// and a shortened step list that still breaks the same property.
//
// TANDREL_PROPERTY_SEEDS / TANDREL_PROPERTY_CASEFOLD_SEEDS: how many seeds
// (from TANDREL_PROPERTY_FIRST_SEED, default 1); TANDREL_PROPERTY_STEPS:
// steps per seed; TANDREL_PROPERTY_LEAVE_OUT=replays,dir-renames leaves those
// steps out (to look past a known fault).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "properties/generator.hpp"
#include "properties/sync_run.hpp"
#include "runtime/log.hpp"
#include "support/casefold_fs.hpp"

namespace tandrel::properties {
namespace {

namespace ev = urbit::event;
using Clock = std::chrono::steady_clock;

// An unset or empty variable gives the fallback. Text that does not start with a number is read by
// strtoull as 0.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// The offset keeps the two suites on different seeds: by default the plain one runs 1 to 24 and
// the case-insensitive one, with offset 1000, runs 1001 to 1006.
std::vector<std::uint64_t> seeds(const char* count_var, std::uint64_t count, std::uint64_t offset) {
  const std::uint64_t first = env_number("TANDREL_PROPERTY_FIRST_SEED", 1) + offset;
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < env_number(count_var, count); ++i) out.push_back(first + i);
  return out;
}

// Runs are many small fsyncs; a memory file system keeps them cheap.
stdfs::path scratch_base() {
  // The error_code overload makes a missing /dev/shm a plain false instead of an exception, and
  // the run then falls back to the temporary directory.
  std::error_code ec;
  if (stdfs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return stdfs::temp_directory_path();
}

// Owns one directory for its lifetime. The process id keeps test processes running side by side
// apart, and the counter does the same for directories within one process.
class Scratch {
 public:
  explicit Scratch(const stdfs::path& base) {
    static std::atomic<int> counter{0};
    path_ = base / fmt::format("tandrel-prop-{}-{}", ::getpid(), counter++);
    // A process that died early may have left a directory under the same id, and a run has to
    // start from an empty one.
    stdfs::remove_all(path_);
    stdfs::create_directories(path_);
  }
  ~Scratch() {
    // Errors go into ec because an exception leaving a destructor would end the whole test
    // program.
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  // Two copies would both remove the same directory, the first one while the other still used it.
  Scratch(const Scratch&) = delete;
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// The step index lets shorten cut off everything after the step that broke the property.
struct Broken {
  Failure failure;
  std::size_t at = 0;  // index of the step after which it broke
};

// Where the runs happen: a plain directory, or a folding mount.
class Place {
 public:
  // If mounting fails, mount_ stays null and unavailable_ holds the reason. Callers with casefold
  // set must look at unavailable() before fresh(), which dereferences mount_.
  explicit Place(bool casefold) : casefold_(casefold) {
    if (!casefold) return;
    stdfs::create_directories(backing_.path() / "back");
    stdfs::create_directories(backing_.path() / "view");
    auto mounted =
        testing::CasefoldMount::mount(backing_.path() / "back", backing_.path() / "view");
    if (mounted) {
      mount_ = std::move(*mounted);
    } else {
      unavailable_ = mounted.error();
    }
  }
  const std::string& unavailable() const { return unavailable_; }
  bool casefold() const { return casefold_; }
  // A fresh empty directory for one run.
  std::unique_ptr<Scratch> fresh() const {
    return std::make_unique<Scratch>(casefold_ ? mount_->path() : scratch_base());
  }
  // A run in `dir` (made by fresh()).
  SyncRun run_in(const Scratch& dir) const {
    // With a folding mount the run works in view/<name>, while the same directory lies at
    // back/<name> on the underlying file system. Without one, both paths are the same.
    const stdfs::path plain =
        casefold_ ? backing_.path() / "back" / dir.path().filename() : dir.path();
    return SyncRun(dir.path(), casefold_, plain);
  }

 private:
  bool casefold_;
  // Declared before mount_, so it is made first and destroyed last: the mount goes away before the
  // directories it was made from are removed.
  Scratch backing_{scratch_base()};
  std::unique_ptr<testing::CasefoldMount> mount_;
  std::string unavailable_;
};

// Runs the steps from scratch in a new directory, so nothing carries over from an earlier run. The
// directory is declared before the run and therefore outlives it.
std::optional<Broken> replay(const Steps& steps, const Place& place) {
  const auto dir = place.fresh();
  SyncRun run = place.run_in(*dir);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (auto failed = run.apply(steps[i])) return Broken{std::move(*failed), i};
  }
  return std::nullopt;
}

// Whether the ship could have sent these events in this order: ids exist
// when used, folders go after their subfolders, replays repeat what was sent.
bool ship_could_send(const Steps& steps) {
  // Starts with the root folders of the same notebooks the generator starts from. The maps are
  // updated even when a step turns out wrong, which does no harm because the function returns
  // right after.
  std::map<std::uint64_t, std::optional<std::uint64_t>> folders;  // id -> parent
  for (const auto& nb : start_notebooks()) folders.emplace(nb.root_folder, std::nullopt);
  // Entries outlive the deletion of their note, and each set is ordered by revision, so its last
  // element is the newest one sent.
  std::map<std::uint64_t, std::set<std::pair<std::uint64_t, std::string>>> sent;  // note -> revs
  // notes holds the ids that exist now, ever also those deleted since. A creation is checked
  // against ever, so a deleted id cannot come back.
  std::set<std::uint64_t> notes, ever;
  // Climbs from f through its parents until it meets the ancestor or runs out of them. A folder
  // counts as inside itself, which also rules out moving a folder into itself.
  const auto inside = [&](std::uint64_t f, std::uint64_t ancestor) {
    for (std::optional<std::uint64_t> at = f; at;) {
      if (*at == ancestor) return true;
      const auto it = folders.find(*at);
      at = it == folders.end() ? std::nullopt : it->second;
    }
    return false;
  };
  for (const auto& step : steps) {
    const auto* s = std::get_if<ShipEvent>(&step);
    // What the user does has no bearing on what the ship can send, so those steps can be dropped
    // freely.
    if (s == nullptr) continue;
    const auto& e = s->event;
    bool ok = true;
    if (const auto* c = std::get_if<ev::FolderCreated>(&e)) {
      ok = !folders.contains(c->folder.id) && c->folder.parentFolderId &&
           folders.contains(*c->folder.parentFolderId);
      folders[c->folder.id] = c->folder.parentFolderId;
    } else if (const auto* r = std::get_if<ev::FolderRenamed>(&e)) {
      ok = folders.contains(r->folderId);
    } else if (const auto* m = std::get_if<ev::FolderMoved>(&e)) {
      ok = folders.contains(m->folderId) && folders.contains(m->newParentFolderId) &&
           !inside(m->newParentFolderId, m->folderId);
      if (ok) folders[m->folderId] = m->newParentFolderId;
    } else if (const auto* d = std::get_if<ev::FolderDeleted>(&e)) {
      ok = folders.contains(d->folderId);
      // Only subfolders stand in the way of a deletion. Notes left in the folder are accepted,
      // since the generator also deletes folders that way.
      for (const auto& [id, parent] : folders) ok = ok && parent != d->folderId;
      folders.erase(d->folderId);
    } else if (const auto* nc = std::get_if<ev::NoteCreated>(&e)) {
      ok = !ever.contains(nc->note.id) && folders.contains(nc->note.folderId);
      notes.insert(nc->note.id);
      ever.insert(nc->note.id);
      sent[nc->note.id].emplace(nc->note.revision, nc->note.bodyMd);
    } else if (const auto* nm = std::get_if<ev::NoteMoved>(&e)) {
      ok = notes.contains(nm->noteId) && folders.contains(nm->folderId);
    } else if (const auto* nr = std::get_if<ev::NoteRenamed>(&e)) {
      ok = notes.contains(nr->noteId);
    } else if (const auto* nd = std::get_if<ev::NoteDeleted>(&e)) {
      ok = notes.erase(nd->noteId) == 1;
    } else if (const auto* nu = std::get_if<ev::NoteUpdated>(&e)) {
      auto& revs = sent[nu->note.id];
      const std::uint64_t newest = revs.empty() ? 0 : revs.rbegin()->first;
      // With revisions 1 and 3 sent, 4 passes as new and 1 passes as a replay if its text is
      // unchanged, but 2 is refused. A first revision must be above 0.
      ok = notes.contains(nu->note.id) &&
           (nu->note.revision > newest || revs.contains({nu->note.revision, nu->note.bodyMd}));
      revs.emplace(nu->note.revision, nu->note.bodyMd);
    }
    if (!ok) return false;
  }
  return true;
}

// Drops chunks of steps, then single steps, while the same property still
// breaks and the ship could still have sent what is left.
Steps shorten(Steps steps, const std::string& property, const Place& place,
              Clock::duration budget) {
  const auto deadline = Clock::now() + budget;
  // The chunk size halves only after a full pass that dropped nothing, for 40 steps 20, 10, 5, 2,
  // 1. The loop ends after such a pass with single steps, or when time runs out.
  for (std::size_t chunk = std::max<std::size_t>(steps.size() / 2, 1); chunk >= 1;) {
    bool dropped = false;
    for (std::size_t start = 0; start < steps.size() && Clock::now() < deadline;) {
      Steps candidate = steps;
      candidate.erase(
          candidate.begin() + static_cast<std::ptrdiff_t>(start),
          candidate.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, steps.size())));
      std::optional<Broken> broken;
      if (ship_could_send(candidate)) broken = replay(candidate, place);
      // Another property breaking does not count, or the list could drift to a different fault
      // than the one being reported.
      if (broken && broken->failure.property == property) {
        // Steps after the break add nothing. start stays where it is, because the steps behind the
        // dropped chunk have moved into its place.
        candidate.resize(broken->at + 1);
        steps = std::move(candidate);
        dropped = true;
      } else {
        start += chunk;
      }
    }
    if (Clock::now() >= deadline) break;
    if (!dropped) {
      if (chunk == 1) break;
      chunk /= 2;
    }
  }
  return steps;
}

void run_seed(std::uint64_t seed, const Place& place) {
  log::install("tandrel=off");
  const std::size_t count = env_number("TANDREL_PROPERTY_STEPS", 300);
  const auto dir = place.fresh();
  SyncRun run = place.run_in(*dir);
  const std::string leave = std::getenv("TANDREL_PROPERTY_LEAVE_OUT") != nullptr
                                ? std::getenv("TANDREL_PROPERTY_LEAVE_OUT")
                                : "";
  Generator generator(seed, Leave{.replays = leave.find("replays") != std::string::npos,
                                  .dir_renames = leave.find("dir-renames") != std::string::npos});
  Steps steps;
  for (std::size_t i = 0; i < count; ++i) {
    // The generator looks at the live run to choose user steps, so each step is made just before
    // it is applied. The recorded list is what later replays use, without the generator.
    steps.push_back(generator.next(run));
    auto failed = run.apply(steps.back());
    if (!failed) continue;
    // The deadline is looked at between replays, so one replay already under way can run past it.
    const auto budget = std::chrono::seconds(env_number("TANDREL_PROPERTY_SHRINK_SECONDS", 20));
    const Steps shortest = shorten(steps, failed->property, place, budget);
    // Replays once more to get the detail that belongs to the shortened list. If that run does not
    // fail, the message says "passes?", a sign that the break does not come every time.
    const auto again = replay(shortest, place);
    std::string list;
    for (const auto& s : shortest) list += "  " + describe(s) + "\n";
    ADD_FAILURE() << fmt::format(
        "seed {}{}: \"{}\" broke at step {}: {}\n"
        "shortened to {} steps (now: {}):\n{}",
        seed, place.casefold() ? " (case-insensitive)" : "", failed->property, i + 1,
        failed->detail, shortest.size(), again ? again->failure.detail : "passes?", list);
    // ADD_FAILURE does not leave the function, and going on after a broken property would only
    // pile up failures that follow from it.
    return;
  }
}

class ApplyEventProperties : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ApplyEventProperties, HoldAfterEveryStep) {
  const Place place(false);
  run_seed(GetParam(), place);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ApplyEventProperties,
                         ::testing::ValuesIn(seeds("TANDREL_PROPERTY_SEEDS", 24, 0)));

class ApplyEventPropertiesCaseInsensitive : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ApplyEventPropertiesCaseInsensitive, HoldAfterEveryStep) {
  const Place place(true);
  // Must come before run_seed, which would otherwise use a mount that does not exist.
  if (!place.unavailable().empty()) GTEST_SKIP() << place.unavailable();
  run_seed(GetParam(), place);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ApplyEventPropertiesCaseInsensitive,
                         ::testing::ValuesIn(seeds("TANDREL_PROPERTY_CASEFOLD_SEEDS", 6, 1000)));

}  // namespace
}  // namespace tandrel::properties
