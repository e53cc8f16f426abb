/*
 * Builds durable file changes out of single Disk operations. New content goes to a temporary file
 * first and reaches its target by a rename or swap, followed by a flush of the directory;
 * StagedFile owns the temporary name in between and removes it unless it was placed. An error from
 * the final flush therefore comes after the change is already visible at the target. A separate
 * walk deletes temporary files left by earlier runs.
 */
#include "sync/disk/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <random>

#include "text/utf8.hpp"

namespace tandrel::sync::files {
namespace {

// Two draws fill the high and low halves, printed as 16 zero-padded hex digits: draws of 1 and 2
// give 0000000100000002.
std::string random_suffix() {
  std::random_device rd;
  const std::uint64_t value = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return fmt::format("{:016x}", value);
}

// A rename within one directory needs one flush, a move between two needs both: x/a to x/b flushes
// x, x/a to y/b flushes x and then y.
std::expected<void, IoError> sync_parents(Disk& disk, const stdfs::path& a, const stdfs::path& b) {
  if (auto synced = disk.sync_directory(a.parent_path()); !synced) return synced;
  if (b.parent_path() == a.parent_path()) return {};
  return disk.sync_directory(b.parent_path());
}

// Goes on after a failure and keeps just the first error, so one unreadable directory does not
// stop the clean-up elsewhere. Links are listed as Kind::Other and are neither entered nor
// removed. A directory carrying the prefix is entered, but stays.
void remove_temps_below(Disk& disk, const stdfs::path& dir, std::vector<stdfs::path>& removed,
                        std::optional<IoError>& first_error) {
  auto entries = disk.list(dir);
  if (!entries) {
    if (!first_error) first_error = entries.error();
    return;
  }
  for (const auto& e : *entries) {
    const stdfs::path path = dir / e.name;
    if (e.kind == Entry::Kind::Directory) {
      remove_temps_below(disk, path, removed, first_error);
    } else if (e.kind == Entry::Kind::File && e.name.starts_with(kTempPrefix)) {
      if (auto gone = disk.remove_file(path)) {
        // A file that vanished between the listing and the removal is neither reported as removed
        // nor treated as an error.
        removed.push_back(path);
      } else if (!gone.error().is_not_found() && !first_error) {
        first_error = gone.error();
      }
    }
  }
}

}  // namespace

std::string temp_name() { return fmt::format("{}{}", kTempPrefix, random_suffix()); }

bool exists(Disk& disk, const stdfs::path& path) { return disk.status(path).has_value(); }
bool exists(const stdfs::path& path) { return exists(posix_disk(), path); }

bool is_directory(Disk& disk, const stdfs::path& path) {
  const auto st = disk.status(path);
  return st && st->kind == Entry::Kind::Directory;
}

bool is_file(Disk& disk, const stdfs::path& path) {
  const auto st = disk.status(path);
  return st && st->kind == Entry::Kind::File;
}

// False when either path cannot be looked at, so two missing paths are not the same entry.
bool same_entry(Disk& disk, const stdfs::path& a, const stdfs::path& b) {
  const auto sa = disk.status(a);
  if (!sa) return false;
  const auto sb = disk.status(b);
  return sb && sa->same_as(*sb);
}

std::expected<std::string, IoError> read_bytes(Disk& disk, const stdfs::path& path) {
  return disk.read(path);
}
std::expected<std::string, IoError> read_bytes(const stdfs::path& path) {
  return read_bytes(posix_disk(), path);
}

std::expected<std::string, IoError> read_text(Disk& disk, const stdfs::path& path) {
  auto bytes = disk.read(path);
  if (bytes && !text::utf8::is_valid(*bytes)) {
    return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  }
  return bytes;
}
std::expected<std::string, IoError> read_text(const stdfs::path& path) {
  return read_text(posix_disk(), path);
}

std::expected<void, IoError> create_directories(const stdfs::path& dir) {
  return posix_disk().create_directories(dir);
}

std::expected<void, IoError> sync_directory(const stdfs::path& dir) {
  return posix_disk().sync_directory(dir);
}

std::expected<void, IoError> rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  return posix_disk().rename_no_replace(from, to);
}

std::expected<StagedFile, IoError> StagedFile::stage(Disk& disk, const stdfs::path& dir,
                                                     std::string_view data,
                                                     std::string_view temp_name) {
  // A name chosen by the caller is truncated if it exists, and removed if the write fails, so it
  // must not belong to anything worth keeping.
  if (!temp_name.empty()) {
    const stdfs::path temp = dir / temp_name;
    if (auto written = disk.write_new(temp, data, /*exclusive=*/false); !written) {
      (void)disk.remove_file(temp);  // best effort: the write's error is the news
      return std::unexpected(written.error());
    }
    return StagedFile(disk, temp);
  }
  // Tries at most 16 fresh names (attempts 0 to 15), and only a name already taken leads to
  // another try.
  for (int attempt = 0;; ++attempt) {
    const stdfs::path temp = dir / files::temp_name();
    auto written = disk.write_new(temp, data, /*exclusive=*/true);
    if (written) return StagedFile(disk, temp);
    // A taken name is someone else's file and must stay. After any other error the file may be our
    // own, half written.
    if (!written.error().is_exists()) (void)disk.remove_file(temp);
    if (!written.error().is_exists() || attempt == 15) return std::unexpected(written.error());
  }
}

std::expected<StagedFile, IoError> StagedFile::stage(const stdfs::path& dir, std::string_view data,
                                                     std::string_view temp_name) {
  return stage(posix_disk(), dir, data, temp_name);
}

void StagedFile::keep_mode_of(const stdfs::path& target) {
  const auto st = disk_->status(target);
  // A mode that cannot be kept is not worth failing the write for.
  if (st && st->kind == Entry::Kind::File) (void)disk_->set_mode(temp_, st->mode);
}

std::expected<void, IoError> StagedFile::replace(const stdfs::path& target) {
  // Has to come before the rename: afterwards the old entry, and the mode to copy, are gone from
  // the target.
  keep_mode_of(target);
  if (auto renamed = disk_->rename(temp_, target); !renamed) return renamed;
  // Set before the flush, because the temporary name no longer exists once the rename succeeded,
  // even if the flush then fails.
  placed_ = true;
  return disk_->sync_directory(target.parent_path());
}

std::expected<void, IoError> StagedFile::place_new(const stdfs::path& target) {
  if (auto renamed = disk_->rename_no_replace(temp_, target); !renamed) return renamed;
  placed_ = true;
  return disk_->sync_directory(target.parent_path());
}

// Leaves placed_ false on purpose: after the swap temp_ names the old content, which the
// destructor then removes. Whoever wants that content must use it while this object lives.
std::expected<void, IoError> StagedFile::exchange(const stdfs::path& target) {
  keep_mode_of(target);
  if (auto swapped = disk_->exchange(temp_, target); !swapped) return swapped;
  return disk_->sync_directory(target.parent_path());
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : disk_(other.disk_), temp_(std::move(other.temp_)), placed_(other.placed_) {
  // Marks the source as placed, so its destructor does not delete the file this object now owns.
  other.placed_ = true;
}

StagedFile::~StagedFile() {
  if (!placed_ && !temp_.empty()) (void)disk_->remove_file(temp_);
}

std::expected<void, IoError> write_atomic(Disk& disk, const stdfs::path& target,
                                          std::string_view data) {
  // Staged beside the target, since a rename cannot cross file systems. If the replacement fails
  // before the rename, dropping the staged file cleans up.
  auto staged = StagedFile::stage(disk, target.parent_path(), data);
  if (!staged) return std::unexpected(staged.error());
  return staged->replace(target);
}
std::expected<void, IoError> write_atomic(const stdfs::path& target, std::string_view data) {
  return write_atomic(posix_disk(), target, data);
}

std::expected<void, IoError> rename_durably(Disk& disk, const stdfs::path& from,
                                            const stdfs::path& to, bool replace) {
  auto renamed = replace ? disk.rename(from, to) : disk.rename_no_replace(from, to);
  if (!renamed) return renamed;
  return sync_parents(disk, from, to);
}

std::expected<std::vector<stdfs::path>, IoError> remove_stale_temp_files(Disk& disk,
                                                                         const stdfs::path& root) {
  std::vector<stdfs::path> removed;
  std::optional<IoError> first_error;
  remove_temps_below(disk, root, removed, first_error);
  // On an error the list is not returned, though the files in it are already gone.
  if (first_error) return std::unexpected(std::move(*first_error));
  return removed;
}

}  // namespace tandrel::sync::files
