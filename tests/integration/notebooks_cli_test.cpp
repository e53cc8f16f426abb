// `tandrel notebooks` as a user runs it, against the simulated ship.
#include <gtest/gtest.h>

#include <cstdio>
#include <devship/ship.hpp>
#include <string>

#include "settings/config.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace tandrel {
namespace {

struct Run {
  int status;
  std::string out;
};

Run run(const std::string& command) {
  Run r{-1, {}};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) r.out.append(buffer, n);
  r.status = ::pclose(p);
  return r;
}

std::string tandrel_notebooks(const std::filesystem::path& config) {
  return tandrel::testing::built("tandrel") + " notebooks --config '" + config.string() + "'";
}

TEST(NotebooksCommand, ListsEveryNotebookWithFlagAndTitle) {
  devship::Options options;
  options.seed_file = tandrel::testing::sample_seed();
  devship::Ship ship(options);
  testing::TempDir dir;
  settings::save_config({ship.url(), ship.code(), (dir / "Notes").string(), {}, false},
                        dir / "config.json");

  const auto result = run(tandrel_notebooks(dir / "config.json"));
  ASSERT_EQ(result.status, 0) << result.out;
  std::string expected;
  for (const auto& entry : ship.notebooks_json()) {
    expected += entry["host"].get<std::string>() + "/" + entry["flagName"].get<std::string>() +
                "\t" + entry["notebook"]["title"].get<std::string>() + "\n";
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(result.out, expected);
}

TEST(NotebooksCommand, WrongCodePrintsTheErrorAndFails) {
  devship::Ship ship(devship::Options{});
  testing::TempDir dir;
  settings::save_config({ship.url(), "not-the-code", "", {}, false}, dir / "config.json");
  const auto result = run(tandrel_notebooks(dir / "config.json"));
  EXPECT_NE(result.status, 0);
  EXPECT_TRUE(result.out.starts_with("Authentication failed: 400 Bad Request. ")) << result.out;
}

}  // namespace
}  // namespace tandrel
