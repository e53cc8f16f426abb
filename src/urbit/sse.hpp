// Server-sent events: an incremental parser of the text/event-stream format
// and a reader that runs it over a streamed HTTP GET.
//
// The parser follows the WHATWG event-stream rules that matter here: lines
// end in CR, LF or CRLF (also when split across chunks); lines starting with
// ":" are comments (the ship's heartbeats); "field: value" with one optional
// space after the colon; several "data" lines join with "\n"; a blank line
// dispatches the event, unless it has no data; the last "id" seen carries over
// to later events. "retry" and unknown fields are ignored.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "urbit/http.hpp"

namespace tandrel::urbit {

struct SseEvent {
  std::string id;     // the last "id" seen on the stream so far; may be empty
  std::string event;  // the "event" field, "message" when not given
  std::string data;   // the "data" lines joined with "\n"
  bool operator==(const SseEvent&) const = default;
};

class SseParser {
 public:
  // A single event (or line) larger than this is refused as malformed, so a
  // peer cannot make us buffer without bound.
  static constexpr std::size_t kDefaultMaxEventBytes = 64u << 20;

  explicit SseParser(std::size_t max_event_bytes = kDefaultMaxEventBytes);

  // Parses the next chunk and appends the events it completes to `out`.
  // Fails with a description when the stream is malformed; the parser is
  // then unusable.
  std::expected<void, std::string> feed(std::string_view chunk, std::vector<SseEvent>& out);

  // Called when the stream ends. Fails when it ended inside an event (an
  // unterminated line, or fields not yet dispatched by a blank line): that
  // event is lost, which the caller must treat as a broken stream.
  std::expected<void, std::string> finish() const;

 private:
  void line(std::string_view text, std::vector<SseEvent>& out);

  std::size_t max_bytes_;
  std::string pending_;   // an unterminated line
  bool skip_lf_ = false;  // the last chunk ended in CR
  bool at_start_ = true;  // a leading BOM is dropped
  std::size_t bom_seen_ = 0;
  bool in_event_ = false;  // a field line was seen since the last blank line
  std::string data_;
  std::string event_;
  std::string last_id_;
  bool failed_ = false;
};

// What the reader hands out while the stream runs.
struct SseOpened {};  // 2xx with the event-stream content type
using SseItem = std::variant<SseOpened, SseEvent>;

struct SseError {
  enum class Kind {
    Setup,        // the request could not be prepared (bad URL)
    Transport,    // the HTTP client failed (connection refused, reset, ...)
    Status,       // the answer was not 2xx
    ContentType,  // the answer was not text/event-stream
    Malformed,    // the stream broke the format or ended mid-event
    Aborted,      // the stop token fired
  };
  Kind kind = Kind::Transport;
  std::string message;
  long status = 0;  // Status: the answer's status
};

// How a read ended without an error.
enum class SseEnd {
  Ended,    // the server closed the stream between events
  Stopped,  // the handler asked to stop
};

// Checks that `url` is an absolute http(s) URL a stream request can be made
// to; the failure text says why not.
std::expected<void, std::string> check_sse_url(std::string_view url);

// GETs `url` asking for text/event-stream and hands every item to `handler`
// on the calling thread; returning false from it ends the read. `on_tick`,
// when set, runs at least once a second on the same thread (false ends the
// read too). A stream silent for the client's stream_silence fails as a
// Transport error: the ship's heartbeats keep a healthy idle stream alive.
std::expected<SseEnd, SseError> read_sse(const HttpClient& client, std::string_view url,
                                         const std::function<bool(SseItem)>& handler,
                                         std::stop_token stop = {},
                                         const std::function<bool()>& on_tick = {});

}  // namespace tandrel::urbit
