// Collects the lines one logger target, or several, write during a test.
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
  explicit LogCapture(const std::string& target) : LogCapture(std::vector<std::string>{target}) {}
  // The lines of all `targets` in the order they were written.
  explicit LogCapture(const std::vector<std::string>& targets) {
    log::install("tandrel=debug");
    sink_->set_pattern("%l %v");
    for (const auto& target : targets) {
      loggers_.push_back(&log::get(target));
      loggers_.back()->sinks().push_back(sink_);
    }
  }
  ~LogCapture() {
    for (auto* logger : loggers_) std::erase(logger->sinks(), sink_);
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
  std::vector<spdlog::logger*> loggers_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
};

}  // namespace tandrel::testing
