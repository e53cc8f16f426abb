// The streamed array reader: cut anywhere, an answer yields the same
// elements and the same outcome as when it arrives whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/array_stream.hpp"

namespace {

struct Run {
  std::vector<std::string> elements;
  bool ok = false;
};

Run read(std::string_view text, std::size_t piece) {
  Run run;
  tandrel::json::ArrayStream stream([&](std::string_view element) {
    run.elements.emplace_back(element);
    return true;
  });
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!stream.feed(text.substr(at, piece))) return run;
  }
  run.ok = static_cast<bool>(stream.finish());
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Run whole = read(text, text.size() + 1);
  const Run cut = read(text, piece);
  if (whole.ok != cut.ok) std::abort();
  if (whole.ok && whole.elements != cut.elements) std::abort();
  return 0;
}
