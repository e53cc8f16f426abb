// The ship gate on its own: each ship event against the records, the disk
// and the local changes pending, with no disk and no loop.
#include "sync/inbound/ship_gate.hpp"

#include <gtest/gtest.h>

#include <set>

#include "sync/core/content.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
namespace ev = urbit::event;
using namespace std::chrono_literals;

const stdfs::path kGateRoot = "/sync";
const std::string kFlag = "~zod/nb";
constexpr std::uint64_t kBook = 7;
constexpr std::uint64_t kRootFolder = 1;
constexpr std::uint64_t kWork = 2;
constexpr std::uint64_t kPlan = 10;  // nb/Work/Plan.md, text "old"

SyncState records() {
  SyncState state = SyncState::fresh("~zod");
  NotebookSync nb{.notebookId = kBook, .title = "NB", .localDir = "nb"};
  nb.folders[kRootFolder] = {.folderId = kRootFolder, .name = "/", .localPath = ""};
  nb.folders[kWork] = {
      .folderId = kWork, .name = "Work", .parentFolderId = kRootFolder, .localPath = "Work"};
  nb.notes.put({.noteId = kPlan,
                .title = "Plan",
                .folderId = kWork,
                .revision = 3,
                .contentHash = content_hash("old"),
                .localPath = "nb/Work/Plan.md"});
  state.notebooks[kFlag] = nb;
  return state;
}

// The disk and the queues as sets of paths.
struct World {
  std::set<stdfs::path> dirs{kGateRoot / "nb", kGateRoot / "nb/Work"};
  std::set<stdfs::path> files{kGateRoot / "nb/Work/Plan.md"};
  std::set<stdfs::path> settling;
  std::set<stdfs::path> queued;
  std::set<stdfs::path> edited;  // holding text other than the recorded one
  std::set<std::string> sent;    // digests of texts sent whose answers were lost
  runtime::SteadyTime now{};

  GateFacts facts() const {
    return GateFacts{
        .now = now,
        .is_directory = [this](const stdfs::path& p) { return dirs.contains(p); },
        .exists = [this](const stdfs::path& p) { return dirs.contains(p) || files.contains(p); },
        .settling = [this](const stdfs::path& p) { return settling.contains(p); },
        .pending =
            [this](const stdfs::path& p) { return settling.contains(p) || queued.contains(p); },
        .edited = [this](const stdfs::path& p, std::string_view) { return edited.contains(p); },
        .ours =
            [this](const std::string&, std::uint64_t id, std::string_view digest) {
              return id == kPlan && sent.contains(std::string(digest));
            }};
  }
};

urbit::Note note(std::uint64_t id, std::string body, std::uint64_t folder = kWork,
                 std::uint64_t revision = 4) {
  return urbit::Note{.id = id,
                     .notebookId = kBook,
                     .folderId = folder,
                     .title = "Plan",
                     .bodyMd = std::move(body),
                     .revision = revision};
}

urbit::Event updated(std::string body, std::uint64_t revision = 4) {
  return ev::NoteUpdated{.noteId = kPlan,
                         .notebookId = kBook,
                         .revision = revision,
                         .note = note(kPlan, std::move(body), kWork, revision)};
}
urbit::Event renamed(std::string title = "Goals") {
  return ev::NoteRenamed{.noteId = kPlan, .notebookId = kBook, .title = std::move(title)};
}
urbit::Event folder_renamed() {
  return ev::FolderRenamed{.folderId = kWork, .notebookId = kBook, .name = "Jobs"};
}

struct Carried {
  urbit::Event event;
  Verdict verdict;
};

std::vector<Carried> release(ShipGate& gate, const SyncState& state, const World& world) {
  std::vector<Carried> out;
  gate.release(
      state, world.facts(),
      [&](const std::string& flag, const urbit::Event& e, Verdict v) {
        EXPECT_EQ(flag, kFlag);
        out.push_back({e, v});
      },
      [&](const std::string&, std::vector<urbit::Event>) { ADD_FAILURE() << "nothing held"; });
  return out;
}

TEST(ShipGate, DecidesEachArrivingEventByRecordsDiskAndPendingChanges) {
  struct Case {
    const char* name;
    urbit::Event event;
    std::function<void(World&)> setup;
    Verdict expected;
  };
  const auto nothing = [](World&) {};
  const auto no_work_dir = [](World& w) { w.dirs.erase(kGateRoot / "nb/Work"); };
  const auto no_plan_file = [](World& w) { w.files.erase(kGateRoot / "nb/Work/Plan.md"); };
  const auto saving_plan = [](World& w) { w.settling.insert(kGateRoot / "nb/Work/Plan.md"); };
  const auto plan_edited = [](World& w) { w.edited.insert(kGateRoot / "nb/Work/Plan.md"); };
  const std::vector<Case> cases = {
      {"new text", updated("new"), nothing, Verdict::Apply},
      {"our own text back", updated("old"), nothing, Verdict::Echo},
      {"our own text back, its directory moved away", updated("old"), no_work_dir, Verdict::Echo},
      {"new text, its directory moved away", updated("new"), no_work_dir, Verdict::Hold},
      {"new note in a directory moved away",
       ev::NoteCreated{.noteId = 11, .notebookId = kBook, .note = note(11, "x")}, no_work_dir,
       Verdict::Hold},
      {"new note at the root, a sibling directory moved away",
       ev::NoteCreated{.noteId = 11, .notebookId = kBook, .note = note(11, "x", kRootFolder)},
       no_work_dir, Verdict::Apply},
      {"folder renamed, its directory moved away", folder_renamed(), no_work_dir, Verdict::Hold},
      {"folder renamed", folder_renamed(), nothing, Verdict::Apply},
      {"subfolder created in a directory moved away",
       ev::FolderCreated{
           .folderId = 3,
           .notebookId = kBook,
           .folder = {.id = 3, .notebookId = kBook, .name = "Sub", .parentFolderId = kWork}},
       no_work_dir, Verdict::Hold},
      {"note renamed", renamed(), nothing, Verdict::Apply},
      {"note renamed, its file moved away", renamed(), no_plan_file, Verdict::PutOff},
      {"note moved, its file moved away",
       ev::NoteMoved{.noteId = kPlan, .notebookId = kBook, .folderId = kRootFolder}, no_plan_file,
       Verdict::PutOff},
      {"note deleted", ev::NoteDeleted{.noteId = kPlan, .notebookId = kBook}, nothing,
       Verdict::Apply},
      {"note deleted, its directory moved away",
       ev::NoteDeleted{.noteId = kPlan, .notebookId = kBook}, no_work_dir, Verdict::Hold},
      {"new text, the file being saved", updated("new"), saving_plan, Verdict::PutOff},
      {"new text, the file edited and not reported yet", updated("new"), plan_edited,
       Verdict::PutOff},
      {"our own text back, the file being saved", updated("old"), saving_plan, Verdict::Echo},
      {"an older revision, the file being saved", updated("older", 2), saving_plan, Verdict::Apply},
      {"note deleted, the file being saved", ev::NoteDeleted{.noteId = kPlan, .notebookId = kBook},
       saving_plan, Verdict::PutOff},
      {"note renamed, the file being saved", renamed(), saving_plan, Verdict::Apply},
      {"unknown note renamed, nothing on disk",
       ev::NoteRenamed{.noteId = 99, .notebookId = kBook, .title = "X"}, no_plan_file,
       Verdict::Apply},
  };
  const SyncState state = records();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    c.setup(world);
    ShipGate gate(kGateRoot, 300ms);
    EXPECT_EQ(gate.admit(c.event, kFlag, state, world.facts()), c.expected);
    const bool waits = c.expected == Verdict::Hold || c.expected == Verdict::PutOff;
    EXPECT_EQ(gate.empty(), !waits);
  }
}

TEST(ShipGate, HeldEventsKeepTheirOrderAndGoOnceTheDirectoryIsBackOrTheChangeSettled) {
  const SyncState state = records();
  World world;
  world.dirs.erase(kGateRoot / "nb/Work");
  world.settling.insert(kGateRoot / "nb/Work");
  ShipGate gate(kGateRoot, 300ms);
  ASSERT_EQ(gate.admit(updated("new"), kFlag, state, world.facts()), Verdict::Hold);
  // Behind a held event even one that could go now waits, and so does our echo.
  ASSERT_EQ(
      gate.admit(ev::NoteDeleted{.noteId = 11, .notebookId = kBook}, kFlag, state, world.facts()),
      Verdict::Hold);
  EXPECT_EQ(gate.next_deadline(), world.now + 300ms);

  // Still settling, past the window: waits.
  world.now += 1s;
  EXPECT_TRUE(release(gate, state, world).empty());
  EXPECT_EQ(gate.waiting(), 2u);
  EXPECT_EQ(gate.next_deadline(), std::nullopt);  // the settling change wakes the loop

  // Settled and tried (the directory is still gone): the ship's word goes first.
  world.settling.clear();
  const auto out = release(gate, state, world);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].event, updated("new"));
  EXPECT_EQ(out[0].verdict, Verdict::Apply);
  EXPECT_TRUE(std::holds_alternative<ev::NoteDeleted>(out[1].event));
  EXPECT_TRUE(gate.empty());

  // Within the window, a directory that comes back lets it go at once.
  World back;
  back.dirs.erase(kGateRoot / "nb/Work");
  ASSERT_EQ(gate.admit(updated("new"), kFlag, state, back.facts()), Verdict::Hold);
  EXPECT_TRUE(release(gate, state, back).empty());
  back.dirs.insert(kGateRoot / "nb/Work");
  EXPECT_EQ(release(gate, state, back).size(), 1u);
}

TEST(ShipGate, AHeldFolderRenameIsDroppedWhenTheLocalRenameReachedTheShipAfterIt) {
  SyncState state = records();
  World world;
  world.dirs.erase(kGateRoot / "nb/Work");
  ShipGate gate(kGateRoot, 300ms);
  ASSERT_EQ(gate.admit(folder_renamed(), kFlag, state, world.facts()), Verdict::Hold);
  // The user's rename of the directory went out meanwhile and is recorded.
  FolderSync& work = state.notebooks.at(kFlag).folders.at(kWork);
  work.name = "Mine";
  work.localPath = "Mine";
  world.dirs.insert(kGateRoot / "nb/Mine");
  EXPECT_TRUE(release(gate, state, world).empty());
  EXPECT_TRUE(gate.empty());
}

TEST(ShipGate, PutOffRenamesWaitForThePendingChangeThenGoUnlessALocalRenameCameAfter) {
  struct Case {
    const char* name;
    std::string recorded_title_after;  // what the push left in the record
    std::size_t carried;
  };
  for (const Case& c : {Case{"the local change was an edit elsewhere", "Plan", 2},
                        Case{"the local rename reached the ship after", "Mine", 0}}) {
    SCOPED_TRACE(c.name);
    SyncState state = records();
    World world;
    world.files.erase(kGateRoot / "nb/Work/Plan.md");
    ShipGate gate(kGateRoot, 300ms);
    ASSERT_EQ(gate.admit(renamed("Goals"), kFlag, state, world.facts()), Verdict::PutOff);
    ASSERT_EQ(gate.admit(renamed("Aims"), kFlag, state, world.facts()), Verdict::PutOff);

    // The user's change at the file is queued for a retry: it waits past its window.
    world.now += 1s;
    world.queued.insert(kGateRoot / "nb/Work/Plan.md");
    EXPECT_TRUE(release(gate, state, world).empty());

    world.queued.clear();
    const NoteSync& plan = state.notebooks.at(kFlag).notes.change(kPlan, [&](NoteSync& r) {
      r.title = c.recorded_title_after;
      r.localPath = "nb/Work/" + c.recorded_title_after + ".md";
    });
    world.files.insert(kGateRoot / plan.localPath);
    const auto out = release(gate, state, world);
    EXPECT_EQ(out.size(), c.carried);
    for (const auto& carried : out) EXPECT_EQ(carried.verdict, Verdict::Apply);
    EXPECT_TRUE(gate.empty());
  }
}

TEST(ShipGate, NewTextForAFileBeingSavedWaitsUntilTheSaveSettled) {
  const SyncState state = records();
  const stdfs::path plan = kGateRoot / "nb/Work/Plan.md";
  World world;
  world.settling.insert(plan);
  ShipGate gate(kGateRoot, 300ms);
  ASSERT_EQ(gate.admit(updated("new"), kFlag, state, world.facts()), Verdict::PutOff);
  // A rename behind it waits with it.
  ASSERT_EQ(gate.admit(renamed("Goals"), kFlag, state, world.facts()), Verdict::PutOff);
  world.now += 1s;
  EXPECT_TRUE(release(gate, state, world).empty()) << "still being saved";
  // With the file where its record says, a retry queued there does not hold
  // them: it may be the push the ship refused for this very text, which
  // would wait for them in turn.
  world.settling.clear();
  world.queued.insert(plan);
  const auto out = release(gate, state, world);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].event, updated("new"));
  EXPECT_EQ(out[0].verdict, Verdict::Apply);

  // Edited but not reported yet: waits the settle window for the report;
  // with none, the usual rules decide. A push waiting for a retry does not
  // hold new text back.
  World unreported;
  unreported.now = world.now;
  unreported.edited.insert(plan);
  unreported.queued.insert(plan);
  ASSERT_EQ(gate.admit(updated("new"), kFlag, state, unreported.facts()), Verdict::PutOff);
  EXPECT_EQ(gate.next_deadline(), unreported.now + 300ms);
  EXPECT_TRUE(release(gate, state, unreported).empty());
  unreported.now += 300ms;
  EXPECT_EQ(release(gate, state, unreported).size(), 1u);
  EXPECT_TRUE(gate.empty());
}

// A local change refused because the ship deleted the note meanwhile takes
// the deletion put off behind it; nothing else of the note waits then.
TEST(ShipGate, APutOffDeletionIsHandedOverAndTheRestOfTheNoteGoesWithIt) {
  const SyncState state = records();
  World world;
  world.files.erase(kGateRoot / "nb/Work/Plan.md");  // moved by the user, not sent yet
  ShipGate gate(kGateRoot, 300ms);
  EXPECT_FALSE(gate.take_deletion(kPlan)) << "nothing waits";
  ASSERT_EQ(gate.admit(renamed("Goals"), kFlag, state, world.facts()), Verdict::PutOff);
  EXPECT_FALSE(gate.take_deletion(kPlan)) << "a rename is no deletion";
  const urbit::Event gone = ev::NoteDeleted{.noteId = kPlan, .notebookId = kBook};
  ASSERT_EQ(gate.admit(gone, kFlag, state, world.facts()), Verdict::PutOff);
  EXPECT_EQ(gate.take_deletion(kPlan), gone);
  EXPECT_TRUE(gate.empty());
}

TEST(ShipGate, ANewerTextOfANoteDeletedHereIsRevivedOnce) {
  SyncState state = records();
  state.notebooks.at(kFlag).notes.erase(kPlan);  // deleted here at revision 3
  World world;
  ShipGate gate(kGateRoot, 300ms);
  EXPECT_EQ(gate.admit(updated("new", 4), kFlag, state, world.facts()), Verdict::Apply)
      << "nothing deleted here: an unknown note";
  gate.deleted_here(kFlag, kPlan, 3, world.now);
  EXPECT_EQ(gate.admit(updated("old", 3), kFlag, state, world.facts()), Verdict::Apply)
      << "the text the delete was for";
  EXPECT_EQ(gate.admit(updated("new", 4), kFlag, state, world.facts()), Verdict::Revive);
  EXPECT_EQ(gate.admit(updated("newer", 5), kFlag, state, world.facts()), Verdict::Apply)
      << "once: the kept file is a new note now";
  gate.deleted_here(kFlag, kPlan, 3, world.now);
  gate.deleted_here(kFlag, 11, 1, world.now + 10min);  // forgets the first by then
  EXPECT_EQ(gate.admit(updated("new", 4), kFlag, state, world.facts()), Verdict::Apply);
}

// The ship took a text we sent whose answer was lost, and the file holds a
// newer save: the ship's text is our own echo, neither another member's
// edit to merge nor a reason to wait.
TEST(ShipGate, ATextWeSentWhoseAnswerWasLostIsOurOwnEcho) {
  const SyncState state = records();
  World world;
  world.edited.insert(kGateRoot / "nb/Work/Plan.md");
  world.sent.insert(content_hash("mine"));
  ShipGate gate(kGateRoot, 300ms);
  EXPECT_EQ(gate.admit(updated("mine"), kFlag, state, world.facts()), Verdict::Echo);
  EXPECT_EQ(gate.admit(updated("theirs"), kFlag, state, world.facts()), Verdict::PutOff)
      << "another text is theirs";
  world.edited.clear();
  world.now += 1s;
  const auto out = release(gate, state, world);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].verdict, Verdict::Apply);
  // Behind a held event, it waits its turn, and goes as our own.
  world.dirs.erase(kGateRoot / "nb/Work");
  ASSERT_EQ(gate.admit(folder_renamed(), kFlag, state, world.facts()), Verdict::Hold);
  ASSERT_EQ(gate.admit(updated("mine"), kFlag, state, world.facts()), Verdict::Hold);
  world.dirs.insert(kGateRoot / "nb/Work");
  const auto later = release(gate, state, world);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1].verdict, Verdict::Echo);
}

// Ship deletions of a notebook big enough to pass the limit are judged as a
// batch: over it, held for the user's word; under it, carried out.
TEST(ShipGate, ABatchOfShipDeletionsOverTheLimitIsHeldWhole) {
  SyncState state = records();
  auto& notes = state.notebooks.at(kFlag).notes;
  for (std::uint64_t id = 100; id < 120; ++id) {
    notes.put({.noteId = id,
               .title = "N",
               .folderId = kWork,
               .revision = 1,
               .contentHash = content_hash("n"),
               .localPath = "nb/Work/N" + std::to_string(id) + ".md"});
  }
  const auto deleted = [](std::uint64_t id) {
    return urbit::Event{ev::NoteDeleted{.noteId = id, .notebookId = kBook}};
  };
  for (const std::size_t count : {std::size_t{12}, std::size_t{3}}) {
    SCOPED_TRACE(count);
    World world;
    ShipGate gate(kGateRoot, 300ms);
    for (std::uint64_t id = 100; id < 100 + count; ++id)
      ASSERT_EQ(gate.admit(deleted(id), kFlag, state, world.facts()), Verdict::PutOff);
    EXPECT_EQ(gate.next_deadline(), world.now + 300ms);
    std::vector<urbit::Event> held;
    std::size_t carried = 0;
    const auto release = [&] {
      gate.release(
          state, world.facts(),
          [&](const std::string&, const urbit::Event&, Verdict) { ++carried; },
          [&](const std::string& flag, std::vector<urbit::Event> batch) {
            EXPECT_EQ(flag, kFlag);
            held = std::move(batch);
          });
    };
    release();
    EXPECT_EQ(carried + held.size(), 0u) << "the batch waits its window";
    world.now += 300ms;
    release();
    EXPECT_EQ(held.size(), count > 10 ? count : 0u);
    EXPECT_EQ(carried, count > 10 ? 0u : count);
    EXPECT_TRUE(gate.empty());
  }
  // A later, smaller batch joins deletions held already.
  {
    World world;
    ShipGate gate(kGateRoot, 300ms);
    ASSERT_EQ(gate.admit(deleted(100), kFlag, state, world.facts()), Verdict::PutOff);
    world.now += 300ms;
    GateFacts facts = world.facts();
    facts.holding = [](std::string_view flag) { return flag == kFlag; };
    std::size_t held = 0;
    gate.release(
        state, facts, [](const std::string&, const urbit::Event&, Verdict) { ADD_FAILURE(); },
        [&](const std::string&, std::vector<urbit::Event> batch) { held = batch.size(); });
    EXPECT_EQ(held, 1u);
  }
  // A notebook too small to pass the limit: deletions go at once.
  World world;
  ShipGate gate(kGateRoot, 300ms);
  EXPECT_EQ(gate.admit(ev::NoteDeleted{.noteId = kPlan, .notebookId = kBook}, kFlag, records(),
                       world.facts()),
            Verdict::Apply);
}

TEST(ShipGate, WaitingEventsOfANoteOrNotebookNoLongerRecordedAreDropped) {
  SyncState state = records();
  World world;
  world.files.clear();
  world.dirs.erase(kGateRoot / "nb/Work");
  ShipGate gate(kGateRoot, 300ms);
  ASSERT_EQ(gate.admit(renamed(), kFlag, state, world.facts()), Verdict::Hold);
  state.notebooks.clear();
  world.now += 1s;
  EXPECT_TRUE(release(gate, state, world).empty());
  EXPECT_TRUE(gate.empty());

  state = records();
  world.dirs.insert(kGateRoot / "nb/Work");
  ASSERT_EQ(gate.admit(renamed(), kFlag, state, world.facts()), Verdict::PutOff);
  state.notebooks.at(kFlag).notes.erase(kPlan);
  EXPECT_TRUE(release(gate, state, world).empty());
  EXPECT_TRUE(gate.empty());
}

TEST(ShipGate, ANewerChangeOfTheSameKindToTheSameSubjectSupersedesAnOlderOne) {
  struct Case {
    urbit::Event newer;
    urbit::Event older;
    bool supersedes;
  };
  const std::vector<Case> cases = {
      {updated("b", 5), updated("a", 4), true},
      {updated("b", 4), updated("a", 4), true},
      {updated("a", 3), updated("b", 4), false},  // a late replay
      {renamed("B"), renamed("A"), true},
      {renamed("B"), updated("a"), false},
      {ev::NoteRenamed{.noteId = 11, .notebookId = kBook, .title = "B"}, renamed("A"), false},
      {ev::MemberJoined{.notebookId = kBook, .who = "~bus"},
       ev::MemberJoined{.notebookId = kBook, .who = "~nec"}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(supersedes(cases[i].newer, cases[i].older), cases[i].supersedes);
  }
}

}  // namespace
}  // namespace tandrel::sync
