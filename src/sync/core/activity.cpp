/*
 * Turns ship events into one-line texts and keeps a bounded queue of timed lines. The two halves
 * meet only in the caller: describing an event takes no lock and stores nothing, while appending
 * and reading the queue share one mutex.
 */
#include "sync/core/activity.hpp"

namespace tandrel::sync {
namespace {

// The visitor for std::visit, which compiles only if every alternative of the event can be passed
// to it; a new event kind therefore needs an overload here.
struct Describe {
  std::string operator()(const urbit::event::NotebookCreated& e) const {
    return "Created notebook " + e.notebook.title;
  }
  std::string operator()(const urbit::event::NotebookRenamed& e) const {
    return "Renamed notebook to " + e.title;
  }
  std::string operator()(const urbit::event::MemberJoined& e) const { return e.who + " joined"; }
  std::string operator()(const urbit::event::MemberLeft& e) const { return e.who + " left"; }
  std::string operator()(const urbit::event::FolderCreated& e) const {
    return "Created folder " + e.folder.name;
  }
  std::string operator()(const urbit::event::FolderRenamed& e) const {
    return "Renamed folder to " + e.name;
  }
  std::string operator()(const urbit::event::FolderMoved&) const { return "Moved folder"; }
  std::string operator()(const urbit::event::FolderDeleted&) const { return "Deleted folder"; }
  std::string operator()(const urbit::event::NoteCreated& e) const {
    return "Created " + e.note.title;
  }
  std::string operator()(const urbit::event::NoteRenamed& e) const {
    return "Renamed to " + e.title;
  }
  std::string operator()(const urbit::event::NoteMoved&) const { return "Moved note"; }
  std::string operator()(const urbit::event::NoteDeleted&) const { return "Deleted note"; }
  std::string operator()(const urbit::event::NoteUpdated& e) const {
    return "Updated " + e.note.title;
  }
};

}  // namespace

// Adds first and trims from the front after: with 50 entries held, the 51st goes in and the oldest
// drops out.
void ActivityLog::append(ActivityEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > kKeep) entries_.pop_front();
}

std::vector<ActivityEntry> ActivityLog::entries() const {
  std::lock_guard lock(mutex_);
  // The copy is built before the lock is released, so later appends cannot disturb the caller's
  // vector.
  return {entries_.begin(), entries_.end()};
}

std::string describe_event(const urbit::Event& event) { return std::visit(Describe{}, event); }

}  // namespace tandrel::sync
