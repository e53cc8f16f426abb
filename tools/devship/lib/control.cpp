/*
 * Maps the last part of a POST path to a function that changes the shared Core, so faults can be
 * set off from a script. control_request looks the name up in the table from switches(), checks
 * the caller and the method, then runs the entry. An entry returns nothing when it is done, or a
 * text saying what is wrong, which goes out with a 400. Entries run under the core.m the caller
 * already holds and must not lock it again. Parameters are checked before anything is stored, so a
 * request refused for them leaves earlier settings in place.
 */
#include "control.hpp"

#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include "refusal.hpp"
#include "reply.hpp"

namespace devship {
namespace {

// A switch either runs (none) or says what is wrong with its parameters.
using Switch = std::function<std::optional<std::string>(Core&, const httplib::Request&)>;

// A decimal query parameter within [lo, hi].
std::optional<long> number_param(const httplib::Request& req, const char* name, long lo, long hi) {
  // A missing parameter and a bad one both give none here, so callers with an optional parameter
  // test has_param first and supply the default themselves.
  if (!req.has_param(name)) return std::nullopt;
  auto v = req.get_param_value(name);
  long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use, so the end check is what turns down
  // "12ms" (it stops at the m); an empty value or one too big for long sets ec.
  if (ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi) return std::nullopt;
  return n;
}

// A switch that only flips something.
Switch plain(std::function<void(Core&)> f) {
  return [f = std::move(f)](Core& core, const httplib::Request&) -> std::optional<std::string> {
    f(core);
    return std::nullopt;
  };
}

// A switch taking a status (0 ends it): fail-scries, fail-puts.
Switch status_switch(int FaultState::*field) {
  return [field](Core& core, const httplib::Request& req) -> std::optional<std::string> {
    auto status = number_param(req, "status", 0, 599);
    // The range check lets 1 to 99 through, so they are turned down here: 42 gets the usage text,
    // while 0 and 404 are stored.
    if (!status || (*status != 0 && *status < 100)) return "needs ?status=N (100-599, 0: off)";
    core.faults.*field = static_cast<int>(*status);
    return std::nullopt;
  };
}

// expire-sessions-at?on=KIND[&skip=N]
std::optional<std::string> expire_at_switch(Core& core, const httplib::Request& req) {
  static const std::map<std::string, RequestKind, std::less<>> kinds = {
      {"name", RequestKind::Name},
      {"scry", RequestKind::Scry},
      {"subscribe", RequestKind::Subscribe},
      {"poke", RequestKind::Poke},
      {"ack", RequestKind::Ack},
      {"stream", RequestKind::Stream}};
  constexpr const char* usage = "needs ?on=name|scry|subscribe|poke|ack|stream (&skip=N)";
  auto kind = req.has_param("on") ? kinds.find(req.get_param_value("on")) : kinds.end();
  if (kind == kinds.end()) return usage;
  // Left out, skip counts as 0; given but malformed, it is none and refuses the request rather
  // than falling back to 0. With skip=2, two requests of the kind pass and the third ends the
  // sessions.
  auto skip = req.has_param("skip") ? number_param(req, "skip", 0, 1'000'000) : 0L;
  if (!skip) return usage;
  core.faults.expire_at = kind->second;
  core.faults.expire_skip = static_cast<std::size_t>(*skip);
  return std::nullopt;
}

// hostile-answer?path=P&kind=endless|drip|endless-note|off[&ms=N]
std::optional<std::string> hostile_switch(Core& core, const httplib::Request& req) {
  // An empty value marks off as a known kind, which keeps it apart from an unknown word, for which
  // find gives end().
  static const std::map<std::string, std::optional<Hostile::Kind>, std::less<>> kinds = {
      {"endless", Hostile::Kind::Endless},
      {"drip", Hostile::Kind::Drip},
      {"endless-note", Hostile::Kind::EndlessNote},
      {"off", std::nullopt}};
  constexpr const char* usage =
      "needs ?path=/P&kind=endless|drip|endless-note|off (&ms=N between a drip's bytes)";
  const auto kind = req.has_param("kind") ? kinds.find(req.get_param_value("kind")) : kinds.end();
  if (kind == kinds.end() || !req.has_param("path") ||
      !req.get_param_value("path").starts_with('/'))
    return usage;
  const std::string path = req.get_param_value("path");
  if (!kind->second) {
    core.faults.hostile.erase(path);
    return std::nullopt;
  }
  auto ms = req.has_param("ms") ? number_param(req, "ms", 1, 3'600'000) : 1000L;
  if (!ms) return usage;
  core.faults.hostile[path] = Hostile{*kind->second, std::chrono::milliseconds(*ms)};
  return std::nullopt;
}

const std::map<std::string, Switch, std::less<>>& switches() {
  static const std::map<std::string, Switch, std::less<>> table = {
      {"drop-streams", plain([](Core& c) { c.cut_streams(); })},
      {"expire-sessions", plain([](Core& c) { c.expire_sessions(); })},
      {"expire-sessions-at", expire_at_switch},
      {"reap-channels", plain([](Core& c) { c.reap_all(); })},
      {"stall-streams", plain([](Core& c) { c.faults.stall = true; })},
      {"unstall-streams", plain([](Core& c) { c.faults.stall = false; })},
      {"restart",
       [](Core& c, const httplib::Request& req) -> std::optional<std::string> {
         c.restart(req.remote_port);  // the caller still gets its answer
         return std::nullopt;
       }},
      {"kick-subscriptions",
       [](Core& c, const httplib::Request& req) -> std::optional<std::string> {
         c.kick(req.has_param("flag") ? std::optional(req.get_param_value("flag")) : std::nullopt);
         return std::nullopt;
       }},
      {"nack-next-poke",
       [](Core& c, const httplib::Request& req) -> std::optional<std::string> {
         // The body, taken as it is, becomes the refusal; a repeat before the next poke sets the
         // count to 1 again instead of adding up.
         c.faults.nack_next = req.body.empty() ? refusal_trace("nack-next-poke") : req.body;
         c.faults.nack_left = 1;
         return std::nullopt;
       }},
      {"lose-next-poke-answer", plain([](Core& c) { c.faults.lose_next_answer = true; })},
      {"delay",
       [](Core& c, const httplib::Request& req) -> std::optional<std::string> {
         auto ms = number_param(req, "ms", 0, 3'600'000);
         if (!ms) return "needs ?ms=N (0: off)";
         c.faults.delay = std::chrono::milliseconds(*ms);
         return std::nullopt;
       }},
      {"pace",
       [](Core& c, const httplib::Request& req) -> std::optional<std::string> {
         // Either may be left out (0); both 0 make the ship perfect again.
         constexpr const char* usage = "needs ?action_ms=N and/or &kb_us=M (0 0: off)";
         // Pace is replaced as a whole, so action_ms=50 alone also sets kb_us to 0 rather than
         // keeping its last value. At least one must be given, or a bare request would switch
         // pacing off.
         if (!req.has_param("action_ms") && !req.has_param("kb_us")) return usage;
         auto ms = req.has_param("action_ms") ? number_param(req, "action_ms", 0, 3'600'000) : 0L;
         auto us = req.has_param("kb_us") ? number_param(req, "kb_us", 0, 3'600'000'000) : 0L;
         if (!ms || !us) return usage;
         c.worker.pace = Pace{std::chrono::milliseconds(*ms), std::chrono::microseconds(*us)};
         return std::nullopt;
       }},
      {"remote-latency",
       [](Core& c, const httplib::Request& req) -> std::optional<std::string> {
         auto ms = number_param(req, "ms", 0, 3'600'000);
         if (!ms) return "needs ?ms=N (0: at once)";
         c.remote.latency = std::chrono::milliseconds(*ms);
         return std::nullopt;
       }},
      {"remote-offline", plain([](Core& c) { c.remote.offline = true; })},
      {"remote-online", plain([](Core& c) {
         c.remote.offline = false;
         c.cv.notify_all();  // the courier delivers what waited
       })},
      {"act",
       [](Core& c, const httplib::Request& req) -> std::optional<std::string> {
         // Another user's change from outside (demonstrations, scripts).
         auto action = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
         // With exceptions off, a parse failure comes back as a discarded value; an empty body
         // ends up here too.
         if (action.is_discarded() || !action.is_object()) {
           return "needs a notes-action as a JSON object in the body";
         }
         const std::string actor =
             req.has_param("actor") ? req.get_param_value("actor") : c.opt.ship;
         if (auto done = c.act(action, actor, SteadyClock::now()); !done) return done.error();
         return std::nullopt;
       }},
      {"hostile-answer", hostile_switch},
      {"deep-event",
       [](Core& c, const httplib::Request& req) -> std::optional<std::string> {
         // Each level costs two brackets, so the upper bound makes a message of about 20 MB for
         // each channel with a subscription.
         auto depth = req.has_param("depth") ? number_param(req, "depth", 1, 10'000'000) : 65'000L;
         if (!depth) return "needs ?depth=N (1-10000000; default 65000)";
         c.send_deep_event(static_cast<std::size_t>(*depth));
         return std::nullopt;
       }},
      {"fail-scries", status_switch(&FaultState::scry_status)},
      {"fail-puts", status_switch(&FaultState::put_status)},
  };
  return table;
}

// Compares text, so it needs the numeric address. The last form is an IPv4 loopback peer as a
// dual-stack IPv6 socket reports it.
bool is_loopback(const std::string& addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

}  // namespace

// The path must start with kControlPrefix, as its length is cut off unchecked; a shorter path
// would make substr throw. The prefix alone leaves an empty name and gets a 404.
void control_request(Core& core, const httplib::Request& req, httplib::Response& res) {
  auto name = std::string_view(req.path).substr(kControlPrefix.size());
  auto it = switches().find(name);
  // The name is tested first, so an unknown switch is a 404 wherever the caller is; a known one
  // gives a remote caller 403 before the method matters.
  if (it == switches().end()) return error_reply(res, req, 404, "Not Found");
  if (!is_loopback(req.remote_addr)) return error_reply(res, req, 403, "Forbidden");
  if (req.method != "POST") return error_reply(res, req, 405, "Method Not Allowed");
  if (auto problem = it->second(core, req))
    return error_reply(res, req, 400, "Bad Request", *problem);
  res.status = 204;
}

}  // namespace devship
