/*
 * Checks merge_texts, which merges two edited texts, local and ship, against their common base,
 * line by line. A call ends in one of three ways: a merged text, an overlap that leaves the text
 * empty, or a refusal that says which input could not be trusted to a merge and why. Two tables
 * drive these outcomes, the first with the sides swapped as well. The later tests cover the
 * wording of refusals, a long note with interleaved edits, and merges running on several threads
 * at once.
 */
#include "sync/store/text_merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tandrel::sync {
namespace {

// One row of the merge table. `text` stays "" for an overlap, and the test then checks that the
// result is empty too.
struct MergeCase {
  const char* what;
  std::string base, local, ship;
  MergeOutcome outcome;
  std::string text;  // when Merged
};

// Every case runs as written and with the sides swapped: the outcome and the
// merged text must not depend on which side is which.
TEST(TextMerge, MergesOrReportsOverlap) {
  using enum MergeOutcome;
  // Edits merge when an unchanged line lies between them: in the first row a becomes A and e
  // becomes E, with b, c and d untouched. Equal changes on both sides count once. A final newline
  // belongs to its line, so adding or removing it is an edit of the last line like any other.
  // Changing every line ending is accepted only where the other side still equals the base; the
  // refusal table has the counterpart.
  const std::vector<MergeCase> cases = {
      {"disjoint edits", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n", "a\nb\nc\nd\nE\n", Merged,
       "A\nb\nc\nd\nE\n"},
      {"lines added at both ends", "a\nb\nc\n", "top\na\nb\nc\n", "a\nb\nc\nend\n", Merged,
       "top\na\nb\nc\nend\n"},
      {"a line deleted, another edited", "a\nb\nc\nd\ne\n", "a\nc\nd\ne\n", "a\nb\nc\nd\nE\n",
       Merged, "a\nc\nd\nE\n"},
      {"the same line edited differently", "a\nb\nc\n", "a\nX\nc\n", "a\nY\nc\n", Overlap, ""},
      {"adjacent lines edited (git counts touching regions as overlapping)", "a\nb\nc\n",
       "A\nb\nc\n", "a\nB\nc\n", Overlap, ""},
      {"a line deleted on one side, edited on the other", "a\nb\nc\n", "a\nc\n", "a\nB\nc\n",
       Overlap, ""},
      {"the whole note emptied on one side, edited on the other", "a\nb\nc\n", "", "a\nB\nc\n",
       Overlap, ""},
      {"different insertions at the same place", "a\nb\n", "a\nX\nb\n", "a\nY\nb\n", Overlap, ""},
      {"insertions at the same place sharing a first line", "a\nb\n", "a\nX\nY\nb\n",
       "a\nX\nZ\nb\n", Overlap, ""},
      {"different lines appended at the end", "a\nb\n", "a\nb\nX\n", "a\nb\nY\n", Overlap, ""},
      {"the same insertion at the same place", "a\nb\n", "a\nX\nb\n", "a\nX\nb\n", Merged,
       "a\nX\nb\n"},
      {"the same change on both sides, one more change on one", "a\nb\nc\nd\ne\n",
       "a\nB\nc\nd\nE\n", "a\nB\nc\nd\ne\n", Merged, "a\nB\nc\nd\nE\n"},
      {"one side unchanged", "a\nb\nc\n", "a\nb\nc\n", "a\nB\nc\nadded\n", Merged,
       "a\nB\nc\nadded\n"},
      {"one side unchanged, the other now CRLF", "a\nb\n", "a\nb\n", "a\r\nb\r\n", Merged,
       "a\r\nb\r\n"},
      {"empty base, both sides added the same text", "", "x\ny\n", "x\ny\n", Merged, "x\ny\n"},
      {"empty base, each side added its own text", "", "x\n", "y\n", Overlap, ""},
      {"empty base, one side added text", "", "", "x\n", Merged, "x\n"},
      {"CRLF, disjoint edits", "a\r\nb\r\nc\r\n", "A\r\nb\r\nc\r\n", "a\r\nb\r\nC\r\n", Merged,
       "A\r\nb\r\nC\r\n"},
      {"CRLF, the same line edited differently", "a\r\nb\r\nc\r\n", "a\r\nX\r\nc\r\n",
       "a\r\nY\r\nc\r\n", Overlap, ""},
      {"no final newline, disjoint edits", "a\nb\nc", "A\nb\nc", "a\nb\nC", Merged, "A\nb\nC"},
      {"no final newline, one side adds it", "a\nb\nc", "A\nb\nc", "a\nb\nc\n", Merged,
       "A\nb\nc\n"},
      {"final newline removed on one side", "a\nb\nc\n", "A\nb\nc\n", "a\nb\nc", Merged, "A\nb\nc"},
      {"a line appended after an unterminated last line", "a\nb\nc", "A\nb\nc", "a\nb\nc\nd",
       Merged, "A\nb\nc\nd"},
      {"both sides extend an unterminated last line", "a\nb\nc", "a\nb\ncX", "a\nb\ncY", Overlap,
       ""},
      {"CRLF without a final newline", "a\r\nb\r\nc", "A\r\nb\r\nc", "a\r\nb\r\nC", Merged,
       "A\r\nb\r\nC"},
      {"non-ASCII text", "héllo\nwörld\nçà 日本\n", "HÉLLO\nwörld\nçà 日本\n",
       "héllo\nwörld\nÇÀ 日本語\n", Merged, "HÉLLO\nwörld\nÇÀ 日本語\n"},
  };
  for (const auto& c : cases) {
    for (const bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (swapped ? " (sides swapped)" : ""));
      // Only the last two fields trade places; the base stays first in both runs.
      const MergeInput input =
          swapped ? MergeInput{c.base, c.ship, c.local} : MergeInput{c.base, c.local, c.ship};
      const TextMerge m = merge_texts(input);
      // The refusal is printed on a mismatch, so a case that was refused instead of merged shows
      // its reason.
      EXPECT_EQ(m.outcome, c.outcome) << m.refusal.display();
      // An overlap must not hand back a half-merged text or one with conflict markers.
      EXPECT_EQ(m.text, c.outcome == MergeOutcome::Merged ? c.text : "");
    }
  }
}

struct RefusalCase {
  const char* what;
  std::string base, local, ship;
  MergeRefusal::Kind kind;
  MergeRefusal::Side side;  // checked for InvalidUtf8 and NulByte
};

// The two "even though" rows pin the order of work: the texts must be checked before any shortcut
// for an unchanged side or for two equal sides, or the bad bytes would pass through.
TEST(TextMerge, RefusesDoubtfulInput) {
  using Kind = MergeRefusal::Kind;
  using Side = MergeRefusal::Side;
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "a". These four bytes are a, NUL, b and a newline.
  const std::string nul("a\0b\n", 4);
  // The bad bytes differ in kind: 0xFF occurs nowhere in UTF-8, 0xC3 opens a two-byte sequence
  // that the text's end cuts off, C0 AF spells '/' in two bytes instead of one, and ED A0 80
  // encodes the surrogate U+D800. In the LineEndings rows Side::Base merely fills the field.
  const std::vector<RefusalCase> cases = {
      {"a stray byte in the local text", "a\nb\n", "a\xff\nb\n", "a\nB\n", Kind::InvalidUtf8,
       Side::Local},
      {"a cut sequence in the ship text", "a\nb\n", "A\nb\n", "a\nb\xc3", Kind::InvalidUtf8,
       Side::Ship},
      {"an overlong form in the base", "a\xc0\xaf\nb\n", "A\nb\n", "a\nB\n", Kind::InvalidUtf8,
       Side::Base},
      {"a surrogate in the ship text", "a\nb\n", "A\nb\n", "a\n\xed\xa0\x80\n", Kind::InvalidUtf8,
       Side::Ship},
      {"invalid UTF-8 even though the local side is unchanged", "a\n", "a\n", "\xff\n",
       Kind::InvalidUtf8, Side::Ship},
      {"invalid UTF-8 even though both sides agree", "a\xff\n", "b\n", "b\n", Kind::InvalidUtf8,
       Side::Base},
      {"a NUL byte in the local text", "a\nb\n", nul, "a\nB\n", Kind::NulByte, Side::Local},
      {"a NUL byte in the base", nul, "A\nb\n", "a\nB\n", Kind::NulByte, Side::Base},
      // git would merge these into "A\r\nb\r\nC\n".
      {"an LF edit in a CRLF note", "a\r\nb\r\nc\r\n", "A\r\nb\r\nc\r\n", "a\r\nb\r\nC\n",
       Kind::LineEndings, Side::Base},
      {"one side turned to CRLF, the other edited", "a\nb\nc\n", "a\r\nb\r\nc\r\n", "a\nb\nC\n",
       Kind::LineEndings, Side::Base},
      {"a base that mixes endings", "a\r\nb\nc\n", "A\r\nb\nc\n", "a\r\nb\nC\n", Kind::LineEndings,
       Side::Base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TextMerge m = merge_texts({c.base, c.local, c.ship});
    EXPECT_EQ(m.outcome, MergeOutcome::Refused);
    EXPECT_EQ(m.text, "");
    EXPECT_EQ(m.refusal.kind, c.kind) << m.refusal.display();
    // Mixed line endings are a matter between the texts, so no single side is to blame and none is
    // compared.
    if (c.kind == Kind::InvalidUtf8 || c.kind == Kind::NulByte) {
      EXPECT_EQ(m.refusal.side, c.side) << m.refusal.display();
    }
  }
}

TEST(TextMerge, RefusalTexts) {
  using Kind = MergeRefusal::Kind;
  using Side = MergeRefusal::Side;
  EXPECT_EQ(MergeRefusal({.kind = Kind::InvalidUtf8, .side = Side::Ship}).display(),
            "the ship text is not valid UTF-8");
  EXPECT_EQ(MergeRefusal({.kind = Kind::NulByte, .side = Side::Local}).display(),
            "the local text holds a NUL byte");
  EXPECT_EQ(MergeRefusal({.kind = Kind::LineEndings}).display(),
            "the texts do not share one line ending (LF or CRLF)");
  // No input in the refusal table leads to the Library kind, so its wording is checked on a value
  // built by hand.
  EXPECT_EQ(MergeRefusal({.kind = Kind::Library, .detail = "out of memory"}).display(),
            "libgit2 could not merge the texts: out of memory");
}

// A longer note with many edits on both sides, each apart from the others.
std::string numbered_lines(int count, auto&& line) {
  std::string text;
  // Each line gets its newline, the last one included, so the long texts end in a final newline.
  for (int i = 0; i < count; ++i) text += line(i) + "\n";
  return text;
}

TEST(TextMerge, ManyDisjointEditsInALongNote) {
  const auto plain = [](int i) { return "line " + std::to_string(i); };
  const auto base = numbered_lines(500, plain);
  const auto local = numbered_lines(
      500, [&](int i) { return i % 10 == 0 ? "local edit " + std::to_string(i) : plain(i); });
  const auto ship = numbered_lines(
      500, [&](int i) { return i % 10 == 5 ? "ship edit " + std::to_string(i) : plain(i); });
  const auto both = numbered_lines(500, [&](int i) {
    if (i % 10 == 0) return "local edit " + std::to_string(i);
    if (i % 10 == 5) return "ship edit " + std::to_string(i);
    return plain(i);
  });
  const TextMerge m = merge_texts({base, local, ship});
  // Stops here on any other outcome, so that the reason is shown rather than a comparison of 500
  // lines with an empty text.
  ASSERT_EQ(m.outcome, MergeOutcome::Merged) << m.refusal.display();
  EXPECT_EQ(m.text, both);
}

// The first merges of a process race to set libgit2 up.
TEST(TextMerge, MergesFromSeveralThreadsAtOnce) {
  // Sized before the threads start, since each thread holds a reference to its element; growing
  // the vector later could move the elements away.
  std::vector<TextMerge> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&r] { r = merge_texts({"a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n"}); });
  }
  // Joining makes the results ready to read, and a std::thread destroyed while still joinable
  // would end the process.
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.outcome, MergeOutcome::Merged);
    EXPECT_EQ(r.text, "A\nb\nC\n");
  }
}

}  // namespace
}  // namespace tandrel::sync
