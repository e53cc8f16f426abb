// A temporary sync directory for engine tests, and the file helpers they
// use on it by path relative to it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::testing {

class SyncDir {
 public:
  SyncDir() { std::filesystem::create_directories(S); }

  std::filesystem::path at(const std::string& rel) const { return S / rel; }
  // The directory holding the sync directory: a place outside it.
  const std::filesystem::path& parent() const { return tmp_.path(); }
  void write(const std::string& rel, std::string_view text) const { write_file(S / rel, text); }
  std::string read(const std::string& rel) const { return read_file(S / rel); }
  // Anything there, a dangling symlink included.
  bool exists(const std::string& rel) const {
    return std::filesystem::exists(std::filesystem::symlink_status(S / rel));
  }
  // Every entry below the sync directory (to show nothing else moved).
  std::vector<std::string> tree() const { return testing::tree(S); }
  ino_t inode(const std::string& rel) const {
    struct stat st {};
    ::lstat((S / rel).c_str(), &st);
    return st.st_ino;
  }

 private:
  TempDir tmp_;

 public:
  const std::filesystem::path S = tmp_.path() / "sync";
};

}  // namespace tandrel::testing
