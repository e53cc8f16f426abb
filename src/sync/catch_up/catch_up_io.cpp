/*
 * Does the groundwork of a catch-up: reads a notebook from the ship, looks at files on disk, words
 * the progress, gathers problems into the report and saves the records. To keep memory low, the
 * ship's notes are hashed as they stream in, and texts the records already agree with are dropped.
 * Those notes are marked as unheld, and a later step brings back the texts that are really needed,
 * from the kept versions or by a second read. Read a note's text only after checking that mark.
 */
#include "sync/catch_up/catch_up_io.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "sync/catch_up/catch_up_plan.hpp"
#include "sync/core/content.hpp"
#include "sync/core/too_long.hpp"
#include "sync/store/versions.hpp"

namespace tandrel::sync {

std::string went_back_line(std::string_view flag, int notes) {
  return fmt::format(
      "The ship's notebook went back in time: {} holds older texts of {} note{} than this "
      "computer (restored from an older backup?). The texts here are sent back to it; its older "
      "ones are kept beside them as conflict copies",
      flag, notes, notes == 1 ? "" : "s");
}

namespace {

// 100000 -> "100,000".
std::string grouped(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: for 1234 that is at i = 1,
    // giving "1,234". The check on i keeps 100 from becoming ",100".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

CatchUpProgress::CatchUpProgress(std::string flag, bool initial, runtime::SteadyTime start,
                                 std::chrono::milliseconds every)
    : flag_(std::move(flag)), initial_(initial), last_(start), every_(every) {}

// Gives a line only when `every_` has passed since the last one or since the reset at zero notes.
// With an interval of 5 s, calls 3 s and 6 s after the reset give one line, at the second.
std::optional<std::string> CatchUpProgress::at(std::size_t done, std::size_t of,
                                               runtime::SteadyTime now) {
  if (done == 0) last_ = now;  // the ship's reads before the notes do not count
  const bool known = of > 0;
  // The end of a known total stays silent too. An `of` of 0 means the total is not known, so no
  // count is taken for the end.
  if (done == 0 || (known && done >= of) || now - last_ < every_) return std::nullopt;
  last_ = now;
  const std::string_view what = initial_ ? "Initial sync of" : "Catching up";
  if (!known) return fmt::format("{} {}: {} notes so far", what, flag_, grouped(done));
  return fmt::format("{} {}: {} of {} notes", what, flag_, grouped(done), grouped(of));
}

}  // namespace tandrel::sync

namespace tandrel::sync::catch_up {
namespace {

namespace stdfs = std::filesystem;

spdlog::logger& logger() { return log::get("tandrel::sync::catch_up"); }

}  // namespace

std::string note_file_name(std::string_view title) {
  return fmt::format("{}.md", sanitize_filename(title));
}

// Takes the id from the first note in sorted order, or from the first folder when there are no
// notes; 0 when both tables are empty.
std::uint64_t notebook_id_of(const NoteTable& notes, const FolderTable& folders) {
  if (!notes.empty()) return notes.at(sorted_ids(notes).front()).notebookId;
  if (!folders.empty()) return folders.at(sorted_ids(folders).front()).notebookId;
  return 0;
}

// Reads folders, then notes, and fails if either read does. Without `known` no note can agree with
// a record, so each text within the cap is kept.
std::expected<ShipRead, SyncError> read_ship(ShipDoor& door, std::string_view flag, bool chatty,
                                             const NotebookSync* known,
                                             std::uint64_t note_cap_mib) {
  if (chatty) logger().debug("Scrying folders for {}", flag);
  auto folders = door.folders(flag);
  if (!folders) return std::unexpected(SyncError::from_ship(std::move(folders.error())));
  if (chatty) logger().debug("Got {} folders", folders->size());
  if (chatty) logger().debug("Scrying notes for {}", flag);
  ShipRead read{.folders = folder_map(*folders)};
  if (known) {
    // A catch-up finds about the notes it knows; growing the tables note by
    // note would move each entry many times over.
    read.notes.reserve(known->notes.size());
    read.digests.reserve(known->notes.size());
    read.unheld.reserve(known->notes.size());
  }
  auto notes = door.stream_notes(flag, [&](urbit::Note&& note) {
    // Hashed before the text may be dropped: the digest is what fill_texts later finds or checks
    // the text by.
    std::string digest = content_hash(note.bodyMd);
    // The empty iterator only gives both branches one type; it is not compared unless `known` is
    // set.
    const auto recorded = known ? known->notes.find(note.id) : NoteRecords::const_iterator{};
    const bool agreed =
        known && recorded != known->notes.end() && recorded->second.contentHash == digest;
    // The cap is in MiB: 2 << 20 is 2097152 bytes, and a text of just that size still passes. 0
    // turns the cap off.
    const bool too_large = note_cap_mib > 0 && note.bodyMd.size() > (note_cap_mib << 20);
    // A later record of an id wins.
    if (agreed || too_large) std::string().swap(note.bodyMd);
    // Both branches are needed because an id may come twice: a note that first agreed and then
    // arrives changed has to leave the set again.
    if (agreed) {
      read.unheld.insert(note.id);
    } else {
      read.unheld.erase(note.id);
    }
    // Only notes that differ from the records count as too large. Their dropped text is not marked
    // as unheld, so fill_texts passes over them.
    if (too_large && !agreed) {
      read.too_large.insert(note.id);
    } else {
      read.too_large.erase(note.id);
    }
    read.digests.insert_or_assign(note.id, std::move(digest));
    // Copied out so that the key does not refer into the note being moved.
    const std::uint64_t id = note.id;
    read.notes.insert_or_assign(id, std::move(note));
    return true;
  });
  if (!notes) return std::unexpected(SyncError::from_ship(std::move(notes.error())));
  if (chatty) logger().debug("Got {} notes", read.notes.size());
  return read;
}

// Brings back the texts of those `ids` that are unheld: first from `versions`, if given, then by
// one more read of the ship for all that remain. On failure, the texts found so far stay filled
// in.
std::expected<void, SyncError> fill_texts(ShipRead& ship, const std::vector<std::uint64_t>& ids,
                                          const Versions* versions, ShipDoor& door,
                                          std::string_view flag) {
  std::unordered_set<std::uint64_t> missing;
  for (const std::uint64_t id : ids) {
    if (!ship.unheld.contains(id)) continue;
    std::optional<std::string> kept;
    if (versions) kept = versions->text(ship.digests.at(id));
    if (kept) {
      ship.notes.at(id).bodyMd = std::move(*kept);
      ship.unheld.erase(id);
    } else {
      missing.insert(id);
    }
  }
  if (missing.empty()) return {};
  auto again = door.stream_notes(flag, [&](urbit::Note&& note) {
    // Only a text with the digest of the first read is taken, so it cannot differ from what was
    // compared with the records.
    if (missing.contains(note.id) && content_hash(note.bodyMd) == ship.digests.at(note.id)) {
      ship.notes.at(note.id).bodyMd = std::move(note.bodyMd);
      ship.unheld.erase(note.id);
      missing.erase(note.id);
    }
    // False once nothing is missing, as no further note is needed.
    return !missing.empty();
  });
  if (!again) return std::unexpected(SyncError::from_ship(std::move(again.error())));
  if (!missing.empty()) {
    // Changed on the ship since the first read: its next event brings it.
    return std::unexpected(SyncError::from_ship(
        urbit::UrbitError::transport("the ship's notes changed while they were read")));
  }
  return {};
}

// Reads first and asks for the status only when that fails, so an ordinary file costs one call.
DiskEntry look(Disk& disk, const stdfs::path& abs) {
  auto bytes = disk.read(abs);
  if (!bytes) {
    // ENOTDIR means that a parent in the path is not a directory, so nothing can lie at this path.
    if (bytes.error().is_not_found() || bytes.error().is_os(ENOTDIR)) return DiskEntry::absent();
    // If the status fails as well, the read's error decides what is returned.
    const auto entry = disk.status(abs);
    if (entry && entry->kind == Entry::Kind::Directory) return DiskEntry::dir();
    if (entry && entry->kind == Entry::Kind::Other) return {DiskEntry::Kind::Other, {}, {}, {}};
    if (bytes.error().is_too_large())
      return DiskEntry::bad_file(bytes.error(), std::string(kOverCap));
    return DiskEntry::bad_file(bytes.error(), {});
  }
  return DiskEntry::from_bytes(std::move(*bytes), abs);
}

void tell_progress(const ApplyContext& ctx, std::size_t done, std::size_t of) {
  if (ctx.progress) ctx.progress(done, of);
}

// Turns a stop request into an ECANCELED error, so that it can end the work the way a failed disk
// call does.
std::expected<void, IoError> go_on(const ApplyContext& ctx) {
  if (ctx.stop.stop_requested()) return std::unexpected(IoError::os(ECANCELED, ""));
  return {};
}

void report_unwritten(CatchUpReport& report, std::string rel, IoError problem,
                      std::vector<urbit::Event> events) {
  // A path the file system cannot hold is no failure to try again: the
  // live loop tells it once and keeps it for a rename.
  if (!too_long(problem)) {
    logger().warn("Cannot write {}, trying again later: {}", rel, problem.display());
    report.unwritten.push_back(step::BadFile{std::move(rel), {}, std::move(problem)});
  }
  // Outside the check above: the events are passed on even when the problem itself is left out of
  // the report.
  for (auto& event : events) report.unapplied.push_back(std::move(event));
}

void report_bad(CatchUpReport& report, std::string rel, const DiskEntry& entry) {
  // An entry may carry no problem of its own, and the report needs one.
  const IoError problem = entry.problem.value_or(IoError::other("cannot be read"));
  // A note past the cap is told by the live loop, once.
  if (problem.is_too_large()) {
    logger().debug("Leaving {} alone: {}", rel, problem.display());
  } else {
    logger().warn("Cannot read {}, leaving it alone: {}", rel, problem.display());
  }
  report.bad.push_back(step::BadFile{std::move(rel), entry.digest, problem});
}

// The time is set before the state is written, so that the saved records carry it.
std::expected<void, SyncError> save(const ApplyContext& ctx, SyncState& state) {
  state.last_sync = ctx.now;
  if (ctx.versions) ctx.versions->keep_bases(state, ctx.disk, ctx.sync_dir, ctx.now);
  if (auto saved = state.save(ctx.disk, ctx.sync_dir); !saved)
    return std::unexpected(SyncError::from_io(std::move(saved.error())));
  return {};
}

}  // namespace tandrel::sync::catch_up
