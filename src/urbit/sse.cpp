/*
 * Reads a server-sent event stream over HTTP and hands each event to a callback. read_sse checks
 * the URL, starts the transfer, and lets the open handler vet status and content type before any
 * data counts. Each chunk then goes through SseParser::feed, which cuts it into lines, and line(),
 * which gathers fields until a blank line completes an event. The parser keeps its state between
 * chunks, so lines, line ends and the byte-order mark may be split anywhere. The handlers only
 * note why they stopped; the result is chosen after the transfer returns.
 */
#include "urbit/sse.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <optional>

#include "text/shown.hpp"
#include "urbit/error.hpp"

namespace tandrel::urbit {

SseParser::SseParser(std::size_t max_event_bytes) : max_bytes_(max_event_bytes) {}

std::expected<void, std::string> SseParser::feed(std::string_view chunk,
                                                 std::vector<SseEvent>& out) {
  // A failure is final: the rest of an oversized event can't be told from the start of a new one.
  if (failed_) return std::unexpected(std::string("stream already failed"));
  // The last chunk ended in '\r', so a leading '\n' is the other half of that line end. Taken as a
  // line of its own it would be a blank line and complete the event too early.
  if (skip_lf_ && !chunk.empty()) {
    skip_lf_ = false;
    if (chunk.front() == '\n') chunk.remove_prefix(1);
  }
  if (at_start_) {
    // One leading byte-order mark is dropped; it may arrive split.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // bom_seen_ counts matched bytes across chunks: "\xEF" followed by "\xBB\xBF" takes it to 1
    // and then to 3.
    while (!chunk.empty() && bom_seen_ < kBom.size() && chunk.front() == kBom[bom_seen_]) {
      ++bom_seen_;
      chunk.remove_prefix(1);
    }
    if (bom_seen_ < kBom.size() && chunk.empty()) return {};
    // The matched bytes were already cut from the chunk, so they are put back as the start of the
    // first line.
    if (bom_seen_ < kBom.size()) pending_.assign(kBom.substr(0, bom_seen_));  // not a BOM after all
    at_start_ = false;
  }

  std::size_t start = 0;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c != '\n' && c != '\r') continue;
    std::string_view piece = chunk.substr(start, i - start);
    // A line that lies wholly in this chunk is parsed in place, without a copy.
    if (pending_.empty()) {
      line(piece, out);
    } else {
      pending_.append(piece);
      std::string whole = std::move(pending_);
      pending_.clear();
      line(whole, out);
    }
    if (c == '\r') {
      if (i + 1 < chunk.size()) {
        if (chunk[i + 1] == '\n') ++i;
      } else {
        skip_lf_ = true;
      }
    }
    start = i + 1;
  }
  pending_.append(chunk.substr(start));
  // Bounds what is carried over to the next chunk: the unfinished line plus the data lines of the
  // open event.
  if (pending_.size() + data_.size() > max_bytes_) {
    failed_ = true;
    return std::unexpected("event larger than " + std::to_string(max_bytes_) + " bytes");
  }
  return {};
}

void SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
  if (text.empty()) {
    // An event without a data line is dropped, but a bare "data:" leaves "\n" here and is
    // delivered with empty data.
    if (!data_.empty()) {
      data_.pop_back();  // the "\n" after the last data line
      // last_id_ is not reset with the other fields, so an event without an id of its own carries
      // the latest one seen.
      out.push_back(SseEvent{last_id_, event_.empty() ? "message" : event_, std::move(data_)});
    }
    data_.clear();
    event_.clear();
    in_event_ = false;
    return;
  }
  // Returns before in_event_ is set, so a stream that ends right after a heartbeat still ends
  // cleanly.
  if (text.front() == ':') return;  // comment: heartbeat

  in_event_ = true;
  std::string_view field = text;
  std::string_view value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    // Only one space belongs to the syntax: "data:  x" gives " x".
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "event") {
    event_ = std::string(value);
  }
  // "retry" and anything else: ignored.
}

std::expected<void, std::string> SseParser::finish() const {
  if (failed_) return std::unexpected(std::string("stream already failed"));
  // The second test catches a stream that ended after one or two bytes of the byte-order mark,
  // which are not in pending_ yet.
  if (!pending_.empty() || (at_start_ && bom_seen_ > 0)) {
    return std::unexpected(std::string("stream ended inside a line"));
  }
  // Fields arrived without the closing blank line, so the event was never delivered.
  if (in_event_) return std::unexpected(std::string("stream ended inside an event"));
  return {};
}

namespace {

// True for "text/event-stream", any case, with or without parameters.
bool is_event_stream(std::string_view content_type) {
  constexpr std::string_view kType = "text/event-stream";
  if (content_type.size() < kType.size()) return false;
  for (std::size_t i = 0; i < kType.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char may
    // hold.
    if (std::tolower(static_cast<unsigned char>(content_type[i])) != kType[i]) return false;
  }
  const std::string_view rest = content_type.substr(kType.size());
  // Whatever follows must be a separator, so "text/event-streaming" is refused.
  return rest.empty() || rest.front() == ';' || rest.front() == ' ';
}

// Checks the URL the way the transfer will read it, so a bad one is a setup
// fault rather than a failed connection.
std::optional<std::string> url_problem(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return "out of memory";
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return std::string(curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "no scheme";
  // Copied first, because the buffer from curl_url_get is freed on the next line.
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return "unsupported scheme " + s;
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> check_sse_url(std::string_view url) {
  if (auto problem = url_problem(url)) {
    return std::unexpected("invalid URL " + std::string(url) + ": " + *problem);
  }
  return {};
}

std::expected<SseEnd, SseError> read_sse(const HttpClient& client, std::string_view url,
                                         const std::function<bool(SseItem)>& handler,
                                         std::stop_token stop,
                                         const std::function<bool()>& on_tick) {
  if (auto checked = check_sse_url(url); !checked) {
    return std::unexpected(SseError{SseError::Kind::Setup, checked.error()});
  }

  SseParser parser;
  std::vector<SseEvent> events;
  std::optional<SseError> failure;
  bool handler_stopped = false;

  StreamHandlers handlers{
      .on_open =
          [&](long status, std::string_view content_type) {
            // The reason is kept in `failure`, since the handler itself can only answer true or
            // false.
            if (status < 200 || status > 299) {
              failure = SseError{SseError::Kind::Status, "unexpected status " + status_text(status),
                                 status};
              return false;
            }
            if (!is_event_stream(content_type)) {
              failure =
                  SseError{SseError::Kind::ContentType,
                           "unexpected content type \"" + text::shown(content_type, 100) + "\""};
              return false;
            }
            // Sent after both checks passed and before any event, so a caller may take SseOpened
            // as proof of an accepted stream.
            if (!handler(SseOpened{})) {
              handler_stopped = true;
              return false;
            }
            return true;
          },
      .on_data =
          [&](std::string_view chunk) {
            // feed only appends, so events left from the last chunk would be delivered twice.
            events.clear();
            auto fed = parser.feed(chunk, events);
            // Events completed before a fault are still delivered.
            for (auto& event : events) {
              if (!handler(std::move(event))) {
                handler_stopped = true;
                return false;
              }
            }
            if (!fed) {
              failure = SseError{SseError::Kind::Malformed, fed.error()};
              return false;
            }
            return true;
          },
  };
  // Calling an empty std::function throws, so the hook is installed only when there is one to
  // call.
  if (on_tick) {
    handlers.on_tick = [&] {
      if (on_tick()) return true;
      handler_stopped = true;
      return false;
    };
  }

  HttpRequest request{.url = std::string(url), .headers = {"Accept: text/event-stream"}};
  auto status = client.stream(request, handlers, stop);
  // Comes first because a cut transfer may also report an error; the caller's own stop would then
  // look like a lost connection.
  if (stop.stop_requested()) return std::unexpected(SseError{SseError::Kind::Aborted, "aborted"});
  // What the handlers noted goes before the client's status, which may merely reflect that a
  // handler ended the transfer.
  if (failure) return std::unexpected(*failure);
  if (handler_stopped) return SseEnd::Stopped;
  if (!status) return std::unexpected(SseError{SseError::Kind::Transport, status.error().message});
  // Asked only after a transfer that ran to its end, where leftover input means the stream was
  // truncated.
  if (auto done = parser.finish(); !done) {
    return std::unexpected(SseError{SseError::Kind::Malformed, done.error()});
  }
  return SseEnd::Ended;
}

}  // namespace tandrel::urbit
