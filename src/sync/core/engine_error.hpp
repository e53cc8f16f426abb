// The engine's error: what connect, the catch-up and live sync report.
#pragma once

#include <string>

#include "fs/error.hpp"
#include "sync/core/error.hpp"
#include "sync/core/io_error.hpp"
#include "urbit/error.hpp"

namespace tandrel::sync {

struct EngineError {
  enum class Kind { Config, Ship, Sync, Io, SyncDir, Channel, NotConnected, Watcher, NothingHeld };

  Kind kind = Kind::Config;
  std::string text;        // Config, Channel, NothingHeld (the notebook)
  urbit::UrbitError ship;  // Ship
  SyncError sync;          // Sync
  IoError io;              // Io, SyncDir
  fs::WatchError watch;    // Watcher

  static EngineError config(std::string text) {
    return {.kind = Kind::Config, .text = std::move(text)};
  }
  static EngineError from_ship(urbit::UrbitError e) {
    return {.kind = Kind::Ship, .ship = std::move(e)};
  }
  static EngineError from_sync(SyncError e) { return {.kind = Kind::Sync, .sync = std::move(e)}; }
  static EngineError from_io(IoError e) { return {.kind = Kind::Io, .io = std::move(e)}; }
  // The configured sync directory is not one, or cannot be made.
  static EngineError sync_dir(IoError e) { return {.kind = Kind::SyncDir, .io = std::move(e)}; }
  static EngineError channel(std::string text) {
    return {.kind = Kind::Channel, .text = std::move(text)};
  }
  static EngineError not_connected() { return {.kind = Kind::NotConnected}; }
  // No deletions are held in the notebook `flag`.
  static EngineError nothing_held(std::string flag) {
    return {.kind = Kind::NothingHeld, .text = std::move(flag)};
  }
  static EngineError watcher(fs::WatchError e) {
    return {.kind = Kind::Watcher, .watch = std::move(e)};
  }

  // "Config error: {text}", "Urbit error: {error}", "Sync error: {error}",
  // "IO error: {error}", "IO error: {error}. sync_dir must name ..." (SyncDir),
  // "Channel error: {text}", "Not connected",
  // "FS watcher error: {error}", "No deletions are held in {flag}".
  std::string display() const;
};

}  // namespace tandrel::sync
