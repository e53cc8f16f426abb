// Collects the lines one logger target writes during a test.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/log.hpp"

namespace tandrel::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string target) : logger_(log::get(target)) {
    log::install("tandrel=debug");
    sink_->set_pattern("%l %v");
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() {
    std::erase(logger_.sinks(), sink_);
    log::install(log::kDefaultFilter);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines as "level message" without the line end, e.g.
  // "warning Folder A not empty, leaving on disk".
  std::vector<std::string> lines() const {
    auto all = sink_->last_formatted();
    for (auto& line : all) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return all;
  }
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  spdlog::logger& logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
};

}  // namespace tandrel::testing
