/*
 * Keeps updates and new notes in one deque, oldest first, told apart by the id: 0 is a new note,
 * looked up by digest to find its file. Lookups scan the whole deque, which kKept keeps short.
 */
#include "sync/store/sent_texts.hpp"

#include <algorithm>

namespace tandrel::sync {

void SentTexts::keep(Sent sent) {
  if (sent_.size() == kKept) sent_.pop_front();
  sent_.push_back(std::move(sent));
}

void SentTexts::add(std::string_view flag, std::uint64_t id, std::string digest) {
  // An entry with id 0 would pass for a new note in created_from, and a repeat would push out an
  // older text for nothing.
  if (id == 0 || ours(flag, id, digest)) return;
  keep({std::string(flag), id, std::move(digest), {}});
}

bool SentTexts::ours(std::string_view flag, std::uint64_t id, std::string_view digest) const {
  return std::ranges::any_of(
      sent_, [&](const Sent& s) { return s.id == id && s.digest == digest && s.flag == flag; });
}

void SentTexts::add_created(std::string_view flag, std::string rel, std::string digest) {
  if (created_from(flag, digest) == rel) return;
  keep({std::string(flag), 0, std::move(digest), std::move(rel)});
}

std::string_view SentTexts::created_from(std::string_view flag, std::string_view digest) const {
  for (const Sent& s : sent_) {
    // The view points into the entry, so it is good only until that entry is forgotten or pushed
    // out.
    if (s.id == 0 && s.digest == digest && s.flag == flag) return s.rel;
  }
  return {};
}

void SentTexts::forget_created(std::string_view flag, std::string_view rel) {
  std::erase_if(sent_, [&](const Sent& s) { return s.id == 0 && s.rel == rel && s.flag == flag; });
}

void SentTexts::forget(std::string_view flag, std::uint64_t id) {
  std::erase_if(sent_, [&](const Sent& s) { return s.id == id && s.flag == flag; });
}

}  // namespace tandrel::sync
