// The room sync/store: every text kept (this store, its eviction, the three-way merge,
// the sent texts whose answers were lost, and the records with the store under one
// lock). Includes sync/core, sync/disk and sync/records.
// What each room may include: src/layers.txt.
//
// The store of texts the program replaced or removed, and of each note's
// base (the last text both sides agreed on), so that every text either side
// ever held can be got back: <sync dir>/.tandrel/versions.db, an SQLite
// database with one copy per distinct text (keyed by its content digest)
// and one row per replaced or removed text.
//
// Kept: every text about to be replaced or removed in a note file, and the
// ship's text a local save or delete replaced; bases as the records name
// them. Let go as sync/store/eviction.hpp decides: each note's versions thinned
// out as they are kept (a flood keeps a few a minute) and as they age,
// rows older than `Retention::age`, and, as soon as a text kept takes the
// texts past the cap, the heaviest note's older versions first and a
// deleted note's last text last; a text is dropped once no row names it
// and it is no current base. The pages let go are handed back to the disk
// (a store made before that is rewritten once, at its first pass).
// Only the store opened by `open` lets go; one opened by `open_existing`
// (a restore) only adds.
//
// Never in the way of syncing, and never silently gone. Before each batch
// of writes the file's identity (device, inode, size, modification time)
// is held against the one left by the store's own last write, one stat:
// a file removed or replaced while open is made anew, one cut short or
// unreadable is set aside (renamed beside it) and started anew, one
// changed otherwise is opened again and set aside when it reads as
// damaged. Each of these is one log line and one notice for a person
// (what happened, and that the texts kept before are gone). A store that
// cannot be made or written (a directory in its place, a full disk) keeps
// nothing meanwhile: said once, shown by `trouble`, and tried again at
// later writes after a pause that grows, never in a loop of its own.
// Safe to use from any thread (one connection behind a mutex); other
// processes may read it meanwhile. Logs under tandrel::sync::store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "sync/core/backoff.hpp"
#include "sync/core/io_error.hpp"
#include "sync/disk/disk.hpp"
#include "sync/records/state.hpp"

namespace tandrel::sync {

inline constexpr std::string_view kVersionsFileName = "versions.db";

// What happened to a kept text.
enum class Origin {
  ShipReplaced,   // the ship's newer text replaced it here
  ShipDeleted,    // deleted on the ship, so removed here
  LocalReplaced,  // the ship's text, replaced there by a save here
  LocalDeleted,   // the ship's text, deleted there because the file was deleted here
  Restored,       // replaced here by `tandrel restore`
  Merged,         // an edit here, merged with the ship's text
};
// "replaced by the ship's text", "deleted on the ship", ...
std::string_view origin_text(Origin origin);

// The note a kept text belonged to.
struct KeptNote {
  std::string flag;
  std::uint64_t note_id = 0;  // 0: none known
  std::string path;           // relative to the sync directory
  std::string title;
};

struct Version {
  std::int64_t id = 0;
  std::uint64_t time = 0;  // wall seconds
  Origin origin = Origin::ShipReplaced;
  KeptNote note;
  std::string digest;
  std::uint64_t size = 0;
};

struct Retention {
  std::chrono::seconds age{std::chrono::hours(24 * 30)};
  // The texts' cap: the larger of this and twice the notebooks' own texts.
  std::uint64_t min_cap = 200ULL * 1024 * 1024;
};

// Told a line for a person when the store was made anew, cannot keep texts
// or keeps them again (the activity). Called with the store's lock held.
using StoreNotice = std::function<void(std::string line)>;

struct StoreOptions {
  Retention retention;
  StoreNotice notice;  // empty: the log alone
  // The pauses between tries to heal a store that cannot be used.
  Backoff retry{.first = std::chrono::seconds(5), .cap = std::chrono::minutes(5)};
  runtime::Clock* clock = nullptr;  // for those pauses; null: the system clock
};

// Called with a text just before it is replaced or removed on disk.
using TextKeeper = std::function<void(std::string_view text)>;

class Versions {
 public:
  // The store of the sync directory, made when missing (the .tandrel
  // directory must exist).
  static std::shared_ptr<Versions> open(const std::filesystem::path& sync_dir,
                                        Retention retention = {});
  static std::shared_ptr<Versions> open(const std::filesystem::path& sync_dir,
                                        StoreOptions options);
  // The store as it is, for reading and restoring; an error when there is
  // none ("no versions kept in DIR") or it cannot be read.
  static std::expected<std::shared_ptr<Versions>, IoError> open_existing(
      const std::filesystem::path& sync_dir);

  ~Versions();
  Versions(const Versions&) = delete;
  Versions& operator=(const Versions&) = delete;

  // Keeps `text` as `origin` of `note` at `now`.
  void keep(const KeptNote& note, Origin origin, std::string_view text, std::uint64_t now);
  // The same for a text known only by its digest (the ship's text, whose
  // base is here); nothing when the store does not hold that text.
  void keep_known(const KeptNote& note, Origin origin, std::string_view digest, std::uint64_t now);
  // A keeper for one note's texts, for the file writers.
  TextKeeper keeper(KeptNote note, Origin origin, std::uint64_t now);

  // Keeps `text` (whose content digest is `digest`) as a base: both sides
  // hold it now.
  void keep_base(std::string_view text, std::string_view digest);
  // The same for many texts at once, (digest, text) pairs: one transaction.
  void keep_bases(const std::vector<std::pair<std::string_view, std::string_view>>& texts);
  // Brings every record's base into the store: a text the store lacks is
  // read from the note's file when the file still holds it (a file edited
  // meanwhile leaves that base out; nothing is merged without one). Prunes
  // hourly, and at once when the texts pass the cap. Returns how many
  // texts were added.
  std::size_t keep_bases(const SyncState& state, Disk& disk, const std::filesystem::path& sync_dir,
                         std::uint64_t now);
  // Lets go what retention and the cap let go; `state` names the bases
  // kept anyway.
  void prune(const SyncState& state, std::uint64_t now);

  std::optional<std::string> text(std::string_view digest) const;
  // Rows of the file `path` or of the note `note_id` in `flag`, newest first.
  std::vector<Version> history(std::string_view path, std::string_view flag = {},
                               std::uint64_t note_id = 0) const;
  // Notes deleted on either side since `since`, newest first; every
  // notebook when `flag` is empty.
  std::vector<Version> deleted(std::string_view flag, std::uint64_t since) const;
  // The newest `limit` rows since `since`, newest first.
  std::vector<Version> recent(std::uint64_t since, std::size_t limit) const;
  std::optional<Version> version(std::int64_t id) const;
  // Whether the ship's text replaced the note's text here since `since`.
  bool replaced_by_ship_since(std::string_view flag, std::uint64_t note_id,
                              std::uint64_t since) const;
  // The bytes of the texts held, their cap, and the bytes of the store's
  // file and its log on disk. Never wait behind a write.
  std::uint64_t size() const;
  std::uint64_t cap() const;
  std::uint64_t file_size() const;

  const Retention& retention() const;
  // Why texts cannot be kept now ("a directory is in its place"); nothing
  // while they are. Never waits behind a write.
  std::optional<std::string> trouble() const;

 private:
  struct Impl;
  explicit Versions(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::sync
