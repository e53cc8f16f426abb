// The ship no longer taking our login. Every request of a session goes
// through one HTTP client, which rings its alarm when the ship answers 401
// (the session is unknown or expired) or 403 (we are taken for a guest):
// whatever the request was (a poke's PUT, an ack, a scry, a stream), the
// session is gone and waiting for a stream to fall silent only loses time.
//
// Those who must act on it (the link logs in again, a poke waiting for its
// answer gives up) arm a stop source, which the next ring requests stop on.
// Safe to use from any thread.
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

  // Requests stop on every armed source, and counts the ring.
  void ring();
  // Rings so far.
  std::uint64_t rings() const;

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
  // Until the result goes, a ring requests stop on `source`.
  [[nodiscard]] Armed arm(std::stop_source source);

 private:
  mutable std::mutex mutex_;
  std::uint64_t rings_ = 0;
  std::list<std::stop_source> armed_;
};

}  // namespace tandrel::urbit
