/*
 * Builds the engine's shared parts, stops its background work on destruction, and turns engine
 * errors and ship events into one-line texts. Connecting and running the sync are functions
 * elsewhere that fill in the members set up here.
 */
#include "sync/engine.hpp"

#include <fmt/format.h>

namespace tandrel::sync {
namespace {

// Visitor with one overload per event type. std::visit needs a match for each alternative of the
// event, so a new event type without a text here fails to compile.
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

std::string EngineError::display() const {
  // Each kind reads only the member that carries its detail. There is no default case, so a
  // compiler can warn when a new kind is not handled.
  switch (kind) {
    case Kind::Config:
      return "Config error: " + text;
    case Kind::Ship:
      return "Urbit error: " + ship.display();
    case Kind::Sync:
      return "Sync error: " + sync.display();
    case Kind::Io:
      return "IO error: " + io.display();
    case Kind::Channel:
      return "Channel error: " + text;
    case Kind::NotConnected:
      return "Not connected";
    case Kind::Watcher:
      return "FS watcher error: " + watch.display();
  }
  return {};
}

// The first state is an empty placeholder that connect replaces with the loaded one. Both ends of
// the bounded activity queue are kept: senders are copied from `activity`, and the receiver waits
// in its optional.
SyncEngine::SyncEngine(EngineSettings s, EngineOptions o)
    : settings(std::move(s)),
      options(std::move(o)),
      state(std::make_shared<SharedState>()),
      activity_log(std::make_shared<ActivityLog>()) {
  auto [tx, rx] = runtime::make_queue<std::string>(kActivityCapacity);
  activity = std::move(tx);
  activity_receiver.emplace(std::move(rx));
}

SyncEngine::~SyncEngine() {
  // The tasks use the loop, the door and the state: they go first.
  watcher.stop();
  sync_task.stop_and_join();
  sse_task.stop_and_join();
}

std::string describe_event(const urbit::Event& event) { return std::visit(Describe{}, event); }

}  // namespace tandrel::sync
