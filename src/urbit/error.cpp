/*
 * Turns status codes and UrbitError values into the text shown to the user. display() chooses by
 * kind and passes transport errors on to a switch over the reach and login errors to one over the
 * status, since there the advice depends on the cause. status_text() also supplies the cause that
 * UrbitClient::login() stores in its AuthFailed errors. Nothing here keeps state: the text depends
 * only on the arguments or the error's own fields, so whoever builds an error must fill the fields
 * its kind prints.
 */
#include "urbit/error.hpp"

#include <fmt/format.h>

#include <string_view>

namespace tandrel::urbit {
namespace {

// The views point at string literals, so they stay valid for the whole run and callers may keep
// them.
std::string_view reason_phrase(long status) {
  // clang-format off
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Keeps the phrase from being empty for codes outside the table: status_text(599) gives "599
    // <unknown status code>".
    default: return "<unknown status code>";
  }
  // clang-format on
}

}  // namespace

// Stands between the two unnamed namespaces because the header declares it for other files; inside
// one it would be a different, local function.
std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

namespace {

// Except for Other, each reach puts `url` into its sentence, so an error with such a reach needs
// its URL set or the text will have a gap. `text` is the HTTP client's own description.
std::string transport_display(std::string_view text, Reach reach, std::string_view url) {
  // There is no default label, so a compiler that warns about unhandled enum values can point out
  // a new Reach without a case here.
  switch (reach) {
    // Leaves the switch for the plain form at the end. Errors made from a cause alone, such as
    // stream_notes()'s "error decoding response body", take this way because Other is the default
    // reach.
    case Reach::Other:
      break;
    case Reach::Unreachable:
      return fmt::format(
          "HTTP error: cannot reach the ship at {} ({}). Is it running, and is ship_url right?",
          url, text);
    // `text` is left out here, as the sentence already states the cause. NotHttp below is the
    // mirror case, with the opposite advice on the scheme.
    case Reach::NotTls:
      return fmt::format(
          "HTTP error: {} does not speak HTTPS (the TLS handshake failed). If the ship serves "
          "plain HTTP there, use http:// in ship_url",
          url);
    case Reach::NotHttp:
      return fmt::format(
          "HTTP error: {} did not answer as HTTP. If the ship serves HTTPS there, use https:// "
          "in ship_url",
          url);
    case Reach::CertUntrusted:
      return fmt::format(
          "HTTP error: the certificate of {} is not trusted ({}). Give the ship a certificate "
          "from a trusted authority, or add its authority to this machine's trusted "
          "certificates",
          url, text);
    case Reach::CertName:
      return fmt::format(
          "HTTP error: the certificate of {} is for another name. Use the name it was issued "
          "for in ship_url",
          url);
    // Covers both ends of the validity period. A certificate that is not yet valid often means a
    // wrong local clock, hence the second piece of advice.
    case Reach::CertExpired:
      return fmt::format(
          "HTTP error: the certificate of {} has expired or is not yet valid. Renew the ship's "
          "certificate, or check this machine's clock",
          url);
    // Silent means nothing arrived for the stall limit, while Overdue below means data kept coming
    // but too slowly; only the wording tells the user which.
    case Reach::Silent:
      return fmt::format("HTTP error: {}. The ship at {} stopped answering: is it busy or stuck?",
                         text, url);
    // An answer beyond the size cap suggests that something other than the ship is at that
    // address, so the text questions ship_url.
    case Reach::Oversized:
      return fmt::format("HTTP error: {}; is ship_url ({}) the ship?", text, url);
    case Reach::Overdue:
      return fmt::format("HTTP error: {}. The ship at {} answers too slowly: is it busy or stuck?",
                         text, url);
  }
  return fmt::format("HTTP error: {}", text);
}

// `text` from login() already holds the code and its phrase, so `status` only selects the advice.
// A 404 gives "Authentication failed: 404 Not Found. There is no Urbit login at this address:
// check ship_url".
std::string auth_display(std::string_view text, std::uint16_t status) {
  switch (status) {
    // The same status that code_refused() tests; keep the two in step, or the advice and the
    // decision to retry will disagree.
    case 400:
      return fmt::format(
          "Authentication failed: {}. The ship refused the access code: get the current one "
          "with +code in the ship's Dojo and set it as access_code",
          text);
    case 404:
    case 405:
      return fmt::format(
          "Authentication failed: {}. There is no Urbit login at this address: check ship_url",
          text);
    // Also takes errors built without a status, which is then 0, and 401 or 403, where the access
    // code is not known to be the cause.
    default:
      return fmt::format("Authentication failed: {}", text);
  }
}

}  // namespace

// `path` serves two kinds: for Transport it is the ship URL, for ScryFailed the scry path.
std::string UrbitError::display() const {
  // clang-format off
  switch (kind) {
    case Kind::Transport: return transport_display(text, reach, path);
    case Kind::AuthFailed: return auth_display(text, status);
    case Kind::Redirected: return fmt::format("The ship redirects to {}; use that address", text);
    // Prints the bare number without a phrase, as in "Scry failed for /v0/notebooks: HTTP 404".
    case Kind::ScryFailed: return fmt::format("Scry failed for {}: HTTP {}", path, status);
    case Kind::Json: return fmt::format("JSON parse error: {}", text);
    case Kind::Channel: return fmt::format("Channel error: {}", text);
    case Kind::NotConnected: return "Not connected";
    case Kind::NoSuchNotebook:
      return fmt::format("Notebook {} not found on ship. Choose notebooks the ship has for "
                         "selected_notebooks (tandrel notebooks lists them)", text);
  }
  // clang-format on
  return {};
}

}  // namespace tandrel::urbit
