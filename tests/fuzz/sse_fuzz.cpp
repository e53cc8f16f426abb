// The event-stream parser: cut anywhere, a stream yields the same events and
// the same outcome as when it arrives whole, and no event is larger than the
// bound it was given.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "urbit/sse.hpp"

namespace {

constexpr std::size_t kBound = 4096;

struct Run {
  std::vector<tandrel::urbit::SseEvent> events;
  bool ok = true;
};

Run read(std::string_view text, std::size_t piece) {
  Run run;
  tandrel::urbit::SseParser parser(kBound);
  for (std::size_t at = 0; at < text.size() && run.ok; at += piece) {
    run.ok = static_cast<bool>(parser.feed(text.substr(at, piece), run.events));
  }
  if (run.ok) run.ok = static_cast<bool>(parser.finish());
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Run whole = read(text, text.size() + 1);
  const Run cut = read(text, piece);
  if (whole.ok != cut.ok) std::abort();
  if (whole.ok && whole.events != cut.events) std::abort();
  for (const auto& event : cut.events) {
    if (event.data.size() > kBound) std::abort();
  }
  return 0;
}
