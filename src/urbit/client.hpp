// UrbitClient: the logged-in HTTP session to one ship. Knows the URL forms of
// login, name and scry, and reads the notes agent's records. Writes no logs.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "urbit/error.hpp"
#include "urbit/http.hpp"
#include "urbit/records.hpp"

namespace tandrel::urbit {

// The ship URL with every trailing "/" removed; nothing else changes.
std::string trim_base_url(std::string_view url);

class UrbitClient {
 public:
  // A fresh HTTP client with an empty cookie store. Sends nothing.
  explicit UrbitClient(std::string_view ship_url, HttpLimits limits = {});
  // Shares an existing client, and with it its cookies and login.
  static UrbitClient from_existing(std::string_view ship_url, std::shared_ptr<HttpClient> client);

  // Every request from now on honours `stop`: it fails as Transport
  // ("transfer aborted") once stop is requested. Copies keep the token.
  void set_stop(std::stop_token stop) { stop_ = std::move(stop); }

  // Logs in with the access code and learns the ship's name. Only a 2xx is a
  // login (and begins a new session on the client's alarm): a 3xx fails as
  // Redirected (naming where it points; the code is not sent there), anything
  // else as AuthFailed with the status (see UrbitError::code_refused). A 401
  // is sent once more first, since it refused the stale cookie the login
  // came with. A name request answered 401 or 403 (the ship ended the new
  // session at once) fails as AuthFailed with that status; any other that
  // does not answer 2xx leaves `ship_name()` as it was.
  std::expected<void, UrbitError> login(std::string_view access_code);

  // Whether the ship still takes this session as its owner: GET /~/name
  // answers 2xx with the name login() learned. A stale session answers 401,
  // or (older ships) a guest's name or 403: all false.
  std::expected<bool, UrbitError> logged_in() const;

  // GET {base}/~/scry/notes{path}.json; `path` starts with "/".
  std::expected<Json, UrbitError> scry(std::string_view path) const;

  std::expected<std::vector<NotebookEntry>, UrbitError> get_notebooks() const;
  std::expected<std::vector<Folder>, UrbitError> get_folders(std::string_view flag) const;
  std::expected<std::vector<Note>, UrbitError> get_notes(std::string_view flag) const;

  // The notes of `flag` handed to `on_note` one by one as the answer
  // arrives, each read strictly and then dropped by the reader: neither the
  // whole answer nor a tree of it is held. `on_note` returns false to stop
  // early (then this succeeds). Fails as get_notes() does; notes handed over
  // before a failure stay handed over.
  std::expected<void, UrbitError> stream_notes(
      std::string_view flag, const std::function<bool(Note&& note)>& on_note) const;

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& ship_name() const { return ship_name_; }
  // The session every request through client() belongs to.
  SessionAlarm& session_alarm() const { return client_->session_alarm(); }
  const std::shared_ptr<HttpClient>& client() const { return client_; }

 private:
  UrbitClient(std::string_view ship_url, std::shared_ptr<HttpClient> client);

  std::string base_url_;
  std::optional<std::string> ship_name_;
  std::shared_ptr<HttpClient> client_;
  std::stop_token stop_;
};

}  // namespace tandrel::urbit
