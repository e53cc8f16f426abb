// Plain HTTP helpers for poking at the simulated ship from tests: a cookie
// holding client over cpp-httplib and an event-stream reader over libcurl.
// Deliberately not the product's client, so the ship is checked on its own.
#pragma once

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <devship/ship.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.hpp"

namespace devship::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kCode = "lidlut-tabwed-pillex-ridrup";

inline Options fast_options(Era era = Era::E25) {
  Options o;
  o.era = era;
  o.seed_file = tandrel::testing::sample_seed();
  return o;
}

// As fast_options, with the control paths switched on.
inline Options controlled_options(Era era = Era::E25) {
  Options o = fast_options(era);
  o.control = true;
  return o;
}

// One user agent: keeps the session cookie it was given, like a browser.
class Client {
 public:
  explicit Client(const Ship& ship) : http_(ship.url()) {
    http_.set_decompress(false);
    // Well past any delay a test sets, far short of the library's 5 minutes.
    http_.set_connection_timeout(5s);
    http_.set_read_timeout(30s);
  }

  // "name=value" of the last set-cookie seen; empty before.
  std::string cookie;

  httplib::Result login(const std::string& code = kCode) {
    return remember(
        http_.Post("/~/login", "password=" + code, "application/x-www-form-urlencoded"));
  }
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    return remember(http_.Get(path, with_cookie(std::move(headers))));
  }
  httplib::Result put(const std::string& path, const std::string& body) {
    return remember(http_.Put(path, with_cookie({}), body, "application/json"));
  }
  httplib::Result put(const std::string& path, const Json& actions) {
    return put(path, actions.dump());
  }
  httplib::Result post(const std::string& path, const std::string& body, const std::string& type) {
    return remember(http_.Post(path, with_cookie({}), body, type));
  }
  httplib::Result send(const std::string& method, const std::string& path) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = with_cookie({});
    return remember(http_.send(req));
  }

 private:
  httplib::Headers with_cookie(httplib::Headers h) {
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    return h;
  }
  httplib::Result remember(httplib::Result r) {
    if (r && r->has_header("Set-Cookie")) {
      auto v = r->get_header_value("Set-Cookie");
      if (v.find("Max-Age=0") == std::string::npos) cookie = v.substr(0, v.find(';'));
    }
    return r;
  }
  httplib::Client http_;
};

// Poke and subscribe action objects as a client writes them.
inline Json poke(std::uint64_t id, Json payload, std::string mark = "notes-action") {
  return {{"action", "poke"},        {"id", id},
          {"ship", "zod"},           {"app", "notes"},
          {"mark", std::move(mark)}, {"json", std::move(payload)}};
}
inline Json subscribe(std::uint64_t id, const std::string& flag) {
  return {{"action", "subscribe"},
          {"id", id},
          {"ship", "zod"},
          {"app", "notes"},
          {"path", "/v0/notes/" + flag + "/stream"}};
}
inline Json ack(std::uint64_t event_id) { return {{"action", "ack"}, {"event-id", event_id}}; }

struct SseEvent {
  std::uint64_t id;
  Json data;
};

// A streamed GET of a channel read on its own thread. Raw bytes are kept so
// tests can check the exact framing.
class EventStream {
 public:
  EventStream(const Ship& ship, const std::string& uid, const std::string& cookie,
              std::optional<std::uint64_t> last_event_id = std::nullopt,
              const std::vector<std::string>& extra_headers = {})
      : url_(ship.url() + "/~/channel/" + uid) {
    for (const auto& h : extra_headers) headers_ = curl_slist_append(headers_, h.c_str());
    headers_ = curl_slist_append(headers_, ("Cookie: " + cookie).c_str());
    headers_ = curl_slist_append(headers_, "Accept: text/event-stream");
    if (last_event_id)
      headers_ =
          curl_slist_append(headers_, ("Last-Event-ID: " + std::to_string(*last_event_id)).c_str());
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~EventStream() {
    thread_.request_stop();
    // Shutting the socket down ends the transfer at once rather than at
    // curl's next progress tick.
    {
      std::lock_guard lock(m_);
      if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    }
    thread_.join();
    curl_slist_free_all(headers_);
  }

  std::string raw() const {
    std::lock_guard lock(m_);
    return raw_;
  }
  long status() const {
    std::lock_guard lock(m_);
    return status_;
  }
  bool ended() const {
    std::lock_guard lock(m_);
    return ended_;
  }
  CURLcode result() const {
    std::lock_guard lock(m_);
    return result_;
  }

  // Complete events received so far, in order ("id:" and "data:" lines).
  std::vector<SseEvent> events() const {
    std::vector<SseEvent> out;
    std::string text = raw();
    std::uint64_t id = 0;
    bool have_id = false;
    std::string data;
    std::size_t pos = 0, nl;
    while ((nl = text.find('\n', pos)) != std::string::npos) {
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.starts_with("id: ")) {
        id = std::stoull(line.substr(4));
        have_id = true;
      } else if (line.starts_with("data: ")) {
        data = line.substr(6);
      } else if (line.empty() && have_id) {
        out.push_back({id, Json::parse(data)});
        have_id = false;
        data.clear();
      }
    }
    return out;
  }

  // Waits until `pred()` holds (re-checked on every chunk) or the time is up.
  // `pred` runs unlocked (it reads the stream itself), so a chunk can land
  // while it runs: the change counter makes sure that chunk is looked at.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_);
    for (;;) {
      const auto seen = changes_;
      lock.unlock();
      if (pred()) return true;
      lock.lock();
      if (!cv_.wait_until(lock, deadline, [&] { return changes_ != seen; })) {
        lock.unlock();
        return pred();
      }
    }
  }
  bool wait_events(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    return wait_for([&] { return events().size() >= n; }, timeout);
  }
  bool wait_end(std::chrono::milliseconds timeout = 5s) {
    return wait_for([&] { return ended(); }, timeout);
  }

 private:
  static std::size_t on_data(char* p, std::size_t size, std::size_t n, void* self) {
    auto* s = static_cast<EventStream*>(self);
    {
      std::lock_guard lock(s->m_);
      s->raw_.append(p, size * n);
      ++s->changes_;
    }
    s->cv_.notify_all();
    return size * n;
  }
  static int on_socket(void* self, curl_socket_t fd, curlsocktype) {
    auto* s = static_cast<EventStream*>(self);
    std::lock_guard lock(s->m_);
    s->socket_ = fd;
    return CURL_SOCKOPT_OK;
  }
  static int on_progress(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::stop_token*>(token)->stop_requested() ? 1 : 0;
  }
  void run(std::stop_token stop) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &EventStream::on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &EventStream::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &EventStream::on_socket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, this);
    CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    {
      std::lock_guard lock(m_);
      socket_ = -1;  // curl closes it next
    }
    curl_easy_cleanup(curl);
    {
      std::lock_guard lock(m_);
      status_ = code;
      result_ = rc;
      ended_ = true;
      ++changes_;
    }
    cv_.notify_all();
  }

  std::string url_;
  curl_slist* headers_ = nullptr;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string raw_;
  long status_ = 0;
  CURLcode result_ = CURLE_OK;
  bool ended_ = false;
  std::uint64_t changes_ = 0;
  int socket_ = -1;
  std::jthread thread_;
};

// Waits until `pred()` holds, polling briefly (for ship state without a stream).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

}  // namespace devship::testing
