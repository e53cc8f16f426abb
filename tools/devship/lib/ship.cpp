// The ship's public face: start and stop, the run-time fault switches and
// what tests may look at. The HTTP side lives in requests.cpp and below.
#include "devship/ship.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core.hpp"
#include "names.hpp"
#include "reaper.hpp"
#include "remote.hpp"
#include "requests.hpp"
#include "state_file.hpp"
#include "worker.hpp"

namespace devship {

// Runs one Core shared by the HTTP workers, the reap timer and the courier thread. The constructor
// loads the agent's data, binds the port and only then starts the threads; the destructor raises
// core.stopping and joins them. Apart from port, url and name, the public calls take core.m, so
// requests see each switch as one step. A thread asleep on core.cv notices a change only when it
// is notified or its own deadline passes, which is why some switches notify.
struct Ship::Impl {
  explicit Impl(Options o) : core(std::move(o)) {}

  // Declared first and so destroyed last: the server's handlers and the threads hold references to
  // it.
  Core core;
  httplib::Server server;
  std::thread listener;
  std::thread timer;
  std::thread courier;
  int port = 0;
};

namespace {

Json read_seed(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read seed file {}", file));
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, a syntax error comes back as a discarded value, so the refusal below can
  // name the file.
  Json fixture = Json::parse(text.str(), nullptr, false);
  if (fixture.is_discarded())
    throw std::runtime_error(fmt::format("seed file {} is not JSON", file));
  return fixture;
}

// The agent's data: from the state file once there is one, else from the
// seed or generator (and then saved, so the next start finds it).
void load_agent(Core& core) {
  const auto& opt = core.opt;
  if (!opt.state_file.empty()) {
    // Once a state is read, seed_file and generate are ignored, and changing them has no effect.
    if (auto state = read_state(opt.state_file)) return core.agent.load_state(*state);
  }
  if (!opt.seed_file.empty()) core.agent.seed(read_seed(opt.seed_file));
  if (opt.generate > 0) core.agent.generate(opt.generate);
  core.save();
}

// Listens on the options' address; only one ship per port (the library's
// default would let a second process share it and split the requests).
int listen_port(httplib::Server& server, const Options& opt) {
  // Must be set before binding, since the options are applied as the socket is created. On Linux
  // SO_REUSEADDR lets a new ship take a port whose old connections still linger, without two
  // listeners sharing it.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Port 0 asks for any free port; the number picked is returned so that url() names the real one.
  if (opt.port == 0) {
    int port = server.bind_to_any_port(opt.bind);
    if (port < 0) throw std::runtime_error(fmt::format("cannot listen on {}", opt.bind));
    return port;
  }
  // bind_to_port only says yes or no, so the cause is read from errno; an EADDRINUSE left by an
  // earlier call would give the wrong message.
  errno = 0;
  if (!server.bind_to_port(opt.bind, opt.port)) {
    if (errno == EADDRINUSE)
      throw std::runtime_error(fmt::format("port {} on {} is already in use", opt.port, opt.bind));
    throw std::runtime_error(fmt::format("cannot listen on {}:{}", opt.bind, opt.port));
  }
  return opt.port;
}

// Runs before any thread exists, so it writes without core.m.
void apply_start_faults(const Faults& f, FaultState& state) {
  state.scry_status = f.scry_status;
  state.put_status = f.put_status;
  state.delay = f.delay;
  state.stall = f.stall;
  state.drop_after = f.drop_stream_after;
}

}  // namespace

Ship::Ship(Options options) {
  // The length test comes first so that ship[0] exists and something follows the tilde: "~" fails
  // on length, "zod" on its first character, and "~zod" hands "zod" to is_patp.
  if (options.ship.size() < 2 || options.ship[0] != '~' || !is_patp(options.ship.substr(1)))
    throw std::runtime_error(fmt::format("not a ship name: {}", options.ship));
  // The options are moved away here; later code reads core.opt.
  impl_ = std::make_unique<Impl>(std::move(options));
  auto& d = *impl_;
  Core& core = d.core;
  // Done before binding, so a bad seed throws with no port taken and no thread running.
  load_agent(core);
  apply_start_faults(core.opt.faults, core.faults);

  // Streams hold a worker each for as long as they are attached.
  d.server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  auto handler = [&core](const httplib::Request& req, httplib::Response& res) {
    handle_request(core, req, res);
  };
  // Each method gets one catch-all pattern: paths are sorted out in handle_request, so an unknown
  // one still meets the session rules before its 404.
  d.server.Get(".*", handler);
  d.server.Post(".*", handler);
  d.server.Put(".*", handler);
  d.server.Patch(".*", handler);
  d.server.Delete(".*", handler);
  d.server.Options(".*", handler);
  // Unwinding has released handle_request's lock by the time this runs, so other requests carry
  // on.
  d.server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("crud!", "text/plain");
      });
  // Binding on the caller's thread lets a taken port throw from the constructor.
  d.port = listen_port(d.server, core.opt);
  core.port = d.port;
  d.listener = std::thread([&d] { d.server.listen_after_bind(); });
  // The library's stop() does nothing before its loop runs, and a ship that is
  // dropped at once would then never stop: wait for the loop (bounded).
  for (int i = 0; i < 5000 && !d.server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  d.timer = std::thread([&core] { reap_loop(core); });
  d.courier = std::thread([&core] { courier_loop(core); });
}

Ship::~Ship() {
  auto& d = *impl_;
  {
    // Set under the lock so that a thread between testing stopping and going to sleep cannot miss
    // the notify.
    std::lock_guard lock(d.core.m);
    d.core.stopping = true;
  }
  d.core.cv.notify_all();
  // The listener returns only when the worker pool has finished its requests, so those sleeping in
  // a response delay must be woken first.
  d.server.stop();
  if (d.listener.joinable()) d.listener.join();
  if (d.timer.joinable()) d.timer.join();
  if (d.courier.joinable()) d.courier.join();
}

int Ship::port() const { return impl_->port; }

std::string Ship::url() const {
  const auto& bind = impl_->core.opt.bind;
  // The wildcard is an address to listen on, not one to connect to, so clients are given loopback.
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
  core.expire_sessions();
}

// With skip 2, two requests of this kind pass and the third ends every session, before its own
// token is checked. The aim then clears itself; a new call replaces a pending one.
void Ship::expire_sessions_at(RequestKind kind, std::size_t skip) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.expire_at = kind;
  impl_->core.faults.expire_skip = skip;
}

std::optional<std::chrono::steady_clock::time_point> Ship::sessions_expired_at() const {
  std::lock_guard lock(impl_->core.m);
  return impl_->core.expired_at;
}

void Ship::change_code(std::string code) {
  auto& core = impl_->core;
  std::lock_guard lock(core.m);
  core.code = std::move(code);
  // Only owner sessions are closed, guests keep theirs. tokens() returns a copy, so closing
  // sessions does not disturb the loop.
  for (const auto& t : core.sessions.tokens(true)) core.close_session(t);
}

// 0 switches the fault off. Guests still get their 403, as scry checks ownership first.
void Ship::fail_scries(int status) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.scry_status = status;
}

void Ship::fail_puts(int status) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.put_status = status;
}

// A request already waiting keeps the deadline it worked out from the old delay.
void Ship::delay_responses(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.delay = delay;
}

// Matches the exact method and path; a second call for the same pair replaces the first. The
// session rules still run before it.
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

// Keyed by path alone, whatever the method; an override for the same request wins. No value
// removes the entry.
void Ship::hostile_answer(std::string path, std::optional<Hostile> hostile) {
  std::lock_guard lock(impl_->core.m);
  if (hostile) {
    impl_->core.faults.hostile[std::move(path)] = *hostile;
  } else {
    impl_->core.faults.hostile.erase(path);
  }
}

void Ship::send_deep_event(std::size_t depth) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.send_deep_event(depth);
}

void Ship::drop_streams() {
  std::lock_guard lock(impl_->core.m);
  impl_->core.cut_streams();
}

void Ship::drop_streams_after(std::size_t events) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.drop_after = events;
  // Raised on each call, so setting the same count twice still shows as a change.
  ++impl_->core.faults.drop_serial;
  impl_->core.cv.notify_all();
}

void Ship::stall_streams(bool on) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.stall = on;
}

void Ship::nack_next_poke(std::string err) { nack_pokes(1, std::move(err)); }

void Ship::nack_pokes(std::size_t count, std::string err) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.nack_next = std::move(err);
  impl_->core.faults.nack_left = count;
  // A count of 0 cancels: the text stored just above is dropped again.
  if (count == 0) impl_->core.faults.nack_next.reset();
}

void Ship::lose_next_poke_answer() {
  std::lock_guard lock(impl_->core.m);
  impl_->core.faults.lose_next_answer = true;
}

bool Ship::reap_channel(const std::string& uid) {
  std::lock_guard lock(impl_->core.m);
  return impl_->core.reap(uid);
}

void Ship::kick_subscriptions(const std::string& flag) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.kick(flag);
}

void Ship::restart() {
  std::lock_guard lock(impl_->core.m);
  impl_->core.restart();
}

void Ship::pace(Pace pace) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.worker.pace = pace;
}

Pace Ship::pace() const {
  std::lock_guard lock(impl_->core.m);
  return impl_->core.worker.pace;
}

// Actions already in flight keep the due time stored with them.
void Ship::remote_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.remote.latency = latency;
}

void Ship::remote_offline(bool offline) {
  std::lock_guard lock(impl_->core.m);
  impl_->core.remote.offline = offline;
  // While offline the courier sleeps without a deadline, so without this it would not learn that
  // the hosts are back.
  impl_->core.cv.notify_all();
}

// Waits for its turn at the agent and pays as one action plus its dumped size: at 40ms,200us/kb,
// cost() puts 512 bytes at 40100us. If the charge fails the agent is not touched. An empty actor
// means the ship itself.
std::expected<void, std::string> Ship::act(const nlohmann::json& action, const std::string& actor) {
  auto& core = impl_->core;
  std::unique_lock lock(core.m);
  Turn turn(core, lock, Turn::Mode::Kept);
  if (!turn.charge(1, action.dump().size())) return std::unexpected("the ship is stopping");
  return core.act(action, actor.empty() ? core.opt.ship : actor, SteadyClock::now());
}

nlohmann::json Ship::notebooks_json() const {
  std::lock_guard lock(impl_->core.m);
  // The same path an HTTP scry uses, less its ".json"; no result becomes JSON null.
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

// None means no such channel; 0 means a channel with an empty queue.
std::optional<std::size_t> Ship::queued_events(const std::string& uid) const {
  std::lock_guard lock(impl_->core.m);
  auto it = impl_->core.channels.find(uid);
  if (it == impl_->core.channels.end()) return std::nullopt;
  return it->second->queue.size();
}

// Includes actions held back while offline and the one being charged, which courier_loop removes
// only once it is paid for.
std::size_t Ship::remote_in_flight() const {
  std::lock_guard lock(impl_->core.m);
  return impl_->core.remote.in_flight.size();
}

std::vector<WorkSpan> Ship::agent_work() const {
  std::lock_guard lock(impl_->core.m);
  const auto& recent = impl_->core.worker.recent;
  // Copied out under the lock, so the caller can read it while the worker goes on.
  return {recent.begin(), recent.end()};
}

}  // namespace devship
