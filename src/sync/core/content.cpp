/*
 * Digests the text in one OpenSSL call, then spells the raw bytes as hex.
 */
#include "sync/core/content.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tandrel::sync {

std::string content_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(std::size_t{2} * SHA256_DIGEST_LENGTH, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high four bits come first: 0x3C becomes '3' then 'c'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace tandrel::sync
