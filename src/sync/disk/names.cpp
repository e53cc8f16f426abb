/*
 * Learns how a directory's file system compares names by creating one file and looking it up under
 * other spellings, then applies the answer to path text. Comparisons go through key(), which maps
 * spellings the rules treat as one to the same string. loose_key assumes both kinds of folding,
 * without asking a disk.
 */
#include "sync/disk/names.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "sync/core/rel_path.hpp"
#include "sync/disk/files.hpp"
#include "text/utf8.hpp"

namespace tandrel::sync {
namespace {

// "Aé" (precomposed) and the spellings a folding file system takes for it.
constexpr std::string_view kProbeStem = "A\xC3\xA9";
constexpr std::string_view kFoldedStem = "a\xC3\xA9";
// Plain e followed by the combining acute accent U+0301. The capital A stays, so this tests
// normalization apart from case.
constexpr std::string_view kDecomposedStem = "Ae\xCC\x81";

// utf8proc allocates the result with malloc, hence the free. On a mapping error the text comes
// back unchanged.
std::string mapped(std::string_view text, int options) {
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                              static_cast<utf8proc_ssize_t>(text.size()), &out,
                              static_cast<utf8proc_option_t>(options));
  if (n < 0) return std::string(text);
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

// Both lookups must run while the probe file exists. The random base keeps them from meeting an
// unrelated file.
NameRules NameRules::probe(Disk& disk, const std::filesystem::path& dir) {
  const std::string base = files::temp_name() + "-probe-";
  const auto original = dir / (base + std::string(kProbeStem));
  if (!disk.write_new(original, "", /*exclusive=*/true)) return {};
  NameRules rules{
      .fold_case = files::same_entry(disk, original, dir / (base + std::string(kFoldedStem))),
      .normalize = files::same_entry(disk, original, dir / (base + std::string(kDecomposedStem)))};
  (void)disk.remove_file(original);  // a left-over probe file is hidden and harmless
  return rules;
}

std::string NameRules::key(std::string_view rel) const {
  if (!fold_case && !normalize) return std::string(rel);
  bool ascii = true;
  for (const char c : rel) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    // Composition never changes ASCII, so lowering A to Z is enough: "Notes/A.md" becomes
    // "notes/a.md".
    std::string out(rel);
    if (fold_case) {
      for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return out;
  }
  // Names that are not valid UTF-8 cannot be mapped and compare byte for byte.
  if (!text::utf8::is_valid(rel)) return std::string(rel);
  int options = UTF8PROC_STABLE | UTF8PROC_COMPOSE;
  if (fold_case) options |= UTF8PROC_CASEFOLD;
  return mapped(rel, options);
}

// Each component is mapped on its own, so one with invalid UTF-8 stays as it is while its
// neighbours still fold.
std::string loose_key(std::string_view rel) {
  constexpr NameRules loosest{.fold_case = true, .normalize = true};
  std::string out;
  out.reserve(rel.size());
  for (;;) {
    const std::size_t slash = rel.find('/');
    out += loosest.key(rel.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    rel.remove_prefix(slash + 1);
  }
}

bool NameRules::same(std::string_view a, std::string_view b) const {
  return a == b || key(a) == key(b);
}

bool NameRules::at_or_below(std::string_view path, std::string_view dir) const {
  if (rel_path::at_or_below(path, dir)) return true;
  if (!fold_case && !normalize) return false;
  return rel_path::at_or_below(key(path), key(dir));
}

}  // namespace tandrel::sync
