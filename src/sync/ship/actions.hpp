// The notes agent's actions this program sends (mark "notes-action"), and the
// error of pushing a local change. Payloads are {"_flag": flag, "<action>":
// {...}}; nlohmann's objects keep keys sorted, so the compact dump is the
// wire form with keys in byte order. Ids are JSON numbers. Texts must be
// valid UTF-8 (callers check file contents; names are made lossy).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict.hpp"
#include "sync/core/io_error.hpp"
#include "urbit/channel.hpp"

namespace tandrel::sync {

inline constexpr std::string_view kActionMark = "notes-action";

namespace actions {

using json::Json;

Json create_note(std::string_view flag, std::uint64_t notebook_id, std::uint64_t folder_id,
                 std::string_view title, std::string_view body);
// `expected_revision` is the revision the text was based on; 0 makes the
// agent take the text whatever happened meanwhile.
Json update_note(std::string_view flag, std::uint64_t notebook_id, std::uint64_t note_id,
                 std::string_view body, std::uint64_t expected_revision);
Json delete_note(std::string_view flag, std::uint64_t notebook_id, std::uint64_t note_id);
Json rename_note(std::string_view flag, std::uint64_t notebook_id, std::uint64_t note_id,
                 std::string_view title);
Json move_note(std::string_view flag, std::uint64_t notebook_id, std::uint64_t note_id,
               std::uint64_t folder_id);
// No parent: the agent files the folder under the notebook's root.
Json create_folder(std::string_view flag, std::uint64_t notebook_id, std::string_view name,
                   std::optional<std::uint64_t> parent_folder_id);
// Never recursive: the agent deletes the folder only while it is empty, so
// a note someone filed there meanwhile is never deleted with it.
Json delete_folder(std::string_view flag, std::uint64_t notebook_id, std::uint64_t folder_id);
Json rename_folder(std::string_view flag, std::uint64_t notebook_id, std::uint64_t folder_id,
                   std::string_view name);
Json move_folder(std::string_view flag, std::uint64_t notebook_id, std::uint64_t folder_id,
                 std::uint64_t parent_folder_id);

// The action's name, e.g. "update-note" (the payload's key besides "_flag").
std::string name_of(const Json& action);

}  // namespace actions

struct LocalSyncError {
  enum class Kind { Io, Channel, OutsideSyncRoot };

  Kind kind = Kind::Io;
  IoError io;                   // Io
  urbit::ChannelError channel;  // Channel

  static LocalSyncError from_io(IoError e) { return {Kind::Io, std::move(e), {}}; }
  static LocalSyncError from_channel(urbit::ChannelError e) {
    return {Kind::Channel, {}, std::move(e)};
  }
  static LocalSyncError outside_sync_root() { return {Kind::OutsideSyncRoot, {}, {}}; }

  // "IO error: {error}", "Channel error: {error}" or "Path is outside sync root".
  std::string display() const;
};

}  // namespace tandrel::sync
