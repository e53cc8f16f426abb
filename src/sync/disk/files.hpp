// File helpers of the sync engine built on the Disk: crash-safe writes
// (temporary file in the same directory, flushed, renamed into place,
// directory flushed), renames that never replace, whole-file reads, and the
// clean-up of temporary files a killed write left behind. Failures are
// IoError values. The forms without a Disk use the POSIX one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/own_names.hpp"
#include "sync/core/io_error.hpp"
#include "sync/disk/disk.hpp"

namespace tandrel::sync::files {

namespace stdfs = std::filesystem;

// Every temporary file the engine writes starts with this (hidden) prefix,
// so the directory watcher can ignore it.
inline constexpr std::string_view kTempPrefix = fs::kOwnTempPrefix;

// A fresh name starting with kTempPrefix.
std::string temp_name();

// True when the metadata of `path` can be read (a dangling symlink counts).
// Writers never rely on it alone: they place files with exclusive renames.
bool exists(Disk& disk, const stdfs::path& path);
bool exists(const stdfs::path& path);
bool is_directory(Disk& disk, const stdfs::path& path);
bool is_file(Disk& disk, const stdfs::path& path);
// Whether both paths name one entry (two spellings on a case-insensitive
// file system, or the same path).
bool same_entry(Disk& disk, const stdfs::path& a, const stdfs::path& b);

std::expected<std::string, IoError> read_bytes(Disk& disk, const stdfs::path& path);
std::expected<std::string, IoError> read_bytes(const stdfs::path& path);
// As read_bytes, but text that is not valid UTF-8 is an "invalid data" error.
std::expected<std::string, IoError> read_text(Disk& disk, const stdfs::path& path);
std::expected<std::string, IoError> read_text(const stdfs::path& path);

std::expected<void, IoError> create_directories(const stdfs::path& dir);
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
  static std::expected<StagedFile, IoError> stage(Disk& disk, const stdfs::path& dir,
                                                  std::string_view data,
                                                  std::string_view temp_name = {});
  static std::expected<StagedFile, IoError> stage(const stdfs::path& dir, std::string_view data,
                                                  std::string_view temp_name = {});

  // Renames the file over `target` (in the same directory) in one step and
  // flushes the directory. An existing target's permission bits are kept.
  std::expected<void, IoError> replace(const stdfs::path& target);
  // Like replace, but fails with EEXIST when `target` exists.
  std::expected<void, IoError> place_new(const stdfs::path& target);
  // Swaps the staged file with the existing `target` in one step (keeping
  // the target's permission bits) and flushes the directory: afterwards
  // temp_path() holds what was at `target`, and dropping this removes it.
  // Fails with is_unsupported() where the file system cannot swap.
  std::expected<void, IoError> exchange(const stdfs::path& target);

  const stdfs::path& temp_path() const { return temp_; }

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

 private:
  StagedFile(Disk& disk, stdfs::path temp) : disk_(&disk), temp_(std::move(temp)) {}
  void keep_mode_of(const stdfs::path& target);
  Disk* disk_;
  stdfs::path temp_;
  bool placed_ = false;
};

// Crash-safe replacement of `target` with `data` (hidden temporary name).
std::expected<void, IoError> write_atomic(Disk& disk, const stdfs::path& target,
                                          std::string_view data);
std::expected<void, IoError> write_atomic(const stdfs::path& target, std::string_view data);

// Renames `from` to `to` and flushes the directories involved, so a power
// cut cannot undo a rename the state already records.
std::expected<void, IoError> rename_durably(Disk& disk, const stdfs::path& from,
                                            const stdfs::path& to, bool replace);

// Removes every file whose name starts with kTempPrefix below `root` (the
// leftovers of writes killed half-way), without following symbolic links.
// Returns the paths removed.
std::expected<std::vector<stdfs::path>, IoError> remove_stale_temp_files(Disk& disk,
                                                                         const stdfs::path& root);

}  // namespace tandrel::sync::files
