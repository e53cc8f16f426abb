/*
 * Turns a command name and its JSON arguments into one call of a page command, and the result back
 * into JSON text. call() wraps run(), so that an exception ends as a failure text. run() parses
 * the arguments, then goes down a chain of name checks; the matching branch decodes the fields it
 * needs, calls a function of page_commands or a desktop hook, and encodes the answer. Fields are
 * decoded inside json::read, which hands a decoding failure back as a value, so a command does not
 * start on arguments that failed to decode.
 */
#include "page/handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "desktop/autostart.hpp"
#include "json/strict.hpp"
#include "page/page_commands.hpp"
#include "runtime/clock.hpp"
#include "text/shown.hpp"

namespace tandrel::page {

namespace {

using Answer = std::expected<std::string, std::string>;
using json::Json;

// The answer of a command that succeeds with no value to give. It is valid JSON, which an empty
// string would not be.
constexpr std::string_view kNull = "null";

// Returns a null pointer when no code is kept, so the caller must test the result before using it
// as text.
const char* place_name(settings::CodePlace place) {
  switch (place) {
    case settings::CodePlace::Keyring:
      return "keyring";
    case settings::CodePlace::File:
      return "file";
    case settings::CodePlace::Nowhere:
      break;
  }
  return nullptr;
}

// Writes access_code as it stands and relies on get_config having cleared it. The limits are not
// written, which is why save_config takes them from the engine and not from the page.
std::string to_json(const PageConfig& page) {
  const settings::AppConfig& config = page.config;
  nlohmann::ordered_json out;
  out["ship_url"] = config.ship_url;
  out["access_code"] = config.access_code;
  out["sync_dir"] = config.sync_dir;
  out["selected_notebooks"] = config.selected_notebooks;
  out["sync_on_launch"] = config.sync_on_launch;
  if (const char* kept = place_name(page.code_kept)) {
    out["access_code_kept"] = kept;
  } else {
    // Written on its own because the JSON library would read a null const char* as a string. The
    // key is there in both cases.
    out["access_code_kept"] = nullptr;
  }
  return json::dump_text(out);
}

std::string to_json(const std::vector<sync::NotebookInfo>& notebooks) {
  // Made as an array from the start: a default-made value is null, so an empty list would
  // otherwise be written as null and not as [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& notebook : notebooks) {
    nlohmann::ordered_json entry;
    entry["flag"] = notebook.flag;
    entry["title"] = notebook.title;
    entry["host"] = notebook.host;
    out.push_back(std::move(entry));
  }
  return json::dump_text(out);
}

std::string to_json(const std::vector<std::string>& lines) { return json::dump_text(Json(lines)); }

// One builder for both the list and the single entry, so the two cannot drift apart.
nlohmann::ordered_json activity_object(const sync::ActivityEntry& entry) {
  nlohmann::ordered_json out;
  out["time"] = entry.time;
  out["line"] = entry.line;
  return out;
}

std::string to_json(const std::vector<commands::KeptEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json entry;
    entry["id"] = e.id;
    entry["time"] = e.time;
    entry["path"] = e.path;
    entry["title"] = e.title;
    entry["what"] = e.what;
    entry["deleted"] = e.deleted;
    entry["size"] = e.size;
    out.push_back(std::move(entry));
  }
  return json::dump_text(out);
}

std::string to_json(const std::vector<sync::ActivityEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : entries) out.push_back(activity_object(entry));
  return json::dump_text(out);
}

// For commands without a value: success becomes null, and an error text passes through unchanged.
Answer done(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return std::string(kNull);
}

}  // namespace

std::string activity_json(const sync::ActivityEntry& entry) {
  return json::dump_text(activity_object(entry));
}

// A name missing from the list counts as slow, unknown names included, so a new command stays
// apart from the quick ones until it is added here. For example, get_status is found and gives
// false, while connect is not found and gives true. A command that takes the engine lock must not
// be listed.
bool CommandHandler::may_wait(std::string_view name) {
  constexpr std::array quick = {
      std::string_view("get_config"),         std::string_view("get_status"),
      std::string_view("get_activity"),       std::string_view("get_conflicts"),
      std::string_view("open_path"),          std::string_view("quit_app"),
      std::string_view("open_folder"),        std::string_view("get_start_at_login"),
      std::string_view("set_start_at_login"), std::string_view("get_kept"),
      std::string_view("restore_kept")};
  return std::find(quick.begin(), quick.end(), name) == quick.end();
}

// Failures a command expects come back from run() as values and pass straight through; the
// handlers below deal with exceptions only.
Answer CommandHandler::call(std::string_view name, std::string_view args_json) noexcept {
  try {
    return run(name, args_json);
  } catch (const std::exception& e) {
    // Building the message allocates memory and can throw in turn; the fixed text is answered
    // then.
    try {
      return std::unexpected(
          fmt::format("{} failed: {}", text::shown(name, 100), text::shown(e.what())));
    } catch (...) {
      return std::unexpected(std::string("the command failed"));
    }
  } catch (...) {
    // Reached when the thrown value does not derive from std::exception, so there is no what() to
    // show.
    return std::unexpected(std::string("the command failed"));
  }
}

// The arguments are parsed before the name is looked at, so an unknown command with broken JSON is
// answered with invalid arguments, not with unknown command.
Answer CommandHandler::run(std::string_view name, std::string_view args_json) {
  const auto invalid = [&](const std::string& why) {
    return std::unexpected("invalid arguments for " + std::string(name) + ": " + why);
  };
  Json args = Json::object();
  // Text of nothing but JSON whitespace keeps the empty object, just as empty text does.
  if (args_json.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto parsed = json::parse_strict(args_json);
    if (!parsed) return invalid(parsed.error().message);
    // Valid JSON of another kind, such as [1], stops here, so the branches below can count on an
    // object.
    if (!parsed->is_object()) {
      return invalid("invalid type: " + std::string(json::type_name(*parsed)) +
                     ", expected an object");
    }
    args = std::move(*parsed);
  }

  if (name == "get_config") return to_json(get_config(app_));
  if (name == "save_config") {
    auto config = json::read([&] { return settings::read_config(json::require(args, "config")); });
    if (!config) return invalid(config.error());
    save_config(app_, *config);
    return std::string(kNull);
  }
  if (name == "connect") {
    // The settings form, when given, is used (and saved) only if it logs in.
    std::optional<ConnectForm> form;
    // Any one of the three keys makes the arguments a form, and all three are then read. With none
    // of them, form stays empty and connect() uses the settings in force.
    if (args.contains("ship_url") || args.contains("access_code") || args.contains("sync_dir")) {
      auto read = json::read([&] {
        return ConnectForm{.ship_url = json::string_field(args, "ship_url"),
                           .access_code = json::string_field(args, "access_code"),
                           .sync_dir = json::string_field(args, "sync_dir")};
      });
      if (!read) return invalid(read.error());
      form = std::move(*read);
    }
    return done(connect(app_, form));
  }
  if (name == "disconnect") {
    disconnect(app_);
    return std::string(kNull);
  }
  if (name == "get_notebooks") {
    auto notebooks = get_notebooks(app_);
    if (!notebooks) return std::unexpected(notebooks.error());
    return to_json(*notebooks);
  }
  if (name == "select_notebooks") {
    auto flags = json::read([&] { return json::string_array_field(args, "flags"); });
    if (!flags) return invalid(flags.error());
    return done(select_notebooks(app_, std::move(*flags)));
  }
  if (name == "get_status") return to_json(get_status(app_));
  if (name == "get_activity") return to_json(get_activity(app_));
  if (name == "quit_app") {
    // A hook that was not set is skipped, and the command still answers null.
    if (hooks_.quit) hooks_.quit();
    return std::string(kNull);
  }
  if (name == "get_conflicts") return to_json(get_conflicts(app_));
  if (name == "decide_deletions") {
    auto decision = json::read([&] {
      const std::string choice = json::string_field(args, "choice");
      // The throw is caught by json::read and ends as an invalid-arguments answer. Past this check
      // a choice that is not confirm can only be restore, which the conditional below relies on.
      if (choice != "confirm" && choice != "restore") {
        throw json::ReadError("unknown variant `" + choice + "`, expected `confirm` or `restore`");
      }
      return std::pair{json::string_field(args, "flag"), choice == "confirm"
                                                             ? sync::DeletionChoice::Confirm
                                                             : sync::DeletionChoice::Restore};
    });
    if (!decision) return invalid(decision.error());
    return done(decide_deletions(app_, decision->first, decision->second));
  }
  if (name == "open_path") {
    auto path = json::read([&] { return json::string_field(args, "path"); });
    if (!path) return invalid(path.error());
    // The hook gets the resolved path that conflict_file returns, not the text the page sent.
    auto file = conflict_file(app_, *path);
    if (!file) return std::unexpected(file.error());
    if (hooks_.open_file) hooks_.open_file(*file);
    return std::string(kNull);
  }
  if (name == "open_folder") {
    auto folder = sync_folder(app_);
    if (!folder) return std::unexpected(folder.error());
    if (hooks_.open_file) hooks_.open_file(*folder);
    return std::string(kNull);
  }
  if (name == "get_start_at_login") {
    // The empty check comes first, so without an autostart file the answer is false and
    // starts_at_login is not called.
    return json::dump_text(
        Json(!hooks_.autostart_file.empty() && desktop::starts_at_login(hooks_.autostart_file)));
  }
  if (name == "set_start_at_login") {
    auto on = json::read([&] { return json::bool_field(args, "on"); });
    if (!on) return invalid(on.error());
    // Both are needed for turning the entry off as well as on.
    if (hooks_.autostart_file.empty() || hooks_.login_command.empty()) {
      return std::unexpected(std::string("Starting at login is not available here"));
    }
    // This local hides the helper done() for the rest of the block, so the answer is spelled out
    // by hand.
    auto done = desktop::set_start_at_login(hooks_.autostart_file, *on, hooks_.login_command);
    if (!done) return std::unexpected(done.error().display());
    return std::string(kNull);
  }
  if (name == "get_kept") {
    auto entries = get_kept(app_, runtime::system_clock().wall_seconds());
    if (!entries) return std::unexpected(entries.error());
    return to_json(*entries);
  }
  if (name == "restore_kept") {
    auto id = json::read([&] {
      const std::uint64_t id = json::u64_field(args, "id");
      // The id is signed from here on, so its range is checked before the cast:
      // 9223372036854775807 passes, while 9223372036854775808 would turn negative and is refused.
      if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw json::ReadError("id out of range");
      }
      return static_cast<std::int64_t>(id);
    });
    if (!id) return invalid(id.error());
    auto line = restore_kept(app_, *id, runtime::system_clock().wall_seconds());
    if (!line) return std::unexpected(line.error());
    // The line is plain text, so it is encoded as a JSON string, with quotes and escapes.
    return json::dump_text(Json(*line));
  }
  return std::unexpected("unknown command: " + std::string(name));
}

}  // namespace tandrel::page
