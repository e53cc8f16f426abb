// `/~/login` and `/~/logout`: the access code opens an owner session.
#pragma once

#include <httplib.h>

#include <string>

#include "core.hpp"

namespace devship {

// `token` is the caller's session; a login or logout replaces it (empty after
// a logout: no session to refresh).
void login_request(Core& core, const httplib::Request& req, httplib::Response& res,
                   std::string& token);
void logout_request(Core& core, const httplib::Request& req, httplib::Response& res,
                    std::string& token);

}  // namespace devship
