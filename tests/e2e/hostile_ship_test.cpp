// The built program against a ship that answers without end, nests an event
// past any reader's stack or sends a note that never ends: it stays up (or,
// with nothing synced yet, ends with a worded error), its memory stays
// bounded, and once the ship behaves the next change on each side syncs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <devship/ship.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "settings/config.hpp"
#include "support/bounded_wait.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace tandrel {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Program;

constexpr const char* kFlag = "~zod/work";
// Far below what an unbounded read of these answers reaches in seconds
// (gigabytes). AddressSanitizer keeps freed memory in quarantine and pads
// every block, ThreadSanitizer shadows every byte: their builds get more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMemoryBoundKb = 512 * 1024;
#elif defined(__SANITIZE_THREAD__)
constexpr std::size_t kMemoryBoundKb = 1024 * 1024;
#else
constexpr std::size_t kMemoryBoundKb = 256 * 1024;
#endif

// The most memory `pid` has held so far, from its own accounting.
std::size_t peak_kb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

class HostileShip : public testing::Headless {
 protected:
  HostileShip()
      : Headless(
            nlohmann::json{{"notebooks",
                            {{{"flagName", "work"},
                              {"title", "Work"},
                              {"notes", {{{"title", "Welcome"}, {"bodyMd", "welcome\n"}}}}}}}}) {}

  std::unique_ptr<Program> run(std::vector<std::string> args) {
    args.insert(args.end(), {"--config", config().string()});
    std::map<std::string, std::string> env{{"TANDREL_LOG", "tandrel=info"}};
#if defined(__SANITIZE_ADDRESS__)
    // Freed blocks wait in a quarantine of 256 MiB by default, which would
    // count here as memory the program holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=32";
#endif
    return std::make_unique<Program>(testing::kTandrel, args, env);
  }
  // Waits for `program` to end, following its peak memory meanwhile.
  std::optional<int> wait_exit(Program& program, std::size_t& peak, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      peak = std::max(peak, peak_kb(program.pid()));
      if (auto status = program.wait_exit(50ms)) return status;
    }
    return std::nullopt;
  }
  std::uint64_t root_folder() const {
    for (const auto& f : ship_->folders_json(kFlag))
      if (f["parentFolderId"].is_null()) return f["id"];
    return 0;
  }
  // Ctrl-C ends it with 0, as after any day of syncing.
  static void ends_cleanly(Program& program) {
    program.signal(SIGINT);
    const auto status = program.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.rest(100ms);
  }
  // One more change on each side reaches the other.
  void both_ways_still_sync(Program& program, const std::string& tag) {
    const std::string here = tag + " here\n";
    testing::write_file(notes() / "Work" / (tag + " local.md"), here);
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& n : ship_->notes_json(kFlag))
            if (n["bodyMd"] == here) return true;
          return false;
        },
        20s))
        << program.seen() << program.rest(100ms);
    const std::uint64_t nb = ship_->folders_json(kFlag)[0]["notebookId"];
    ASSERT_TRUE(ship_->act({{"_flag", kFlag},
                            {"create-note",
                             {{"notebookId", nb},
                              {"folderId", root_folder()},
                              {"title", tag + " ship"},
                              {"bodyMd", tag + " there\n"}}}},
                           "~nec"));
    EXPECT_TRUE(eventually(
        [&] {
          std::error_code ec;
          return stdfs::exists(notes() / "Work" / (tag + " ship.md"), ec);
        },
        20s))
        << program.seen() << program.rest(100ms);
  }
};

TEST_F(HostileShip, AnEndlessAnswerEndsAQuickCommandWithItsWordsAndBoundedMemory) {
  ship_->hostile_answer("/~/name", devship::Hostile{devship::Hostile::Kind::Endless});
  auto program = run({"notebooks"});
  std::size_t peak = 0;
  const auto status = wait_exit(*program, peak, 60s);
  ASSERT_TRUE(status.has_value()) << "still reading an endless answer";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
  EXPECT_NE(program->rest(100ms).find("the ship's answer to /~/name is larger than 1 MiB"),
            std::string::npos)
      << program->seen();
  fmt::print("endless /~/name: peak {} KiB\n", peak);
  EXPECT_LT(peak, kMemoryBoundKb);
}

TEST_F(HostileShip, ANoteThatNeverEndsFailsTheFirstSyncWithoutTakingAllMemory) {
  ship_->hostile_answer(fmt::format("/~/scry/notes/v0/notes/{}.json", kFlag),
                        devship::Hostile{devship::Hostile::Kind::EndlessNote});
  auto program = run({"sync"});
  std::size_t peak = 0;
  const auto status = wait_exit(*program, peak, 90s);
  // Nothing synced yet: it may end, but in words.
  const std::string said = program->seen() + program->rest(1s);
  EXPECT_NE(said.find("one note of the ship's answer to /v0/notes/~zod/work is larger than 64 MiB"),
            std::string::npos)
      << said;
  if (status) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << said;
  }
  fmt::print("endless note: peak {} KiB\n", peak);
  EXPECT_LT(peak, kMemoryBoundKb);
}

TEST_F(HostileShip, AnEventNestedPastAnyStackLeavesTheSyncRunning) {
  auto program = run({"sync"});
  ASSERT_TRUE(program->wait_for("Sync started", 30s)) << program->rest(100ms);
  std::size_t peak = 0;
  for (const std::size_t depth : {std::size_t{300}, std::size_t{65'000}, std::size_t{1'000'000}}) {
    ship_->send_deep_event(depth);
    std::this_thread::sleep_for(300ms);
    peak = std::max(peak, peak_kb(program->pid()));
    ASSERT_FALSE(program->wait_exit(10ms).has_value()) << depth << program->rest(100ms);
  }
  both_ways_still_sync(*program, "After");
  fmt::print("nested events: peak {} KiB\n", peak);
  EXPECT_LT(peak, kMemoryBoundKb);
  ends_cleanly(*program);
}

// A reconnect that meets a hostile answer is one more failed attempt: the
// sync stays up, bounded, and carries on once the ship answers again.
TEST_F(HostileShip, AHostileAnswerAtAReconnectIsRiddenThrough) {
  auto program = run({"sync"});
  ASSERT_TRUE(program->wait_for("Connected to ~zod/work", 30s)) << program->rest(100ms);
  std::size_t peak = 0;
  const std::string notes_path = fmt::format("/~/scry/notes/v0/notes/{}.json", kFlag);
  for (const auto kind : {devship::Hostile::Kind::Endless, devship::Hostile::Kind::EndlessNote}) {
    for (const std::string& path : {std::string("/~/scry/notes/v0/notebooks.json"), notes_path}) {
      ship_->hostile_answer(path, devship::Hostile{kind});
      ship_->drop_streams();
      ASSERT_TRUE(program->wait_for("Reconnect failed", 30s)) << path << program->rest(100ms);
      peak = std::max(peak, peak_kb(program->pid()));
      ASSERT_FALSE(program->wait_exit(10ms).has_value()) << path << program->rest(100ms);
      ship_->hostile_answer(path, std::nullopt);
      ASSERT_TRUE(program->wait_for("Connected to ~zod/work", 30s)) << path << program->rest(100ms);
    }
  }
  both_ways_still_sync(*program, "Reconnected");
  fmt::print("hostile answers at reconnects: peak {} KiB\n", peak);
  EXPECT_LT(peak, kMemoryBoundKb);
  ends_cleanly(*program);
}

}  // namespace
}  // namespace tandrel
