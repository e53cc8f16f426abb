/*
 * Builds the login, name and scry URLs, sends them through one HttpClient and turns each outcome
 * into a value or an UrbitError. login() stores the name that logged_in() later compares with the
 * ship's current answer, so the two depend on that order. Notebooks and folders are read whole by
 * scry() and then converted by as_records(), while notes pass through stream_notes() one at a
 * time, with get_notes() merely collecting them. Requests share the base URL, the client's cookies
 * and limits, and the stop token.
 */
#include "urbit/client.hpp"

#include <fmt/format.h>

#include "json/array_stream.hpp"
#include "urbit/note_reader.hpp"

namespace tandrel::urbit {
namespace {

// Compares with fixed characters, so the result does not depend on the locale and negative char
// values need no cast, as std::isspace would.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's buffer and must not outlive it. The empty() tests come
// first because front() and back() are undefined on an empty view; input of blanks alone gives an
// empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Passes the ship's base URL along with the reach, because the display text for most reaches names
// that address.
UrbitError transport(const HttpError& error, const std::string& url) {
  return UrbitError::transport(error.message, error.reach, url);
}

// Joins the two failure types: an error from the request passes through unchanged, while the
// parser's plain string becomes a Json error. T is deduced from the parse function.
template <class T>
std::expected<T, UrbitError> as_records(std::expected<Json, UrbitError> value,
                                        std::expected<T, std::string> (*parse)(const Json&)) {
  if (!value) return std::unexpected(value.error());
  auto records = parse(*value);
  if (!records) return std::unexpected(UrbitError::json(records.error()));
  return std::move(*records);
}

}  // namespace

// Request paths are appended with their own leading "/", so a kept slash would double it. "host//"
// becomes "host", and a string of slashes alone becomes empty.
std::string trim_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

UrbitClient::UrbitClient(std::string_view ship_url, HttpLimits limits)
    : UrbitClient(ship_url, HttpClient::create(limits)) {}

// `client` must not be null: requests dereference it without a check.
UrbitClient::UrbitClient(std::string_view ship_url, std::shared_ptr<HttpClient> client)
    : base_url_(trim_base_url(ship_url)), client_(std::move(client)) {}

// The name is not taken over with the client: ship_name_ starts empty, so logged_in() gives false
// on this object until its own login() has learned a name.
UrbitClient UrbitClient::from_existing(std::string_view ship_url,
                                       std::shared_ptr<HttpClient> client) {
  return UrbitClient(ship_url, std::move(client));
}

std::expected<void, UrbitError> UrbitClient::login(std::string_view access_code) {
  // The ship decodes the body as a form, so the code is percent-encoded;
  // codes of letters and hyphens pass through unchanged.
  HttpRequest request{
      .method = "POST",
      .url = base_url_ + "/~/login",
      .headers = {"Content-Type: application/x-www-form-urlencoded"},
      .body = "password=" + HttpClient::escape(access_code),
  };
  auto response = client_->perform(request, stop_);
  // A newer ship refuses a stale cookie before it reads the form, and its
  // answer drops that cookie: the login goes again without it.
  if (response && response->status == 401) response = client_->perform(request, stop_);
  if (!response) return std::unexpected(transport(response.error(), base_url_));
  // Tested before the general non-2xx check, which would otherwise report a redirect as AuthFailed
  // and lose the location.
  if (response->status >= 300 && response->status < 400) {
    return std::unexpected(UrbitError::redirected(response->location));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(UrbitError::auth_failed(status_text(response->status),
                                                   static_cast<std::uint16_t>(response->status)));
  }

  // Reached only after a 2xx login, and before the name request, so the session has begun on the
  // alarm even if that request fails.
  client_->session_alarm().begin();

  auto name = client_->perform(HttpRequest{.url = base_url_ + "/~/name"}, stop_);
  if (!name) return std::unexpected(transport(name.error(), base_url_));
  if (SessionAlarm::session_gone(name->status)) {
    // The ship ended the new session at once.
    return std::unexpected(UrbitError::auth_failed(status_text(name->status),
                                                   static_cast<std::uint16_t>(name->status)));
  }
  if (name->status < 200 || name->status > 299) return {};
  // Copied into a string because trim() returns a view into the response body, which dies with
  // this function.
  ship_name_ = std::string(trim(name->body));
  return {};
}

// An error means the ship could not be asked; false means it answered, but not as our session.
std::expected<bool, UrbitError> UrbitClient::logged_in() const {
  auto name = client_->perform(HttpRequest{.url = base_url_ + "/~/name"}, stop_);
  if (!name) return std::unexpected(transport(name.error(), base_url_));
  if (name->status < 200 || name->status > 299) return false;
  // The optional is tested before it is dereferenced. Comparing names is what catches a 2xx answer
  // that carries a guest's name.
  return ship_name_ && trim(name->body) == *ship_name_;
}

// The status is judged before the body is parsed, so an error page is reported as ScryFailed with
// its status and not as bad JSON.
std::expected<Json, UrbitError> UrbitClient::scry(std::string_view path) const {
  const std::string url = base_url_ + "/~/scry/notes" + std::string(path) + ".json";
  // A notebook's folders or the list of notebooks, held whole and then read
  // into a tree: the cap bounds the memory they can take (a few hundred
  // thousand folders fit in the default). The notes are read as a stream.
  const HttpLimits& limits = client_->limits();
  auto response = client_->perform(HttpRequest{.url = url,
                                               .max_body = limits.max_answer,
                                               .deadline = limits.deadline,
                                               .deadline_per_mib = limits.deadline_per_mib},
                                   stop_);
  if (!response) return std::unexpected(transport(response.error(), base_url_));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        UrbitError::scry_failed(std::string(path), static_cast<std::uint16_t>(response->status)));
  }
  auto value = json::parse_strict(response->body);
  if (!value) return std::unexpected(unreadable_answer(value.error()));
  return std::move(*value);
}

std::expected<std::vector<NotebookEntry>, UrbitError> UrbitClient::get_notebooks() const {
  return as_records(scry("/v0/notebooks"), &parse_notebook_entries);
}

std::expected<std::vector<Folder>, UrbitError> UrbitClient::get_folders(
    std::string_view flag) const {
  return as_records(scry("/v0/folders/" + std::string(flag)), &parse_folders);
}

// Its handler returns true each time, so success means the whole array was read. On failure the
// notes gathered so far are dropped.
std::expected<std::vector<Note>, UrbitError> UrbitClient::get_notes(std::string_view flag) const {
  std::vector<Note> notes;
  auto streamed = stream_notes(flag, [&](Note&& note) {
    notes.push_back(std::move(note));
    return true;
  });
  if (!streamed) return std::unexpected(streamed.error());
  return notes;
}

// The callbacks run inside client_->stream() and leave their outcome in `status`, `fault` and
// `handler_stopped`, which are examined once the transfer is over.
std::expected<void, UrbitError> UrbitClient::stream_notes(
    std::string_view flag, const std::function<bool(Note&& note)>& on_note) const {
  const std::string path = "/v0/notes/" + std::string(flag);
  std::optional<UrbitError> fault;
  bool handler_stopped = false;
  NoteReader reader;
  json::ArrayStream elements([&](std::string_view text) {
    auto note = reader.read(text);
    if (!note) {
      fault = std::move(note.error());
      return false;
    }
    // on_note's true means go on, so it is negated for the flag and negated back for the array
    // reader.
    handler_stopped = !on_note(std::move(*note));
    return !handler_stopped;
  });
  long status = 0;
  // Translates the array reader's fault. A kind not listed here leaves `fault` alone, so an error
  // already set by the element callback is kept.
  const auto framing = [&](const json::ArrayStream::Fault& f) {
    if (f.kind == json::ArrayStream::Fault::Kind::NotArray) {
      fault = UrbitError::json(fmt::format("invalid type: {}, expected a sequence", f.found));
    } else if (f.kind == json::ArrayStream::Fault::Kind::Syntax) {
      fault = UrbitError::transport("error decoding response body");
    } else if (f.kind == json::ArrayStream::Fault::Kind::TooLarge) {
      // Shifting by 20 divides bytes by 1,048,576: 16,777,216 prints as 16 MiB.
      fault = UrbitError::transport(
          fmt::format("one note of the ship's answer to {} is larger than {} MiB", path,
                      elements.max_element() >> 20));
    }
  };
  const StreamHandlers handlers{
      .on_open =
          [&](long s, std::string_view) {
            // Stored before it is judged, so a refused status can still be reported after the
            // transfer.
            status = s;
            return s >= 200 && s <= 299;
          },
      .on_data =
          [&](std::string_view chunk) {
            auto fed = elements.feed(chunk);
            if (!fed) framing(fed.error());
            return fed.has_value();
          },
      .on_tick = nullptr,
  };
  const std::string url = base_url_ + "/~/scry/notes" + path + ".json";
  // However long the answer, it must keep a fair pace: its deadline grows
  // with what arrived, and a drip is cut at the base deadline.
  const HttpLimits& limits = client_->limits();
  auto streamed = client_->stream(HttpRequest{.url = url,
                                              .stall = limits.stall,
                                              .deadline = limits.deadline,
                                              .deadline_per_mib = limits.deadline_per_mib},
                                  handlers, stop_);
  // The order of these checks matters: a failed transfer first, then the status, then a fault
  // found in the data.
  if (!streamed) return std::unexpected(transport(streamed.error(), base_url_));
  if (status < 200 || status > 299) {
    return std::unexpected(UrbitError::scry_failed(path, static_cast<std::uint16_t>(status)));
  }
  if (fault) return std::unexpected(*fault);
  // Must come before finish(): an array abandoned midway is incomplete, and a stop the caller
  // asked for would turn into an error.
  if (handler_stopped) return {};  // the caller knows why
  // Catches an answer that ended before its array did. Dereferencing `fault` below requires that
  // finish() fails only with kinds that `framing` translates.
  if (auto done = elements.finish(); !done) {
    framing(done.error());
    return std::unexpected(*fault);
  }
  return {};
}

}  // namespace tandrel::urbit
