// A three-way merge of two edits of one note's text (the local file and the
// ship's text) made from a common base, line by line, by git's own merge
// (libgit2's git_merge_file). Pure: it reads its inputs and touches nothing.
//
// What it guarantees:
// - Merged: every region one side changed lies apart from every region the
//   other side changed (regions that touch, with no unchanged line between
//   them, count as overlapping), or both sides made the very same change
//   there. The text is the base with both sides' changes; every line comes
//   byte for byte from one of the inputs, its line ending and a missing final
//   newline included.
// - Overlap: some region was changed differently on both sides, e.g. the same
//   line edited twice or two insertions at the same place. No text.
// - Refused (never merged), with a reason: an input is not valid UTF-8 or holds
//   a NUL byte; the texts do not share one line ending (a text using both LF
//   and CRLF, or LF texts beside CRLF ones), since the merge would mix them; or
//   libgit2 fails.
// Shortcuts, checked after the input checks: equal sides give that text, and a
// side equal to the base gives the other side (whatever its line endings).
#pragma once

#include <string>
#include <string_view>

namespace tandrel::sync {

struct MergeInput {
  std::string_view base;   // the last text both sides agreed on
  std::string_view local;  // the user's file
  std::string_view ship;   // the ship's text
};

enum class MergeOutcome { Merged, Overlap, Refused };

// Why a merge was refused.
struct MergeRefusal {
  enum class Kind { InvalidUtf8, NulByte, LineEndings, Library };
  enum class Side { Base, Local, Ship };

  Kind kind = Kind::Library;
  Side side = Side::Base;  // InvalidUtf8, NulByte
  std::string detail;      // Library: libgit2's message

  // "the {base|local|ship} text is not valid UTF-8",
  // "the {base|local|ship} text holds a NUL byte",
  // "the texts do not share one line ending (LF or CRLF)",
  // "libgit2 could not merge the texts: {detail}".
  std::string display() const;
};

struct TextMerge {
  MergeOutcome outcome = MergeOutcome::Refused;
  std::string text;      // Merged: the merged text; empty otherwise
  MergeRefusal refusal;  // Refused: why
};

TextMerge merge_texts(const MergeInput& input);

}  // namespace tandrel::sync
