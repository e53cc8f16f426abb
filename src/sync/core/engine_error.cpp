/*
 * Builds the error's display text by switching on its kind, which decides the one payload member
 * that is read; nested errors format themselves.
 */
#include "sync/core/engine_error.hpp"

namespace tandrel::sync {

std::string EngineError::display() const {
  switch (kind) {
    case Kind::Config:
      return "Config error: " + text;
    case Kind::Ship:
      return "Urbit error: " + ship.display();
    case Kind::Sync:
      return "Sync error: " + sync.display();
    case Kind::Io:
      return "IO error: " + io.display();
    case Kind::SyncDir:
      return "IO error: " + io.display() +
             ". sync_dir must name a directory this user can write (a missing one is made)";
    case Kind::Channel:
      return "Channel error: " + text;
    case Kind::NotConnected:
      return "Not connected";
    case Kind::Watcher:
      return "FS watcher error: " + watch.display();
    case Kind::NothingHeld:
      return "No deletions are held in " + text;
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return {};
}

}  // namespace tandrel::sync
