// Where the configuration's access code is kept. With a desktop keyring the
// code lives there under the ship's URL and the file's `access_code` is
// empty (the file stays readable by older builds); without one, the
// owner-only file holds it as before. A file that still holds a code keeps
// working (its code wins) and the next save moves it into the keyring.
//
// A keyring that fails never costs the code: it is left in, or written to,
// the file, and the log gets one warning line, which never shows the code.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "settings/config.hpp"
#include "settings/secret_store.hpp"

namespace tandrel::settings {

enum class CodePlace { Nowhere, Keyring, File };

// Why there is no access code to log in with.
struct CodeError {
  enum class Kind { NotSaved, Keyring };
  Kind kind = Kind::NotSaved;
  std::string ship_url;  // NotSaved
  SecretError keyring;   // Keyring: it failed, or is locked

  // NotSaved: "No access code is saved for the ship at URL"; Keyring: the
  // keyring's own text.
  std::string display() const;
};

// A code to log in with, and which of code_to_use's sources gave it.
struct FoundCode {
  enum class Source { Typed, Held, Keyring };
  std::string code;
  Source source = Source::Typed;
};

// Which access code logs in to `ship_url`, for every program that logs in:
// the one `typed` (the page's field; a field left empty means "the kept
// one"), else the one `held` (the file's, or one already found for this
// ship), else the one `keyring` keeps for the ship. The keyring is asked only
// when neither of the others has one, and at most once. `keyring` may be
// null (no keyring).
std::expected<FoundCode, CodeError> code_to_use(const std::string& typed, const std::string& held,
                                                const std::string& ship_url, SecretStore* keyring);

// `config` as its file has it, with its code found by code_to_use. A keyring
// that cannot be read logs a warning and leaves the code empty.
AppConfig with_code(AppConfig config, SecretStore* keyring);

// Writes `config` to `path`. With a keyring its code goes there first (and is
// read back to check), then the file is written without it; without one, or
// when the keyring fails, the file is written with it. An empty code leaves
// whatever the keyring holds alone, so a save from a reader that could not
// reach the keyring loses nothing. Where the code ended up; a file that
// cannot be written is the error.
std::expected<CodePlace, ConfigError> save_with_code(const AppConfig& config,
                                                     const std::filesystem::path& path,
                                                     SecretStore* keyring);

// Keeps `code` for `ship_url` where it belongs, leaving the file's other
// settings as they are: in the keyring (and out of the file at `path`), or,
// without a keyring or when it fails, in the file.
std::expected<CodePlace, SecretError> store_code(const std::filesystem::path& path,
                                                 const std::string& ship_url,
                                                 const std::string& code, SecretStore* keyring);

}  // namespace tandrel::settings
