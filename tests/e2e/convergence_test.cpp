// The built `tandrel sync` against the simulated ship under a seeded random
// mix of local saves (done the way editors and tools do them), another
// user's changes over their own channel, and disturbances (kill -9, SIGTERM
// in any phase, the ship's stream faults, ended sessions, refused or
// unanswered pokes, PUTs answered 403, a note file the disk will not let
// the program replace for a while, a directory it may not read for a
// while), the notebook's whole directory removed, and the notebook
// deselected and selected again. Once quiet, the two sides must agree,
// every text either side wrote and did not itself delete or overwrite must
// still be somewhere (in a note or a conflict copy), no ship note may go
// that no user deleted, and the program must still be syncing: one more
// change on each side goes through. Deletions held for confirmation are
// confirmed or turned down, as a user would.
//
// Environment: TANDREL_CONVERGENCE_SEEDS=N runs N seeds in the soak case,
// TANDREL_CONVERGENCE_SEED=S replays one, TANDREL_CONVERGENCE_STEPS sets the
// steps per run, TANDREL_CONVERGENCE_STREAM_FAULTS=0 leaves the ship's
// faults out (=1 or unset: in), TANDREL_CONVERGENCE_LOG_LINES sets how much
// of each program's log a failure shows (400 lines),
// TANDREL_CONVERGENCE_DEVICES=N runs the soak case's seeds on N devices (1),
// and TANDREL_CONVERGENCE_RACES=1 adds the racing steps (off): a ship rename
// followed at once by a rename here, two folders swapped through a
// temporary name, a few notes removed at a script's pace; with it (or with
// TANDREL_CONVERGENCE_DUPLICATES=1) a text held by two ship notes fails the
// run.
//
// With several devices each has its own sync directory and `tandrel sync`
// against the one ship; a step acts on one of them, and at the end every
// device must equal the ship and a last change from each device and from
// the ship must reach all.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <devship/ship.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/config.hpp"
#include "support/bounded_wait.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/editor_saves.hpp"
#include "support/temp_dir.hpp"
#include "sync/core/path_mapper.hpp"

namespace tandrel {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Program;

const std::string kTandrel = tandrel::testing::built("tandrel");
constexpr const char* kFlag = "~zod/work";

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

struct Settings {
  int steps = 100;
  bool stream_faults = true;
  int devices = 1;          // each its own sync directory and `tandrel sync`
  bool races = false;       // the racing step kinds (race_step)
  bool duplicates = false;  // whether a text on two ship notes fails the run
};

Settings settings_from_env(int devices = 1) {
  return {.steps = env_int("TANDREL_CONVERGENCE_STEPS", 100),
          .stream_faults = env_int("TANDREL_CONVERGENCE_STREAM_FAULTS", 1) != 0,
          .devices = devices,
          .races = env_int("TANDREL_CONVERGENCE_RACES", 0) != 0,
          .duplicates = env_int("TANDREL_CONVERGENCE_RACES", 0) != 0 ||
                        env_int("TANDREL_CONVERGENCE_DUPLICATES", 0) != 0};
}

const char* const kNoteNames[] = {"Alpha", "alpha", "Beta",    "Plan: Q1?", "Ünïcode",
                                  "Idea",  "Notes", "Draft 2", "Omega"};
const char* const kDirNames[] = {"Inbox", "inbox", "Projects", "Old", "Zeta"};

// The files and directories of the notebook as a user sees them.
// Conflict copies count as notes: they are sent to the ship like any new file.
struct Listing {
  std::vector<stdfs::path> notes;  // *.md
  std::vector<stdfs::path> dirs;
};

bool hidden(const stdfs::path& p) { return p.filename().string().starts_with('.'); }

// A walk that tolerates the engine changing the tree under it: retried until
// one pass sees no error.
Listing list(const stdfs::path& root) {
  for (int attempt = 0;; ++attempt) {
    Listing out;
    std::error_code ec;
    stdfs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const stdfs::path& p = it->path();
      if (hidden(p)) {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink(ec)) continue;
      if (it->is_directory(ec)) {
        out.dirs.push_back(p);
      } else if (it->is_regular_file(ec) && p.extension() == ".md") {
        out.notes.push_back(p);
      }
    }
    if (!ec || attempt > 20) return out;
  }
}

std::optional<std::string> read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return s;
}

// Creates a new file, never replacing one (the engine may have just put a
// note at that name).
bool write_new(const stdfs::path& p, const std::string& text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

bool rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// One device on the notebook: its own sync directory and `tandrel sync`.
struct Device {
  std::string name;  // "A", "B", ...
  stdfs::path dir;   // the sync directory
  stdfs::path config;
  std::unique_ptr<Program> program;
  std::string log;
  std::size_t holds_seen = 0;  // where in the log to look for the next hold
};

// One run: a ship, the programs of its devices, the driver and its model of
// owed texts.
class Driver {
 public:
  Driver(std::uint64_t seed, Settings settings) : seed_(seed), settings_(settings), rng_(seed) {
    write_seed();
    devship::Options options;
    options.seed_file = (tmp_.path() / "seed.json").string();
    options.control = true;
    // Heartbeats well inside the program's shortened silence limit (start()).
    options.timing.heartbeat = 500ms;
    ship_ = std::make_unique<devship::Ship>(options);
    // The first device's paths are those of a one-device run.
    for (int i = 0; i < std::max(settings_.devices, 1); ++i) {
      const std::string name(1, static_cast<char>('A' + i));
      const std::string suffix = i == 0 ? "" : "-" + name;
      devices_.push_back({.name = name,
                          .dir = tmp_.path() / ("Notes" + suffix),
                          .config = tmp_.path() / ("config" + suffix + ".json")});
      settings::save_config(
          {ship_->url(), ship_->code(), devices_.back().dir.string(), {kFlag}, false},
          devices_.back().config);
    }
    other_ = std::make_unique<devship::OtherUser>(ship_->url(), ship_->code());
    for (const auto& n : ship_->notes_json(kFlag)) owed_.insert(n["bodyMd"].get<std::string>());
  }

  // An immutable file would outlive the test's directory.
  ~Driver() {
    thaw();
    unlock();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Empty when the run converged and lost nothing; otherwise what went wrong.
  std::string run() {
    for (at_ = 0; at_ < devices_.size(); ++at_) {
      start();
      if (!program_alive()) return report("the program did not start");
    }
    at_ = 0;
    for (int step = 0; step < settings_.steps; ++step) {
      one_step(step);
      drain();
      answer_holds();
      pause();
    }
    if (settings_.stream_faults) ship_->stall_streams(false);
    ship_->fail_puts(0);
    // A refusal still pending would fall on the last change's poke, which
    // then never happens on the ship.
    ship_->nack_pokes(0, {});
    thaw();
    unlock();
    for (at_ = 0; at_ < devices_.size(); ++at_) {
      if (!dev().program) start();
    }
    at_ = 0;
    // Quiet: both sides agree, and stay agreeing across a further look.
    std::string diff;
    const bool agreed = testing::eventually(
        [&] {
          drain();
          answer_holds();
          diff = differences();
          return diff.empty();
        },
        90s);
    if (!agreed) return report("the sides never agreed:\n" + diff);
    if (auto lost = lost_texts(); !lost.empty()) return report("texts lost:\n" + lost);
    if (auto twice = duplicates(); settings_.duplicates && !twice.empty())
      return report("duplicate notes:\n" + twice);
    for (at_ = 0; at_ < devices_.size(); ++at_) {
      if (!program_alive())
        return report(fmt::format("the program of device {} ended", dev().name));
    }
    at_ = 0;
    if (!failure_.empty()) return report(failure_);
    if (auto stuck = still_syncing(); !stuck.empty()) return report(stuck);
    for (at_ = 0; at_ < devices_.size(); ++at_) {
      dev().program->signal(SIGINT);
      const auto status = dev().program->wait_exit(20s);
      drain();
      if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return report(
            fmt::format("the program of device {} did not stop cleanly on SIGINT", dev().name));
    }
    return {};
  }

 private:
  // The device local steps and disturbances act on now.
  Device& dev() { return devices_[at_]; }
  const Device& dev() const { return devices_[at_]; }
  stdfs::path notes_dir() const { return dev().dir; }
  stdfs::path work() const { return notes_dir() / "Work"; }

  void write_seed() {
    const Json seed = {{"notebooks",
                        {{{"flagName", "work"},
                          {"title", "Work"},
                          {"members", {"~zod", "~nec"}},
                          {"notes", {{{"title", "Welcome"}, {"bodyMd", "welcome\n"}}}},
                          {"folders",
                           {{{"name", "Projects"},
                             {"notes", {{{"title", "Roadmap"}, {"bodyMd", "roadmap\n"}}}},
                             {"folders", Json::array()}}}}},
                         {{"flagName", "spare"},
                          {"title", "Spare"},
                          {"members", {"~zod"}},
                          {"notes", {{{"title", "Spare"}, {"bodyMd", "spare\n"}}}}}}}};
    std::ofstream(tmp_.path() / "seed.json") << seed.dump();
  }

  // ---- the program ----------------------------------------------------------

  std::unique_ptr<Program> spawn() {
    return std::make_unique<Program>(
        kTandrel,
        // A stalled stream is noticed within seconds, not the product's 45;
        // a change waits at most 5 s for its next try; the periodic
        // comparison runs every 20 s, not every 10 minutes.
        std::vector<std::string>{"sync", "--config", dev().config.string(), "--silence-ms", "3000",
                                 "--reconnect-cap-ms", "5000", "--retry-cap-ms", "5000",
                                 "--answer-ms", "3000", "--check-ms", "20000"},
        // The watcher's raw lines too: a failure's log shows what the disk said.
        std::map<std::string, std::string>{{"TANDREL_LOG", "tandrel=info,tandrel::fs=debug"}});
  }
  void start() {
    dev().program = spawn();
    const bool started = dev().program->wait_for("Sync started", 30s);
    dev().log += dev().program->seen();
    if (!started) note("(no \"Sync started\" within 30 s)");
  }
  void kill_and_restart() {
    dev().program->signal(SIGKILL);
    (void)dev().program->wait_exit(10s);
    drain();
    dev().program.reset();
    // Work of both sides while nothing runs.
    for (int i = 0, n = uniform(0, 3); i < n; ++i) chance(0.5) ? local_step() : ship_step();
    start();
  }
  // SIGTERM at any moment (logging in, catching up, live) ends the program
  // cleanly; the next start goes on from what it left.
  void term_and_restart() {
    note("SIGTERM while live");
    term();
    if (chance(0.5)) {
      const int after = uniform(0, 800);
      note(fmt::format("SIGTERM {} ms after a start", after));
      dev().program = spawn();
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      term();
    }
    start();
  }
  void term() {
    const auto asked = std::chrono::steady_clock::now();
    dev().program->signal(SIGTERM);
    const auto status = dev().program->wait_exit(20s);
    drain();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    note(fmt::format("  stopped after {} ms", took.count()));
    // Before it sets up its signal handling (loading, reading the
    // configuration) the signal's own action ends it: nothing is touched yet.
    const bool clean = status && ((WIFEXITED(*status) && WEXITSTATUS(*status) == 0) ||
                                  (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM));
    if (!clean) {
      failure_ = fmt::format("the program did not stop cleanly on SIGTERM (wait status {})",
                             status ? *status : -1);
    }
    dev().program.reset();
  }
  bool program_alive() { return dev().program && !dev().program->wait_exit(0ms); }
  // Every device's output read, so none blocks on a full pipe.
  void drain() {
    for (auto& d : devices_) {
      if (d.program) d.log += d.program->rest(5ms);
    }
  }

  // ---- the driver -----------------------------------------------------------

  void one_step(int step) {
    if (devices_.size() > 1)
      at_ = static_cast<std::size_t>(uniform(0, static_cast<int>(devices_.size()) - 1));
    if (settings_.races && chance(0.15)) {
      note(fmt::format("-- step {}{}", step, on_device()));
      return race_step();
    }
    const int roll = uniform(0, 99);
    note(fmt::format("-- step {}{}", step, on_device()));
    if (puts_failing_ > 0 && --puts_failing_ == 0) {
      note("ship: PUTs answered again");
      ship_->fail_puts(0);
    }
    if (roll < 44) {
      local_step();
    } else if (roll < 86) {
      ship_step();
    } else if (roll == 86) {
      remove_notebook_dir();
    } else if (roll == 87) {
      deselect_and_select_again();
    } else if (roll < 90) {
      if (chance(0.5)) {
        note("kill -9 and start again");
        kill_and_restart();
      } else {
        term_and_restart();
      }
    } else if (settings_.stream_faults) {
      stream_fault();
    } else {
      note("wait for the settle window");
      std::this_thread::sleep_for(400ms);
    }
  }

  void pause() {
    const int roll = uniform(0, 9);
    if (roll < 5) return;  // bursts
    std::this_thread::sleep_for(std::chrono::milliseconds(roll < 9 ? uniform(10, 120) : 500));
  }

  std::string new_text(char side) {
    std::string text = fmt::format("{} text {} of seed {}\n", side, ++texts_, seed_);
    if (chance(0.3)) text += "second line — ✓\n";
    return text;
  }

  // ---- local actions --------------------------------------------------------

  void local_step() {
    const Listing now = list(work());
    const int roll = uniform(0, 99);
    if (now.notes.empty() || roll < 15) return local_create(now);
    const stdfs::path file = pick(now.notes);
    if (frozen_ && file == *frozen_) {
      note(fmt::format("local: {} cannot be changed now (immutable)", rel(file)));
      return;
    }
    if (roll < 35)
      return local_save(file, "in place",
                        [&](const std::string& t) { testing::save_in_place(file, t); });
    if (roll < 42)
      return local_save(file, "twice quickly", [&](const std::string& t) {
        testing::save_in_place(file, "half of " + t);
        // Whatever the engine put there meanwhile is what the second write
        // replaces, as the user's own overwrite.
        if (auto between = read(file)) owed_.erase(*between);
        testing::save_in_place(file, t);
      });
    if (roll < 52)
      return local_save(file, "temp file renamed over", [&](const std::string& t) {
        testing::save_through_temp(file, t, ".goutputstream-" + std::to_string(texts_));
      });
    if (roll < 62)
      return local_save(file, "as vim does",
                        [&](const std::string& t) { testing::save_as_vim(file, t); });
    if (roll < 67)
      return local_save(file, "deleted and written again",
                        [&](const std::string& t) { testing::save_by_recreating(file, t); });
    if (roll < 75) return local_rename(file, now);
    if (roll < 80) return local_delete(file);
    return local_dir_step(now);
  }

  void local_create(const Listing& now) {
    stdfs::path dir = work();
    if (!now.dirs.empty() && chance(0.4)) dir = pick(now.dirs);
    const stdfs::path file = dir / (std::string(pick(kNoteNames)) + ".md");
    const std::string text = new_text('L');
    note(fmt::format("local: new file {} holding {}", rel(file), quote(text)));
    if (write_new(file, text)) owed_.insert(text);
  }

  template <class Save>
  void local_save(const stdfs::path& file, const char* how, Save save) {
    const auto old = read(file);
    if (!old) return;
    const std::string text = new_text('L');
    note(fmt::format("local: save {} {} ({} -> {})", rel(file), how, quote(*old), quote(text)));
    owed_.erase(*old);
    save(text);
    owed_.insert(text);
  }

  void local_rename(const stdfs::path& file, const Listing& now) {
    stdfs::path dir = file.parent_path();
    if (chance(0.5)) dir = now.dirs.empty() || chance(0.3) ? work() : pick(now.dirs);
    const stdfs::path to = dir / (std::string(pick(kNoteNames)) + ".md");
    note(fmt::format("local: mv {} {}", rel(file), rel(to)));
    if (!rename_no_replace(file, to)) note("  (not done)");
  }

  // Removals go to a trash directory outside the sync directory, as a file
  // manager does, so what was removed is known exactly, whatever the engine
  // wrote a moment before.
  stdfs::path trash() {
    const stdfs::path dir = tmp_.path() / "trash" / std::to_string(++trashed_);
    stdfs::create_directories(dir);
    return dir;
  }

  void local_delete(const stdfs::path& file) {
    const stdfs::path to = trash() / file.filename();
    note(fmt::format("local: rm {}", rel(file)));
    if (::rename(file.c_str(), to.c_str()) != 0) return;
    if (auto old = read(to)) {
      note("  it held " + quote(*old));
      owed_.erase(*old);
    }
  }

  void local_dir_step(const Listing& now) {
    const int roll = uniform(0, 99);
    if (now.dirs.empty() || roll < 40) {
      stdfs::path parent = work();
      if (!now.dirs.empty() && chance(0.3)) parent = pick(now.dirs);
      const stdfs::path dir = parent / pick(kDirNames);
      std::error_code ec;
      if (stdfs::exists(dir, ec)) return;
      note(fmt::format("local: mkdir {}", rel(dir)));
      if (!stdfs::create_directory(dir, ec)) return;
      if (chance(0.5)) {
        // Written at once, before any watch on the new directory exists.
        const stdfs::path file = dir / (std::string(pick(kNoteNames)) + ".md");
        const std::string text = new_text('L');
        note(fmt::format("local: new file {} holding {}", rel(file), quote(text)));
        if (write_new(file, text)) owed_.insert(text);
      }
      return;
    }
    const stdfs::path dir = pick(now.dirs);
    // A locked directory moved along could not be unlocked by its old path.
    if (locked_ && (locked_->string().starts_with(dir.string()) ||
                    dir.string().starts_with(locked_->string())))
      unlock();
    if (roll < 75) {
      stdfs::path parent = dir.parent_path();
      if (chance(0.3)) parent = work();
      const stdfs::path to = parent / pick(kDirNames);
      if (to == dir ||
          std::mismatch(dir.begin(), dir.end(), to.begin(), to.end()).first == dir.end())
        return;
      note(fmt::format("local: mv {} {}", rel(dir), rel(to)));
      if (!rename_no_replace(dir, to)) note("  (not done)");
      return;
    }
    // rm -r: what it held was deleted on purpose.
    const stdfs::path to = trash() / dir.filename();
    note(fmt::format("local: rm -r {}", rel(dir)));
    if (::rename(dir.c_str(), to.c_str()) != 0) return;
    for (const auto& f : list(to).notes) {
      if (auto text = read(f)) owed_.erase(*text);
    }
  }

  // ---- another user's actions on the ship -------------------------------------

  Json notes() const { return ship_->notes_json(kFlag); }
  Json folders() const { return ship_->folders_json(kFlag); }
  std::uint64_t notebook_id() const {
    for (const auto& f : folders()) return f["notebookId"];
    return 0;
  }
  std::uint64_t root_folder() const {
    for (const auto& f : folders())
      if (f["parentFolderId"].is_null()) return f["id"];
    return 0;
  }
  std::vector<Json> non_root_folders() const {
    std::vector<Json> out;
    for (const auto& f : folders())
      if (!f["parentFolderId"].is_null()) out.push_back(f);
    return out;
  }
  std::optional<Json> note_by_id(std::uint64_t id) const {
    for (const auto& n : notes())
      if (n["id"] == id) return n;
    return std::nullopt;
  }

  // Pokes as the other user; whether the action happened is then read from
  // the ship itself, since an answer can be lost to a disturbance.
  void poke(const std::string& action, Json args) {
    args["notebookId"] = notebook_id();
    const Json body = {{"_flag", kFlag}, {action, std::move(args)}};
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto done = other_->poke(body, 3s);
      if (done || done.error().find("PUT failed") == std::string::npos) {
        if (!done) note("  refused: " + done.error().substr(0, done.error().find('\n')));
        return;
      }
      // A lost session or reaped channel: the other user logs in again.
      note("  " + done.error() + ", logging in again");
      other_ = std::make_unique<devship::OtherUser>(ship_->url(), ship_->code());
    }
  }

  void ship_step() {
    const Json all = notes();
    const int roll = uniform(0, 99);
    if (all.empty() || roll < 20) return ship_create();
    const Json n = all[static_cast<std::size_t>(uniform(0, static_cast<int>(all.size()) - 1))];
    const std::uint64_t id = n["id"];
    const std::string body = n["bodyMd"];
    if (roll < 50) {
      const std::string text = new_text('S');
      note(fmt::format("ship: update {} ({} -> {})", quote(n["title"]), quote(body), quote(text)));
      poke("update-note", {{"noteId", id}, {"bodyMd", text}, {"expectedRevision", n["revision"]}});
      if (auto now = note_by_id(id); now && (*now)["bodyMd"] == text) {
        owed_.erase(body);
        owed_.insert(text);
      }
      return;
    }
    if (roll < 62) {
      const std::string title = pick(kNoteNames);
      note(fmt::format("ship: rename {} to {}", quote(n["title"]), quote(title)));
      return poke("rename-note", {{"noteId", id}, {"title", title}});
    }
    if (roll < 72) {
      const auto targets = non_root_folders();
      const std::uint64_t folder =
          targets.empty() || chance(0.3) ? root_folder() : pick(targets)["id"].get<std::uint64_t>();
      note(fmt::format("ship: move {} to folder {}", quote(n["title"]), folder));
      return poke("move-note", {{"noteId", id}, {"folderId", folder}});
    }
    if (roll < 80) {
      note(fmt::format("ship: delete {} ({})", quote(n["title"]), quote(body)));
      poke("delete-note", {{"noteId", id}});
      if (!note_by_id(id)) owed_.erase(body);
      return;
    }
    ship_folder_step();
  }

  void ship_create() {
    const auto targets = non_root_folders();
    const std::uint64_t folder =
        targets.empty() || chance(0.5) ? root_folder() : pick(targets)["id"].get<std::uint64_t>();
    const std::string title = pick(kNoteNames);
    const std::string text = new_text('S');
    note(fmt::format("ship: create {} in folder {} holding {}", quote(title), folder, quote(text)));
    poke("create-note", {{"folderId", folder}, {"title", title}, {"bodyMd", text}});
    for (const auto& n : notes())
      if (n["bodyMd"] == text) owed_.insert(text);
  }

  void ship_folder_step() {
    const auto all = non_root_folders();
    const int roll = uniform(0, 99);
    if (all.empty() || roll < 35) {
      Json parent = nullptr;
      if (!all.empty() && chance(0.3)) parent = pick(all)["id"];
      const std::string name = pick(kDirNames);
      note(fmt::format("ship: create folder {} under {}", name, parent.dump()));
      return poke("create-folder", {{"name", name}, {"parentFolderId", parent}});
    }
    const Json f = pick(all);
    const std::uint64_t id = f["id"];
    if (roll < 60) {
      const std::string name = pick(kDirNames);
      note(fmt::format("ship: rename folder {} to {}", id, name));
      return poke("rename-folder", {{"folderId", id}, {"name", name}});
    }
    if (roll < 80) {
      const std::uint64_t parent =
          chance(0.5) ? root_folder() : pick(all)["id"].get<std::uint64_t>();
      note(fmt::format("ship: move folder {} under {}", id, parent));
      return poke("move-folder", {{"folderId", id}, {"parentFolderId", parent}});
    }
    // Deleted with everything in it, on purpose.
    std::set<std::uint64_t> gone{id};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& g : folders())
        if (!g["parentFolderId"].is_null() && gone.contains(g["parentFolderId"]) &&
            gone.insert(g["id"].get<std::uint64_t>()).second)
          grew = true;
    }
    std::vector<std::string> bodies;
    for (const auto& n : notes())
      if (gone.contains(n["folderId"])) bodies.push_back(n["bodyMd"]);
    note(fmt::format("ship: delete folder {} with {} notes", id, bodies.size()));
    poke("delete-folder", {{"folderId", id}, {"recursive", true}});
    bool deleted = true;
    for (const auto& g : folders())
      if (g["id"] == id) deleted = false;
    if (deleted)
      for (const auto& b : bodies) owed_.erase(b);
  }

  // ---- racing steps (TANDREL_CONVERGENCE_RACES=1) ----------------------------------

  void race_step() {
    switch (uniform(0, 2)) {
      case 0:
        return rename_after_ship_rename();
      case 1:
        return swap_folders();
      default:
        return delete_at_script_pace();
    }
  }

  // This device's file named `title` (or a told-apart form of it) holding
  // `body`, as soon as it is there within `limit`.
  std::optional<stdfs::path> file_holding(const std::string& body, const std::string& title,
                                          std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      for (const auto& f : list(work()).notes)
        if (names(f.stem().string(), title) && read(f) == body) return f;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  // Another user renames a note; the moment this device has renamed its
  // file (within a second), the user here renames it again.
  void rename_after_ship_rename() {
    const Json all = notes();
    if (all.empty()) return;
    const Json n = all[static_cast<std::size_t>(uniform(0, static_cast<int>(all.size()) - 1))];
    const std::string title = pick(kNoteNames);
    if (n["title"] == title) return;
    note(fmt::format("ship: rename {} to {}, then here at once", quote(n["title"]), quote(title)));
    poke("rename-note", {{"noteId", n["id"]}, {"title", title}});
    const auto file = file_holding(n["bodyMd"], title, 1000ms);
    if (!file) return note("  (not renamed here within a second)");
    std::string again = pick(kNoteNames);
    if (again == title) again = title + " again";
    const stdfs::path to = file->parent_path() / (again + ".md");
    note(fmt::format("local: mv {} {}", rel(*file), rel(to)));
    if (!rename_no_replace(*file, to)) note("  (not done)");
  }

  // Two sibling directories swapped through a temporary name, as a script
  // does: mv A tmp; mv B A; mv tmp B, a few ms apart.
  void swap_folders() {
    std::map<stdfs::path, std::vector<stdfs::path>> siblings;
    for (const auto& d : list(work()).dirs) siblings[d.parent_path()].push_back(d);
    std::vector<std::vector<stdfs::path>> groups;
    for (auto& [parent, dirs] : siblings)
      if (dirs.size() >= 2) groups.push_back(std::move(dirs));
    if (groups.empty()) return note("local: no two sibling directories to swap");
    std::vector<stdfs::path> dirs = pick(groups);
    std::shuffle(dirs.begin(), dirs.end(), rng_);
    const stdfs::path a = dirs[0];
    const stdfs::path b = dirs[1];
    const stdfs::path tmp = a.parent_path() / "swap-tmp";
    for (const auto& d : {a, b}) {
      if (locked_ &&
          (locked_->string().starts_with(d.string()) || d.string().starts_with(locked_->string())))
        unlock();
    }
    // From quiet sides, the ship must show the swap: what was in A is in
    // the folder named B, and the other way round.
    const bool quiet = undisturbed() && settled(20s);
    const auto texts_in = [](const stdfs::path& dir) {
      std::vector<std::string> out;
      std::error_code ec;
      for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".md")
          if (auto t = read(it->path())) out.push_back(*t);
      return out;
    };
    const auto in_a = quiet ? texts_in(a) : std::vector<std::string>{};
    const auto in_b = quiet ? texts_in(b) : std::vector<std::string>{};
    note(fmt::format("local: swap {} and {} (mv A {}; mv B A; mv {} B){}", rel(a), rel(b), rel(tmp),
                     rel(tmp), quiet ? "" : " while busy"));
    if (!rename_no_replace(a, tmp)) return note("  (not done)");
    std::this_thread::sleep_for(std::chrono::milliseconds(uniform(1, 5)));
    if (!rename_no_replace(b, a)) return note("  (B not moved)");
    std::this_thread::sleep_for(std::chrono::milliseconds(uniform(1, 5)));
    if (!rename_no_replace(tmp, b)) return note("  (tmp not moved)");
    if (!quiet) return;
    if (!testing::eventually([&] { return settled(1s); }, 30s)) {
      if (failure_.empty()) failure_ = "the sides did not agree after a folder swap";
      return;
    }
    const std::string misplaced =
        placed_in(in_a, b.filename().string()) + placed_in(in_b, a.filename().string());
    if (!misplaced.empty() && failure_.empty())
      failure_ = fmt::format("after swapping {} and {} through a temporary name:\n{}", rel(a),
                             rel(b), misplaced);
  }

  // The ship notes holding `texts` that are not in a folder named `folder`.
  std::string placed_in(const std::vector<std::string>& texts, const std::string& folder) const {
    const Json all_folders = folders();
    std::string out;
    for (const auto& n : notes()) {
      if (std::find(texts.begin(), texts.end(), n["bodyMd"]) == texts.end()) continue;
      std::string name;
      for (const auto& f : all_folders)
        if (f["id"] == n["folderId"]) name = f["name"];
      if (!names(folder, name))
        out += fmt::format("  ship note {} is in {}, not in {}\n", quote(n["title"]), quote(name),
                           quote(folder));
    }
    return out;
  }

  // A few notes removed a few ms apart, as a script does: fewer than a
  // mass-deletion guard holds (at most 10, and less than half the notebook).
  void delete_at_script_pace() {
    std::vector<stdfs::path> files = list(work()).notes;
    if (frozen_) std::erase(files, *frozen_);
    const int most =
        std::min({10, (static_cast<int>(notes().size()) - 1) / 2, static_cast<int>(files.size())});
    if (most < 2) return note("local: too few notes to remove at a script's pace");
    std::shuffle(files.begin(), files.end(), rng_);
    files.resize(static_cast<std::size_t>(uniform(2, most)));
    // From quiet sides, each must go from the ship, without a hold.
    const bool quiet = undisturbed() && settled(20s);
    std::set<std::uint64_t> ids;
    for (const auto& file : files) {
      const auto text = read(file);
      for (const auto& n : notes())
        if (quiet && text && n["bodyMd"] == *text) ids.insert(n["id"].get<std::uint64_t>());
    }
    note(fmt::format("local: rm {} files a few ms apart{}", files.size(),
                     quiet ? "" : " while busy"));
    for (const auto& file : files) {
      local_delete(file);
      std::this_thread::sleep_for(std::chrono::milliseconds(uniform(1, 5)));
    }
    if (!quiet) return;
    const std::size_t holds = dev().log.size();
    if (!testing::eventually([&] { return settled(1s); }, 30s)) {
      if (failure_.empty()) failure_ = "the sides did not agree after deletions at a script's pace";
      return;
    }
    std::string kept;
    for (const std::uint64_t id : ids)
      if (note_by_id(id)) kept += fmt::format(" {}", id);
    const bool held = dev().log.find("Holding ", holds) != std::string::npos;
    if ((!kept.empty() || held) && failure_.empty())
      failure_ = fmt::format("{} notes removed here at a script's pace:{}{}", files.size(),
                             kept.empty() ? "" : " still on the ship:" + kept,
                             held ? " (held for confirmation)" : "");
  }

  // ---- disturbances -----------------------------------------------------------

  void stream_fault() {
    switch (uniform(0, 10)) {
      case 0:
        note("ship: drop streams");
        return ship_->drop_streams();
      case 1:
        note("ship: expire sessions");
        return ship_->expire_sessions();
      case 2:
        note("ship: reap channels");
        for (const auto& uid : ship_->channels()) ship_->reap_channel(uid);
        return;
      case 3:
        note("ship: kick subscriptions");
        return ship_->kick_subscriptions(kFlag);
      case 4:
        note("ship: refuse the next poke");
        return ship_->nack_next_poke("refused for a while");
      case 5:
        note("ship: refuse the next three pokes");
        return ship_->nack_pokes(3, "refused for a while");
      case 6:
        note("ship: carry out the next poke but never answer it");
        return ship_->lose_next_poke_answer();
      case 7:
        note("ship: PUTs answered 403 for two steps");
        puts_failing_ = 2;
        return ship_->fail_puts(403);
      case 8:
        return frozen_ ? thaw() : freeze();
      case 9:
        return locked_ ? unlock() : lock();
      default:
        stalled_ = !stalled_;
        note(stalled_ ? "ship: stall streams" : "ship: unstall streams");
        return ship_->stall_streams(stalled_);
    }
  }

  // A note file at the notebook's top made immutable (as root; elsewhere
  // nothing happens): the program can neither replace nor move nor remove
  // it, so ship changes to it must wait, and arrive once it thaws.
  void freeze() {
    std::vector<stdfs::path> top;
    for (const auto& f : list(work()).notes)
      if (f.parent_path() == work()) top.push_back(f);
    if (top.empty()) return;
    const stdfs::path file = pick(top);
    const bool done =
        std::system(fmt::format("chattr +i '{}' 2>/dev/null", file.string()).c_str()) == 0;
    note(fmt::format("disk: {} made immutable{}", rel(file), done ? "" : " (not supported here)"));
    if (done) frozen_ = file;
  }
  void thaw() {
    if (!frozen_) return;
    note(fmt::format("disk: {} writable again", rel(*frozen_)));
    (void)std::system(fmt::format("chattr -i '{}' 2>/dev/null", frozen_->string()).c_str());
    frozen_.reset();
  }

  // A folder's directory the program may not read for a while (chmod 000;
  // root reads it anyway): what is below it is not known to be gone.
  void lock() {
    const Listing now = list(work());
    if (now.dirs.empty()) return;
    const stdfs::path dir = pick(now.dirs);
    note(fmt::format("disk: {} made unreadable{}", rel(dir),
                     ::geteuid() == 0 ? " (not for root)" : ""));
    std::error_code ec;
    stdfs::permissions(dir, stdfs::perms::none, ec);
    if (!ec) locked_ = dir;
  }
  void unlock() {
    if (!locked_) return;
    note(fmt::format("disk: {} readable again", rel(*locked_)));
    std::error_code ec;
    stdfs::permissions(*locked_,
                       stdfs::perms::owner_all | stdfs::perms::group_read |
                           stdfs::perms::group_exec | stdfs::perms::others_read |
                           stdfs::perms::others_exec,
                       ec);
    locked_.reset();
  }

  // Both sides agree (within `limit`): from here on, a ship note that goes
  // is one some user deleted.
  bool settled(std::chrono::seconds limit) {
    return testing::eventually(
        [&] {
          drain();
          answer_holds();
          return differences().empty();
        },
        limit);
  }
  std::set<std::uint64_t> ship_ids() const {
    std::set<std::uint64_t> ids;
    for (const auto& n : notes()) ids.insert(n["id"].get<std::uint64_t>());
    return ids;
  }
  // Every note of `before` is still on the ship.
  void none_gone(const std::set<std::uint64_t>& before, const char* after) {
    for (const std::uint64_t id : before) {
      if (!note_by_id(id) && failure_.empty())
        failure_ = fmt::format("ship note {} was deleted though nobody deleted it ({})", id, after);
    }
  }

  // The notebook's whole directory removed (to the trash, as a file manager
  // does): nothing is deleted on the ship for it, and it comes back.
  // Whether nothing disturbs the two sides now, so they can agree.
  bool undisturbed() const { return !frozen_ && !locked_ && !stalled_ && puts_failing_ == 0; }

  void remove_notebook_dir() {
    // What is frozen or locked is set free first: moved with the directory,
    // it could not be freed by its old path, and would outlive the test.
    thaw();
    unlock();
    const bool quiet = undisturbed() && settled(20s);
    const auto before = ship_ids();
    const stdfs::path to = trash() / "Work";
    note(fmt::format("local: rm -r Work (the notebook's directory){}", quiet ? "" : " while busy"));
    if (::rename(work().c_str(), to.c_str()) != 0) return;
    if (!quiet) {
      // What had not reached the ship yet went with the directory.
      for (const auto& f : list(to).notes)
        if (auto text = read(f)) owed_.erase(*text);
      return;
    }
    if (!testing::eventually([&] { return settled(1s); }, 30s)) {
      if (failure_.empty()) failure_ = "the notebook's directory did not come back";
      return;
    }
    none_gone(before, "after the notebook's directory was removed");
  }

  // The notebook deselected (the program restarted without it), changed and
  // emptied here meanwhile, then selected again: nothing of that reaches the
  // ship while it is deselected; once selected, edits go and what was
  // removed comes back.
  void deselect_and_select_again() {
    if (!undisturbed() || !settled(20s)) return;
    const Json before = notes();
    note("deselect Work");
    term();
    save_selection({"~zod/spare"});
    start();
    for (int i = 0, n = uniform(1, 3); i < n; ++i) local_step();
    std::this_thread::sleep_for(700ms);  // longer than the settle window
    drain();
    if (notes() != before && failure_.empty())
      failure_ = "a change in a deselected notebook reached the ship";
    const auto ids = ship_ids();
    note("select Work again");
    term();
    save_selection({kFlag});
    start();
    if (settled(30s)) none_gone(ids, "after the notebook was selected again");
  }
  void save_selection(std::vector<std::string> flags) {
    settings::save_config(
        {ship_->url(), ship_->code(), notes_dir().string(), std::move(flags), false}, dev().config);
  }

  // Deletions held for confirmation are confirmed or turned down, as a user
  // would; turned down, the notes come back from the ship.
  void answer_holds() {
    for (auto& d : devices_) {
      const std::size_t at = d.log.find("Holding ", d.holds_seen);
      if (at == std::string::npos) continue;
      d.holds_seen = at + 1;
      const bool confirm = chance(0.5);
      note(fmt::format("user{}: {} the held deletions", devices_.size() > 1 ? " on " + d.name : "",
                       confirm ? "confirms" : "turns down"));
      Program cli(kTandrel, {"deletions", confirm ? "--confirm" : "--restore", "--config",
                             d.config.string()});
      note("  " + cli.rest(60s));
      (void)cli.wait_exit(5s);
    }
  }

  // After everything agreed: one more change on each side must go through.
  std::string still_syncing() {
    const Json all = notes();
    if (all.empty()) return {};
    const Json target = all[0];
    const std::string theirs = new_text('S');
    std::string first = new_text('L');
    note(fmt::format("ship: finally update {} to {}", quote(target["title"]), quote(theirs)));
    poke("update-note",
         {{"noteId", target["id"]}, {"bodyMd", theirs}, {"expectedRevision", target["revision"]}});
    // One more from every device; the first's is the one-device run's.
    std::vector<std::string> mine{std::move(first)};
    for (std::size_t i = 1; i < devices_.size(); ++i) mine.push_back(new_text('L'));
    for (at_ = 0; at_ < devices_.size(); ++at_) {
      const std::string file = at_ == 0 ? "Last word.md" : "Last word " + dev().name + ".md";
      note(fmt::format("local{}: finally a new file {} holding {}", on_device(), file,
                       quote(mine[at_])));
      if (!write_new(work() / file, mine[at_])) return "could not write the last local file";
    }
    at_ = 0;
    std::string missing;
    const bool through = testing::eventually(
        [&] {
          drain();
          missing.clear();
          std::set<std::string> on_ship;
          for (const auto& n : notes()) on_ship.insert(n["bodyMd"].get<std::string>());
          for (std::size_t i = 0; i < devices_.size(); ++i) {
            bool local_has = false;
            for (const auto& f : list(devices_[i].dir / "Work").notes)
              local_has = local_has || read(f) == theirs;
            if (!on_ship.contains(mine[i]))
              missing +=
                  fmt::format(" device {}'s last file did not reach the ship;", devices_[i].name);
            if (!local_has)
              missing +=
                  fmt::format(" the ship's last change did not reach device {};", devices_[i].name);
          }
          return missing.empty();
        },
        60s);
    return through ? std::string()
                   : "the program no longer syncs: a last change did not arrive:" + missing;
  }

  // ---- the checks ---------------------------------------------------------------

  // The note's expected directory below the notebook, as sanitized names.
  std::vector<std::string> folder_chain(std::uint64_t folder, const Json& all_folders) const {
    std::vector<std::string> chain;
    std::set<std::uint64_t> seen;
    for (std::uint64_t id = folder; seen.insert(id).second;) {
      const Json* f = nullptr;
      for (const auto& g : all_folders)
        if (g["id"] == id) f = &g;
      if (!f || (*f)["parentFolderId"].is_null()) break;
      chain.insert(chain.begin(), (*f)["name"].get<std::string>());
      id = (*f)["parentFolderId"];
    }
    return chain;
  }

  // A name on disk for `wanted`: itself, or itself with a " (n)" that told
  // two colliding names apart.
  // A name given on disk is kept as it is when the file system allows it.
  static bool names(const std::string& on_disk, const std::string& wanted) {
    const std::string safe = sync::sanitize_filename(wanted);
    return on_disk == wanted || on_disk == safe || on_disk.starts_with(safe + " (") ||
           on_disk.starts_with(wanted + " (");
  }

  // Empty when, on every device, every ship note has a file with its text
  // at its place, every note file is a ship note, and every ship folder a
  // directory.
  std::string differences() {
    const std::size_t was = at_;
    std::string out;
    for (at_ = 0; at_ < devices_.size(); ++at_) {
      const std::string diff = device_differences();
      if (!diff.empty()) out += devices_.size() > 1 ? "device " + dev().name + ":\n" + diff : diff;
    }
    at_ = was;
    return out;
  }
  std::string device_differences() const {
    const Json all = notes();
    const Json all_folders = folders();
    const Listing local = list(work());
    std::string out;
    std::multimap<std::string, stdfs::path> by_text;
    for (const auto& f : local.notes) {
      if (auto t = read(f)) by_text.emplace(*t, f);
    }
    std::multiset<std::string> ship_texts;
    std::set<stdfs::path> matched;  // files already taken by a note
    for (const auto& n : all) {
      const std::string body = n["bodyMd"];
      const std::string title = n["title"];
      ship_texts.insert(body);
      const auto [lo, hi] = by_text.equal_range(body);
      if (lo == hi) {
        out += fmt::format("ship note {} ({}) has no file\n", quote(title), quote(body));
        continue;
      }
      // Notes holding the same text (a copy of a note sent as a new one)
      // each take a file of their own that fits their place.
      const auto chain = folder_chain(n["folderId"], all_folders);
      const auto fits = [&](const stdfs::path& file) {
        const stdfs::path r = file.lexically_relative(work());
        std::vector<std::string> parts;
        for (const auto& c : r.parent_path()) parts.push_back(c.string());
        bool placed = parts.size() == chain.size() && names(r.stem().string(), title);
        for (std::size_t i = 0; placed && i < chain.size(); ++i) placed = names(parts[i], chain[i]);
        return placed;
      };
      const auto match = std::find_if(
          lo, hi, [&](const auto& kv) { return !matched.contains(kv.second) && fits(kv.second); });
      if (match == hi) {
        out += fmt::format("ship note {} in {} is at {}\n", quote(title), fmt::join(chain, "/"),
                           rel(lo->second));
        continue;
      }
      matched.insert(match->second);
    }
    for (const auto& [text, path] : by_text) {
      if (!ship_texts.contains(text))
        out += fmt::format("file {} ({}) is no ship note\n", rel(path), quote(text));
      else if (by_text.count(text) > ship_texts.count(text))
        out += fmt::format("file {} ({}) is one copy too many\n", rel(path), quote(text));
    }
    if (local.dirs.size() != all_folders.size() - 1)
      out +=
          fmt::format("{} directories for {} folders\n", local.dirs.size(), all_folders.size() - 1);
    return out;
  }

  std::string lost_texts() const {
    std::set<std::string> present;
    for (const auto& n : notes()) present.insert(n["bodyMd"].get<std::string>());
    for (const auto& d : devices_) {
      for (const auto& f : list(d.dir / "Work").notes)
        if (auto t = read(f)) present.insert(*t);
    }
    std::string out;
    for (const auto& t : owed_)
      if (!present.contains(t)) out += "  " + quote(t) + "\n";
    return out;
  }

  // Ship notes holding the same text: one text sent as a note twice. Every
  // text the driver writes is new, and a conflict copy holds a text no
  // other note has.
  std::string duplicates() const {
    std::map<std::string, std::vector<std::string>> by_text;
    for (const auto& n : notes()) {
      by_text[n["bodyMd"].get<std::string>()].push_back(
          fmt::format("{} (id {})", quote(n["title"]), n["id"].get<std::uint64_t>()));
    }
    std::string out;
    for (const auto& [text, titles] : by_text) {
      if (titles.size() > 1) out += fmt::format("  {}: {}\n", quote(text), fmt::join(titles, ", "));
    }
    return out;
  }

  std::string report(const std::string& what) {
    std::string tree;
    std::string logs;
    for (at_ = 0; at_ < devices_.size(); ++at_) {
      // Stopped first, so that everything it logged reaches the pipe.
      if (program_alive()) {
        dev().program->signal(SIGINT);
        (void)dev().program->wait_exit(20s);
      }
      if (dev().program) dev().log += dev().program->rest(2s);
      const std::string name = devices_.size() > 1 ? " of device " + dev().name : "";
      tree += devices_.size() > 1 ? "device " + dev().name + ":\n" : "";
      const Listing local = list(work());
      for (const auto* group : {&local.dirs, &local.notes})
        for (const auto& p : *group) tree += "  " + rel(p) + "\n";
      logs += fmt::format("--- program log{} (end) ---\n{}", name,
                          tail(dev().log, env_int("TANDREL_CONVERGENCE_LOG_LINES", 400)));
    }
    at_ = 0;
    return fmt::format(
        "seed {} ({} steps, {} devices, stream faults {}, races {}): {}\n--- actions ---\n{}--- "
        "files ---\n{}"
        "--- ship ---\n{}\n{}",
        seed_, settings_.steps, devices_.size(), settings_.stream_faults ? "on" : "off",
        settings_.races ? "on" : "off", what, actions_, tree, notes().dump(), logs);
  }

  // ---- helpers ------------------------------------------------------------------

  static std::string tail(const std::string& text, int lines) {
    std::size_t pos = text.size();
    for (int i = 0; i <= lines && pos != std::string::npos && pos > 0; ++i)
      pos = text.rfind('\n', pos - 1);
    return pos == std::string::npos ? text : text.substr(pos + 1);
  }
  static std::string quote(const std::string& text) {
    return Json(text.size() > 60 ? text.substr(0, 60) + "..." : text)
        .dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Lexical: the engine may move the file away while this looks.
  std::string rel(const stdfs::path& p) const { return p.lexically_relative(work()).string(); }
  void note(const std::string& line) { actions_ += line + "\n"; }
  // " on B" while several devices run; nothing with one.
  std::string on_device() const { return devices_.size() > 1 ? " on " + dev().name : ""; }

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(uniform(0, static_cast<int>(from.size()) - 1))];
  }
  template <class T, std::size_t N>
  const T& pick(const T (&from)[N]) {
    return from[static_cast<std::size_t>(uniform(0, static_cast<int>(N) - 1))];
  }

  testing::TempDir tmp_;
  std::uint64_t seed_;
  Settings settings_;
  std::mt19937_64 rng_;
  std::unique_ptr<devship::Ship> ship_;
  std::unique_ptr<devship::OtherUser> other_;
  std::vector<Device> devices_;
  std::size_t at_ = 0;          // the device of the current step
  std::set<std::string> owed_;  // texts that must still exist somewhere
  std::uint64_t texts_ = 0;
  int trashed_ = 0;
  bool stalled_ = false;
  int puts_failing_ = 0;               // steps left with PUTs answered 403
  std::optional<stdfs::path> frozen_;  // the immutable note file, if any
  std::optional<stdfs::path> locked_;  // the unreadable directory, if any
  std::string failure_;                // what went wrong on the way
  std::string actions_;
};

class Convergence : public ::testing::TestWithParam<std::uint64_t> {};
// Three devices on the one notebook, each its own `tandrel sync`.
class ConvergenceOnDevices : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(Convergence, BothSidesAgreeAndNoTextIsLost) {
  const std::string failure = Driver(GetParam(), settings_from_env()).run();
  if (!failure.empty()) {
    ADD_FAILURE() << failure << "\nreplay: TANDREL_CONVERGENCE_SEED=" << GetParam()
                  << " tests/e2e_tests --gtest_filter=ConvergenceSoak.*";
  }
}

// Sanitizer builds run the program several times slower: fewer seeds there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kSeeds = 4;
#else
constexpr std::uint64_t kSeeds = 20;
#endif
INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::Range<std::uint64_t>(1, kSeeds + 1));

TEST_P(ConvergenceOnDevices, EveryDeviceAgreesWithTheShipAndNoTextIsLost) {
  const std::string failure = Driver(GetParam(), settings_from_env(3)).run();
  if (!failure.empty()) {
    ADD_FAILURE() << failure << "\nreplay: TANDREL_CONVERGENCE_SEED=" << GetParam()
                  << " TANDREL_CONVERGENCE_DEVICES=3 tests/e2e_tests "
                     "--gtest_filter=ConvergenceSoak.*";
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kDeviceSeeds = 1;
#else
constexpr std::uint64_t kDeviceSeeds = 3;
#endif
INSTANTIATE_TEST_SUITE_P(Seeds, ConvergenceOnDevices,
                         ::testing::Range<std::uint64_t>(101, 101 + kDeviceSeeds));

// More seeds, or one seed again, on request.
TEST(ConvergenceSoak, ManySeeds) {
  const int one = env_int("TANDREL_CONVERGENCE_SEED", 0);
  const int count = env_int("TANDREL_CONVERGENCE_SEEDS", 0);
  if (one == 0 && count == 0) GTEST_SKIP() << "set TANDREL_CONVERGENCE_SEEDS or _SEED";
  const int first = one != 0 ? one : 1000;
  for (int seed = first; seed < first + std::max(count, 1); ++seed) {
    const std::string failure = Driver(static_cast<std::uint64_t>(seed),
                                       settings_from_env(env_int("TANDREL_CONVERGENCE_DEVICES", 1)))
                                    .run();
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
}

}  // namespace
}  // namespace tandrel
