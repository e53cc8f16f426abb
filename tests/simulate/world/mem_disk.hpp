// A file system in memory behind the disk door, for the simulation: a tree
// of directories and files with POSIX's answers (ENOENT, EEXIST, ENOTEMPTY,
// EISDIR, ...), no links, case-sensitive names. Everything stays when the
// "process" using it dies, as the page cache does. Each change is told to a
// listener as the raw notifications inotify would give for it (renames as
// one two-path event), except below hidden directories, which the watcher
// never watches. A change outside the root is refused and remembered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fs/notifier.hpp"
#include "fs/path_probe.hpp"
#include "sync/disk/disk.hpp"

namespace tandrel::sim {

class MemDisk final : public sync::Disk {
 public:
  explicit MemDisk(std::filesystem::path root);

  // Told of every change below the root (not below a hidden directory).
  std::function<void(fs::RawEvent)> on_change;

  const std::filesystem::path& root() const { return root_; }
  // Changes asked for outside the root (each path once).
  const std::vector<std::string>& outside() const { return outside_; }

  // ---- looks without going through the door (the checks') -------------------
  bool is_file(const std::filesystem::path& p) const;
  bool is_dir(const std::filesystem::path& p) const;
  std::optional<std::string> text(const std::filesystem::path& p) const;
  // Every file and directory below `dir`, in path order.
  std::vector<std::filesystem::path> files_below(const std::filesystem::path& dir) const;
  std::vector<std::filesystem::path> dirs_below(const std::filesystem::path& dir) const;
  fs::PathProbe probe() const;

  // ---- the door -----------------------------------------------------------------
  std::expected<sync::Entry, sync::IoError> status(const std::filesystem::path& path) override;
  std::expected<std::vector<sync::DirEntry>, sync::IoError> list(
      const std::filesystem::path& dir) override;
  std::expected<std::string, sync::IoError> read(const std::filesystem::path& path) override;
  std::expected<void, sync::IoError> write_new(const std::filesystem::path& path,
                                               std::string_view data, bool exclusive) override;
  std::expected<void, sync::IoError> set_mode(const std::filesystem::path& path,
                                              std::uint32_t mode) override;
  std::expected<void, sync::IoError> create_directories(const std::filesystem::path& dir) override;
  std::expected<void, sync::IoError> rename(const std::filesystem::path& from,
                                            const std::filesystem::path& to) override;
  std::expected<void, sync::IoError> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) override;
  std::expected<void, sync::IoError> exchange(const std::filesystem::path& a,
                                              const std::filesystem::path& b) override;
  std::expected<void, sync::IoError> remove_file(const std::filesystem::path& path) override;
  std::expected<void, sync::IoError> remove_directory(const std::filesystem::path& dir) override;
  std::expected<void, sync::IoError> sync_directory(const std::filesystem::path& dir) override;

  // A user's `rm -r`: everything below `dir` and `dir` itself, deepest first.
  void remove_all(const std::filesystem::path& dir);

 private:
  struct Node {
    bool dir = false;
    std::string data;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0644;
  };
  using Tree = std::map<std::filesystem::path, Node>;

  static std::filesystem::path norm(const std::filesystem::path& p);
  // Why `p` cannot be reached (a missing or non-directory parent), if so.
  std::optional<sync::IoError> parent_problem(const std::filesystem::path& p) const;
  // False (and remembered) when `p` is not the root or below it.
  bool inside(const std::filesystem::path& p);
  // The subtree at `p` (itself first).
  std::pair<Tree::iterator, Tree::iterator> subtree(const std::filesystem::path& p);
  void tell(fs::RawKind kind, fs::RawDetail detail, std::vector<std::filesystem::path> paths,
            bool is_dir);
  void move_tree(const std::filesystem::path& from, const std::filesystem::path& to);

  std::filesystem::path root_;
  Tree tree_;
  std::uint64_t next_inode_ = 2;
  std::vector<std::string> outside_;
};

}  // namespace tandrel::sim
