// The devship program as a child process, for tests of the binary itself.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"

namespace devship::testing {

class Program : public tandrel::testing::Program {
 public:
  // Runs build/devship with `args`; `env` is added to the environment.
  explicit Program(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {})
      : tandrel::testing::Program(tandrel::testing::built("devship"), args, env) {}
};

}  // namespace devship::testing
