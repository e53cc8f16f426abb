/*
 * Keeps login sessions in a map from token to session; the caller passes in the current time. One
 * lifetime rule sets both the stored expiry and the cookie's Max-Age, so ship and client agree on
 * when a session ends. Entries past their expiry stay in the map until open() sweeps them, so
 * being in the map does not mean being live.
 */
#include "sessions.hpp"

#include <fmt/format.h>

#include "names.hpp"

namespace devship {
namespace {

constexpr long kOwnerMaxAgeE25 = 2592000;  // 30 days
constexpr long kMaxAge = 604800;           // 7 days: guests, and everyone before 2025

}  // namespace

Sessions::Sessions(std::string ship, Era era)
    : ship_(std::move(ship)), era_(era), cookie_name_("urbauth-" + ship_) {}

long Sessions::max_age(const Session& s) const {
  return (era_ == Era::E25 && s.owner) ? kOwnerMaxAgeE25 : kMaxAge;
}

std::string Sessions::open(bool owner, SteadyClock::time_point now) {
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires <= now; });
  std::string token = random_token();
  Session s{owner ? ship_ : random_guest_name(), owner, {}};
  s.expires = now + std::chrono::seconds(max_age(s));
  sessions_.emplace(token, std::move(s));
  return token;
}

// An expiry equal to `now` already counts as expired, as in open()'s sweep. The pointer leads into
// the map and holds only until that entry is erased.
const Session* Sessions::live(const std::string& token, SteadyClock::time_point now) const {
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second.expires <= now) return nullptr;
  return &it->second;
}

std::vector<std::string> Sessions::tokens(bool owners_only) const {
  std::vector<std::string> out;
  for (const auto& [t, s] : sessions_)
    if (!owners_only || s.owner) out.push_back(t);
  return out;
}

std::optional<std::string> Sessions::slide(const std::string& token, SteadyClock::time_point now) {
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  auto age = max_age(it->second);
  it->second.expires = now + std::chrono::seconds(age);
  return fmt::format("{}={}; Path=/; Max-Age={}", cookie_name_, token, age);
}

std::string Sessions::expired_cookie(const std::string& token) const {
  return fmt::format("{}={}; Path=/; Max-Age=0", cookie_name_, token);
}

}  // namespace devship
