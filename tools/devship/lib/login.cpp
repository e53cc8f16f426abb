/*
 * Handles login and logout by swapping the caller's session token in place. Login sets no cookie
 * itself: handle_request slides whatever session `token` names afterwards and sends that cookie.
 */
#include "login.hpp"

#include "form.hpp"
#include "reply.hpp"

namespace devship {

void login_request(Core& core, const httplib::Request& req, httplib::Response& res,
                   std::string& token) {
  if (req.method == "GET") return html_reply(res, 200, login_page(false));
  if (req.method != "POST") return html_reply(res, 405, login_page(false));
  auto form = parse_form(req.body);
  auto password = form.find("password");
  if (password == form.end()) return html_reply(res, 400, login_page(false));
  // Both checks come before the session is closed, so a failed login leaves the caller's session
  // as it was.
  if (password->second != core.code) return html_reply(res, 400, login_page(true));
  // A login replaces the caller's session.
  core.close_session(token);
  token = core.sessions.open(true, SteadyClock::now());
  if (auto redirect = form.find("redirect"); redirect != form.end()) {
    // 303 makes the browser follow with a GET instead of posting the form again.
    res.status = 303;
    res.set_header("Location", redirect->second.empty() ? "/" : redirect->second);
  } else if (core.opt.era == Era::E25) {
    res.status = 200;
    res.set_content(token, "text/plain");
  } else {
    res.status = 204;
  }
}

void logout_request(Core& core, const httplib::Request& req, httplib::Response& res,
                    std::string& token) {
  if (req.method != "POST") return error_reply(res, req, 405, "Method Not Allowed");
  core.close_session(token);
  res.status = 303;
  res.set_header("Location", "/~/login");
  res.set_header("Set-Cookie", core.sessions.expired_cookie(token));
  // Cleared last, because closing the session and expiring its cookie both need the old token.
  token.clear();
}

}  // namespace devship
