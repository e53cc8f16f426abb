// Content digests and conflict-copy names, shared by every step
// that compares or saves note texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tandrel::sync {

// Lower-case hexadecimal SHA-256 of the text's bytes (64 characters).
std::string content_hash(std::string_view text);

// The conflict copy beside a note file: Work/Plan.md -> Work/Plan.conflict.md,
// Work/a.b.md -> Work/a.b.conflict.md, Work/README -> Work/README.conflict.md.
std::filesystem::path conflict_path(const std::filesystem::path& note);

// The n-th conflict name for a note file: n = 1 is conflict_path, then
// Work/Plan (2).conflict.md, Work/Plan (3).conflict.md, ...
std::filesystem::path numbered_conflict_path(const std::filesystem::path& note, int n);

// Whole seconds since the Unix epoch on the system clock. Only loops read
// the time; logic takes it as a parameter (see runtime/clock.hpp).
std::uint64_t now();

}  // namespace tandrel::sync
