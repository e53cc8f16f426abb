// File primitives of the sync engine: crash-safe writes (temporary file in the
// same directory, flushed, renamed into place, directory flushed), renames
// that never replace, whole-file reads. Failures are IoError values.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "sync/io_error.hpp"

namespace tandrel::sync::files {

namespace stdfs = std::filesystem;

// Every temporary file the engine writes starts with this (hidden) prefix,
// so the directory watcher can ignore it.
inline constexpr std::string_view kTempPrefix = ".tandrel-tmp-";

// True when the metadata of `path` can be read (a dangling symlink counts).
// Writers never rely on it alone: they place files with exclusive renames.
bool exists(const stdfs::path& path);

std::expected<std::string, IoError> read_bytes(const stdfs::path& path);
// As read_bytes, but text that is not valid UTF-8 is an "invalid data" error.
std::expected<std::string, IoError> read_text(const stdfs::path& path);

// Creates a directory and any missing parents (mode 0777 before the umask).
std::expected<void, IoError> create_directories(const stdfs::path& dir);

// Flushes a directory's entries (a completed rename) to disk.
std::expected<void, IoError> sync_directory(const stdfs::path& dir);

// Renames `from` to `to` unless something is already at `to`, in which case
// it fails with EEXIST and changes nothing.
std::expected<void, IoError> rename_no_replace(const stdfs::path& from, const stdfs::path& to);

// Content written to a temporary file and flushed to disk, not yet in place.
// Dropping it without placing it removes the temporary file.
class StagedFile {
 public:
  // Writes `data` to a temporary file in `dir`: `temp_name` when given,
  // otherwise a fresh hidden name starting with kTempPrefix.
  static std::expected<StagedFile, IoError> stage(const stdfs::path& dir, std::string_view data,
                                                  std::string_view temp_name = {});

  // Renames the file over `target` (in the same directory) in one step and
  // flushes the directory. An existing target's permission bits are kept.
  std::expected<void, IoError> replace(const stdfs::path& target);
  // Like replace, but fails with EEXIST when `target` exists.
  std::expected<void, IoError> place_new(const stdfs::path& target);

  const stdfs::path& temp_path() const { return temp_; }

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

 private:
  explicit StagedFile(stdfs::path temp) : temp_(std::move(temp)) {}
  stdfs::path temp_;
  bool placed_ = false;
};

// Crash-safe replacement of `target` with `data` (hidden temporary name).
std::expected<void, IoError> write_atomic(const stdfs::path& target, std::string_view data);

}  // namespace tandrel::sync::files
