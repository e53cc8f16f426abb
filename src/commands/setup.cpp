/*
 * Walks a person, or a set of given options, through connecting to a ship, choosing notebooks and
 * choosing a directory, then saves the result. The logged-in client passes from the first step to
 * the second, so the listing uses the same session. The configuration is saved after all three
 * steps succeed, so stopping early leaves the old one as it was. A wrong answer is explained and
 * asked again at a terminal, but one that came as an option, or without a person there, ends
 * setup.
 */
#include "commands/setup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "settings/credentials.hpp"
#include "sync/core/engine_error.hpp"
#include "sync/core/sync_dir_path.hpp"

namespace tandrel::commands {
namespace fs = std::filesystem;

namespace {

// The cast keeps isspace defined for bytes beyond ASCII, which are negative where char is signed.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool has_prefix_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

// http:// or https:// and something after it.
bool usable_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (has_prefix_nocase(url, scheme)) return url.size() > scheme.size();
  }
  return false;
}

SetupError ship_error(urbit::UrbitError e) {
  return {.kind = SetupError::Kind::Ship, .ship = std::move(e)};
}

// Input that has ended and an empty line are different things: the first is an error naming the
// step, the second an empty answer whose meaning the caller decides.
std::expected<std::string, SetupError> answer(Asker& asker, std::string_view prompt,
                                              std::string_view step, bool secret = false) {
  auto line = secret ? asker.ask_secret(prompt) : asker.ask(prompt);
  if (!line)
    return std::unexpected(
        SetupError{.kind = SetupError::Kind::InputEnded, .text = std::string(step)});
  return trimmed(*line);
}

// The answer to "Label [current]: " (or "Label (hint): " when there is no
// current value); Enter keeps the current value.
std::expected<std::string, SetupError> answer_or_keep(Asker& asker, std::string_view label,
                                                      std::string_view hint,
                                                      const std::string& current,
                                                      std::string_view step) {
  const std::string prompt = current.empty() ? fmt::format("{}{}: ", label, hint)
                                             : fmt::format("{} [{}]: ", label, current);
  auto typed = answer(asker, prompt, step);
  // The current value may itself be empty, so callers still have to handle an empty result.
  if (typed && typed->empty()) return current;
  return typed;
}

// "~/x" and "~" are the home directory, as a shell would have it; a relative
// path is taken from here, since the configuration is used from anywhere.
fs::path typed_sync_dir(const std::string& text) {
  if (auto expanded = sync::sync_dir_path(text, settings::home_dir())) return *expanded;
  std::error_code ec;
  const fs::path absolute = fs::absolute(text, ec);
  // If the working directory cannot be determined, the text is used as typed.
  return ec ? fs::path(text) : absolute.lexically_normal();
}

// Whether a directory takes a new entry, tried for real (permissions do not
// tell for root, nor on a read-only mount): 0, or the errno.
int cannot_write(const fs::path& dir) {
  // mkdtemp writes the generated name over the six X characters, so the buffer must be writable
  // and afterwards names the directory to remove.
  std::string probe = (dir / ".tandrel-probe-XXXXXX").string();
  if (::mkdtemp(probe.data()) == nullptr) return errno;
  ::rmdir(probe.c_str());
  return 0;
}

// Finds out before anything is saved whether the directory can be used, without creating it. The
// returned error holds a finished sentence in text.
std::optional<SetupError> unusable_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
    return SetupError{
        .kind = SetupError::Kind::SyncDir,
        .text = sync::EngineError::sync_dir(sync::IoError::os(ENOTDIR, dir.string())).display()};
  }
  // The directory, or the nearest one above it where it would be made.
  fs::path there = dir;
  // With /data/me present and /data/me/a/b wanted, the climb stops at /data/me and the probe is
  // made there. The comparison with the parent ends the loop at the root, which is its own parent.
  while (!fs::exists(there, ec) && there.has_parent_path() && there != there.parent_path()) {
    there = there.parent_path();
  }
  if (const int why = cannot_write(there); why != 0) {
    // Explains why the message names another directory than the typed one; it is empty when the
    // directory itself was probed.
    const std::string made =
        there == dir ? std::string() : fmt::format(", where {} would be made", dir.string());
    return SetupError{
        .kind = SetupError::Kind::SyncDir,
        .text = fmt::format("Cannot write in {}{} ({}). Choose a directory of your own, such as "
                            "~/Notes",
                            there.string(), made, std::strerror(why))};
  }
  return std::nullopt;
}

// Numbers from the list or flags, separated by spaces or commas.
std::expected<std::vector<std::string>, SetupError> parse_choice(
    std::string_view text, const std::vector<urbit::NotebookEntry>& entries) {
  std::vector<std::string> chosen;
  std::string token;
  // Finishes the token gathered so far: turns it into a flag, adds it and clears the token for the
  // next one. An empty token is no error, since a comma followed by a space ends one.
  auto take = [&]() -> std::optional<SetupError> {
    if (token.empty()) return std::nullopt;
    std::string flag;
    size_t number = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), number);
    // A token counts as a number only if all of it was read. 2 is a number, while 2x stops at the
    // x and is looked up as a flag, as is a number too large for size_t.
    if (ec == std::errc() && end == token.data() + token.size()) {
      // The list is shown from 1, so with three notebooks 0 and 4 are refused, and 3 is entry 2 of
      // the vector.
      if (number < 1 || number > entries.size()) {
        return SetupError{.kind = SetupError::Kind::BadChoice, .text = token};
      }
      flag = entries[number - 1].flag();
    } else {
      flag = token;
      if (auto missing = missing_notebook(entries, {flag})) return ship_error(*missing);
    }
    // A notebook named twice, even once by number and once by flag, is kept once, at its first
    // place.
    if (std::find(chosen.begin(), chosen.end(), flag) == chosen.end()) chosen.push_back(flag);
    token.clear();
    return std::nullopt;
  };
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (auto bad = take()) return std::unexpected(*bad);
    } else {
      token += c;
    }
  }
  // The last token usually has no separator after it, so it is finished here.
  if (auto bad = take()) return std::unexpected(*bad);
  return chosen;
}

// What a successful login leaves for the later steps: the live client, and the address and code
// that worked, to be saved.
struct LoggedIn {
  urbit::UrbitClient client;
  std::string ship;
  std::string url;
  std::string code;
};

// Asks until a login succeeds; an answer given as an option is not asked
// again, and without a person at the terminal the first failure ends setup.
std::expected<LoggedIn, SetupError> log_in(const SetupAnswers& given,
                                           const settings::AppConfig& current, Asker& asker) {
  // An empty optional means the question still has to be asked. Options fill these at the start,
  // and a reset brings a question back in the next round.
  std::optional<std::string> url = given.url;
  std::optional<std::string> code = given.code;
  for (;;) {
    if (!url) {
      auto typed = answer_or_keep(asker, "Ship URL", " (such as http://localhost:8080)",
                                  current.ship_url, "the ship URL");
      if (!typed) return std::unexpected(typed.error());
      url = std::move(*typed);
    }
    if (!usable_url(*url)) {
      SetupError bad{.kind = SetupError::Kind::BadUrl, .text = *url};
      // A given URL would be just as unusable in the next round, so it is not retried even at a
      // terminal.
      if (given.url || !asker.interactive()) return std::unexpected(bad);
      asker.say(bad.display());
      url.reset();
      continue;
    }
    if (!code) {
      // The saved code is offered just for the address it was saved with, so Enter does not send
      // it to a different ship.
      const bool keep = !current.access_code.empty() && *url == current.ship_url;
      auto typed = answer(asker,
                          keep ? "Access code (+code in the ship's Dojo; not shown; Enter keeps "
                                 "the saved one): "
                               : "Access code (+code in the ship's Dojo; not shown): ",
                          "the access code", true);
      if (!typed) return std::unexpected(typed.error());
      // Without a saved code to keep, Enter gives an empty code, which goes to the login as typed.
      code = typed->empty() && keep ? current.access_code : *typed;
    }
    urbit::UrbitClient client(*url);
    auto in = client.login(*code);
    if (in) {
      const auto& ship = client.ship_name();
      // The login worked, so neither answer is known to be wrong; setup ends instead of asking
      // again.
      if (!ship) return std::unexpected(SetupError{.kind = SetupError::Kind::NoShipName});
      // Copied out before the client is moved, as ship may refer to a value inside it.
      std::string name = *ship;
      return LoggedIn{std::move(client), std::move(name), *url, *code};
    }
    if (!asker.interactive()) return std::unexpected(ship_error(in.error()));
    asker.say(in.error().display());
    // Ask again for what was most likely wrong, unless an option fixed it.
    if (in.error().code_refused()) {
      if (given.code) return std::unexpected(ship_error(in.error()));
      // The URL is left in place, so the next round asks for the code alone.
      code.reset();
    } else {
      if (given.url) return std::unexpected(ship_error(in.error()));
      url.reset();
    }
  }
}

std::expected<std::vector<std::string>, SetupError> choose_notebooks(
    const SetupAnswers& given, const urbit::UrbitClient& client, const std::string& ship,
    Asker& asker) {
  auto entries = client.get_notebooks();
  if (!entries) return std::unexpected(ship_error(entries.error()));
  // Flags given as options are checked against the ship's list but not read as numbers, since no
  // numbered list was shown. They are returned in their given order.
  if (given.notebooks) {
    if (auto missing = missing_notebook(*entries, *given.notebooks)) {
      return std::unexpected(ship_error(*missing));
    }
    return *given.notebooks;
  }
  // A ship without notebooks is no error: setup goes on with an empty selection.
  if (entries->empty()) {
    asker.say(fmt::format(
        "{} has no notebooks yet. Make one in its notes app, then choose it with tandrel select.",
        ship));
    return std::vector<std::string>{};
  }
  asker.say(fmt::format("Notebooks on {}:", ship));
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& entry = (*entries)[i];
    // parse_choice reads these same numbers, so both must count from 1 over the same unsorted
    // entries.
    asker.say(fmt::format("  {}. {}  {}", i + 1, entry.flag(), entry.notebook.title));
  }
  for (;;) {
    auto typed = answer(asker, "Notebooks to sync (numbers or flags; Enter: all; \"none\": none): ",
                        "the notebooks");
    if (!typed) return std::unexpected(typed.error());
    // Enter stores the flags present now, so a notebook made later is not part of this selection.
    if (typed->empty()) {
      std::vector<std::string> all;
      for (const auto& entry : *entries) all.push_back(entry.flag());
      return all;
    }
    if (*typed == "none") return std::vector<std::string>{};
    auto chosen = parse_choice(*typed, *entries);
    if (chosen) return chosen;
    if (!asker.interactive()) return std::unexpected(chosen.error());
    asker.say(chosen.error().display());
  }
}

std::expected<std::string, SetupError> choose_dir(const SetupAnswers& given,
                                                  const settings::AppConfig& current,
                                                  Asker& asker) {
  for (;;) {
    std::string text;
    if (given.dir) {
      text = *given.dir;
    } else {
      auto typed =
          answer_or_keep(asker, "Sync directory", "", current.sync_dir, "the sync directory");
      if (!typed) return std::unexpected(typed.error());
      text = std::move(*typed);
    }
    if (text.empty()) {
      // Both cases would meet the same empty answer again or have no one to correct it, so
      // continuing could loop without end.
      if (given.dir || !asker.interactive()) {
        return std::unexpected(
            SetupError{.kind = SetupError::Kind::InputEnded, .text = "the sync directory"});
      }
      continue;
    }
    const fs::path dir = typed_sync_dir(text);
    auto bad = unusable_dir(dir);
    // The full path is returned, not the typed text, so the saved value does not depend on where
    // the program is started.
    if (!bad) return dir.string();
    if (given.dir || !asker.interactive()) return std::unexpected(*bad);
    asker.say(bad->display());
  }
}

}  // namespace

// Text plays a different part in each kind: the rejected answer, the name of the step, or, for
// SyncDir, the complete message.
std::string SetupError::display() const {
  switch (kind) {
    case Kind::Ship:
      return ship.display();
    case Kind::NoShipName:
      return "Failed to get ship name. The address answers logins but does not name its ship: "
             "is ship_url the ship itself?";
    case Kind::BadUrl:
      return fmt::format(
          "Ship URL {} is not usable: give the ship's web address, starting with http:// or "
          "https:// (such as http://localhost:8080)",
          text);
    case Kind::InputEnded:
      return fmt::format("Setup stopped: no answer for {}. Nothing was written", text);
    case Kind::BadChoice:
      return fmt::format("{} is not a number from the list", text);
    case Kind::SyncDir:
      return text;
    case Kind::Config:
      return config.display();
  }
  return {};
}

std::expected<settings::AppConfig, SetupError> run_setup(const SetupAnswers& given,
                                                         const settings::AppConfig& current,
                                                         const fs::path& path, Asker& asker,
                                                         settings::SecretStore* keyring) {
  auto in = log_in(given, current, asker);
  if (!in) return std::unexpected(in.error());
  // A reference into in, which therefore has to stay alive and unmoved while the name is used.
  const std::string& ship = in->ship;
  asker.say(fmt::format("Logged in to {} at {}.", ship, in->client.base_url()));

  auto notebooks = choose_notebooks(given, in->client, ship, asker);
  if (!notebooks) return std::unexpected(notebooks.error());
  auto dir = choose_dir(given, current, asker);
  if (!dir) return std::unexpected(dir.error());

  // Starting from current carries over the settings that setup does not ask about.
  settings::AppConfig config = current;
  config.ship_url = in->url;
  config.access_code = in->code;
  config.selected_notebooks = std::move(*notebooks);
  config.sync_dir = std::move(*dir);
  // The first point at which the configuration is written; the errors above return before it.
  auto saved = settings::save_with_code(config, path, keyring);
  if (!saved) {
    return std::unexpected(SetupError{.kind = SetupError::Kind::Config, .config = saved.error()});
  }
  if (*saved == settings::CodePlace::Keyring)
    asker.say("The access code is kept in the desktop keyring.");
  return config;
}

}  // namespace tandrel::commands
