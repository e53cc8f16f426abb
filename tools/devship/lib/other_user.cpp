// Another person's client: logs in over HTTP and pokes over its own channel,
// reading the answer from that channel's event stream.
#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "devship/ship.hpp"

namespace devship {
namespace {

// Iterates as unsigned char because isalnum must not be given a negative value. A space becomes
// "%20", and "+" becomes "%2B" so that the server doesn't read it as a space.
std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Keeps channel ids distinct within the process when two clients are created in the same clock
// tick.
std::atomic<std::uint64_t> g_channels{0};

}  // namespace

struct OtherUser::Impl {
  explicit Impl(const std::string& url) : http(url) {}
  httplib::Client http;
  std::string cookie;
  std::string ship;  // without `~`
  std::string uid;
  std::uint64_t next_id = 1;
  // The last event id seen, kept across pokes so that the next stream can ask to resume after it.
  std::optional<std::uint64_t> last_event;
};

OtherUser::OtherUser(std::string url, std::string code, std::string ship)
    : impl_(std::make_unique<Impl>(url)) {
  auto& d = *impl_;
  d.ship = ship.starts_with('~') ? ship.substr(1) : ship;
  d.uid = fmt::format("other-{}-{}", std::chrono::system_clock::now().time_since_epoch().count(),
                      ++g_channels);
  auto res =
      d.http.Post("/~/login", "password=" + form_encode(code), "application/x-www-form-urlencoded");
  if (!res) throw std::runtime_error(fmt::format("login: {}", httplib::to_string(res.error())));
  if (res->status < 200 || res->status > 299 || !res->has_header("Set-Cookie"))
    throw std::runtime_error(fmt::format("login refused: HTTP {}", res->status));
  auto set_cookie = res->get_header_value("Set-Cookie");
  // Keeps only "name=value"; attributes such as Path after the first ";" don't belong in a Cookie
  // header.
  d.cookie = set_cookie.substr(0, set_cookie.find(';'));
}

OtherUser::~OtherUser() = default;

// Sends the action with a PUT, then reads the channel's stream with a GET until a poke response
// with the same id arrives. Calls change the id counter, the last event and the client's timeout
// without a lock, so one object must not be used from several threads at once.
std::expected<void, std::string> OtherUser::poke(const nlohmann::json& action,
                                                 std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  const std::string path = "/~/channel/" + d.uid;
  // The id is used up even if the PUT fails, so a later poke can't mistake a late answer for its
  // own.
  const std::uint64_t id = d.next_id++;
  nlohmann::json body = nlohmann::json::array();
  body.push_back({{"action", "poke"},
                  {"id", id},
                  {"ship", d.ship},
                  {"app", "notes"},
                  {"mark", "notes-action"},
                  {"json", action}});
  httplib::Headers headers{{"Cookie", d.cookie}};
  auto put = d.http.Put(path, headers, body.dump(), "application/json");
  if (!put) return std::unexpected(fmt::format("PUT failed: {}", httplib::to_string(put.error())));
  if (put->status != 204) return std::unexpected(fmt::format("PUT failed: HTTP {}", put->status));

  // Read the channel's stream until the agent's answer to this poke shows up.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Holds microseconds, which the next line splits: 1500 ms becomes 1 second and 500000
  // microseconds. This timeout ends a silent stream, since the deadline is only checked when bytes
  // arrive.
  auto secs = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  d.http.set_read_timeout(secs / 1000000, secs % 1000000);
  httplib::Headers get_headers{{"Cookie", d.cookie}, {"Accept", "text/event-stream"}};
  if (d.last_event) get_headers.emplace("Last-Event-ID", std::to_string(*d.last_event));
  std::optional<std::expected<void, std::string>> answer;
  std::string buffer, data;
  std::optional<std::uint64_t> event_id;
  // Stopping from the callback makes the GET itself report an error, so its result is ignored and
  // `answer` decides the outcome.
  auto got = d.http.Get(path, get_headers, [&](const char* bytes, std::size_t n) {
    buffer.append(bytes, n);
    std::size_t nl;
    // A chunk can end in the middle of a line; the rest stays in `buffer` until its newline
    // arrives.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.starts_with("id: "))
        event_id = std::stoull(line.substr(4));
      else if (line.starts_with("data: "))
        data += line.substr(6);
      else if (line.empty() && !data.empty()) {
        // Parsing without exceptions turns malformed data into a discarded value, which fails the
        // is_object test and is skipped.
        auto msg = nlohmann::json::parse(data, nullptr, false);
        data.clear();
        if (event_id) d.last_event = event_id;
        if (msg.is_object() && msg.value("response", "") == "poke" && msg.value("id", 0ull) == id) {
          if (msg.contains("err"))
            answer = std::unexpected(msg["err"].get<std::string>());
          else
            answer = std::expected<void, std::string>{};
        }
      }
    }
    return !answer && std::chrono::steady_clock::now() < deadline;
  });
  (void)got;
  // Sent even when no answer came, and its result is ignored, so a failed ack doesn't change what
  // the poke returns.
  if (d.last_event) {
    nlohmann::json ack = nlohmann::json::array();
    ack.push_back({{"action", "ack"}, {"event-id", *d.last_event}});
    d.http.Put(path, headers, ack.dump(), "application/json");
  }
  if (!answer) return std::unexpected("no answer to the poke in time");
  return *answer;
}

}  // namespace devship
