#include "credentials.hpp"

#include "names.hpp"

namespace devship {
namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::optional<std::string> request_token(const httplib::Request& req, Era era,
                                         std::string_view cookie_name) {
  if (era == Era::E25 && req.has_header("Authorization")) {
    auto v = req.get_header_value("Authorization");
    if (v.starts_with("Bearer ")) {
      auto t = trim(std::string_view(v).substr(7));
      if (is_uv(t)) return t;
    }
    return std::nullopt;
  }
  std::string joined;
  auto range = req.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    if (!joined.empty()) joined += "; ";
    joined += it->second;
  }
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto end = joined.find(';', start);
    if (end == std::string::npos) end = joined.size();
    auto pair = trim(std::string_view(joined).substr(start, end - start));
    auto eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == cookie_name) {
      auto value = pair.substr(eq + 1);
      return is_uv(value) ? std::optional(value) : std::nullopt;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace devship
