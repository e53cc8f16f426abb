// The agent's data on disk (`--state FILE`), so that stopping and starting
// the program is a ship restart rather than a factory reset.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace devship {

// The file's JSON; none when there is no file yet. Throws std::runtime_error
// for a file that cannot be read or is not JSON.
std::optional<nlohmann::json> read_state(const std::string& path);
// Replaces the file as a whole (a new file renamed over the old), so a kill
// at any moment leaves either the old or the new state.
void write_state(const std::string& path, const nlohmann::json& state);

}  // namespace devship
