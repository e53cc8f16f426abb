/*
 * Turns a PUT body into typed actions and keeps the event queue of a channel. parse_actions hands
 * each element to read_action, whose helpers throw Bad at the first thing that does not fit.
 * Answers, facts and quits all go through push, which numbers them and appends them to the queue;
 * ack takes them off the front again. fact and ack share last_ack and the unacked counts, from
 * which a clogged subscription is recognised.
 */
#include "channel.hpp"

#include <fmt/format.h>

#include "names.hpp"

namespace devship {
namespace {

// Carries no text, because a bad element leads to the same answer whatever is wrong with it.
struct Bad {};

const Json& need(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Bad{};
  return *it;
}

// A plain non-negative integer; strings, negatives and fractions are refused.
std::uint64_t number(const Json& obj, const char* key) {
  const Json& v = need(obj, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, so a parsed value that gets here as an
  // integer is negative and fails; a Json set from a signed integer in code can pass.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  throw Bad{};
}

std::string string(const Json& obj, const char* key) {
  const Json& v = need(obj, key);
  if (!v.is_string()) throw Bad{};
  return v.get<std::string>();
}

// The first character must be a lowercase letter: `helm-hi` passes, `2a` and `Notes` do not.
bool is_term(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// "/a/b": segments of @ta characters, no empty segment, no trailing "/".
bool is_path(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  std::size_t start = 1;
  // `<=` lets a trailing slash be seen: for `/a/` start reaches 3, the size, and the empty segment
  // there is refused. For `/a` start becomes 3 with a size of 2, and the loop ends.
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (end == start) return false;
    for (char c : p.substr(start, end - start))
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
            c == '~'))
        return false;
    start = end + 1;
  }
  return true;
}

ChannelAction read_action(const Json& obj) {
  if (!obj.is_object()) throw Bad{};
  ChannelAction a;
  std::string kind = string(obj, "action");
  if (kind == "poke") {
    a.kind = ChannelAction::Kind::Poke;
    a.id = number(obj, "id");
    a.ship = string(obj, "ship");
    a.app = string(obj, "app");
    a.mark = string(obj, "mark");
    a.json = need(obj, "json");
    if (!is_term(a.app) || !is_term(a.mark)) throw Bad{};
  } else if (kind == "subscribe") {
    a.kind = ChannelAction::Kind::Subscribe;
    a.id = number(obj, "id");
    a.ship = string(obj, "ship");
    a.app = string(obj, "app");
    a.path = string(obj, "path");
    if (!is_term(a.app) || !is_path(a.path)) throw Bad{};
  } else if (kind == "unsubscribe") {
    a.kind = ChannelAction::Kind::Unsubscribe;
    a.id = number(obj, "id");
    a.subscription = number(obj, "subscription");
  } else if (kind == "ack") {
    a.kind = ChannelAction::Kind::Ack;
    a.event_id = number(obj, "event-id");
  } else if (kind == "delete") {
    a.kind = ChannelAction::Kind::Delete;
  } else {
    throw Bad{};
  }
  // Ship names go without `~` here; "~zod" does not parse as one.
  if ((a.kind == ChannelAction::Kind::Poke || a.kind == ChannelAction::Kind::Subscribe) &&
      !is_patp(a.ship))
    throw Bad{};
  return a;
}

}  // namespace

// The list is complete before a caller runs it, so one bad element means that no action takes
// effect. An empty array is a valid, empty list here; put decides whether to accept it.
std::expected<std::vector<ChannelAction>, std::string> parse_actions(std::string_view body) {
  if (body.empty()) return std::unexpected("no put body");
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected("put body not json");
  if (!parsed.is_array()) return std::unexpected("invalid channel json");
  std::vector<ChannelAction> out;
  try {
    for (const auto& element : parsed) out.push_back(read_action(element));
  } catch (const Bad&) {
    return std::unexpected("invalid channel json");
  }
  return out;
}

bool is_channel_uid(std::string_view uid) {
  if (uid.empty()) return false;
  for (char c : uid)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '~' || c == '-'))
      return false;
  return true;
}

void Channel::push(std::string data, std::optional<std::uint64_t> fact_of) {
  queue.push_back({next_event_id++, std::move(data), fact_of});
}

// Key order as in the ship's own test vectors; clients must not rely on it.
void Channel::poke_answer(std::uint64_t id, const std::optional<std::string>& err) {
  // dump() adds the quotes and escapes, so quotes in the error text do not break the message.
  if (err)
    push(fmt::format(R"({{"err":{},"id":{},"response":"poke"}})", Json(*err).dump(), id));
  else
    push(fmt::format(R"({{"ok":"ok","id":{},"response":"poke"}})", id));
}

void Channel::watch_answer(std::uint64_t id, const std::optional<std::string>& err) {
  if (err)
    push(fmt::format(R"({{"err":{},"id":{},"response":"subscribe"}})", Json(*err).dump(), id));
  else
    push(fmt::format(R"({{"ok":"ok","id":{},"response":"subscribe"}})", id));
}

void Channel::fact(std::uint64_t sub, const Json& json, std::size_t threshold,
                   std::chrono::milliseconds timeout, SteadyClock::time_point now) {
  auto it = subscriptions.find(sub);
  if (it == subscriptions.end()) return;  // facts for forgotten subscriptions are dropped
  // Decided before this fact is counted. With a threshold of 3, three facts bring the count to 3
  // and the fourth is the first that can clog, provided the last ack is also older than the
  // timeout.
  bool clogged = it->second.unacked_facts >= threshold && now - last_ack > timeout;
  if (fact_mark.empty())
    push(fmt::format(R"({{"json":{},"id":{},"response":"diff"}})", json.dump(), sub), sub);
  else
    push(fmt::format(R"({{"json":{},"id":{},"response":"diff","mark":{}}})", json.dump(), sub,
                     Json(fact_mark).dump()),
         sub);
  it->second.unacked_facts += 1;
  // Comes last, because quit erases the entry that `it` points to.
  if (clogged) quit(sub);
}

void Channel::quit(std::uint64_t sub) {
  subscriptions.erase(sub);
  push(fmt::format(R"({{"id":{},"response":"quit"}})", sub));
}

void Channel::ack(std::uint64_t event_id, SteadyClock::time_point now) {
  // Moves even if nothing is removed, which holds off the clog rule. With 4, 5 and 6 queued, an
  // ack of 5 leaves 6.
  last_ack = now;
  while (!queue.empty() && queue.front().id <= event_id) {
    if (queue.front().fact_of) {
      auto it = subscriptions.find(*queue.front().fact_of);
      // The subscription may be gone, or opened again under the same id with its count back at 0;
      // the test keeps the unsigned count from wrapping.
      if (it != subscriptions.end() && it->second.unacked_facts > 0) it->second.unacked_facts -= 1;
    }
    queue.pop_front();
  }
}

}  // namespace devship
