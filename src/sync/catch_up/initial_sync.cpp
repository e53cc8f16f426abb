#include "sync/catch_up/initial_sync.hpp"

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "runtime/log.hpp"
#include "runtime/queue.hpp"
#include "sync/catch_up/catch_up_plan.hpp"
#include "sync/catch_up/reconcile.hpp"
#include "sync/core/content.hpp"
#include "sync/core/rel_path.hpp"
#include "sync/core/too_long.hpp"
#include "sync/store/versions.hpp"
#include "sync/write/note_writer.hpp"
#include "sync/write/placement.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
template <class T>
using Result = std::expected<T, IoError>;
using namespace catch_up;
using rel_path::join;

spdlog::logger& logger() { return log::get("tandrel::sync::catch_up"); }

// ---- initial sync -----------------------------------------------------------

// The names one pull gives out, per directory, beside what the disk already
// held there (each directory listed once, when first used).
class Namer {
 public:
  Namer(Disk& disk, const stdfs::path& root, const NameRules& names)
      : disk_(disk), root_(root), names_(names) {}

  // What is on disk at dir_rel/name from the listing, or nothing.
  std::optional<Entry::Kind> on_disk(const std::string& dir_rel, const std::string& name) {
    const Dir& d = dir(dir_rel);
    const auto it = d.disk.find(names_.key(name));
    if (it == d.disk.end()) return std::nullopt;
    return it->second;
  }

  // The first of `leaf`, "leaf (2)", ... not given out yet in dir_rel and
  // accepted by `fits` (which sees what the disk holds there); it is then
  // given out.
  std::string pick(
      const std::string& dir_rel, std::string_view leaf,
      const std::function<bool(const std::string&, std::optional<Entry::Kind>)>& fits) {
    const std::string name = disambiguate(leaf, [&](const std::string& candidate) {
      if (dir(dir_rel).given.contains(names_.key(candidate))) return true;
      return !fits(candidate, on_disk(dir_rel, candidate));
    });
    take(dir_rel, name);
    return name;
  }

  void take(const std::string& dir_rel, std::string_view name) {
    dir(dir_rel).given.insert(names_.key(name));
  }

 private:
  struct Dir {
    std::unordered_set<std::string> given;
    std::unordered_map<std::string, Entry::Kind> disk;
  };

  Dir& dir(const std::string& dir_rel) {
    auto [it, fresh] = dirs_.try_emplace(dir_rel);
    if (fresh) {
      // A directory that cannot be listed is treated as empty: every write
      // into it is exclusive and falls back on a careful one when refused.
      if (auto entries = disk_.list(root_ / dir_rel)) {
        for (const auto& e : *entries) it->second.disk.emplace(names_.key(e.name), e.kind);
      }
    }
    return it->second;
  }

  Disk& disk_;
  const stdfs::path& root_;
  const NameRules& names_;
  std::unordered_map<std::string, Dir> dirs_;
};

// Pulls one notebook as its notes arrive: the folders first, then each
// note written and recorded as it comes and its text let go, so a large
// notebook is never held whole.
// The bases of a pull go to the store on a thread of their own, beside the
// writing of the files, a batch at a time; at most two batches wait, so
// memory stays bounded. Whatever was handed over is in the store once
// finish() returns (or the keeper is destroyed).
class BaseKeeper {
 public:
  explicit BaseKeeper(Versions* versions) {
    if (!versions) return;
    auto [sender, receiver] = runtime::make_queue<Batch>(2);
    sender_ = std::move(sender);
    worker_ = std::jthread([versions, receiver = std::move(receiver)]() mutable {
      while (auto batch = receiver.receive()) {
        const std::vector<std::pair<std::string_view, std::string_view>> texts(batch->begin(),
                                                                               batch->end());
        versions->keep_bases(texts);
      }
    });
  }
  BaseKeeper(const BaseKeeper&) = delete;
  BaseKeeper& operator=(const BaseKeeper&) = delete;
  ~BaseKeeper() { finish(); }

  // Keeps `text`, whose digest is `digest`, as a base.
  void add(const std::string& digest, std::string&& text) {
    if (!worker_.joinable()) return;
    bytes_ += text.size();
    batch_.emplace_back(digest, std::move(text));
    if (bytes_ >= kBatchBytes) send();
  }

  // Hands over the last batch; the keeper goes on with it meanwhile.
  void hand_over() {
    if (!worker_.joinable()) return;
    send();
    sender_.close();
  }

  void finish() {
    if (!worker_.joinable()) return;
    hand_over();
    worker_.join();
  }

 private:
  using Batch = std::vector<std::pair<std::string, std::string>>;  // (digest, text)
  static constexpr std::size_t kBatchBytes = std::size_t{8} << 20;

  void send() {
    if (batch_.empty()) return;
    (void)sender_.send(std::move(batch_));
    batch_ = {};
    bytes_ = 0;
  }

  runtime::Sender<Batch> sender_;
  Batch batch_;
  std::size_t bytes_ = 0;
  std::jthread worker_;
};

class Puller {
 public:
  Puller(const ApplyContext& ctx, const SyncState& state, std::string_view flag,
         std::string_view title, FolderTable folders, CatchUpReport& report)
      : ctx_(ctx),
        flag_(flag),
        state_(state),
        folders_(std::move(folders)),
        report_(report),
        namer_(ctx.disk, ctx.sync_dir, ctx.names),
        bases_(ctx.versions) {
    nb_.title = std::string(title);
  }

  // One note as it arrives. A second record of an id replaces the first.
  Result<void> take(urbit::Note&& note) {
    if (auto going = go_on(ctx_); !going) return going;
    if (auto begun = begin(); !begun) return begun;
    tell_progress(ctx_, taken_++, 0);
    if (!lowest_note_ || note.id < *lowest_note_) {
      lowest_note_ = note.id;
      notebook_id_ = note.notebookId;
    }
    if (over_note_cap(ctx_.disk, note.bodyMd.size())) {
      // Refused: no file and no record; a later catch-up looks again.
      tell_too_large(flag_,
                     nb_.notes.contains(note.id)
                         ? nb_.notes.at(note.id).localPath
                         : join(folder_dir(note.folderId), note_file_name(note.title)),
                     ctx_.disk.note_cap_mib());
      return {};
    }
    const std::string hash = content_hash(note.bodyMd);
    Result<void> placed = refused_.contains(note.folderId)
                              ? Result<void>(std::unexpected(IoError::os(ENAMETOOLONG, "")))
                          : nb_.notes.contains(note.id) ? place_again(note, hash)
                                                        : place_note(note, hash);
    if (!placed) {
      // Left for the live loop to keep trying; the rest is pulled.
      // Named before the note moves into the event: arguments have no order.
      const std::uint64_t id = note.id;
      const std::uint64_t notebook = note.notebookId;
      const auto where = join(folder_dir(note.folderId), note_file_name(note.title));
      report_unwritten(report_, where, std::move(placed.error()),
                       {urbit::event::NoteCreated{
                           .noteId = id, .notebookId = notebook, .note = std::move(note)}});
      return {};
    }
    // The ship's text just written is the note's base: kept from memory
    // rather than read back from the files later.
    bases_.add(hash, std::move(note.bodyMd));
    return {};
  }

  std::size_t notes_read() const { return taken_; }

  // Every file written made durable, and the notebook's record.
  Result<NotebookSync> finish() {
    if (auto begun = begin(); !begun) return std::unexpected(begun.error());
    // The store takes the last bases while the files are flushed: what it
    // writes needs no flush of ours.
    bases_.hand_over();
    // Asked to stop, it leaves the flush of a large pull to the next run,
    // which takes the files over.
    if (auto going = go_on(ctx_); !going) return std::unexpected(going.error());
    nb_.notebookId = lowest_note_ ? notebook_id_ : notebook_id_of({}, folders_);
    // One flush for every file written, before the state names them.
    if (unflushed_) {
      if (auto flushed = ctx_.disk.sync_filesystem(ctx_.sync_dir); !flushed)
        return std::unexpected(flushed.error());
    }
    bases_.finish();
    return std::move(nb_);
  }

 private:
  // The notebook's directory and its folders, once the first note is in (or
  // the notebook has none): a read that fails before leaves nothing here.
  Result<void> begin() {
    if (begun_) return {};
    begun_ = true;
    Placement place(ctx_.disk, ctx_.sync_dir, ctx_.names, state_, report_.changed);
    auto dir = place.place_new_directory("", sanitize_filename(nb_.title), "");
    if (!dir) return std::unexpected(dir.error());
    nb_.localDir = std::move(*dir);
    for (const std::uint64_t id : outermost_first(folders_)) {
      const urbit::Folder& f = folders_.at(id);
      auto placed = place_folder(f);
      if (placed) continue;
      if (!too_long(placed.error())) return std::unexpected(placed.error());
      // Not here, nor anything inside it: the live loop tells it, and takes
      // it in once the ship's names make it fit.
      refused_.insert(id);
      report_.unapplied.push_back(
          urbit::event::FolderCreated{.folderId = id, .notebookId = f.notebookId, .folder = f});
    }
    return {};
  }

  Result<void> place_folder(const urbit::Folder& f) {
    if (is_root_folder(f)) {
      nb_.folders.insert_or_assign(f.id, FolderSync{.folderId = f.id, .name = f.name});
      return {};
    }
    std::string parent_rel;
    if (f.parentFolderId && refused_.contains(*f.parentFolderId)) {
      return std::unexpected(IoError::os(ENAMETOOLONG, ""));
    }
    if (f.parentFolderId && *f.parentFolderId != f.id) {
      // A parent not placed yet (a loop) or unknown: the notebook directory.
      const auto parent = nb_.folders.find(*f.parentFolderId);
      if (parent != nb_.folders.end()) parent_rel = parent->second.localPath;
    }
    const std::string parent_full = join(nb_.localDir, parent_rel);
    // An untracked directory of that name is taken over; a file is not.
    const std::string name = namer_.pick(parent_full, sanitize_filename(f.name),
                                         [](const std::string&, std::optional<Entry::Kind> there) {
                                           return !there || *there == Entry::Kind::Directory;
                                         });
    const std::string rel = join(parent_rel, name);
    const stdfs::path abs = ctx_.sync_dir / join(nb_.localDir, rel);
    if (auto made = ctx_.disk.create_directories(abs); !made) return made;
    nb_.folders.insert_or_assign(f.id, FolderSync{.folderId = f.id,
                                                  .name = f.name,
                                                  .parentFolderId = f.parentFolderId,
                                                  .localPath = rel});
    return {};
  }

  std::string folder_dir(std::uint64_t folder_id) const {
    const auto it = nb_.folders.find(folder_id);
    return join(nb_.localDir, it == nb_.folders.end() ? std::string() : it->second.localPath);
  }

  Result<void> place_note(const urbit::Note& note, const std::string& hash) {
    const std::string dir = folder_dir(note.folderId);
    const std::string wanted = note_file_name(note.title);
    // A file already there is taken when it can be read; an unreadable one
    // or a directory keeps its name and the note takes the next.
    std::optional<DiskEntry> existing;
    const std::string name = namer_.pick(
        dir, wanted, [&](const std::string& candidate, std::optional<Entry::Kind> there) {
          existing.reset();
          if (!there) return true;
          if (*there != Entry::Kind::File) return false;
          DiskEntry entry = look(ctx_.disk, ctx_.sync_dir / join(dir, candidate));
          if (entry.kind == DiskEntry::Kind::Absent) return true;  // gone meanwhile
          if (entry.kind != DiskEntry::Kind::File) return false;
          if (entry.problem) {
            report_bad(report_, join(dir, candidate), entry);
            return false;
          }
          existing = std::move(entry);
          return true;
        });
    const std::string rel = join(dir, name);
    const stdfs::path abs = ctx_.sync_dir / rel;
    if (!existing) {
      auto written = write_fresh(abs, note.bodyMd, hash, note.title);
      if (!written) return std::unexpected(written.error());
    } else if (existing->digest != hash) {
      // The user's own text at the note's name becomes its conflict copy;
      // the start of the ship's text (a pull cut short mid-file, by a crash
      // or a power loss before the flush) is simply completed, since the
      // ship's text holds all of it.
      const bool ours = note.bodyMd.starts_with(existing->text);
      if (auto written = replace_taking_names(dir, abs, note, ours ? existing->digest : "", hash);
          !written)
        return written;
    }
    logger().debug("Wrote note {} -> {}", note.title, join(dir, wanted));
    nb_.notes.put(agreed_record(note, hash, rel, ctx_.now));
    return {};
  }

  // The ship listed the id before: its later record wins, in the file the
  // first one was given.
  Result<void> place_again(const urbit::Note& note, const std::string& hash) {
    const NoteSync before = nb_.notes.at(note.id);
    if (before.contentHash != hash) {
      const stdfs::path abs = ctx_.sync_dir / before.localPath;
      const std::string dir = stdfs::path(before.localPath).parent_path().generic_string();
      if (auto written = replace_taking_names(dir, abs, note, before.contentHash, hash); !written)
        return written;
    }
    nb_.notes.put(agreed_record(note, hash, before.localPath, ctx_.now));
    return {};
  }

  // The ship's text over the file at `abs`; text there that is neither the
  // recorded nor the ship's becomes a conflict copy, whose name later notes
  // keep off.
  Result<void> replace_taking_names(const std::string& dir, const stdfs::path& abs,
                                    const urbit::Note& note, std::string_view recorded,
                                    std::string_view hash) {
    const std::size_t before = report_.changed.size();
    auto written =
        replace_note_text(ctx_.disk, abs, note.bodyMd, recorded, hash, note.title, report_.changed);
    if (!written) return written;
    ++report_.changes;
    for (std::size_t i = before; i < report_.changed.size(); ++i) {
      const stdfs::path& p = report_.changed[i];
      if (p.parent_path() == abs.parent_path()) namer_.take(dir, p.filename().string());
    }
    return {};
  }

  // A note file where the listing showed nothing, written in place without
  // a flush (one flush covers them all; until it, a crash can leave any of
  // them cut short, which the next pull completes). Something that appeared
  // there meanwhile is handled like any file found in the way.
  Result<void> write_fresh(const stdfs::path& abs, std::string_view body, std::string_view hash,
                           std::string_view title) {
    unflushed_ = true;
    auto placed = ctx_.disk.write_new_unflushed(abs, body, /*exclusive=*/true);
    if (placed) {
      report_.changed.push_back(abs);
      ++report_.changes;
      return {};
    }
    if (!placed.error().is_exists()) return placed;
    auto written = replace_note_text(ctx_.disk, abs, body, "", hash, title, report_.changed);
    if (written) ++report_.changes;
    return written;
  }

  const ApplyContext& ctx_;
  std::string flag_;
  const SyncState& state_;
  const FolderTable folders_;
  CatchUpReport& report_;
  Namer namer_;
  BaseKeeper bases_;
  NotebookSync nb_;
  bool begun_ = false;
  std::size_t taken_ = 0;
  std::optional<std::uint64_t> lowest_note_;
  std::uint64_t notebook_id_ = 0;
  bool unflushed_ = false;
  std::unordered_set<std::uint64_t> refused_;  // folders whose paths are too long
};
}  // namespace

std::expected<CatchUpReport, SyncError> initial_sync(const ApplyContext& ctx, ShipDoor& door,
                                                     std::string_view flag, std::string_view title,
                                                     SyncState& state) {
  if (state.notebooks.contains(std::string(flag))) {
    return reconcile(ctx, door, flag, state, title);
  }
  logger().debug("Initial sync for notebook {}", flag);
  logger().debug("Scrying folders for {}", flag);
  auto folders = door.folders(flag);
  if (!folders) return std::unexpected(SyncError::from_ship(std::move(folders.error())));
  logger().debug("Got {} folders", folders->size());

  CatchUpReport report;
  Puller puller(ctx, state, flag, title, folder_map(*folders), report);
  logger().debug("Scrying notes for {}", flag);
  std::optional<IoError> failed;
  auto read = door.stream_notes(flag, [&](urbit::Note&& note) {
    auto taken = puller.take(std::move(note));
    if (!taken) failed = std::move(taken.error());
    return taken.has_value();
  });
  if (failed) return std::unexpected(SyncError::from_io(std::move(*failed)));
  if (!read) return std::unexpected(SyncError::from_ship(std::move(read.error())));
  logger().debug("Got {} notes", puller.notes_read());

  auto nb = puller.finish();
  if (!nb) return std::unexpected(SyncError::from_io(std::move(nb.error())));
  const std::size_t folder_count = nb->folders.size();
  const std::size_t note_count = nb->notes.size();
  state.notebooks.insert_or_assign(std::string(flag), std::move(*nb));
  if (auto saved = save(ctx, state); !saved) return std::unexpected(saved.error());
  logger().info("Initial sync complete for {}: {} folders, {} notes", flag, folder_count,
                note_count);
  return report;
}

}  // namespace tandrel::sync
