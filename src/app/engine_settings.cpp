/*
 * Copies the settings between the configuration file's form and the engine's, field by field and
 * unchanged in value; mass_delete_limit, max_note_size_mib and max_answer_size_mib become
 * delete_limit, note_cap_mib and answer_cap_mib on the engine's side.
 */
#include "app/engine_settings.hpp"

namespace tandrel::app {

sync::EngineSettings to_settings(const settings::AppConfig& config) {
  return {.ship_url = config.ship_url,
          .access_code = config.access_code,
          .sync_dir = config.sync_dir,
          .selected_notebooks = config.selected_notebooks,
          .sync_on_launch = config.sync_on_launch,
          .delete_limit = config.mass_delete_limit,
          .note_cap_mib = config.max_note_size_mib,
          .answer_cap_mib = config.max_answer_size_mib};
}

// Must mirror to_settings: a field left out here falls back to its default on the way back.
settings::AppConfig to_config(const sync::EngineSettings& settings) {
  return {.ship_url = settings.ship_url,
          .access_code = settings.access_code,
          .sync_dir = settings.sync_dir,
          .selected_notebooks = settings.selected_notebooks,
          .sync_on_launch = settings.sync_on_launch,
          .mass_delete_limit = settings.delete_limit,
          .max_note_size_mib = settings.note_cap_mib,
          .max_answer_size_mib = settings.answer_cap_mib};
}

}  // namespace tandrel::app
