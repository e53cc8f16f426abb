#include "sync/store/versions.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "runtime/log.hpp"
#include "sync/core/content.hpp"
#include "sync/store/eviction.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;

spdlog::logger& logger() { return log::get("tandrel::sync::store"); }

// A new store gets 16 KiB pages (an existing one keeps its own): a text
// of a few KiB fills far fewer pages, and SQLite writes and checkpoints its
// log a page per call. The log is still checkpointed at about 4 MiB, and
// cut back to that size once a large text has passed through it. A new
// store hands the pages of the texts let go back to the disk (an existing
// one without that is rewritten once, see settle).
constexpr const char* kSchema = R"(
PRAGMA auto_vacuum=INCREMENTAL;
PRAGMA page_size=16384;
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA wal_autocheckpoint=256;
PRAGMA journal_size_limit=4194304;
CREATE TABLE IF NOT EXISTS texts(
  digest TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  body BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS versions(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time INTEGER NOT NULL,
  origin TEXT NOT NULL,
  flag TEXT NOT NULL,
  note_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  title TEXT NOT NULL,
  digest TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS versions_by_path ON versions(path);
CREATE INDEX IF NOT EXISTS versions_by_note ON versions(flag, note_id);
CREATE INDEX IF NOT EXISTS versions_by_digest ON versions(digest);
CREATE INDEX IF NOT EXISTS versions_by_time ON versions(time);
)";

struct OriginName {
  Origin origin;
  std::string_view key;   // as stored
  std::string_view text;  // as shown
};
constexpr std::array kOrigins = {
    OriginName{Origin::ShipReplaced, "ship-update", "replaced by the ship's text"},
    OriginName{Origin::ShipDeleted, "ship-delete", "deleted on the ship"},
    OriginName{Origin::LocalReplaced, "local-update", "the ship's text, replaced by a save here"},
    OriginName{Origin::LocalDeleted, "local-delete", "deleted here"},
    OriginName{Origin::Restored, "restore", "replaced by a restore"},
    OriginName{Origin::Merged, "merge", "an edit here, merged with the ship's text"},
};

std::string_view origin_key(Origin origin) {
  for (const auto& o : kOrigins) {
    if (o.origin == origin) return o.key;
  }
  return "ship-update";
}
Origin origin_of(std::string_view key) {
  for (const auto& o : kOrigins) {
    if (o.key == key) return o.origin;
  }
  return Origin::ShipReplaced;
}

// A digest held in memory in its 32 bytes rather than its 64 hex digits:
// the set of held texts stays small at a hundred thousand notes.
using Key = std::array<unsigned char, 32>;
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::size_t h = 0;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};
using KeySet = std::unordered_set<Key, KeyHash>;

// A text in the store: its bytes, and the stamp of the last records that
// named it as their base. Eight bytes, so the map of a hundred thousand
// texts costs no more than the set of their digests did (SQLite holds no
// text of 4 GiB or more).
struct HeldText {
  std::uint32_t size = 0;
  std::uint32_t stamp = 0;
};
using HeldTexts = std::unordered_map<Key, HeldText, KeyHash>;

// Free pages beyond this are handed back to the disk.
constexpr std::uint64_t kFreeSlack = 1024 * 1024;
// A store over its cap lets go down to this share of it, so the next text
// kept does not start another pass at once.
constexpr std::uint64_t low_water(std::uint64_t cap) { return cap - cap / 8; }

bool is_deletion(Origin origin) {
  return origin == Origin::ShipDeleted || origin == Origin::LocalDeleted;
}

// The versions of one note are taken together: by its id, or by its path
// while none is known.
std::string note_key(std::string_view flag, std::int64_t note_id, std::string_view path) {
  return note_id != 0 ? fmt::format("{}\x1f{}", flag, note_id)
                      : fmt::format("{}\x1fp{}", flag, path);
}

// Each byte's value as a lowercase hex digit, or -1.
constexpr std::array<signed char, 256> kNibbles = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
  return t;
}();

// Every record's digest passes through here on each state save.
std::optional<Key> key_of(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Key k{};
  int bad = 0;
  for (std::size_t i = 0; i < k.size(); ++i) {
    const int hi = kNibbles[static_cast<unsigned char>(hex[2 * i])];
    const int lo = kNibbles[static_cast<unsigned char>(hex[(2 * i) + 1])];
    bad |= hi | lo;
    k[i] = static_cast<unsigned char>(((hi & 0xF) << 4) | (lo & 0xF));
  }
  if (bad < 0) return std::nullopt;
  return k;
}

std::string hex_of(const Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * k.size(), '0');
  for (std::size_t i = 0; i < k.size(); ++i) {
    hex[2 * i] = kDigits[k[i] >> 4];
    hex[(2 * i) + 1] = kDigits[k[i] & 0xF];
  }
  return hex;
}

// One prepared statement, finalized when it goes out of scope; or one kept
// prepared by its owner (the frequent inserts), reset for the next use.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (db) rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc_ != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  // `kept`: prepared once by the caller and made when still null.
  Statement(sqlite3* db, const char* sql, sqlite3_stmt*& kept) : borrowed_(true) {
    if (!kept && db) rc_ = sqlite3_prepare_v2(db, sql, -1, &kept, nullptr);
    stmt_ = kept;
    if (stmt_) rc_ = SQLITE_OK;
  }
  ~Statement() {
    if (!borrowed_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Prepared: a failed preparation keeps its code in rc().
  bool ok() const { return stmt_ != nullptr; }
  int rc() const { return rc_; }
  Statement& bind(int i, std::string_view text) {
    if (ok())
      sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    return *this;
  }
  Statement& bind_blob(int i, std::string_view bytes) {
    if (ok())
      sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    return *this;
  }
  Statement& bind(int i, std::int64_t value) {
    if (ok()) sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  // True while a row is there to read.
  bool row() {
    if (!ok()) return false;
    rc_ = sqlite3_step(stmt_);
    return rc_ == SQLITE_ROW;
  }
  // Runs a statement that returns no rows; its result code.
  int run() {
    if (!ok()) return rc_;
    rc_ = sqlite3_step(stmt_);
    return rc_ == SQLITE_DONE ? SQLITE_OK : rc_;
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    const auto* p = sqlite3_column_blob(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_MISUSE;
  bool borrowed_ = false;
};

constexpr const char* kVersionColumns =
    "SELECT v.id, v.time, v.origin, v.flag, v.note_id, v.path, v.title, v.digest, "
    "coalesce(t.size, 0) FROM versions v LEFT JOIN texts t ON t.digest = v.digest ";

Version version_from(const Statement& s) {
  return Version{.id = s.integer(0),
                 .time = static_cast<std::uint64_t>(s.integer(1)),
                 .origin = origin_of(s.text(2)),
                 .note = {.flag = s.text(3),
                          .note_id = static_cast<std::uint64_t>(s.integer(4)),
                          .path = s.text(5),
                          .title = s.text(6)},
                 .digest = s.text(7),
                 .size = static_cast<std::uint64_t>(s.integer(8))};
}

bool damaged(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// What a stat says of the store's file: a store's own writes change it,
// so a change between them is someone else's.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};
// Nothing when no regular file is there, or it is reached through a link
// (the file, or a .tandrel put in place of the directory): nothing is
// opened, set aside or made through one.
std::optional<FileId> file_id(const stdfs::path& file) {
  struct stat st {};
  if (::lstat(file.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{.dev = st.st_dev,
                .ino = st.st_ino,
                .size = st.st_size,
                .mtime_ns = (static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000) +
                            st.st_mtim.tv_nsec};
}

// Why nothing can be made at `file`, in a person's words.
std::string cannot_make(const stdfs::path& file, int rc) {
  std::error_code ec;
  const auto status = stdfs::symlink_status(file, ec);
  if (!ec && stdfs::is_directory(status)) return "a directory is in its place";
  if (!ec && stdfs::exists(status) && !stdfs::is_regular_file(status))
    return "something other than a file is in its place";
  if (!stdfs::is_directory(file.parent_path(), ec)) return "its directory .tandrel is missing";
  return sqlite3_errstr(rc);
}

// A file there that SQLite could not open at all: unreadable, or no
// database. Set aside like a damaged one.
bool unusable_file(const stdfs::path& file, int rc) {
  const int primary = rc & 0xff;
  return (primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_PERM ||
          primary == SQLITE_AUTH) &&
         file_id(file).has_value();
}

}  // namespace

std::string_view origin_text(Origin origin) {
  for (const auto& o : kOrigins) {
    if (o.origin == origin) return o.text;
  }
  return "kept";
}

struct Versions::Impl {
  stdfs::path file;
  Retention retention;
  StoreNotice notice;
  Backoff retry;
  runtime::Clock* clock = nullptr;
  bool owner = false;  // the sync's own store, which keeps its cap
  mutable std::mutex mutex;
  sqlite3* db = nullptr;
  HeldTexts held;  // the texts in the store
  KeySet missed;   // bases whose file no longer held them when looked for
  std::uint64_t next_prune = 0;
  std::optional<FileId> seen;  // the file as the store's last write left it

  // Which held texts are bases: those with the stamp of the last records.
  // Until records stamp them, every text the file held when read counts
  // as one.
  std::uint32_t stamp = 1;
  std::atomic<std::uint64_t> total{0};       // bytes of the texts held
  std::atomic<std::uint64_t> base_bytes{0};  // of those stamped as bases
  bool convert = false;                      // an older store that does not yet give space back

  // While texts cannot be kept: why, how often a try failed, the next try.
  mutable std::mutex trouble_mutex;  // for `trouble` alone, never held long
  std::optional<std::string> trouble;
  int failures = 0;
  runtime::SteadyTime next_try{};

  ~Impl() { close(); }

  sqlite3_stmt* insert_text = nullptr;  // kept prepared: one per text kept
  sqlite3_stmt* insert_row = nullptr;

  void close() {
    sqlite3_finalize(insert_text);
    sqlite3_finalize(insert_row);
    insert_text = insert_row = nullptr;
    if (db) sqlite3_close_v2(db);
    db = nullptr;
  }

  int exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    return rc;
  }

  // Opens (making it when `create`) and loads the texts held.
  int connect(bool create) {
    // Never through a link: not the file, nor a .tandrel put in place of
    // the directory while running (the start refuses one that is a link).
    struct stat dir {};
    if (::lstat(file.parent_path().c_str(), &dir) == 0 && S_ISLNK(dir.st_mode)) {
      seen = std::nullopt;
      return SQLITE_CANTOPEN;
    }
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 2000);
    if (rc == SQLITE_OK) rc = exec(kSchema);
    if (rc == SQLITE_OK) rc = load_held();
    if (rc == SQLITE_OK) {
      Statement s(db, "PRAGMA auto_vacuum");
      convert = s.row() && s.integer(0) != 2;  // 2: incremental
    }
    if (rc != SQLITE_OK) close();
    seen = rc == SQLITE_OK ? file_id(file) : std::nullopt;
    return rc;
  }

  int load_held() {
    held.clear();
    std::uint64_t bytes = 0;
    Statement s(db, "SELECT digest, size FROM texts");
    while (s.row()) {
      const auto size = static_cast<std::uint64_t>(s.integer(1));
      if (auto k = key_of(s.text(0))) {
        held[*k] = HeldText{.size = static_cast<std::uint32_t>(size), .stamp = stamp};
      }
      bytes += size;
    }
    total = bytes;
    base_bytes = bytes;
    return s.rc() == SQLITE_DONE ? SQLITE_OK : s.rc();
  }

  // The texts' cap: the larger of the least one and twice the bases.
  std::uint64_t cap() const { return std::max(retention.min_cap, 2 * base_bytes.load()); }
  bool is_base(const HeldText& t) const { return t.stamp == stamp; }
  void mark_base(HeldText& t) {
    if (t.stamp == stamp) return;
    t.stamp = stamp;
    base_bytes += t.size;
  }

  void tell(std::string line) {
    if (notice) notice(std::move(line));
  }

  std::string shown_file() const {
    return (file.parent_path().filename() / file.filename()).string();
  }

  // Opens the store, or makes it: a damaged or unreadable file is set
  // aside first. Says what it did; false when there is still no store.
  bool open_or_make() {
    const bool existed = file_id(file).has_value();
    const int rc = connect(true);
    if (rc == SQLITE_OK) {
      usable_again(!existed);
      return true;
    }
    if (damaged(rc) || unusable_file(file, rc)) return set_aside_and_start_anew(rc);
    broken(rc);
    return false;
  }

  // A damaged store is renamed aside, with its journal, and started anew.
  bool set_aside_and_start_anew(int rc) {
    close();
    const stdfs::path aside = file.string() + ".damaged";
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      stdfs::rename(file.string() + suffix, aside.string() + suffix, ec);
    }
    missed.clear();
    if (const int again = connect(true); again != SQLITE_OK) {
      broken(again);
      return false;
    }
    logger().warn("The version store {} could not be read ({}); set aside as {} and started anew",
                  file.string(), sqlite3_errstr(rc), aside.string());
    tell(fmt::format(
        "The store of replaced texts ({}) was damaged, so a new one was made; the texts kept "
        "before are not in it (the old file is kept as {})",
        shown_file(), aside.filename().string()));
    cleared();
    return true;
  }

  // The file went (or another took its place) while the store was open.
  bool make_anew_after_removal() {
    close();
    missed.clear();
    if (file_id(file)) return take_replacement();
    // Journals of the file that went would be replayed into the new one.
    std::error_code ec;
    for (const char* suffix : {"-wal", "-shm"}) stdfs::remove(file.string() + suffix, ec);
    if (const int rc = connect(true); rc != SQLITE_OK) {
      broken(rc);
      return false;
    }
    logger().warn("The version store {} was removed while in use; made anew", file.string());
    tell(fmt::format(
        "The store of replaced texts ({}) was removed, so a new one was made; the texts kept "
        "before are gone",
        shown_file()));
    cleared();
    return true;
  }

  // Another file took the store's place: used when it is a store, else set
  // aside like a damaged one.
  bool take_replacement() {
    const int rc = connect(false);
    if (rc != SQLITE_OK) {
      if (damaged(rc) || unusable_file(file, rc)) return set_aside_and_start_anew(rc);
      broken(rc);
      return false;
    }
    logger().warn("The version store {} was replaced while in use; the file now there is used",
                  file.string());
    cleared();
    return true;
  }

  // Texts cannot be kept: said once, tried again after a pause.
  void broken(int rc) {
    const std::string why = cannot_make(file, rc);
    ++failures;
    next_try = now() + retry.after(failures);
    std::lock_guard guard(trouble_mutex);
    if (trouble) return;
    trouble = fmt::format("{} cannot be used: {}", shown_file(), why);
    logger().error("The version store {} cannot be used ({}); replaced texts are not kept",
                   file.string(), why);
    tell(fmt::format(
        "Replaced texts cannot be kept for now: {} cannot be used ({}); syncing goes on, and "
        "the store is tried again",
        shown_file(), why));
  }

  void cleared() {
    failures = 0;
    std::lock_guard guard(trouble_mutex);
    trouble.reset();
  }

  // A try after trouble worked; `anew`: in a store just made.
  void usable_again(bool anew = false) {
    bool was = false;
    {
      std::lock_guard guard(trouble_mutex);
      was = trouble.has_value();
    }
    if (!was) return;
    logger().info("The version store {} is kept again", file.string());
    tell(anew ? "Replaced texts are kept again, in a new store; the texts kept before are gone"
              : "Replaced texts are kept again");
    cleared();
  }

  runtime::SteadyTime now() const { return clock ? clock->now() : runtime::system_clock().now(); }

  // Whether a write may go ahead now: the file is the one the store left,
  // or it was healed; while the store is in trouble, only once the pause
  // after the last try has passed.
  bool ready() {
    if (failures > 0 && now() < next_try) return false;
    if (!db) return open_or_make();
    const auto id = file_id(file);
    if (id && seen && *id == *seen) return true;
    if (!id || !seen || id->dev != seen->dev || id->ino != seen->ino) {
      return make_anew_after_removal();
    }
    if (id->size < seen->size) return set_aside_and_start_anew(SQLITE_CORRUPT);
    // Written by someone else (a restore run meanwhile): read it again.
    close();
    return open_or_make();
  }

  // Runs `write` (which returns an SQLite code) on a ready store; a store
  // found damaged meanwhile is started anew and the write tried once more.
  template <class Write>
  int write(Write&& write) {
    int rc = SQLITE_CANTOPEN;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!ready()) return rc;
      rc = write();
      if (rc == SQLITE_OK) {
        seen = file_id(file);
        usable_again();
        return rc;
      }
      if (!damaged(rc)) break;
      if (!set_aside_and_start_anew(rc)) return rc;
    }
    broken(rc);
    return rc;
  }

  // Ends a transaction: committed when `rc` is OK, else rolled back (and
  // what is held read again, as the rollback left it).
  int finish(int rc) {
    if (rc == SQLITE_OK) rc = exec("COMMIT");
    if (rc == SQLITE_OK) return rc;
    exec("ROLLBACK");
    load_held();
    return rc;
  }

  bool holds(std::string_view digest) const {
    const auto k = key_of(digest);
    return k && held.contains(*k);
  }

  // `base`: the text is a base from now on.
  int add_text(std::string_view digest, std::string_view text, bool base) {
    const auto k = key_of(digest);
    if (k) {
      if (auto it = held.find(*k); it != held.end()) {
        if (base) mark_base(it->second);
        return SQLITE_OK;
      }
    }
    Statement s(db, "INSERT OR IGNORE INTO texts(digest, size, body) VALUES(?1, ?2, ?3)",
                insert_text);
    s.bind(1, digest).bind(2, static_cast<std::int64_t>(text.size())).bind_blob(3, text);
    const int rc = s.run();
    if (rc == SQLITE_OK && k) {
      HeldText& t = held[*k];
      t.size = static_cast<std::uint32_t>(text.size());
      total += t.size;
      if (base) mark_base(t);
    }
    return rc;
  }

  int drop_text(const Key& k, std::string_view digest) {
    Statement s(db, "DELETE FROM texts WHERE digest = ?1");
    const int rc = s.bind(1, digest).run();
    if (rc != SQLITE_OK) return rc;
    if (auto it = held.find(k); it != held.end()) {
      total -= std::min<std::uint64_t>(total.load(), it->second.size);
      held.erase(it);
    }
    return SQLITE_OK;
  }

  int add_row(const KeptNote& note, Origin origin, std::string_view digest, std::uint64_t now) {
    Statement s(db,
                "INSERT INTO versions(time, origin, flag, note_id, path, title, digest) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                insert_row);
    s.bind(1, static_cast<std::int64_t>(now))
        .bind(2, origin_key(origin))
        .bind(3, note.flag)
        .bind(4, static_cast<std::int64_t>(note.note_id))
        .bind(5, note.path)
        .bind(6, note.title)
        .bind(7, digest);
    return s.run();
  }

  // Stamps the texts the records name as the bases, reading a base the
  // store lacks from its file when `disk` is given. How many were added.
  std::expected<std::size_t, int> stamp_bases(const SyncState& state, Disk* disk,
                                              const stdfs::path& sync_dir) {
    ++stamp;
    base_bytes = 0;
    std::size_t added = 0;
    for (const auto& [flag, nb] : state.notebooks) {
      for (const auto& [id, r] : nb.notes) {
        const auto k = key_of(r.contentHash);
        if (!k) continue;
        if (auto it = held.find(*k); it != held.end()) {
          mark_base(it->second);
          continue;
        }
        if (!disk || missed.contains(*k)) continue;
        auto text = disk->read(sync_dir / r.localPath);
        if (!text || content_hash(*text) != r.contentHash) {
          missed.insert(*k);
          continue;
        }
        if (const int rc = add_text(r.contentHash, *text, true); rc != SQLITE_OK) {
          return std::unexpected(rc);
        }
        ++added;
      }
    }
    return added;
  }

  // What the eviction decision is asked about: each row, each text no row
  // names that no record holds either, and the bases no row names as one
  // item of their bytes; with the row ids and texts to act on.
  struct Census {
    std::vector<KeptItem> items;
    std::vector<std::int64_t> rows;         // per item; 0 for a text without rows
    std::vector<std::optional<Key>> texts;  // per text index; none: no text to drop
    bool whole = false;                     // every row and text, not one note's rows
  };
  using TextIndex = std::unordered_map<Key, std::uint32_t, KeyHash>;

  std::uint32_t text_index(Census& census, TextIndex& index, std::optional<Key> key) {
    const auto next = static_cast<std::uint32_t>(census.texts.size());
    if (!key) {
      census.texts.emplace_back();
      return next;
    }
    const auto [it, added] = index.try_emplace(*key, next);
    if (added) census.texts.push_back(*key);
    return it->second;
  }

  // Adds a row to `census`; `notes` and `index` give the indexes so far.
  void count_row(Census& census, std::unordered_map<std::string, std::uint32_t>& notes,
                 TextIndex& index, const Statement& s) {
    auto key = note_key(s.text(3), s.integer(4), s.text(5));
    const auto note = notes.try_emplace(std::move(key), static_cast<std::uint32_t>(notes.size()));
    const auto k = key_of(s.text(6));
    KeptItem item{
        .note = note.first->second,
        .kind = is_deletion(origin_of(s.text(2))) ? KeptKind::Deleted : KeptKind::Replaced,
        .time = static_cast<std::uint64_t>(s.integer(1)),
        .text = text_index(census, index, k)};
    if (const auto it = k ? held.find(*k) : held.end(); it != held.end()) {
      item.size = it->second.size;
      item.current_base = is_base(it->second);
    }
    census.items.push_back(item);
    census.rows.push_back(s.integer(0));
  }

  // Each note deleted when one of its rows says so.
  static void mark_deleted(Census& census) {
    std::unordered_set<std::uint32_t> deleted;
    for (const auto& item : census.items) {
      if (item.kind == KeptKind::Deleted) deleted.insert(item.note);
    }
    for (auto& item : census.items) item.note_deleted = deleted.contains(item.note);
  }

  // The rows of one note (`note` set), or every row and text.
  std::expected<Census, int> take_census(const KeptNote* note) {
    Census census;
    std::unordered_map<std::string, std::uint32_t> notes;
    TextIndex index;
    const char* sql =
        !note ? "SELECT id, time, origin, flag, note_id, path, digest FROM versions ORDER BY id"
        : note->note_id != 0 ? "SELECT id, time, origin, flag, note_id, path, digest FROM versions "
                               "WHERE flag = ?1 AND note_id = ?2 ORDER BY id"
                             : "SELECT id, time, origin, flag, note_id, path, digest FROM versions "
                               "WHERE path = ?3 AND flag = ?1 AND note_id = 0 ORDER BY id";
    Statement s(db, sql);
    if (note) {
      s.bind(1, note->flag).bind(2, static_cast<std::int64_t>(note->note_id)).bind(3, note->path);
    }
    while (s.row()) count_row(census, notes, index, s);
    if (s.rc() != SQLITE_DONE) return std::unexpected(s.rc());
    mark_deleted(census);
    if (note) return census;
    census.whole = true;
    std::uint64_t bases = 0;
    for (const auto& [k, t] : held) {
      if (index.contains(k)) continue;
      if (is_base(t)) {
        bases += t.size;
        continue;
      }
      census.items.push_back(
          {.kind = KeptKind::Base, .size = t.size, .text = text_index(census, index, k)});
      census.rows.push_back(0);
    }
    census.items.push_back({.kind = KeptKind::Base,
                            .size = bases,
                            .text = text_index(census, index, std::nullopt),
                            .current_base = true});
    census.rows.push_back(0);
    return census;
  }

  // Deletes the evicted rows, then each text no row left names and no
  // record holds. The bytes let go.
  std::expected<std::uint64_t, int> evict(const Census& census,
                                          const std::vector<std::size_t>& evicted) {
    std::vector<std::size_t> left(census.texts.size(), 0);  // items naming each text
    for (const auto& item : census.items) ++left[item.text];
    for (const std::size_t i : evicted) {
      --left[census.items[i].text];
      if (census.rows[i] == 0) continue;
      Statement s(db, "DELETE FROM versions WHERE id = ?1");
      if (const int rc = s.bind(1, census.rows[i]).run(); rc != SQLITE_OK) {
        return std::unexpected(rc);
      }
    }
    const std::uint64_t before = total;
    for (const std::size_t i : evicted) {
      const std::uint32_t text = census.items[i].text;
      const auto& k = census.texts[text];
      if (left[text] != 0 || !k) continue;
      left[text] = 1;  // once
      const auto it = held.find(*k);
      if (it == held.end() || is_base(it->second)) continue;
      const std::string digest = hex_of(*k);
      if (!census.whole && names_text(digest)) continue;
      if (const int rc = drop_text(*k, digest); rc != SQLITE_OK) return std::unexpected(rc);
    }
    return before - total;
  }

  // Whether a row names the text (one another note's row may still name).
  bool names_text(std::string_view digest) {
    Statement s(db, "SELECT 1 FROM versions WHERE digest = ?1 LIMIT 1");
    return s.bind(1, digest).row();
  }

  // Thins the versions of `note` as the decision says, in the open
  // transaction.
  int thin_note(const KeptNote& note, std::uint64_t now) {
    auto census = take_census(&note);
    if (!census) return census.error();
    const auto evicted = to_evict(census->items, now, ~0ULL, max_age());
    if (evicted.empty()) return SQLITE_OK;
    auto freed = evict(*census, evicted);
    if (!freed) return freed.error();
    logger().debug("{}: {} versions thinned out, {} bytes let go", note.path, evicted.size(),
                   *freed);
    return SQLITE_OK;
  }

  std::uint64_t max_age() const { return static_cast<std::uint64_t>(retention.age.count()); }

  // Lets go of what the decision says over the whole store, so that the
  // texts fit `cap`; then hands the free pages back to the disk.
  int settle(std::uint64_t now, std::uint64_t cap) {
    const std::uint64_t before = total;
    auto census = take_census(nullptr);
    if (!census) return census.error();
    const auto evicted = to_evict(census->items, now, cap, max_age());
    if (!evicted.empty()) {
      int rc = exec("BEGIN");
      std::uint64_t freed = 0;
      if (rc == SQLITE_OK) {
        auto done = evict(*census, evicted);
        rc = done ? SQLITE_OK : done.error();
        freed = done.value_or(0);
      }
      if (rc = finish(rc); rc != SQLITE_OK) return rc;
      if (before > cap) {
        logger().info("Kept texts passed their cap ({} of {} bytes): {} let go, {} bytes freed",
                      before, cap, evicted.size(), freed);
      }
    }
    return convert && owner ? rewrite_once() : give_space_back();
  }

  // Over the cap after a text was kept: down to a little under it. Free
  // pages up to the size of the text just kept stay for the next one, so
  // a flood of large texts is not moved about twice.
  int keep_cap(std::uint64_t now, std::uint64_t kept = 0) {
    if (!owner) return SQLITE_OK;
    const std::uint64_t c = cap();
    return total > c ? settle(now, low_water(c)) : give_space_back(std::max(kFreeSlack, kept));
  }

  // Free pages past `slack` go back to the disk, and the log is
  // checkpointed so the file is cut to its new size.
  int give_space_back(std::uint64_t slack = kFreeSlack) {
    std::int64_t free_pages = 0;
    std::int64_t page = 0;
    {
      Statement count(db, "PRAGMA freelist_count");
      if (count.row()) free_pages = count.integer(0);
      Statement size(db, "PRAGMA page_size");
      if (size.row()) page = size.integer(0);
    }
    if (static_cast<std::uint64_t>(free_pages * page) <= slack) return SQLITE_OK;
    const int rc = exec("PRAGMA incremental_vacuum");
    if (rc != SQLITE_OK) return rc;
    exec("PRAGMA wal_checkpoint(PASSIVE)");
    return SQLITE_OK;
  }

  // A store made before it gave space back is rewritten once, right after
  // a settle, when it holds least; a failure is said and left to the next
  // start.
  int rewrite_once() {
    convert = false;
    const std::uint64_t before = file_id(file).value_or(FileId{}).size;
    if (const int rc = exec("PRAGMA auto_vacuum=INCREMENTAL"); rc != SQLITE_OK) return rc;
    if (const int rc = exec("VACUUM"); rc != SQLITE_OK) {
      if (damaged(rc)) return rc;
      logger().warn("The version store {} could not be rewritten to give space back: {}",
                    file.string(), sqlite3_errstr(rc));
      return SQLITE_OK;
    }
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    logger().info("The version store {} was rewritten to give space back ({} bytes, now {})",
                  file.string(), before, file_id(file).value_or(FileId{}).size);
    return SQLITE_OK;
  }
};

Versions::Versions(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Versions::~Versions() = default;

std::shared_ptr<Versions> Versions::open(const stdfs::path& sync_dir, Retention retention) {
  return open(sync_dir, StoreOptions{.retention = retention});
}

std::shared_ptr<Versions> Versions::open(const stdfs::path& sync_dir, StoreOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->owner = true;
  impl->file = state_dir(sync_dir) / kVersionsFileName;
  impl->retention = options.retention;
  impl->notice = std::move(options.notice);
  impl->retry = options.retry;
  impl->clock = options.clock;
  impl->open_or_make();
  return std::shared_ptr<Versions>(new Versions(std::move(impl)));
}

std::expected<std::shared_ptr<Versions>, IoError> Versions::open_existing(
    const stdfs::path& sync_dir) {
  auto impl = std::make_unique<Impl>();
  impl->file = state_dir(sync_dir) / kVersionsFileName;
  std::error_code ec;
  if (!stdfs::exists(impl->file, ec)) {
    return std::unexpected(
        IoError::other(fmt::format("no versions kept in {}", sync_dir.string())));
  }
  if (const int rc = impl->connect(false); rc != SQLITE_OK) {
    return std::unexpected(
        IoError::invalid_data(fmt::format("{}: {}", impl->file.string(), sqlite3_errstr(rc))));
  }
  return std::shared_ptr<Versions>(new Versions(std::move(impl)));
}

void Versions::keep(const KeptNote& note, Origin origin, std::string_view text, std::uint64_t now) {
  std::lock_guard guard(impl_->mutex);
  const std::string digest = content_hash(text);
  impl_->write([&] {
    int rc = impl_->exec("BEGIN");
    if (rc == SQLITE_OK) rc = impl_->add_text(digest, text, false);
    if (rc == SQLITE_OK) rc = impl_->add_row(note, origin, digest, now);
    if (rc == SQLITE_OK && impl_->owner) rc = impl_->thin_note(note, now);
    rc = impl_->finish(rc);
    return rc == SQLITE_OK ? impl_->keep_cap(now, text.size()) : rc;
  });
}

void Versions::keep_known(const KeptNote& note, Origin origin, std::string_view digest,
                          std::uint64_t now) {
  std::lock_guard guard(impl_->mutex);
  impl_->write([&] {
    if (!impl_->holds(digest)) {
      logger().debug("No text {} kept for {}", digest, note.path);
      return SQLITE_OK;
    }
    int rc = impl_->exec("BEGIN");
    if (rc == SQLITE_OK) rc = impl_->add_row(note, origin, digest, now);
    if (rc == SQLITE_OK && impl_->owner) rc = impl_->thin_note(note, now);
    rc = impl_->finish(rc);
    return rc == SQLITE_OK ? impl_->keep_cap(now) : rc;
  });
}

void Versions::keep_base(std::string_view text, std::string_view digest) {
  std::lock_guard guard(impl_->mutex);
  impl_->write([&] { return impl_->add_text(digest, text, true); });
}

void Versions::keep_bases(const std::vector<std::pair<std::string_view, std::string_view>>& texts) {
  std::lock_guard guard(impl_->mutex);
  impl_->write([&] {
    // A batch of bases touches pages all over the digest index: a cache of
    // about its size at a hundred thousand notes (8 MiB) keeps SQLite from
    // reading the same pages back over and over. Afterwards SQLite's default
    // again, and the pages given back.
    impl_->exec("PRAGMA cache_size=-8192");
    int rc = impl_->exec("BEGIN");
    for (const auto& [digest, text] : texts) {
      if (rc != SQLITE_OK) break;
      rc = impl_->add_text(digest, text, true);
    }
    rc = impl_->finish(rc);
    impl_->exec("PRAGMA cache_size=-2000");
    sqlite3_db_release_memory(impl_->db);
    return rc;
  });
}

TextKeeper Versions::keeper(KeptNote note, Origin origin, std::uint64_t now) {
  return [this, note = std::move(note), origin, now](std::string_view text) {
    keep(note, origin, text, now);
  };
}

std::size_t Versions::keep_bases(const SyncState& state, Disk& disk, const stdfs::path& sync_dir,
                                 std::uint64_t now) {
  std::lock_guard guard(impl_->mutex);
  std::size_t added = 0;
  const int rc = impl_->write([&] {
    int rc = impl_->exec("BEGIN");
    auto stamped = rc == SQLITE_OK ? impl_->stamp_bases(state, &disk, sync_dir)
                                   : std::expected<std::size_t, int>(std::unexpected(rc));
    rc = impl_->finish(stamped ? SQLITE_OK : stamped.error());
    if (rc != SQLITE_OK) return rc;
    added = *stamped;
    // Thinned out as the texts age now and then; at once past the cap.
    if (now >= impl_->next_prune) {
      impl_->next_prune = now + 3600;
      return impl_->settle(now, impl_->cap());
    }
    return impl_->keep_cap(now);
  });
  return rc == SQLITE_OK ? added : 0;
}

void Versions::prune(const SyncState& state, std::uint64_t now) {
  std::lock_guard guard(impl_->mutex);
  impl_->write([&] {
    if (auto stamped = impl_->stamp_bases(state, nullptr, {}); !stamped) return stamped.error();
    return impl_->settle(now, impl_->cap());
  });
}

std::optional<std::string> Versions::text(std::string_view digest) const {
  std::lock_guard guard(impl_->mutex);
  Statement s(impl_->db, "SELECT body FROM texts WHERE digest = ?1");
  if (!s.bind(1, digest).row()) return std::nullopt;
  return s.text(0);
}

std::vector<Version> Versions::history(std::string_view path, std::string_view flag,
                                       std::uint64_t note_id) const {
  std::lock_guard guard(impl_->mutex);
  const std::string sql = std::string(kVersionColumns) +
                          "WHERE v.path = ?1 OR (?3 != 0 AND v.flag = ?2 AND v.note_id = ?3) "
                          "ORDER BY v.time DESC, v.id DESC";
  Statement s(impl_->db, sql.c_str());
  s.bind(1, path).bind(2, flag).bind(3, static_cast<std::int64_t>(note_id));
  std::vector<Version> out;
  while (s.row()) out.push_back(version_from(s));
  return out;
}

std::vector<Version> Versions::deleted(std::string_view flag, std::uint64_t since) const {
  std::lock_guard guard(impl_->mutex);
  const std::string sql = std::string(kVersionColumns) +
                          "WHERE v.origin IN ('ship-delete', 'local-delete') AND v.time >= ?2 "
                          "AND (?1 = '' OR v.flag = ?1) ORDER BY v.time DESC, v.id DESC";
  Statement s(impl_->db, sql.c_str());
  s.bind(1, flag).bind(2, static_cast<std::int64_t>(since));
  std::vector<Version> out;
  while (s.row()) out.push_back(version_from(s));
  return out;
}

std::vector<Version> Versions::recent(std::uint64_t since, std::size_t limit) const {
  std::lock_guard guard(impl_->mutex);
  const std::string sql =
      std::string(kVersionColumns) + "WHERE v.time >= ?1 ORDER BY v.time DESC, v.id DESC LIMIT ?2";
  Statement s(impl_->db, sql.c_str());
  s.bind(1, static_cast<std::int64_t>(since)).bind(2, static_cast<std::int64_t>(limit));
  std::vector<Version> out;
  while (s.row()) out.push_back(version_from(s));
  return out;
}

std::optional<Version> Versions::version(std::int64_t id) const {
  std::lock_guard guard(impl_->mutex);
  const std::string sql = std::string(kVersionColumns) + "WHERE v.id = ?1";
  Statement s(impl_->db, sql.c_str());
  if (!s.bind(1, id).row()) return std::nullopt;
  return version_from(s);
}

bool Versions::replaced_by_ship_since(std::string_view flag, std::uint64_t note_id,
                                      std::uint64_t since) const {
  std::lock_guard guard(impl_->mutex);
  Statement s(impl_->db,
              "SELECT 1 FROM versions WHERE flag = ?1 AND note_id = ?2 AND origin = ?3 "
              "AND time >= ?4 LIMIT 1");
  s.bind(1, flag)
      .bind(2, static_cast<std::int64_t>(note_id))
      .bind(3, origin_key(Origin::ShipReplaced))
      .bind(4, static_cast<std::int64_t>(since));
  return s.row();
}

std::uint64_t Versions::size() const { return impl_->total; }

std::uint64_t Versions::cap() const { return impl_->cap(); }

std::uint64_t Versions::file_size() const {
  std::uint64_t bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    if (const auto id = file_id(impl_->file.string() + suffix)) {
      bytes += static_cast<std::uint64_t>(id->size);
    }
  }
  return bytes;
}

const Retention& Versions::retention() const { return impl_->retention; }

std::optional<std::string> Versions::trouble() const {
  std::lock_guard guard(impl_->trouble_mutex);
  return impl_->trouble;
}

}  // namespace tandrel::sync
