// The sync directory as the configuration names it, made a path: "~" and
// "$HOME" stand for the home directory, as in a shell; anything else must be
// absolute, since the configuration is used from any working directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tandrel::sync {

// The user's home directory: $HOME, else the password database's; empty
// when neither says.
std::filesystem::path home_dir();

// `configured` with a leading "~", "$HOME" or "${HOME}" (alone or before
// "/") replaced by `home`, normalised. Fails, with the text to show, when
// the result is not absolute ("~user" included) or `home` is needed and
// unknown.
std::expected<std::filesystem::path, std::string> sync_dir_path(
    std::string_view configured, const std::filesystem::path& home = home_dir());

}  // namespace tandrel::sync
