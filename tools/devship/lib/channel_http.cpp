#include "channel_http.hpp"

#include <fmt/format.h>

#include <utility>

#include "event_stream.hpp"
#include "names.hpp"
#include "refusal.hpp"
#include "remote.hpp"
#include "reply.hpp"
#include "worker.hpp"

namespace devship {
namespace {

void run_poke(Core& core, Channel& ch, const ChannelAction& a, const std::string& actor,
              SteadyClock::time_point now) {
  if (a.ship != core.bare_ship()) return;  // another ship: no answer comes back here
  // Every ship runs hood; its hi is how the official client opens a channel.
  if (a.app == "hood" && a.mark == "helm-hi") return ch.poke_answer(a.id, std::nullopt);
  if (a.app != "notes")
    return ch.poke_answer(a.id, refusal_trace(fmt::format("no agent %{} running", a.app), "gall"));
  ++core.pokes;
  if (a.mark != "notes-action")
    return ch.poke_answer(a.id, refusal_trace(fmt::format("unsupported mark %{}", a.mark)));
  if (core.faults.nack_next) {
    ch.poke_answer(a.id, *core.faults.nack_next);
    if (--core.faults.nack_left == 0) core.faults.nack_next.reset();
    return;
  }
  const bool answer = !std::exchange(core.faults.lose_next_answer, false);
  if (auto host = remote_host(core.agent, core.opt.ship, a.json)) {
    auto& remote = core.remote;
    if (remote.offline) return ch.poke_answer(a.id, unreachable_refusal(*host));
    // Our ship takes the action and forwards it: the ack now, the change once
    // the host has it and tells us (the host's own refusal never reaches the
    // client). Without latency it is as if the host were here.
    if (remote.latency.count() > 0 || !remote.in_flight.empty()) {
      ch.poke_answer(a.id, std::nullopt);
      remote.in_flight.push_back({now + remote.latency, a.json, actor});
      core.cv.notify_all();
      return;
    }
  }
  auto result = core.agent.poke(a.json, actor);
  if (!answer) {
    // Carried out, but the answer is lost (as with a connection cut at
    // the wrong moment): the client cannot tell whether it happened.
  } else if (!result) {
    return ch.poke_answer(a.id, refusal_trace(result.error()));
  } else {
    // The ack goes out before the facts the poke causes, as Gall orders them.
    ch.poke_answer(a.id, std::nullopt);
  }
  if (!result) return;
  core.publish(*result, now);
  core.save();
}

void run_subscribe(Core& core, Channel& ch, const ChannelAction& a, SteadyClock::time_point now) {
  if (a.ship != core.bare_ship()) return;
  std::expected<Json, std::string> snapshot =
      a.app == "notes" ? core.agent.watch(a.path)
                       : std::unexpected(fmt::format("no agent %{} running", a.app));
  if (!snapshot) return ch.watch_answer(a.id, snapshot.error());
  ch.subscriptions[a.id] = Subscription{a.ship, a.app, a.path, 0};
  ch.watch_answer(a.id, std::nullopt);
  ch.fact(a.id, *snapshot, core.opt.timing.clog_threshold, core.opt.timing.clog_timeout, now);
}

void run(Core& core, Channel& ch, const std::vector<ChannelAction>& actions,
         const std::string& actor, SteadyClock::time_point now) {
  for (const auto& a : actions) {
    switch (a.kind) {
      case ChannelAction::Kind::Poke:
        run_poke(core, ch, a, actor, now);
        break;
      case ChannelAction::Kind::Subscribe:
        run_subscribe(core, ch, a, now);
        break;
      case ChannelAction::Kind::Unsubscribe:
        ch.subscriptions.erase(a.subscription);
        break;
      case ChannelAction::Kind::Ack:
        ch.ack(a.event_id, now);
        break;
      case ChannelAction::Kind::Delete:
        core.discard(ch.uid);
        return;
    }
  }
}

// The agent work in a PUT: every poke and subscription addressed to this ship.
std::size_t agent_actions(const Core& core, const std::vector<ChannelAction>& actions) {
  std::size_t n = 0;
  for (const auto& a : actions)
    if ((a.kind == ChannelAction::Kind::Poke || a.kind == ChannelAction::Kind::Subscribe) &&
        a.ship == core.bare_ship())
      ++n;
  return n;
}

// What that work carries: the pokes' payloads and the snapshots subscribing sends.
std::size_t agent_bytes(const Core& core, const std::vector<ChannelAction>& actions) {
  if (core.worker.pace.per_kb.count() == 0) return 0;  // a snapshot can be large: skip the count
  std::size_t bytes = 0;
  for (const auto& a : actions) {
    if (a.ship != core.bare_ship()) continue;
    if (a.kind == ChannelAction::Kind::Poke) bytes += a.json.dump().size();
    if (a.kind == ChannelAction::Kind::Subscribe && a.app == "notes")
      if (auto snapshot = core.agent.watch(a.path)) bytes += snapshot->dump().size();
  }
  return bytes;
}

// A guest may only address this ship; the whole PUT is refused otherwise.
const ChannelAction* first_foreign(const Core& core, const std::vector<ChannelAction>& actions) {
  for (const auto& a : actions) {
    bool addressed =
        a.kind == ChannelAction::Kind::Poke || a.kind == ChannelAction::Kind::Subscribe;
    if (addressed && a.ship != core.bare_ship()) return &a;
  }
  return nullptr;
}

void put(Core& core, const httplib::Request& req, httplib::Response& res, const std::string& uid,
         const Session& session, std::unique_lock<std::mutex>& lock) {
  auto existing = core.channels.find(uid);
  if (existing != core.channels.end() && existing->second->identity != session.identity)
    return error_reply(res, req, 403, "Forbidden");
  if (core.faults.put_status != 0)
    return error_reply(res, req, core.faults.put_status, "Service Unavailable", "failed put");
  auto actions = parse_actions(req.body);
  if (!actions) return error_reply(res, req, 400, "Bad Request", actions.error());
  if (actions->empty() && core.opt.era == Era::E23)
    return error_reply(res, req, 400, "Bad Request", "empty list of actions");
  if (!session.owner) {
    if (const auto* foreign = first_foreign(core, *actions)) {
      res.status = 400;
      res.set_content(fmt::format("{}: non-local operation<br/>", foreign->id), "text/html");
      return;
    }
  }
  // The session may go while the PUT waits for the worker.
  const std::string identity = session.identity;
  std::optional<Turn> turn;
  if (auto n = agent_actions(core, *actions); n > 0) {
    turn.emplace(core, lock, Turn::Mode::Cut);
    if (!turn->ok() || !turn->charge(n, agent_bytes(core, *actions))) {
      res.status = 503;  // cut by a restart (or the stop): the client never reads this
      return;
    }
    // The channel may have come or gone meanwhile.
    existing = core.channels.find(uid);
    if (existing != core.channels.end() && existing->second->identity != identity)
      return error_reply(res, req, 403, "Forbidden");
  }
  auto now = SteadyClock::now();
  std::shared_ptr<Channel> ch;
  if (existing == core.channels.end()) {
    ch = std::make_shared<Channel>();
    ch->uid = uid;
    ch->identity = identity;
    ch->serial = ++core.channel_serial;
    ch->last_ack = now;
    ch->fact_mark = core.opt.fact_mark;
    core.channels.emplace(uid, ch);
  } else {
    ch = existing->second;
  }
  if (!ch->attached) ch->reap_at = now + core.opt.timing.reap;
  run(core, *ch, *actions, identity, now);
  core.cv.notify_all();
  res.status = 204;
}

void get(Core& core, const httplib::Request& req, httplib::Response& res, const std::string& uid,
         const std::string& token, const Session& session) {
  auto it = core.channels.find(uid);
  if (it == core.channels.end()) return error_reply(res, req, 404, "Not Found");  // never creates
  if (it->second->identity != session.identity) return error_reply(res, req, 403, "Forbidden");
  open_stream(core, req, res, it->second, token);
}

}  // namespace

void channel_request(Core& core, const httplib::Request& req, httplib::Response& res,
                     const std::string& token, std::unique_lock<std::mutex>& lock) {
  std::string uid = req.path.size() > 11 ? req.path.substr(11) : "";
  if (!is_channel_uid(uid))
    return error_reply(res, req, 400, "Bad Request", "malformed channel url");
  const Session& session = core.sessions.at(token);
  if (req.method == "PUT" || req.method == "POST") return put(core, req, res, uid, session, lock);
  if (req.method == "GET") return get(core, req, res, uid, token, session);
  if (core.opt.era == Era::E23) {
    // Older ships never answer other methods on a channel.
    auto restarts = core.restarts;
    core.cv.wait(lock, [&] { return core.stopping || core.restarts != restarts; });
    res.status = 503;
    return;
  }
  error_reply(res, req, 405, "Method Not Allowed", "bad method for session endpoint");
}

}  // namespace devship
