// Turns one raw notification into at most one FsChange hint.
//
// Names are judged on the path below the sync root, so a root that itself
// lies under a hidden directory works. Ignored, by the rules of
// note_names.hpp that the engine shares: any component below the root that
// is hidden or an editor's backup ("." "#" or "~" first, "~" last; this
// covers the program's ".tandrel" directory and its ".tandrel-tmp-*" files),
// and a last name ending in ".tmp"/".swp". A note name is a name that is not
// ignored and ends in ".md" after at least one character.
//
// Renames are judged on both names, the way editors save: a non-note renamed
// onto a note name is that note appearing (Created: temp-then-rename saves,
// revealed downloads); a note renamed to a non-note name is that note leaving
// (Deleted: vim's and Emacs' rename-to-backup, `mv Plan.md Plan.txt`). The
// aggregator then joins a leave and a re-appearance of the same path into one
// change. A rename involving the program's own files yields nothing.
//
// Files a user may have meant as notes (another spelling of ".md", or
// ".markdown", ".mdown", ".mkd", ".txt") are reported as they are created or
// changed, not as renames, so that the engine can say once that they are not
// synced.
//
// A modify of a note is reported even when the file is gone by now: the
// settle step, not the classifier, decides from the disk what it means.
//
// Logs (target tandrel::fs::watcher) the lines of each decision.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "fs/fs_change.hpp"
#include "fs/notifier.hpp"
#include "fs/own_names.hpp"
#include "fs/path_probe.hpp"

namespace tandrel::fs {

// True when `path` is outside `root`, the root itself, or hidden or temporary below it.
bool is_ignored(const std::filesystem::path& path, const std::filesystem::path& root);

// True for a path the program itself writes (under ".tandrel/", or a ".tandrel-tmp-" file).
bool is_own(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether a file name has an extension a user may give a note: ".md" in any
// spelling, ".markdown", ".mdown", ".mkd" or ".txt".
bool looks_like_a_note(std::string_view name);

std::optional<FsChange> classify(const RawEvent& event, const std::filesystem::path& root,
                                 const PathProbe& probe);

}  // namespace tandrel::fs
