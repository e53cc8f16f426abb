// A Disk for tests that sits in front of another (the real one by default)
// and breaks it on purpose: fail the n-th operation of a kind on a path with
// a given errno, "crash" after k operations (every later one is refused, as
// if the process had died there; the test then starts again from what is on
// disk; a write the crash falls on can be left half done), or run a hook
// right before an operation (a user's save landing in the middle of the
// engine's work).
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sync/disk/disk.hpp"

namespace tandrel::testing {

class FaultyDisk final : public sync::Disk {
 public:
  enum class Op {
    Status,
    List,
    Read,
    WriteNew,
    SetMode,
    CreateDirectories,
    Rename,
    RenameNoReplace,
    Exchange,
    RemoveFile,
    RemoveDirectory,
    SyncDirectory
  };

  explicit FaultyDisk(sync::Disk& inner = sync::posix_disk()) : inner_(inner) {}

  // The `nth` (1-based) operation `op` whose path (the first path of a
  // rename) is `path` fails with `code`; an empty path matches any.
  void fail(Op op, std::filesystem::path path, int code, int nth = 1) {
    rules_.push_back(Rule{op, std::move(path), nth, code, {}});
  }
  // Runs `hook` right before the `nth` operation `op` on `path`.
  void before(Op op, std::filesystem::path path, std::function<void()> hook, int nth = 1) {
    rules_.push_back(Rule{op, std::move(path), nth, 0, std::move(hook)});
  }
  // Lets `k` more operations through; every later one fails with EIO. With
  // `cut_write`, a new file's write that the crash falls on leaves the first
  // half of its text, as a process dying mid-write (or a power loss before
  // the flush) can.
  void crash_after(int k, bool cut_write = false) {
    crash_at_ = done_ + k;
    cut_write_ = cut_write;
  }
  bool crashed() const { return crash_at_ && done_ >= *crash_at_; }
  // Operations attempted so far (for choosing a crash point).
  int operations() const { return done_; }

  std::expected<sync::Entry, sync::IoError> status(const std::filesystem::path& p) override {
    if (auto e = enter(Op::Status, p)) return std::unexpected(*e);
    return inner_.status(p);
  }
  std::expected<std::vector<sync::DirEntry>, sync::IoError> list(
      const std::filesystem::path& p) override {
    if (auto e = enter(Op::List, p)) return std::unexpected(*e);
    return inner_.list(p);
  }
  std::expected<std::string, sync::IoError> read(const std::filesystem::path& p) override {
    if (auto e = enter(Op::Read, p)) return std::unexpected(*e);
    return inner_.read(p);
  }
  std::uint64_t note_cap_mib() const override { return inner_.note_cap_mib(); }
  std::expected<void, sync::IoError> write_new(const std::filesystem::path& p,
                                               std::string_view data, bool exclusive) override {
    if (auto e = enter(Op::WriteNew, p)) return cut_short(p, data, exclusive, *e);
    return inner_.write_new(p, data, exclusive);
  }
  std::expected<void, sync::IoError> set_mode(const std::filesystem::path& p,
                                              std::uint32_t mode) override {
    if (auto e = enter(Op::SetMode, p)) return std::unexpected(*e);
    return inner_.set_mode(p, mode);
  }
  std::expected<void, sync::IoError> create_directories(const std::filesystem::path& p) override {
    if (auto e = enter(Op::CreateDirectories, p)) return std::unexpected(*e);
    return inner_.create_directories(p);
  }
  std::expected<void, sync::IoError> rename(const std::filesystem::path& from,
                                            const std::filesystem::path& to) override {
    if (auto e = enter(Op::Rename, from, to)) return std::unexpected(*e);
    return inner_.rename(from, to);
  }
  std::expected<void, sync::IoError> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) override {
    if (auto e = enter(Op::RenameNoReplace, from, to)) return std::unexpected(*e);
    return inner_.rename_no_replace(from, to);
  }
  std::expected<void, sync::IoError> exchange(const std::filesystem::path& a,
                                              const std::filesystem::path& b) override {
    if (auto e = enter(Op::Exchange, a, b)) return std::unexpected(*e);
    return inner_.exchange(a, b);
  }
  std::expected<void, sync::IoError> remove_file(const std::filesystem::path& p) override {
    if (auto e = enter(Op::RemoveFile, p)) return std::unexpected(*e);
    return inner_.remove_file(p);
  }
  std::expected<void, sync::IoError> remove_directory(const std::filesystem::path& p) override {
    if (auto e = enter(Op::RemoveDirectory, p)) return std::unexpected(*e);
    return inner_.remove_directory(p);
  }
  std::expected<void, sync::IoError> sync_directory(const std::filesystem::path& p) override {
    if (auto e = enter(Op::SyncDirectory, p)) return std::unexpected(*e);
    return inner_.sync_directory(p);
  }
  // The bulk forms count as the plain ones (a WriteNew rule matches both).
  std::expected<void, sync::IoError> write_new_unflushed(const std::filesystem::path& p,
                                                         std::string_view data,
                                                         bool exclusive) override {
    if (auto e = enter(Op::WriteNew, p)) return cut_short(p, data, exclusive, *e);
    return inner_.write_new_unflushed(p, data, exclusive);
  }
  std::expected<void, sync::IoError> sync_filesystem(const std::filesystem::path& p) override {
    if (auto e = enter(Op::SyncDirectory, p)) return std::unexpected(*e);
    return inner_.sync_filesystem(p);
  }

 private:
  struct Rule {
    Op op;
    std::filesystem::path path;
    int nth;
    int code;
    std::function<void()> hook;
    int seen = 0;
  };

  // Counts the operation, runs hooks and says whether it fails. A rule on a
  // two-path operation matches either path.
  std::optional<sync::IoError> enter(Op op, const std::filesystem::path& p,
                                     const std::filesystem::path& other = {}) {
    if (crashed()) {
      ++refused_;
      return sync::IoError::os(EIO, p.string());
    }
    ++done_;
    for (auto& rule : rules_) {
      const bool match = rule.op == op && (rule.path.empty() || rule.path == p ||
                                           (!other.empty() && rule.path == other));
      if (!match || ++rule.seen != rule.nth) continue;
      if (rule.hook) {
        rule.hook();
      } else {
        return sync::IoError::os(rule.code, p.string());
      }
    }
    return std::nullopt;
  }

  // A refused write: half written first when it is the one the crash fell on.
  std::unexpected<sync::IoError> cut_short(const std::filesystem::path& p, std::string_view data,
                                           bool exclusive, sync::IoError error) {
    if (cut_write_ && refused_ == 1) {
      (void)inner_.write_new_unflushed(p, data.substr(0, data.size() / 2), exclusive);
    }
    return std::unexpected(std::move(error));
  }

  sync::Disk& inner_;
  std::vector<Rule> rules_;
  int done_ = 0;
  std::optional<int> crash_at_;
  bool cut_write_ = false;
  int refused_ = 0;
};

}  // namespace tandrel::testing
