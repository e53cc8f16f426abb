/*
 * Applies steps to a real directory and to the sync state in memory, then compares the two with
 * what the steps should have led to. apply() sends a ship event through sync::apply_event and a
 * user step through plain file calls, and check() follows unless the event itself failed. Between
 * steps ship_notes_ holds the text expected in each live note and user_texts_ the texts that must
 * still exist. Steps update these two; the checks only read them.
 */
#include "properties/sync_run.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/casefold_fs.hpp"
#include "sync/inbound/ship_to_local.hpp"

namespace tandrel::properties {
namespace {

namespace ev = urbit::event;

constexpr std::string_view kSentinel = "outside: must stay as it is";

// lstat does not follow links, so a link, a directory and a missing path all give nullopt. An
// empty file gives an empty string, which is a different answer.
std::optional<std::string> read_file(const stdfs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares device and inode, so two spellings that lead to one entry count as the same. If either
// path is missing the answer is false.
bool same_entry(const stdfs::path& a, const stdfs::path& b) {
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool is_dir(const stdfs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool present(const stdfs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Tests each component between slashes: "Work/x.md" passes, "a//b" and "a/" fail on an empty
// component, "a/../b" on its second.
bool safe_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = rel.find('/', start);
    // For the last component slash is npos, and substr cuts the oversized count off at the end of
    // the string.
    const auto c = rel.substr(start, slash - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Works on the text of the paths alone. With base /r/sync, the path /r/sync/../outside becomes
// ../outside and fails; the base itself becomes "." and fails too.
bool lexically_below(const stdfs::path& p, const stdfs::path& base) {
  const auto rel = p.lexically_normal().lexically_relative(base.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

// Both the note's file name (for the "one file" report) and where it is.
std::string who(const std::string& flag, std::uint64_t id, const std::string& path) {
  return fmt::format("{} #{} at \"{}\"", flag, id, path);
}

}  // namespace

// Both the generator's model and the SyncRun constructor are built from this list. Ids added here
// must stay below 100, where the generator starts counting.
const std::vector<StartNotebook>& start_notebooks() {
  static const std::vector<StartNotebook> list = {{"~zod/a", 1, "Work", 1},
                                                  {"~zod/b", 2, "Gone", 2}};
  return list;
}

SyncRun::SyncRun(const stdfs::path& root, bool case_insensitive, const stdfs::path& plain_root)
    : root_(root),
      sync_(root / "sync"),
      plain_root_(plain_root),
      plain_sync_(plain_root / "sync"),
      case_insensitive_(case_insensitive),
      state_(sync::SyncState::fresh("~zod")) {
  stdfs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "sentinel.md", std::ios::binary) << kSentinel;
  for (const auto& nb : start_notebooks()) {
    sync::NotebookSync record{.notebookId = nb.id, .title = nb.title, .localDir = nb.title};
    record.folders.emplace(nb.root_folder,
                           sync::FolderSync{.folderId = nb.root_folder, .name = "/"});
    state_.notebooks.emplace(nb.flag, std::move(record));
    stdfs::create_directories(sync_ / nb.title);
  }
}

std::string SyncRun::key(std::string_view rel) const {
  return case_insensitive_ ? testing::fold_path(rel) : std::string(rel);
}

std::vector<std::string> SyncRun::walk(bool want_dirs) const {
  std::vector<std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(plain_sync_); it != stdfs::end(it); ++it) {
    const std::string rel = it->path().lexically_relative(plain_sync_).string();
    if (rel == sync::kStateDirName) {
      // Skipping the entry alone would still list the files inside it, so the descent is stopped
      // as well.
      it.disable_recursion_pending();
      continue;
    }
    const auto type = it->symlink_status().type();
    if (type == (want_dirs ? stdfs::file_type::directory : stdfs::file_type::regular))
      out.push_back(rel);
  }
  // Directory order is not fixed; sorting keeps the generator's picks repeatable for a seed.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Failure> SyncRun::apply(const Step& step) {
  if (const auto* s = std::get_if<ShipEvent>(&step)) {
    if (auto failed = run_event(*s)) return failed;
  } else {
    std::visit(
        [this](const auto& u) {
          // run_user has no overload for ShipEvent, so that case must be dropped at compile time,
          // although the test above already keeps it out.
          if constexpr (!std::is_same_v<std::decay_t<decltype(u)>, ShipEvent>) run_user(u);
        },
        step);
  }
  return check();
}

std::optional<Failure> SyncRun::run_event(const ShipEvent& s) {
  auto changed = sync::apply_event(s.event, s.flag, sync_, state_);
  if (!changed) return Failure{"event applies", changed.error().display()};
  for (const auto& p : *changed) {
    if (!lexically_below(p, sync_))
      return Failure{"paths under root", fmt::format("changed path \"{}\"", p.string())};
  }
  if (const auto* c = std::get_if<ev::NoteCreated>(&s.event)) {
    ship_notes_[c->note.id] = Expected{s.flag, c->note.bodyMd, c->note.revision, true};
  } else if (const auto* u = std::get_if<ev::NoteUpdated>(&s.event)) {
    const auto it = ship_notes_.find(u->note.id);
    // A replay, with an equal or lower revision, leaves the expectation alone. A newer one claims
    // the file again even after an edit: if the user wrote "user:5" over revision 1, then revision
    // 2 must be in the note's file and "user:5" in some other file.
    if (it != ship_notes_.end() && u->note.revision > it->second.revision) {
      it->second.text = u->note.bodyMd;
      it->second.revision = u->note.revision;
      it->second.untouched = true;
    }
  } else if (const auto* d = std::get_if<ev::NoteDeleted>(&s.event)) {
    // Ends only the demand for the ship's text. What the user wrote into the note stays in
    // user_texts_ and must still be found.
    ship_notes_.erase(d->noteId);
  }
  return std::nullopt;
}

void SyncRun::touched(const std::string& rel, bool below) {
  const std::string k = key(rel);
  for (auto& [id, expected] : ship_notes_) {
    const auto nb = state_.notebooks.find(expected.flag);
    if (nb == state_.notebooks.end()) continue;
    const auto note = nb->second.notes.find(id);
    if (note == nb->second.notes.end()) continue;
    const std::string& path = note->second.localPath;
    // The added slash keeps "Work/a" from matching "Work/ab.md". For a single file, same_entry
    // also finds a note under a spelling that key() does not fold. That needs the file to exist,
    // so a deletion has to call this before it unlinks.
    const bool hit = below ? key(path).starts_with(k + "/")
                           : key(path) == k || same_entry(sync_ / path, sync_ / rel);
    if (hit) expected.untouched = false;
  }
}

// Must run before the file is overwritten or removed, since its old content is the key into the
// set. For a ship text the erase does nothing.
void SyncRun::forget_text_at(const stdfs::path& abs) {
  if (auto old = read_file(abs)) user_texts_.erase(*old);
}

void SyncRun::run_user(const UserWrite& s) {
  const stdfs::path abs = sync_ / s.path;
  // A step that does not fit the directory is skipped and not reported: no parent directory, or a
  // name held by something other than a readable regular file.
  if (!is_dir(abs.parent_path()) || (present(abs) && !read_file(abs))) return;
  forget_text_at(abs);
  touched(s.path, false);
  std::ofstream(abs, std::ios::binary | std::ios::trunc) << s.text;
  user_texts_.insert(s.text);
}

void SyncRun::run_user(const UserDelete& s) {
  const stdfs::path abs = sync_ / s.path;
  if (!read_file(abs)) return;
  forget_text_at(abs);
  touched(s.path, false);
  ::unlink(abs.c_str());
}

void SyncRun::run_user(const UserRenameDir& s) {
  const stdfs::path from = sync_ / s.from;
  const stdfs::path to = sync_ / s.to;
  if (!is_dir(from) || !is_dir(to.parent_path())) return;
  // A change of spelling, such as "plan" to "Plan" on a case-insensitive directory, finds the
  // source itself at the target and goes ahead.
  if (present(to) && !same_entry(from, to)) return;  // the user would not replace anything
  if (::rename(from.c_str(), to.c_str()) != 0) return;
  // Compares recorded paths only, so it can follow the rename, and a failed rename marks nothing.
  // Texts in the moved files stay owed.
  touched(s.from, true);
}

void SyncRun::run_user(const UserMakeDir& s) {
  const stdfs::path abs = sync_ / s.path;
  if (is_dir(abs.parent_path())) ::mkdir(abs.c_str(), 0777);
}

std::optional<Failure> SyncRun::check() const {
  // Comes first so that the later checks read only recorded paths already known to be relative and
  // free of "..".
  if (auto f = check_under_root()) return f;
  if (auto f = check_one_file_per_record()) return f;
  if (auto f = check_user_texts()) return f;
  if (auto f = check_ship_texts()) return f;
  return check_reload();
}

std::optional<Failure> SyncRun::check_under_root() const {
  for (const auto& e : stdfs::directory_iterator(plain_root_)) {
    const std::string name = e.path().filename().string();
    if (name != "sync" && name != "outside")
      return Failure{"paths under root",
                     fmt::format("\"{}\" appeared beside the sync directory", name)};
  }
  std::size_t outside = 0;
  for ([[maybe_unused]] const auto& e :
       stdfs::recursive_directory_iterator(plain_root_ / "outside"))
    ++outside;
  // A missing sentinel reads as nullopt, which is unequal to the text, so it fails here too; the
  // count catches additions.
  if (outside != 1 || read_file(plain_root_ / "outside" / "sentinel.md") != kSentinel)
    return Failure{"paths under root", "the directory beside the sync directory changed"};
  for (const auto& [flag, nb] : state_.notebooks) {
    if (!safe_relative(nb.localDir) || nb.localDir.find('/') != std::string::npos)
      return Failure{"paths under root", fmt::format("{} has localDir \"{}\"", flag, nb.localDir)};
    // Folder paths start below localDir and may be empty, meaning that directory itself. Note
    // paths start at the sync directory and include localDir, hence the prefix test for them.
    for (const auto& [id, f] : nb.folders) {
      if (!f.localPath.empty() && !safe_relative(f.localPath))
        return Failure{"paths under root", who(flag, id, f.localPath) + " (folder)"};
    }
    for (const auto& [id, n] : nb.notes) {
      if (!safe_relative(n.localPath) || !n.localPath.starts_with(nb.localDir + "/"))
        return Failure{"paths under root", who(flag, id, n.localPath) + " (note)"};
    }
  }
  return std::nullopt;
}

std::optional<Failure> SyncRun::check_one_file_per_record() const {
  std::map<std::string, std::string> dirs;                // folded path -> who claims it
  std::map<std::string, std::string> notes;               // folded path -> who claims it
  std::map<std::pair<dev_t, ino_t>, std::string> inodes;  // existing note file -> who
  const auto claim = [](auto& table, const std::string& k,
                        const std::string& name) -> std::optional<Failure> {
    // emplace keeps the first entry, so on a clash it->second is the earlier claimant and the
    // report names both.
    const auto [it, fresh] = table.emplace(k, name);
    if (fresh) return std::nullopt;
    return Failure{"one file per record", fmt::format("{} and {}", it->second, name)};
  };
  for (const auto& [flag, nb] : state_.notebooks) {
    if (auto f =
            claim(dirs, key(nb.localDir), fmt::format("notebook {} at \"{}\"", flag, nb.localDir)))
      return f;
    for (const auto& [id, folder] : nb.folders) {
      if (folder.localPath.empty()) continue;
      const std::string rel = nb.localDir + "/" + folder.localPath;
      if (auto f = claim(dirs, key(rel), "folder " + who(flag, id, rel))) return f;
    }
    for (const auto& [id, note] : nb.notes) {
      const std::string name = "note " + who(flag, id, note.localPath);
      if (auto f = claim(notes, key(note.localPath), name)) return f;
      // One file under two spellings the folding above does not cover.
      struct stat st;
      // The user may have deleted the file, so a missing one is no failure here;
      // check_ship_texts() decides whether it had to exist.
      if (::lstat((sync_ / note.localPath).c_str(), &st) != 0) continue;
      const auto [it, fresh] = inodes.emplace(std::pair{st.st_dev, st.st_ino}, name);
      if (!fresh)
        return Failure{"one file per record",
                       fmt::format("{} and {} (one file)", it->second, name)};
    }
  }
  return std::nullopt;
}

std::optional<Failure> SyncRun::check_user_texts() const {
  std::set<std::string> present;
  for (const auto& rel : files()) {
    if (stdfs::path(rel).filename().string().starts_with(".tandrel-tmp-")) continue;
    // Matched by whole content, so a user text that became part of a longer file would count as
    // lost.
    if (auto text = read_file(plain_sync_ / rel)) present.insert(std::move(*text));
  }
  for (const auto& text : user_texts_) {
    if (!present.contains(text))
      return Failure{"no user text lost", fmt::format("\"{}\" is in no file", text)};
  }
  return std::nullopt;
}

std::optional<Failure> SyncRun::check_ship_texts() const {
  for (const auto& [id, expected] : ship_notes_) {
    if (!expected.untouched) continue;
    const auto& notes = state_.notebooks.at(expected.flag).notes;
    const auto note = notes.find(id);
    if (note == notes.end())
      return Failure{"ship text in place", fmt::format("note #{} has no record", id)};
    const auto text = read_file(sync_ / note->second.localPath);
    // A missing file gives nullopt, which differs from every text, even an empty one, and so
    // fails.
    if (text != expected.text) {
      return Failure{"ship text in place",
                     fmt::format("note #{} at \"{}\" holds \"{}\", not rev {} \"{}\"", id,
                                 note->second.localPath, text.value_or("<no file>"),
                                 expected.revision, expected.text)};
    }
  }
  return std::nullopt;
}

std::optional<Failure> SyncRun::check_reload() const {
  // Until a state file exists there is nothing to compare, and the check passes.
  if (!present(sync::state_file(sync_))) return std::nullopt;
  auto loaded = sync::SyncState::load(sync_);
  if (!loaded) return Failure{"state reloads equal", loaded.error().display()};
  if (*loaded != state_) return Failure{"state reloads equal", "the saved state differs"};
  return std::nullopt;
}

}  // namespace tandrel::properties
