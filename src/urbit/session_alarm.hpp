// The ship no longer taking our login. Every request of a session goes
// through one HTTP client, which rings its alarm when the ship answers 401
// (the session is unknown or expired) or 403 (we are taken for a guest):
// whatever the request was (a poke's PUT, an ack, a scry, a stream), the
// session is gone and waiting for a stream to fall silent only loses time.
//
// Sessions are numbered: each login that succeeds begins a new one. A
// request remembers the session it was sent under, and only an answer to a
// request of the current session ends it: a late 401 to a request of a
// session already replaced says nothing about the new one. Whatever was made
// under a session that is over (a channel, its pokes) belongs to the old
// login and is not used again.
//
// Those who must act on it (the link logs in again, a poke waiting for its
// answer gives up) arm a stop source, which the next ring, or the next
// login, requests stop on. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <stop_token>

namespace tandrel::urbit {

class SessionAlarm {
 public:
  // Whether an answer with this status says the session is gone.
  static bool session_gone(long status) { return status == 401 || status == 403; }

  // The current session's number: 0 before the first login.
  std::uint64_t session() const;
  // A login succeeded: a new session is current and has not ended. The
  // armed sources are stopped, since what they wait on belongs to the old one.
  void begin();
  // The answer to a request sent under `session` said it is gone. Ends it
  // and stops every armed source when it is the current session.
  void ring(std::uint64_t session);
  // Whether the current session has ended (and no login followed yet).
  bool ended() const;
  // Whether `session` is over: ended, or replaced by a later login.
  bool over(std::uint64_t session) const;

  // Keeps a source armed while it lives.
  class Armed {
   public:
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    ~Armed();

   private:
    friend class SessionAlarm;
    Armed(SessionAlarm& alarm, std::list<std::stop_source>::iterator at) : alarm_(alarm), at_(at) {}
    SessionAlarm& alarm_;
    std::list<std::stop_source>::iterator at_;
  };
  // Until the result goes, a ring or a login requests stop on `source`.
  // Arm first, then look at ended() or over(): nothing is missed in between.
  [[nodiscard]] Armed arm(std::stop_source source);

 private:
  void stop_armed();

  mutable std::mutex mutex_;
  std::uint64_t session_ = 0;
  bool ended_ = false;
  std::list<std::stop_source> armed_;
};

}  // namespace tandrel::urbit
