// The HTTP client a connection shares: one libcurl share handle whose cookie
// store every request made through it reads and writes, so the login cookie
// set on one request is sent by every later one (client reads, channel PUTs,
// the event stream). Safe to use from several threads at once.
//
// Every transfer honours a stop token: requesting stop wakes the transfer at
// once and it fails with "transfer aborted".
#pragma once

#include <curl/curl.h>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::urbit {

struct HttpError {
  std::string message;  // the HTTP client's own description
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when non-empty or method is not GET
};

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string body;
};

// Callbacks of a streamed transfer. on_open sees the status and content type
// once the headers are in; on_data sees each chunk of the body. Either returns
// false to end the transfer early (then stream() succeeds).
struct StreamHandlers {
  std::function<bool(long status, std::string_view content_type)> on_open;
  std::function<bool(std::string_view chunk)> on_data;
};

class HttpClient {
 public:
  // A client with an empty cookie store. Throws std::runtime_error
  // ("failed to build HTTP client") when libcurl cannot set one up.
  static std::shared_ptr<HttpClient> create();

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends a request and reads the whole response body.
  std::expected<HttpResponse, HttpError> perform(const HttpRequest& request,
                                                 std::stop_token stop = {}) const;

  // Sends a request and hands the body to `handlers` as it arrives; no read
  // time-out. Returns the status when the server ends the body or a handler
  // stops it.
  std::expected<long, HttpError> stream(const HttpRequest& request, const StreamHandlers& handlers,
                                        std::stop_token stop = {}) const;

  // Percent-encodes text for a form body or URL component.
  static std::string escape(std::string_view text);

 private:
  HttpClient();
  struct Transfer;
  std::expected<long, HttpError> run(Transfer& transfer, std::stop_token stop) const;

  // Transfer drivers whose connection caches are kept for reuse: a fresh
  // connection per request costs more than the transfer of a large answer.
  CURLM* take_multi() const;
  void give_back(CURLM* multi) const;

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  mutable std::mutex idle_mutex_;
  mutable std::vector<CURLM*> idle_multis_;
};

}  // namespace tandrel::urbit
