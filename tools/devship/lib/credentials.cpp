#include "credentials.hpp"

#include "names.hpp"

namespace devship {
namespace {

// The value of `name` in a Cookie header: pairs separated by exactly "; ",
// values optionally quoted.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  std::size_t start = 0;
  while (start <= header.size()) {
    auto end = header.find("; ", start);
    if (end == std::string_view::npos) end = header.size();
    auto pair = header.substr(start, end - start);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      auto value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    start = end + 2;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> request_token(const httplib::Request& req, Era era,
                                         std::string_view cookie_name) {
  // Newer ships take a well-formed Bearer token over cookies; any other
  // Authorization (a proxy's Basic, a bad token) leaves the cookie to count.
  if (era == Era::E25 && req.has_header("Authorization")) {
    auto v = req.get_header_value("Authorization");
    if (v.starts_with("Bearer ") && is_uv(std::string_view(v).substr(7))) return v.substr(7);
  }
  // Newer ships join every Cookie header; older ones read the first only.
  std::string joined;
  auto range = req.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    if (!joined.empty()) joined += "; ";
    joined += it->second;
    if (era == Era::E23) break;
  }
  auto value = cookie_value(joined, cookie_name);
  if (value && is_uv(*value)) return value;
  return std::nullopt;
}

}  // namespace devship
