// The three-way merge: any three texts merge, overlap or are refused with a
// reason; a merge never makes text that is not UTF-8 from texts that are, and
// a side that changed nothing gives the other side's text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/store/text_merge.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel;
  // Three texts, split at the first two 0x01 bytes.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    const auto cut = rest.find('\x01');
    if (cut == std::string_view::npos) return 0;
    parts[i] = rest.substr(0, cut);
    rest.remove_prefix(cut + 1);
  }
  parts[2] = rest;
  const auto merged = sync::merge_texts({.base = parts[0], .local = parts[1], .ship = parts[2]});
  if (merged.outcome == sync::MergeOutcome::Refused && merged.refusal.display().empty())
    std::abort();
  if (merged.outcome != sync::MergeOutcome::Merged) return 0;
  if (!text::utf8::is_valid(merged.text)) std::abort();
  const auto same = sync::merge_texts({.base = parts[0], .local = parts[0], .ship = parts[2]});
  if (same.outcome == sync::MergeOutcome::Merged && same.text != parts[2]) std::abort();
  return 0;
}
