// A case-insensitive view of a directory for tests, the way macOS volumes
// behave: names that differ only in ASCII letter case, or only in Unicode
// normalization (NFC "é" against NFD "e" + combining acute), are one name.
// Names keep the spelling they were created with.
//
// It is a FUSE passthrough mounted in-process: a thread serves the session
// and the destructor unmounts, so a failing test still leaves no mount.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

struct fuse;

namespace tandrel::testing {

// A name as the folding view compares it: NFC, ASCII letters lower-cased.
// Malformed UTF-8 is compared as is (only ASCII case folded).
std::string fold_name(std::string_view name);
// fold_name of every "/"-separated component.
std::string fold_path(std::string_view path);

class CasefoldMount {
 public:
  // Mounts a folding view of the existing directory `backing` at the
  // existing, empty directory `mount_point`. The error says why mounting is
  // impossible here (no /dev/fuse, no permission, ...).
  static std::expected<std::unique_ptr<CasefoldMount>, std::string> mount(
      const std::filesystem::path& backing, const std::filesystem::path& mount_point);

  ~CasefoldMount();
  CasefoldMount(const CasefoldMount&) = delete;
  CasefoldMount& operator=(const CasefoldMount&) = delete;

  const std::filesystem::path& path() const { return mount_point_; }

  // Internal: the backing directory the callbacks resolve names against.
  const std::filesystem::path& backing() const { return backing_; }

 private:
  CasefoldMount(std::filesystem::path backing, std::filesystem::path mount_point)
      : backing_(std::move(backing)), mount_point_(std::move(mount_point)) {}

  std::filesystem::path backing_;
  std::filesystem::path mount_point_;
  struct fuse* fuse_ = nullptr;
  std::thread loop_;
};

}  // namespace tandrel::testing
