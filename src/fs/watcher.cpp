/*
 * Turns raw notifications into FsChange values on a queue and controls the life of the notifier
 * that delivers them. start builds a HandlerContext and shares it with the handler it gives to the
 * factory; handle_notification then runs with that context on the notifier's thread. Errors and
 * overflow become a Rescan, while an event goes through classify. Stopping, restarting and
 * destruction all end a notifier by destroying its Running.
 */
#include "fs/watcher.hpp"

#include <stop_token>

#include "fs/classify.hpp"
#include "fs/inotify_notifier.hpp"
#include "runtime/log.hpp"

namespace tandrel::fs {

namespace {

spdlog::logger& logger() { return log::get("tandrel::fs::watcher"); }

// Failures other than Closed return without a log line.
void send(FsChange change, runtime::Sender<FsChange>& sender, std::stop_token stop) {
  auto sent = sender.send(std::move(change), stop);
  if (!sent && sent.error() == runtime::QueueError::Closed) {
    logger().error("Failed to send FS change: {}", runtime::describe(sent.error()));
  }
}

// Drops a trailing separator, which would otherwise leave an empty last component and upset
// component-wise comparison: "/notes/" becomes "/notes". The root "/" is its own parent and stays
// as it is.
std::filesystem::path clean(const std::filesystem::path& dir) {
  std::filesystem::path root = dir.lexically_normal();
  if (!root.has_filename() && root.has_parent_path()) root = root.parent_path();
  return root;
}

}  // namespace

void handle_notification(const RawNotification& notification, const std::filesystem::path& root,
                         const PathProbe& probe, runtime::Sender<FsChange>& sender,
                         std::stop_token stop) {
  if (const auto* error = std::get_if<WatchError>(&notification)) {
    // The kind affects just the log level; either way a Rescan carrying the error is sent.
    const auto level =
        error->kind == WatchError::Kind::WatchLimit ? spdlog::level::err : spdlog::level::warn;
    logger().log(level, "FS watcher error: {}", error->display());
    send(Rescan{*error}, sender, stop);
    return;
  }
  if (std::holds_alternative<RawOverflow>(notification)) {
    logger().warn("FS watcher error: notification queue overflowed; asking for a rescan");
    send(Rescan{}, sender, stop);
    return;
  }
  const auto& event = std::get<RawEvent>(notification);
  // A two-path rename logs two lines with the same kind.
  for (const auto& path : event.paths) {
    logger().debug("FS raw: {} {}", describe_kind(event), path.string());
  }
  if (auto change = classify(event, root, probe)) send(std::move(*change), sender, stop);
}

namespace {

// What the handler needs; shared with it so a handler still running while the
// watcher stops never outlives it.
struct HandlerContext {
  std::stop_source stop;
  runtime::Sender<FsChange> sender;
  std::filesystem::path root;
};

}  // namespace

struct FsWatcher::Running {
  std::shared_ptr<HandlerContext> context;
  std::unique_ptr<Notifier> notifier;

  // The stop has to come first: joining a thread that is blocked in a send could otherwise wait
  // without end.
  ~Running() {
    context->stop.request_stop();  // ends a send waiting on a full queue
    notifier.reset();              // joins the notifier's thread and drops its handler
  }
};

FsWatcher::FsWatcher() : FsWatcher(NotifierFactory(make_inotify_notifier)) {}

FsWatcher::FsWatcher(NotifierFactory factory) : factory_(std::move(factory)) {}

FsWatcher::~FsWatcher() { stop(); }

std::expected<void, WatchError> FsWatcher::start(const std::filesystem::path& dir,
                                                 runtime::Sender<FsChange> sender) {
  // The handler runs on another thread and may be called before the factory returns, so sender and
  // root are set before the factory sees the context.
  auto context = std::make_shared<HandlerContext>();
  context->sender = std::move(sender);
  context->root = clean(dir);
  NotifierOptions options{
      [root = context->root](const std::filesystem::path& p) { return is_ignored(p, root); }};
  auto notifier = factory_(context->root, std::move(options), [context](const RawNotification& n) {
    handle_notification(n, context->root, probe_disk, context->sender, context->stop.get_token());
  });
  if (!notifier) return std::unexpected(notifier.error());
  auto running = std::make_unique<Running>();
  running->context = std::move(context);
  running->notifier = std::move(*notifier);
  // From the factory call up to here both notifiers may be sending, so one change on disk can be
  // queued twice.
  running_ = std::move(running);  // the old one, if any, stops here
  return {};
}

// Does nothing when no notifier is running, so it may be called repeatedly or before start.
void FsWatcher::stop() { running_.reset(); }

}  // namespace tandrel::fs
