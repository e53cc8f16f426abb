/*
 * Hashes note text, builds the names of conflict copies and reads the wall clock. The two path
 * functions share one naming rule and work on the path alone, without looking at the disk.
 */
#include "sync/content.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>

#include "runtime/clock.hpp"

namespace tandrel::sync {

std::string content_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(std::size_t{2} * SHA256_DIGEST_LENGTH, '0');
  // High four bits first: byte 0xA7 at index 1 writes 'a' at 2 and '7' at 3.
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

std::filesystem::path conflict_path(const std::filesystem::path& note) {
  return numbered_conflict_path(note, 1);
}

std::filesystem::path numbered_conflict_path(const std::filesystem::path& note, int n) {
  const std::string stem = note.has_filename() ? note.stem().string() : std::string();
  // Any n below 2 gives the unnumbered name, so 0 acts like 1.
  const std::string name =
      n <= 1 ? fmt::format("{}.conflict.md", stem) : fmt::format("{} ({}).conflict.md", stem, n);
  return note.parent_path() / name;
}

std::uint64_t now() { return runtime::system_clock().wall_seconds(); }

}  // namespace tandrel::sync
