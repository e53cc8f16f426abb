// EyreChannel over loopback HTTP. Wire-exact cases (request bodies, malformed
// stream data, ack positions) run against a small scripted server; behaviour
// against a ship (subscriptions, other users' changes, nacks, aborts) runs
// against the simulated ship.
#include "urbit/channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <devship/ship.hpp>
#include <functional>
#include <set>
#include <thread>

#include "runtime/task.hpp"
#include "support/bounded_wait.hpp"
#include "support/build_paths.hpp"
#include "support/channel_stream.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_ship.hpp"
#include "urbit/client.hpp"
#include "urbit/poke_channel.hpp"

namespace tandrel::urbit {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

using testing::LogCapture;
using testing::ScriptedShip;

// The log target the captures listen to. Captured lines begin with their level, as in "debug SSE
// stream ended", and several tests compare them whole.
constexpr const char* kChannelTarget = "tandrel::urbit::channel";

// One server-sent event; the blank line at the end is what completes it. `data` must not contain a
// line break. `id` is the stream's own event id, the one acks name, and is separate from the "id"
// inside the JSON, which names a poke or subscription.
std::string frame(std::uint64_t id, const std::string& data) {
  return "id: " + std::to_string(id) + "\ndata: " + data + "\n\n";
}

// An update that parses as an agent response. Only the note's id varies, so many distinct messages
// can be made cheaply.
Json note_renamed(std::uint64_t note) {
  return {{"response", "update"},
          {"update",
           {{"type", "note-renamed"},
            {"noteId", note},
            {"notebookId", 7},
            {"title", "T"},
            {"actor", "~zod"}}}};
}

// Runs start_sse on a task and drains its queue until it closes.
struct StreamRun {
  // A default-constructed std::expected<void, ...> already holds success, so `result` means
  // something only after the task that writes it has been joined.
  std::vector<SseMessage> messages;
  std::expected<void, ChannelError> result;
};

// The channel and the sending end move into the task, so nothing on this side keeps the queue
// open: when start_sse is done the queue closes and the receiving loop ends by itself. Messages
// are drained while the stream runs, so a script with more than 256 messages would still pass
// through.
StreamRun run_stream(EyreChannel channel) {
  auto [tx, rx] = runtime::make_queue<SseMessage>(256);
  StreamRun run;
  // The lambda is mutable because the captured channel and sender are moved on from inside it; a
  // const capture could not be moved from.
  runtime::Task task(
      [&, channel = std::move(channel), tx = std::move(tx)](std::stop_token stop) mutable {
        run.result = testing::start_sse(std::move(channel), std::move(tx), stop);
      });
  // Bounds the loop below. A stream that fails to end then becomes a failed expectation and not a
  // test that hangs.
  testing::StopAfter bound;
  while (auto m = rx.receive(bound.token())) run.messages.push_back(std::move(*m));
  EXPECT_FALSE(bound.fired()) << "the stream did not end";
  // The task writes run.result through a reference, so it has to be joined before `run` is
  // returned and read.
  task.stop_and_join();
  return run;
}

// --- the scripted server: exact wire behaviour ------------------------------------

TEST(ChannelWire, ActionsAreOneElementArraysOfCompactSortedJsonWithIdsFromOneCounter) {
  ScriptedShip ship;
  // The address is given with a trailing slash and base_url() must come back without it; otherwise
  // the PUT paths checked below would start with a double slash.
  EyreChannel channel(ship.url() + "/", HttpClient::create());
  EXPECT_EQ(channel.base_url(), ship.url());
  EXPECT_EQ(channel.next_id(), 1u);

  // noteId is written before bodyMd here, while the expected body has bodyMd first, so the sorted
  // order is really tested and cannot come from the literal.
  const Json payload = {{"_flag", "~zod/work"}, {"update-note", {{"noteId", 3}, {"bodyMd", "x"}}}};
  // Leading sigs are dropped from the ship's name on the wire: "~~zod" and "~zod" both become
  // "zod", and the bare "nec" stays as it is.
  EXPECT_EQ(channel.poke("~~zod", "notes-action", payload).value(), 1u);
  EXPECT_EQ(channel.subscribe("~zod", "/v0/notes/~zod/work/stream").value(), 2u);
  EXPECT_EQ(channel.poke("nec", "notes-action", payload).value(), 3u);
  channel.delete_channel();
  // next_id() only looks at the counter: it gave 1 above and the first poke then got 1. Poke,
  // subscribe, poke and delete took 1 to 4, so 5 is next.
  EXPECT_EQ(channel.next_id(), 5u);

  const auto puts = ship.puts();
  ASSERT_EQ(puts.size(), 4u);
  for (const auto& put : puts) EXPECT_EQ(put.path, "/~/channel/" + channel.channel_id());
  EXPECT_EQ(puts[0].body,
            R"([{"action":"poke","app":"notes","id":1,"json":{"_flag":"~zod/work","update-note":)"
            R"({"bodyMd":"x","noteId":3}},"mark":"notes-action","ship":"zod"}])");
  EXPECT_EQ(
      puts[1].body,
      R"([{"action":"subscribe","app":"notes","id":2,"path":"/v0/notes/~zod/work/stream","ship":"zod"}])");
  EXPECT_THAT(puts[2].body, HasSubstr(R"("id":3,)"));
  EXPECT_THAT(puts[2].body, HasSubstr(R"("ship":"nec")"));
  EXPECT_EQ(puts[3].body, R"([{"action":"delete","id":4}])");
}

// The ship never heard of a channel nothing was sent on: leaving it costs
// no request (a busy ship would keep a stopping program waiting).
TEST(ChannelWire, AChannelNothingWasSentOnIsNotDeleted) {
  ScriptedShip ship;
  EyreChannel channel(ship.url(), HttpClient::create());
  channel.delete_channel();
  EXPECT_TRUE(ship.puts().empty());
}

TEST(ChannelWire, PutStatusDecidesSuccessAndFailuresCarryStatusAndBody) {
  ScriptedShip ship;
  EyreChannel channel(ship.url(), HttpClient::create());
  LogCapture logs{kChannelTarget};
  // send() passes on the actions it is given and takes no id from the counter. That is why the
  // poke below gets id 1, and next_id() is 2 after it although this was the second PUT.
  EXPECT_TRUE(channel.send({Json{{"action", "ack"}, {"event-id", 1}}}));

  ship.put_status = 404;
  ship.put_body = "no such channel";
  auto poked = channel.poke("~zod", "notes-action", Json::object());
  ASSERT_FALSE(poked);
  EXPECT_EQ(poked.error().display(), "PUT failed: HTTP 404 - no such channel");
  EXPECT_EQ(channel.next_id(), 2u) << "a failed poke still used its id";
  EXPECT_THAT(logs.lines(), Not(Contains(HasSubstr("Poked"))));

  // A body that would forge log lines or set the terminal's title, and runs on.
  ship.put_status = 502;
  // Over 5000 bytes with a line break and a terminal escape. The error's text must show both
  // escaped and stay under 400 bytes, so the body is cut as well as escaped.
  ship.put_body = "<html>\n\x1b]0;owned\x07" + std::string(5000, 'x');
  auto subscribed = channel.subscribe("~zod", "/x");
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error().kind, ChannelError::Kind::PutFailed);
  EXPECT_THAT(subscribed.error().display(),
              ::testing::StartsWith("PUT failed: HTTP 502 - <html>\\n\\x1b]0;owned\\x07xxx"));
  EXPECT_LT(subscribed.error().display().size(), 400u);
  channel.delete_channel();  // failure is not reported, the line is still logged
  EXPECT_THAT(logs.lines(), Contains("debug Channel " + channel.channel_id() + " deleted"));

  // Nothing listening: a transport error.
  EyreChannel nowhere("http://127.0.0.1:1", HttpClient::create());
  // No status was ever received here, which is what separates Transport from the PutFailed errors
  // above.
  auto refused = nowhere.poke("~zod", "notes-action", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ChannelError::Kind::Transport);
  EXPECT_THAT(refused.error().display(), ::testing::StartsWith("HTTP error: "));
}

TEST(ChannelWire, PayloadThatIsNotUtf8IsRefusedNotThrown) {
  ScriptedShip ship;
  EyreChannel channel(ship.url(), HttpClient::create());
  // These bytes cannot be serialised as JSON. The failure comes before any request is made, so it
  // is returned as a Transport error and the ship sees no PUT.
  auto poked = channel.poke("~zod", "notes-action", Json{{"bodyMd", std::string("\xff\xfe")}});
  ASSERT_FALSE(poked);
  EXPECT_EQ(poked.error().kind, ChannelError::Kind::Transport);
  EXPECT_TRUE(ship.puts().empty());
}

// One scripted stream exercising every message kind. Counted messages are
// those whose data is JSON; the 20th and 40th trigger acks naming their own
// stream id.
TEST(ChannelWire, StreamMessagesAreForwardedCountedAndAcknowledged) {
  ScriptedShip ship;
  std::string body = ":\n";  // the ship's first heartbeat
  // `sid` numbers every event from 0 while `counted` leaves out those whose data is refused. The
  // two drift apart, so an ack that confused the count with the event's id would be caught.
  std::uint64_t sid = 0;
  int counted = 0;
  std::vector<std::uint64_t> expected_acks;
  // Builds the expected acks along with the script. Three events are not counted and ids start at
  // 0, so in the filler the nth counted message has id n + 2: the 20th is event 22 and the 40th is
  // event 42.
  auto add = [&](const std::string& data, bool counts) {
    body += frame(sid, data);
    if (counts && ++counted % 20 == 0) expected_acks.push_back(sid);
    ++sid;
  };
  add(R"({"ok":"ok","id":1,"response":"subscribe"})", true);  // neither json nor err
  add(R"({"json":{"response":"snapshot","host":"~zod","flagName":"work","extra":1},"id":1,"response":"diff"})",
      true);
  // Data that does not parse is logged and passed over; the stream goes on, and the event does not
  // move the count towards the next ack.
  add("not json", false);
  add(R"({"json":{"response":"nonsense"},"id":1,"response":"diff"})", true);  // not a Response
  add(R"({"err":{"not":"text"},"id":2,"response":"poke"})", true);            // err not a string
  // Both keys in one message give two entries in the queue, the response and then the error, which
  // is why messages[1] and messages[2] below come from this one event.
  add(R"({"json":)" + note_renamed(1).dump() + R"(,"err":"both","id":1,"response":"diff"})", true);
  add(R"({"err":"refused","id":3,"response":"poke"})", true);
  add(R"({"id":1,"response":"quit"})", true);
  add("{\"truncated\":", false);
  // 130 KB of nesting: refused whole, never walked by anything that recurses.
  add(R"({"json":)" + std::string(65'000, '[') + std::string(65'000, ']') + "}", false);
  // The seven counted messages above leave 38 to add, which takes the count past 40 but short of
  // 60: exactly two acks are due.
  while (counted < 45)
    add(R"({"json":)" + note_renamed(100 + sid).dump() + R"(,"id":1,"response":"diff"})", true);
  // Split the body at awkward places.
  for (std::size_t at = 0; at < body.size(); at += 97) ship.chunks.push_back(body.substr(at, 97));

  // Captured from before the channel runs, since the line saying that the stream started is among
  // those checked.
  LogCapture logs{kChannelTarget};
  auto run = run_stream(EyreChannel(ship.url(), HttpClient::create()));
  ASSERT_TRUE(run.result);

  ASSERT_GE(run.messages.size(), 4u);
  EXPECT_EQ(run.messages[0], SseMessage(message::AgentResponse{Snapshot{"~zod", "work"}}));
  EXPECT_TRUE(std::holds_alternative<message::AgentResponse>(run.messages[1]));
  EXPECT_EQ(run.messages[2], SseMessage(message::Error{"both"})) << "json first, then err";
  EXPECT_EQ(run.messages[3], SseMessage(message::Error{"refused"}));
  // Counts agent responses only, leaving out the two errors: 2 from the special messages and 38
  // from the filler make 40.
  std::size_t updates = 0;
  for (const auto& m : run.messages) {
    EXPECT_FALSE(std::holds_alternative<message::Disconnected>(m))
        << "a clean end is not a failure";
    if (std::holds_alternative<message::AgentResponse>(m)) ++updates;
  }
  // The snapshot, the json+err message, and the filler after the 7 counted specials.
  EXPECT_EQ(updates, 2u + (45u - 7u));

  // Guards the script itself: if the messages above were changed so that fewer acks came due, the
  // comparison with the ship's list would prove less than it seems to.
  ASSERT_EQ(expected_acks.size(), 2u);
  EXPECT_EQ(ship.acked_ids(), expected_acks);
  // Acks take ids from the channel's counter too.
  const auto puts = ship.puts();
  // This run never subscribes or pokes, so its acks are the only PUTs and take ids 1 and 2.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body,
            R"([{"action":"ack","event-id":)" + std::to_string(expected_acks[0]) + R"(,"id":1}])");
  EXPECT_THAT(puts[1].body, HasSubstr(R"("id":2})"));

  const auto lines = logs.lines();
  EXPECT_THAT(lines, Contains(HasSubstr("debug SSE stream started on " + ship.url() +
                                        "/~/channel/tandrel-")));
  EXPECT_THAT(lines, Contains("debug SSE connection opened"));
  EXPECT_THAT(lines, Contains(HasSubstr("debug Failed to parse SSE data: ")));
  EXPECT_THAT(lines, Contains("debug Failed to parse SSE data: nested deeper than 256 levels"));
  EXPECT_THAT(lines,
              Contains(HasSubstr(R"(debug Non-response SSE message: unknown variant `nonsense`)")));
  EXPECT_THAT(lines, Contains(HasSubstr(R"((data: {"response":"nonsense"}))")));
  // The event number in this warning is the "id" inside the JSON. The message itself travelled as
  // stream event 5.
  EXPECT_THAT(lines, Contains("warning Channel error for event 1: both"));
  EXPECT_THAT(lines, Contains("warning Channel error for event 3: refused"));
  EXPECT_THAT(lines, Contains("debug SSE stream ended"));
}

TEST(ChannelWire, FailedAckIsLoggedAndTheCountStartsAgain) {
  ScriptedShip ship;
  // Every ack is refused, but acked_ids() still lists what was asked for.
  ship.put_status = 500;
  std::string body;
  // Ids run from 0, so the 20th message is event 19 and the 40th is event 39. A failed ack is not
  // tried again at the 21st message; the next comes after another full 20.
  for (std::uint64_t i = 0; i < 40; ++i)
    body += frame(i, R"({"ok":"ok","id":1,"response":"poke"})");
  ship.chunks = {body};
  LogCapture logs{kChannelTarget};
  auto run = run_stream(EyreChannel(ship.url(), HttpClient::create()));
  ASSERT_TRUE(run.result);
  // Positive answers to pokes are counted for acks but are not put in the queue.
  EXPECT_TRUE(run.messages.empty());
  EXPECT_EQ(ship.acked_ids(), (std::vector<std::uint64_t>{19, 39}));
  EXPECT_THAT(logs.lines(), Contains("warning Failed to ack event 19: PUT failed: HTTP 500 - "));
}

TEST(ChannelWire, BrokenStreamsSendDisconnectedAndEndTheTask) {
  // `status`, `type` and `chunks` script the server's answer to the GET; `error` is what must
  // follow "SSE error: " in the log.
  struct Broken {
    const char* name;
    int status;
    std::string type;
    std::vector<std::string> chunks;
    std::string error;
  };
  const std::vector<Broken> cases = {
      {"not found", 404, "text/event-stream", {}, "unexpected status 404 Not Found"},
      {"wrong type", 200, "text/html", {"<html>"}, "unexpected content type \"text/html\""},
      {"cut mid-event",
       200,
       "text/event-stream",
       {frame(0, R"({"ok":"ok","id":1,"response":"poke"})"), "id: 1\ndata: {"},
       "stream ended inside a line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedShip ship;
    ship.get_status = c.status;
    ship.get_type = c.type;
    ship.chunks = c.chunks;
    LogCapture logs{kChannelTarget};
    auto run = run_stream(EyreChannel(ship.url(), HttpClient::create()));
    // A stream that breaks is still a success for start_sse: the loss is told through the queue as
    // Disconnected. An error is returned only when the stream could not be set up, as with the
    // unusable URL below.
    ASSERT_TRUE(run.result);
    // Exactly one message, also in the third case: its first event is a plain answer that is not
    // forwarded, and the half-received second one is dropped.
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0], SseMessage(message::Disconnected{}));
    EXPECT_THAT(logs.lines(), Contains("error SSE error: " + c.error));
    EXPECT_THAT(logs.lines(), Not(Contains("debug SSE stream ended")));
  }
}

TEST(ChannelWire, ReceiverGoneStopsTheTaskAtTheNextAgentResponse) {
  ScriptedShip ship;
  // The first event puts nothing in the queue, so the closed receiver goes unnoticed until the
  // second, which is the first that has to be sent.
  ship.chunks = {
      frame(0, R"({"ok":"ok","id":1,"response":"subscribe"})"),
      frame(1, R"({"json":)" + note_renamed(1).dump() + R"(,"id":1,"response":"diff"})")};
  ship.hold_open = true;  // only the receiver's absence can end this
  LogCapture logs{kChannelTarget};
  auto [tx, rx] = runtime::make_queue<SseMessage>(4);
  // Closed before the stream starts, so the very first attempt to send must fail.
  rx.close();
  EyreChannel channel(ship.url(), HttpClient::create());
  const auto start = Clock::now();
  // Runs on the test's own thread with an empty stop token, so no stop request can end it either.
  auto result = testing::start_sse(std::move(channel), std::move(tx), {});
  EXPECT_TRUE(result);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_THAT(logs.lines(), Contains("debug SSE receiver dropped, stopping"));
}

TEST(ChannelWire, UnusableUrlIsASetupErrorAndNothingIsSent) {
  auto [tx, rx] = runtime::make_queue<SseMessage>(4);
  LogCapture logs{kChannelTarget};
  auto result =
      testing::start_sse(EyreChannel("not a url", HttpClient::create()), std::move(tx), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ChannelError::Kind::SseSetup);
  EXPECT_THAT(result.error().display(),
              ::testing::StartsWith("SSE setup error: invalid URL not a url/~/channel/"));
  // The queue is closed and empty: the caller learns of a setup failure from the returned error
  // alone.
  EXPECT_EQ(testing::receive_within(rx).error(), runtime::QueueError::Closed)
      << "no Disconnected for a setup failure";
  EXPECT_THAT(logs.lines(), Not(Contains(HasSubstr("SSE stream started"))));
}

// Two channels with one id would share a path on the ship. The loop makes many channels within
// each millisecond, and the set drops repeated ids, so its size falls below 2000 on any clash.
TEST(ChannelIds, StayDistinctWhenMadeInTheSameMillisecond) {
  auto client = HttpClient::create();
  std::set<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    EyreChannel channel("http://127.0.0.1:1", client);
    EXPECT_TRUE(channel.channel_id().starts_with("tandrel-"));
    ids.insert(channel.channel_id());
  }
  EXPECT_EQ(ids.size(), 2000u);
}

// --- the simulated ship -------------------------------------------------------------

class ChannelShip : public ::testing::Test {
 protected:
  // Virtual so that a derived fixture can change the timings: SetUp() calls it before the ship is
  // made.
  virtual devship::Options options() const {
    devship::Options o;
    o.seed_file = tandrel::testing::sample_seed();
    o.timing.heartbeat = 100ms;
    return o;
  }

  // Starts a ship, logs in and looks up the ids that create_note() needs. `client` is local, but
  // its HTTP client is shared and kept in http_, so the channels made from it use the logged-in
  // session.
  void SetUp() override {
    ship_ = std::make_unique<devship::Ship>(options());
    UrbitClient client(ship_->url());
    auto login = client.login(ship_->code());
    ASSERT_TRUE(login) << login.error().display();
    http_ = client.client();
    for (const auto& entry : ship_->notebooks_json()) {
      if (entry.at("flagName") == "work") work_id_ = entry.at("notebook").at("id");
    }
    // The root folder is the one without a parent; create_note() puts its notes there.
    for (const auto& folder : ship_->folders_json("~zod/work")) {
      if (folder.at("parentFolderId").is_null()) root_id_ = folder.at("id");
    }
    ASSERT_NE(work_id_, 0u);
  }

  // A full notes-action for ~zod/work. It reads the ids found in SetUp(), so it is of use only
  // after that has run.
  Json create_note(const std::string& title) const {
    return {
        {"_flag", "~zod/work"},
        {"create-note",
         {{"bodyMd", "text"}, {"folderId", root_id_}, {"notebookId", work_id_}, {"title", title}}}};
  }

  std::unique_ptr<devship::Ship> ship_;
  std::shared_ptr<HttpClient> http_;
  // Zero stands for not found; SetUp() stops the test if it is still zero.
  std::uint64_t work_id_ = 0;
  std::uint64_t root_id_ = 0;
};

// A ship that clogs a subscription as soon as 25 facts are unacknowledged.
class ChannelQuickClog : public ChannelShip {
 protected:
  devship::Options options() const override {
    auto o = ChannelShip::options();
    // The threshold has to lie above the 20 messages between acks: at 25 a channel that
    // acknowledges in time never reaches it, while one that does not loses its subscription early
    // in the test below.
    o.timing.clog_threshold = 25;
    o.timing.clog_timeout = 0ms;
    return o;
  }
};

// Another user makes many changes; our stream delivers each as an update, in
// order. The subscription survives only because the channel acknowledges
// every 20 messages.
TEST_F(ChannelQuickClog, DeliversAnotherUsersChangesInOrderAndAcksKeepTheSubscriptionAlive) {
  EyreChannel channel(ship_->url(), http_);
  // Subscribed before the channel is moved into the task, as it cannot be used from here
  // afterwards.
  ASSERT_TRUE(channel.subscribe("~zod", "/v0/notes/~zod/work/stream"));
  auto [tx, rx] = runtime::make_queue<SseMessage>(256);
  runtime::Task task(
      [channel = std::move(channel), tx = std::move(tx)](std::stop_token stop) mutable {
        EXPECT_TRUE(testing::start_sse(std::move(channel), std::move(tx), stop));
      });

  // Turns both a time-out and a closed queue into an empty optional, so a clogged subscription
  // fails the assertion and does not block.
  auto next = [&rx]() -> std::optional<SseMessage> {
    auto got = testing::receive_within(rx, 5s);
    if (!got) return std::nullopt;
    return std::move(*got);
  };
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, SseMessage(message::AgentResponse{Snapshot{"~zod", "work"}}));

  devship::OtherUser other(ship_->url(), ship_->code());
  // More than twice the threshold of 25, so one ack is not enough: after an ack at the 20th
  // message, over 40 more would still pile up.
  constexpr int kNotes = 60;
  for (int i = 0; i < kNotes; ++i) {
    const std::string title = "note " + std::to_string(i);
    ASSERT_TRUE(other.poke(create_note(title)));
    // Each change is awaited before the next is made, so the order is checked note by note and a
    // failure names the title at which updates stopped.
    auto got = next();
    ASSERT_TRUE(got) << "no update for " << title << " (subscription clogged?)";
    auto* response = std::get_if<message::AgentResponse>(&*got);
    ASSERT_TRUE(response);
    auto* update = std::get_if<Update>(&response->response);
    ASSERT_TRUE(update);
    auto* created = std::get_if<event::NoteCreated>(&update->update);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->note.title, title);
    EXPECT_EQ(created->notebookId, work_id_);
  }
}

TEST_F(ChannelShip, AbortingTheTaskStopsAnOpenStreamPromptly) {
  EyreChannel channel(ship_->url(), http_);
  ASSERT_TRUE(channel.subscribe("~zod", "/v0/notes/~zod/work/stream"));
  auto [tx, rx] = runtime::make_queue<SseMessage>(256);
  std::atomic<bool> returned = false;
  runtime::Task task(
      [&, channel = std::move(channel), tx = std::move(tx)](std::stop_token stop) mutable {
        EXPECT_TRUE(testing::start_sse(std::move(channel), std::move(tx), stop));
        returned = true;
      });
  ASSERT_TRUE(testing::receive_within(rx)) << "the snapshot";
  // The snapshot may arrive before the ship counts the stream as attached, so this polls for up to
  // half a second. Aborting must meet an open stream, or the timing below would prove nothing.
  for (int i = 0; i < 50 && ship_->attached_streams() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ship_->attached_streams(), 1u);

  const auto start = Clock::now();
  task.stop_and_join();
  EXPECT_LT(Clock::now() - start, 1s) << "the stream would otherwise run on with heartbeats";
  // Read after the join, so it shows that start_sse itself returned and that its result was
  // checked.
  EXPECT_TRUE(returned);
  EXPECT_EQ(testing::receive_within(rx).error(), runtime::QueueError::Closed)
      << "an abort sends no Disconnected";
}

TEST_F(ChannelShip, StreamCutByTheShipIsReportedAsDisconnected) {
  EyreChannel channel(ship_->url(), http_);
  ASSERT_TRUE(channel.subscribe("~zod", "/v0/notes/~zod/work/stream"));
  auto [tx, rx] = runtime::make_queue<SseMessage>(256);
  runtime::Task task(
      [channel = std::move(channel), tx = std::move(tx)](std::stop_token stop) mutable {
        (void)testing::start_sse(std::move(channel), std::move(tx), stop);
      });
  // Waiting for the snapshot makes sure there is a live stream for drop_streams() to cut.
  ASSERT_TRUE(testing::receive_within(rx)) << "the snapshot";
  ship_->drop_streams();
  auto got = testing::receive_within(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, SseMessage(message::Disconnected{}));
  // Disconnected is the last message: the stream is not opened again at this level, and the queue
  // closes after it.
  EXPECT_EQ(testing::receive_within(rx).error(), runtime::QueueError::Closed);
}

TEST_F(ChannelShip, SubscribeLogsAndDeleteRemovesTheChannelFromTheShip) {
  LogCapture logs{kChannelTarget};
  EyreChannel channel(ship_->url(), http_);
  ASSERT_EQ(channel.subscribe("~zod", "/v0/notes/~zod/work/stream").value(), 1u);
  EXPECT_THAT(logs.lines(), Contains("debug Subscribed to /v0/notes/~zod/work/stream (sub_id=1)"));
  // The ship knows the channel from its first PUT, here the subscription; without it the check
  // after delete_channel() would pass for nothing.
  EXPECT_THAT(ship_->channels(), Contains(channel.channel_id()));
  channel.delete_channel();
  EXPECT_THAT(ship_->channels(), Not(Contains(channel.channel_id())));
}

TEST_F(ChannelShip, PokeAndWaitReportsTheAgentsAnswer) {
  LogCapture logs{kChannelTarget};
  EyreChannel channel(ship_->url(), http_);
  auto ok = channel.poke_and_wait("~zod", "notes-action", create_note("fine"), 5s);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok, 1u);
  EXPECT_THAT(logs.lines(), Contains("debug Poked ~zod mark=notes-action (msg_id=1)"));

  // The agent's own refusal: a note that does not exist.
  Json missing = {{"_flag", "~zod/work"},
                  {"delete-note", {{"noteId", 999999}, {"notebookId", work_id_}}}};
  // The PUT itself succeeds; the refusal arrives later on the event stream, and poke_and_wait()
  // turns it into PokeRefused.
  auto refused = channel.poke_and_wait("~zod", "notes-action", missing, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ChannelError::Kind::PokeRefused);
  EXPECT_THAT(refused.error().display(), HasSubstr("unknown note 999999"));

  // Affects one poke only, so the wait after it goes through to the agent again.
  ship_->nack_next_poke("scripted refusal");
  refused = channel.poke_and_wait("~zod", "notes-action", create_note("never"), 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ChannelError::poke_refused("scripted refusal"));

  // Answers already read were acknowledged, so a later wait still finds its own.
  ok = channel.poke_and_wait("~zod", "notes-action", create_note("again"), 5s);
  ASSERT_TRUE(ok) << ok.error().display();
  // If the poke took id n, the ack for its answer took n + 1 and next_id() is n + 2.
  EXPECT_EQ(*ok, channel.next_id() - 2) << "poke id, then the ack's id";
  EXPECT_EQ(ship_->queued_events(channel.channel_id()), 0u) << "everything read was acknowledged";
}

TEST_F(ChannelShip, PokeAndWaitGivesUpAfterItsTimeOut) {
  EyreChannel channel(ship_->url(), http_);
  // Four times the wait allowed below, so the answer cannot come in time.
  ship_->delay_responses(800ms);
  const auto start = Clock::now();
  auto result = channel.poke_and_wait("~zod", "notes-action", create_note("slow"), 200ms);
  ASSERT_FALSE(result);
  // The error names the id of the poke that went unanswered, 1 as the first on this channel.
  EXPECT_EQ(result.error(), ChannelError::no_answer(1));
  EXPECT_EQ(result.error().display(), "No answer to poke 1");
  EXPECT_LT(Clock::now() - start, 3s);
}

// Titles of the notes the agent holds in ~zod/work.
std::set<std::string> titles(devship::Ship& ship) {
  std::set<std::string> out;
  for (const auto& n : ship.notes_json("~zod/work")) out.insert(n.at("title").get<std::string>());
  return out;
}

TEST_F(ChannelShip, PokeChannelAnswersManyPokesOnOneStream) {
  PokeChannel channel(EyreChannel(ship_->url(), http_));
  // More answers than one acknowledgement covers, a refusal among them.
  for (int i = 0; i < 45; ++i) {
    // An extra poke, not a replacement: note 30 is still created after the refusal, which shows
    // that a nack leaves the stream fit for use.
    if (i == 30) {
      ship_->nack_next_poke("scripted refusal");
      auto refused = channel.poke_and_wait("~zod", "notes-action", create_note("never"), 5s);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), ChannelError::poke_refused("scripted refusal"));
    }
    auto ok =
        channel.poke_and_wait("~zod", "notes-action", create_note("n" + std::to_string(i)), 5s);
    ASSERT_TRUE(ok) << i << ": " << ok.error().display();
  }
  // The point of PokeChannel: 46 answers, the refusal among them, all read from a single stream.
  EXPECT_EQ(channel.streams_opened(), 1u);
  EXPECT_EQ(ship_->attached_streams(), 1u);
  const auto all = titles(*ship_);
  EXPECT_TRUE(all.contains("n0") && all.contains("n44"));
  EXPECT_FALSE(all.contains("never"));
  // Acknowledged as read: what waits for an ack is fewer than one batch.
  EXPECT_LT(ship_->queued_events(channel.channel_id()).value(), std::size_t{kAckEvery});
}

TEST_F(ChannelShip, PokeChannelReopensALostStream) {
  PokeChannel channel(EyreChannel(ship_->url(), http_), {.reopen_first = 20ms});
  ASSERT_TRUE(channel.poke_and_wait("~zod", "notes-action", create_note("first"), 5s));
  // `cause` breaks the connection in one particular way; `name` also serves as the title of the
  // note poked afterwards.
  struct Loss {
    std::string name;
    std::function<void()> cause;
  };
  const std::vector<Loss> losses = {
      {"cut by the ship", [&] { ship_->drop_streams(); }},
      {"ship restarted", [&] { ship_->restart(); }},
      // The next PUT makes the channel again; only then can a stream open.
      {"channel reaped", [&] { ASSERT_TRUE(ship_->reap_channel(channel.channel_id())); }},
  };
  std::uint64_t opened = channel.streams_opened();
  for (const auto& loss : losses) {
    loss.cause();
    // The caller does nothing to recover: the poke after each loss has to succeed on the same
    // PokeChannel.
    auto ok = channel.poke_and_wait("~zod", "notes-action", create_note(loss.name), 5s);
    ASSERT_TRUE(ok) << loss.name << ": " << ok.error().display();
    // Compared with the count after the previous loss and not with a fixed number, as one recovery
    // may take more than one attempt.
    EXPECT_GT(channel.streams_opened(), opened) << loss.name;
    opened = channel.streams_opened();
  }
  EXPECT_TRUE(titles(*ship_).contains("channel reaped"));
}

TEST_F(ChannelShip, PokeChannelGivesUpOnASilentShipAndRecovers) {
  PokeChannel channel(EyreChannel(ship_->url(), http_), {.reopen_first = 20ms});
  ASSERT_TRUE(channel.poke_and_wait("~zod", "notes-action", create_note("warm"), 5s));
  // The figures are spaced to tell the cases apart: the poke may wait 200 ms, the check allows one
  // second, and the ship wakes only after 1.5 seconds.
  ship_->delay_responses(1500ms);
  const auto start = Clock::now();
  auto silent = channel.poke_and_wait("~zod", "notes-action", create_note("slow"), 200ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, ChannelError::Kind::NoAnswer);
  EXPECT_LT(Clock::now() - start, 1s) << "the PUT is cut at the deadline, not when the ship wakes";
  ship_->delay_responses(0ms);
  // Uses the same channel on purpose: an unanswered poke must not spoil it for the next one.
  auto ok = channel.poke_and_wait("~zod", "notes-action", create_note("after"), 5s);
  ASSERT_TRUE(ok) << ok.error().display();
}

// Our session ends while a poke's PUT waits on a slow ship: the poke gives
// up at once as SessionGone, not at its deadline, and the next one on this
// channel is not even sent.
TEST_F(ChannelShip, PokeChannelGivesUpWhenTheSessionEnds) {
  PokeChannel channel(EyreChannel(ship_->url(), http_));
  ASSERT_TRUE(channel.poke_and_wait("~zod", "notes-action", create_note("warm"), 5s));
  // Slow enough that the poke below cannot finish by itself, even at its 10 second deadline; only
  // the end of the session can cut it short.
  ship_->pace(devship::Pace{std::chrono::seconds(30), {}});
  // Waits first so that the poke's PUT is already under way when the session ends. The request
  // after that shares http_ with the channel, which is how the news reaches the waiting poke.
  std::jthread ender([&] {
    std::this_thread::sleep_for(200ms);
    ship_->expire_sessions();
    // Any request of ours that meets the end tells the client.
    (void)UrbitClient::from_existing(ship_->url(), http_).logged_in();
  });
  auto cut = channel.poke_and_wait("~zod", "notes-action", create_note("slow"), 10s);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ChannelError::Kind::SessionGone);
  // Back to full speed before the second poke, so that had it been sent, the ship would have
  // handled it and the count below would have moved.
  ship_->pace(devship::Pace{});
  const auto pokes = ship_->pokes_handled();
  auto next = channel.poke_and_wait("~zod", "notes-action", create_note("next"), 5s);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, ChannelError::Kind::SessionGone);
  EXPECT_EQ(ship_->pokes_handled(), pokes);
}

TEST_F(ChannelShip, PokeChannelStopsWaitingWhenAsked) {
  PokeChannel channel(EyreChannel(ship_->url(), http_));
  ASSERT_TRUE(channel.poke_and_wait("~zod", "notes-action", create_note("warm"), 5s));
  ship_->delay_responses(3s);
  std::stop_source stop;
  // The delay lets the poke start waiting first, so the stop has to interrupt a transfer in
  // progress.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  auto result =
      channel.poke_and_wait("~zod", "notes-action", create_note("stopped"), 10s, stop.get_token());
  ASSERT_FALSE(result);
  // Being asked to stop is reported as an aborted transfer and not as NoAnswer, so a caller can
  // tell it from a ship that stayed silent.
  EXPECT_EQ(result.error(), ChannelError::transport("transfer aborted"));
  // Less than both the ship's 3 second delay and the 10 second deadline, so only the stop can have
  // ended the wait.
  EXPECT_LT(Clock::now() - start, 2s);
  ship_->delay_responses(0ms);
}

// A repeated warning names the ship's status, not the page a proxy sent.
TEST(ChannelErrorText, AFailedPutIsToldWithoutItsBody) {
  const auto failed = ChannelError::put_failed(502, "<html><h1>502 Bad Gateway</h1></html>");
  // The reason phrase follows from the status number and takes the place of the body; display()
  // keeps the body.
  EXPECT_EQ(failed.display_without_body(), "PUT failed: HTTP 502 Bad Gateway");
  EXPECT_EQ(failed.display(), "PUT failed: HTTP 502 - <html><h1>502 Bad Gateway</h1></html>");
  // An error without a body reads the same in both forms.
  EXPECT_EQ(ChannelError::no_answer(7).display_without_body(), "No answer to poke 7");
}

}  // namespace
}  // namespace tandrel::urbit
