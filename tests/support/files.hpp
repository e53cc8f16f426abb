// Reading, writing and listing files in tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::testing {

// The whole file as bytes; a missing or unreadable file fails the test and reads as "".
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << path << " cannot be read";
    return {};
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the file with `text`, creating missing parent directories.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) ADD_FAILURE() << path << " cannot be written";
}

// Every entry below `root` as a path relative to it, sorted; the `.tandrel`
// directory and what it holds are left out. Symlinks are listed, not followed.
inline std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const auto rel = std::filesystem::relative(it->path(), root);
    if (*rel.begin() == ".tandrel") {
      it.disable_recursion_pending();
      continue;
    }
    out.push_back(rel.string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tandrel::testing
