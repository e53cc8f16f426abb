#include "sync/state_saver.hpp"

#include <mutex>
#include <shared_mutex>

#include "runtime/log.hpp"
#include "sync/dir_lock.hpp"

namespace tandrel::sync {
namespace {

spdlog::logger& logger() { return log::get("tandrel::sync::engine"); }

}  // namespace

StateSaver::StateSaver(std::filesystem::path sync_dir, SharedState& state, DeferredFlushDisk& files,
                       SaveBounds bounds, runtime::Clock& clock)
    : sync_dir_(std::move(sync_dir)),
      state_(state),
      files_(files),
      bounds_(bounds),
      clock_(clock) {}

void StateSaver::changed(runtime::SteadyTime now) {
  if (unsaved_++ == 0 && failures_ == 0) due_ = now + bounds_.save_within;
}

bool StateSaver::due(runtime::SteadyTime now, bool idle) const {
  if (!unsaved()) return false;
  if (failures_ > 0) return now >= due_;
  return idle || unsaved_ >= bounds_.save_after || now >= due_;
}

std::optional<runtime::SteadyTime> StateSaver::next_deadline() const {
  if (unsaved() && failures_ > 0) return due_;
  return std::nullopt;
}

std::optional<SyncError> StateSaver::save(runtime::SteadyTime now) {
  // Never into a directory made anew or a bare mount point; and the files
  // the records name are on the disk before the records are.
  std::expected<void, IoError> saved = holds_marker(files_, sync_dir_)
                                           ? files_.flush(sync_dir_)
                                           : std::unexpected(sync_dir_gone(sync_dir_));
  if (saved) {
    // The loop is the state's only writer, so reading it suffices.
    std::shared_lock read(state_.lock);
    if (state_.versions) {
      state_.versions->keep_bases(state_.state, files_, sync_dir_, clock_.wall_seconds());
    }
    saved = state_.state.save(files_.inner(), sync_dir_);
  }
  if (saved) {
    if (failures_ > 0) logger().info("Sync state saved again");
    unsaved_ = 0;
    failures_ = 0;
    return std::nullopt;
  }
  ++failures_;
  due_ = now + bounds_.backoff.after(failures_);
  if (failures_ > 1) return std::nullopt;
  SyncError error = SyncError::from_io(saved.error());
  logger().error("Failed to save sync state: {}", error.display());
  return error;
}

}  // namespace tandrel::sync
