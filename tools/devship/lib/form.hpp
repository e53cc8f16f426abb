// application/x-www-form-urlencoded bodies, as the login form sends them.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace devship {

// "a=1&b=x+y" -> {a: "1", b: "x y"}; the first of repeated keys wins.
std::map<std::string, std::string> parse_form(std::string_view body);

}  // namespace devship
