/*
 * Pairs up the halves of renames by holding back at most one moved-from record between calls. Each
 * fed record either completes that pair or first releases the held one as a lone rename, so events
 * leave in the order their records came.
 */
#include "fs/inotify_events.hpp"

#include <sys/inotify.h>

namespace tandrel::fs {

namespace {

RawEvent event(RawKind kind, RawDetail detail, const InotifyRecord& record) {
  return RawEvent{kind, detail, {record.path}, (record.mask & IN_ISDIR) != 0};
}

// The first matching bit decides; a mask with none of these bits gives nothing.
std::optional<RawEvent> plain_event(const InotifyRecord& r) {
  if (r.mask & IN_CREATE) return event(RawKind::Create, RawDetail::None, r);
  if (r.mask & IN_DELETE) return event(RawKind::Remove, RawDetail::None, r);
  if (r.mask & (IN_MODIFY | IN_CLOSE_WRITE)) return event(RawKind::Modify, RawDetail::Data, r);
  if (r.mask & IN_ATTRIB) return event(RawKind::Modify, RawDetail::Metadata, r);
  if (r.mask & IN_MOVED_TO) return event(RawKind::Modify, RawDetail::RenameTo, r);
  return std::nullopt;
}

}  // namespace

std::vector<RawEvent> MovePairer::feed(const InotifyRecord& record) {
  std::vector<RawEvent> out;
  // Cookies must agree: a held record with cookie 7 is not completed by a moved-to with cookie 8,
  // which yields RenameFrom and then RenameTo.
  const bool completes_pending =
      pending_ && (record.mask & IN_MOVED_TO) && record.cookie == pending_->cookie;
  if (completes_pending) {
    out.push_back(RawEvent{RawKind::Modify,
                           RawDetail::RenameBoth,
                           {pending_->path, record.path},
                           ((pending_->mask | record.mask) & IN_ISDIR) != 0});
    pending_.reset();
    return out;
  }
  out = flush();
  if (record.mask & IN_MOVED_FROM) {
    // Nothing is returned for this record yet; it comes out with the next feed or flush.
    pending_ = record;
  } else if (auto raw = plain_event(record)) {
    out.push_back(std::move(*raw));
  }
  return out;
}

std::vector<RawEvent> MovePairer::flush() {
  std::vector<RawEvent> out;
  if (pending_) out.push_back(event(RawKind::Modify, RawDetail::RenameFrom, *pending_));
  pending_.reset();
  return out;
}

}  // namespace tandrel::fs
