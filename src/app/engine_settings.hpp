// The configuration file's record and the engine's settings, one into the
// other: the fields they share, nothing else.
#pragma once

#include "settings/config.hpp"
#include "sync/engine.hpp"

namespace tandrel::commands {

sync::EngineSettings to_settings(const AppConfig& config);
AppConfig to_config(const sync::EngineSettings& settings);

}  // namespace tandrel::commands
