// The link against the simulated ship in process, on a manual clock whose
// reconnect pauses are an hour long: what must come back at once (an ended
// session, a machine waking from sleep) comes back without any pause, and
// the periodic catch-up comes when its time is due.
#include <gtest/gtest.h>

#include <chrono>
#include <devship/ship.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/task.hpp"
#include "support/bounded_wait.hpp"
#include "support/files.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine/link.hpp"

namespace tandrel::sync {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr std::string_view kLinkSeed = R"({"notebooks": [
  {"flagName": "work", "title": "Work", "notes": [{"title": "Plan", "bodyMd": "alpha\n"}]}]})";

// The seed must be on disk before the Ship is constructed from its path. The parameter ties this
// to the fixture's directory, so it can serve as a member initialiser.
std::unique_ptr<devship::Ship> seeded_ship(const testing::TempDir& tmp) {
  testing::write_file(tmp.path() / "seed.json", kLinkSeed);
  devship::Options options;
  options.seed_file = (tmp.path() / "seed.json").string();
  options.timing.heartbeat = 300ms;
  return std::make_unique<devship::Ship>(options);
}

class LinkRun : public ::testing::Test {
 protected:
  LinkRun() {
    const auto logged_in = client_.login(ship_->code());
    EXPECT_TRUE(logged_in) << logged_in.error().display();
    state_->state = SyncState::fresh("~zod");
    // Built on the HTTP client that has just logged in, so the login above has to come first.
    door_ = std::make_unique<ChannelDoor>(
        urbit::UrbitClient::from_existing(ship_->url(), client_.client()), "~zod", 3s);
  }
  // The link's thread holds plain pointers to the door and the clock, so it is joined before the
  // door is destroyed.
  ~LinkRun() override {
    link_.stop_and_join();
    door_.reset();
  }

  // Gives the sending ends of three queues to the link and keeps the receiving ends for the test
  // to read. It returns once the opening snapshot has been taken off the stream.
  void start() {
    auto [event_tx, event_rx] = runtime::make_queue<urbit::SseMessage>(256);
    auto [change_tx, change_rx] = runtime::make_queue<fs::FsChange>(256);
    auto [activity_tx, activity_rx] = runtime::make_queue<std::string>(256);
    events_ = std::move(event_rx);
    changes_ = std::move(change_rx);
    activity_ = std::move(activity_rx);
    LinkOptions options;
    // Both bounds are an hour of manual time. No test advances the clock that far, so a link that
    // did pause would miss the few real seconds that next_is waits.
    options.reconnect = Backoff{std::chrono::hours(1), std::chrono::hours(1)};
    options.full_check = std::chrono::minutes(10);
    // A quiet stream is acknowledged this often: an ended session meets the
    // 401 there even when nothing else is sent.
    options.stream.reack = 300ms;
    Link link{.access_code = ship_->code(),
              .ship = "~zod",
              .flags = {"~zod/work"},
              .client = client_,
              .state = state_,
              .door = door_.get(),
              .sync_dir = tmp_.path() / "Notes",
              .events = std::move(event_tx),
              .changes = std::move(change_tx),
              .activity = std::move(activity_tx),
              .status = status_,
              .clock = &clock_,
              .options = options};
    // Subscribed on the test's own thread, so a failure is reported here before a link is running.
    auto channel = subscribe_all(client_, "~zod", {"~zod/work"});
    ASSERT_TRUE(channel) << channel.error();
    link_ = runtime::Task(
        [link = std::move(link), channel = std::move(*channel)](std::stop_token stop) mutable {
          run_link(std::move(link), std::move(channel), stop);
        });
    // Taking the snapshot off the queue leaves the next message as the first one the test itself
    // provoked.
    ASSERT_TRUE(next_is<urbit::message::AgentResponse>()) << "the snapshot";
  }

  // Whether the next message of the stream (within `limit`) is a T.
  template <class T>
  bool next_is(std::chrono::milliseconds limit = 5s) {
    for (auto waited = 0ms; waited < limit; waited += 50ms) {
      if (auto got = events_.try_receive()) return std::holds_alternative<T>(*got);
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Whether a Resumed comes within `limit`, whatever comes before it.
  bool resumed(std::chrono::milliseconds limit = 5s) {
    for (auto waited = 0ms; waited < limit; waited += 50ms) {
      while (auto got = events_.try_receive()) {
        if (std::holds_alternative<urbit::message::Resumed>(*got)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A create-note of the seed's notebook, for the door to poke.
  json::Json create(const std::string& title) const {
    const auto notebook = ship_->notebooks_json().at(0).at("notebook").at("id");
    json::Json root;
    for (const auto& folder : ship_->folders_json("~zod/work")) {
      if (folder.at("parentFolderId").is_null()) root = folder.at("id");
    }
    return {{"_flag", "~zod/work"},
            {"create-note",
             {{"bodyMd", ""}, {"folderId", root}, {"notebookId", notebook}, {"title", title}}}};
  }
  bool said(const std::string& line) {
    while (auto got = activity_.try_receive()) lines_.push_back(*got);
    return std::ranges::find(lines_, line) != lines_.end();
  }

  // Declaration order matters: the ship reads its seed from tmp_, and client_ needs the ship's
  // address.
  testing::TempDir tmp_;
  std::unique_ptr<devship::Ship> ship_ = seeded_ship(tmp_);
  urbit::UrbitClient client_{ship_->url()};
  testing::ManualClock clock_;
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>();
  std::shared_ptr<LinkStatus> status_ = std::make_shared<LinkStatus>();
  std::unique_ptr<ChannelDoor> door_;
  runtime::Receiver<urbit::SseMessage> events_;
  runtime::Receiver<fs::FsChange> changes_;
  runtime::Receiver<std::string> activity_;
  std::vector<std::string> lines_;
  runtime::Task link_;
};

TEST_F(LinkRun, AnEndedSessionIsReplacedWithoutAPause) {
  start();
  ship_->expire_sessions();
  EXPECT_TRUE(next_is<urbit::message::Resumed>()) << "no hour-long pause first";
  EXPECT_TRUE(said("The ship ended our session; logging in again"));
  EXPECT_EQ(status_->get(), LinkState::Live);
}

// A ship that ends each new session right away is not hammered: past the
// first, the next login waits as a reconnect does.
TEST_F(LinkRun, SessionsEndedOneAfterAnotherWaitBeforeTheNextLogin) {
  start();
  ship_->expire_sessions();
  ASSERT_TRUE(resumed()) << "the first comes back at once";
  ship_->expire_sessions();
  EXPECT_FALSE(resumed(1500ms)) << "the second waits its pause";
  clock_.advance(1h);
  EXPECT_TRUE(resumed());
  EXPECT_EQ(status_->get(), LinkState::Live);
}

// The push's door after an ended session: the next poke meets the end, the
// one after it is abandoned without being sent, and once a new login is in
// a poke goes on a channel of the new session (the old one's stream, which
// the ship left open and silent, would never bring its answer).
TEST_F(LinkRun, APushAfterANewLoginGoesOnAChannelOfTheNewSession) {
  ASSERT_TRUE(door_->poke(create("Before")));
  ship_->expire_sessions();
  auto met = door_->poke(create("Met the end"));
  ASSERT_FALSE(met);
  EXPECT_EQ(met.error().status, 401);
  const auto pokes = ship_->pokes_handled();
  auto abandoned = door_->poke(create("Abandoned"));
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().kind, urbit::ChannelError::Kind::SessionGone);
  EXPECT_EQ(ship_->pokes_handled(), pokes) << "nothing was sent";
  ASSERT_TRUE(client_.login(ship_->code()));
  auto after = door_->poke(create("After"));
  EXPECT_TRUE(after) << after.error().display();
}

TEST_F(LinkRun, AMachineThatSleptCatchesUpAtOnceAndQuietly) {
  start();
  clock_.set_wall_seconds(clock_.wall_seconds() + 3600);  // the steady clock stood still
  EXPECT_TRUE(next_is<urbit::message::Resumed>());
  EXPECT_FALSE(said("Connection lost, retrying\u2026"));
  EXPECT_FALSE(said("Reconnected"));
  EXPECT_EQ(status_->get(), LinkState::Live);
}

TEST_F(LinkRun, ThePeriodicCatchUpComesWhenDue) {
  start();
  // Nine minutes is short of the ten set in start(); the further minute below reaches it exactly.
  clock_.advance(9min);
  EXPECT_FALSE(next_is<urbit::message::Resumed>(1500ms));
  clock_.advance(1min);
  EXPECT_TRUE(next_is<urbit::message::Resumed>());
  EXPECT_FALSE(said("Connection lost, retrying\u2026"));
}

}  // namespace
}  // namespace tandrel::sync
