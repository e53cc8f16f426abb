#include "main/headless.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/control.hpp"
#include "runtime/clock.hpp"
#include "runtime/line_socket.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "settings/credentials.hpp"
#include "sync/core/sync_dir_path.hpp"
#include "sync/disk/dir_lock.hpp"
#include "sync/engine/connection.hpp"
#include "sync/engine/engine.hpp"
#include "sync/words/error_words.hpp"

namespace tandrel::headless {
namespace {

// Why the program stops, on stderr; the journal files it as an error.
void say_failure(const std::string& text) {
  fmt::print(stderr, "{}{}\n", log::is_journal_stream(STDERR_FILENO) ? "<3>" : "", text);
}

// SIGINT and SIGTERM are blocked in every thread and read from a signalfd
// by one thread: the first asks the program to stop (every request, the
// catch-up and the live sync honour that at once), a second one ends the
// process at once.
class Signals {
 public:
  Signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_ = signalfd(-1, &set, SFD_CLOEXEC);
    quit_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::jthread([this] { watch(); });
  }
  ~Signals() {
    const std::uint64_t one = 1;
    (void)!write(quit_, &one, sizeof one);
    thread_.join();
    close(signals_);
    close(quit_);
  }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // Requested by the first signal or `stop_now`.
  std::stop_token token() const { return stop_.get_token(); }
  // Blocks until then.
  void wait_for_stop() {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, token(), [] { return false; });
  }
  void stop_now() { stop_.request_stop(); }

 private:
  void watch() {
    int count = 0;
    for (;;) {
      std::array<pollfd, 2> fds{{{signals_, POLLIN, 0}, {quit_, POLLIN, 0}}};
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (++count > 1) _exit(128 + static_cast<int>(info.ssi_signo));
      stop_.request_stop();
    }
  }

  int signals_ = -1;
  int quit_ = -1;
  std::stop_source stop_;
  std::jthread thread_;
};

// How long a question waits for a connect under way before it is told so.
constexpr std::chrono::seconds kConnectingAnswer{2};

// The control socket's answers about the engine, and the engine's connect
// and disconnect they must not meet half-way.
class ControlAnswers {
 public:
  ControlAnswers(sync::SyncEngine& engine, std::filesystem::path config_file)
      : engine_(engine), config_file_(std::move(config_file)) {}

  std::string answer(const std::string& request) {
    const auto apply = [this](std::vector<std::string> flags) { return select(std::move(flags)); };
    if (auto answer = app::answer_select(request, *engine_.selection, config_file_, apply))
      return std::move(*answer);
    {
      // A first sync may take minutes; a question asked as it ends waits for it.
      std::unique_lock phase(phase_lock_);
      if (!connected_.wait_for(phase, kConnectingAnswer, [this] { return !connecting_; }))
        return app::still_connecting();
    }
    std::lock_guard lock(engine_lock_);
    return app::answer_control(engine_, request);
  }

  // Connects, questions waiting meanwhile; after a failure a selection
  // starts nothing any more.
  std::expected<void, sync::EngineError> connect(std::stop_token stop) {
    std::unique_lock lock(engine_lock_);
    auto connected = sync::connect(engine_, std::move(stop));
    stopping_ = !connected;
    lock.unlock();
    {
      std::lock_guard phase(phase_lock_);
      connecting_ = false;
    }
    connected_.notify_all();
    return connected;
  }

  void disconnect() {
    std::lock_guard lock(engine_lock_);
    sync::disconnect(engine_);
  }

 private:
  std::expected<void, std::string> select(std::vector<std::string> flags) {
    std::lock_guard lock(engine_lock_);
    if (stopping_) return std::unexpected(std::string("tandrel is stopping"));
    auto done = sync::select_notebooks(engine_, std::move(flags));
    if (!done) return std::unexpected(done.error().display());
    return {};
  }

  sync::SyncEngine& engine_;
  const std::filesystem::path config_file_;
  std::mutex engine_lock_;  // the answers against connect and disconnect
  bool stopping_ = false;   // under engine_lock_
  std::mutex phase_lock_;   // guards connecting_
  std::condition_variable connected_;
  bool connecting_ = true;
};

sync::EngineOptions tuned(const Tuning& tuning) {
  sync::EngineOptions options;
  auto set = [](std::chrono::milliseconds& field, std::chrono::milliseconds value) {
    if (value.count() > 0) field = value;
  };
  set(options.http.stall, tuning.stall);
  set(options.http.stream_silence, tuning.silence);
  set(options.link.reconnect.first, tuning.reconnect_first);
  set(options.link.reconnect.cap, tuning.reconnect_cap);
  set(options.link.stream.reack, tuning.reack);
  set(options.answer_timeout, tuning.answer);
  set(options.loop.backoff.cap, tuning.retry_cap);
  set(options.link.full_check, tuning.check);
  return options;
}

}  // namespace

int run_sync(const settings::AppConfig& config, const std::filesystem::path& config_file,
             std::shared_ptr<settings::SecretStore> keyring, const Tuning& tuning) {
  Signals signals;
  sync::EngineOptions options = tuned(tuning);
  options.save_settings = [config_file,
                           keyring = std::move(keyring)](const sync::EngineSettings& settings) {
    (void)settings::save_with_code(app::to_config(settings), config_file, keyring.get());
  };
  sync::SyncEngine engine(app::to_settings(config), std::move(options));

  auto& activity_log = log::get("tandrel::activity");
  if (!engine.activity_receiver) return 1;  // a new engine always has it
  runtime::Receiver<std::string> receiver = std::move(*engine.activity_receiver);
  engine.activity_receiver.reset();
  runtime::Task forwarder(
      [&engine, &activity_log, lines = std::move(receiver)](std::stop_token stop) mutable {
        while (auto line = lines.receive(stop)) {
          activity_log.info("{}", *line);
          engine.activity_log->append(
              {.time = runtime::system_clock().wall_seconds(), .line = std::move(*line)});
        }
      });

  // A directory another program syncs is told first, before its control
  // socket (which that program answers) or the ship is tried. The lock is
  // let go again: connect takes it for good.
  if (const auto dir = sync::sync_dir_path(config.sync_dir); dir) {
    if (std::error_code ec; std::filesystem::is_directory(*dir, ec)) {
      if (auto probe = sync::DirLock::acquire(*dir); !probe) {
        say_failure(sync::words(probe.error()));
        return 1;
      }
    }
  }
  // `tandrel deletions`, `status` and `select` reach the running sync here,
  // from the start: a selection made while the first sync runs is followed
  // once it is done (and a notebook deselected then is skipped by it).
  ControlAnswers answers(engine, config_file);
  auto control = runtime::LineServer::listen(
      app::control_socket(
          sync::sync_dir_path(config.sync_dir).value_or(std::filesystem::path(config.sync_dir))),
      [&answers](const std::string& request) { return answers.answer(request); },
      app::control_faults());
  if (!control) {
    log::get("tandrel::control")
        .warn("`tandrel status`, `deletions` and `select` cannot reach this program: {}",
              control.error());
  }
  auto connected = answers.connect(signals.token());
  if (!connected) {
    if (control) control->reset();
    sync::disconnect(engine);
    if (signals.token().stop_requested()) return 0;  // asked to stop while connecting
    log::get("tandrel::sync").debug("Connect failed: {}", connected.error().display());
    say_failure(sync::words(connected.error(), sync::Reader::Terminal));
    return 1;
  }
  // A refused access code ends the tries for good: the program stops, as
  // it does when the first login is refused, so whoever runs it notices.
  std::atomic<bool> refused = false;
  runtime::Task refusal([&](std::stop_token stop) {
    if (engine.link->wait_for(sync::LinkState::LoginRefused, stop)) {
      refused = true;
      signals.stop_now();
    }
  });
  signals.wait_for_stop();
  refusal.stop_and_join();
  if (control) control->reset();  // stops answering before the engine goes
  answers.disconnect();
  if (refused) {
    say_failure("The ship refused the access code; stopping");
    return 1;
  }
  return 0;
}

}  // namespace tandrel::headless
