// The built `tandrel sync` facing what it cannot trust: titles and folder
// names from the ship made of any characters, and a damaged state file.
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
#include <random>
#include <set>
#include <string>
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
using Json = nlohmann::json;
using testing::eventually;
using testing::Program;

constexpr const char* kFlag = "~zod/work";

// Names that try to leave their directory, hide, collide or break a path.
const std::vector<std::string> kHostile = {
    "..",
    ".",
    "../../outside/x",
    "/etc/passwd",
    "a/../../b",
    "..\\..\\x",
    std::string("nul\0byte", 8),
    std::string(300, 'L'),
    std::string(150, 'L') + "é" + std::string(60, 'L'),
    "....",
    "\u2215outside\u2215x",
    "~",
    ".tandrel",
    ".tandrel-tmp-0000",
    "Plan.conflict",
    "Case",
    "case",
    "CASE",
    "caf\u00e9",
    "cafe\u0301",
    " spaced ",
    "tab\there\nnewline",
    "con",
    "\u202eevil",
    "*?:<>|\"",
};

// A random name from pieces that each break something.
std::string random_name(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = {
      "..", "/", "\\",     std::string(1, '\0'), ".",    "A",      "a", "é",   "e\u0301",  " ",
      ":",  "~", "\u2215", std::string(90, 'x'), "\x01", "\u00a0", "🌱", ".md", ".conflict"};
  std::string out;
  const int n = std::uniform_int_distribution<int>(1, 6)(rng);
  for (int i = 0; i < n; ++i)
    out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
  return out;
}

class HostileInput : public testing::Headless {
 protected:
  // The notebook's own title tries to leave the sync directory too.
  HostileInput()
      : Headless(Json{{"notebooks",
                       {{{"flagName", "work"},
                         {"title", "../Outside"},
                         {"notes", {{{"title", "../../keep"}, {"bodyMd", "seeded\n"}}}}}}}},
                 {}, "sync/Notes") {
    testing::write_file(outside() / "keep.md", "outside\n");
  }

  stdfs::path outside() const { return tmp_.path() / "outside"; }

  std::unique_ptr<Program> start() {
    auto program = Headless::start();
    running_ = program.get();
    return program;
  }
  void stop(Program& program) {
    running_ = nullptr;
    program.signal(SIGINT);
    const auto status = program.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.rest(100ms);
  }

  std::uint64_t notebook_id() const { return ship_->folders_json(kFlag)[0]["notebookId"]; }
  std::uint64_t root_folder() const {
    for (const auto& f : ship_->folders_json(kFlag))
      if (f["parentFolderId"].is_null()) return f["id"];
    return 0;
  }
  std::expected<void, std::string> act(const std::string& action, Json args) {
    args["notebookId"] = notebook_id();
    return ship_->act({{"_flag", kFlag}, {action, std::move(args)}}, "~nec");
  }
  // A folder under `parent` and a note in it for every name; each body is unique.
  void create_all(const std::vector<std::string>& names, const std::string& tag) {
    int i = 0;
    for (const auto& name : names) {
      ++i;
      drain();
      if (!act("create-folder", {{"name", name}, {"parentFolderId", root_folder()}})) continue;
      std::uint64_t folder = 0;
      for (const auto& f : ship_->folders_json(kFlag))
        if (f["name"] == name) folder = std::max<std::uint64_t>(folder, f["id"]);
      for (const std::uint64_t in : {root_folder(), folder}) {
        const std::string body = fmt::format("{} {} in {}\n", tag, i, in);
        ASSERT_TRUE(act("create-note", {{"folderId", in}, {"title", name}, {"bodyMd", body}}))
            << name;
      }
    }
  }

  // Every regular file below the temporary directory, relative to it.
  // Every file below the test's directory, but the version store's journal,
  // which comes and goes with the running program.
  std::set<std::string> all_files() const {
    std::set<std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(tmp_.path());
         it != stdfs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name == "versions.db-wal" || name == "versions.db-shm") continue;
      if (it->is_regular_file() || it->is_symlink())
        out.insert(stdfs::relative(it->path(), tmp_.path()).string());
    }
    return out;
  }

  // Empty when every ship note has exactly one file with its text below the
  // notebook directory and nothing was written anywhere else.
  std::string mismatch() const {
    std::map<std::string, int> by_text;
    std::string out;
    for (const auto& rel : all_files()) {
      const stdfs::path p = tmp_.path() / rel;
      if (rel == "config.json" || rel == "seed.json" || rel == "outside/keep.md") continue;
      if (!rel.starts_with("sync/Notes/")) {
        out += "written outside the sync directory: " + rel + "\n";
        continue;
      }
      if (rel.starts_with("sync/Notes/.tandrel/") ||
          p.filename().string().starts_with(".tandrel-tmp-"))
        continue;  // the state, and writes in progress
      ++by_text[testing::read_file(p)];
    }
    for (const auto& n : ship_->notes_json(kFlag)) {
      const std::string body = n["bodyMd"];
      if (by_text[body] != 1)
        out += fmt::format("{} files hold note {}\n", by_text[body], n["title"].dump());
      by_text.erase(body);
    }
    for (const auto& [text, count] : by_text)
      if (count > 0)
        out += fmt::format("a file holds {}, which is no note\n",
                           Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
    return out;
  }

  // Reads what the running program printed, so it never blocks on a full pipe.
  void drain() {
    if (running_) log_ += running_->rest(5ms);
  }

  Program* running_ = nullptr;
  std::string log_;
};

TEST_F(HostileInput, ShipNamesNeverLeaveTheSyncDirectoryNorShareAFile) {
  std::mt19937_64 rng(13);
  std::vector<std::string> random;
  for (int i = 0; i < 40; ++i) random.push_back(random_name(rng));

  create_all(kHostile, "before start");  // met by the first catch-up
  auto program = start();
  create_all(random, "while running");  // met as live events
  std::string diff;
  EXPECT_TRUE(eventually(
      [&] {
        drain();
        return (diff = mismatch()).empty();
      },
      60s))
      << diff << "--- log (end) ---\n"
      << log_.substr(log_.size() > 6000 ? log_.size() - 6000 : 0);
  stop(*program);

  // A second run's catch-up finds everything in place and changes nothing.
  const auto before = all_files();
  program = start();
  EXPECT_EQ(mismatch(), "");
  EXPECT_EQ(all_files(), before);
  EXPECT_EQ(testing::read_file(outside() / "keep.md"), "outside\n");
  stop(*program);
}

TEST_F(HostileInput, ADamagedStateFileMeansAFreshStartNotACrash) {
  stop(*start());
  const stdfs::path state = notes() / ".tandrel" / "state.json";
  const std::string good = testing::read_file(state);
  ASSERT_FALSE(good.empty());
  struct Damage {
    std::string name;
    std::string text;
  };
  const std::vector<Damage> damage = {
      {"empty", ""},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"not JSON",
       "\x7f"
       "ELF garbage"},
      {"not UTF-8", "{\"version\": 1, \"ship\": \"\xff\xfe\"}"},
      {"wrong types", R"({"version":"one","ship":7,"last_sync":null,"notebooks":[]})"},
      {"a path out of the directory",
       R"({"version":1,"ship":"~zod","last_sync":null,"notebooks":{"~zod/work":{"notebookId":1,)"
       R"("title":"x","localDir":"..","folders":{},"notes":{}}}})"},
  };
  for (const auto& d : damage) {
    SCOPED_TRACE(d.name);
    testing::write_file(state, d.text);
    auto program = start();
    EXPECT_NE(program->seen().find("starting from a fresh state"), std::string::npos)
        << program->seen();
    std::string diff;
    EXPECT_TRUE(eventually(
        [&] {
          drain();
          return (diff = mismatch()).empty();
        },
        30s))
        << diff;
    stop(*program);
    EXPECT_EQ(testing::read_file(outside() / "keep.md"), "outside\n");
  }
}

}  // namespace
}  // namespace tandrel
