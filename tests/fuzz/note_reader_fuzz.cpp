// The fast note reader must agree with the strict one on every text: the
// same note, or a refusal in the same words.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "urbit/note_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tandrel::urbit::NoteReader reader;  // reused, as for a whole answer
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fast = reader.read(text);
  const auto strict = tandrel::urbit::NoteReader::read_strictly(text);
  if (fast.has_value() != strict.has_value()) std::abort();
  if (fast && !(*fast == *strict)) std::abort();
  if (!fast && fast.error().display() != strict.error().display()) std::abort();
  return 0;
}
