// UrbitError: what a session or scry read can fail with, and its display text.
#pragma once

#include <cstdint>
#include <string>

namespace tandrel::urbit {

// Why a request never got an HTTP answer, as far as the cases need telling
// apart for the user: each has its own advice.
enum class Reach {
  Other,          // the HTTP client's description says it all
  Unreachable,    // refused, no route, unknown host, connect timeout
  NotTls,         // https:// to a port that speaks plain HTTP
  NotHttp,        // http:// to a port whose answer is not HTTP (TLS, most likely)
  CertUntrusted,  // no trusted authority vouches for the certificate
  CertName,       // the certificate is for another name
  CertExpired,    // expired or not yet valid
  Silent,         // connected, then nothing arrived for the stall limit
  Oversized,      // the answer is larger than any the ship would give
  Overdue,        // the answer kept coming, too slowly to finish in time
};

struct UrbitError {
  enum class Kind {
    Transport,
    AuthFailed,
    Redirected,
    ScryFailed,
    Json,
    Channel,
    NotConnected,
    NoSuchNotebook,
  };

  Kind kind = Kind::Transport;
  std::string text;  // Transport, AuthFailed, Json, Channel: the cause; Redirected: where to;
                     // NoSuchNotebook: the flag
  std::string path;  // ScryFailed: the scry path as given; Transport: the ship URL
  std::uint16_t status = 0;    // ScryFailed, AuthFailed
  Reach reach = Reach::Other;  // Transport

  static UrbitError transport(std::string error, Reach reach = Reach::Other, std::string url = {}) {
    return {
        .kind = Kind::Transport, .text = std::move(error), .path = std::move(url), .reach = reach};
  }
  static UrbitError auth_failed(std::string text, std::uint16_t status = 0) {
    return {.kind = Kind::AuthFailed, .text = std::move(text), .status = status};
  }
  static UrbitError redirected(std::string location) {
    return {.kind = Kind::Redirected, .text = std::move(location)};
  }
  static UrbitError scry_failed(std::string path, std::uint16_t status) {
    return {.kind = Kind::ScryFailed, .path = std::move(path), .status = status};
  }
  static UrbitError json(std::string error) {
    return {.kind = Kind::Json, .text = std::move(error)};
  }
  static UrbitError channel(std::string text) {
    return {.kind = Kind::Channel, .text = std::move(text)};
  }
  static UrbitError not_connected() { return {.kind = Kind::NotConnected}; }
  static UrbitError no_such_notebook(std::string flag) {
    return {.kind = Kind::NoSuchNotebook, .text = std::move(flag)};
  }

  // The fixed text of each kind, with what to do where the user can act:
  // a refused code, a ship that cannot be reached, the wrong scheme, a
  // certificate this machine does not accept, a notebook the ship lacks.
  std::string display() const;

  // The ship refused the access code itself (a login answered 400, as a
  // wrong code is), not a session or a passing fault: trying again with
  // the same code cannot help.
  bool code_refused() const { return kind == Kind::AuthFailed && status == 400; }
  // The ship answered 401 or 403: our session is gone (or, at a login,
  // the login itself or the new session was refused).
  bool session_ended() const {
    return (kind == Kind::AuthFailed || kind == Kind::ScryFailed) &&
           (status == 401 || status == 403);
  }
};

// "404 Not Found"; a code without a standard phrase gives "<unknown status code>".
std::string status_text(long status);

}  // namespace tandrel::urbit
