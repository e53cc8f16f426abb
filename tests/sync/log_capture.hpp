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
    auto& sinks = logger_.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    log::install(log::kDefaultFilter);
  }
  LogCapture(const LogCapture&) = delete;

  // Lines as "level message", e.g. "warning Folder A not empty, leaving on disk".
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l == line || l == line + "\n"; });
  }

 private:
  spdlog::logger& logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

}  // namespace tandrel::testing
