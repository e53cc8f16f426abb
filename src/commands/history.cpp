/*
 * Lists the texts kept in the version store and writes chosen ones back into the sync directory.
 * Lookups go from a path, through the sync state's flag and note id, to the store's rows, and a
 * row's digest then leads to its text. Both kinds of restore stage the text in a hidden file
 * beside its destination before giving it its real name. Restoring a replaced text overwrites the
 * file after keeping what it held, while restoring a deleted note creates a file and overwrites
 * none. Failures travel back as display text in HistoryError.
 */
#include "commands/history.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <system_error>

#include "sync/core/rel_path.hpp"
#include "sync/disk/files.hpp"
#include "sync/records/state.hpp"
#include "sync/store/versions.hpp"

namespace tandrel::commands {
namespace {

namespace stdfs = std::filesystem;
using sync::Versions;

std::unexpected<HistoryError> failure(std::string message) {
  return std::unexpected(HistoryError{std::move(message)});
}

constexpr std::string_view kNothingKept = "No texts are kept yet";

// Lets callers treat a sync directory without a store as an ordinary case with its own answer,
// before trying to open one. An error while looking counts as no store.
bool has_store(const stdfs::path& root) {
  std::error_code ec;
  return stdfs::exists(sync::state_dir(root) / sync::kVersionsFileName, ec);
}

// Why a note has no earlier texts to show: a file that is not there is
// said to be missing (a mistyped name, most likely), not to lack a history.
std::unexpected<HistoryError> none_kept(const stdfs::path& root, const std::string& rel) {
  std::error_code ec;
  if (!stdfs::exists(root / rel, ec)) {
    return failure(
        fmt::format("There is no {} in the sync directory {}, and no earlier texts of "
                    "it are kept",
                    rel, root.string()));
  }
  return failure(fmt::format("No earlier texts of {} are kept", rel));
}

std::expected<std::shared_ptr<Versions>, HistoryError> store_of(const stdfs::path& root) {
  auto store = Versions::open_existing(root);
  if (!store) return failure(store.error().display());
  return std::move(*store);
}

std::string local_time(std::uint64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  // The format gives 16 characters, such as 2024-05-01 09:30, well within the buffer; strftime
  // returns 0 when the result does not fit, and the question mark stands in.
  return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm) > 0 ? text : "?";
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  if (bytes < 1'000'000) return fmt::format("{:.1f} kB", static_cast<double>(bytes) / 1e3);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// The record's notebook and note id of the file `rel`, when the state
// names it; history then follows the note across renames.
std::pair<std::string, std::uint64_t> note_at(const stdfs::path& root, const std::string& rel) {
  // A state that cannot be loaded and a path it does not name both give an empty flag and id 0, so
  // history is still looked up by path instead of failing.
  auto state = sync::SyncState::load(root);
  if (!state) return {};
  const auto found = state->find_note_by_path(rel);
  if (!found) return {};
  return {found->flag, found->note.noteId};
}

// The restored text is staged under a hidden name of its own, not the
// program's: a running sync takes the rename that follows for an edit,
// while its own temporary files it leaves alone.
std::expected<sync::files::StagedFile, HistoryError> staged(sync::Disk& disk,
                                                            const stdfs::path& dir,
                                                            const std::string& text) {
  // The process id and the clock keep the names of separate restores apart. Staging in the
  // destination's own directory keeps the later rename within one file system.
  auto file = sync::files::StagedFile::stage(
      disk, dir, text,
      fmt::format(".restore-{}-{}", ::getpid(),
                  std::chrono::steady_clock::now().time_since_epoch().count()));
  if (!file) return failure(file.error().display());
  return std::move(*file);
}

std::vector<sync::Version> versions_of(const Versions& store, const stdfs::path& root,
                                       const std::string& rel) {
  const auto [flag, id] = note_at(root, rel);
  return store.history(rel, flag, id);
}

}  // namespace

std::expected<std::string, HistoryError> note_in(const stdfs::path& root,
                                                 const std::string& given) {
  std::error_code ec;
  stdfs::path path = given;
  if (path.is_relative()) {
    // As the shell sees it first, then as a path in the sync directory.
    const stdfs::path here = stdfs::absolute(path, ec);
    // Both sides are made canonical before they are compared, so links and dot-dot parts do not
    // make a path inside the root look outside. A relative path that begins with dot-dot has left
    // the root.
    const auto rel_here =
        stdfs::weakly_canonical(here, ec).lexically_relative(stdfs::weakly_canonical(root, ec));
    // The working directory wins only when the file exists there and lies inside the root. With
    // root /n and working directory /n/book, a.md means /n/book/a.md if that exists, and /n/a.md
    // otherwise.
    path = !rel_here.empty() && *rel_here.begin() != ".." && stdfs::exists(here, ec) ? here
                                                                                     : root / path;
  }
  // weakly_canonical accepts a tail that does not exist, so a note whose file is gone can still be
  // named.
  const auto rel =
      stdfs::weakly_canonical(path, ec).lexically_relative(stdfs::weakly_canonical(root, ec));
  // A lone dot is the sync directory itself, which is no note file.
  if (rel.empty() || *rel.begin() == ".." || rel == ".") {
    return failure(fmt::format("{} is not in the sync directory {}", given, root.string()));
  }
  return rel.generic_string();
}

std::expected<std::vector<std::string>, HistoryError> history_lines(const stdfs::path& root,
                                                                    const std::string& rel) {
  if (!has_store(root)) return none_kept(root, rel);
  auto store = store_of(root);
  if (!store) return std::unexpected(store.error());
  std::vector<std::string> lines;
  for (const auto& v : versions_of(**store, root, rel)) {
    std::string line = fmt::format("{:>6}  {}  {:>9}  {}", v.id, local_time(v.time),
                                   size_text(v.size), sync::origin_text(v.origin));
    // The row carries the path the note had when the text was kept, so a text from before a rename
    // shows its older name.
    if (v.note.path != rel) line += fmt::format(" (as {})", v.note.path);
    lines.push_back(std::move(line));
  }
  // A store can exist and still hold nothing for this file; the answer is then the same as without
  // a store.
  if (lines.empty()) return none_kept(root, rel);
  return lines;
}

// Picks a row, fetches its text, keeps the file's present contents and then replaces the file.
// Each step that can fail before the replace returns with the file's contents unchanged.
std::expected<std::string, HistoryError> restore_version(const stdfs::path& root,
                                                         const std::string& rel,
                                                         std::optional<std::int64_t> id,
                                                         std::uint64_t now, sync::Reader reader) {
  if (!has_store(root)) return none_kept(root, rel);
  auto store = store_of(root);
  if (!store) return std::unexpected(store.error());
  const auto rows = versions_of(**store, root, rel);
  if (rows.empty()) return none_kept(root, rel);
  // Rows come newest first, so the front one is the default when no id is given.
  const sync::Version* chosen = &rows.front();
  if (id) {
    chosen = nullptr;
    // The search covers just this note's rows, so an id that belongs to another note is refused.
    for (const auto& v : rows) {
      if (v.id == *id) chosen = &v;
    }
    if (!chosen) {
      return failure(fmt::format("{} is no version of {} (see tandrel history {})", *id, rel, rel));
    }
  }
  // Rows and texts are looked up separately, so a row may still be listed when its text is gone.
  const auto text = (*store)->text(chosen->digest);
  if (!text) return failure(fmt::format("The text of version {} is no longer kept", chosen->id));
  const stdfs::path abs = root / rel;
  sync::PosixDisk below(root);  // nothing read or written through a link
  auto current = sync::files::read_bytes(below, abs);
  // Equal bytes end the restore here: there is no rename for a running sync to take as an edit,
  // and no needless kept copy.
  if (current && *current == *text) {
    return fmt::format("{} already holds version {}", rel, chosen->id);
  }
  if (current) {
    // This must come before the replace, after which the old contents are no longer in the file.
    // The title is borrowed from the chosen version, and the flag and id are empty and 0 when the
    // state does not name the file.
    const auto [flag, note_id] = note_at(root, rel);
    (*store)->keep({.flag = flag, .note_id = note_id, .path = rel, .title = chosen->note.title},
                   sync::Origin::Restored, *current, now);
  }
  // The note's directory may have gone along with its file, and staging below needs it to exist.
  if (auto made = below.create_directories(abs.parent_path()); !made) {
    return failure(made.error().display());
  }
  auto file = staged(below, abs.parent_path(), *text);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->replace(abs); !written) return failure(written.error().display());
  // The last part is left out when there was no readable file to keep, and the command is named
  // just for the terminal reader.
  return fmt::format("Restored {} to version {} of {}{}", rel, chosen->id, local_time(chosen->time),
                     !current ? std::string()
                     : reader == sync::Reader::Terminal
                         ? fmt::format("; what it held is kept (tandrel history {})", rel)
                         : std::string("; what it held is kept"));
}

std::expected<std::vector<std::string>, HistoryError> deleted_lines(const stdfs::path& root,
                                                                    const std::string& flag,
                                                                    std::uint64_t now) {
  auto store = store_of(root);
  if (!store) return std::unexpected(store.error());
  const auto age = static_cast<std::uint64_t>((*store)->retention().age.count());
  std::vector<std::string> lines;
  // The subtraction is unsigned and would wrap to a huge time when now is smaller than age. With
  // now 100 and age 500 the bound becomes 0, so no row is too old.
  for (const auto& v : (*store)->deleted(flag, now > age ? now - age : 0)) {
    lines.push_back(fmt::format("{:>6}  {}  {}  ({})", v.id, local_time(v.time), v.note.path,
                                sync::origin_text(v.origin)));
  }
  return lines;
}

// Brings the text back as a new file, so nothing present is replaced and nothing needs keeping
// first. The directory it lands in and its name may both differ from the old ones, and the
// returned line gives the path used.
std::expected<std::string, HistoryError> restore_deleted(const stdfs::path& root, std::int64_t id) {
  auto store = store_of(root);
  if (!store) return std::unexpected(store.error());
  const auto v = (*store)->version(id);
  if (!v) return failure(fmt::format("No kept text has the id {} (see tandrel deleted)", id));
  const auto text = (*store)->text(v->digest);
  if (!text) return failure(fmt::format("The text of {} is no longer kept", id));
  const stdfs::path rel = v->note.path;
  // Whatever the store holds, nothing is written outside the sync directory.
  if (!sync::rel_path::safe_relative(v->note.path)) {
    return failure(fmt::format("{} has no place in the sync directory", v->note.path));
  }
  // The first part of the stored path is the notebook's directory. It has to exist already, since
  // it is the floor for the climb below and is not made again here.
  const stdfs::path notebook = root / *rel.begin();
  sync::PosixDisk below(root);  // nothing read or written through a link
  if (!sync::files::is_directory(below, notebook)) {
    return failure(fmt::format("The notebook's directory {} is gone", notebook.string()));
  }
  stdfs::path dir = (root / rel).parent_path();
  // Climbs to the nearest directory still there. For book/a/b/x.md with only book/a left, the file
  // goes into book/a. The loop ends at the notebook at the latest, which was just found to be a
  // directory.
  while (dir != notebook && !sync::files::is_directory(below, dir)) {
    dir = dir.parent_path();
  }
  const std::string stem = (root / rel).stem().string();
  auto file = staged(below, dir, *text);
  if (!file) return std::unexpected(file.error());
  // Tries x.md, then x (restored).md, then x (restored 2).md, and so on until a name is free.
  for (int n = 1;; ++n) {
    const stdfs::path target =
        n == 1 ? dir / rel.filename()
               : dir / fmt::format("{} (restored{}).md", stem,
                                   n == 2 ? std::string() : " " + std::to_string(n - 1));
    // place_new itself reports a taken name, so there is no gap between a check and the placing in
    // which another program could create the file.
    auto placed = file->place_new(target);
    if (placed) {
      return fmt::format("Restored {} as {}; it syncs as a new note",
                         v->note.title.empty() ? stem : v->note.title,
                         target.lexically_relative(root).generic_string());
    }
    // Only a taken name leads to another try; a full disk, for example, would fail under the next
    // name as well, and the loop would not end.
    if (!placed.error().is_exists()) return failure(placed.error().display());
  }
}

std::expected<std::vector<KeptEntry>, HistoryError> recent_kept(const stdfs::path& root,
                                                                std::uint64_t now,
                                                                std::size_t limit) {
  // A popover with nothing to list is no failure, so a missing store gives an empty list, not an
  // error.
  if (!has_store(root)) return std::vector<KeptEntry>();
  auto store = store_of(root);
  if (!store) return std::unexpected(store.error());
  const auto age = static_cast<std::uint64_t>((*store)->retention().age.count());
  std::vector<KeptEntry> out;
  // The lower bound stops at 0 for the same reason as in deleted_lines.
  for (const auto& v : (*store)->recent(now > age ? now - age : 0, limit)) {
    out.push_back(
        {.id = v.id,
         .time = v.time,
         .path = v.note.path,
         .title = v.note.title,
         .what = std::string(sync::origin_text(v.origin)),
         .deleted = v.origin == sync::Origin::ShipDeleted || v.origin == sync::Origin::LocalDeleted,
         .size = v.size});
  }
  return out;
}

std::expected<std::string, HistoryError> restore_kept(const stdfs::path& root, std::int64_t id,
                                                      std::uint64_t now) {
  if (!has_store(root)) return failure(std::string(kNothingKept));
  auto store = store_of(root);
  if (!store) return std::unexpected(store.error());
  // The row is found by id alone, as the page sends no path; the path then comes from the row.
  const auto v = (*store)->version(id);
  if (!v) return failure(fmt::format("No kept text has the id {}", id));
  // A note deleted on either side is made again as a new file, while other origins are written
  // into the file at the row's path.
  if (v->origin == sync::Origin::ShipDeleted || v->origin == sync::Origin::LocalDeleted) {
    return restore_deleted(root, id);
  }
  // The row's path is written as it is: only a plain path inside the directory.
  if (!sync::rel_path::safe_relative(v->note.path)) {
    return failure(fmt::format("{} has no place in the sync directory", v->note.path));
  }
  // Passing the id on makes restore_version find the row again among that path's versions, and
  // Page keeps the command's name out of the reply.
  return restore_version(root, v->note.path, id, now, sync::Reader::Page);
}

}  // namespace tandrel::commands
