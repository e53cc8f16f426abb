// The room sync/core: the engine's nouns (errors, content digests, relative paths,
// the mapping of ship names to paths, local changes, back-off, the activity lines and
// the link's published status). No I/O of its own; it includes no other room.
// What each room may include: src/layers.txt.
//
// SyncError: the error of applying ship changes to the sync directory and of
// the initial sync; its display text is what the sync loop logs and shows.
#pragma once

#include <string>

#include "sync/core/io_error.hpp"
#include "urbit/error.hpp"

namespace tandrel::sync {

struct SyncError {
  enum class Kind { Io, Ship };

  Kind kind = Kind::Io;
  IoError io;              // Io
  urbit::UrbitError ship;  // Ship

  static SyncError from_io(IoError e) { return {Kind::Io, std::move(e), {}}; }
  static SyncError from_ship(urbit::UrbitError e) { return {Kind::Ship, {}, std::move(e)}; }

  // "IO error: {error}" or "Urbit error: {error}".
  std::string display() const;
};

}  // namespace tandrel::sync
