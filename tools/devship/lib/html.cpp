/*
 * Builds complete HTML pages as strings; error_page passes each piece of caller-supplied text
 * through html_escape before formatting it in.
 */
#include "html.hpp"

#include <fmt/format.h>

namespace devship {

// Works character by character into a new string, so the "&" of an inserted entity is not escaped
// again: "a<b" becomes "a&lt;b". Escaping text twice would show the entities to the reader.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string error_page(int status, std::string_view message, std::string_view url,
                       std::string_view detail) {
  std::string out = fmt::format(
      "<html><head><title>{} {}</title></head><body><h1>{}</h1><p>There was an error while "
      "handling the request for {}.</p>",
      status, html_escape(message), html_escape(message), html_escape(url));
  // An empty detail leaves out the whole code element, not just its text.
  if (!detail.empty()) out += fmt::format("<code>{}</code>", html_escape(detail));
  out += "</body></html>";
  return out;
}

std::string login_page(bool failed) {
  return fmt::format(
      "<!doctype html><html><head><title>Urbit</title></head><body><form action=\"/~/login\" "
      "method=\"post\"><input type=\"password\" name=\"password\" placeholder=\"sigpyl-lagwyt-"
      "dozzod-mapsem\" autofocus><button type=\"submit\">Continue</button></form>{}</body></html>",
      failed ? "<p class=\"red\">Key is incorrect</p>" : "");
}

}  // namespace devship
