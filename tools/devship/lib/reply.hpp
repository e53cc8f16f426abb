// Writing the ship's HTML answers into a response.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "html.hpp"

namespace devship {

inline void html_reply(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "text/html");
}

// The error page for `req`'s path; `detail` only where the ship shows it.
inline void error_reply(httplib::Response& res, const httplib::Request& req, int status,
                        std::string_view message, std::string_view detail = {}) {
  html_reply(res, status, error_page(status, message, req.path, detail));
}

}  // namespace devship
