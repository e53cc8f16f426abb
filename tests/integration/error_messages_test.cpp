// Each failure a user can meet on the first day, made for real where this
// machine can make it, and the message it shows: what happened and what to do.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <devship/ship.hpp>
#include <functional>
#include <string>
#include <thread>

#include "commands/notebooks.hpp"
#include "settings/config.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine/connection.hpp"
#include "sync/engine/engine.hpp"
#include "urbit/client.hpp"

namespace tandrel {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::Matcher;
using ::testing::StartsWith;

// A loopback port that reads each request and closes unanswered, as a TLS
// port does with a plain HTTP request (closing with bytes unread would reset
// the connection instead).
class ClosingPort {
 public:
  // The port is left at zero, so the system picks a free one and getsockname then tells which.
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns.
  ClosingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The descriptor is copied into the thread, which therefore touches no member of the object.
    thread_ = std::thread([fd = fd_] {
      // Clients are served one after another until accept fails, which the destructor brings
      // about.
      for (int client; (client = ::accept(fd, nullptr, nullptr)) >= 0;) {
        std::string request;
        char buffer[4096];
        // A request may arrive in pieces, so reading goes on to the blank line that ends its
        // headers. A client that closes early or an error ends the wait.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        // Ends the answer, then takes whatever else was sent until the client closes.
        ::shutdown(client, SHUT_WR);
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(client);
      }
    });
  }
  // The order matters: the shutdown makes the waiting accept fail, the join waits for the loop to
  // end, and only then is the descriptor closed. Closing it first could let its number be reused
  // while the thread still accepts on it.
  ~ClosingPort() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  // The object owns a descriptor and a running thread, and a copy would close the same descriptor
  // a second time.
  ClosingPort(const ClosingPort&) = delete;
  ClosingPort& operator=(const ClosingPort&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A login that succeeds gives "logged in", which matches no expected message, so an unexpected
// success fails its case with readable text.
std::string login_error(const std::string& url, const std::string& code) {
  urbit::UrbitClient client(url);
  auto in = client.login(code);
  return in ? std::string("logged in") : in.error().display();
}

// Certificate faults are not made with a real server: the result of the check is handed to the
// same classification and wording that build the message.
std::string certificate_error(long verify_result) {
  // One curl code covers the different certificate faults, so the verify result is what tells
  // self-signed, wrong name and expired apart.
  const auto reach = urbit::classify_failure(CURLE_PEER_FAILED_VERIFICATION, verify_result, true);
  return urbit::UrbitError::transport("SSL certificate problem: self-signed certificate", reach,
                                      "https://sampel-palnet.example")
      .display();
}

TEST(ErrorMessages, EachFailureSaysWhatHappenedAndWhatToDo) {
  devship::Options options;
  options.seed_file = testing::sample_seed();
  devship::Ship ship(options);
  const std::string https_url = "https" + ship.url().substr(4);
  std::string down_url;
  {
    // Its URL is kept after the ship has gone, for a connection that finds nobody there.
    devship::Ship gone(devship::Options{});
    down_url = gone.url();
  }
  ClosingPort closing;
  testing::TempDir dir;
  testing::write_file(dir / "a-file", "not a directory");
  const auto missing_config = dir / "missing.json";

  struct Case {
    std::string failure;
    // A function and not a finished text, so each failure is made when the loop reaches it. The
    // captured ship, port and directory are locals that outlive the loop.
    std::function<std::string()> message;
    Matcher<std::string> expected;
  };
  // Messages are compared whole where the wording is fixed. For the ship that is not running, the
  // part in parentheses is left open and just the text on either side is matched.
  const std::vector<Case> cases = {
      {"the access code is refused", [&] { return login_error(ship.url(), "wrong-code"); },
       Eq("Authentication failed: 400 Bad Request. The ship refused the access code: get the "
          "current one with +code in the ship's Dojo and set it as access_code")},
      {"the ship is not running", [&] { return login_error(down_url, ship.code()); },
       AllOf(StartsWith("HTTP error: cannot reach the ship at " + down_url + " ("),
             EndsWith("). Is it running, and is ship_url right?"))},
      {"https:// to a plain HTTP port", [&] { return login_error(https_url, ship.code()); },
       Eq("HTTP error: " + https_url +
          " does not speak HTTPS (the TLS handshake failed). If the ship serves plain HTTP "
          "there, use http:// in ship_url")},
      {"http:// to a port that does not answer HTTP",
       [&] { return login_error(closing.url(), ship.code()); },
       Eq("HTTP error: " + closing.url() +
          " did not answer as HTTP. If the ship serves HTTPS there, use https:// in ship_url")},
      {"a certificate no trusted authority signed",
       [] { return certificate_error(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT); },
       Eq("HTTP error: the certificate of https://sampel-palnet.example is not trusted (SSL "
          "certificate problem: self-signed certificate). Give the ship a certificate from a "
          "trusted authority, or add its authority to this machine's trusted certificates")},
      {"a certificate for another name", [] { return certificate_error(X509_V_ERR_UNSPECIFIED); },
       Eq("HTTP error: the certificate of https://sampel-palnet.example is for another name. "
          "Use the name it was issued for in ship_url")},
      {"an expired certificate", [] { return certificate_error(X509_V_ERR_CERT_HAS_EXPIRED); },
       Eq("HTTP error: the certificate of https://sampel-palnet.example has expired or is not "
          "yet valid. Renew the ship's certificate, or check this machine's clock")},
      // Told before logging in: the code here is wrong too.
      {"sync_dir names a file",
       [&] {
         // The path exists but is a file. Had the login come first, the wrong code would give the
         // authentication message instead.
         sync::SyncEngine engine({ship.url(), "wrong-code", (dir / "a-file").string(), {}, true});
         auto connected = sync::connect(engine);
         return connected ? std::string("connected") : connected.error().display();
       },
       Eq("IO error: Not a directory (os error 20): " + (dir / "a-file").string() +
          ". sync_dir must name a directory this user can write (a missing one is made)")},
      {"sync_dir is a relative path",
       [&] {
         // The wrong code serves the same purpose here: the relative path must be refused before
         // the ship is asked.
         sync::SyncEngine engine({ship.url(), "wrong-code", "Notes", {}, true});
         auto connected = sync::connect(engine);
         return connected ? std::string("connected") : connected.error().display();
       },
       Eq("Config error: sync_dir must be an absolute path or start with ~/ (it is `Notes`)")},
      {"a selected notebook the ship lacks",
       [&] {
         // The access code is right this time, because the answer depends on the ship's notebooks.
         // The message must name ~zod/nosuch and not ~zod/work.
         auto checked =
             commands::check_notebooks({ship.url(), ship.code(), dir.path().string(), {}, true},
                                       {"~zod/work", "~zod/nosuch"});
         return checked ? std::string("found") : checked.error().display();
       },
       Eq("Notebook ~zod/nosuch not found on ship. Choose notebooks the ship has for "
          "selected_notebooks (tandrel notebooks lists them)")},
      {"no configuration file",
       [&] {
         // This path was never written. The advice must carry --config with the same path, since
         // that is where setup has to write.
         auto loaded = settings::load_config_checked(missing_config);
         return loaded ? std::string("loaded") : loaded.error().display();
       },
       Eq("Configuration file " + missing_config.string() +
          " does not exist. Make one with tandrel setup --config " + missing_config.string())},
  };
  // EXPECT lets the remaining cases run after one fails, and the failure's description says which
  // it was.
  for (const auto& c : cases) EXPECT_THAT(c.message(), c.expected) << c.failure;
}

}  // namespace
}  // namespace tandrel
