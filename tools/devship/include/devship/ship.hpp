// The simulated ship: an HTTP server that speaks a ship's web interface (login,
// cookies, /~/name, /~/host, scry, channels with pokes, subscriptions, acks and
// the event stream) and runs a `notes` agent holding notebooks, folders and notes.
//
// It is strict on purpose: whatever a real ship refuses, it refuses the same way,
// so a client tested here also works against a real ship. Every knob that tests
// need (timings, faults) is an option or a run-time call, never a code edit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "devship/pace.hpp"

namespace devship {

// Which generation of the ship's web interface to imitate. They differ in the
// login reply (E23: 204, E25: 200 with the token), what a stale cookie gets
// (E23: a silent guest session, E25: 401 "bad session auth"), cookie lifetime,
// and unsupported channel methods (E23: never answered, E25: 405).
enum class Era { E23, E25 };

// An answer a broken or hostile ship gives for one path: a body that never
// ends, a byte at a time for ever, or a notes answer whose one note never ends.
struct Hostile {
  enum class Kind { Endless, Drip, EndlessNote };
  Kind kind = Kind::Endless;
  std::chrono::milliseconds pace{1000};  // Drip: between two bytes
};

// A kind of request the program makes, for faults aimed at one moment.
enum class RequestKind {
  Name,       // GET /~/name
  Scry,       // any scry
  Subscribe,  // a channel PUT carrying a subscription
  Poke,       // a channel PUT carrying a poke to the notes agent
  Ack,        // a channel PUT carrying an acknowledgement
  Stream,     // a channel GET (attaching the event stream)
};

// Timings of the live half. Real-ship values by default; tests shrink them.
struct Timing {
  std::chrono::milliseconds heartbeat{std::chrono::seconds(20)};     // ":\n" period on a stream
  std::chrono::milliseconds clog_timeout{std::chrono::seconds(30)};  // since the last ack
  std::size_t clog_threshold = 50;                         // unacked facts on one subscription
  std::chrono::milliseconds reap{std::chrono::hours(12)};  // channel without a stream
};

// Faults switched on at start. Each has a run-time switch on Ship as well.
struct Faults {
  int scry_status = 0;  // every scry answers this status (0: off)
  int put_status = 0;   // every channel PUT/POST answers this status, running nothing (0: off)
  std::chrono::milliseconds delay{0};  // added before every response
  bool stall = false;                  // attached streams get no heartbeats
  std::size_t drop_stream_after =
      0;  // each stream is cut after sending this many events (0: never)
};

struct Options {
  std::string ship = "~zod";
  std::string code = "lidlut-tabwed-pillex-ridrup";  // access code
  Era era = Era::E25;
  std::string bind = "127.0.0.1";
  int port = 0;              // 0: an ephemeral port
  std::string seed_file;     // JSON fixture; empty: no notebooks (unless generate)
  std::size_t generate = 0;  // generate this many notes over folders (benchmarks)
  bool large_ids = false;    // generated/seeded ids start above 2^53
  Timing timing;
  Faults faults;
  // POST /~/devship/{switch} from loopback callers flips the faults (see the
  // README); off, those paths are unknown like any other.
  bool control = false;
  // The agent's data lives in this file across restarts of the program (it
  // wins over seed_file and generate once it exists). Empty: in memory only.
  std::string state_file;
  // Non-empty: every fact carries "mark" with this value, as facts of a mark
  // other than plain JSON do on a real ship.
  std::string fact_mark;
  // The agent's cost per action and per KB, charged one piece of work at a
  // time (see pace.hpp). Default: a perfect ship, no cost.
  Pace pace;
  // How long an action on a notebook hosted by another ship (the sample's
  // ~nec/shared) takes to come back as an event and show in scries. 0: at
  // once, as in the same poke (the library's default, so tests stay fast;
  // the program's default is 300 ms).
  std::chrono::milliseconds remote_latency{0};
};

// One turn of the agent's worker, from getting it to handing it on.
struct WorkSpan {
  std::chrono::steady_clock::time_point start, end;
};

class Ship {
 public:
  // Listening when it returns; throws std::runtime_error on failure (bad seed
  // or state file, port in use: "port N on ADDR is already in use").
  explicit Ship(Options options);
  // Stops promptly even with streams attached, and joins every thread.
  ~Ship();
  Ship(const Ship&) = delete;
  Ship& operator=(const Ship&) = delete;

  int port() const;
  std::string url() const;   // "http://127.0.0.1:PORT"
  std::string name() const;  // "~zod"
  std::string code() const;

  // --- sessions ---------------------------------------------------------------
  void expire_sessions();  // every session token becomes unknown
  // Every session ends the moment a request of this kind arrives, after
  // `skip` of them went through: that request is answered as a stale
  // session is. Once only; set again for another.
  void expire_sessions_at(RequestKind kind, std::size_t skip = 0);
  // A new access code: every owner session ends and the channels they opened go.
  void change_code(std::string code);

  // --- request faults ----------------------------------------------------------
  void fail_scries(int status);  // every scry answers `status` (0: off)
  void fail_puts(int status);    // every channel PUT/POST answers `status` (0: off)
  void delay_responses(std::chrono::milliseconds delay);  // 0: off
  // Answer METHOD PATH (exact path, no query) with this response until cleared;
  // the session/cookie rules still apply first.
  void override_response(std::string method, std::string path, int status, std::string content_type,
                         std::string body);
  void clear_overrides();
  // Answer PATH (exact, any method, after the session rules) as `hostile`
  // says until cleared; none clears it.
  void hostile_answer(std::string path, std::optional<Hostile> hostile);
  // Every channel with a subscription gets a message nested `depth` arrays deep.
  void send_deep_event(std::size_t depth);

  // --- stream faults -----------------------------------------------------------
  void drop_streams();  // cut every attached stream now; channels and queues stay
  void drop_streams_after(std::size_t events);  // cut each stream after N more events (0: off)
  void stall_streams(bool on);                  // no heartbeats while on
  // The next poke to the notes agent over any channel is refused with this text
  // as it is (act() below is not affected). The agent's own refusals carry a
  // multi-line trace whose first line is the cause.
  void nack_next_poke(std::string err);
  // The same for the next `count` pokes (0: none).
  void nack_pokes(std::size_t count, std::string err);
  // The next poke to the notes agent is carried out but never answered, as
  // when the connection breaks at the wrong moment.
  void lose_next_poke_answer();
  // Reap a channel now, as its timer would (false: no such channel).
  bool reap_channel(const std::string& uid);
  // Kick every subscription to this notebook's stream (each gets a "quit").
  void kick_subscriptions(const std::string& flag);
  // As the ship's restart: every open connection (streams, requests in
  // flight) is cut; sessions, channels with their queues and data stay.
  void restart();

  // --- a slow ship, notebooks far away ------------------------------------------
  // Every later piece of agent work (poke, subscription, scry, act(), a host's
  // change arriving) costs this; a Pace{} makes the ship perfect again.
  void pace(Pace pace);
  Pace pace() const;
  // Actions on notebooks hosted elsewhere come back after this long (those
  // already on their way keep their time).
  void remote_latency(std::chrono::milliseconds latency);
  // While offline, pokes on notebooks hosted elsewhere are refused ("host ~nec
  // is unreachable" in a trace); actions already on their way wait for the
  // host to be back and then arrive in order.
  void remote_offline(bool offline);

  // --- the agent -----------------------------------------------------------------
  // Run a notes-action (`{"_flag": "~zod/name", "<action>": {...}}`) without
  // HTTP, made by `actor` (empty: the ship itself; e.g. "~nec" for a member
  // editing a shared notebook). Subscribers get the resulting events.
  // Error: the nack text. Besides the seven actions the product sends, the
  // agent knows move-note {noteId, notebookId, folderId}, move-folder
  // {folderId, notebookId, parentFolderId}, rename-notebook {notebookId,
  // title}, create-notebook {title} (the new notebook's flag in "_flag"),
  // join and leave {notebookId, who}.
  // It takes its turn at the worker like any work, but is never delayed by
  // the remote latency: it is the host's own change, or ours, as it lands.
  std::expected<void, std::string> act(const nlohmann::json& action, const std::string& actor = "");
  // The three scry answers, as the agent would give them (404 cases: null).
  nlohmann::json notebooks_json() const;
  nlohmann::json folders_json(const std::string& flag) const;
  nlohmann::json notes_json(const std::string& flag) const;

  // --- introspection for tests -------------------------------------------------
  std::vector<std::string> channels() const;  // uids of live channels
  std::size_t attached_streams() const;       // event streams currently open
  std::size_t pokes_handled() const;          // notes pokes run (acked or nacked)
  // Events waiting for an ack on a channel (none: no such channel).
  std::optional<std::size_t> queued_events(const std::string& uid) const;
  // When a switch last ended every session (expire_sessions, at once or
  // aimed at a request); none yet: nothing.
  std::optional<std::chrono::steady_clock::time_point> sessions_expired_at() const;
  // Actions on their way to another host and back.
  std::size_t remote_in_flight() const;
  // The worker's last turns (at most 256), oldest first: under a pace they
  // never overlap and each lasts at least its cost.
  std::vector<WorkSpan> agent_work() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Another person using the same ship from their own client: logs in over HTTP
// with the access code and pokes the notes agent over its own channel, so tests
// change the ship the way a user would.
class OtherUser {
 public:
  // Throws std::runtime_error when the login fails.
  OtherUser(std::string url, std::string code, std::string ship = "~zod");
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // Poke the notes agent with a notes-action and wait for its answer on the
  // channel's stream. Error: the nack text, or a description of the HTTP failure.
  std::expected<void, std::string> poke(
      const nlohmann::json& action, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devship
