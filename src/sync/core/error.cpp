/*
 * Delegates to the error that kind selects, leaving the other unread.
 */
#include "sync/core/error.hpp"

namespace tandrel::sync {

std::string SyncError::display() const {
  if (kind == Kind::Ship) return "Urbit error: " + ship.display();
  return "IO error: " + io.display();
}

}  // namespace tandrel::sync
