/*
 * Parses a urlencoded body in one pass over the "&"-separated pairs. Each pair is cut at its first
 * "=" and only then decoded, so an encoded "%26" or "%3D" ends up inside a value instead of
 * splitting it.
 */
#include "form.hpp"

#include <cctype>

namespace devship {
namespace {

// "+" is a space; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Two hex digits give at most 255, so stoi can't overflow here; "%41" becomes "A".
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // With "a=1&" the last round starts at body.size(), finds an empty pair and skips it.
  while (start <= body.size()) {
    auto end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    auto pair = body.substr(start, end - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      // Without "=", `eq` is npos and the whole pair is the key, with an empty value.
      auto key = form_decode(pair.substr(0, eq));
      auto value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      out.emplace(std::move(key), std::move(value));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace devship
