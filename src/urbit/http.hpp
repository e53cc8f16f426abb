// The HTTP client a connection shares: one libcurl share handle whose cookie
// store every request made through it reads and writes, so the login cookie
// set on one request is sent by every later one (client reads, channel PUTs,
// the event stream). Safe to use from several threads at once.
//
// Every transfer honours a stop token: requesting stop wakes the transfer at
// once and it fails with "transfer aborted". Redirects are never followed: a
// 3xx is the answer (with its Location), so nothing, the login's access code
// least of all, is ever sent to a host the caller did not name.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "urbit/error.hpp"
#include "urbit/session_alarm.hpp"

namespace tandrel::urbit {

struct HttpError {
  std::string message;  // the HTTP client's own description
  Reach reach = Reach::Other;
};

// What a failed transfer means for the user, told by libcurl's code and, for
// a refused certificate, OpenSSL's verification result; never by the text.
Reach classify_failure(CURLcode code, long verify_result, bool https);

// The most of an ordinary answer kept by default: a login, the ship's name,
// a PUT's answer are a few bytes; anything that big is not the ship.
inline constexpr std::size_t kSmallAnswer = std::size_t{1} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;    // "Name: value"
  std::string body;                    // sent when non-empty or method is not GET
  std::chrono::milliseconds stall{0};  // for this request; 0: the client's limit
  // perform() only: the most of the body kept; a longer answer fails.
  std::size_t max_body = kSmallAnswer;
  // The whole transfer, however steadily bytes arrive; 0: the client's
  // limit for perform(), none for stream().
  std::chrono::milliseconds deadline{0};
  // Added to the deadline for each whole MiB of the body received, so a
  // large answer arriving at a fair pace completes while a drip is cut at
  // the base deadline (see grown_deadline); 0: the deadline stays.
  std::chrono::milliseconds deadline_per_mib{0};
};

// The deadline of a transfer that has received `bytes` of its body: `base`
// plus `per_mib` for each whole MiB; a `base` of 0 (no deadline) stays 0.
std::chrono::milliseconds grown_deadline(std::chrono::milliseconds base,
                                         std::chrono::milliseconds per_mib, std::uint64_t bytes);

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string body;
  std::string location;  // where a 3xx points, resolved against the request URL
};

// How long a transfer may go without receiving a byte before it fails as
// stalled. A slow answer that keeps arriving is never cut.
struct HttpLimits {
  // Ordinary requests, counted from the start until the answer is complete.
  std::chrono::milliseconds stall{60'000};
  // Streams: the ship sends a heartbeat every 20 s, so two missed ones mean
  // the connection is dead (a laptop that slept, a dropped NAT mapping).
  std::chrono::milliseconds stream_silence{45'000};
  // Ordinary requests, from the start to the answer's last byte: a ship
  // that drips its answer a byte at a time never stalls, but must end.
  std::chrono::milliseconds deadline{120'000};
  // The large answers (scries, the streamed notes) get this much longer for
  // each MiB that arrived: the floor of a fair pace is 1 MiB/s.
  std::chrono::milliseconds deadline_per_mib{1'000};
  // The most of a scry's answer kept (the notebooks, a notebook's folders);
  // past it the request fails as Oversized.
  std::size_t max_answer = std::size_t{64} << 20;
};

// Callbacks of a streamed transfer. on_open sees the status and content type
// once the headers are in; on_data sees each chunk of the body; on_tick, when
// set, runs at least once a second while the transfer waits, for the
// caller's own timers. Any returns false to end the transfer early (then
// stream() succeeds).
struct StreamHandlers {
  std::function<bool(long status, std::string_view content_type)> on_open;
  std::function<bool(std::string_view chunk)> on_data;
  std::function<bool()> on_tick;
};

class HttpClient {
 public:
  // A client with an empty cookie store. Throws std::runtime_error
  // ("failed to build HTTP client") when libcurl cannot set one up.
  static std::shared_ptr<HttpClient> create(HttpLimits limits = {});

  const HttpLimits& limits() const { return limits_; }

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends a request and reads the whole response body. Fails with "no data
  // for N ms" when nothing arrives for limits().stall, as Oversized when the
  // body passes the request's max_body (nothing more is read), and as
  // Overdue when the answer is not complete by its deadline.
  std::expected<HttpResponse, HttpError> perform(const HttpRequest& request,
                                                 std::stop_token stop = {}) const;

  // Sends a request and hands the body to `handlers` as it arrives. Returns
  // the status when the server ends the body or a handler stops it; fails
  // as stalled after the request's `stall` (else limits().stream_silence)
  // without a byte.
  std::expected<long, HttpError> stream(const HttpRequest& request, const StreamHandlers& handlers,
                                        std::stop_token stop = {}) const;

  // Rung by every answer that says the cookie's session is gone (401, 403).
  SessionAlarm& session_alarm() const { return alarm_; }

  // Percent-encodes text for a form body or URL component.
  static std::string escape(std::string_view text);

 private:
  explicit HttpClient(HttpLimits limits);
  struct Transfer;
  // `deadline` 0: none; it grows by `per_mib` for each MiB received.
  std::expected<long, HttpError> run(Transfer& transfer, std::chrono::milliseconds silence,
                                     std::chrono::milliseconds deadline,
                                     std::chrono::milliseconds per_mib, std::stop_token stop) const;

  // Transfer drivers whose connection caches are kept for reuse: a fresh
  // connection per request costs more than the transfer of a large answer.
  CURLM* take_multi() const;
  void give_back(CURLM* multi) const;

  HttpLimits limits_;
  mutable SessionAlarm alarm_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  mutable std::mutex idle_mutex_;
  mutable std::vector<CURLM*> idle_multis_;
};

}  // namespace tandrel::urbit
