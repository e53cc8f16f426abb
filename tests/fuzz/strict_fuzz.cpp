// The strict reader: any bytes are a value or a worded refusal, and a value
// it accepts is written and read back as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = tandrel::json::parse_strict(text);
  if (!value) {
    if (value.error().message.empty()) std::abort();
    return 0;
  }
  const auto again = tandrel::json::parse_strict(tandrel::json::dump_text(*value));
  if (!again || *again != *value) std::abort();
  return 0;
}
