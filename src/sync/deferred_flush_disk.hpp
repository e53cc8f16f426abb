// A Disk that lets flushes wait, so a burst of ship changes costs one flush
// of the file system instead of several per note file. Its owner flushes
// before anything records what was written (the sync loop: before it saves
// the state), so after a power cut the records never name text the disk
// lost; what was waiting is the ship's text, which the ship still holds.
// Text that exists nowhere else is not left waiting: make_durable (a
// conflict copy, a file put back) flushes everything at once.
//
// Used by one thread at a time.
#pragma once

#include "sync/disk.hpp"

namespace tandrel::sync {

class DeferredFlushDisk final : public Disk {
 public:
  explicit DeferredFlushDisk(Disk& inner) : inner_(inner) {}

  // Whether anything changed since the last flush.
  bool waiting() const { return waiting_; }
  // The disk it writes to, for what must not wait (the state file).
  Disk& inner() const { return inner_; }
  // Makes every change so far durable with one flush of the file system
  // holding `dir`; nothing when nothing waits.
  std::expected<void, IoError> flush(const std::filesystem::path& dir);

  std::expected<Entry, IoError> status(const std::filesystem::path& path) override {
    return inner_.status(path);
  }
  std::expected<std::vector<DirEntry>, IoError> list(const std::filesystem::path& dir) override {
    return inner_.list(dir);
  }
  std::expected<std::string, IoError> read(const std::filesystem::path& path) override {
    return inner_.read(path);
  }
  std::expected<void, IoError> write_new(const std::filesystem::path& path, std::string_view data,
                                         bool exclusive) override;
  std::expected<void, IoError> write_new_unflushed(const std::filesystem::path& path,
                                                   std::string_view data, bool exclusive) override;
  std::expected<void, IoError> set_mode(const std::filesystem::path& path,
                                        std::uint32_t mode) override;
  std::expected<void, IoError> create_directories(const std::filesystem::path& dir) override;
  std::expected<void, IoError> rename(const std::filesystem::path& from,
                                      const std::filesystem::path& to) override;
  std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) override;
  std::expected<void, IoError> exchange(const std::filesystem::path& a,
                                        const std::filesystem::path& b) override;
  std::expected<void, IoError> remove_file(const std::filesystem::path& path) override;
  std::expected<void, IoError> remove_directory(const std::filesystem::path& dir) override;
  // Waits for the next flush.
  std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) override;
  std::expected<void, IoError> sync_filesystem(const std::filesystem::path& dir) override {
    return flush(dir);
  }
  std::expected<void, IoError> make_durable(const std::filesystem::path& dir) override {
    return flush(dir);
  }

 private:
  // Every change marks the disk as waiting, whatever its result: a failed
  // call may still have changed something.
  template <class Result>
  Result changed(Result result) {
    waiting_ = true;
    return result;
  }

  Disk& inner_;
  bool waiting_ = false;
};

}  // namespace tandrel::sync
