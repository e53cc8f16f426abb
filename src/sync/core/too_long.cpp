/*
 * Recognises failures caused by an overlong path and keeps the creations refused for it, by
 * notebook flag and then by note or folder id. keep stores a creation and inside_refused only
 * looks; follow and take_inside remove what they hand back, so a creation refused again has to be
 * kept again. Those two also drop a notebook whose tables have both run empty, since empty() looks
 * at the outer map alone.
 */
#include "sync/core/too_long.hpp"

#include <limits.h>

#include <cerrno>
#include <filesystem>
#include <type_traits>

#include "sync/core/path_mapper.hpp"
#include "text/shown.hpp"

namespace tandrel::sync {
namespace {

namespace ev = urbit::event;

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  return std::string(a) + "/" + std::string(b);
}

}  // namespace

// PATH_MAX counts the closing NUL, hence the + 1: where it is 4096, a detail of 4095 bytes is put
// down to a single name and one of 4096 to the whole path. This relies on detail holding the
// refused path.
std::optional<std::string_view> too_long(const IoError& problem) {
  if (!problem.is_os(ENAMETOOLONG)) return std::nullopt;
  // Past the system's limit as a whole; otherwise one name was more than
  // the file system takes (some hold far fewer than 255 bytes).
  if (problem.detail.size() + 1 > PATH_MAX) return kPathTooLongWhy;
  return kNameTooLongWhy;
}

std::string shown_place(std::string_view flag, std::string_view inner) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the leaf is all of inner. For
  // "Projects/Plan.md" the leaf has 7 of 16 bytes, and dir is the first 16 - 7 - 1 = 8,
  // "Projects".
  const std::string_view leaf = inner.substr(inner.rfind('/') + 1);
  if (leaf.size() == inner.size()) return join(flag, text::shown(leaf, 120));
  const std::string_view dir = inner.substr(0, inner.size() - leaf.size() - 1);
  return join(join(flag, text::shown(dir, 80)), text::shown(leaf, 120));
}

// created must be one of the two creations: the notebook's entry is made before the type is looked
// at, and an entry without content would make empty() false. A second refusal of the same id
// replaces the first.
void TooLong::keep(const std::string& flag, urbit::Event created, std::string inner) {
  Notebook& nb = refused_[flag];
  if (const auto* n = std::get_if<ev::NoteCreated>(&created)) {
    // Copied out first, because n points into created, which the next line moves from.
    const auto id = n->noteId;
    nb.notes.insert_or_assign(id, Held{std::move(created), std::move(inner)});
  } else if (const auto* f = std::get_if<ev::FolderCreated>(&created)) {
    const auto id = f->folderId;
    nb.folders.insert_or_assign(id, Held{std::move(created), std::move(inner)});
  }
}

std::optional<std::string> TooLong::inside_refused(const std::string& flag,
                                                   const urbit::Event& event) const {
  const auto nb = refused_.find(flag);
  if (nb == refused_.end()) return std::nullopt;
  // Looks up the direct parent only. Deeper levels are caught when a folder refused for its parent
  // is itself kept, so that its own children find it here.
  const auto in = [&](std::uint64_t folder) -> const Held* {
    const auto it = nb->second.folders.find(folder);
    return it == nb->second.folders.end() ? nullptr : &it->second;
  };
  return std::visit(
      [&](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::NoteCreated>) {
          if (const Held* f = in(e.note.folderId))
            return join(f->inner, sanitize_filename(e.note.title) + ".md");
        } else if constexpr (std::is_same_v<E, ev::NoteMoved>) {
          // For a move the answer is the refused folder's path, not a path for the moved note.
          if (const Held* f = in(e.folderId)) return f->inner;
        } else if constexpr (std::is_same_v<E, ev::FolderCreated>) {
          // A folder without a parent, or naming itself as parent, lies inside nothing.
          if (!e.folder.parentFolderId || *e.folder.parentFolderId == e.folderId) return {};
          if (const Held* f = in(*e.folder.parentFolderId))
            return join(f->inner, sanitize_filename(e.folder.name));
        } else if constexpr (std::is_same_v<E, ev::FolderMoved>) {
          if (const Held* f = in(e.newParentFolderId)) return f->inner;
        }
        return std::nullopt;
      },
      event);
}

std::optional<urbit::Event> TooLong::follow(const std::string& flag, const urbit::Event& event) {
  const auto nb = refused_.find(flag);
  if (nb == refused_.end()) return std::nullopt;
  auto& notes = nb->second.notes;
  auto& folders = nb->second.folders;
  // The kept creation of `id` in `table`, taken out and changed by `change`.
  const auto redo = [](auto& table, std::uint64_t id, const auto& change) {
    const auto it = table.find(id);
    if (it == table.end()) return std::optional<urbit::Event>();
    // The event is moved out before the erase destroys its holder. The old inner goes with it,
    // since the change may lead to another path.
    urbit::Event created = std::move(it->second.created);
    table.erase(it);
    change(created);
    return std::optional<urbit::Event>(std::move(created));
  };
  // These two turn a change to a record into the change to an event that redo expects. std::get
  // finds the right type because keep puts only NoteCreated into notes and only FolderCreated into
  // folders.
  const auto note = [](const auto& change) {
    return [change](urbit::Event& e) { change(std::get<ev::NoteCreated>(e).note); };
  };
  const auto folder = [](const auto& change) {
    return [change](urbit::Event& e) { change(std::get<ev::FolderCreated>(e).folder); };
  };
  const auto drop = [](urbit::Event&) {};
  std::optional<urbit::Event> again = std::visit(
      [&](const auto& e) -> std::optional<urbit::Event> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::NoteCreated>) {
          return redo(notes, e.noteId, [&](urbit::Event& c) { c = e; });
        } else if constexpr (std::is_same_v<E, ev::NoteRenamed>) {
          // The creation comes back with the new title but its old folder and text, so trying it
          // again makes the note as the ship now has it.
          return redo(notes, e.noteId, note([&](urbit::Note& n) { n.title = e.title; }));
        } else if constexpr (std::is_same_v<E, ev::NoteMoved>) {
          return redo(notes, e.noteId, note([&](urbit::Note& n) { n.folderId = e.folderId; }));
        } else if constexpr (std::is_same_v<E, ev::NoteUpdated>) {
          return redo(notes, e.noteId, note([&](urbit::Note& n) { n = e.note; }));
        } else if constexpr (std::is_same_v<E, ev::NoteDeleted>) {
          (void)redo(notes, e.noteId, drop);
        } else if constexpr (std::is_same_v<E, ev::FolderCreated>) {
          return redo(folders, e.folderId, [&](urbit::Event& c) { c = e; });
        } else if constexpr (std::is_same_v<E, ev::FolderRenamed>) {
          return redo(folders, e.folderId, folder([&](urbit::Folder& f) { f.name = e.name; }));
        } else if constexpr (std::is_same_v<E, ev::FolderMoved>) {
          return redo(folders, e.folderId,
                      folder([&](urbit::Folder& f) { f.parentFolderId = e.newParentFolderId; }));
        } else if constexpr (std::is_same_v<E, ev::FolderDeleted>) {
          (void)redo(folders, e.folderId, drop);
        }
        return std::nullopt;
      },
      event);
  // Must come after the visit: notes and folders refer into this entry and end with it, while
  // again owns its event.
  if (notes.empty() && folders.empty()) refused_.erase(nb);
  return again;
}

// Hands back direct children only, folders ahead of notes. What lies in a returned subfolder stays
// kept until this is called with that subfolder's id.
std::vector<urbit::Event> TooLong::take_inside(const std::string& flag, std::uint64_t folder) {
  std::vector<urbit::Event> out;
  const auto nb = refused_.find(flag);
  if (nb == refused_.end()) return out;
  for (auto it = nb->second.folders.begin(); it != nb->second.folders.end();) {
    const auto& f = std::get<ev::FolderCreated>(it->second.created).folder;
    // The second test passes over a folder that names itself as its parent. f refers into the
    // event, so it must not be read after the move below.
    if (f.parentFolderId == folder && f.id != folder) {
      out.push_back(std::move(it->second.created));
      it = nb->second.folders.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = nb->second.notes.begin(); it != nb->second.notes.end();) {
    if (std::get<ev::NoteCreated>(it->second.created).note.folderId == folder) {
      out.push_back(std::move(it->second.created));
      it = nb->second.notes.erase(it);
    } else {
      ++it;
    }
  }
  if (nb->second.notes.empty() && nb->second.folders.empty()) refused_.erase(nb);
  return out;
}

}  // namespace tandrel::sync
