#include "sync/engine/engine.hpp"

namespace tandrel::sync {

SyncEngine::SyncEngine(EngineSettings s, EngineOptions o)
    : settings(std::move(s)),
      options(std::move(o)),
      state(std::make_shared<SharedState>()),
      selection(std::make_shared<Selection>(settings.selected_notebooks)),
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

}  // namespace tandrel::sync
