/*
 * Joins, splits, checks and rewrites relative paths as text, without looking at the disk. below
 * goes from text to a file system path and lets only a path through that safe_relative accepts;
 * relative_text goes the other way. Prefixes are compared by whole components and are expected
 * without a trailing slash.
 */
#include "sync/core/rel_path.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace tandrel::sync::rel_path {

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{}/{}", a, b);
}

std::string_view parent_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
}

std::string_view leaf_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

bool safe_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('\0') == std::string_view::npos && name.find('/') == std::string_view::npos;
}

bool safe_relative(std::string_view rel) {
  if (rel.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = rel.find('/', start);
    // For the last component slash is npos, and the huge count makes substr take the rest. A
    // trailing slash leaves an empty last component, so "a/" is refused.
    if (!safe_component(rel.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<std::filesystem::path, IoError> below(const std::filesystem::path& base,
                                                    std::string_view rel) {
  // The check must come before the join: operator/ drops base when rel is absolute, and ".." would
  // climb out of it.
  if (!safe_relative(rel)) {
    return std::unexpected(
        IoError::invalid_data(fmt::format("unsafe path `{}` in sync state", rel)));
  }
  return base / rel;
}

bool at_or_below(std::string_view path, std::string_view dir) {
  // The slash after the prefix keeps "Plans" from counting as below "Plan". An empty dir does not
  // contain every path: of relative paths it matches the empty one alone.
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

void rebase(std::string& path, std::string_view old_prefix, std::string_view new_prefix) {
  if (old_prefix == new_prefix) return;
  if (path.size() > old_prefix.size() && at_or_below(path, old_prefix)) {
    // The rest keeps its leading slash: "old/x" moved from "old" to "new" is "new" plus "/x".
    path = std::string(new_prefix) + path.substr(old_prefix.size());
  }
}

std::optional<std::string> relative_text(const std::filesystem::path& path,
                                         const std::filesystem::path& root) {
  const std::filesystem::path rel =
      path.lexically_normal().lexically_relative(root.lexically_normal());
  // Empty means the two have no common root, "." that they are the same, and a leading ".." that
  // path lies outside. Whole components are compared, so a file named "..a" passes.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  std::string text = rel.generic_string();
  while (text.ends_with('/')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string title_of(std::string_view rel) {
  std::string_view name = leaf_of(rel);
  if (name.ends_with(".md")) name.remove_suffix(3);
  if (name.empty()) return "Untitled";
  return text::utf8::lossy(name);
}

}  // namespace tandrel::sync::rel_path
