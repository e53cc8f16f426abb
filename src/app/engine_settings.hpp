// The configuration file's record and the engine's settings, one into the
// other: the fields they share, nothing else.
#pragma once

#include "settings/config.hpp"
#include "sync/engine/engine.hpp"

namespace tandrel::app {

sync::EngineSettings to_settings(const settings::AppConfig& config);
settings::AppConfig to_config(const sync::EngineSettings& settings);

}  // namespace tandrel::app
