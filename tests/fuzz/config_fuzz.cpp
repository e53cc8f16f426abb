// The configuration: any bytes are a configuration or a worded refusal, and
// one that is accepted is saved and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::settings;
  const auto config = parse_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) {
    if (config.error().empty()) std::abort();
    return 0;
  }
  const auto again = parse_config(serialize_config(*config));
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
