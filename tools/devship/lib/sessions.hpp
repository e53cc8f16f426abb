// Login sessions: who a token belongs to, how long it lives, and the cookie
// that carries it. Plain data; the ship holds its lock around every call.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devship/ship.hpp"

namespace devship {

using SteadyClock = std::chrono::steady_clock;

struct Session {
  std::string identity;  // the ship for its owner, a guest @p otherwise
  bool owner = false;
  SteadyClock::time_point expires;
};

class Sessions {
 public:
  Sessions(std::string ship, Era era);

  // "urbauth-~zod"
  const std::string& cookie_name() const { return cookie_name_; }

  // A new session; expired ones are forgotten on the way. Returns its token.
  std::string open(bool owner, SteadyClock::time_point now);
  // The session behind `token` while it lives (none: unknown or expired).
  const Session* live(const std::string& token, SteadyClock::time_point now) const;
  // A session known to exist (the one a request was answered under).
  const Session& at(const std::string& token) const { return sessions_.at(token); }
  bool contains(const std::string& token) const { return sessions_.contains(token); }
  void erase(const std::string& token) { sessions_.erase(token); }
  // Every token, or only the owner's.
  std::vector<std::string> tokens(bool owners_only = false) const;

  // Pushes the session's expiry to a full lifetime from `now` and returns the
  // Set-Cookie value that says so (none: no such session).
  std::optional<std::string> slide(const std::string& token, SteadyClock::time_point now);
  // The Set-Cookie value that makes a client drop `token`.
  std::string expired_cookie(const std::string& token) const;

 private:
  long max_age(const Session& s) const;

  std::string ship_;
  Era era_;
  std::string cookie_name_;
  std::map<std::string, Session> sessions_;
};

}  // namespace devship
