// Relative paths of the sync engine: "/"-joined texts below a base directory
// (the sync directory or a notebook directory). One set of helpers for the
// whole tree.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/core/io_error.hpp"

namespace tandrel::sync::rel_path {

// "a/b" from "a" and "b"; either side may be empty.
std::string join(std::string_view a, std::string_view b);
// "a" for "a/b"; empty for a single component.
std::string_view parent_of(std::string_view rel);
// "b" for "a/b".
std::string_view leaf_of(std::string_view rel);
// The path's text relative to `root` with "/" separators (invalid UTF-8
// kept as bytes); nothing when it is not strictly below `root`.
std::optional<std::string> relative_text(const std::filesystem::path& path,
                                         const std::filesystem::path& root);
// A note file's title: its name without ".md", invalid UTF-8 replaced.
std::string title_of(std::string_view rel);

// One name: not empty, ".", ".." and without "/" or NUL.
bool safe_component(std::string_view name);
// Only safe components: no absolute path, no empty, "." or ".." part. Such a
// path can only name something below its base.
bool safe_relative(std::string_view rel);

// base / rel, or an "invalid data" error naming `rel` when it is not safe.
std::expected<std::filesystem::path, IoError> below(const std::filesystem::path& base,
                                                    std::string_view rel);

// Whether `path` is `dir` itself or lies below it (by whole components).
bool at_or_below(std::string_view path, std::string_view dir);

// Rewrites `path` when it lies strictly below `old_prefix`, keeping the rest.
void rebase(std::string& path, std::string_view old_prefix, std::string_view new_prefix);

}  // namespace tandrel::sync::rel_path
