#include "sync/write/note_writer.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "runtime/log.hpp"
#include "sync/core/content.hpp"
#include "sync/disk/conflicts.hpp"
#include "sync/disk/files.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
template <class T>
using Result = std::expected<T, IoError>;
using Seen = std::optional<std::string>;

// Rounds of "changed again while we looked" before giving up.
constexpr int kAttempts = 8;

spdlog::logger& logger() { return log::get("tandrel::sync::write"); }

// The same failure, told about the note rather than a temporary file.
IoError about(const stdfs::path& note, IoError error) {
  if (error.kind == IoError::Kind::Os) error.detail = note.string();
  return error;
}

// The note's text, or nothing when there is no file.
Result<Seen> look(Disk& disk, const stdfs::path& path) {
  auto text = files::read_text(disk, path);
  if (!text && text.error().is_not_found()) return Seen{};
  if (!text) return std::unexpected(text.error());
  return Seen{std::move(*text)};
}

// A conflict copy beside `note` that holds the text with `digest` already:
// its own, or one kept under the name the note had before a rename. Never
// the note itself (a conflict copy that became a note is one too).
std::optional<stdfs::path> kept_copy(Disk& disk, const stdfs::path& note, std::string_view digest) {
  auto entries = disk.list(note.parent_path());
  if (!entries) return std::nullopt;
  for (const DirEntry& e : *entries) {
    if (e.kind != Entry::Kind::File || !is_conflict_name(e.name)) continue;
    if (e.name == note.filename().string()) continue;
    stdfs::path copy = note.parent_path() / e.name;
    if (auto bytes = disk.read(copy); bytes && content_hash(*bytes) == digest) return copy;
  }
  return std::nullopt;
}

// Moves `from` to the note's first free conflict name.
Result<stdfs::path> rename_to_conflict(Disk& disk, const stdfs::path& from,
                                       const stdfs::path& note) {
  for (int n = 1;; ++n) {
    auto candidate = numbered_conflict_path(note, n);
    if (files::exists(disk, candidate)) continue;
    auto placed = files::rename_durably(disk, from, candidate, /*replace=*/false);
    if (placed) {
      if (auto durable = disk.make_durable(note.parent_path()); !durable)
        return std::unexpected(durable.error());
      return candidate;
    }
    if (!placed.error().is_exists()) return std::unexpected(placed.error());
  }
}

class Replacement {
 public:
  Replacement(Disk& disk, const stdfs::path& path, std::string_view recorded_hash,
              std::string_view body_hash, std::string_view title, std::vector<stdfs::path>& paths,
              const TextKeeper& keep, const TextMerger& merge)
      : disk_(disk),
        path_(path),
        recorded_hash_(recorded_hash),
        body_hash_(body_hash),
        title_(title),
        paths_(paths),
        keep_(keep),
        merge_(merge) {}

  // Keeps `text` as a conflict copy unless it is agreed or the ship's text;
  // the agreed text, about to be replaced, goes to the keeper.
  Result<void> keep_local(const Seen& text) {
    if (!text) return {};
    const std::string local_hash = content_hash(*text);
    if (local_hash == body_hash_) return {};
    if (local_hash == recorded_hash_) {
      if (keep_) keep_(*text);
      return {};
    }
    // A try before this one, refused by the disk, may have kept it already.
    if (auto kept = kept_copy(disk_, path_, local_hash)) {
      paths_.push_back(std::move(*kept));
      return {};
    }
    auto copy = write_conflict_copy(disk_, path_, *text);
    if (!copy) return std::unexpected(copy.error());
    paths_.push_back(*copy);
    logger().warn("Conflict detected for {}, saved local as .conflict.md", title_);
    return {};
  }

  Result<void> run(std::string_view body) {
    auto seen = look(disk_, path_);
    if (!seen) return std::unexpected(seen.error());
    std::optional<std::string> merged;
    if (const Seen& found = *seen; found && merge_) {
      const std::string found_hash = content_hash(*found);
      if (found_hash != recorded_hash_ && found_hash != body_hash_) merged = merge_(*found);
    }
    if (merged) {
      body = *merged;  // the edit lives on in it
    } else if (auto kept = keep_local(*seen); !kept) {
      return kept;
    }
    auto staged = files::StagedFile::stage(disk_, path_.parent_path(), body);
    if (!staged) return std::unexpected(about(path_, staged.error()));
    bool can_swap = true;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const auto& existing = *seen;
      auto done = !existing  ? place(*staged)
                  : can_swap ? swap(*staged, *existing)
                             : check_and_rename(*staged, *existing);
      if (done && *done) {
        paths_.push_back(path_);
        return {};
      }
      if (!done && done.error().is_unsupported() && can_swap) {
        can_swap = false;
        continue;
      }
      if (!done && !done.error().is_not_found() && !done.error().is_exists())
        return std::unexpected(about(path_, done.error()));
      // The file came or went, or changed, while we were busy: look again.
      auto current = look(disk_, path_);
      if (!current) return std::unexpected(current.error());
      if (*current != *seen) {
        if (auto kept = keep_local(*current); !kept) return kept;
      }
      seen = std::move(*current);
    }
    return std::unexpected(
        IoError::other(fmt::format("{} kept changing while being replaced", path_.string())));
  }

 private:
  // true when placed; false when the file changed and needs another look.
  Result<bool> place(files::StagedFile& staged) {
    auto placed = staged.place_new(path_);
    if (!placed) return std::unexpected(placed.error());
    return true;
  }

  Result<bool> swap(files::StagedFile& staged, const std::string& seen) {
    if (auto swapped = staged.exchange(path_); !swapped) return std::unexpected(swapped.error());
    // The temporary now holds what was at the note; the staged file's
    // destructor removes it once any unseen text there is kept.
    auto out = disk_.read(staged.temp_path());
    if (!out) return std::unexpected(out.error());
    if (*out != seen) {
      if (auto kept = keep_local(Seen{std::move(*out)}); !kept)
        return std::unexpected(kept.error());
    }
    return true;
  }

  Result<bool> check_and_rename(files::StagedFile& staged, const std::string& seen) {
    auto current = look(disk_, path_);
    if (!current) return std::unexpected(current.error());
    if (*current != Seen{seen}) return false;
    if (auto placed = staged.replace(path_); !placed) return std::unexpected(placed.error());
    return true;
  }

  Disk& disk_;
  const stdfs::path& path_;
  std::string_view recorded_hash_;
  std::string_view body_hash_;
  std::string_view title_;
  std::vector<stdfs::path>& paths_;
  const TextKeeper& keep_;
  const TextMerger& merge_;
};

}  // namespace

Result<stdfs::path> write_conflict_copy(Disk& disk, const stdfs::path& note,
                                        std::string_view text) {
  if (auto kept = kept_copy(disk, note, content_hash(text))) return std::move(*kept);
  auto staged = files::StagedFile::stage(disk, note.parent_path(), text);
  if (!staged) return std::unexpected(about(note, staged.error()));
  for (int n = 1;; ++n) {
    auto candidate = numbered_conflict_path(note, n);
    if (files::exists(disk, candidate)) continue;
    auto placed = staged->place_new(candidate);
    if (placed) {
      // The user's text is nowhere else: it does not wait for a later flush.
      if (auto durable = disk.make_durable(note.parent_path()); !durable)
        return std::unexpected(durable.error());
      return candidate;
    }
    if (!placed.error().is_exists()) return std::unexpected(placed.error());
  }
}

Result<void> replace_note_text(Disk& disk, const stdfs::path& path, std::string_view body,
                               std::string_view recorded_hash, std::string_view body_hash,
                               std::string_view title, std::vector<stdfs::path>& paths,
                               const TextKeeper& keep, const TextMerger& merge) {
  return Replacement(disk, path, recorded_hash, body_hash, title, paths, keep, merge).run(body);
}

Result<Removal> remove_note_file(Disk& disk, const stdfs::path& path,
                                 std::string_view recorded_hash, std::vector<stdfs::path>& paths,
                                 const TextKeeper& keep) {
  // An edited file is never moved: a crash while it sat under a temporary
  // name would let the next start's clean-up delete the edit.
  if (auto current = disk.read(path); !current) {
    if (current.error().is_not_found()) return Removal::Missing;
    return std::unexpected(about(path, current.error()));
  } else if (content_hash(*current) != recorded_hash) {
    return Removal::KeptEdited;
  }
  const stdfs::path aside = path.parent_path() / files::temp_name();
  if (auto moved = disk.rename_no_replace(path, aside); !moved) {
    if (moved.error().is_not_found()) return Removal::Missing;
    return std::unexpected(about(path, moved.error()));
  }
  auto bytes = disk.read(aside);
  if (bytes && content_hash(*bytes) == recorded_hash) {
    if (keep) keep(*bytes);
    if (auto gone = disk.remove_file(aside); !gone)
      return std::unexpected(about(path, gone.error()));
    if (auto synced = disk.sync_directory(path.parent_path()); !synced)
      return std::unexpected(synced.error());
    paths.push_back(path);
    return Removal::Removed;
  }
  // Not the recorded text (or unreadable): it goes back where it was.
  auto back = files::rename_durably(disk, aside, path, /*replace=*/false);
  if (!back && back.error().is_exists()) {
    // A new file took the name meanwhile: keep both.
    auto copy = rename_to_conflict(disk, aside, path);
    if (!copy) return std::unexpected(about(path, copy.error()));
    paths.push_back(*copy);
  } else if (!back) {
    return std::unexpected(about(path, back.error()));
  } else if (auto durable = disk.make_durable(path.parent_path()); !durable) {
    return std::unexpected(about(path, durable.error()));
  }
  if (!bytes) return std::unexpected(about(path, bytes.error()));
  return Removal::KeptEdited;
}

}  // namespace tandrel::sync
