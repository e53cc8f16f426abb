#include "requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "channel_http.hpp"
#include "control.hpp"
#include "credentials.hpp"
#include "login.hpp"
#include "reply.hpp"
#include "worker.hpp"

namespace devship {
namespace {

void scry(Core& core, const httplib::Request& req, httplib::Response& res, const Session& session,
          std::unique_lock<std::mutex>& lock) {
  if (req.method != "GET")
    return error_reply(res, req, 405, "Method Not Allowed", "may only GET scries");
  std::string_view rest =
      std::string_view(req.path).substr(std::min<std::size_t>(req.path.size(), 8));
  auto slash = rest.find('/');
  std::string_view app = rest.substr(0, slash);
  if (app.empty())
    return error_reply(res, req, 400, "Bad Request", "scry path must start with app name");
  if (!session.owner) return error_reply(res, req, 403, "Forbidden");
  if (core.faults.scry_status != 0)
    return error_reply(res, req, core.faults.scry_status, "Internal Server Error", "failed scry");
  std::string_view sub = slash == std::string_view::npos ? "" : rest.substr(slash);
  // The answer is read and paid for in one turn of the worker: a large scry
  // holds up every poke behind it, and no poke slips in between.
  Turn turn(core, lock, Turn::Mode::Cut);
  if (!turn.ok()) {
    res.status = 503;  // cut by a restart: the client never reads this
    return;
  }
  std::optional<Json> answer;
  if (app == "notes" && sub.ends_with(".json"))
    answer = core.agent.scry(sub.substr(0, sub.size() - 5));
  std::string body = answer ? answer->dump() : "";
  if (!turn.charge(1, body.size())) {
    res.status = 503;
    return;
  }
  if (!answer) return error_reply(res, req, 404, "Not Found", "no scry result");
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

void route(Core& core, const httplib::Request& req, httplib::Response& res, std::string& token,
           std::unique_lock<std::mutex>& lock) {
  const std::string& path = req.path;
  const Session& session = core.sessions.at(token);
  if (path == "/~/login") return login_request(core, req, res, token);
  if (path == "/~/logout") return logout_request(core, req, res, token);
  if (path == "/~/host") {
    res.status = 200;
    res.set_content(core.opt.ship, "text/plain");
    return;
  }
  if (path == "/~/name") {
    if (req.method != "GET")
      return error_reply(res, req, 405, "Method Not Allowed", "may only GET name");
    res.status = 200;
    res.set_content(session.identity, "text/plain");
    return;
  }
  if (path == "/~/scry" || path.starts_with("/~/scry/")) return scry(core, req, res, session, lock);
  if (path == "/~/channel" || path.starts_with("/~/channel/"))
    return channel_request(core, req, res, token, lock);
  error_reply(res, req, 404, "Not Found");
}

// What kind of request this is, as far as a fault aimed at one moment asks.
std::optional<RequestKind> kind_of(const httplib::Request& req) {
  const std::string& path = req.path;
  if (path == "/~/name") return RequestKind::Name;
  if (path.starts_with("/~/scry/")) return RequestKind::Scry;
  if (!path.starts_with("/~/channel/")) return std::nullopt;
  if (req.method == "GET") return RequestKind::Stream;
  auto actions = parse_actions(req.body);
  if (!actions) return std::nullopt;
  for (const auto& a : *actions) {
    if (a.kind == ChannelAction::Kind::Subscribe) return RequestKind::Subscribe;
    if (a.kind == ChannelAction::Kind::Poke && a.app == "notes") return RequestKind::Poke;
    if (a.kind == ChannelAction::Kind::Ack) return RequestKind::Ack;
  }
  return std::nullopt;
}

// Ends every session when the request is the one a fault aims at.
void expire_if_aimed(Core& core, const httplib::Request& req) {
  auto& faults = core.faults;
  if (!faults.expire_at || kind_of(req) != faults.expire_at) return;
  if (faults.expire_skip > 0) {
    --faults.expire_skip;
    return;
  }
  faults.expire_at.reset();
  core.expire_sessions();
}

// The session the request runs under: its own live one, or a new guest
// session. None when the request is already answered (a stale token on newer
// ships gets 401).
std::optional<std::string> session_for(Core& core, const httplib::Request& req,
                                       httplib::Response& res) {
  auto now = SteadyClock::now();
  if (auto t = request_token(req, core.opt.era, core.sessions.cookie_name())) {
    if (core.sessions.live(*t, now)) return *t;
    if (core.opt.era == Era::E25) {
      core.sessions.erase(*t);
      res.status = 401;
      res.body = "bad session auth";
      res.set_header("Set-Cookie", core.sessions.expired_cookie(*t));
      return std::nullopt;
    }
  }
  return core.sessions.open(false, now);  // guests get an identity of their own
}

// A body that never ends as `hostile` says. Each piece is written outside
// the ship's lock; a client that hangs up ends it.
void hostile_answer(const Hostile& hostile, httplib::Response& res) {
  res.status = 200;
  const std::string type =
      hostile.kind == Hostile::Kind::EndlessNote ? "application/json" : "text/plain";
  res.set_chunked_content_provider(
      type, [hostile, started = false](size_t, httplib::DataSink& sink) mutable {
        if (!sink.is_writable()) return false;
        if (hostile.kind == Hostile::Kind::Drip) {
          std::this_thread::sleep_for(hostile.pace);
          return sink.write("z", 1);
        }
        std::string piece;
        if (!std::exchange(started, true) && hostile.kind == Hostile::Kind::EndlessNote) {
          piece = R"([{"id":1,"notebookId":1,"folderId":1,"title":"Endless","bodyMd":")";
        }
        piece.append(std::size_t{64} << 10, 'z');
        return sink.write(piece.data(), piece.size());
      });
}

}  // namespace

void handle_request(Core& core, const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(core.m);
  // The switches are not held up by the faults they switch.
  if (core.opt.control && req.path.starts_with(kControlPrefix))
    return control_request(core, req, res);
  if (core.faults.delay.count() > 0) {
    auto until = SteadyClock::now() + core.faults.delay;
    auto restarts = core.restarts;
    core.cv.wait_until(lock, until, [&] { return core.stopping || core.restarts != restarts; });
    // Stopped or restarted meanwhile: the connection is gone already.
    if (core.stopping || core.restarts != restarts) {
      res.status = 503;
      return;
    }
  }

  expire_if_aimed(core, req);
  // Sessions come first: a stale token is refused whatever the route.
  auto token = session_for(core, req, res);
  if (!token) return;

  if (auto o = core.faults.overrides.find({req.method, req.path});
      o != core.faults.overrides.end()) {
    res.status = o->second.status;
    res.set_content(o->second.body, o->second.content_type);
  } else if (auto h = core.faults.hostile.find(req.path); h != core.faults.hostile.end()) {
    hostile_answer(h->second, res);
  } else {
    route(core, req, res, *token, lock);
  }

  // Every answer to a live session slides its expiry and re-sends the cookie.
  if (auto cookie = core.sessions.slide(*token, SteadyClock::now()))
    res.set_header("Set-Cookie", *cookie);
}

}  // namespace devship
