// A fresh directory under the system's temp dir, removed with everything in it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace tandrel::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // The pid keeps test processes running at the same time apart, and the counter keeps the
    // directories of one process apart: in process 812 the first two names end in "812-0" and
    // "812-1".
    path_ = std::filesystem::temp_directory_path() /
            ("tandrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Pids come round again, so a killed run may have left a directory of this name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Gives back owner rights a test took from the directory itself; `ec` keeps a file system
    // error from being thrown out of the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tandrel::testing
