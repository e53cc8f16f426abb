/*
 * Chooses which access code logs in and whether the keyring or the configuration file keeps it.
 * Reading goes through code_to_use, which with_code applies to a loaded config. Writing goes
 * through keep_in_keyring in both save_with_code and store_code, and the code is left out of the
 * file once that has returned true. A null keyring means the file alone is used.
 */
#include "settings/credentials.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace tandrel::settings {

namespace {

auto& logger() { return log::get("tandrel::keyring"); }

// Whether `keyring` now holds `code` for `ship_url`: stored unless it already
// was, then read back, since only a code the keyring gives back may leave
// the file. A failure is logged once, naming the file that keeps the code.
bool keep_in_keyring(SecretStore& keyring, const std::string& ship_url, const std::string& code,
                     const std::filesystem::path& path) {
  auto warn = [&](const std::string& why) {
    logger().warn(
        "The access code for {} could not be kept in {} ({}); it stays in {} (owner-only)",
        ship_url, keyring.where(), why, path.string());
    return false;
  };
  auto held = keyring.lookup(ship_url);
  // *held is an optional: with nothing stored it differs from any code, so the store below runs. A
  // failed first lookup is not reported, since the store may still work.
  if (held && *held == code) return true;
  if (auto stored = keyring.store(ship_url, code); !stored) return warn(stored.error().detail);
  held = keyring.lookup(ship_url);
  if (!held) return warn(held.error().detail);
  if (*held != code) return warn("it does not give the code back");
  return true;
}

}  // namespace

std::string CodeError::display() const {
  switch (kind) {
    case Kind::NotSaved:
      return fmt::format("No access code is saved for the ship at {}", ship_url);
    case Kind::Keyring:
      return keyring.display();
  }
  return {};
}

std::expected<FoundCode, CodeError> code_to_use(const std::string& typed, const std::string& held,
                                                const std::string& ship_url, SecretStore* keyring) {
  if (!typed.empty()) return FoundCode{.code = typed, .source = FoundCode::Source::Typed};
  if (!held.empty()) return FoundCode{.code = held, .source = FoundCode::Source::Held};
  const CodeError none{.kind = CodeError::Kind::NotSaved, .ship_url = ship_url, .keyring = {}};
  // The URL is the keyring's lookup key, so without one there is nothing to ask for.
  if (!keyring || ship_url.empty()) return std::unexpected(none);
  auto kept = keyring->lookup(ship_url);
  if (!kept) {
    return std::unexpected(
        CodeError{.kind = CodeError::Kind::Keyring, .ship_url = ship_url, .keyring = kept.error()});
  }
  // kept is an expected holding an optional holding a string; a stored empty string counts as no
  // code.
  if (!*kept || (*kept)->empty()) return std::unexpected(none);
  return FoundCode{.code = std::move(**kept), .source = FoundCode::Source::Keyring};
}

AppConfig with_code(AppConfig config, SecretStore* keyring) {
  if (config.ship_url.empty()) return config;
  auto found = code_to_use("", config.access_code, config.ship_url, keyring);
  if (found) {
    config.access_code = std::move(found->code);
  } else if (found.error().kind == CodeError::Kind::Keyring) {
    // code_to_use gives this kind only after its null check, so keyring can be dereferenced here.
    // NotSaved logs nothing.
    logger().warn("The access code for {} could not be read from {}: {}", config.ship_url,
                  keyring->where(), found.error().display());
  }
  return config;
}

std::expected<CodePlace, ConfigError> save_with_code(const AppConfig& config,
                                                     const std::filesystem::path& path,
                                                     SecretStore* keyring) {
  CodePlace place = config.access_code.empty() ? CodePlace::Nowhere : CodePlace::File;
  // A copy, so clearing the code for the file leaves the caller's config with its own.
  AppConfig file = config;
  // keep_in_keyring comes last because it writes: an empty code or URL must not reach the keyring.
  if (keyring && place == CodePlace::File && !config.ship_url.empty() &&
      keep_in_keyring(*keyring, config.ship_url, config.access_code, path)) {
    file.access_code.clear();
    place = CodePlace::Keyring;
  }
  if (auto saved = save_config_checked(file, path); !saved) return std::unexpected(saved.error());
  return place;
}

std::expected<CodePlace, SecretError> store_code(const std::filesystem::path& path,
                                                 const std::string& ship_url,
                                                 const std::string& code, SecretStore* keyring) {
  FileSecretStore file(path);
  // Keyring first, then the file: if the keyring fails, the file is still untouched and takes the
  // code below. If clear fails, its error is returned although the keyring already holds the code.
  if (keyring && keep_in_keyring(*keyring, ship_url, code, path)) {
    // The file's code would win over the keyring's: it must go.
    if (auto cleared = file.clear(ship_url); !cleared) return std::unexpected(cleared.error());
    return CodePlace::Keyring;
  }
  if (auto stored = file.store(ship_url, code); !stored) return std::unexpected(stored.error());
  return CodePlace::File;
}

}  // namespace tandrel::settings
