// Content digests, shared by every step that compares or saves note texts.
#pragma once

#include <string>
#include <string_view>

namespace tandrel::sync {

// Lower-case hexadecimal SHA-256 of the text's bytes (64 characters).
std::string content_hash(std::string_view text);

}  // namespace tandrel::sync
