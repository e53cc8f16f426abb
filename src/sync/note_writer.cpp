/*
 * Puts note text on disk so that a local edit met on the way ends up in a copy of its own. Both
 * functions stage their text first and then place it under its final name. replace_note_text reads
 * the note, calls write_conflict_copy for a text that matches neither hash, and replaces the file
 * once two reads in a row agree. `paths` grows as files are placed, so after an error it can
 * already name conflict copies.
 */
#include "sync/note_writer.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>

#include "runtime/log.hpp"
#include "sync/content.hpp"
#include "sync/files.hpp"

namespace tandrel::sync {
namespace {

// Rounds of "changed again while we looked" before giving up.
constexpr int kAttempts = 8;

spdlog::logger& logger() { return log::get("tandrel::sync::ship_to_local"); }

}  // namespace

std::expected<std::filesystem::path, IoError> write_conflict_copy(const std::filesystem::path& note,
                                                                  std::string_view text) {
  // Staged once, before the loop: the same staged text is offered to one name after another until
  // a name is free.
  auto staged = files::StagedFile::stage(note.parent_path(), text);
  if (!staged) return std::unexpected(staged.error());
  for (int n = 1;; ++n) {
    const auto candidate = numbered_conflict_path(note, n);
    // Only a shortcut past names in use; place_new below settles who gets the name.
    if (files::exists(candidate)) continue;
    auto placed = staged->place_new(candidate);
    if (placed) return candidate;
    // EEXIST means the name was taken between the check and the placing, so the next number is
    // tried. Another error would not go away with a new number and ends the search.
    if (placed.error().kind != IoError::Kind::Os || placed.error().code != EEXIST) {
      return std::unexpected(placed.error());
    }
  }
}

std::expected<void, IoError> replace_note_text(const std::filesystem::path& path,
                                               std::string_view body,
                                               std::string_view recorded_hash,
                                               std::string_view body_hash, std::string_view title,
                                               std::vector<std::filesystem::path>& paths,
                                               const std::function<void()>& before_commit) {
  using Seen = std::optional<std::string>;
  // An absent file is nullopt, which differs from an empty text, so a note that appears or
  // vanishes between two looks counts as a change.
  const auto look = [&]() -> std::expected<Seen, IoError> {
    if (!files::exists(path)) return std::nullopt;
    auto text = files::read_text(path);
    if (!text) return std::unexpected(text.error());
    return std::move(*text);
  };
  const auto keep_local = [&](const Seen& text) -> std::expected<void, IoError> {
    if (!text) return {};
    const std::string local_hash = content_hash(*text);
    if (local_hash == recorded_hash || local_hash == body_hash) return {};
    auto copy = write_conflict_copy(path, *text);
    if (!copy) return std::unexpected(copy.error());
    paths.push_back(*copy);
    logger().warn("Conflict detected for {}, saved local as .conflict.md", title);
    return {};
  };

  auto seen = look();
  if (!seen) return std::unexpected(seen.error());
  if (auto kept = keep_local(*seen); !kept) return kept;
  auto staged = files::StagedFile::stage(path.parent_path(), body);
  if (!staged) return std::unexpected(staged.error());
  // With text A seen first and B saved meanwhile, round one finds B, copies it if neither hash
  // matches and remembers it; round two finds B again and replaces the file.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (before_commit) before_commit();
    auto current = look();
    if (!current) return std::unexpected(current.error());
    // Whole texts are compared, not hashes. Two looks that both found no file are equal too, and
    // the note is then created.
    if (*current == *seen) {
      if (auto placed = staged->replace(path); !placed) return placed;
      paths.push_back(path);
      return {};
    }
    // Edited while we were busy: keep that text too before going on.
    if (auto kept = keep_local(*current); !kept) return kept;
    seen = std::move(*current);
  }
  return std::unexpected(
      IoError::other(fmt::format("{} kept changing while being replaced", path.string())));
}

}  // namespace tandrel::sync
