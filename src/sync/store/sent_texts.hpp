// Texts the push sent for notes whose pokes went unanswered: the ship may
// have taken them. When the ship then shows one of them for its note, that
// text is our own, not another member's edit: the live loop's gate and the
// catch-up ask here before they take it for news. Only the last kKept are
// kept: a lost answer's text comes back with the next event or the next
// read of the notebook, and a note's are forgotten once settled.
//
// Read and written with the sync state's lock held (shared_state.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace tandrel::sync {

class SentTexts {
 public:
  // The text with `digest` went out for note `id` of notebook `flag`, unanswered.
  void add(std::string_view flag, std::uint64_t id, std::string digest);
  // Whether the text with `digest` of that note is one of ours.
  bool ours(std::string_view flag, std::uint64_t id, std::string_view digest) const;
  // The note's texts are settled: one was found on the ship and recorded, or
  // a later update was answered. Any later text equal to one of them is news.
  void forget(std::string_view flag, std::uint64_t id);
  bool empty() const { return sent_.empty(); }

  // The same for a new note made from the file at `rel`, whose id was never
  // learned.
  void add_created(std::string_view flag, std::string rel, std::string digest);
  // The file a new note with `digest` was sent from, unanswered; empty: none.
  std::string_view created_from(std::string_view flag, std::string_view digest) const;
  // The file's note is known now.
  void forget_created(std::string_view flag, std::string_view rel);

  // How many are kept; the oldest goes first.
  static constexpr std::size_t kKept = 256;

 private:
  struct Sent {
    std::string flag;
    std::uint64_t id = 0;  // 0 for a new note
    std::string digest;
    std::string rel;  // a new note's file
  };
  void keep(Sent sent);
  std::deque<Sent> sent_;
};

}  // namespace tandrel::sync
