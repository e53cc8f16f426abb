// The agent's records: any JSON is a record (the same one when read twice)
// or a worded refusal, and an event always names its notebook.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/strict.hpp"
#include "urbit/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel;
  const auto value =
      json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  if (const auto response = urbit::parse_response(*value)) {
    if (!(*response == *urbit::parse_response(*value))) std::abort();
  } else if (response.error().empty()) {
    std::abort();
  }
  if (const auto event = json::read([&] { return urbit::read_event(*value); })) {
    (void)urbit::notebook_id(*event);
    if (urbit::type_name(*event).empty()) std::abort();
  }
  (void)urbit::parse_notebook_entries(*value);
  (void)urbit::parse_folders(*value);
  (void)json::read([&] { return json::read_array(*value, urbit::read_note); });
  return 0;
}
