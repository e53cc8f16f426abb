// The state file: any bytes are records or a refusal, never a crash.
#include <cstdint>
#include <string_view>

#include "sync/records/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tandrel::sync::SyncState::parse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
