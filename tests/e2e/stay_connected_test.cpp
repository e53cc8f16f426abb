// `tandrel sync` through a ship's real life: each way a link to a ship gets
// lost, with a change on each side made while it is down, and both changes
// through once it is back. Timings are shortened with the program's hidden
// options; the ship's heartbeat is fast to match.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/bounded_wait.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"

namespace tandrel {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;
using testing::write_file;

using testing::quick_ship;
const std::vector<std::string> kQuickTimings = testing::quick_timings();

class StayConnected : public testing::Headless {
 protected:
  StayConnected() : Headless(tandrel::testing::sample_seed(), quick_ship()) {}

 public:
  // Disturbances wait for the stream to be attached.
  static bool attached(Program& program) { return testing::attached(program); }

  int control(const std::string& name) {
    httplib::Client ship(ship_->url());
    auto r = ship.Post("/~/devship/" + name);
    return r ? r->status : -1;
  }
};

struct Disturbance {
  const char* name;
  std::function<void(StayConnected&, devship::Ship&)> cut;
  std::function<void(devship::Ship&)> mend;  // besides letting PUTs through again
  bool loses_stream = true;
  const char* lost = "Connection lost, retrying";  // what the activity says then
};

class EachDisturbance : public StayConnected, public ::testing::WithParamInterface<Disturbance> {};

// A change on each side while the ship is out of reach (its PUTs answer 502,
// as behind a proxy while a ship restarts), then both through after it.
TEST_P(EachDisturbance, ChangesOnBothSidesMeanwhileGoThroughAfterwards) {
  const Disturbance& d = GetParam();
  auto program = start(kQuickTimings);
  ASSERT_EQ(read_file(work("Welcome.md")), ship_note("Welcome")["bodyMd"]);
  ASSERT_TRUE(attached(*program)) << program->seen();

  ship_->fail_puts(502);
  d.cut(*this, *ship_);
  if (d.loses_stream) {
    ASSERT_TRUE(program->wait_for(d.lost, 20s)) << program->seen();
  }
  const std::string ship_text = fmt::format("changed on the ship during {}\n", d.name);
  const std::string local_text = fmt::format("written here during {}\n", d.name);
  ASSERT_TRUE(update("Welcome", ship_text));
  write_file(work("During the outage.md"), local_text);
  std::this_thread::sleep_for(1s);  // a few failed tries

  const auto mended = std::chrono::steady_clock::now();
  ship_->fail_puts(0);
  d.mend(*ship_);
  if (d.loses_stream) {
    ASSERT_TRUE(program->wait_for("Reconnected", 30s)) << program->seen();
  }
  EXPECT_TRUE(eventually([&] { return read_file(work("Welcome.md")) == ship_text; }, 30s));
  EXPECT_TRUE(eventually([&] { return ship_has("During the outage", local_text); }, 30s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - mended);
  std::printf("[ figures  ] %s: both sides through %lld ms after the ship was back\n", d.name,
              static_cast<long long>(took.count()));

  // Live again: a later change still flows.
  ASSERT_TRUE(update("Welcome", "and after\n"));
  EXPECT_TRUE(eventually([&] { return read_file(work("Welcome.md")) == "and after\n"; }, 10s));
  stop(*program);
}

const Disturbance kDisturbances[] = {
    {"drop-streams", [](StayConnected&, devship::Ship& s) { s.drop_streams(); },
     [](devship::Ship&) {}},
    {"expire-sessions", [](StayConnected&, devship::Ship& s) { s.expire_sessions(); },
     [](devship::Ship&) {}, true, "The ship ended our session; logging in again"},
    {"reap-channels",
     [](StayConnected& t, devship::Ship&) { EXPECT_EQ(t.control("reap-channels"), 204); },
     [](devship::Ship&) {}},
    {"kick-subscriptions",
     [](StayConnected&, devship::Ship& s) { s.kick_subscriptions("~zod/work"); },
     [](devship::Ship&) {}},
    {"restart", [](StayConnected&, devship::Ship& s) { s.restart(); }, [](devship::Ship&) {}},
    {"stall-streams", [](StayConnected&, devship::Ship& s) { s.stall_streams(true); },
     [](devship::Ship& s) { s.stall_streams(false); }},
    // Every answer slower than the stall limit: nothing may hang on it.
    {"delay", [](StayConnected&, devship::Ship& s) { s.delay_responses(3s); },
     [](devship::Ship& s) { s.delay_responses(0ms); }, false},
};

INSTANTIATE_TEST_SUITE_P(Ship, EachDisturbance, ::testing::ValuesIn(kDisturbances),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

// Changed on both sides while the link was down: the catch-up keeps the
// local text in a conflict copy, which reaches the ship like any new note.
TEST_F(StayConnected, AConflictFoundByTheCatchUpReachesTheShip) {
  auto program = start(kQuickTimings);
  ASSERT_TRUE(attached(*program)) << program->seen();
  ship_->fail_puts(502);
  ship_->drop_streams();
  ASSERT_TRUE(program->wait_for("Connection lost, retrying", 20s)) << program->seen();
  ASSERT_TRUE(update("Welcome", "theirs, while apart\n"));
  write_file(work("Welcome.md"), "mine, while apart\n");
  std::this_thread::sleep_for(1s);  // a few failed tries

  ship_->fail_puts(0);
  ASSERT_TRUE(program->wait_for("Reconnected", 30s)) << program->seen();
  EXPECT_TRUE(eventually([&] { return ship_has("Welcome.conflict", "mine, while apart\n"); }, 30s))
      << program->seen();
  EXPECT_TRUE(ship_has("Welcome", "theirs, while apart\n"));
  EXPECT_EQ(read_file(work("Welcome.md")), "theirs, while apart\n");
  stop(*program);
}

// A new file saved while the stream is down and the ship's reads fail: it
// is not sent blind (a note an earlier attempt made, its answer lost, could
// not be told apart and would be made twice); it waits, and once the ship
// can be read again it is made exactly once.
TEST_F(StayConnected, ANewFileWaitsWhileTheShipCannotBeReadAndIsMadeOnce) {
  auto program = start(kQuickTimings);
  ASSERT_TRUE(attached(*program)) << program->seen();
  ship_->fail_scries(500);  // reads fail, pokes go through; the link stays down
  ship_->drop_streams();
  ASSERT_TRUE(program->wait_for("Connection lost, retrying", 20s)) << program->seen();
  write_file(work("Unlearned.md"), "mine\n");
  ASSERT_TRUE(program->wait_for("Retrying in", 30s)) << program->seen();
  std::this_thread::sleep_for(1500ms);  // more tries against the failing reads
  EXPECT_TRUE(ship_note("Unlearned").is_null()) << "nothing made while the ship cannot be read";

  ship_->fail_scries(0);
  ASSERT_TRUE(program->wait_for("Reconnected", 30s)) << program->seen();
  EXPECT_TRUE(eventually([&] { return ship_has("Unlearned", "mine\n"); }, 30s))
      << program->seen() << program->rest(100ms);
  std::this_thread::sleep_for(1s);
  int made = 0;
  for (const auto& n : ship_->notes_json("~zod/work")) made += n["title"] == "Unlearned";
  EXPECT_EQ(made, 1);
  EXPECT_EQ(read_file(work("Unlearned.md")), "mine\n");
  stop(*program);
}

// The access code changed while the link was down: the login is refused,
// said once, not tried again and again, and the program ends with a failure.
TEST_F(StayConnected, ARefusedLoginEndsTheTries) {
  auto program = start(kQuickTimings);
  ASSERT_TRUE(attached(*program)) << program->seen();
  ship_->change_code("new-code-nobody-gave-us");
  ship_->drop_streams();
  // The new code ended our session: the stream's end meets a 401.
  ASSERT_TRUE(program->wait_for("The ship ended our session; logging in again", 20s))
      << program->seen();
  ASSERT_TRUE(program->wait_for("Error: The ship refused the access code", 20s)) << program->seen();
  ASSERT_TRUE(program->wait_for("The ship refused the access code; stopping", 20s))
      << program->seen();
  const auto status = program->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(program->seen().find("Reconnected"), std::string::npos) << program->seen();
}

// More than 50 facts in one go after a quiet spell longer than the ship's
// clog limit: the re-acks keep the subscription, so every event arrives.
TEST_F(StayConnected, ABurstAfterAQuietSpellDeliversEveryEvent) {
  auto folder = ship_->folders_json("~zod/work").at(0);
  const std::uint64_t notebook = ship_note("Welcome")["notebookId"];
  ASSERT_TRUE(act("create-folder",
                  {{"notebookId", notebook}, {"parentFolderId", folder["id"]}, {"name", "Burst"}}));
  std::uint64_t burst_id = 0;
  for (const auto& f : ship_->folders_json("~zod/work"))
    if (f["name"] == "Burst") burst_id = f["id"];
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(act("create-note", {{"notebookId", notebook},
                                    {"folderId", burst_id},
                                    {"title", fmt::format("Note {}", i)},
                                    {"bodyMd", "text\n"}}));
  }
  auto program = start(kQuickTimings);
  ASSERT_TRUE(eventually([&] { return stdfs::exists(work("Burst/Note 59.md")); }, 10s));

  std::this_thread::sleep_for(2500ms);  // quiet, longer than the clog limit
  ASSERT_TRUE(act("delete-folder",
                  {{"notebookId", notebook}, {"folderId", burst_id}, {"recursive", true}}));
  // Every deletion arrived: all 60 are held, as most of the notebook went.
  EXPECT_TRUE(program->wait_for("Holding 60 deletions in ~zod/work", 10s)) << program->seen();
  testing::Program confirm(testing::kTandrel,
                           {"deletions", "--confirm", "--config", config().string()});
  // Deleted by the other member on the ship; confirmed, the files go here.
  EXPECT_EQ(confirm.rest(20s), "Deleted here: 60 notes of ~zod/work\n");
  EXPECT_TRUE(eventually([&] { return !stdfs::exists(work("Burst")); }, 10s));
  program->wait_for("\u2193", 100ms);  // read what it printed meanwhile
  EXPECT_EQ(program->seen().find("Connection lost"), std::string::npos)
      << "the subscription was kicked: " << program->seen();
  stop(*program);
}

// A ship address that redirects (plain HTTP to HTTPS, a moved host) is not
// logged in to: the program names the new address and stops.
TEST_F(StayConnected, ARedirectingShipIsNamedNotFollowed) {
  httplib::Server moved;
  moved.Post("/~/login", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "https://ship.example/~/login");
  });
  const int port = moved.bind_to_any_port("127.0.0.1");
  std::thread server([&] { moved.listen_after_bind(); });
  while (!moved.is_running()) std::this_thread::sleep_for(1ms);

  settings::save_config(
      {fmt::format("http://127.0.0.1:{}", port), ship_->code(), notes().string(), {}, false},
      config());
  Program program(testing::kTandrel, {"sync", "--config", config().string()}, {});
  const auto status = program.wait_exit(20s);
  moved.stop();
  server.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(program.rest(100ms).find(
                "The ship redirects to https://ship.example/~/login; use that address"),
            std::string::npos);
}

}  // namespace
}  // namespace tandrel
