// UrbitError: what a session or scry read can fail with, and its display text.
#pragma once

#include <cstdint>
#include <string>

namespace tandrel::urbit {

struct UrbitError {
  enum class Kind { Transport, AuthFailed, Redirected, ScryFailed, Json, Channel, NotConnected };

  Kind kind = Kind::Transport;
  std::string text;  // Transport, AuthFailed, Json, Channel: the cause; Redirected: where to
  std::string path;  // ScryFailed: the scry path as given
  std::uint16_t status = 0;  // ScryFailed, AuthFailed

  static UrbitError transport(std::string error) {
    return {Kind::Transport, std::move(error), {}, 0};
  }
  static UrbitError auth_failed(std::string text, std::uint16_t status = 0) {
    return {Kind::AuthFailed, std::move(text), {}, status};
  }
  static UrbitError redirected(std::string location) {
    return {Kind::Redirected, std::move(location), {}, 0};
  }
  static UrbitError scry_failed(std::string path, std::uint16_t status) {
    return {Kind::ScryFailed, {}, std::move(path), status};
  }
  static UrbitError json(std::string error) { return {Kind::Json, std::move(error), {}, 0}; }
  static UrbitError channel(std::string text) { return {Kind::Channel, std::move(text), {}, 0}; }
  static UrbitError not_connected() { return {Kind::NotConnected, {}, {}, 0}; }

  std::string display() const;

  // The ship refused the access code itself (a login answered 400, as a
  // wrong code is), not a session or a passing fault: trying again with
  // the same code cannot help.
  bool code_refused() const { return kind == Kind::AuthFailed && status == 400; }
};

// "404 Not Found"; a code without a standard phrase gives "<unknown status code>".
std::string status_text(long status);

}  // namespace tandrel::urbit
