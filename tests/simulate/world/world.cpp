/*
 * Runs the sync engine's real loop, records and catch-up for several devices against one
 * in-process ship agent, on a hand-set clock, and checks that no written text is lost. A step
 * either acts (a user, another member, a fault) or lets one queued thing through. A user's change
 * lands on a device's memory disk and waits as a raw notification until it is delivered to the
 * loop; the loop pokes the agent through its door, and the agent's updates wait in each connected
 * device's news. The lines still owed are shared by all of this and compared with what exists
 * after each step. When the steps are done the world is drained until nothing moves and each
 * device is compared with the ship. Around that, step lists are drawn from a seed, written and
 * read as text, and shrunk by running them again.
 */
#include "world/world.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <devship/agent.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "fs/watcher.hpp"
#include "runtime/log.hpp"
#include "runtime/queue.hpp"
#include "support/faulty_disk.hpp"
#include "support/manual_clock.hpp"
#include "support/note_tables.hpp"
#include "sync/catch_up/initial_sync.hpp"
#include "sync/catch_up/reconcile.hpp"
#include "sync/disk/files.hpp"
#include "sync/disk/names.hpp"
#include "sync/loop/sync_loop.hpp"
#include "sync/outbound/local_scan.hpp"
#include "sync/records/state.hpp"
#include "sync/ship/ship_door.hpp"
#include "sync/store/versions.hpp"
#include "urbit/records.hpp"
#include "world/mem_disk.hpp"

namespace tandrel::sim {
namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Must agree with the fixture's flagName and with the name the agent is built with: the reads, the
// members' pokes and the lookups in the records all go by it.
constexpr std::string_view kFlag = "~zod/work";

struct KindName {
  Kind kind;
  const char* name;
};
// These names are the text format of saved traces: encode writes them and decode looks them up.
// Changing one makes older trace lines undecodable, and read_traces passes over such lines. A kind
// without an entry here could be neither written nor read back.
constexpr std::array kKindNames = {
    KindName{Kind::Edit, "edit"},
    KindName{Kind::Continue, "continue"},
    KindName{Kind::Create, "create"},
    KindName{Kind::Rename, "rename"},
    KindName{Kind::Move, "move"},
    KindName{Kind::Delete, "delete"},
    KindName{Kind::RemoveDir, "rmdir"},
    KindName{Kind::RenameDir, "renamedir"},
    KindName{Kind::MakeDir, "mkdir"},
    KindName{Kind::RemoveNotebook, "rmnotebook"},
    KindName{Kind::ShipUpdate, "ship-update"},
    KindName{Kind::ShipCreate, "ship-create"},
    KindName{Kind::ShipRename, "ship-rename"},
    KindName{Kind::ShipDelete, "ship-delete"},
    KindName{Kind::ShipMove, "ship-move"},
    KindName{Kind::ShipRenameFolder, "ship-renamefolder"},
    KindName{Kind::ShipCreateFolder, "ship-mkfolder"},
    KindName{Kind::ShipDeleteFolder, "ship-rmfolder"},
    KindName{Kind::DeliverShip, "deliver-ship"},
    KindName{Kind::DeliverFs, "deliver-fs"},
    KindName{Kind::Overflow, "overflow"},
    KindName{Kind::Tick, "tick"},
    KindName{Kind::Idle, "idle"},
    KindName{Kind::LoseAnswer, "lose-answer"},
    KindName{Kind::RefusePoke, "refuse-poke"},
    KindName{Kind::RacePoke, "race-poke"},
    KindName{Kind::FailRead, "fail-read"},
    KindName{Kind::Crash, "crash"},
    KindName{Kind::Restart, "restart"},
    KindName{Kind::DropStream, "drop-stream"},
    KindName{Kind::Reconnect, "reconnect"},
    KindName{Kind::Check, "check"},
    KindName{Kind::Decide, "decide"},
};

const char* kind_name(Kind k) {
  for (const auto& kn : kKindNames)
    if (kn.kind == k) return kn.name;
  // No entry has this name, so decode turns such a line down.
  return "?";
}

// Names users and members give: some clash once sanitized ("Plan: Q1?" and
// "Plan_ Q1_"), some only by case.
constexpr std::array<const char*, 8> kTitles = {"Plan: Q1?", "Plan_ Q1_", "Roadmap", "roadmap",
                                                "Ideas",     "Notes",     "Todo",    "Draft"};
// "Projects" and "Archive" are also folders of the fixture, so a rename or a mkdir can meet a name
// already taken, and "projects" differs from one of them only by case.
constexpr std::array<const char*, 5> kFolderNames = {"Projects", "Archive", "Later", "Ideas",
                                                     "projects"};
// A step's a picks the length modulo ten: a = 47 gives index 7, 3000 ms. The longest is over the
// minute that a retry may pause.
constexpr std::array<std::chrono::milliseconds, 10> kTicks = {
    1ms, 5ms, 20ms, 100ms, 250ms, 350ms, 1000ms, 3000ms, 11000ms, 65000ms};

// Each body line occurs once in the whole fixture, because texts are followed line by line: a
// repeated line would count as present while one of its copies was lost. Lines written later start
// with "w", so they cannot clash with these.
constexpr std::string_view kFixture = R"({"notebooks": [{
  "flagName": "work", "title": "Work", "members": ["~zod", "~nec"],
  "notes": [
    {"title": "Welcome", "bodyMd": "s1\ns2\n"},
    {"title": "Plans: Q3/Q4?", "bodyMd": "s3\ns4\n"}
  ],
  "folders": [
    {"name": "Projects",
     "notes": [{"title": "Roadmap", "bodyMd": "s5\ns6\ns7\n"}],
     "folders": [{"name": "Archive", "notes": [{"title": "Old plan", "bodyMd": "s8\n"}]}]},
    {"name": "Empty", "notes": []}
  ]}]})";

// Splits at newlines and drops empty lines; a last line without a newline counts. For "s1\ns2" the
// first find gives end 2 and "s1", then at is 3, the find fails, end becomes 5 and "s2" follows. A
// line cut short by a half-made write comes out as a line of its own.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}
// Undoes lines_of only for a text without blank lines that ends in a newline; no lines give an
// empty text.
std::string body_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}
// Keeps a text on one trace line: newlines become bars, and what exceeds n bytes is cut and marked
// with dots. For display only; comparisons use the full text.
std::string shorten(std::string text, std::size_t n = 60) {
  for (auto& c : text)
    if (c == '\n') c = '|';
  if (text.size() > n) text = text.substr(0, n) + "...";
  return text;
}

// A place for each device's store of kept texts (SQLite on a real disk,
// in memory where the system has one).
stdfs::path scratch_root() {
  // The process id keeps two test processes apart and the counter keeps apart the worlds of one
  // process, of which a single shrink creates many.
  static int counter = 0;
  std::error_code ec;
  const stdfs::path base =
      stdfs::is_directory("/dev/shm", ec) ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
  return base / fmt::format("tandrel-sim-{}-{}", ::getpid(), counter++);
}

// Declared ahead because a door refers to its world while the world creates the doors. The door's
// methods are defined below World, where its members are known.
class World;

// The ship as one device's engine sees it: pokes and reads straight to the
// agent, with the faults the steps arm.
class SimDoor final : public sync::ShipDoor {
 public:
  SimDoor(World& world, int dev) : world_(world), dev_(dev) {}
  std::expected<void, urbit::ChannelError> poke(const json::Json& action) override;
  std::expected<std::vector<urbit::Note>, urbit::UrbitError> notes(std::string_view flag) override;
  std::expected<std::vector<urbit::Folder>, urbit::UrbitError> folders(
      std::string_view flag) override;

 private:
  World& world_;
  int dev_;
};

// One simulated machine. The memory disk, the save in progress and the text in the editor outlive
// the engine, as a user's files and editor do; the loop, the records and the door are built by
// boot and dropped by stop. User steps therefore work on a device whose engine is down.
struct Device {
  int index = 0;
  stdfs::path root;
  MemDisk mem;
  // The engine's way to the disk, wrapped round mem so that a crash hits only the engine: user
  // steps go to mem directly. boot puts a new one in place, and a crash armed on the old one goes
  // with it.
  std::unique_ptr<testing::FaultyDisk> faulty;
  std::shared_ptr<sync::SharedState> state;
  std::unique_ptr<SimDoor> door;
  // Null while the engine is down, so callers look at alive before they use it.
  std::unique_ptr<sync::SyncLoop> loop;
  runtime::Receiver<std::string> activity;
  runtime::Sender<std::string> activity_tx;
  runtime::Receiver<fs::FsChange> changes;
  runtime::Sender<fs::FsChange> changes_tx;
  std::deque<fs::RawNotification> raw;  // what the watcher has yet to hand over
  std::deque<Json> news;                // what the ship's stream has yet to deliver
  bool alive = false;
  // News is queued only for a device that is both alive and has this set; what the ship says
  // otherwise is made up for by a catch-up.
  bool stream = false;
  // While false, changes on the disk are not queued as notifications. boot sets it only after its
  // catch-up, so the files that catch-up writes do not come back as news from the watcher.
  bool watching = false;
  // A save in progress: its remaining system calls.
  std::deque<std::pair<std::string, std::function<void()>>> saving;
  std::vector<std::string> in_editor;  // the text of that save, held by the editor meanwhile
  // Armed faults.
  bool lose_answer = false, refuse_poke = false, fail_read = false;
  // The a and b of the RacePoke step: an even first makes the other member update a note, an odd
  // one rename it, and the second chooses the note and the change.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> race;

  explicit Device(stdfs::path r) : root(r), mem(r) {
    // The world empties both queues itself: deliver_raw takes the changes after each notification
    // and after_device the activity lines.
    auto [tx, rx] = runtime::make_queue<std::string>(1 << 16);
    activity = std::move(rx);
    activity_tx = std::move(tx);
    auto [ctx, crx] = runtime::make_queue<fs::FsChange>(1 << 16);
    changes = std::move(crx);
    changes_tx = std::move(ctx);
  }
  stdfs::path work() const { return root / "Work"; }
  std::string rel(const stdfs::path& p) const { return p.lexically_relative(root).string(); }
};

// One run of one step list; run moves the trace out at the end, so a world is used once. Only the
// first failure is kept, and the step loop stops on it.
class World {
 public:
  World(const Options& options, std::uint64_t seed)
      : options_(options), seed_(seed), agent_("~zod", 1), scratch_(scratch_root()) {
    // Seeded before anything else, because the lines owed at the start are read back from the
    // agent and the boot of each device pulls the notebook from it.
    agent_.seed(Json::parse(kFixture));
    for (const auto& n : ship_notes())
      for (auto& l : lines_of(n.bodyMd)) owed_.insert(l);
    for (int i = 0; i < options.devices; ++i) {
      const auto root = scratch_ / fmt::format("dev{}", i);
      std::error_code ec;
      // A real directory beside the one of the same path in memory: the store of kept texts opens
      // its files here, while notes and records live in the memory disk.
      stdfs::create_directories(root / ".tandrel", ec);
      // Held by pointer so that a device keeps its address when the vector grows: the listener
      // below captures a reference to it.
      devices_.push_back(std::make_unique<Device>(root));
      Device& d = *devices_.back();
      d.index = i;
      d.mem.on_change = [this, &d](fs::RawEvent e) {
        if (d.watching) d.raw.emplace_back(std::move(e));
      };
      (void)d.mem.create_directories(root / ".tandrel");
      (void)d.mem.write_new(root / ".tandrel" / "lock", "", false);
      // The lock file has to exist by now: poke treats a deletion sent without it as a failure.
      boot(d);
    }
  }
  ~World() {
    // Stopped before the directory is removed, since a running device holds its store of kept
    // texts open there.
    for (auto& d : devices_) stop(*d);
    std::error_code ec;
    stdfs::remove_all(scratch_, ec);
  }
  // Doors and listeners point back to this world, so a copy would have devices that talk to
  // another one.
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Outcome run(const std::vector<Step>& steps) {
    Outcome out;
    for (std::size_t i = 0; i < steps.size() && !failure_; ++i) {
      at_ = fmt::format("#{}", i);
      do_step(steps[i]);
      after_step();
      // Counts the step that failed as well: a failure at step #4 gives 5, and shrink can keep
      // just the first five steps.
      ++out.steps;
    }
    // Noted before finish, which may fail too: a failure while coming to rest depends on the whole
    // list, and shrink must not cut the list short for it.
    out.during_steps = failure_.has_value();
    if (!failure_) finish();
    out.failure = failure_;
    out.trace = std::move(trace_);
    return out;
  }

  // ---- what the door asks ---------------------------------------------------------

  std::expected<void, urbit::ChannelError> poke(int dev, const json::Json& action) {
    // One poke passes these stages in order: a dead engine, a cut network, another member's
    // change, the deletion check, the agent, the news to the streams, a lost answer. Each armed
    // fault is cleared as it is used, so it hits one poke.
    Device& d = *devices_[dev];
    const std::string what = describe_action(action);
    // A crash strikes in the middle of a call into the loop, and the device is stopped only once
    // that call returns. Until then nothing the dead engine asks may reach the ship.
    if (d.faulty->crashed()) return std::unexpected(urbit::ChannelError::transport("dead"));
    if (std::exchange(d.refuse_poke, false)) {
      say(fmt::format("   dev{} poke {} never reaches the ship", dev, what));
      return std::unexpected(urbit::ChannelError::transport("the simulated network cut it"));
    }
    // The other member acts after the engine has composed its poke and before the agent sees it,
    // so the poke may rest on a stale revision. A second value of 30 passes a = 30 and b = 4:
    // among four notes the third, with a line appended.
    if (auto race = std::exchange(d.race, std::nullopt)) {
      say(fmt::format("   just before dev{}'s poke {}:", dev, what));
      if (race->first % 2 == 0) {
        ship_update(race->second, race->second / 7);
      } else {
        ship_rename(race->second, race->second / 7);
      }
    }
    const bool deletes = action.contains("delete-note") || action.contains("delete-folder");
    // A vanished notebook directory or lock file must not be taken for a user's deletions. Failing
    // here only records the breach: the poke goes on, and the run ends after this step.
    if (deletes && (!d.mem.is_dir(d.work()) || !d.mem.is_file(d.root / ".tandrel" / "lock"))) {
      fail(fmt::format("dev{} deleted on the ship ({}) while its notebook directory was gone", dev,
                       what));
    }
    auto done = agent_.poke(action, "");
    if (!done) {
      say(fmt::format("   dev{} poke {}: refused ({})", dev, what, shorten(done.error(), 80)));
      return std::unexpected(urbit::ChannelError::poke_refused(done.error()));
    }
    // Done before the answer can be lost: the change then stands on the ship and its news is under
    // way, this device's own included, while the engine is told that no answer came.
    spread(*done);
    // Looked at only once the agent has accepted, so a refused poke leaves the fault armed for a
    // later one.
    if (std::exchange(d.lose_answer, false)) {
      say(fmt::format("   dev{} poke {}: done, answer lost", dev, what));
      return std::unexpected(urbit::ChannelError::no_answer(0));
    }
    say(fmt::format("   dev{} poke {}: ok", dev, what));
    return {};
  }
  // Notes and folders both come through here, so an armed read failure hits whichever the engine
  // asks for next.
  std::expected<Json, urbit::UrbitError> read(int dev, std::string path) {
    Device& d = *devices_[dev];
    if (d.faulty->crashed()) return std::unexpected(urbit::UrbitError::transport("dead"));
    if (std::exchange(d.fail_read, false)) {
      say(fmt::format("   dev{} read {} fails", dev, path));
      return std::unexpected(urbit::UrbitError::scry_failed(path, 500));
    }
    return *agent_.scry(path);
  }

 private:
  // ---- the trace ------------------------------------------------------------------

  // The engine's temporary names are random (nothing it decides depends on
  // them): the trace shows them as one name, so a replay reads the same.
  void say(std::string line) {
    // Replaces the run of hex digits after the prefix by one star, so a name made of the prefix,
    // "3fa9" and ".md" ends in "*.md". The search goes on one character later, or it would find
    // the same place for ever.
    const std::string_view prefix = sync::files::kTempPrefix;
    for (auto at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at + 1)) {
      auto end = at + prefix.size();
      while (end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end]))) ++end;
      line.replace(at + prefix.size(), end - at - prefix.size(), "*");
    }
    // Nor the scratch directory's name, which holds the process id.
    const std::string scratch = scratch_.string() + "/";
    // The next search starts at the same position, because erasing has moved the rest of the line
    // down to it.
    for (auto at = line.find(scratch); at != std::string::npos; at = line.find(scratch, at))
      line.erase(at, scratch.size());
    trace_.push_back(std::move(line));
  }
  void fail(std::string why) {
    // Later failures are often only consequences of the first, so they are ignored. A caller that
    // must not go on has to return or look at failure_ itself.
    if (!failure_) failure_ = fmt::format("{} at {}", why, at_);
  }

  static std::string describe_action(const json::Json& action) {
    // The first key other than the flag is taken as the verb, and its value is searched for the
    // fields worth showing. An action without a verb is dumped whole.
    for (const auto& [key, value] : action.items()) {
      if (key == "_flag") continue;
      std::string out = key;
      if (value.contains("noteId")) out += fmt::format(" note {}", value["noteId"].dump());
      if (value.contains("folderId")) out += fmt::format(" folder {}", value["folderId"].dump());
      if (value.contains("title")) out += fmt::format(" \"{}\"", value["title"].get<std::string>());
      if (value.contains("name")) out += fmt::format(" \"{}\"", value["name"].get<std::string>());
      if (value.contains("bodyMd"))
        out += fmt::format(" [{}]", shorten(value["bodyMd"].get<std::string>()));
      return out;
    }
    return action.dump();
  }
  static std::string describe_news(const Json& response) {
    // The update may come wrapped or bare; both are read the same way. The result goes only into
    // the trace.
    const Json& u = response.contains("update") ? response["update"] : response;
    std::string out = u.value("type", std::string("?"));
    if (u.contains("noteId")) out += fmt::format(" note {}", u["noteId"].dump());
    if (u.contains("folderId")) out += fmt::format(" folder {}", u["folderId"].dump());
    if (u.contains("note") && u["note"].is_object()) {
      const Json& n = u["note"];
      out += fmt::format(" note {} \"{}\" [{}]", n.value("id", 0ULL), n.value("title", ""),
                         shorten(n.value("bodyMd", "")));
    }
    if (u.contains("title")) out += fmt::format(" \"{}\"", u["title"].get<std::string>());
    if (u.contains("bodyMd")) out += fmt::format(" [{}]", shorten(u["bodyMd"].get<std::string>()));
    return out;
  }

  // ---- the ship -------------------------------------------------------------------

  std::vector<urbit::Note> ship_notes() const {
    // Asked of the agent directly, not through a door, so checks and members neither use up an
    // armed read failure nor add to the trace.
    return testing::parse_notes(*agent_.scry("/v0/notes/" + std::string(kFlag))).value();
  }
  std::vector<urbit::Folder> ship_folders() const {
    return urbit::parse_folders(*agent_.scry("/v0/folders/" + std::string(kFlag))).value();
  }
  std::uint64_t notebook_id() const { return ship_folders().front().notebookId; }
  std::string folder_path(std::uint64_t id, const std::vector<urbit::Folder>& folders) const {
    std::string out;
    // Climbs from the folder to the root, putting each name in front: for Archive in Projects,
    // "Archive" and then "Projects/Archive". The root has no parent and adds nothing, so it gives
    // an empty path, as an unknown id does. The guard ends the climb should parents form a ring.
    for (int guard = 0; guard < 50; ++guard) {
      const auto f = std::ranges::find(folders, id, &urbit::Folder::id);
      if (f == folders.end() || !f->parentFolderId) break;
      out = f->name + (out.empty() ? "" : "/" + out);
      id = *f->parentFolderId;
    }
    return out;
  }

  // What the agent said goes down every open stream.
  void spread(const std::vector<devship::Update>& updates) {
    for (const auto& u : updates) {
      for (auto& d : devices_) {
        // A device that is down or disconnected misses this for good and learns the outcome from
        // its next catch-up.
        if (d->alive && d->stream) d->news.push_back(u.response);
      }
    }
  }
  void member(Json action) {
    action["_flag"] = std::string(kFlag);
    // Acts as the fixture's second member, past the doors, so no armed fault applies. A refusal is
    // only traced: nothing changed, so there is no news.
    auto done = agent_.poke(action, "~nec");
    if (!done) {
      say(fmt::format("   refused: {}", shorten(done.error(), 80)));
      return;
    }
    spread(*done);
  }
  // Each call gives a new line, which lets one set follow every written line. finish also relies
  // on the last one given being next_token_ - 1.
  std::string token() { return fmt::format("w{}", next_token_++); }

  void ship_update(std::uint32_t a, std::uint32_t b) {
    const auto notes = ship_notes();
    if (notes.empty()) return say("ship: no note to update");
    const auto& n = notes[a % notes.size()];
    auto lines = lines_of(n.bodyMd);
    const auto t = token();
    if (lines.empty() || b % 4 == 0) {
      lines.push_back(t);
    } else {
      const auto at = b % lines.size();
      owed_.erase(lines[at]);
      lines[at] = t;
    }
    owed_.insert(t);
    say(fmt::format("ship: ~nec updates \"{}\" (note {}) to [{}]", n.title, n.id,
                    shorten(body_of(lines))));
    // The revision was read in this same call with nothing run in between, so the member always
    // builds on the ship's current text.
    member({{"update-note",
             {{"noteId", n.id},
              {"notebookId", n.notebookId},
              {"bodyMd", body_of(lines)},
              {"expectedRevision", n.revision}}}});
  }
  void ship_rename(std::uint32_t a, std::uint32_t b) {
    const auto notes = ship_notes();
    if (notes.empty()) return say("ship: no note to rename");
    const auto& n = notes[a % notes.size()];
    // The title may already belong to another note. No text changes, so nothing owed does either.
    const std::string to = kTitles[b % kTitles.size()];
    say(fmt::format("ship: ~nec renames \"{}\" (note {}) to \"{}\"", n.title, n.id, to));
    member({{"rename-note", {{"noteId", n.id}, {"notebookId", n.notebookId}, {"title", to}}}});
  }
  void ship_step(const Step& s) {
    const auto folders = ship_folders();
    switch (s.kind) {
      case Kind::ShipUpdate:
        return ship_update(s.a, s.b);
      case Kind::ShipRename:
        return ship_rename(s.a, s.b);
      case Kind::ShipCreate: {
        // Any folder will do here, the root included.
        const auto& f = folders[s.a % folders.size()];
        const std::string title = kTitles[s.b % kTitles.size()];
        const std::vector<std::string> lines = {token(), token()};
        for (const auto& l : lines) owed_.insert(l);
        say(fmt::format("ship: ~nec creates \"{}\" in \"{}\" [{}]", title,
                        folder_path(f.id, folders), shorten(body_of(lines))));
        return member({{"create-note",
                        {{"notebookId", f.notebookId},
                         {"folderId", f.id},
                         {"title", title},
                         {"bodyMd", body_of(lines)}}}});
      }
      case Kind::ShipDelete: {
        const auto notes = ship_notes();
        if (notes.empty()) return say("ship: no note to delete");
        const auto& n = notes[s.a % notes.size()];
        // Writes off only the lines in the ship's text. A line that a device has added but not yet
        // sent stays owed, and has to survive this deletion somewhere.
        for (const auto& l : lines_of(n.bodyMd)) owed_.erase(l);
        say(fmt::format("ship: ~nec deletes \"{}\" (note {})", n.title, n.id));
        return member({{"delete-note", {{"noteId", n.id}, {"notebookId", n.notebookId}}}});
      }
      case Kind::ShipMove: {
        const auto notes = ship_notes();
        if (notes.empty()) return say("ship: no note to move");
        const auto& n = notes[s.a % notes.size()];
        const auto& f = folders[s.b % folders.size()];
        say(fmt::format("ship: ~nec moves \"{}\" (note {}) to \"{}\"", n.title, n.id,
                        folder_path(f.id, folders)));
        return member(
            {{"move-note", {{"noteId", n.id}, {"notebookId", n.notebookId}, {"folderId", f.id}}}});
      }
      case Kind::ShipRenameFolder: {
        if (folders.size() < 2) return say("ship: no folder to rename");
        // Passes over the first folder: with four folders and a = 7 this is 1 + 7 % 3 = 2. The
        // parent check after it still holds should the root be listed elsewhere.
        const auto& f = folders[1 + s.a % (folders.size() - 1)];
        if (!f.parentFolderId) return say("ship: the root folder keeps its name");
        const std::string to = kFolderNames[s.b % kFolderNames.size()];
        say(fmt::format("ship: ~nec renames folder \"{}\" to \"{}\"", folder_path(f.id, folders),
                        to));
        return member(
            {{"rename-folder", {{"folderId", f.id}, {"notebookId", f.notebookId}, {"name", to}}}});
      }
      case Kind::ShipCreateFolder: {
        const auto& f = folders[s.a % folders.size()];
        const std::string name = kFolderNames[s.b % kFolderNames.size()];
        say(fmt::format("ship: ~nec makes folder \"{}\" in \"{}\"", name,
                        folder_path(f.id, folders)));
        return member({{"create-folder",
                        {{"notebookId", f.notebookId}, {"parentFolderId", f.id}, {"name", name}}}});
      }
      case Kind::ShipDeleteFolder: {
        if (folders.size() < 2) return say("ship: no folder to delete");
        const auto& f = folders[1 + s.a % (folders.size() - 1)];
        if (!f.parentFolderId) return say("ship: the root folder stays");
        // Its notes go with it, those of folders below too.
        const auto path = folder_path(f.id, folders);
        for (const auto& n : ship_notes()) {
          const auto p = folder_path(n.folderId, folders);
          // The slash keeps a folder whose name merely begins the same from counting as being
          // inside: "Later" must not take "Later2" with it.
          if (p == path || p.starts_with(path + "/"))
            for (const auto& l : lines_of(n.bodyMd)) owed_.erase(l);
        }
        say(fmt::format("ship: ~nec deletes folder \"{}\" and what is in it", path));
        return member({{"delete-folder",
                        {{"folderId", f.id}, {"notebookId", f.notebookId}, {"recursive", true}}}});
      }
      default:
        return;
    }
  }

  // ---- a device's life ------------------------------------------------------------

  sync::ApplyContext context(Device& d, std::vector<sync::Merge>& merged) {
    // Holds pointers into the device's state and to the caller's list, so it may not outlive
    // either; catch_up uses it within one call.
    return sync::ApplyContext{.disk = *d.faulty,
                              .sync_dir = d.root,
                              .names = sync::NameRules::probe(*d.faulty, d.root),
                              .now = clock_.wall_seconds(),
                              .hold_deletions = sync::DeleteLimit{},
                              .versions = d.state->versions.get(),
                              .merged = &merged,
                              .sent = &d.state->sent};
  }

  // The catch-up as the engine runs it at start and after a reconnect:
  // every notebook reconciled (or pulled the first time), what the disk
  // would not take handed to the loop, and what the records do not cover
  // handed to it as the watcher's hints. False: the ship could not be read.
  bool catch_up(Device& d) {
    std::vector<sync::Merge> merged;
    const auto ctx = context(d, merged);
    // Whether the records know the notebook decides between comparing both sides and a first pull
    // into Work.
    const bool known = d.state->state.notebooks.contains(std::string(kFlag));
    auto done = known ? sync::reconcile(ctx, *d.door, kFlag, d.state->state, "Work")
                      : sync::initial_sync(ctx, *d.door, kFlag, "Work", d.state->state);
    // Left to the caller, as the outcome differs: boot stops the device, while reconnect keeps it
    // running without a stream.
    if (!done) {
      say(fmt::format("   dev{} catch-up failed: {}", d.index, done.error().display()));
      return false;
    }
    say(fmt::format("   dev{} caught up ({} changed here, {} unwritten)", d.index,
                    done->changed.size(), done->unapplied.size()));
    // Kept aside because at boot there is no loop yet to take them. Each successful catch-up is
    // followed at once by the hand-over of the same device, so the one list never mixes two
    // devices.
    pending_unapplied_ = std::move(done->unapplied);
    return true;
  }
  void hand_over_catch_up(Device& d) {
    const auto now = clock_.now();
    // Takes the list and leaves it empty, ready for the next device's catch-up.
    for (auto& event : std::exchange(pending_unapplied_, {})) {
      d.loop->on_ship(urbit::message::AgentResponse{urbit::Update{std::move(event)}}, now);
    }
    // Compares the disk with the records, which finds what changed while the engine was down or
    // not watching, and for which no notification is queued.
    auto found = sync::rescan(*d.faulty, d.root, d.state->state);
    for (const auto& hint : sync::as_hints(std::move(found), d.mem.probe())) {
      d.loop->on_fs(hint, now);
    }
  }

  void boot(Device& d) {
    d.faulty = std::make_unique<testing::FaultyDisk>(d.mem);
    // Notifications and news belong to the process that was to receive them. A new one starts
    // without them and learns both sides from the catch-up and the rescan.
    d.raw.clear();
    d.news.clear();
    d.watching = false;
    (void)sync::files::remove_stale_temp_files(*d.faulty, d.root);
    d.state = std::make_shared<sync::SharedState>();
    auto loaded = sync::SyncState::load(*d.faulty, d.root);
    // Unreadable records and records of version 0 both lead to a fresh start; only the unreadable
    // ones are worth a trace line.
    if (!loaded || loaded->version == 0) {
      if (!loaded)
        say(fmt::format("   dev{} state unreadable: {}", d.index, loaded.error().display()));
      d.state->state = sync::SyncState::fresh("~zod");
    } else {
      d.state->state = std::move(*loaded);
    }
    d.state->versions = sync::Versions::open(d.root, sync::StoreOptions{.clock = &clock_});
    d.door = std::make_unique<SimDoor>(*this, d.index);
    // Subscribed before the catch-up, as the engine does.
    d.alive = true;
    // From here on the ship's updates collect in news, so one that arrives during the catch-up is
    // delivered after it instead of being missed.
    d.stream = true;
    if (!catch_up(d)) {
      stop(d);
      return;
    }
    sync::LoopOptions options;
    options.probe = d.mem.probe();
    options.disk = d.faulty.get();
    options.clock = &clock_;
    d.loop = std::make_unique<sync::SyncLoop>(d.root, d.state, *d.door, d.activity_tx, options);
    d.raw.clear();
    // Watching starts before the rescan in the hand-over. Earlier changes on the disk are left to
    // that rescan, later ones come as notifications.
    d.watching = true;
    hand_over_catch_up(d);
    d.loop->start(clock_.now());
  }
  void stop(Device& d) {
    // The loop goes first, since it was built with a reference to the door and a pointer to the
    // disk. The faulty disk itself stays until the next boot replaces it.
    d.loop.reset();
    d.state.reset();
    d.door.reset();
    d.alive = false;
    d.stream = false;
    d.watching = false;
    d.raw.clear();
    d.news.clear();
    // Faults are armed for the running process, so one that was not used must not strike after a
    // restart.
    d.lose_answer = d.refuse_poke = d.fail_read = false;
    d.race.reset();
  }

  // ---- a user's hands -------------------------------------------------------------

  std::vector<stdfs::path> note_files(const Device& d) const {
    std::vector<stdfs::path> out;
    for (const auto& f : d.mem.files_below(d.work())) {
      // Leaves out what editors put beside a note: the extension of "Roadmap.md~" is ".md~", and
      // the temporary names of save have no ".md" either.
      if (f.extension() != ".md") continue;
      const auto rel = f.lexically_relative(d.work());
      bool hidden = false;
      // Each part of the path is looked at, so a note below a hidden directory is hidden too. The
      // path is taken relative to Work, so that names above it do not count.
      for (const auto& part : rel) hidden = hidden || part.string().starts_with('.');
      if (!hidden) out.push_back(f);
    }
    return out;
  }
  std::vector<stdfs::path> dirs(const Device& d, bool with_top) const {
    std::vector<stdfs::path> out;
    // With the top, these are places to create in or move to; without it, directories that may be
    // renamed or removed, which Work itself is not. Nothing is returned once Work is gone.
    if (with_top && d.mem.is_dir(d.work())) out.push_back(d.work());
    for (const auto& p : d.mem.dirs_below(d.work())) {
      const auto rel = p.lexically_relative(d.work());
      bool hidden = false;
      for (const auto& part : rel) hidden = hidden || part.string().starts_with('.');
      if (!hidden) out.push_back(p);
    }
    return out;
  }

  // A save as the editor makes it, one system call per step of the save
  // (the rest wait for Continue steps, or the next user step there).
  // Only the lines new in this save are owed once it lands: the others were
  // there before, and may have been seen and replaced by someone else since.
  void save(Device& d, const stdfs::path& file, const std::vector<std::string>& lines,
            std::uint32_t pattern, std::vector<std::string> fresh) {
    // Turns a save into a queue of disk operations, chosen by pattern % 7, of which the first runs
    // at once. The operations may run many steps later, so they hold their own copies of the paths
    // and texts.
    const std::string text = body_of(lines);
    MemDisk& m = d.mem;
    const auto dir = file.parent_path();
    const std::string rel = d.rel(file);
    // A write that fails (its directory gone meanwhile) leaves the text
    // with the editor, which says so: the user's to keep, nothing owed.
    auto write = [this, &m, file, text, fresh, lines] {
      // Read before the write, after which the text being replaced could no longer be seen.
      overwritten(m.text(file), lines);
      const bool done = m.write_new(file, text, false).has_value();
      for (const auto& l : done ? fresh : lines)
        done ? (void)owed_.insert(l) : (void)owed_.erase(l);
    };
    auto& ops = d.saving;
    // Counts as a place where the text exists until the last operation has run. Without it, lines
    // would seem lost while the file is moved aside, removed or half written.
    d.in_editor = lines;
    switch (pattern % 7) {
      case 0:
        ops.emplace_back("write " + rel, write);
        break;
      case 1:
        // The cut may fall inside a line: "s5\ns6\nw9\n" has 9 bytes, and its half is "s5\ns". A
        // delivery before the next operation shows the engine this stump.
        ops.emplace_back("write half of " + rel, [&m, file, text] {
          (void)m.write_new(file, text.substr(0, text.size() / 2), false);
        });
        ops.emplace_back("write " + rel, write);
        break;
      case 2:
      case 3: {
        // The same save with a hidden and a visible temporary file. Neither name ends in ".md", so
        // user steps do not take the file for a note.
        const auto temp = dir / (pattern % 7 == 2 ? ".goutputstream-TBVC03" : "sedR8IGa0");
        // The new lines are owed from here on and not from the rename: they are on the disk
        // already and must not vanish.
        ops.emplace_back("write temp " + d.rel(temp), [this, &m, temp, text, fresh, lines] {
          const bool done = m.write_new(temp, text, false).has_value();
          for (const auto& l : done ? fresh : lines)
            done ? (void)owed_.insert(l) : (void)owed_.erase(l);
        });
        // A rename that fails is the editor's error to show; the text is
        // the user's again.
        ops.emplace_back("rename temp over " + rel, [this, &m, temp, file, lines] {
          // Without the temporary file the rename will replace nothing, so what the file holds
          // must stay owed.
          if (m.text(temp)) overwritten(m.text(file), lines);
          if (!m.rename(temp, file))
            for (const auto& l : lines) owed_.erase(l);
        });
        break;
      }
      case 4: {
        // Created and removed within one operation, so its notifications are delivered when the
        // file no longer exists.
        const auto probe = dir / "4913";
        const auto backup = stdfs::path(file.string() + "~");
        ops.emplace_back("vim probe", [&m, probe] {
          (void)m.write_new(probe, "", false);
          (void)m.remove_file(probe);
        });
        // Until the next operation the note is missing under its own name, and a delivery in
        // between lets the engine see that.
        ops.emplace_back("rename " + rel + " to backup",
                         [&m, file, backup] { (void)m.rename(file, backup); });
        ops.emplace_back("write " + rel, write);
        // What the file held when vim moved it aside is what the save replaces.
        ops.emplace_back("remove backup", [this, &m, backup, lines] {
          overwritten(m.text(backup), lines);
          (void)m.remove_file(backup);
        });
        break;
      }
      case 5: {
        // Here the backup stays: the replaced text is still on the disk, so nothing is written off
        // for it.
        const auto backup = stdfs::path(file.string() + "~");
        ops.emplace_back("rename " + rel + " to backup",
                         [&m, file, backup] { (void)m.rename(file, backup); });
        ops.emplace_back("write " + rel, write);
        break;
      }
      default:
        // Between this and the write there is no file at all, which looks just like a user's
        // deletion.
        ops.emplace_back("remove " + rel, [this, &m, file, lines] {
          overwritten(m.text(file), lines);
          (void)m.remove_file(file);
        });
        ops.emplace_back("write " + rel, write);
        break;
    }
    // Runs the first operation now, which for a plain write is the whole save. Any earlier save
    // was completed beforehand, so the queue holds only this one.
    continue_save(d);
  }
  void continue_save(Device& d) {
    if (d.saving.empty()) return;
    auto [what, op] = std::move(d.saving.front());
    // Taken off before it runs, so that an empty queue afterwards means the save is complete and
    // the editor's copy can go.
    d.saving.pop_front();
    say(fmt::format("   dev{}: {}", d.index, what));
    op();
    if (d.saving.empty()) d.in_editor.clear();
  }
  void finish_save(Device& d) {
    while (!d.saving.empty()) continue_save(d);
  }
  // A save replaces what the file holds when it lands, seen or not (an
  // editor's save over a file changed under it is the user's doing): its
  // lines the new text lacks are no longer owed.
  void overwritten(const std::optional<std::string>& before,
                   const std::vector<std::string>& after) {
    // Compares by line: a file with s5 and w2 replaced by a text with s5 and w3 writes off w2
    // only. No file means nothing was replaced.
    if (!before) return;
    for (const auto& l : lines_of(*before))
      if (std::ranges::find(after, l) == after.end()) owed_.erase(l);
  }
  // Everything a user sees in a file they overwrite or remove is theirs to lose.
  void saw_and_dropped(const std::optional<std::string>& text) {
    if (text)
      for (const auto& l : lines_of(*text)) owed_.erase(l);
  }

  void user_step(Device& d, const Step& s) {
    // A user does one thing after another: whatever is left of a save is carried out before the
    // next act, so at most one save is open on a device.
    if (s.kind != Kind::Continue) finish_save(d);
    // The user's hands go past the faulty disk: a crash of the engine neither stops nor shortens
    // what they do.
    MemDisk& m = d.mem;
    const auto files = note_files(d);
    const auto pick = [&](std::uint32_t n) -> std::optional<stdfs::path> {
      if (files.empty()) return std::nullopt;
      return files[n % files.size()];
    };
    switch (s.kind) {
      case Kind::Continue:
        if (d.saving.empty()) return say(fmt::format("dev{}: no save in progress", d.index));
        return continue_save(d);
      case Kind::Edit: {
        const auto f = pick(s.a);
        if (!f) return say(fmt::format("dev{}: no file to edit", d.index));
        auto lines = lines_of(m.text(*f).value_or(""));
        const auto t = token();
        if (lines.empty() || s.c % 4 == 0) {
          lines.push_back(t);
        } else {
          const auto at = s.c % lines.size();
          owed_.erase(lines[at]);
          lines[at] = t;
        }
        say(fmt::format("dev{}: saves {} as [{}] ({})", d.index, d.rel(*f), shorten(body_of(lines)),
                        testing_save_name(s.b)));
        // Only the token is passed as new. Other lines may be written off elsewhere before a
        // delayed save lands, and must not become owed again by it.
        return save(d, *f, lines, s.b, {t});
      }
      case Kind::Create: {
        const auto ds = dirs(d, true);
        if (ds.empty()) return say(fmt::format("dev{}: no directory to create in", d.index));
        const auto dir = ds[s.a % ds.size()];
        // The title is used as it is, so a user's file may be called "Plan: Q1?.md", with
        // characters that the engine's own names may avoid.
        const auto file = dir / (std::string(kTitles[s.b % kTitles.size()]) + ".md");
        if (m.is_file(file) || m.is_dir(file))
          return say(fmt::format("dev{}: {} exists already", d.index, d.rel(file)));
        const std::vector<std::string> lines = {token(), token()};
        // A new file's save has no backup to make.
        const std::uint32_t pattern = s.c % 4;
        say(fmt::format("dev{}: creates {} [{}] ({})", d.index, d.rel(file),
                        shorten(body_of(lines)), testing_save_name(pattern)));
        // Both lines are new, so the whole text is owed once it lands.
        return save(d, file, lines, pattern, lines);
      }
      case Kind::Rename: {
        const auto f = pick(s.a);
        if (!f) return say(fmt::format("dev{}: no file to rename", d.index));
        // The new name may be taken or be the present one. The move never replaces anything and
        // its result is ignored, so no text can be lost and the owed lines stay as they are.
        const auto to = f->parent_path() / (std::string(kTitles[s.b % kTitles.size()]) + ".md");
        say(fmt::format("dev{}: mv -n {} {}", d.index, d.rel(*f), d.rel(to)));
        (void)m.rename_no_replace(*f, to);
        return;
      }
      case Kind::Move: {
        const auto f = pick(s.a);
        const auto ds = dirs(d, true);
        if (!f || ds.empty()) return say(fmt::format("dev{}: nothing to move", d.index));
        const auto to = ds[s.b % ds.size()] / f->filename();
        say(fmt::format("dev{}: mv -n {} {}", d.index, d.rel(*f), d.rel(to)));
        (void)m.rename_no_replace(*f, to);
        return;
      }
      case Kind::Delete: {
        const auto f = pick(s.a);
        if (!f) return say(fmt::format("dev{}: no file to delete", d.index));
        say(fmt::format("dev{}: rm {}", d.index, d.rel(*f)));
        // Read before the removal, while the lines can still be seen.
        saw_and_dropped(m.text(*f));
        (void)m.remove_file(*f);
        return;
      }
      case Kind::RemoveDir: {
        const auto ds = dirs(d, false);
        if (ds.empty()) return say(fmt::format("dev{}: no directory to remove", d.index));
        const auto dir = ds[s.a % ds.size()];
        say(fmt::format("dev{}: rm -r {}", d.index, d.rel(dir)));
        // Goes through every file below, hidden ones and editors' leftovers too, since rm -r takes
        // them all.
        for (const auto& f : m.files_below(dir)) saw_and_dropped(m.text(f));
        m.remove_all(dir);
        return;
      }
      case Kind::RenameDir: {
        const auto ds = dirs(d, false);
        if (ds.empty()) return say(fmt::format("dev{}: no directory to rename", d.index));
        const auto dir = ds[s.a % ds.size()];
        const auto to = dir.parent_path() / kFolderNames[s.b % kFolderNames.size()];
        say(fmt::format("dev{}: mv -n {} {}", d.index, d.rel(dir), d.rel(to)));
        (void)m.rename_no_replace(dir, to);
        return;
      }
      case Kind::MakeDir: {
        const auto ds = dirs(d, true);
        if (ds.empty()) return say(fmt::format("dev{}: no directory to make one in", d.index));
        const auto to = ds[s.a % ds.size()] / kFolderNames[s.b % kFolderNames.size()];
        say(fmt::format("dev{}: mkdir {}", d.index, d.rel(to)));
        (void)m.create_directories(to);
        return;
      }
      case Kind::RemoveNotebook:
        // The ship keeps its notes (no deletion from a vanished notebook
        // directory, checked at each poke) and they come back; what was
        // only here went with the directory.
        say(fmt::format("dev{}: rm -r Work", d.index));
        for (const auto& f : m.files_below(d.work())) saw_and_dropped(m.text(f));
        m.remove_all(d.work());
        return;
      default:
        return;
    }
  }
  static const char* testing_save_name(std::uint32_t pattern) {
    // The order has to follow the cases of the switch in save, as both go by pattern % 7.
    constexpr std::array<const char*, 7> names = {
        "in place", "written twice", "hidden temp", "visible temp", "vim", "emacs", "recreated"};
    return names[pattern % names.size()];
  }

  // ---- deliveries -----------------------------------------------------------------

  // The index-th device (modulo) of those `has` something.
  Device* among(int index, const std::function<bool(const Device&)>& has) {
    // The index counts among the ready devices and is not a device number: with dev1 and dev2
    // ready, index 2 gives 2 % 2 = 0, dev1. A delivery step thus finds work wherever there is
    // some.
    std::vector<Device*> ready;
    for (auto& d : devices_)
      if (has(*d)) ready.push_back(d.get());
    if (ready.empty()) return nullptr;
    return ready[static_cast<std::size_t>(index) % ready.size()];
  }

  void deliver_news(Device& d) {
    // Taken off the queue before the loop sees it, because a poke made in answer appends to this
    // same queue. The caller makes sure that there is news and a running loop.
    auto response = std::move(d.news.front());
    d.news.pop_front();
    say(fmt::format("ship -> dev{}: {}", d.index, describe_news(response)));
    auto parsed = urbit::parse_response(response);
    // What the agent says must parse; if not, the run fails, since this is not one of the
    // simulated faults.
    if (!parsed) return fail("the agent said something unreadable: " + parsed.error());
    d.loop->on_ship(urbit::SseMessage{urbit::message::AgentResponse{std::move(*parsed)}},
                    clock_.now());
  }
  void deliver_raw(Device& d, bool twice) {
    auto raw = std::move(d.raw.front());
    d.raw.pop_front();
    std::string what = "overflow";
    if (const auto* e = std::get_if<fs::RawEvent>(&raw)) {
      what = fs::describe_kind(*e);
      for (const auto& p : e->paths) what += " " + d.rel(p);
    }
    say(fmt::format("watcher -> dev{}: {}{}", d.index, what, twice ? " (twice)" : ""));
    for (int i = 0; i < (twice ? 2 : 1); ++i) {
      // The probe is made at delivery and so sees the disk as it is now, which may have moved on
      // since the event was queued. Changes that result go to the loop at once, before a repeated
      // notification is handled.
      fs::handle_notification(raw, d.root, d.mem.probe(), d.changes_tx, {});
      while (auto change = d.changes.try_receive()) d.loop->on_fs(*change, clock_.now());
    }
  }
  // Time moves on; each loop does what falls due meanwhile, in time order.
  void tick(std::chrono::milliseconds by, std::uint32_t order) {
    // Jumps from deadline to deadline instead of straight to the end. With deadlines at 100 and
    // 300 ms, a tick of 250 ms stops at 100 to run that loop and then moves to 250; the other one
    // waits.
    const auto end = clock_.now() + by;
    // Bounds the work of a loop that keeps asking to be called at once, for which the clock would
    // never move on.
    for (int guard = 0; guard < 10000; ++guard) {
      std::optional<runtime::SteadyTime> next;
      for (auto& d : devices_) {
        if (!d->alive) continue;
        if (auto t = d->loop->next_deadline(); t && (!next || *t < *next)) next = t;
      }
      if (!next || *next > end) break;
      // Only ever forward: a deadline may lie in the past, and then it runs at the present time.
      if (*next > clock_.now()) clock_.set(*next);
      for (std::size_t i = 0; i < devices_.size(); ++i) {
        // The step's b decides who goes first when several are due together: with two devices and
        // order 3, dev1 comes before dev0.
        Device& d = *devices_[(i + order) % devices_.size()];
        if (!d.alive) continue;
        // Asked again here, since the devices before this one may have moved the clock's work
        // along or changed what is due.
        if (auto t = d.loop->next_deadline(); t && *t <= clock_.now()) {
          d.loop->on_deadline(clock_.now());
          after_device(d);
          if (failure_) return;
        }
      }
    }
    if (end > clock_.now()) clock_.set(end);
  }

  void reconnect(Device& d) {
    // Connected before the catch-up for the same reason as in boot. Older undelivered news is
    // dropped, as the catch-up reads the ship's present state.
    d.stream = true;
    d.news.clear();
    if (!catch_up(d)) {
      d.stream = false;
      return;
    }
    hand_over_catch_up(d);
    // The loop hears of the connection only after it has been given what the catch-up left over.
    d.loop->on_ship(urbit::SseMessage{urbit::message::Resumed{}}, clock_.now());
  }

  void do_step(const Step& s) {
    // Any number in a trace maps to an existing device, so a step list also runs with fewer
    // devices than it was made for.
    const int dev = s.dev % static_cast<int>(devices_.size());
    Device& d = *devices_[dev];
    switch (s.kind) {
      case Kind::Edit:
      case Kind::Continue:
      case Kind::Create:
      case Kind::Rename:
      case Kind::Move:
      case Kind::Delete:
      case Kind::RemoveDir:
      case Kind::RenameDir:
      case Kind::MakeDir:
      case Kind::RemoveNotebook:
        return user_step(d, s);
      case Kind::ShipUpdate:
      case Kind::ShipCreate:
      case Kind::ShipRename:
      case Kind::ShipDelete:
      case Kind::ShipMove:
      case Kind::ShipRenameFolder:
      case Kind::ShipCreateFolder:
      case Kind::ShipDeleteFolder:
        return ship_step(s);
      case Kind::DeliverShip: {
        // Delivery steps do not use the device chosen above but pick among those that have
        // something waiting.
        Device* to = among(s.dev, [](const Device& x) { return x.alive && !x.news.empty(); });
        if (!to) return;
        deliver_news(*to);
        return after_device(*to);
      }
      case Kind::DeliverFs: {
        Device* to = among(s.dev, [](const Device& x) { return x.alive && !x.raw.empty(); });
        if (!to) return;
        // One value of a in four repeats the notification.
        deliver_raw(*to, s.a % 4 == 0);
        return after_device(*to);
      }
      case Kind::Overflow:
        if (!d.alive || !d.watching) return;
        say(fmt::format("watcher of dev{} overflows ({} lost)", dev, d.raw.size()));
        // An overflow loses the queued events as a whole, and a single notice of it takes their
        // place.
        d.raw.clear();
        d.raw.emplace_back(fs::RawOverflow{});
        return;
      case Kind::Tick: {
        const auto by = kTicks[s.a % kTicks.size()];
        say(fmt::format("time +{} ms", by.count()));
        return tick(by, s.b);
      }
      case Kind::Idle:
        if (!d.alive) return;
        d.loop->on_idle(clock_.now());
        return after_device(d);
      case Kind::LoseAnswer:
        if (!d.alive) return;
        say(fmt::format("dev{}: its next poke's answer will be lost", dev));
        // Stays armed until a poke of this device is accepted, or until it stops.
        d.lose_answer = true;
        return;
      case Kind::RefusePoke:
        if (!d.alive) return;
        say(fmt::format("dev{}: its next poke will not reach the ship", dev));
        d.refuse_poke = true;
        return;
      case Kind::RacePoke:
        if (!d.alive) return;
        say(fmt::format("dev{}: another member will act right before its next poke", dev));
        d.race = std::pair{s.a, s.b};
        return;
      case Kind::FailRead:
        if (!d.alive) return;
        say(fmt::format("dev{}: its next read of the ship will fail", dev));
        d.fail_read = true;
        return;
      case Kind::Crash:
        if (!d.alive) return;
        say(fmt::format("dev{}: dies after {} more disk operations{}", dev, s.a % 16,
                        (s.a / 16) % 2 ? ", a write cut short" : ""));
        // The low part of a is the number of operations, the next bit whether a write is cut: a =
        // 21 gives 5 operations and 21 / 16 = 1, cut short; a = 37 gives 5 and 2, not cut.
        d.faulty->crash_after(static_cast<int>(s.a % 16), (s.a / 16) % 2 != 0);
        return;
      case Kind::Restart:
        if (d.alive) return;
        say(fmt::format("dev{}: starts again", dev));
        return boot(d);
      case Kind::DropStream:
        if (!d.alive || !d.stream) return;
        say(fmt::format("dev{}: the stream drops ({} undelivered)", dev, d.news.size()));
        d.stream = false;
        d.news.clear();
        // The loop is told, so that it knows it is without a stream; the device itself keeps
        // running.
        d.loop->on_ship(urbit::SseMessage{urbit::message::Disconnected{}}, clock_.now());
        return;
      case Kind::Reconnect:
        if (!d.alive || d.stream) return;
        say(fmt::format("dev{}: reconnects", dev));
        return reconnect(d);
      case Kind::Check:
        // Needs a live stream, unlike Reconnect, but does the same work, undelivered news dropped
        // included.
        if (!d.alive || !d.stream) return;
        say(fmt::format("dev{}: periodic catch-up", dev));
        return reconnect(d);
      case Kind::Decide: {
        if (!d.alive) return;
        const auto held = d.loop->held_deletions();
        if (held.empty()) return;
        const auto choice = s.a % 2 ? sync::DeletionChoice::Restore : sync::DeletionChoice::Confirm;
        say(fmt::format("dev{}: the user {} held deletions", dev,
                        s.a % 2 ? "turns down" : "confirms"));
        (void)d.loop->decide(held.front().flag, choice, clock_.now());
        return after_device(d);
      }
    }
  }

  // ---- checks ---------------------------------------------------------------------

  void after_device(Device& d) {
    // Nobody reads the activity lines here; they are taken out so that the queue does not fill up.
    while (d.activity.try_receive()) {
    }
    // The place where a death takes effect: the loop must not be destroyed while one of its own
    // calls is running, so this comes after the call has returned.
    if (d.alive && d.faulty->crashed()) {
      say(fmt::format("dev{}: died", d.index));
      stop(d);
    }
  }

  void after_step() {
    // Settles deaths first, so that the checks below look only at the records of running devices.
    for (auto& d : devices_) after_device(*d);
    if (failure_) return;
    for (auto& d : devices_) {
      if (!d->mem.outside().empty())
        return fail(fmt::format("dev{} wrote outside its sync directory: {}", d->index,
                                d->mem.outside().front()));
      if (d->alive) {
        if (auto one = d->state->state.check_one_file_per_record(); !one)
          return fail(
              fmt::format("dev{}: two records on one file: {}", d->index, one.error().display()));
      }
    }
    if (auto lost = lost_texts(); !lost.empty()) fail("texts lost: " + lost);
  }

  // Where every line of every text is now.
  std::set<std::string> present(bool with_kept) const {
    // Collects the lines on the ship, in the files below each root (hidden and temporary ones
    // too), in open editors and in undelivered news. With with_kept, the stores of kept texts are
    // added.
    std::set<std::string> out;
    for (const auto& n : ship_notes())
      for (auto& l : lines_of(n.bodyMd)) out.insert(std::move(l));
    for (const auto& d : devices_) {
      for (const auto& f : d->mem.files_below(d->root))
        for (auto& l : lines_of(d->mem.text(f).value_or(""))) out.insert(std::move(l));
      for (const auto& l : d->in_editor) out.insert(l);
      // On its way down a stream: still to be delivered.
      for (const auto& news : d->news) strings_in(news, out);
    }
    if (with_kept) {
      for (const auto& d : devices_) {
        // Kept texts survive the process, so for a stopped device the store is opened from its
        // directory. Where that gives none, the device adds nothing.
        auto store = d->alive ? d->state->versions
                              : sync::Versions::open_existing(d->root).value_or(nullptr);
        if (!store) continue;
        for (const auto& v : store->recent(0, 1u << 20))
          if (auto t = store->text(v.digest))
            for (auto& l : lines_of(*t)) out.insert(std::move(l));
      }
    }
    return out;
  }
  // Takes strings at any depth, whatever their key. Titles get in as well but do no harm, because
  // only the lines asked about are looked up.
  static void strings_in(const Json& value, std::set<std::string>& out) {
    if (value.is_string()) {
      for (auto& l : lines_of(value.get<std::string>())) out.insert(std::move(l));
    } else if (value.is_structured()) {
      for (const auto& v : value) strings_in(v, out);
    }
  }
  // Looks in the quick places first and opens the stores only when a line is not found there, as
  // this runs after each step. Gives the lost lines, or an empty text.
  std::string lost_texts() const {
    auto here = present(false);
    std::vector<std::string> missing;
    for (const auto& t : owed_)
      if (!here.contains(t)) missing.push_back(t);
    if (missing.empty()) return {};
    here = present(true);
    std::string out;
    for (const auto& t : missing)
      if (!here.contains(t)) out += t + " ";
    return out;
  }

  // ---- the end --------------------------------------------------------------------

  // Every save finished, every device running and connected, every delivery
  // made and every timer run, until nothing is left; then each device's
  // periodic look, and the same again. False: it never came to rest.
  bool come_to_rest() {
    for (int pass = 0; pass < 2; ++pass) {
      if (!drain()) return false;
      for (auto& d : devices_) {
        at_ = "rest";
        if (!d->alive) continue;  // the next drain starts it again
        say(fmt::format("dev{}: periodic catch-up", d->index));
        reconnect(*d);
        after_device(*d);
      }
    }
    // The last periodic look may itself have caused pokes and writes, which must settle too.
    return drain();
  }
  // Rest must come within an hour of simulated time (a retry's pause is at
  // most a minute).
  bool drain() {
    const auto limit = clock_.now() + std::chrono::hours(1);
    for (int round = 0; round < 5000 && clock_.now() < limit; ++round) {
      // True here does not mean at rest: callers look at failure_ next, and the failure already
      // recorded says more than a lack of rest would.
      if (failure_) return true;
      bool moved = false;
      for (auto& d : devices_) {
        if (!d->saving.empty()) {
          finish_save(*d);
          moved = true;
        }
        // Rest is sought without further poke or read faults. An armed crash is left in place: the
        // device may still die, and the next round starts it again.
        d->lose_answer = d->refuse_poke = d->fail_read = false;
        d->race.reset();
        if (!d->alive) {
          say(fmt::format("dev{}: starts again", d->index));
          boot(*d);
          moved = true;
        }
        if (d->alive && !d->stream) {
          say(fmt::format("dev{}: reconnects", d->index));
          reconnect(*d);
          moved = true;
        }
      }
      for (auto& d : devices_) {
        while (d->alive && !d->news.empty()) {
          deliver_news(*d);
          moved = true;
        }
        while (d->alive && !d->raw.empty()) {
          deliver_raw(*d, false);
          moved = true;
        }
        if (d->alive) {
          d->loop->on_idle(clock_.now());
          const auto held = d->loop->held_deletions();
          if (!held.empty()) {
            // Alternates with the round and differs by seed, so both answers are tried: seed 4 in
            // round 1 gives 5 % 2 = 1, turned down.
            const bool restore = (seed_ + round) % 2 == 1;
            say(fmt::format("dev{}: the user {} held deletions", d->index,
                            restore ? "turns down" : "confirms"));
            (void)d->loop->decide(
                held.front().flag,
                restore ? sync::DeletionChoice::Restore : sync::DeletionChoice::Confirm,
                clock_.now());
            moved = true;
          }
        }
        after_device(*d);
      }
      after_step();
      // The clock moves only when a full round found nothing to do, so queued work always comes
      // before the next timer.
      if (moved) continue;
      std::optional<runtime::SteadyTime> next;
      for (auto& d : devices_) {
        if (!d->alive) continue;
        if (auto t = d->loop->next_deadline(); t && (!next || *t < *next)) next = t;
      }
      if (!next) return true;
      // A deadline may be "at once" (the earliest time there is).
      const auto by = *next > clock_.now()
                          ? std::chrono::ceil<std::chrono::milliseconds>(*next - clock_.now())
                          : 0ms;
      // The wait was rounded up to whole milliseconds, so 2.3 ms becomes 3 and the deadline falls
      // within the tick. Rounded down, the tick would end just before it.
      tick(by, 0);
      after_step();
    }
    // Out of time: at rest only if nothing is left to do.
    if (std::getenv("SIM_DEBUG"))
      fmt::print(
          stderr, "drain out of time: {} left {} ms\n", unrest(),
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - clock_.now()).count());
    for (auto& d : devices_) {
      if (!d->alive || !d->news.empty() || !d->raw.empty() || d->loop->next_deadline())
        return false;
    }
    return true;
  }

  // What keeps the devices from resting.
  std::string unrest() const {
    std::string out = fmt::format("{} ship notes; ", ship_notes().size());
    for (const auto& d : devices_) {
      if (!d->alive) {
        out += fmt::format("dev{} down; ", d->index);
        continue;
      }
      const auto next = d->loop->next_deadline();
      out += fmt::format(
          "dev{} {} pushes waiting, {} ship changes unwritten, {} holds, next {}; ", d->index,
          d->loop->pending(), d->loop->unapplied(), d->loop->held_deletions().size(),
          !next ? std::string("none")
          : *next <= clock_.now()
              ? std::string("now")
              : fmt::format("in {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                            *next - clock_.now())
                                            .count()));
    }
    return out;
  }

  // Where a device and the ship disagree, if they do.
  std::string difference(const Device& d) const {
    // Gathers each disagreement instead of stopping at the first: ship notes against records and
    // files, records against ship notes, files against records, and folders against directories.
    // An empty text means that both sides agree.
    const auto notes = ship_notes();
    const auto folders = ship_folders();
    const auto& nbs = d.state->state.notebooks;
    const auto nb = nbs.find(std::string(kFlag));
    if (nb == nbs.end()) return "no records of the notebook";
    std::string out;
    std::set<std::string> recorded;
    for (const auto& n : notes) {
      const auto r = nb->second.notes.find(n.id);
      if (r == nb->second.notes.end()) {
        out += fmt::format("ship note {} \"{}\" has no record; ", n.id, n.title);
        continue;
      }
      const auto& path = r->second.localPath;
      recorded.insert(path);
      const auto text = d.mem.text(d.root / path);
      if (!text) {
        out += fmt::format("record of note {} names {}, which is missing; ", n.id, path);
      } else if (*text != n.bodyMd) {
        out +=
            fmt::format("{} holds [{}], the ship [{}]; ", path, shorten(*text), shorten(n.bodyMd));
      }
      const stdfs::path where(path);
      // Compares depth only, as a local name may differ from the ship's.
      // "Work/Projects/Roadmap.md" has three parts, less two is 1, and the chain "Projects" has no
      // slash, so 1 as well; a note directly in Work gives 0 for the empty chain.
      const auto depth_here = std::distance(where.begin(), where.end()) - 2;
      const auto chain = folder_path(n.folderId, folders);
      const auto depth_ship = chain.empty() ? 0 : 1 + std::count(chain.begin(), chain.end(), '/');
      if (depth_here != depth_ship)
        out += fmt::format("{} is not in the ship's folder \"{}\"; ", path, chain);
    }
    for (const auto& [id, r] : nb->second.notes) {
      if (std::ranges::find(notes, id, &urbit::Note::id) == notes.end())
        out += fmt::format("record of note {} ({}) the ship does not have; ", id, r.localPath);
    }
    for (const auto& f : note_files(d)) {
      if (!recorded.contains(d.rel(f)))
        out += fmt::format("file {} [{}] is no ship note; ", d.rel(f),
                           shorten(d.mem.text(f).value_or("")));
    }
    for (const auto& f : folders) {
      if (!f.parentFolderId) continue;
      // A folder's recorded path is relative to Work, whereas that of a note starts at the root
      // and includes Work.
      const auto r = nb->second.folders.find(f.id);
      if (r == nb->second.folders.end()) {
        out += fmt::format("ship folder \"{}\" has no record; ", folder_path(f.id, folders));
      } else if (!d.mem.is_dir(d.work() / r->second.localPath)) {
        out += fmt::format("folder \"{}\" has no directory; ", folder_path(f.id, folders));
      }
    }
    return out;
  }
  std::string duplicates() const {
    // Texts are built from lines given out once, so two notes with the same body mean that one
    // text was created twice, as might follow from a creation whose answer was lost.
    std::map<std::string, std::vector<std::uint64_t>> by_text;
    for (const auto& n : ship_notes()) by_text[n.bodyMd].push_back(n.id);
    std::string out;
    for (const auto& [text, ids] : by_text)
      if (ids.size() > 1)
        out += fmt::format("[{}] on notes {}; ", shorten(text), fmt::join(ids, ", "));
    return out;
  }
  void check_agreement(std::string_view when) {
    for (const auto& d : devices_) {
      // Checked first because a stopped device has no state, which the comparison reads.
      if (!d->alive) return fail(fmt::format("dev{} is not running {}", d->index, when));
      if (auto diff = difference(*d); !diff.empty())
        return fail(fmt::format("dev{} differs from the ship {}: {}", d->index, when, diff));
    }
    if (auto dup = duplicates(); !dup.empty())
      return fail(fmt::format("duplicate notes {}: {}", when, dup));
  }

  void finish() {
    at_ = "rest";
    say("--- coming to rest ---");
    if (!come_to_rest()) return fail("the world never came to rest: " + unrest());
    // Coming to rest also reports success when a check failed on the way.
    if (failure_) return;
    check_agreement("at rest");
    if (failure_) return;
    // One more change on each side must still arrive everywhere.
    say("--- one more edit on each side ---");
    std::vector<std::string> sent;
    for (auto& d : devices_) {
      const auto files = note_files(*d);
      if (files.empty()) continue;
      // Takes a different file for each device where there are enough, so that the last edits
      // mostly do not meet in one note.
      const auto& f = files[static_cast<std::size_t>(d->index) % files.size()];
      auto lines = lines_of(d->mem.text(f).value_or(""));
      lines.push_back(token());
      sent.push_back(lines.back());
      say(fmt::format("dev{}: saves {} as [{}]", d->index, d->rel(f), shorten(body_of(lines))));
      // Pattern 0 is a single write, so the save is complete when this returns.
      save(*d, f, lines, 0, {lines.back()});
    }
    if (!ship_notes().empty()) {
      // The largest index picks the last note, and b = 0 appends, so no line is replaced by this
      // last change.
      ship_update(static_cast<std::uint32_t>(ship_notes().size() - 1), 0);
      sent.push_back(fmt::format("w{}", next_token_ - 1));
    }
    if (!come_to_rest())
      return fail("the world never came to rest after the last edits: " + unrest());
    if (failure_) return;
    check_agreement("after the last edits");
    if (failure_) return;
    std::set<std::string> on_ship;
    for (const auto& n : ship_notes())
      for (auto& l : lines_of(n.bodyMd)) on_ship.insert(std::move(l));
    // Looking at the ship is enough: the devices have just been found to agree with it.
    for (const auto& t : sent)
      if (!on_ship.contains(t)) return fail("the last edit " + t + " never reached the ship");
  }

  Options options_;
  std::uint64_t seed_;
  testing::ManualClock clock_;
  devship::Agent agent_;
  stdfs::path scratch_;
  // Declared after the clock and the agent, so the devices are destroyed before what they point
  // to.
  std::vector<std::unique_ptr<Device>> devices_;
  std::set<std::string> owed_;  // lines written that nobody saw and dropped
  std::uint64_t next_token_ = 1;
  std::vector<urbit::Event> pending_unapplied_;
  std::vector<std::string> trace_;
  std::optional<std::string> failure_;
  // Where the run is, for the failure message: "start" while the devices boot, then "#" with the
  // step's number, then "rest".
  std::string at_ = "start";
};

std::expected<void, urbit::ChannelError> SimDoor::poke(const json::Json& action) {
  return world_.poke(dev_, action);
}
std::expected<std::vector<urbit::Note>, urbit::UrbitError> SimDoor::notes(std::string_view flag) {
  auto read = world_.read(dev_, "/v0/notes/" + std::string(flag));
  if (!read) return std::unexpected(read.error());
  auto notes = testing::parse_notes(*read);
  // A failed read is passed on unchanged, while an answer that does not parse becomes a JSON
  // error, so the engine can tell the two apart.
  if (!notes) return std::unexpected(urbit::UrbitError::json(notes.error()));
  return std::move(*notes);
}
std::expected<std::vector<urbit::Folder>, urbit::UrbitError> SimDoor::folders(
    std::string_view flag) {
  auto read = world_.read(dev_, "/v0/folders/" + std::string(flag));
  if (!read) return std::unexpected(read.error());
  auto folders = urbit::parse_folders(*read);
  if (!folders) return std::unexpected(urbit::UrbitError::json(folders.error()));
  return std::move(*folders);
}

}  // namespace

// ---- steps ----------------------------------------------------------------------------

std::string encode(const Step& s) {
  // One line with the kind and four numbers, such as "edit 0 12 3 5". All of them are written even
  // where the kind ignores some, since decode insists on all four.
  return fmt::format("{} {} {} {} {}", kind_name(s.kind), s.dev, s.a, s.b, s.c);
}

std::optional<Step> decode(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string name;
  Step s;
  // A line with too few fields or with a word in place of a number gives nothing, as does an
  // unknown kind. Further words are ignored.
  if (!(in >> name >> s.dev >> s.a >> s.b >> s.c)) return std::nullopt;
  for (const auto& kn : kKindNames) {
    if (name == kn.name) {
      s.kind = kn.kind;
      return s;
    }
  }
  return std::nullopt;
}

std::vector<Step> generate(std::uint64_t seed, const Options& options) {
  // The same seed and options always give the same steps. Remainders are taken from the raw
  // generator because the standard distributions may differ between libraries. Any change to the
  // table or to the order of the draws gives existing seeds other steps.
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + 17);
  struct Weighted {
    Kind kind;
    int weight;
  };
  std::vector<Weighted> table = {
      {Kind::Edit, 10},
      {Kind::Continue, 4},
      {Kind::Create, 4},
      {Kind::Rename, 3},
      {Kind::Move, 2},
      {Kind::Delete, 2},
      {Kind::RemoveDir, 1},
      {Kind::RenameDir, 1},
      {Kind::MakeDir, 1},
      {Kind::ShipUpdate, 6},
      {Kind::ShipCreate, 2},
      {Kind::ShipRename, 2},
      {Kind::ShipDelete, 1},
      {Kind::ShipMove, 1},
      {Kind::ShipRenameFolder, 1},
      {Kind::ShipCreateFolder, 1},
      {Kind::ShipDeleteFolder, 1},
      {Kind::DeliverShip, 18},
      {Kind::DeliverFs, 22},
      {Kind::Tick, 14},
      {Kind::Idle, 4},
      {Kind::Decide, 1},
  };
  // The basic weights add up to 102, of which deliveries and time take 54. Each option adds its
  // kinds at the end, so the list for a seed depends on the options too.
  if (options.watcher_faults) table.push_back({Kind::Overflow, 1});
  if (options.poke_faults) {
    table.push_back({Kind::LoseAnswer, 2});
    table.push_back({Kind::RefusePoke, 1});
    table.push_back({Kind::RacePoke, 2});
    table.push_back({Kind::FailRead, 1});
  }
  if (options.crashes) {
    table.push_back({Kind::Crash, 1});
    table.push_back({Kind::Restart, 2});
    table.push_back({Kind::RemoveNotebook, 1});
  }
  if (options.streams) {
    table.push_back({Kind::DropStream, 1});
    table.push_back({Kind::Reconnect, 2});
    table.push_back({Kind::Check, 1});
  }
  int total = 0;
  for (const auto& w : table) total += w.weight;
  std::vector<Step> out;
  for (int i = 0; i < options.steps; ++i) {
    // Draws a point in the total weight and walks the table until it falls within an entry: for r
    // = 12, Edit takes 10 and leaves 2, which is under the 4 of Continue.
    int r = static_cast<int>(rng() % static_cast<std::uint64_t>(total));
    Kind kind = table.front().kind;
    for (const auto& w : table) {
      if (r < w.weight) {
        kind = w.kind;
        break;
      }
      r -= w.weight;
    }
    // The fields of a braced list are evaluated in order, so the draws are fixed as dev, a, b, c.
    Step s{
        .kind = kind,
        .dev = static_cast<int>(rng() % static_cast<std::uint64_t>(std::max(options.devices, 1))),
        .a = static_cast<std::uint32_t>(rng() % 1000),
        .b = static_cast<std::uint32_t>(rng() % 1000),
        .c = static_cast<std::uint32_t>(rng() % 1000)};
    out.push_back(s);
  }
  return out;
}

Outcome run(const std::vector<Step>& steps, const Options& options, std::uint64_t seed) {
  // Set up once per process with the options of the first call; engine_log in later calls changes
  // nothing.
  static const bool logged = [&] {
    log::install(options.engine_log ? "tandrel=debug" : "off");
    return true;
  }();
  (void)logged;
  World world(options, seed);
  return world.run(steps);
}

namespace {
std::string first_word(const std::optional<std::string>& failure) {
  // An empty kind stands for a run that passed, which shrink relies on. "texts lost: w12 at #3"
  // gives "texts lost", and a message that opens with a device's number gives just "dev".
  if (!failure) return {};
  // What kind of failure: its words up to the first number or colon.
  std::string out;
  for (char c : *failure) {
    if (c == ':' || (c >= '0' && c <= '9')) break;
    out += c;
  }
  return out;
}
}  // namespace

// Removes ever smaller chunks and keeps a shorter list whenever its run still fails in the same
// way. Each candidate is a complete run in a new world with the same seed, so outcomes can be
// compared. A list that does not fail comes back unchanged.
std::vector<Step> shrink(const std::vector<Step>& steps, const Options& options,
                         std::uint64_t seed) {
  const auto first = run(steps, options, seed);
  const auto kind = first_word(first.failure);
  if (kind.empty()) return steps;
  const auto fails = [&](const std::vector<Step>& candidate) {
    // The kind has to match, or the search could drift to a different failure.
    return first_word(run(candidate, options, seed).failure) == kind;
  };
  std::vector<Step> current = steps;
  // A failure at a step needs none of the steps after it.
  if (first.during_steps && first.steps < current.size()) {
    std::vector<Step> prefix(current.begin(),
                             current.begin() + static_cast<std::ptrdiff_t>(first.steps));
    // Run again before it is trusted; otherwise the full list is kept.
    if (fails(prefix)) current = std::move(prefix);
  }
  std::size_t n = 2;
  while (current.size() >= 2) {
    // Rounded up so that n chunks cover the list: ten steps with n = 4 give chunks of 3, 3, 3 and
    // 1.
    const std::size_t chunk = (current.size() + n - 1) / n;
    bool reduced = false;
    for (std::size_t start = 0; start < current.size(); start += chunk) {
      std::vector<Step> without;
      for (std::size_t i = 0; i < current.size(); ++i)
        if (i < start || i >= start + chunk) without.push_back(current[i]);
      if (fails(without)) {
        current = std::move(without);
        // One chunk is gone, so one fewer keeps the chunk size about the same; two is the least
        // that still splits the list.
        n = std::max<std::size_t>(n - 1, 2);
        reduced = true;
        break;
      }
    }
    if (reduced) continue;
    // The chunks were single steps already, so there is nothing finer to try.
    if (n >= current.size()) break;
    n = std::min(current.size(), n * 2);
  }
  // Then each step alone, once more from the end.
  for (std::size_t i = current.size(); i-- > 0;) {
    auto without = current;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
    if (fails(without)) current = std::move(without);
  }
  return current;
}

std::vector<Trace> read_traces(std::string_view text) {
  std::vector<Trace> out;
  std::istringstream in{std::string(text)};
  std::string line;
  // Points to the trace being read and is null between traces, where step lines are ignored. It is
  // set anew after each addition, since a growing vector moves its elements.
  Trace* open = nullptr;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("trace ")) {
      out.emplace_back();
      open = &out.back();
      std::istringstream words(line.substr(6));
      words >> open->name;
      std::string word;
      while (words >> word) {
        // The offsets are the lengths of the keys, 8 and 5. Words with other keys are passed over,
        // and a value left out keeps the default of the trace.
        if (word.starts_with("devices=")) open->devices = std::stoi(word.substr(8));
        if (word.starts_with("seed=")) open->seed = std::stoull(word.substr(5));
      }
      continue;
    }
    if (line == "end") {
      open = nullptr;
      continue;
    }
    if (open) {
      // A line that does not decode is skipped and the trace goes on without that step.
      if (auto s = decode(line)) open->steps.push_back(*s);
    }
  }
  return out;
}

std::string write_trace(const Trace& trace) {
  // Writes the form that read_traces reads. The name must be one word without spaces, because it
  // is read back up to the first space.
  std::string out =
      fmt::format("trace {} devices={} seed={}\n", trace.name, trace.devices, trace.seed);
  for (const auto& s : trace.steps) out += encode(s) + "\n";
  out += "end\n";
  return out;
}

}  // namespace tandrel::sim
