// The HTTP client against servers that misbehave the way real networks do:
// redirects (never followed, so the access code stays with the named host),
// a peer that accepts and never answers, a slow answer, a silent stream.
#include "urbit/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "urbit/client.hpp"

namespace tandrel::urbit {
namespace {

using namespace std::chrono_literals;

// An httplib server on a loopback port, run on its own thread.
class Server {
 public:
  Server() = default;
  // The thread sits in listen_after_bind() until stop() is called, so stopping must come before
  // joining. The joinable() check covers a server that was never started; destroying a thread that
  // is still joinable would terminate the program.
  ~Server() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  // The running thread holds this object's address, so it must not be copied or moved.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binding happens on the calling thread, so the port is known before the listener starts. The
  // wait that follows ensures that neither a request nor the destructor's stop() comes before the
  // server is running. Tests register their handlers before calling this.
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Meaningful only after start(); until then the port is 0.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

// A socket that listens but never accepts: the kernel completes the
// connection and then nothing is ever said.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which lets the kernel pick a free one.
    // getsockname() then reads back the choice, in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Http, ARedirectedLoginIsNotALoginAndTheCodeGoesNowhereElse) {
  Server elsewhere;
  // Atomic because the handler increments it on a server thread while the test reads it on its
  // own.
  std::atomic<int> hits{0};
  elsewhere.server.Post("/~/login", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    // A 204 would look like a successful login, so a client that followed the redirect with its
    // POST would show up both in the result and in the hit count.
    res.status = 204;
  });
  elsewhere.start();

  // 307 and 308 matter most here: they tell a client to repeat the same method and body, which
  // would hand the access code to the other host.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    Server ship;
    ship.server.Post("/~/login", [&](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", elsewhere.url() + "/~/login");
    });
    ship.start();
    UrbitClient client(ship.url());
    auto in = client.login("lidlut-tabwed-pillex-ridrup");
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().kind, UrbitError::Kind::Redirected);
    EXPECT_EQ(in.error().display(),
              "The ship redirects to " + elsewhere.url() + "/~/login; use that address");
  }
  EXPECT_EQ(hits.load(), 0);
}

TEST(Http, APeerThatNeverAnswersFailsAfterTheStallLimit) {
  SilentPeer peer;
  // The two limits are separate: stall applies to perform() and stream_silence to stream(). Both
  // are set so that each call below ends quickly.
  auto client = HttpClient::create({.stall = 300ms, .stream_silence = 300ms});
  auto answer = client->perform({.url = peer.url() + "/~/name"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "no data for 300 ms");

  // Both handlers ask to go on, so only the silence limit can end the stream.
  StreamHandlers handlers{.on_open = [](long, std::string_view) { return true; },
                          .on_data = [](std::string_view) { return true; }};
  auto stream = client->stream({.url = peer.url() + "/~/channel/c"}, handlers);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, "no data for 300 ms");
}

TEST(Http, AnAnswerThatKeepsComingIsNotAStallButAStreamThatFallsSilentIs) {
  Server server;
  // Twelve bytes, one every 100 ms: slow as a whole, never silent for long.
  server.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain",
                                     [n = 0](size_t, httplib::DataSink& sink) mutable {
                                       std::this_thread::sleep_for(100ms);
                                       sink.write("x", 1);
                                       if (++n == 12) sink.done();
                                       return true;
                                     });
  });
  // A heartbeat, then nothing.
  server.server.Get("/quiet", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream",
                                     [sent = false](size_t, httplib::DataSink& sink) mutable {
                                       if (!sent) {
                                         sent = true;
                                         return sink.write(":\n", 2);
                                       }
                                       // Returning true without writing keeps the response open
                                       // and silent. Once the client has hung up, is_writable()
                                       // turns false and ends the provider, which lets the
                                       // server's thread be joined.
                                       std::this_thread::sleep_for(50ms);
                                       return sink.is_writable();
                                     });
  });
  server.start();
  auto client = HttpClient::create({.stall = 400ms, .stream_silence = 400ms});

  auto slow = client->perform({.url = server.url() + "/slow"});
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(slow->body, std::string(12, 'x'));

  std::string seen;
  StreamHandlers handlers{.on_open = [](long, std::string_view) { return true; },
                          .on_data =
                              [&](std::string_view chunk) {
                                seen += chunk;
                                return true;
                              }};
  auto quiet = client->stream({.url = server.url() + "/quiet"}, handlers);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message, "no data for 400 ms");
  // Data that came before the silence still reaches the handler, even though the stream as a whole
  // fails.
  EXPECT_EQ(seen, ":\n");
}

TEST(Http, AnEndlessOrDrippingAnswerEndsWithAWordedError) {
  Server server;
  // Megabytes for as long as anyone reads, or a byte every 50 ms for ever.
  server.server.Get("/~/name", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      const std::string block(64 << 10, 'z');
      // The write fails once the client disconnects, and that ends this otherwise endless
      // provider. At 65,536 bytes a block, sixteen blocks make exactly 1 MiB and the next one
      // passes the limit.
      return sink.write(block.data(), block.size());
    });
  });
  server.server.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(50ms);
      return sink.write("x", 1);
    });
  });
  server.start();
  // The deadline is longer than the stall limit, and the drip's 50 ms gaps never reach the stall
  // limit, so only the deadline can end that request, after roughly a dozen bytes.
  auto client = HttpClient::create({.stall = 400ms, .stream_silence = 400ms, .deadline = 600ms});

  auto endless = client->perform({.url = server.url() + "/~/name"});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().reach, Reach::Oversized);
  EXPECT_EQ(endless.error().message, "the ship's answer to /~/name is larger than 1 MiB");
  // The HTTP client's message names only the path. The hint about ship_url is added when the error
  // is turned into a UrbitError, from the reach and the address.
  EXPECT_EQ(
      UrbitError::transport(endless.error().message, endless.error().reach, server.url()).display(),
      "HTTP error: the ship's answer to /~/name is larger than 1 MiB; is ship_url (" +
          server.url() + ") the ship?");
  // A request that expects more says so.
  auto bigger = client->perform({.url = server.url() + "/~/name", .max_body = 4 << 20});
  ASSERT_FALSE(bigger);
  EXPECT_EQ(bigger.error().message, "the ship's answer to /~/name is larger than 4 MiB");

  auto drip = client->perform({.url = server.url() + "/drip"});
  ASSERT_FALSE(drip);
  EXPECT_EQ(drip.error().reach, Reach::Overdue);
  EXPECT_EQ(drip.error().message, "no complete answer to /drip within 600 ms");
  // A stream has no deadline of its own: the event stream never ends.
  int chunks = 0;
  // The handler returns false on the 20th chunk. At one byte every 50 ms that takes about a
  // second, well past the 600 ms deadline, and the stop still counts as success.
  StreamHandlers handlers{.on_open = [](long, std::string_view) { return true; },
                          .on_data = [&](std::string_view) { return ++chunks < 20; }};
  EXPECT_TRUE(client->stream({.url = server.url() + "/drip"}, handlers));
  EXPECT_EQ(chunks, 20);
}

}  // namespace
}  // namespace tandrel::urbit
