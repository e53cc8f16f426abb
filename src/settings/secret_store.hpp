// Where a ship's access code can be kept, keyed by the ship's URL: the
// desktop's keyring, or the owner-only configuration file as before there
// was one. No error text ever contains the code.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tandrel::settings {

// Why a store could not do what was asked.
struct SecretError {
  // Locked: the keyring holds a code for the ship but stays locked (its
  // unlock prompt was dismissed, or none could be shown).
  enum class Kind { Keyring, Locked, File };
  Kind kind = Kind::Keyring;
  std::string detail;  // Keyring: the service's message; File: the configuration error's text

  std::string display() const;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Where the code is kept, for messages: "the desktop keyring", or the file's path.
  virtual std::string where() const = 0;
  virtual std::expected<void, SecretError> store(const std::string& ship_url,
                                                 const std::string& code) = 0;
  // The code kept for `ship_url`; nullopt when none is. A keyring may ask
  // the user to unlock it first, so this can wait on them.
  virtual std::expected<std::optional<std::string>, SecretError> lookup(
      const std::string& ship_url) = 0;
  // Forgets the code kept for `ship_url`; nothing kept is no error.
  virtual std::expected<void, SecretError> clear(const std::string& ship_url) = 0;
};

// The configuration file's `access_code`, written owner-only with the other
// settings kept. The file holds one ship: lookup and clear see its code only
// when it names `ship_url`; store names that ship when the file names none,
// and is refused for another one.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path path) : path_(std::move(path)) {}

  std::string where() const override { return path_.string(); }
  std::expected<void, SecretError> store(const std::string& ship_url,
                                         const std::string& code) override;
  std::expected<std::optional<std::string>, SecretError> lookup(
      const std::string& ship_url) override;
  std::expected<void, SecretError> clear(const std::string& ship_url) override;

 private:
  std::filesystem::path path_;
};

// The environment variable that turns the keyring off ("off"): the code then
// stays in the owner-only file.
inline constexpr const char* kKeyringVariable = "TANDREL_KEYRING";

// The desktop's keyring, when one answers: on Linux a Secret Service on the
// session bus (running, or started by the bus on demand), schema
// `app.tandrel.Tandrel` with the attribute `ship` = URL. None without a
// session bus, without a Secret Service on it, with TANDREL_KEYRING=off, and
// in builds without a keyring (the macOS Keychain would be the other one).
std::unique_ptr<SecretStore> desktop_keyring();

}  // namespace tandrel::settings
