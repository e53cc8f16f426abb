// `tandrel notebooks` as a user runs it, against the simulated ship.
#include <gtest/gtest.h>

#include <devship/ship.hpp>
#include <string>

#include "settings/config.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tandrel {
namespace {

// The command goes through a shell, so the path is quoted to survive spaces; it must not contain a
// single quote itself.
std::string tandrel_notebooks(const std::filesystem::path& config) {
  return tandrel::testing::built("tandrel") + " notebooks --config '" + config.string() + "'";
}

// The expected text is built from the ship's own list, in its order, so it follows the seed file.
// An entry with host ~zod and flagName work gives the line "~zod/work", a tab, then the title.
TEST(NotebooksCommand, ListsEveryNotebookWithFlagAndTitle) {
  devship::Options options;
  options.seed_file = tandrel::testing::sample_seed();
  devship::Ship ship(options);
  testing::TempDir dir;
  settings::save_config({ship.url(), ship.code(), (dir / "Notes").string(), {}, false},
                        dir / "config.json");

  const auto result = testing::run_shell(tandrel_notebooks(dir / "config.json"));
  ASSERT_EQ(result.exit_code, 0) << result.out;
  std::string expected;
  for (const auto& entry : ship.notebooks_json()) {
    expected += entry["host"].get<std::string>() + "/" + entry["flagName"].get<std::string>() +
                "\t" + entry["notebook"]["title"].get<std::string>() + "\n";
  }
  // With no notebooks in the seed, an empty output would match an empty expectation and the test
  // would prove nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(result.out, expected);
}

TEST(NotebooksCommand, WrongCodePrintsTheErrorAndFails) {
  // No seed file is needed, as the refusal of the code is all this test looks at.
  devship::Ship ship(devship::Options{});
  testing::TempDir dir;
  settings::save_config({ship.url(), "not-the-code", "", {}, false}, dir / "config.json");
  const auto result = testing::run_shell(tandrel_notebooks(dir / "config.json"));
  EXPECT_NE(result.exit_code, 0);
  EXPECT_TRUE(result.out.starts_with("Authentication failed: 400 Bad Request. ")) << result.out;
}

}  // namespace
}  // namespace tandrel
