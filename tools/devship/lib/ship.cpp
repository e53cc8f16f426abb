// The ship's HTTP side: sessions and cookies, name and host, scry, channels
// and the event stream, plus the fault switches. One mutex guards all state;
// one condition variable wakes streams, the reap timer and delayed requests.
#include "devship/ship.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <cctype>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "agent.hpp"
#include "channel.hpp"
#include "html.hpp"
#include "names.hpp"

namespace devship {
namespace {

constexpr long kOwnerMaxAgeE25 = 2592000;  // 30 days
constexpr long kMaxAge = 604800;           // 7 days: guests, and everyone before 2025

struct Session {
  std::string identity;
  bool owner = false;
  SteadyClock::time_point expires;
};

struct Override {
  int status;
  std::string content_type, body;
};

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// application/x-www-form-urlencoded decoding ("+" is a space).
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= body.size()) {
    auto end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    auto pair = body.substr(start, end - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      auto key = form_decode(pair.substr(0, eq));
      auto value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      out.emplace(std::move(key), std::move(value));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

struct Ship::Impl {
  explicit Impl(Options o) : opt(std::move(o)), agent(opt.ship, first_id()) {}

  std::uint64_t first_id() const { return opt.large_ids ? (std::uint64_t{1} << 53) + 1 : 1; }

  Options opt;
  mutable std::mutex m;
  std::condition_variable cv;
  bool stopping = false;

  Agent agent;
  std::string code;
  std::map<std::string, Session> sessions;
  std::map<std::string, std::shared_ptr<Channel>> channels;
  std::uint64_t channel_serial = 0;
  std::size_t pokes = 0;

  // Faults.
  int scry_status = 0;
  int put_status = 0;
  std::chrono::milliseconds delay{0};
  bool stall = false;
  std::size_t drop_after = 0;
  std::uint64_t drop_serial = 0;  // bumped when drop_after changes
  std::uint64_t cut_serial = 0;   // bumped by drop_streams()
  std::optional<std::string> nack_next;
  std::map<std::pair<std::string, std::string>, Override> overrides;

  httplib::Server server;
  std::thread listener;
  std::thread timer;
  int port = 0;

  std::string bare_ship() const { return opt.ship.substr(1); }
  std::string cookie_name() const { return "urbauth-" + opt.ship; }

  // --- sessions -------------------------------------------------------------------

  long max_age(const Session& s) const {
    return (opt.era == Era::E25 && s.owner) ? kOwnerMaxAgeE25 : kMaxAge;
  }

  std::string new_session(bool owner) {
    auto now = SteadyClock::now();
    std::erase_if(sessions, [&](const auto& kv) { return kv.second.expires <= now; });
    std::string token = random_token();
    Session s{owner ? opt.ship : random_guest_name(), owner, {}};
    s.expires = now + std::chrono::seconds(max_age(s));
    sessions.emplace(token, std::move(s));
    return token;
  }

  // Ends a session and the channels it opened a stream on.
  void close_session(const std::string& token) {
    sessions.erase(token);
    for (auto it = channels.begin(); it != channels.end();) {
      if (it->second->stream_sessions.contains(token)) {
        it->second->discarded = true;
        it = channels.erase(it);
      } else {
        ++it;
      }
    }
    cv.notify_all();
  }

  // The token the request carries: a Bearer header (newer ships) wins over
  // cookies; only a well-formed @uv counts.
  std::optional<std::string> request_token(const httplib::Request& req) const {
    if (opt.era == Era::E25 && req.has_header("Authorization")) {
      auto v = req.get_header_value("Authorization");
      if (v.starts_with("Bearer ")) {
        auto t = trim(std::string_view(v).substr(7));
        if (is_uv(t)) return t;
      }
      return std::nullopt;
    }
    std::string joined;
    auto range = req.headers.equal_range("Cookie");
    for (auto it = range.first; it != range.second; ++it) {
      if (!joined.empty()) joined += "; ";
      joined += it->second;
    }
    std::size_t start = 0;
    while (start <= joined.size()) {
      auto end = joined.find(';', start);
      if (end == std::string::npos) end = joined.size();
      auto pair = trim(std::string_view(joined).substr(start, end - start));
      auto eq = pair.find('=');
      if (eq != std::string::npos && pair.substr(0, eq) == cookie_name()) {
        auto value = pair.substr(eq + 1);
        return is_uv(value) ? std::optional(value) : std::nullopt;
      }
      start = end + 1;
    }
    return std::nullopt;
  }

  // --- helpers for replies ----------------------------------------------------------

  static void html(httplib::Response& res, int status, std::string body) {
    res.status = status;
    res.set_content(std::move(body), "text/html");
  }

  void error(httplib::Response& res, const httplib::Request& req, int status,
             std::string_view message, std::string_view detail = {}) {
    html(res, status, error_page(status, message, req.path, detail));
  }

  // --- dispatch ------------------------------------------------------------------------

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(m);
    if (delay.count() > 0) {
      auto until = SteadyClock::now() + delay;
      cv.wait_until(lock, until, [&] { return stopping; });
      if (stopping) {
        res.status = 503;
        return;
      }
    }

    // Sessions come first: a stale token is refused whatever the route.
    std::string token;
    if (auto t = request_token(req)) {
      auto it = sessions.find(*t);
      if (it != sessions.end() && it->second.expires > SteadyClock::now()) {
        token = *t;
      } else if (opt.era == Era::E25) {
        if (it != sessions.end()) sessions.erase(it);
        res.status = 401;
        res.body = "bad session auth";
        res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age=0", cookie_name(), *t));
        return;
      }
    }
    if (token.empty()) token = new_session(false);  // guests get an identity of their own

    if (auto o = overrides.find({req.method, req.path}); o != overrides.end()) {
      res.status = o->second.status;
      res.set_content(o->second.body, o->second.content_type);
    } else {
      route(req, res, token, lock);
    }

    // Every answer to a live session slides its expiry and re-sends the cookie.
    if (auto it = sessions.find(token); it != sessions.end()) {
      it->second.expires = SteadyClock::now() + std::chrono::seconds(max_age(it->second));
      res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}", cookie_name(), token,
                                               max_age(it->second)));
    }
  }

  void route(const httplib::Request& req, httplib::Response& res, std::string& token,
             std::unique_lock<std::mutex>& lock) {
    const std::string& path = req.path;
    const Session& session = sessions.at(token);
    if (path == "/~/login") return login(req, res, token);
    if (path == "/~/logout") {
      if (req.method != "POST") return error(res, req, 405, "Method Not Allowed");
      close_session(token);
      res.status = 303;
      res.set_header("Location", "/~/login");
      res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age=0", cookie_name(), token));
      token.clear();
      return;
    }
    if (path == "/~/host") {
      res.status = 200;
      res.set_content(opt.ship, "text/plain");
      return;
    }
    if (path == "/~/name") {
      if (req.method != "GET")
        return error(res, req, 405, "Method Not Allowed", "may only GET name");
      res.status = 200;
      res.set_content(session.identity, "text/plain");
      return;
    }
    if (path == "/~/scry" || path.starts_with("/~/scry/")) return scry(req, res, session);
    if (path == "/~/channel" || path.starts_with("/~/channel/")) {
      return channel(req, res, token, lock);
    }
    error(res, req, 404, "Not Found");
  }

  void login(const httplib::Request& req, httplib::Response& res, std::string& token) {
    if (req.method == "GET") return html(res, 200, login_page(false));
    if (req.method != "POST") return html(res, 405, login_page(false));
    auto form = parse_form(req.body);
    auto password = form.find("password");
    if (password == form.end()) return html(res, 400, login_page(false));
    if (password->second != code) return html(res, 400, login_page(true));
    // A login replaces the caller's session.
    close_session(token);
    token = new_session(true);
    if (auto redirect = form.find("redirect"); redirect != form.end()) {
      res.status = 303;
      res.set_header("Location", redirect->second.empty() ? "/" : redirect->second);
    } else if (opt.era == Era::E25) {
      res.status = 200;
      res.set_content(token, "text/plain");
    } else {
      res.status = 204;
    }
  }

  void scry(const httplib::Request& req, httplib::Response& res, const Session& session) {
    if (req.method != "GET")
      return error(res, req, 405, "Method Not Allowed", "may only GET scries");
    std::string_view rest =
        std::string_view(req.path).substr(std::min<std::size_t>(req.path.size(), 8));
    auto slash = rest.find('/');
    std::string_view app = rest.substr(0, slash);
    if (app.empty())
      return error(res, req, 400, "Bad Request", "scry path must start with app name");
    if (!session.owner) return error(res, req, 403, "Forbidden");
    if (scry_status != 0)
      return error(res, req, scry_status, "Internal Server Error", "failed scry");
    std::string_view sub = slash == std::string_view::npos ? "" : rest.substr(slash);
    std::optional<Json> answer;
    if (app == "notes" && sub.ends_with(".json"))
      answer = agent.scry(sub.substr(0, sub.size() - 5));
    if (!answer) return error(res, req, 404, "Not Found", "no scry result");
    res.status = 200;
    res.set_content(answer->dump(), "application/json");
  }

  // --- channels ------------------------------------------------------------------------

  void channel(const httplib::Request& req, httplib::Response& res, const std::string& token,
               std::unique_lock<std::mutex>& lock) {
    std::string uid = req.path.size() > 11 ? req.path.substr(11) : "";
    if (!is_channel_uid(uid)) return error(res, req, 400, "Bad Request", "malformed channel url");
    if (req.method == "PUT" || req.method == "POST") return put(req, res, uid, sessions.at(token));
    if (req.method == "GET") return get(req, res, uid, token);
    if (opt.era == Era::E23) {
      // Older ships never answer other methods on a channel.
      cv.wait(lock, [&] { return stopping; });
      res.status = 503;
      return;
    }
    error(res, req, 405, "Method Not Allowed", "bad method for session endpoint");
  }

  void put(const httplib::Request& req, httplib::Response& res, const std::string& uid,
           const Session& session) {
    auto existing = channels.find(uid);
    if (existing != channels.end() && existing->second->identity != session.identity)
      return error(res, req, 403, "Forbidden");
    if (put_status != 0) return error(res, req, put_status, "Service Unavailable", "failed put");
    auto actions = parse_actions(req.body);
    if (!actions) return error(res, req, 400, "Bad Request", actions.error());
    if (actions->empty() && opt.era == Era::E23)
      return error(res, req, 400, "Bad Request", "empty list of actions");
    if (!session.owner) {
      for (const auto& a : *actions) {
        bool foreign =
            (a.kind == ChannelAction::Kind::Poke || a.kind == ChannelAction::Kind::Subscribe) &&
            a.ship != bare_ship();
        if (foreign) {
          res.status = 400;
          res.set_content(fmt::format("{}: non-local operation<br/>", a.id), "text/html");
          return;
        }
      }
    }
    auto now = SteadyClock::now();
    std::shared_ptr<Channel> ch;
    if (existing == channels.end()) {
      ch = std::make_shared<Channel>();
      ch->uid = uid;
      ch->identity = session.identity;
      ch->serial = ++channel_serial;
      ch->last_ack = now;
      channels.emplace(uid, ch);
    } else {
      ch = existing->second;
    }
    if (!ch->attached) ch->reap_at = now + opt.timing.reap;
    run(*ch, *actions, session.identity, now);
    cv.notify_all();
    res.status = 204;
  }

  void run(Channel& ch, const std::vector<ChannelAction>& actions, const std::string& actor,
           SteadyClock::time_point now) {
    for (const auto& a : actions) {
      switch (a.kind) {
        case ChannelAction::Kind::Poke: {
          if (a.ship != bare_ship()) break;  // another ship: no answer comes back here
          if (a.app != "notes") {
            ch.poke_answer(a.id, fmt::format("no agent %{} running", a.app));
            break;
          }
          ++pokes;
          if (a.mark != "notes-action") {
            ch.poke_answer(a.id, fmt::format("notes: unsupported mark %{}", a.mark));
            break;
          }
          if (nack_next) {
            ch.poke_answer(a.id, *nack_next);
            nack_next.reset();
            break;
          }
          auto result = agent.poke(a.json, actor);
          if (!result) {
            ch.poke_answer(a.id, result.error());
            break;
          }
          ch.poke_answer(a.id, std::nullopt);
          publish(*result, now);
          break;
        }
        case ChannelAction::Kind::Subscribe: {
          if (a.ship != bare_ship()) break;
          std::expected<Json, std::string> snapshot =
              a.app == "notes" ? agent.watch(a.path)
                               : std::unexpected(fmt::format("no agent %{} running", a.app));
          if (!snapshot) {
            ch.watch_answer(a.id, snapshot.error());
            break;
          }
          ch.subscriptions[a.id] = Subscription{a.ship, a.app, a.path, 0};
          ch.watch_answer(a.id, std::nullopt);
          ch.fact(a.id, *snapshot, opt.timing.clog_threshold, opt.timing.clog_timeout, now);
          break;
        }
        case ChannelAction::Kind::Unsubscribe:
          ch.subscriptions.erase(a.subscription);
          break;
        case ChannelAction::Kind::Ack:
          ch.ack(a.event_id, now);
          break;
        case ChannelAction::Kind::Delete:
          discard(ch.uid);
          return;
      }
    }
  }

  // Facts to every subscriber of the notebooks' streams.
  void publish(const std::vector<Update>& updates, SteadyClock::time_point now) {
    for (const auto& u : updates) {
      for (auto& [uid, ch] : channels) {
        std::vector<std::uint64_t> subs;
        for (const auto& [id, s] : ch->subscriptions)
          if (s.app == "notes" && s.ship == bare_ship() && Agent::stream_flag(s.path) == u.flag)
            subs.push_back(id);
        for (auto id : subs)
          ch->fact(id, u.response, opt.timing.clog_threshold, opt.timing.clog_timeout, now);
      }
    }
    cv.notify_all();
  }

  bool discard(const std::string& uid) {
    auto it = channels.find(uid);
    if (it == channels.end()) return false;
    // An attached stream is left open but goes silent, as a real ship does.
    it->second->discarded = true;
    channels.erase(it);
    cv.notify_all();
    return true;
  }

  struct Stream {
    std::shared_ptr<Channel> ch;
    std::uint64_t generation = 0;
    std::uint64_t cursor = 0;  // next event id to send
    std::string initial;
    bool started = false;
    SteadyClock::time_point next_beat;
    std::uint64_t cut_serial = 0;
    std::uint64_t drop_serial = 0;
    std::size_t sent = 0;  // events sent since the drop setting last changed
  };

  void get(const httplib::Request& req, httplib::Response& res, const std::string& uid,
           const std::string& token) {
    auto it = channels.find(uid);
    if (it == channels.end()) return error(res, req, 404, "Not Found");  // GET never creates
    auto ch = it->second;
    if (ch->identity != sessions.at(token).identity) return error(res, req, 403, "Forbidden");
    auto now = SteadyClock::now();
    auto st = std::make_shared<Stream>();
    st->ch = ch;
    // A new GET replaces any earlier one, which sees the generation change.
    st->generation = ++ch->stream_generation;
    ch->attached = true;
    ch->reap_at.reset();
    ch->stream_sessions.insert(token);
    // The replay is taken before Last-Event-ID prunes, so it may repeat events
    // the client already has.
    for (const auto& e : ch->queue)
      st->initial += fmt::format("id: {}\ndata: {}\n\n", e.id, e.data);
    st->sent = ch->queue.size();
    if (st->initial.empty() && opt.era == Era::E25) st->initial = ":\n";
    st->cursor = ch->next_event_id;
    st->next_beat = now + opt.timing.heartbeat;
    st->cut_serial = cut_serial;
    st->drop_serial = drop_serial;
    if (req.has_header("Last-Event-ID")) {
      auto v = req.get_header_value("Last-Event-ID");
      try {
        std::size_t used = 0;
        auto n = std::stoull(v, &used);
        if (used == v.size()) ch->ack(n, now);
      } catch (const std::exception&) {
      }
    }
    cv.notify_all();
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Connection", "keep-alive");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, st](std::size_t, httplib::DataSink& sink) { return stream_step(*st, sink); },
        [this, st](bool) { detach(*st); });
  }

  // One turn of an attached stream: wait for events, a heartbeat, a fault or
  // the end, then write outside the lock. False closes the connection.
  bool stream_step(Stream& st, httplib::DataSink& sink) {
    std::string out;
    bool close = false;
    {
      std::unique_lock lock(m);
      auto replaced = [&] {
        return stopping || st.ch->stream_generation != st.generation || st.cut_serial != cut_serial;
      };
      if (!st.started) {
        st.started = true;
        out = std::move(st.initial);
        if (drop_after > 0 && st.sent >= drop_after) close = true;
      } else {
        cv.wait_until(lock, st.next_beat, [&] {
          return replaced() || (!st.ch->discarded && st.ch->next_event_id > st.cursor) ||
                 st.drop_serial != drop_serial;
        });
        if (replaced()) return false;
        if (st.drop_serial != drop_serial) {
          st.drop_serial = drop_serial;
          st.sent = 0;
        }
        if (!st.ch->discarded) {
          for (const auto& e : st.ch->queue) {
            if (e.id < st.cursor) continue;
            if (drop_after > 0 && st.sent >= drop_after) break;
            out += fmt::format("id: {}\ndata: {}\n\n", e.id, e.data);
            st.cursor = e.id + 1;
            ++st.sent;
          }
          // Events acked before they were sent are skipped.
          if (st.cursor < st.ch->next_event_id && !(drop_after > 0 && st.sent >= drop_after)) {
            st.cursor = st.ch->next_event_id;
          }
          if (drop_after > 0 && st.sent >= drop_after) close = true;
        }
        auto now = SteadyClock::now();
        if (now >= st.next_beat) {
          // A fixed timer: other traffic does not push it back.
          if (!stall && !st.ch->discarded) out += ":\n";
          while (st.next_beat <= now) st.next_beat += opt.timing.heartbeat;
        }
      }
    }
    if (!out.empty() && !sink.write(out.data(), out.size())) return false;
    return !close;
  }

  void detach(Stream& st) {
    std::lock_guard lock(m);
    if (st.ch->stream_generation == st.generation && !st.ch->discarded) {
      st.ch->attached = false;
      st.ch->reap_at = SteadyClock::now() + opt.timing.reap;
    }
    cv.notify_all();
  }

  // Reaps channels whose timer ran out; sleeps until the next deadline.
  void reap_loop() {
    std::unique_lock lock(m);
    while (!stopping) {
      auto now = SteadyClock::now();
      std::optional<SteadyClock::time_point> next;
      std::vector<std::string> due;
      for (const auto& [uid, ch] : channels) {
        if (ch->attached || !ch->reap_at) continue;
        if (*ch->reap_at <= now)
          due.push_back(uid);
        else if (!next || *ch->reap_at < *next)
          next = ch->reap_at;
      }
      for (const auto& uid : due) discard(uid);
      if (next)
        cv.wait_until(lock, *next);
      else
        cv.wait(lock);
    }
  }
};

Ship::Ship(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& d = *impl_;
  if (d.opt.ship.size() < 2 || d.opt.ship[0] != '~' || !is_patp(d.opt.ship.substr(1)))
    throw std::runtime_error(fmt::format("not a ship name: {}", d.opt.ship));
  d.code = d.opt.code;
  if (!d.opt.seed_file.empty()) {
    std::ifstream in(d.opt.seed_file, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot read seed file {}", d.opt.seed_file));
    std::stringstream text;
    text << in.rdbuf();
    Json fixture = Json::parse(text.str(), nullptr, false);
    if (fixture.is_discarded())
      throw std::runtime_error(fmt::format("seed file {} is not JSON", d.opt.seed_file));
    d.agent.seed(fixture);
  }
  if (d.opt.generate > 0) d.agent.generate(d.opt.generate);
  d.scry_status = d.opt.faults.scry_status;
  d.put_status = d.opt.faults.put_status;
  d.delay = d.opt.faults.delay;
  d.stall = d.opt.faults.stall;
  d.drop_after = d.opt.faults.drop_stream_after;

  // Streams hold a worker each for as long as they are attached.
  d.server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  d.server.Get(".*", handler);
  d.server.Post(".*", handler);
  d.server.Put(".*", handler);
  d.server.Patch(".*", handler);
  d.server.Delete(".*", handler);
  d.server.Options(".*", handler);
  d.server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("crud!", "text/plain");
      });
  if (d.opt.port == 0) {
    d.port = d.server.bind_to_any_port(d.opt.bind);
    if (d.port < 0) throw std::runtime_error(fmt::format("cannot listen on {}", d.opt.bind));
  } else {
    if (!d.server.bind_to_port(d.opt.bind, d.opt.port))
      throw std::runtime_error(fmt::format("cannot listen on {}:{}", d.opt.bind, d.opt.port));
    d.port = d.opt.port;
  }
  d.listener = std::thread([&d] { d.server.listen_after_bind(); });
  d.timer = std::thread([&d] { d.reap_loop(); });
}

Ship::~Ship() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.m);
    d.stopping = true;
  }
  d.cv.notify_all();
  d.server.stop();
  if (d.listener.joinable()) d.listener.join();
  if (d.timer.joinable()) d.timer.join();
}

int Ship::port() const { return impl_->port; }

std::string Ship::url() const {
  std::string host = impl_->opt.bind == "0.0.0.0" ? "127.0.0.1" : impl_->opt.bind;
  return fmt::format("http://{}:{}", host, impl_->port);
}

std::string Ship::name() const { return impl_->opt.ship; }

std::string Ship::code() const {
  std::lock_guard lock(impl_->m);
  return impl_->code;
}

void Ship::expire_sessions() {
  std::lock_guard lock(impl_->m);
  std::vector<std::string> tokens;
  for (const auto& [t, s] : impl_->sessions) tokens.push_back(t);
  for (const auto& t : tokens) impl_->close_session(t);
}

void Ship::change_code(std::string code) {
  std::lock_guard lock(impl_->m);
  impl_->code = std::move(code);
  std::vector<std::string> tokens;
  for (const auto& [t, s] : impl_->sessions)
    if (s.owner) tokens.push_back(t);
  for (const auto& t : tokens) impl_->close_session(t);
}

void Ship::fail_scries(int status) {
  std::lock_guard lock(impl_->m);
  impl_->scry_status = status;
}

void Ship::fail_puts(int status) {
  std::lock_guard lock(impl_->m);
  impl_->put_status = status;
}

void Ship::delay_responses(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->m);
  impl_->delay = delay;
}

void Ship::override_response(std::string method, std::string path, int status,
                             std::string content_type, std::string body) {
  std::lock_guard lock(impl_->m);
  impl_->overrides[{std::move(method), std::move(path)}] =
      Override{status, std::move(content_type), std::move(body)};
}

void Ship::clear_overrides() {
  std::lock_guard lock(impl_->m);
  impl_->overrides.clear();
}

void Ship::drop_streams() {
  std::lock_guard lock(impl_->m);
  ++impl_->cut_serial;
  impl_->cv.notify_all();
}

void Ship::drop_streams_after(std::size_t events) {
  std::lock_guard lock(impl_->m);
  impl_->drop_after = events;
  ++impl_->drop_serial;
  impl_->cv.notify_all();
}

void Ship::stall_streams(bool on) {
  std::lock_guard lock(impl_->m);
  impl_->stall = on;
}

void Ship::nack_next_poke(std::string err) {
  std::lock_guard lock(impl_->m);
  impl_->nack_next = std::move(err);
}

bool Ship::reap_channel(const std::string& uid) {
  std::lock_guard lock(impl_->m);
  auto it = impl_->channels.find(uid);
  if (it == impl_->channels.end()) return false;
  // A real reap only happens without a stream; cut one that is attached, as a
  // restart would, so the client's next GET finds the channel gone.
  ++it->second->stream_generation;
  return impl_->discard(uid);
}

void Ship::kick_subscriptions(const std::string& flag) {
  std::lock_guard lock(impl_->m);
  for (auto& [uid, ch] : impl_->channels) {
    std::vector<std::uint64_t> subs;
    for (const auto& [id, s] : ch->subscriptions)
      if (s.app == "notes" && Agent::stream_flag(s.path) == flag) subs.push_back(id);
    for (auto id : subs) ch->quit(id);
  }
  impl_->cv.notify_all();
}

std::expected<void, std::string> Ship::act(const nlohmann::json& action, const std::string& actor) {
  std::lock_guard lock(impl_->m);
  auto result = impl_->agent.poke(action, actor.empty() ? impl_->opt.ship : actor);
  if (!result) return std::unexpected(result.error());
  impl_->publish(*result, SteadyClock::now());
  return {};
}

nlohmann::json Ship::notebooks_json() const {
  std::lock_guard lock(impl_->m);
  return impl_->agent.scry("/v0/notebooks").value_or(nullptr);
}

nlohmann::json Ship::folders_json(const std::string& flag) const {
  std::lock_guard lock(impl_->m);
  return impl_->agent.scry("/v0/folders/" + flag).value_or(nullptr);
}

nlohmann::json Ship::notes_json(const std::string& flag) const {
  std::lock_guard lock(impl_->m);
  return impl_->agent.scry("/v0/notes/" + flag).value_or(nullptr);
}

std::vector<std::string> Ship::channels() const {
  std::lock_guard lock(impl_->m);
  std::vector<std::string> out;
  for (const auto& [uid, ch] : impl_->channels) out.push_back(uid);
  return out;
}

std::size_t Ship::attached_streams() const {
  std::lock_guard lock(impl_->m);
  std::size_t n = 0;
  for (const auto& [uid, ch] : impl_->channels) n += ch->attached ? 1 : 0;
  return n;
}

std::size_t Ship::pokes_handled() const {
  std::lock_guard lock(impl_->m);
  return impl_->pokes;
}

std::optional<std::size_t> Ship::queued_events(const std::string& uid) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->channels.find(uid);
  if (it == impl_->channels.end()) return std::nullopt;
  return it->second->queue.size();
}

}  // namespace devship
