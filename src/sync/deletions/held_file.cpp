/*
 * Stores the holds as one JSON object with a "held" array and reads them back. save_held()
 * replaces the whole file, so it must be given every current hold each time, not just the changed
 * one. load_held() parses strictly and then checks each field through the json readers. The two
 * directions mirror each other, note_json() with read_note() and text_json() with text_field(), so
 * a change to one needs the same change in the other.
 */
#include "sync/deletions/held_file.hpp"

#include "fs/own_names.hpp"
#include "json/strict.hpp"
#include "sync/disk/files.hpp"
#include "text/utf8.hpp"

namespace tandrel::sync {
namespace {

using json::Json;

// Far more than any notebook's hold needs; a larger file is no file of ours.
constexpr std::size_t kMaxBytes = 64u << 20;

// A file's name need not be UTF-8, nor is JSON text able to hold it as it
// is: such texts go in the reversible form of utf8::encode_bytes.
Json text_json(const std::string& text) { return Json(text::utf8::encode_bytes(text)); }
// Undoes text_json(). Text that needs_encoding() does not flag is returned as it was read.
std::string text_field(const Json& v, std::string_view key) {
  std::string text = json::string_field(v, key);
  if (text::utf8::needs_encoding(text)) return text::utf8::decode_bytes(text);
  return text;
}

// Title and path go through text_json() because they may hold bytes that are not UTF-8; the digest
// is written as it is and so must be plain text.
Json note_json(const GoneNote& n) {
  return Json{{"noteId", n.noteId},
              {"title", text_json(n.title)},
              {"localPath", text_json(n.localPath)},
              {"digest", n.digest},
              {"side", n.side == DeletionSide::Local ? "local" : "ship"}};
}

GoneNote read_note(const Json& v) {
  json::expect_object(v, "a held note");
  // The order counts: variant_tag() yields an index, and 0 is read as Local below. Both words must
  // match those note_json() writes.
  static constexpr std::string_view kSides[] = {"local", "ship"};
  return GoneNote{
      .noteId = json::u64_field(v, "noteId"),
      .title = text_field(v, "title"),
      .localPath = text_field(v, "localPath"),
      .digest = json::string_field(v, "digest"),
      .side = json::variant_tag(v, "side", kSides) == 0 ? DeletionSide::Local : DeletionSide::Ship};
}

}  // namespace

std::filesystem::path held_file(const std::filesystem::path& sync_dir) {
  return sync_dir / fs::kStateDirName / kHeldFileName;
}

std::expected<void, IoError> save_held(Disk& disk, const std::filesystem::path& sync_dir,
                                       const std::vector<HeldNotes>& holds) {
  const auto path = held_file(sync_dir);
  if (holds.empty()) {
    // With no holds and no file there is nothing to do, and that counts as success.
    if (!files::exists(disk, path)) return {};
    return disk.remove_file(path);
  }
  Json out = Json::array();
  for (const HeldNotes& h : holds) {
    Json waiting = Json::array();
    for (const auto& n : h.waiting) waiting.push_back(note_json(n));
    Json went = Json::array();
    for (const auto& n : h.went) went.push_back(note_json(n));
    out.push_back(Json{
        {"flag", text_json(h.flag)}, {"waiting", std::move(waiting)}, {"went", std::move(went)}});
  }
  return files::write_atomic(disk, path, Json{{"held", std::move(out)}}.dump());
}

std::expected<std::vector<HeldNotes>, std::string> load_held(
    Disk& disk, const std::filesystem::path& sync_dir) {
  const auto path = held_file(sync_dir);
  // A missing file means nothing is held, since save_held() removes it when the list is empty.
  if (!files::exists(disk, path)) return std::vector<HeldNotes>{};
  const auto text = files::read_bytes(disk, path);
  if (!text) return std::unexpected(text.error().display());
  // Checked before parsing, so an oversized file costs the read but no JSON tree. Exactly 64 MiB
  // still passes.
  if (text->size() > kMaxBytes) return std::unexpected("too large");
  const auto value = json::parse_strict(*text);
  if (!value) return std::unexpected(value.error().message);
  // The result is either the complete list or one error; holds read before a bad field are not
  // returned on their own.
  return json::read([&] {
    json::expect_object(*value, "the held deletions");
    return json::read_array(json::require(*value, "held"), [](const Json& h) {
      json::expect_object(h, "a notebook's held deletions");
      return HeldNotes{.flag = text_field(h, "flag"),
                       .waiting = json::read_array(json::require(h, "waiting"), read_note),
                       .went = json::read_array(json::require(h, "went"), read_note)};
    });
  });
}

}  // namespace tandrel::sync
