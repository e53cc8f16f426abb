// How the file system of the sync directory compares names. On a
// case-insensitive file system "Plan.md" and "plan.md" are one file; on one
// that normalises Unicode (macOS) so are the NFC and NFD spellings of "é".
// Every claim on a path compares keys made by these rules, so two records can
// never come to name one file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "sync/disk/disk.hpp"

namespace tandrel::sync {

struct NameRules {
  bool fold_case = false;
  bool normalize = false;

  // Finds the rules of the file system holding `dir` (which must exist) by
  // creating a hidden temporary file there and looking it up under other
  // spellings. When the probe cannot run, names compare as bytes.
  static NameRules probe(Disk& disk, const std::filesystem::path& dir);

  // A relative path in the form two spellings share exactly when the file
  // system takes them for one name: NFC, then case-folded, as the rules
  // ask. Malformed UTF-8 stays as it is.
  std::string key(std::string_view rel) const;
  bool same(std::string_view a, std::string_view b) const;
  // Whether `path` is `dir` or lies below it, compared by key.
  bool at_or_below(std::string_view path, std::string_view dir) const;

  bool operator==(const NameRules&) const = default;
};

// The key of `rel` under the loosest rules (case folded and normalised),
// made component by component: two paths that some file system's rules
// take for one, or where one lies below the other, have keys in the same
// relation. Indexes use it to find candidates their owner's rules then
// check.
std::string loose_key(std::string_view rel);

}  // namespace tandrel::sync
