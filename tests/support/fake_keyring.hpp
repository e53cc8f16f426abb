// A desktop keyring in memory that can work, refuse, forget or be locked,
// and counts how often it was asked for a code.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "settings/secret_store.hpp"

namespace tandrel::testing {

class FakeKeyring final : public settings::SecretStore {
 public:
  using SecretError = settings::SecretError;
  enum class Mode {
    Working,
    Refusing,    // reads, but takes nothing
    Forgetful,   // says it stored the code, then does not give it back
    Locked,      // neither reads nor takes anything: every call fails
    LockedItem,  // holds the code but stays locked: the lookup says so
  };
  explicit FakeKeyring(Mode mode = Mode::Working) : mode_(mode) {}

  std::string where() const override { return "the test keyring"; }
  std::expected<void, SecretError> store(const std::string& ship,
                                         const std::string& code) override {
    if (mode_ == Mode::Refusing || mode_ == Mode::Locked || mode_ == Mode::LockedItem) {
      return refused();
    }
    if (mode_ == Mode::Working) held[ship] = code;
    return {};
  }
  std::expected<std::optional<std::string>, SecretError> lookup(const std::string& ship) override {
    ++lookups;
    if (mode_ == Mode::Locked) return std::unexpected(refused().error());
    auto found = held.find(ship);
    if (found == held.end()) return std::nullopt;
    if (mode_ == Mode::LockedItem) {
      return std::unexpected(SecretError{.kind = SecretError::Kind::Locked, .detail = {}});
    }
    return found->second;
  }
  std::expected<void, SecretError> clear(const std::string& ship) override {
    if (mode_ == Mode::Locked) return refused();
    held.erase(ship);
    return {};
  }

  std::map<std::string, std::string> held;
  int lookups = 0;

 private:
  static std::expected<void, SecretError> refused() {
    return std::unexpected(SecretError{.detail = "the collection is locked"});
  }
  Mode mode_;
};

}  // namespace tandrel::testing
