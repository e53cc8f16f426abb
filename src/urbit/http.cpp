/*
 * Runs blocking HTTP transfers on libcurl. perform() and stream() each build a Transfer on the
 * stack, let prepare() set its options and hand it to run(); they differ in whether the body is
 * collected or passed to handlers. run() drives the transfer on a multi handle borrowed from a
 * small pool, while libcurl calls back into the Transfer, which notes when bytes arrive, opens the
 * response once and can refuse more data. run() then turns the way the loop ended into a status or
 * an HttpError. Cookies, DNS entries and TLS sessions live in the client's share handle, open
 * connections in the pooled multi handles.
 */
#include "urbit/http.hpp"

#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

#include "text/shown.hpp"

namespace tandrel::urbit {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static makes the setup run once even when several threads arrive together;
// later calls only pass through.
void ensure_curl_global() { static CurlGlobal once; }

// With the default 60 s stall limit, this runs out first, so a dead host is reported as
// Unreachable and not as Silent.
constexpr long kConnectTimeoutSeconds = 10;

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  // Schemes are case-insensitive: OR with 0x20 turns 'H' (0x48) into 'h' (0x68) and leaves ':' and
  // '/' alone, as they already have that bit.
  return std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == (b | 0x20); });
}

}  // namespace

// `https` decides what an ambiguous code means, and `verify_result` counts only when the
// certificate was refused. The limits run() enforces itself (Silent, Overdue, Oversized) do not
// pass through here.
Reach classify_failure(CURLcode code, long verify_result, bool https) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:  // only the connect has a curl time-out
      return Reach::Unreachable;
    case CURLE_SSL_CONNECT_ERROR:
      return https ? Reach::NotTls : Reach::Other;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      // A TLS port closes on a plain request or answers with TLS records.
      return https ? Reach::Other : Reach::NotHttp;
    case CURLE_PEER_FAILED_VERIFICATION:
      switch (verify_result) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
          return Reach::CertExpired;
        // The chain verified and libcurl's own host check refused the name:
        // libcurl 7.88 then reports X509_V_ERR_UNSPECIFIED (seen with a
        // trusted certificate for another name).
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED:
        case X509_V_ERR_HOSTNAME_MISMATCH:
          return Reach::CertName;
        default:
          return Reach::CertUntrusted;
      }
    // Also takes the CURLE_RECV_ERROR that run() sets when the multi handle itself fails.
    default:
      return Reach::Other;
  }
}

namespace {

// The path of a transfer's URL, for messages: "/~/name".
std::string path_of(CURL* easy) {
  const char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  std::string_view text = url ? url : "";
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
    // Drops the scheme and then the host, so messages carry neither. A URL without a slash after
    // the host gives "/"; a query string stays.
    text.remove_prefix(scheme + 3);
    const auto slash = text.find('/');
    text = slash == std::string_view::npos ? "/" : text.substr(slash);
  }
  return text::shown(text, 200);
}

std::string duration_text(std::chrono::milliseconds d) {
  // Whole seconds read as seconds: 120000 ms gives "120 s", 1500 ms gives "1500 ms".
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::string size_text(std::size_t bytes) {
  // Only exact multiples are shown in MiB: 1048576 gives "1 MiB", 1500000 gives "1500000 bytes".
  // The lower bound keeps 0 from reading "0 MiB".
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) {
    return fmt::format("{} MiB", bytes >> 20);
  }
  return fmt::format("{} bytes", bytes);
}

}  // namespace

std::chrono::milliseconds grown_deadline(std::chrono::milliseconds base,
                                         std::chrono::milliseconds per_mib, std::uint64_t bytes) {
  // Without this a base of 0, which means no deadline, would become a real one as soon as a MiB
  // arrived.
  if (base.count() <= 0 || per_mib.count() <= 0) return base;
  // The shift counts whole MiB only: with a base of 120 s and 1 s per MiB, 3.5 MiB received gives
  // 123 s.
  const auto mib = static_cast<std::chrono::milliseconds::rep>(bytes >> 20);
  return base + per_mib * mib;
}

// The state of one transfer, and the owner of its easy handle and header list. libcurl holds
// pointers to this object and its error buffer, so it must stay at one address until the handle is
// cleaned up.
struct HttpClient::Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  const StreamHandlers* handlers = nullptr;  // null: collect the body
  HttpResponse response;
  bool opened = false;
  bool stopped_by_handler = false;
  std::size_t max_body = kSmallAnswer;  // when collecting the body
  bool oversized = false;
  std::uint64_t received = 0;  // body bytes
  // Starts at construction and moves only when header or body bytes arrive, so connecting, sending
  // the request and waiting for the answer all count as silence.
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();

  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }

  // Called before the first body byte (and for empty bodies, at the end).
  bool open() {
    if (opened) return true;
    // Set before on_open runs, so the handler is called at most once even though on_header,
    // on_write and the end of run() all come through here.
    opened = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const char* type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    response.status = status;
    response.content_type = type ? type : "";
    if (handlers && handlers->on_open && !handlers->on_open(status, response.content_type)) {
      stopped_by_handler = true;
      return false;
    }
    return true;
  }

  // The blank line after a final header block means the response is open,
  // even before any body byte arrives.
  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t n = size * count;
    self->last_byte = std::chrono::steady_clock::now();
    const std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
      // Interim 1xx blocks also end in a blank line and must not open the response. Returning 0
      // for a non-empty line makes libcurl end the transfer with CURLE_WRITE_ERROR, which run()
      // reads together with stopped_by_handler.
      if (status >= 200 && !self->open()) return 0;
    }
    return n;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t n = size * count;
    self->last_byte = std::chrono::steady_clock::now();
    if (!self->open()) return 0;
    self->received += n;
    if (!self->handlers) {
      // Checked before appending, so the body never passes the cap; the chunk that would cross it
      // is dropped whole. Streamed bodies have no such cap.
      if (self->response.body.size() + n > self->max_body) {
        self->oversized = true;
        return 0;
      }
      // Grow as append would, but never past the cap: a large answer then
      // holds at most the cap, not twice it.
      auto& body = self->response.body;
      if (body.size() + n > body.capacity()) {
        // With a 1 MiB cap and a full buffer of 700000 bytes, doubling would ask for 1400000; the
        // cap holds it to 1048576. The check above ensures that the new chunk still fits.
        body.reserve(std::min(self->max_body, std::max(body.size() + n, 2 * body.capacity())));
      }
      body.append(data, n);
      return n;
    }
    if (self->handlers->on_data && !self->handlers->on_data(std::string_view(data, n))) {
      self->stopped_by_handler = true;
      return 0;
    }
    return n;
  }
};

HttpClient::HttpClient(HttpLimits limits) : limits_(limits) {}

std::shared_ptr<HttpClient> HttpClient::create(HttpLimits limits) {
  ensure_curl_global();
  std::shared_ptr<HttpClient> client(new HttpClient(limits));
  // From here on a throw is cleaned up by the client's destructor, which accepts a null share.
  client->share_ = curl_share_init();
  if (!client->share_) throw std::runtime_error("failed to build HTTP client");
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // One mutex for each kind of shared data, so a thread using the cookies does not hold up one
    // using the DNS cache. The raw `self` pointer stays valid because the client lives on the heap
    // and cannot be copied.
    static_cast<HttpClient*>(self)->locks_[data].lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClient*>(self)->locks_[data].unlock();
  };
  // curl_share_setopt is variadic and would receive the lambda object itself; these variables
  // force the conversion to a plain function pointer.
  curl_lock_function lock_fn = lock;
  curl_unlock_function unlock_fn = unlock;
  bool ok =
      curl_share_setopt(client->share_, CURLSHOPT_LOCKFUNC, lock_fn) == CURLSHE_OK &&
      curl_share_setopt(client->share_, CURLSHOPT_UNLOCKFUNC, unlock_fn) == CURLSHE_OK &&
      curl_share_setopt(client->share_, CURLSHOPT_USERDATA, client.get()) == CURLSHE_OK &&
      curl_share_setopt(client->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) == CURLSHE_OK &&
      curl_share_setopt(client->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(client->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) throw std::runtime_error("failed to build HTTP client");
  return client;
}

HttpClient::~HttpClient() {
  // Closing cached connections may still touch the share, so the multi handles go first. The
  // mutexes outlive both, since members are destroyed after this body.
  for (CURLM* multi : idle_multis_) curl_multi_cleanup(multi);
  if (share_) curl_share_cleanup(share_);
}

CURLM* HttpClient::take_multi() const {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_multis_.empty()) {
      // Takes the handle returned last, whose connections are the least likely to have been closed
      // by the server. Once out of the list it belongs to one run() alone.
      CURLM* multi = idle_multis_.back();
      idle_multis_.pop_back();
      return multi;
    }
  }
  return curl_multi_init();
}

void HttpClient::give_back(CURLM* multi) const {
  constexpr std::size_t kMaxIdle = 4;
  {
    std::lock_guard lock(idle_mutex_);
    // Handles beyond the limit are freed below, outside the lock, because closing their
    // connections can take time.
    if (idle_multis_.size() < kMaxIdle) {
      idle_multis_.push_back(multi);
      return;
    }
  }
  curl_multi_cleanup(multi);
}

std::string HttpClient::escape(std::string_view text) {
  // Static, so it may be called before any client exists.
  ensure_curl_global();
  char* out = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!out) return std::string(text);
  std::string result(out);
  curl_free(out);
  return result;
}

// Drives one transfer to its end on the calling thread. The loop records why it stopped, the multi
// handle is then detached and kept or freed, and only after that is the outcome worked out, in an
// order that matters.
std::expected<long, HttpError> HttpClient::run(Transfer& t, std::chrono::milliseconds silence,
                                               std::chrono::milliseconds deadline,
                                               std::chrono::milliseconds per_mib,
                                               std::stop_token stop) const {
  const auto started = std::chrono::steady_clock::now();
  // A multi handle lets a stop request wake the transfer at once instead of
  // waiting for curl's next progress tick.
  CURLM* multi = take_multi();
  if (!multi) return std::unexpected(HttpError{"failed to create transfer"});
  // A refusal speaks of the session the request was sent under.
  const std::uint64_t session = alarm_.session();
  curl_multi_add_handle(multi, t.easy);
  std::optional<std::stop_callback<std::function<void()>>> wake;
  // If stop was already requested, the callback runs right here; the loop then performs once
  // before it sees the request.
  wake.emplace(stop, [multi] { curl_multi_wakeup(multi); });

  // Polls wake often enough to notice a stall or the deadline within a
  // quarter of its limit.
  const auto shortest = deadline.count() > 0 ? std::min(silence, deadline) : silence;
  // The 60 s default stall would give 15 s and is held to 1 s, which also keeps on_tick at once a
  // second; a 200 ms limit gives 50 ms. The lower bound of 1 prevents a busy loop with limits
  // under 4 ms.
  const int poll_ms =
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(shortest.count() / 4, 1, 1000));
  CURLcode result = CURLE_OK;
  bool aborted = false;
  bool stalled = false;
  bool overdue = false;
  bool cut = false;  // ended by on_tick while still running
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    // Checked before stop and the limits, so a transfer that has just completed is not reported as
    // aborted or late.
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        // The result is copied out because the message does not survive removing the handle.
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (stop.stop_requested()) {
      aborted = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - t.last_byte >= silence) {
      stalled = true;
      break;
    }
    if (deadline.count() > 0 && now - started >= grown_deadline(deadline, per_mib, t.received)) {
      overdue = true;
      break;
    }
    if (t.handlers && t.handlers->on_tick && !t.handlers->on_tick()) {
      t.stopped_by_handler = true;
      cut = true;
      break;
    }
    // Returns early on socket activity or a wake-up. A wake-up sent before this call is
    // remembered, so a stop arriving just after the check above is not lost.
    curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
  }
  // Unregistering waits for a wake-up running on the stopping thread, so
  // none can touch the handle after it is freed.
  wake.reset();
  // The easy handle must leave the multi before either is cleaned up; it stays usable for the
  // getinfo calls below.
  curl_multi_remove_handle(multi, t.easy);
  // A transfer left mid-way leaves its connection in an unknown state.
  if (!aborted && !stalled && !overdue && !cut && result == CURLE_OK) {
    give_back(multi);
  } else {
    curl_multi_cleanup(multi);
  }

  if (aborted) return std::unexpected(HttpError{"transfer aborted"});
  if (stalled) {
    return std::unexpected(
        HttpError{fmt::format("no data for {} ms", silence.count()), Reach::Silent});
  }
  if (overdue) {
    return std::unexpected(
        HttpError{fmt::format("no complete answer to {} within {}", path_of(t.easy),
                              duration_text(grown_deadline(deadline, per_mib, t.received))),
                  Reach::Overdue});
  }
  // Must come before the result check: libcurl reports the refused chunk as a plain
  // CURLE_WRITE_ERROR, which would end up as Other.
  if (t.oversized) {
    return std::unexpected(HttpError{fmt::format("the ship's answer to {} is larger than {}",
                                                 path_of(t.easy), size_text(t.max_body)),
                                     Reach::Oversized});
  }
  // A write error caused by a handler's refusal is a wanted end and counts as success. An end by
  // on_tick leaves CURLE_OK and passes here too.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.stopped_by_handler)) {
    // The error buffer holds the more specific text but may be empty, hence the generic fallback.
    std::string message = t.error[0] ? t.error : curl_easy_strerror(result);
    long verify = X509_V_OK;
    curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    const char* url = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
    return std::unexpected(
        HttpError{std::move(message), classify_failure(result, verify, url && is_https(url))});
  }
  // Usually does nothing, as the final header block has already opened the response. The return
  // value no longer matters once the transfer is over.
  t.open();
  if (SessionAlarm::session_gone(t.response.status)) alarm_.ring(session);
  // Known only once the transfer is over.
  const char* location = nullptr;
  // Filled because following redirects is off: libcurl then gives the absolute URL it would have
  // gone to.
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
  t.response.location = location ? location : "";
  return t.response.status;
}

namespace {

// Sets the options both kinds of transfer share. The header list goes back through the reference
// so that the Transfer frees it, after the transfer has ended.
void prepare(CURL* easy, CURLSH* share, const HttpRequest& request, curl_slist*& headers,
             char* error) {
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for time-outs, which would not work with transfers on several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; a mismatch ends as CertName.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets the body hold zero bytes, where libcurl would otherwise stop at the
    // first one.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // libcurl keeps this pointer without copying, so the request must outlive the transfer; it
    // does, as run() blocks. Unless the request names a Content-Type, libcurl sends the form one.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") {
      // Replaces only the verb: a PUT is sent exactly like a POST under another name.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
}

}  // namespace

std::expected<HttpResponse, HttpError> HttpClient::perform(const HttpRequest& request,
                                                           std::stop_token stop) const {
  Transfer t;
  t.easy = curl_easy_init();
  if (!t.easy) return std::unexpected(HttpError{"failed to create transfer"});
  prepare(t.easy, share_, request, t.headers, t.error);
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
  t.max_body = request.max_body;
  // A value of 0 in the request falls back to the client's limits, by default 60 s of silence and
  // 120 s in all. The growth per MiB is taken from the request alone.
  auto status = run(t, request.stall.count() > 0 ? request.stall : limits_.stall,
                    request.deadline.count() > 0 ? request.deadline : limits_.deadline,
                    request.deadline_per_mib, stop);
  if (!status) return std::unexpected(status.error());
  // The move is explicit because a member of a local is not moved on return by itself.
  return std::move(t.response);
}

std::expected<long, HttpError> HttpClient::stream(const HttpRequest& request,
                                                  const StreamHandlers& handlers,
                                                  std::stop_token stop) const {
  Transfer t;
  t.easy = curl_easy_init();
  if (!t.easy) return std::unexpected(HttpError{"failed to create transfer"});
  // Only the address is kept, so `handlers` must live until this call returns. Being non-null, it
  // also makes on_write pass chunks on and leave response.body empty.
  t.handlers = &handlers;
  prepare(t.easy, share_, request, t.headers, t.error);
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
  // The deadline goes through as it is: 0 means none here, so an event stream can stay open as
  // long as bytes keep arriving.
  return run(t, request.stall.count() > 0 ? request.stall : limits_.stream_silence,
             request.deadline, request.deadline_per_mib, stop);
}

}  // namespace tandrel::urbit
