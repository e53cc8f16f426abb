// How two paths lie to each other, component by component; no disk is
// looked at ("/a/b" is below "/a", "/ab" is not).
#pragma once

#include <algorithm>
#include <filesystem>

namespace tandrel::fs {

// True when `p` is `dir` or lies below it.
inline bool at_or_below(const std::filesystem::path& p, const std::filesystem::path& dir) {
  return std::mismatch(dir.begin(), dir.end(), p.begin(), p.end()).first == dir.end();
}

// True when `p` lies strictly below `dir`.
inline bool below(const std::filesystem::path& p, const std::filesystem::path& dir) {
  const auto [dir_end, p_rest] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  return dir_end == dir.end() && p_rest != p.end();
}

}  // namespace tandrel::fs
