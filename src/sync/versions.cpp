#include "sync/versions.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "runtime/log.hpp"
#include "sync/content.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;

spdlog::logger& logger() { return log::get("tandrel::sync::versions"); }

// A new store gets 16 KiB pages (an existing one keeps its own): a text
// of a few KiB fills far fewer pages, and SQLite writes and checkpoints its
// log a page per call. The log is still checkpointed at about 4 MiB.
constexpr const char* kSchema = R"(
PRAGMA page_size=16384;
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA wal_autocheckpoint=256;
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
// The keys are written into the database, and deleted() spells two of them out in its SQL.
// Changing a key here would leave existing rows unrecognised, and origin_of would then read them
// as ShipReplaced.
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
  // A key missing from the table still yields a usable Version instead of failing the whole query.
  return Origin::ShipReplaced;
}

// A digest held in memory in its 32 bytes rather than its 64 hex digits:
// the set of held texts stays small at a hundred thousand notes.
using Key = std::array<unsigned char, 32>;
// Uses the first bytes of the digest as the hash with no further mixing, which relies on digests
// being evenly spread.
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::size_t h = 0;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};
using KeySet = std::unordered_set<Key, KeyHash>;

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
  // Collects the sign of every lookup: -1 OR-ed with anything stays negative, so one test after
  // the loop finds a bad digit anywhere. Uppercase digits count as bad.
  int bad = 0;
  for (std::size_t i = 0; i < k.size(); ++i) {
    const int hi = kNibbles[static_cast<unsigned char>(hex[2 * i])];
    const int lo = kNibbles[static_cast<unsigned char>(hex[(2 * i) + 1])];
    bad |= hi | lo;
    // Two digits make one byte: "a7" gives hi 10 and lo 7, so 0xA7. The masks keep a -1 within
    // four bits until the check below rejects the whole key.
    k[i] = static_cast<unsigned char>(((hi & 0xF) << 4) | (lo & 0xF));
  }
  if (bad < 0) return std::nullopt;
  return k;
}

// One prepared statement, finalized when it goes out of scope; or one kept
// prepared by its owner (the frequent inserts), reset for the next use.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // With a null db nothing is prepared and rc_ stays SQLITE_MISUSE. The binds then do nothing
    // and row() is false, so a query on a store that is not open finds nothing.
    if (db) rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc_ != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  // `kept`: prepared once by the caller and made when still null.
  Statement(sqlite3* db, const char* sql, sqlite3_stmt*& kept) : borrowed_(true) {
    // The handle is written back through the reference, so the next use skips the preparation. If
    // preparing fails it stays null, and the next use tries again.
    if (!kept && db) rc_ = sqlite3_prepare_v2(db, sql, -1, &kept, nullptr);
    stmt_ = kept;
    if (stmt_) rc_ = SQLITE_OK;
  }
  ~Statement() {
    if (!borrowed_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      // A kept statement outlives this object, but the bound buffers belong to the caller.
      // Resetting ends its run, and clearing the bindings drops the pointers to them.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Prepared: a failed preparation keeps its code in rc().
  bool ok() const { return stmt_ != nullptr; }
  int rc() const { return rc_; }
  // SQLITE_STATIC means SQLite does not copy the bytes: they must stay alive and unchanged until
  // the statement has run. Parameters count from 1, result columns from 0.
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
    // False means either the end or an error. A caller that must tell them apart looks at rc()
    // after the loop: SQLITE_DONE is the end.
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
    // Read as a blob with an explicit length, so NUL bytes in the body survive. SQLite gives a
    // null pointer for an empty blob, which becomes an empty string.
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

// version_from reads these columns by position, so the two must change together. The left join
// still lists a version whose text is absent, with size 0.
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
  // Extended result codes carry the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267,
  // and 267 & 0xff is 11, SQLITE_CORRUPT.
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
// Nothing when no regular file is there.
std::optional<FileId> file_id(const stdfs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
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
  mutable std::mutex mutex;
  sqlite3* db = nullptr;
  KeySet held;    // digests of the texts in the store
  KeySet missed;  // bases whose file no longer held them when looked for
  std::uint64_t next_prune = 0;
  std::optional<FileId> seen;  // the file as the store's last write left it

  // While texts cannot be kept: why, how often a try failed, the next try.
  mutable std::mutex trouble_mutex;  // for `trouble` alone, never held long
  std::optional<std::string> trouble;
  int failures = 0;
  runtime::SteadyTime next_try{};

  ~Impl() { close(); }

  sqlite3_stmt* insert_text = nullptr;  // kept prepared: one per text kept
  sqlite3_stmt* insert_row = nullptr;

  void close() {
    // Statements go before the connection they belong to. Nulling the pointers makes a second
    // close harmless, and a null db is what the public methods test for before writing.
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

  // Opens (making it when `create`) and loads the digests held.
  int connect(bool create) {
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 2000);
    if (rc == SQLITE_OK) rc = exec(kSchema);
    if (rc == SQLITE_OK) {
      held.clear();
      Statement s(db, "SELECT digest FROM texts");
      while (s.row()) {
        if (auto k = key_of(s.text(0))) held.insert(*k);
      }
      rc = s.rc() == SQLITE_DONE ? SQLITE_OK : s.rc();
    }
    if (rc != SQLITE_OK) close();
    seen = rc == SQLITE_OK ? file_id(file) : std::nullopt;
    return rc;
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

  // Ends a transaction: committed when `rc` is OK, else rolled back.
  int finish(int rc) {
    if (rc == SQLITE_OK) return exec("COMMIT");
    exec("ROLLBACK");
    return rc;
  }

  bool holds(std::string_view digest) const {
    const auto k = key_of(digest);
    return k && held.contains(*k);
  }

  int add_text(std::string_view digest, std::string_view text) {
    // The common case for a text seen before: no statement is run at all.
    if (holds(digest)) return SQLITE_OK;
    Statement s(db, "INSERT OR IGNORE INTO texts(digest, size, body) VALUES(?1, ?2, ?3)",
                insert_text);
    s.bind(1, digest).bind(2, static_cast<std::int64_t>(text.size())).bind_blob(3, text);
    const int rc = s.run();
    if (rc == SQLITE_OK) {
      // Only after the insert has succeeded; otherwise a text that was never stored would be
      // skipped from then on.
      if (auto k = key_of(digest)) held.insert(*k);
    }
    return rc;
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

  static KeySet bases_of(const SyncState& state) {
    KeySet bases;
    for (const auto& [flag, nb] : state.notebooks) {
      for (const auto& [id, r] : nb.notes) {
        if (auto k = key_of(r.contentHash)) bases.insert(*k);
      }
    }
    return bases;
  }

  // Drops the texts no row names that are no base; their bytes and the
  // bases' bytes.
  struct Sizes {
    std::uint64_t all = 0;
    std::uint64_t bases = 0;
  };
  // Expects the set from bases_of. The sizes cover only the texts that stay, so prune can compare
  // them with the cap directly.
  std::expected<Sizes, int> drop_unnamed(const KeySet& bases) {
    std::vector<std::string> drop;
    Sizes sizes;
    {
      Statement s(db, "SELECT digest, size, digest IN (SELECT digest FROM versions) FROM texts");
      while (s.row()) {
        const std::string digest = s.text(0);
        const auto k = key_of(digest);
        const bool base = k && bases.contains(*k);
        const auto size = static_cast<std::uint64_t>(s.integer(1));
        if (!base && s.integer(2) == 0) {
          // Collected now and deleted after the block, so the table is not changed while the query
          // is still walking it.
          drop.push_back(digest);
          continue;
        }
        sizes.all += size;
        if (base) sizes.bases += size;
      }
      if (s.rc() != SQLITE_DONE) return std::unexpected(s.rc());
    }
    for (const auto& digest : drop) {
      Statement s(db, "DELETE FROM texts WHERE digest = ?1");
      if (const int rc = s.bind(1, digest).run(); rc != SQLITE_OK) return std::unexpected(rc);
      // Without this, the same text arriving later would be taken as present and not stored.
      if (auto k = key_of(digest)) held.erase(*k);
    }
    return sizes;
  }

  // Works in three steps: rows past their age, then texts left without a row or a base, then the
  // oldest rows if the rest is still over the cap.
  int prune(const SyncState& state, std::uint64_t now) {
    const auto age = static_cast<std::uint64_t>(retention.age.count());
    {
      Statement s(db, "DELETE FROM versions WHERE time < ?1");
      // The test keeps the unsigned subtraction from wrapping. With now 100 and age 30, rows
      // before 70 go; with now 20 the cutoff is 0 and no row is too old.
      if (const int rc = s.bind(1, static_cast<std::int64_t>(now > age ? now - age : 0)).run();
          rc != SQLITE_OK) {
        return rc;
      }
    }
    const KeySet bases = bases_of(state);
    auto sizes = drop_unnamed(bases);
    if (!sizes) return sizes.error();
    // Bases count towards the total but are not dropped, so the cap grows with them. With a
    // min_cap of 500 and bases of 400 the cap is 800, which leaves other texts at least as much
    // room as the bases take.
    const std::uint64_t cap = std::max(retention.min_cap, 2 * sizes->bases);
    if (sizes->all <= cap) return SQLITE_OK;
    // Over the cap: the oldest rows go, just as many as free enough bytes
    // (a text goes with the last row naming it, unless it is a base).
    std::unordered_map<std::string, std::pair<std::int64_t, std::uint64_t>> named;  // refs, size
    {
      Statement s(db,
                  "SELECT v.digest, count(*), t.size FROM versions v "
                  "JOIN texts t ON t.digest = v.digest GROUP BY v.digest");
      while (s.row()) {
        named[s.text(0)] = {s.integer(1), static_cast<std::uint64_t>(s.integer(2))};
      }
      if (s.rc() != SQLITE_DONE) return s.rc();
    }
    std::uint64_t total = sizes->all;
    std::int64_t last = -1;
    std::int64_t last_time = 0;
    {
      Statement s(db, "SELECT id, time, digest FROM versions ORDER BY time, id");
      // The total is tested before the next row is read, so the walk ends at the row that brings
      // it under. With cap 100 and total 130, a row whose 20-byte text has a second reference
      // frees nothing; the next, the last to name a 40-byte text, brings the total to 90 and ends
      // it.
      while (total > cap && s.row()) {
        last = s.integer(0);
        last_time = s.integer(1);
        const std::string digest = s.text(2);
        const auto it = named.find(digest);
        // Counts down the references still left; the bytes are freed only with the last one.
        if (it == named.end() || --it->second.first > 0) continue;
        const auto k = key_of(digest);
        // A base stays without any row, so it frees nothing. The min keeps the unsigned total from
        // wrapping.
        if (!k || !bases.contains(*k)) total -= std::min(total, it->second.second);
      }
    }
    if (last >= 0) {
      // Follows the ORDER BY above, so exactly the rows walked are deleted: if the last was id 7
      // at time 50, id 8 at time 50 stays.
      Statement s(db, "DELETE FROM versions WHERE time < ?1 OR (time = ?1 AND id <= ?2)");
      if (const int rc = s.bind(1, last_time).bind(2, last).run(); rc != SQLITE_OK) return rc;
    }
    // Deleting rows frees no text by itself; this second pass removes the texts they were the last
    // to name.
    sizes = drop_unnamed(bases);
    return sizes ? SQLITE_OK : sizes.error();
  }
};

Versions::Versions(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Versions::~Versions() = default;

std::shared_ptr<Versions> Versions::open(const stdfs::path& sync_dir, Retention retention) {
  return open(sync_dir, StoreOptions{.retention = retention});
}

std::shared_ptr<Versions> Versions::open(const stdfs::path& sync_dir, StoreOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->file = state_dir(sync_dir) / kVersionsFileName;
  impl->retention = options.retention;
  impl->notice = std::move(options.notice);
  impl->retry = options.retry;
  impl->clock = options.clock;
  impl->open_or_make();
  return std::shared_ptr<Versions>(new Versions(std::move(impl)));
}

// Unlike open, creates no store and moves no damaged one aside: either case is returned as an
// error. The retention keeps its default value here.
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
    const int rc = impl_->add_text(digest, text);
    return rc == SQLITE_OK ? impl_->add_row(note, origin, digest, now) : rc;
  });
}

void Versions::keep_known(const KeptNote& note, Origin origin, std::string_view digest,
                          std::uint64_t now) {
  std::lock_guard guard(impl_->mutex);
  impl_->write([&] {
    if (impl_->holds(digest)) return impl_->add_row(note, origin, digest, now);
    logger().debug("No text {} kept for {}", digest, note.path);
    return SQLITE_OK;
  });
}

void Versions::keep_base(std::string_view text, std::string_view digest) {
  std::lock_guard guard(impl_->mutex);
  impl_->write([&] { return impl_->add_text(digest, text); });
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
      rc = impl_->add_text(digest, text);
    }
    rc = impl_->finish(rc);
    impl_->exec("PRAGMA cache_size=-2000");
    sqlite3_db_release_memory(impl_->db);
    return rc;
  });
}

// The callback holds a plain pointer to this object, which must outlive it. Texts passed to it are
// stamped with the time given here, not the time of the call.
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
    added = 0;
    int rc = impl_->exec("BEGIN");
    for (const auto& [flag, nb] : state.notebooks) {
      for (const auto& [id, r] : nb.notes) {
        if (rc != SQLITE_OK) break;
        const auto k = key_of(r.contentHash);
        if (!k || impl_->held.contains(*k) || impl_->missed.contains(*k)) continue;
        auto text = disk.read(sync_dir / r.localPath);
        if (!text || content_hash(*text) != r.contentHash) {
          impl_->missed.insert(*k);
          continue;
        }
        rc = impl_->add_text(r.contentHash, *text);
        if (rc == SQLITE_OK) ++added;
      }
    }
    rc = impl_->finish(rc);
    if (rc == SQLITE_OK && now >= impl_->next_prune) {
      rc = impl_->prune(state, now);
      impl_->next_prune = now + 3600;
    }
    return rc;
  });
  return rc == SQLITE_OK ? added : 0;
}

void Versions::prune(const SyncState& state, std::uint64_t now) {
  std::lock_guard guard(impl_->mutex);
  impl_->write([&] { return impl_->prune(state, now); });
}

std::optional<std::string> Versions::text(std::string_view digest) const {
  std::lock_guard guard(impl_->mutex);
  Statement s(impl_->db, "SELECT body FROM texts WHERE digest = ?1");
  // No row means the digest is unknown; a stored text that is empty comes back as an empty string,
  // not as nothing.
  if (!s.bind(1, digest).row()) return std::nullopt;
  return s.text(0);
}

std::vector<Version> Versions::history(std::string_view path, std::string_view flag,
                                       std::uint64_t note_id) const {
  std::lock_guard guard(impl_->mutex);
  // Matching by note id as well as by path finds versions from before a move. It also lists other
  // notes that once had this path. A note_id of 0 switches the id test off and leaves only the
  // path.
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
  // The time bound is inclusive. The id breaks ties between versions kept at the same time, newest
  // first.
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
  // The limit applies after sorting, so the oldest are cut off. The largest size_t becomes -1
  // here, which SQLite takes as no limit.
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
  // Only existence matters, so the search stops at the first match. A store that cannot be read
  // answers false.
  Statement s(impl_->db,
              "SELECT 1 FROM versions WHERE flag = ?1 AND note_id = ?2 AND origin = ?3 "
              "AND time >= ?4 LIMIT 1");
  s.bind(1, flag)
      .bind(2, static_cast<std::int64_t>(note_id))
      .bind(3, origin_key(Origin::ShipReplaced))
      .bind(4, static_cast<std::int64_t>(since));
  return s.row();
}

std::uint64_t Versions::size() const {
  std::lock_guard guard(impl_->mutex);
  // Counts the bytes of the stored texts, bases included, not the size of the database file.
  // Without rows sum() is NULL, hence the coalesce.
  Statement s(impl_->db, "SELECT coalesce(sum(size), 0) FROM texts");
  return s.row() ? static_cast<std::uint64_t>(s.integer(0)) : 0;
}

// Needs no lock: the value is set while opening, before the object is shared, and is only read
// afterwards.
const Retention& Versions::retention() const { return impl_->retention; }

std::optional<std::string> Versions::trouble() const {
  std::lock_guard guard(impl_->trouble_mutex);
  return impl_->trouble;
}

}  // namespace tandrel::sync
