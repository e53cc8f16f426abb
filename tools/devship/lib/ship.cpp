// The ship's public face: start and stop, the run-time fault switches and
// what tests may look at. The HTTP side lives in requests.cpp and below.
#include "devship/ship.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core.hpp"
#include "names.hpp"
#include "reaper.hpp"
#include "requests.hpp"

namespace devship {

struct Ship::Impl {
  explicit Impl(Options o) : core(std::move(o)) {}

  Core core;
  httplib::Server server;
  std::thread listener;
  std::thread timer;
  int port = 0;
};

namespace {

Json read_seed(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read seed file {}", file));
  std::stringstream text;
  text << in.rdbuf();
  Json fixture = Json::parse(text.str(), nullptr, false);
  if (fixture.is_discarded())
    throw std::runtime_error(fmt::format("seed file {} is not JSON", file));
  return fixture;
}

void apply_start_faults(const Faults& f, FaultState& state) {
  state.scry_status = f.scry_status;
  state.put_status = f.put_status;
  state.delay = f.delay;
  state.stall = f.stall;
  state.drop_after = f.drop_stream_after;
}

}  // namespace

Ship::Ship(Options options) {
  if (options.ship.size() < 2 || options.ship[0] != '~' || !is_patp(options.ship.substr(1)))
    throw std::runtime_error(fmt::format("not a ship name: {}", options.ship));
  impl_ = std::make_unique<Impl>(std::move(options));
  auto& d = *impl_;
  Core& core = d.core;
  if (!core.opt.seed_file.empty()) core.agent.seed(read_seed(core.opt.seed_file));
  if (core.opt.generate > 0) core.agent.generate(core.opt.generate);
  apply_start_faults(core.opt.faults, core.faults);

  // Streams hold a worker each for as long as they are attached.
  d.server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  auto handler = [&core](const httplib::Request& req, httplib::Response& res) {
    handle_request(core, req, res);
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
  const auto& opt = core.opt;
  if (opt.port == 0) {
    d.port = d.server.bind_to_any_port(opt.bind);
    if (d.port < 0) throw std::runtime_error(fmt::format("cannot listen on {}", opt.bind));
  } else {
    if (!d.server.bind_to_port(opt.bind, opt.port))
      throw std::runtime_error(fmt::format("cannot listen on {}:{}", opt.bind, opt.port));
    d.port = opt.port;
  }
  d.listener = std::thread([&d] { d.server.listen_after_bind(); });
  d.timer = std::thread([&core] { reap_loop(core); });
}

Ship::~Ship() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.core.m);
    d.core.stopping = true;
  }
  d.core.cv.notify_all();
  d.server.stop();
  if (d.listener.joinable()) d.listener.join();
  if (d.timer.joinable()) d.timer.join();
}

int Ship::port() const { return impl_->port; }

std::string Ship::url() const {
  const auto& bind = impl_->core.opt.bind;
  return fmt::format("http://{}:{}", bind == "0.0.0.0" ? "127.0.0.1" : bind, impl_->port);
}

std::string Ship::name() const { return impl_->core.opt.ship; }

std::string Ship::code() const {
  std::lock_guard lock(impl_->core.m);
  return impl_->core.code;
}

void Ship::expire_sessions() {
  auto& core = impl_->core;
  std::lock_guard lock(core.m);
  for (const auto& t : core.sessions.tokens()) core.close_session(t);
}

void Ship::change_code(std::string code) {
  auto& core = impl_->core;
  std::lock_guard lock(core.m);
  core.code = std::move(code);
  for (const auto& t : core.sessions.tokens(true)) core.close_session(t);
}

void Ship::fail_scries(int status) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.scry_status = status;
}

void Ship::fail_puts(int status) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.put_status = status;
}

void Ship::delay_responses(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.delay = delay;
}

void Ship::override_response(std::string method, std::string path, int status,
                             std::string content_type, std::string body) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.overrides[{std::move(method), std::move(path)}] =
      Override{status, std::move(content_type), std::move(body)};
}

void Ship::clear_overrides() {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.overrides.clear();
}

void Ship::drop_streams() {
  std::lock_guard lock(impl_->core.m);
  ++impl_->core.faults.cut_serial;
  impl_->core.cv.notify_all();
}

void Ship::drop_streams_after(std::size_t events) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.drop_after = events;
  ++impl_->core.faults.drop_serial;
  impl_->core.cv.notify_all();
}

void Ship::stall_streams(bool on) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.stall = on;
}

void Ship::nack_next_poke(std::string err) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.nack_next = std::move(err);
}

bool Ship::reap_channel(const std::string& uid) {
  auto& core = impl_->core;
  std::lock_guard lock(core.m);
  auto it = core.channels.find(uid);
  if (it == core.channels.end()) return false;
  // A real reap only happens without a stream; cut one that is attached, as a
  // restart would, so the client's next GET finds the channel gone.
  ++it->second->stream_generation;
  return core.discard(uid);
}

void Ship::kick_subscriptions(const std::string& flag) {
  auto& core = impl_->core;
  std::lock_guard lock(core.m);
  for (auto& [uid, ch] : core.channels) {
    std::vector<std::uint64_t> subs;
    for (const auto& [id, s] : ch->subscriptions)
      if (s.app == "notes" && Agent::stream_flag(s.path) == flag) subs.push_back(id);
    for (auto id : subs) ch->quit(id);
  }
  core.cv.notify_all();
}

std::expected<void, std::string> Ship::act(const nlohmann::json& action, const std::string& actor) {
  auto& core = impl_->core;
  std::lock_guard lock(core.m);
  auto result = core.agent.poke(action, actor.empty() ? core.opt.ship : actor);
  if (!result) return std::unexpected(result.error());
  core.publish(*result, SteadyClock::now());
  return {};
}

nlohmann::json Ship::notebooks_json() const {
  std::lock_guard lock(impl_->core.m);
  return impl_->core.agent.scry("/v0/notebooks").value_or(nullptr);
}

nlohmann::json Ship::folders_json(const std::string& flag) const {
  std::lock_guard lock(impl_->core.m);
  return impl_->core.agent.scry("/v0/folders/" + flag).value_or(nullptr);
}

nlohmann::json Ship::notes_json(const std::string& flag) const {
  std::lock_guard lock(impl_->core.m);
  return impl_->core.agent.scry("/v0/notes/" + flag).value_or(nullptr);
}

std::vector<std::string> Ship::channels() const {
  std::lock_guard lock(impl_->core.m);
  std::vector<std::string> out;
  for (const auto& [uid, ch] : impl_->core.channels) out.push_back(uid);
  return out;
}

std::size_t Ship::attached_streams() const {
  std::lock_guard lock(impl_->core.m);
  std::size_t n = 0;
  for (const auto& [uid, ch] : impl_->core.channels) n += ch->attached ? 1 : 0;
  return n;
}

std::size_t Ship::pokes_handled() const {
  std::lock_guard lock(impl_->core.m);
  return impl_->core.pokes;
}

std::optional<std::size_t> Ship::queued_events(const std::string& uid) const {
  std::lock_guard lock(impl_->core.m);
  auto it = impl_->core.channels.find(uid);
  if (it == impl_->core.channels.end()) return std::nullopt;
  return it->second->queue.size();
}

}  // namespace devship
