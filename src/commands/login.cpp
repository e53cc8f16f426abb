/*
 * Asks for an access code, tries it against the ship and stores it. The loop ends in one of three
 * ways: an accepted code, a code the ship could not judge, or an error return. Both of the first
 * two reach the storing step, and LoginDone tells them apart by whether ship or unchecked is set.
 */
#include "commands/login.hpp"

#include <fmt/format.h>

#include <cctype>

#include "urbit/client.hpp"

namespace tandrel::commands {

namespace {

constexpr int kTries = 3;

// The cast matters: isspace is undefined for negative char values, which bytes beyond ASCII can
// have.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string LoginError::display() const {
  // Each kind reads its own member, so whoever builds the error must fill the one that matches.
  switch (kind) {
    case Kind::NoShipUrl:
      return config.display();
    case Kind::InputEnded:
      return "Login stopped: no access code given. Nothing was saved";
    case Kind::Refused:
      return ship.display() + ". Nothing was saved";
    case Kind::Store:
      return store.display();
  }
  return {};
}

std::expected<LoginDone, LoginError> run_login(const settings::AppConfig& config,
                                               const std::filesystem::path& path, Asker& asker,
                                               settings::SecretStore* keyring) {
  if (config.ship_url.empty()) {
    return std::unexpected(
        LoginError{.kind = LoginError::Kind::NoShipUrl,
                   .config = {.kind = settings::ConfigError::Kind::NoShipUrl, .path = path}});
  }
  const std::string prompt =
      fmt::format("Access code for {} (+code in the ship's Dojo; not shown): ", config.ship_url);
  // A pipe cannot react to a refusal, so it gets a single try.
  const int tries = asker.interactive() ? kTries : 1;
  LoginDone done;
  std::string code;
  for (int tried = 1;; ++tried) {
    auto typed = asker.ask_secret(prompt);
    if (!typed) return std::unexpected(LoginError{.kind = LoginError::Kind::InputEnded});
    code = trimmed(*typed);
    if (code.empty()) {
      // Empty answers use up tries too: an empty one followed by two refused ones ends as Refused.
      if (tried >= tries) return std::unexpected(LoginError{.kind = LoginError::Kind::InputEnded});
      continue;
    }
    urbit::UrbitClient client(config.ship_url);
    auto in = client.login(code);
    if (in) {
      done.ship = client.ship_name();
      break;
    }
    if (!in.error().code_refused()) {
      // Away or not answering as a ship: the code is kept unchecked, as
      // `tandrel select` keeps flags it could not check.
      done.unchecked = in.error();
      break;
    }
    if (tried >= tries) {
      return std::unexpected(LoginError{.kind = LoginError::Kind::Refused, .ship = in.error()});
    }
    asker.say(in.error().display());
  }

  // Nothing has been stored before this point, which the messages for InputEnded and Refused rely
  // on.
  auto stored = settings::store_code(path, config.ship_url, code, keyring);
  if (!stored) {
    return std::unexpected(LoginError{.kind = LoginError::Kind::Store, .store = stored.error()});
  }
  done.place = *stored;
  // The null check guards the call to where(), since keyring is a pointer.
  done.where =
      *stored == settings::CodePlace::Keyring && keyring ? keyring->where() : path.string();
  return done;
}

}  // namespace tandrel::commands
