#include "event_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace devship {
namespace {

struct Stream {
  std::shared_ptr<Channel> ch;
  std::uint64_t generation = 0;
  std::uint64_t cursor = 0;  // next event id to send
  std::string initial;
  bool started = false;
  SteadyClock::time_point next_beat;
  std::uint64_t cut_serial = 0;
  std::uint64_t drop_serial = 0;
  std::size_t sent = 0;  // events sent since the drop setting last changed
};

std::string frame(const QueuedEvent& e) {
  return fmt::format("id: {}\ndata: {}\n\n", e.id, e.data);
}

// New events since the cursor, as far as the drop-after fault allows. True
// when that fault now ends the stream.
bool take_new_events(const FaultState& faults, Stream& st, std::string& out) {
  auto limit_reached = [&] { return faults.drop_after > 0 && st.sent >= faults.drop_after; };
  for (const auto& e : st.ch->queue) {
    if (e.id < st.cursor) continue;
    if (limit_reached()) break;
    out += frame(e);
    st.cursor = e.id + 1;
    ++st.sent;
  }
  // Events acked before they were sent are skipped.
  if (st.cursor < st.ch->next_event_id && !limit_reached()) st.cursor = st.ch->next_event_id;
  return limit_reached();
}

// One turn of an attached stream: wait for events, a heartbeat, a fault or
// the end, then write outside the lock. False closes the connection.
bool stream_step(Core& core, Stream& st, httplib::DataSink& sink) {
  std::string out;
  bool close = false;
  {
    std::unique_lock lock(core.m);
    const FaultState& faults = core.faults;
    auto replaced = [&] {
      return core.stopping || st.ch->stream_generation != st.generation ||
             st.cut_serial != faults.cut_serial;
    };
    if (!st.started) {
      st.started = true;
      out = std::move(st.initial);
      if (faults.drop_after > 0 && st.sent >= faults.drop_after) close = true;
    } else {
      core.cv.wait_until(lock, st.next_beat, [&] {
        return replaced() || (!st.ch->discarded && st.ch->next_event_id > st.cursor) ||
               st.drop_serial != faults.drop_serial;
      });
      if (replaced()) return false;
      if (st.drop_serial != faults.drop_serial) {
        st.drop_serial = faults.drop_serial;
        st.sent = 0;
      }
      if (!st.ch->discarded) close = take_new_events(faults, st, out);
      auto now = SteadyClock::now();
      if (now >= st.next_beat) {
        // A fixed timer: other traffic does not push it back.
        if (!faults.stall && !st.ch->discarded) out += ":\n";
        while (st.next_beat <= now) st.next_beat += core.opt.timing.heartbeat;
      }
    }
  }
  if (!out.empty() && !sink.write(out.data(), out.size())) return false;
  return !close;
}

void detach(Core& core, Stream& st) {
  std::lock_guard lock(core.m);
  if (st.ch->stream_generation == st.generation && !st.ch->discarded) {
    st.ch->attached = false;
    st.ch->reap_at = SteadyClock::now() + core.opt.timing.reap;
  }
  core.cv.notify_all();
}

// `Last-Event-ID: N` acks up to N: decimal digits only ("+1", "-1" and the
// like are ignored), and a number past any id acks everything.
void ack_last_event_id(const httplib::Request& req, Channel& ch, SteadyClock::time_point now) {
  if (!req.has_header("Last-Event-ID")) return;
  auto v = req.get_header_value("Last-Event-ID");
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return;
  std::uint64_t n = std::numeric_limits<std::uint64_t>::max();
  std::from_chars(v.data(), v.data() + v.size(), n);  // out of range: n stays the maximum
  ch.ack(n, now);
}

}  // namespace

void open_stream(Core& core, const httplib::Request& req, httplib::Response& res,
                 std::shared_ptr<Channel> ch, const std::string& token) {
  auto now = SteadyClock::now();
  auto st = std::make_shared<Stream>();
  st->ch = ch;
  // A new GET replaces any earlier one, which sees the generation change.
  st->generation = ++ch->stream_generation;
  ch->attached = true;
  ch->reap_at.reset();
  ch->stream_sessions.insert(token);
  // The replay is taken before Last-Event-ID prunes, so it may repeat events
  // the client already has.
  for (const auto& e : ch->queue) st->initial += frame(e);
  st->sent = ch->queue.size();
  if (st->initial.empty() && core.opt.era == Era::E25) st->initial = ":\n";
  st->cursor = ch->next_event_id;
  st->next_beat = now + core.opt.timing.heartbeat;
  st->cut_serial = core.faults.cut_serial;
  st->drop_serial = core.faults.drop_serial;
  ack_last_event_id(req, *ch, now);
  core.cv.notify_all();
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  res.set_chunked_content_provider(
      "text/event-stream",
      [&core, st](std::size_t, httplib::DataSink& sink) { return stream_step(core, *st, sink); },
      [&core, st](bool) { detach(core, *st); });
}

}  // namespace devship
