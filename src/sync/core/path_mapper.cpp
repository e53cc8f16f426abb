/*
 * Works out local names and relative paths from the titles, names and parent ids of ship records.
 * A title is decoded to code points, cleaned and trimmed there, then encoded again and cut by
 * bytes; folder_path climbs parent ids through the caller's table and cleans each name the same
 * way, so the slashes in its result come from join alone. disambiguate leaves the question of what
 * is taken to the caller's predicate. Nothing is kept between calls.
 */
#include "sync/core/path_mapper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "text/utf8.hpp"

namespace tandrel::sync {
namespace {

// The code points with Unicode's White_Space property, spelled out so that trimming does not
// depend on the locale.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_forbidden(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
    case U'\0':
      return true;
    default:
      return false;
  }
}

// Characters a file name shows wrongly or not at all: control characters
// (a tab or newline splits a listing; a bell rings), and the bidirectional
// embeddings, overrides and isolates, which make "exe.md" look like "dm.exe".
bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).append("/").append(b);
  return out;
}

}  // namespace

std::string sanitize_filename(std::string_view title) {
  // Decode once, replacing as we go; trimming works on scalar values.
  std::vector<char32_t> chars;
  chars.reserve(title.size());
  // The loop has no step of its own: next moves pos on, past malformed bytes too.
  for (std::size_t pos = 0; pos < title.size();) {
    const auto cp = text::utf8::next(title, pos);
    if (!cp) {
      chars.push_back(0xFFFD);
    } else {
      chars.push_back(is_forbidden(*cp) ? U'_' : *cp);
    }
  }
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && is_white_space(chars[begin])) ++begin;
  while (end > begin && is_white_space(chars[end - 1])) --end;
  while (begin < end && chars[begin] == U'.') ++begin;
  while (end > begin && chars[end - 1] == U'.') --end;
  // An empty title and one like " .. " end here. What goes on neither starts nor ends with a dot,
  // so "." and ".." cannot come out.
  if (begin == end) return "Untitled";
  std::string out;
  out.reserve(end - begin);
  // Unprintable characters are replaced only after trimming, because tab and newline are also
  // white space: "\tPlan\n" gives "Plan", while "a\tb" gives "a_b".
  for (std::size_t i = begin; i < end; ++i) {
    text::utf8::append(out, is_unprintable(chars[i]) ? U'_' : chars[i]);
  }
  // The cut has to follow the encoding, since text can grow on the way: one malformed byte becomes
  // the three bytes of U+FFFD. An ".md" added by the caller comes on top of the limit.
  out.resize(text::utf8::cut(out, kMaxNameBytes).size());
  return out;
}

std::string disambiguate(std::string_view name,
                         const std::function<bool(const std::string&)>& taken) {
  std::string candidate(name);
  if (!taken(candidate)) return candidate;
  // Both views point into name, not into candidate, which the loop overwrites. "Plan.md" splits
  // and gives "Plan (2).md"; "Plan.txt" stays whole and gives "Plan.txt (2)".
  std::string_view stem = name;
  std::string_view extension;
  if (name.size() > 2 && name.ends_with(".md")) {
    stem = name.substr(0, name.size() - 3);
    extension = ".md";
  }
  for (std::int32_t n = 2;; ++n) {
    candidate = fmt::format("{} ({}){}", stem, n, extension);
    // The last counter value ends the search; exclusive placement refuses it
    // if it is really taken.
    if (!taken(candidate) || n == std::numeric_limits<std::int32_t>::max()) return candidate;
  }
}

// Both conditions count: a folder named "/" that has a parent is an ordinary one, and its
// directory is called "_".
bool is_root_folder(const urbit::Folder& folder) {
  return folder.name == "/" && !folder.parentFolderId;
}

std::string folder_path(std::uint64_t folder_id, const FolderTable& folders) {
  std::vector<std::string> components;
  std::unordered_set<std::uint64_t> visited;
  std::optional<std::uint64_t> id = folder_id;
  // A failed insert means the id was seen before, which ends a loop of parents: with 3 under 5 and
  // 5 under 3, starting at 3 collects 3 and 5, then stops.
  while (id && visited.insert(*id).second) {
    const auto it = folders.find(*id);
    if (it == folders.end()) break;
    const urbit::Folder& folder = it->second;
    if (!is_root_folder(folder)) components.push_back(sanitize_filename(folder.name));
    id = folder.parentFolderId;
  }
  std::string out;
  // Names were collected from the inside out, so they are joined backwards: "Plans", "Work"
  // becomes "Work/Plans".
  for (auto it = components.rbegin(); it != components.rend(); ++it) out = join(out, *it);
  return out;
}

FolderTable folder_map(const std::vector<urbit::Folder>& folders) {
  FolderTable table;
  for (const auto& folder : folders) table.insert_or_assign(folder.id, folder);
  return table;
}

}  // namespace tandrel::sync
