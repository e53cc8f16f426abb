// What `tandrel status` makes of the running program's answer: any JSON it
// is handed becomes lines of text, never a crash.
#include <cstdint>
#include <string_view>

#include "commands/status_text.hpp"
#include "json/strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel;
  const auto value =
      json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value) (void)commands::status_lines(*value, 1'800'000'000);
  return 0;
}
