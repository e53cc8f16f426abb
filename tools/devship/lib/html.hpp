// The small HTML pages a ship answers errors and the login form with.
#pragma once

#include <string>
#include <string_view>

namespace devship {

std::string html_escape(std::string_view text);

// "<code> <message>" error page naming the URL; `detail` is shown only when
// the ship would show it to this caller (empty: not shown).
std::string error_page(int status, std::string_view message, std::string_view url,
                       std::string_view detail = {});

// The login form; `failed` adds the "Key is incorrect" notice.
std::string login_page(bool failed);

}  // namespace devship
