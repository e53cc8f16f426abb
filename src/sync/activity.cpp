/*
 * Turns ship events into short texts and holds the latest lines under a mutex, so that one thread
 * can append while another reads.
 */
#include "sync/activity.hpp"

namespace tandrel::sync {
namespace {

// One overload for each kind of event, picked by std::visit. An event type that no overload
// accepts does not compile, so a new one needs its text here.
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

// The new line goes in first and the oldest then drop off the front: with kKeep at 50, the 51st
// line pushes out the first.
void ActivityLog::append(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kKeep) lines_.pop_front();
}

std::vector<std::string> ActivityLog::lines() const {
  std::lock_guard lock(mutex_);
  // The copy is complete before the lock is released, so the caller can go through it while
  // appends continue.
  return {lines_.begin(), lines_.end()};
}

std::string describe_event(const urbit::Event& event) { return std::visit(Describe{}, event); }

}  // namespace tandrel::sync
