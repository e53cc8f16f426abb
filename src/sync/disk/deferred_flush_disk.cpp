/*
 * Passes each change on to the inner disk at once but puts off making it durable until flush().
 * The changing methods hand their results to changed(), and waiting_ marks that something still
 * has to be flushed. One sync_filesystem() call then stands in for the flushes of the single
 * steps, so a caller must have a successful flush() before it counts on the changes surviving a
 * crash.
 */
#include "sync/disk/deferred_flush_disk.hpp"

namespace tandrel::sync {

namespace stdfs = std::filesystem;

std::expected<void, IoError> DeferredFlushDisk::flush(const stdfs::path& dir) {
  if (!waiting_) return {};
  auto flushed = inner_.sync_filesystem(dir);
  // Cleared only on success, so after a failed flush the next call tries again instead of
  // returning early.
  if (flushed) waiting_ = false;
  return flushed;
}

std::expected<void, IoError> DeferredFlushDisk::write_new(const stdfs::path& path,
                                                          std::string_view data, bool exclusive) {
  // Takes the unflushed write on purpose: success here means the data was written, not that it
  // would outlast a power cut.
  return changed(inner_.write_new_unflushed(path, data, exclusive));
}

std::expected<void, IoError> DeferredFlushDisk::write_new_unflushed(const stdfs::path& path,
                                                                    std::string_view data,
                                                                    bool exclusive) {
  return changed(inner_.write_new_unflushed(path, data, exclusive));
}

std::expected<void, IoError> DeferredFlushDisk::set_mode(const stdfs::path& path,
                                                         std::uint32_t mode) {
  return changed(inner_.set_mode(path, mode));
}

std::expected<void, IoError> DeferredFlushDisk::create_directories(const stdfs::path& dir) {
  return changed(inner_.create_directories(dir));
}

std::expected<void, IoError> DeferredFlushDisk::rename(const stdfs::path& from,
                                                       const stdfs::path& to) {
  return changed(inner_.rename(from, to));
}

std::expected<void, IoError> DeferredFlushDisk::rename_no_replace(const stdfs::path& from,
                                                                  const stdfs::path& to) {
  return changed(inner_.rename_no_replace(from, to));
}

std::expected<void, IoError> DeferredFlushDisk::exchange(const stdfs::path& a,
                                                         const stdfs::path& b) {
  return changed(inner_.exchange(a, b));
}

std::expected<void, IoError> DeferredFlushDisk::remove_file(const stdfs::path& path) {
  return changed(inner_.remove_file(path));
}

std::expected<void, IoError> DeferredFlushDisk::remove_directory(const stdfs::path& dir) {
  return changed(inner_.remove_directory(dir));
}

// Marks work for flush() and cannot fail itself; a sync error shows up only there. The path is not
// kept, so the directory given to flush() decides which file system is synced.
std::expected<void, IoError> DeferredFlushDisk::sync_directory(const stdfs::path&) {
  waiting_ = true;
  return {};
}

}  // namespace tandrel::sync
