// A stand-in for a ship's channel endpoint on loopback: it records every PUT
// and serves a scripted event stream, for cases that need exact wire control
// (malformed data, chosen statuses, ack positions) a real ship cannot give.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::testing {

class ScriptedShip {
 public:
  struct Put {
    std::string path;
    std::string body;
  };

  // The script; set before the client makes the request it answers.
  int put_status = 204;
  std::string put_body;
  int get_status = 200;
  std::string get_type = "text/event-stream";
  std::vector<std::string> chunks;  // the stream body, chunk by chunk
  bool hold_open = false;           // keep the stream open after the chunks

  ScriptedShip() {
    server_.Put(R"(/~/channel/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  {
                    std::lock_guard lock(mutex_);
                    puts_.push_back({req.path, req.body});
                  }
                  res.status = put_status;
                  if (!put_body.empty()) res.set_content(put_body, "text/plain");
                });
    server_.Get(R"(/~/channel/([^/]+))", [this](const httplib::Request&, httplib::Response& res) {
      res.status = get_status;
      if (get_status != 200) {
        res.set_content("<html>no such channel</html>", "text/html");
        return;
      }
      res.set_chunked_content_provider(
          get_type, [this](size_t, httplib::DataSink& sink) { return stream(sink); });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the server runs, so wait for that.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedShip() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  ScriptedShip(const ScriptedShip&) = delete;
  ScriptedShip& operator=(const ScriptedShip&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Put> puts() const {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  // The "event-id" of every ack PUT, in order.
  std::vector<std::uint64_t> acked_ids() const {
    std::vector<std::uint64_t> ids;
    for (const auto& put : puts()) {
      auto body = nlohmann::json::parse(put.body);
      if (body.at(0).at("action") == "ack") ids.push_back(body.at(0).at("event-id"));
    }
    return ids;
  }

 private:
  bool stream(httplib::DataSink& sink) {
    for (const auto& chunk : chunks) {
      if (!sink.write(chunk.data(), chunk.size())) return false;
    }
    while (hold_open) {
      std::unique_lock lock(mutex_);
      if (released_cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return released_; }))
        break;
      lock.unlock();
      if (!sink.write(":\n", 2)) return false;  // also notices a client that left
    }
    sink.done();
    return true;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<Put> puts_;
};

}  // namespace tandrel::testing
