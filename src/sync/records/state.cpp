/*
 * Turns a SyncState into JSON text and back, and loads and saves that text through a Disk. Writing
 * streams through Writer, nested from state to notebook to folder and note. Reading first parses a
 * JSON tree, then the read_ functions walk it in the same nesting and throw json::ReadError on bad
 * content, which parse hands back as an invalid-data error. The key names in the write_ and read_
 * functions must match, since nothing else ties the two directions together.
 */
#include "sync/records/state.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "json/strict.hpp"
#include "sync/disk/files.hpp"
#include "text/utf8.hpp"

namespace tandrel::sync {
namespace {

using json::Json;

// Pretty JSON written straight into one buffer: the state is rewritten after
// every applied event, so this avoids building a JSON tree first.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_.append(text); }
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }
  void number(std::uint64_t value) {
    // The largest u64 has 20 digits, so 24 bytes always suffice and the result needs no error
    // check.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
  }
  void optional_number(const std::optional<std::uint64_t>& value) {
    if (value) {
      number(*value);
    } else {
      raw("null");
    }
  }
  // A JSON string with the usual escapes. Malformed UTF-8 (a file name from
  // disk, say) is written in the reversible form of utf8::encode_bytes, so
  // two texts that differ only there stay two texts.
  void string(std::string_view text) {
    // The first attempt is written optimistically. If escape then reports that encoding is needed,
    // the buffer is cut back to this length and the encoded text is written instead.
    const std::size_t start = out_.size();
    if (!escape(text)) {
      out_.resize(start);
      escape(text::utf8::encode_bytes(text));
    }
  }
  // `"key": ` on a new line at `depth`, after a comma unless first.
  void key(std::string_view name, int depth, bool first) {
    // The name is appended without escaping, so pass only fixed field names or decimal ids.
    // Notebook flags go through string() in serialize for this reason.
    if (!first) out_ += ',';
    newline(depth);
    out_ += '"';
    out_.append(name);
    out_ += "\": ";
  }

 private:
  // True when none of the 8 bytes at `p` is a control character, '"', '\\'
  // or part of a multi-byte character.
  static bool plain(const char* p) {
    // memcpy allows a load from any alignment.
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Nonzero when some byte of x is zero: 0x00 - 0x01 borrows to 0xFF, which sets the top bit. A
    // borrow can also mark a byte above a real hit, but never without one, so the yes-or-no answer
    // holds.
    const auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    // The same trick with 0x20: a newline gives 0x0A - 0x20 = 0xEA, top bit set, while a space
    // gives 0x00 and stays clear.
    const std::uint64_t below_space = (w - 0x20 * ones) & ~w & highs;
    // XOR with a repeated character turns its matches into zero bytes, which has_zero then finds.
    return ((w & highs) | below_space | has_zero(w ^ ('"' * ones)) | has_zero(w ^ ('\\' * ones))) ==
           0;
  }

  // Appends `text` quoted and escaped; false when it needs encode_bytes.
  bool escape(std::string_view text) {
    out_ += '"';
    bool ascii = true;
    // Start of the stretch not yet copied. For ab"c the loop appends ab at i = 2, sets run to 3
    // and writes the escaped quote; the append after the loop adds c.
    std::size_t run = 0;
    std::size_t i = 0;
    // Eight bytes at a time while none needs a second look (the usual case).
    for (; i + 8 <= text.size() && plain(text.data() + i); i += 8) {
    }
    // Goes on from the first block that was not plain, byte by byte to the end. run is still 0
    // here, so the blocks skipped above are copied by the next append.
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // The blocks skipped above cannot hold such bytes, because plain refuses them, so ascii is
      // right for the whole text.
      if (c >= 0x80) ascii = false;
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(text.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"':
          raw("\\\"");
          break;
        case '\\':
          raw("\\\\");
          break;
        case '\b':
          raw("\\b");
          break;
        case '\f':
          raw("\\f");
          break;
        case '\n':
          raw("\\n");
          break;
        case '\r':
          raw("\\r");
          break;
        case '\t':
          raw("\\t");
          break;
        default:
          fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
      }
    }
    out_.append(text.data() + run, text.size() - run);
    out_ += '"';
    // Pure ASCII skips the UTF-8 scan. The text is already in the buffer by now, so a caller that
    // gets false must roll it back.
    return ascii || !text::utf8::needs_encoding(text);
  }

  std::string& out_;
};

// The opening brace goes wherever the output stands, right after the caller's key; fields are
// indented one level deeper and the closing brace returns to `depth`. Called from serialize, depth
// is 4, so the fields get 10 spaces.
void write_folder(Writer& w, const FolderSync& f, int depth) {
  w.raw("{");
  w.key("folderId", depth + 1, true);
  w.number(f.folderId);
  w.key("name", depth + 1, false);
  w.string(f.name);
  w.key("parentFolderId", depth + 1, false);
  w.optional_number(f.parentFolderId);
  w.key("localPath", depth + 1, false);
  w.string(f.localPath);
  w.newline(depth);
  w.raw("}");
}

void write_note(Writer& w, const NoteSync& n, int depth) {
  w.raw("{");
  w.key("noteId", depth + 1, true);
  w.number(n.noteId);
  w.key("title", depth + 1, false);
  w.string(n.title);
  w.key("folderId", depth + 1, false);
  w.number(n.folderId);
  w.key("revision", depth + 1, false);
  w.number(n.revision);
  w.key("contentHash", depth + 1, false);
  w.string(n.contentHash);
  w.key("localPath", depth + 1, false);
  w.string(n.localPath);
  w.key("lastSyncedAt", depth + 1, false);
  w.number(n.lastSyncedAt);
  w.newline(depth);
  w.raw("}");
}

// An id-keyed table: {"42": {...}, ...} or {} when empty.
template <class Table, class WriteOne>
void write_table(Writer& w, const Table& table, int depth, WriteOne write_one) {
  // Without this case an empty table would come out as two braces on separate lines.
  if (table.empty()) {
    w.raw("{}");
    return;
  }
  w.raw("{");
  bool first = true;
  char id[24];
  // Follows the table's own iteration order, which is unspecified for hash maps, so equal states
  // may give different text. The id buffer is reused, which works because key copies it out at
  // once.
  for (const auto& [key, record] : table) {
    const auto end = std::to_chars(id, id + sizeof id, key).ptr;
    w.key(std::string_view(id, static_cast<std::size_t>(end - id)), depth + 1, first);
    first = false;
    write_one(w, record, depth + 1);
  }
  w.newline(depth);
  w.raw("}");
}

void write_notebook(Writer& w, const NotebookSync& nb, int depth) {
  w.raw("{");
  w.key("notebookId", depth + 1, true);
  w.number(nb.notebookId);
  w.key("title", depth + 1, false);
  w.string(nb.title);
  w.key("localDir", depth + 1, false);
  w.string(nb.localDir);
  w.key("folders", depth + 1, false);
  write_table(w, nb.folders, depth + 1, write_folder);
  w.key("notes", depth + 1, false);
  write_table(w, nb.notes, depth + 1, write_note);
  w.newline(depth);
  w.raw("}");
}

// Accepts a key only if from_chars consumes all of it: "42" gives 42, while "42x", "-1", an empty
// key and a number above the u64 range throw.
std::uint64_t id_key(const std::string& key) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (key.empty() || ec != std::errc() || end != key.data() + key.size()) {
    throw json::ReadError(fmt::format("invalid value: key `{}`, expected a decimal u64 id", key));
  }
  return value;
}

// Each id is stored twice, as the table key and inside the record. Refusing a mismatch keeps a map
// key equal to the id of the record it leads to.
void check_id(std::uint64_t key, std::uint64_t inner, std::string_view field) {
  if (key != inner) {
    throw json::ReadError(fmt::format("key `{}` does not match `{}` {}", key, field, inner));
  }
}

// A text field as it was before writing (see Writer::string).
std::string text_field(const Json& v, std::string_view key) {
  std::string text = json::string_field(v, key);
  // The same test that makes the writer encode a text decides here whether to decode it, so the
  // two must stay paired.
  if (text::utf8::needs_encoding(text)) return text::utf8::decode_bytes(text);
  return text;
}

FolderSync read_folder(const Json& v) {
  json::expect_object(v, "struct FolderSync");
  // Braced initializers run in order, so of several bad fields the first one listed is the one
  // reported.
  return FolderSync{
      .folderId = json::u64_field(v, "folderId"),
      .name = text_field(v, "name"),
      .parentFolderId = json::optional_u64_field(v, "parentFolderId"),
      .localPath = text_field(v, "localPath"),
  };
}

NoteSync read_note(const Json& v) {
  json::expect_object(v, "struct NoteSync");
  return NoteSync{
      .noteId = json::u64_field(v, "noteId"),
      .title = text_field(v, "title"),
      .folderId = json::u64_field(v, "folderId"),
      .revision = json::u64_field(v, "revision"),
      .contentHash = text_field(v, "contentHash"),
      .localPath = text_field(v, "localPath"),
      .lastSyncedAt = json::u64_field(v, "lastSyncedAt"),
  };
}

NotebookSync read_notebook(const Json& v) {
  json::expect_object(v, "struct NotebookSync");
  NotebookSync nb{
      .notebookId = json::u64_field(v, "notebookId"),
      .title = text_field(v, "title"),
      .localDir = text_field(v, "localDir"),
  };
  const Json& folders = json::require(v, "folders");
  json::expect_object(folders, "a map");
  for (const auto& [key, value] : folders.items()) {
    const std::uint64_t id = id_key(key);
    FolderSync folder = read_folder(value);
    check_id(id, folder.folderId, "folderId");
    nb.folders.emplace(id, std::move(folder));
  }
  const Json& notes = json::require(v, "notes");
  json::expect_object(notes, "a map");
  nb.notes.reserve(notes.size());
  for (const auto& [key, value] : notes.items()) {
    const std::uint64_t id = id_key(key);
    NoteSync note = read_note(value);
    check_id(id, note.noteId, "noteId");
    // Going through put also builds the path index, which is not stored in the file.
    nb.notes.put(std::move(note));
  }
  return nb;
}

SyncState read_state(const Json& v) {
  json::expect_object(v, "struct SyncState");
  const std::uint64_t version = json::u64_field(v, "version");
  // Must come before the narrowing cast: 4294967296 would otherwise wrap to 0, the version of the
  // empty state that load gives for a missing file.
  if (version > std::numeric_limits<std::uint32_t>::max()) {
    throw json::ReadError(fmt::format("invalid value: integer `{}`, expected u32", version));
  }
  SyncState state{
      .version = static_cast<std::uint32_t>(version),
      .ship = text_field(v, "ship"),
      .last_sync = json::optional_u64_field(v, "last_sync"),
  };
  const Json& notebooks = json::require(v, "notebooks");
  json::expect_object(notebooks, "a map");
  for (const auto& [flag, value] : notebooks.items()) {
    // Flags are free text used as keys, so they need the same decoding as text_field does for
    // values.
    state.notebooks.emplace(
        text::utf8::needs_encoding(flag) ? text::utf8::decode_bytes(flag) : flag,
        read_notebook(value));
  }
  return state;
}

}  // namespace

std::filesystem::path state_dir(const std::filesystem::path& sync_dir) {
  return sync_dir / kStateDirName;
}

std::filesystem::path state_file(const std::filesystem::path& sync_dir) {
  return state_dir(sync_dir) / kStateFileName;
}

// Version 1 tells this state from the default one with version 0; last_sync and notebooks keep
// their empty defaults.
SyncState SyncState::fresh(std::string ship) {
  return SyncState{.version = 1, .ship = std::move(ship)};
}

std::expected<SyncState, IoError> SyncState::parse(std::string_view text) {
  // Checked before parsing, so raw malformed bytes in the file are refused. Malformed names get in
  // only in their encoded form, which text_field turns back.
  if (!text::utf8::is_valid(text)) {
    return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  }
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(IoError::invalid_data(value.error().message));
  // The readers throw, so they run inside json::read, which gives the failure back as a value.
  auto state = json::read([&] { return read_state(*value); });
  if (!state) return std::unexpected(IoError::invalid_data(state.error()));
  return std::move(*state);
}

std::expected<SyncState, IoError> SyncState::load(Disk& disk,
                                                  const std::filesystem::path& sync_dir) {
  auto text = disk.read(state_file(sync_dir));
  // Only a missing file counts as nothing synced yet. Any other read failure is returned, so that
  // an unreadable state is not mistaken for an empty one.
  if (!text && text.error().is_not_found()) return SyncState{};
  if (!text) return std::unexpected(text.error());
  return parse(*text);
}

std::expected<SyncState, IoError> SyncState::load(const std::filesystem::path& sync_dir) {
  PosixDisk disk(sync_dir);
  return load(disk, sync_dir);
}

std::string SyncState::serialize() const {
  // A size guess to avoid regrowing the buffer: one notebook with 3 folders and 10 notes counts as
  // 14 records and reserves 256 + 14 * 384 = 5632 bytes. Longer texts simply make it grow.
  std::size_t records = 0;
  for (const auto& [flag, nb] : notebooks) records += nb.notes.size() + nb.folders.size() + 1;
  std::string out;
  out.reserve(256 + records * 384);
  Writer w(out);
  w.raw("{");
  w.key("version", 1, true);
  w.number(version);
  w.key("ship", 1, false);
  w.string(ship);
  w.key("last_sync", 1, false);
  w.optional_number(last_sync);
  w.key("notebooks", 1, false);
  // Written out here instead of through write_table, which handles numeric keys only; a flag needs
  // escaping.
  if (notebooks.empty()) {
    w.raw("{}");
  } else {
    w.raw("{");
    bool first = true;
    for (const auto& [flag, nb] : notebooks) {
      if (!first) w.raw(",");
      first = false;
      w.newline(2);
      w.string(flag);
      w.raw(": ");
      write_notebook(w, nb, 2);
    }
    w.newline(1);
    w.raw("}");
  }
  w.newline(0);
  w.raw("}");
  return out;
}

std::expected<void, IoError> SyncState::save(Disk& disk,
                                             const std::filesystem::path& sync_dir) const {
  const auto dir = state_dir(sync_dir);
  // The temporary file is staged inside this directory, so it has to exist first. Staging next to
  // the target also keeps the final rename within one directory.
  if (auto made = disk.create_directories(dir); !made) return made;
  const std::string text = serialize();
  auto staged = files::StagedFile::stage(disk, dir, text, kStateTempName);
  // When staging fails, the state file has not been touched yet.
  if (!staged) return std::unexpected(staged.error());
  return staged->replace(dir / kStateFileName);
}

std::expected<void, IoError> SyncState::save(const std::filesystem::path& sync_dir) const {
  PosixDisk disk(sync_dir);
  return save(disk, sync_dir);
}

std::expected<void, IoError> SyncState::check_one_file_per_record(const NameRules& names) const {
  // Every record's file or directory, relative to the sync directory.
  std::unordered_map<std::string, std::string> owners;
  const auto claim = [&](const std::string& rel,
                         std::string owner) -> std::expected<void, IoError> {
    // try_emplace leaves an earlier claim in place, so on a clash it->second is the first owner
    // and `owner` the second. `owner` is copied in, not moved, because the message still needs it.
    auto [it, added] = owners.try_emplace(names.key(rel), owner);
    if (added) return {};
    return std::unexpected(IoError::invalid_data(
        fmt::format("{} and {} both name `{}` in sync state", it->second, owner, rel)));
  };
  for (const auto& [flag, nb] : notebooks) {
    if (auto ok = claim(nb.localDir, fmt::format("notebook {}", flag)); !ok) return ok;
    for (const auto& [id, folder] : nb.folders) {
      // The root folder is the notebook directory itself, already claimed above.
      if (folder.localPath.empty()) continue;
      // Folder paths start at the notebook and note paths at the sync directory, so only folders
      // get the prefix: "Projects" in "Work" claims "Work/Projects". Sharing one table also
      // catches a note that clashes with a folder.
      const std::string rel = fmt::format("{}/{}", nb.localDir, folder.localPath);
      if (auto ok = claim(rel, fmt::format("folder {} of {}", id, flag)); !ok) return ok;
    }
    for (const auto& [id, note] : nb.notes) {
      if (auto ok = claim(note.localPath, fmt::format("note {} of {}", id, flag)); !ok) return ok;
    }
  }
  return {};
}

// Scans all folders, as these have no path index. The pointer leads into the map and is valid
// until that folder is removed.
const FolderSync* NotebookSync::folder_at(std::string_view inner) const {
  for (const auto& [id, folder] : folders) {
    if (folder.localPath == inner) return &folder;
  }
  return nullptr;
}

std::optional<NotebookRef> SyncState::find_notebook_by_dir(std::string_view dir) const {
  // If two notebooks had the same localDir, the map's unspecified order would decide which is
  // found.
  for (const auto& [flag, nb] : notebooks) {
    if (nb.localDir == dir) return NotebookRef{flag, nb};
  }
  return std::nullopt;
}

std::optional<NoteRef> SyncState::find_note_by_path(std::string_view rel) const {
  // Note paths include the notebook directory, so the full path can be put to each notebook's
  // index in turn.
  for (const auto& [flag, nb] : notebooks) {
    if (const NoteSync* note = nb.notes.find_by_path(rel))
      return NoteRef{flag, nb.notebookId, *note};
  }
  return std::nullopt;
}

}  // namespace tandrel::sync
