/*
 * Loads and saves one JSON document as a whole file. Reading treats a missing file as a normal
 * first start but throws for one it cannot use, and failed writes throw as well.
 */
#include "state_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace devship {

std::optional<nlohmann::json> read_state(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error(
        fmt::format("cannot read state file {}: {}", path, std::strerror(errno)));
  }
  std::stringstream text;
  text << in.rdbuf();
  auto state = nlohmann::json::parse(text.str(), nullptr, false);
  if (state.is_discarded())
    throw std::runtime_error(fmt::format("state file {} is not JSON", path));
  return state;
}

void write_state(const std::string& path, const nlohmann::json& state) {
  // Sits beside the target, so the rename stays within one directory and can replace the file in a
  // single step.
  std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << state.dump();
    // Pushes buffered bytes out before the check, so a full disk shows up here and the old file
    // stays.
    out.flush();
    if (!out) throw std::runtime_error(fmt::format("cannot write state file {}", tmp));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::runtime_error(
        fmt::format("cannot replace state file {}: {}", path, std::strerror(errno)));
}

}  // namespace devship
