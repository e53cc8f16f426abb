/*
 * Keeps a bounded queue of flag, id and digest entries, which ours searches and forget clears for
 * one id under a flag.
 */
#include "sync/sent_texts.hpp"

#include <algorithm>

namespace tandrel::sync {

void SentTexts::add(std::string_view flag, std::uint64_t id, std::string digest) {
  if (ours(flag, id, digest)) return;
  // Drops the oldest entry; the check above stops repeats from using up places.
  if (sent_.size() == kKept) sent_.pop_front();
  sent_.push_back({std::string(flag), id, std::move(digest)});
}

bool SentTexts::ours(std::string_view flag, std::uint64_t id, std::string_view digest) const {
  return std::ranges::any_of(sent_, [&](const Sent& s) {
    return s.id == id && s.digest == digest && s.flag == flag;
  });
}

void SentTexts::forget(std::string_view flag, std::uint64_t id) {
  std::erase_if(sent_, [&](const Sent& s) { return s.id == id && s.flag == flag; });
}

}  // namespace tandrel::sync
