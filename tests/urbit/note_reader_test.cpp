/*
 * Checks that NoteReader::read gives the same result as the slower-worded
 * NoteReader::read_strictly for the same text, both for notes it accepts and for texts it refuses.
 * Each read is flattened by outcome() into one string, so a note and an error can be compared with
 * a plain equality. One test walks a table of hand-written texts that also pins the expected
 * wording, and the other compares the two readers on thousands of randomly damaged texts. Both
 * tests build their texts from kNote through note_with().
 */
#include "urbit/note_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tandrel::urbit {
namespace {

// The literals are raw, so the backslashes in bodyMd reach the reader as JSON escapes: a newline,
// quotes, a two-byte character and a surrogate pair that must join into one emoji.
constexpr std::string_view kNote =
    R"({"id":1,"notebookId":2,"folderId":3,"title":"Plan","slug":"plan","bodyMd":"# Hi\n\"q\" \u00e9 \ud83d\ude00",)"
    R"("createdBy":"~zod","createdAt":10,"updatedBy":"~nec","updatedAt":11,"revision":4})";

// What a read gave, in one comparable line.
std::string outcome(const std::expected<Note, UrbitError>& read) {
  // The mangled-text test counts refusals by this "error: " prefix, so the two must change
  // together.
  if (!read) return "error: " + read.error().display();
  const Note& n = *read;
  // Every field goes into the line, since a field left out here could differ between the readers
  // unnoticed.
  return fmt::format("note {}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", n.id, n.notebookId, n.folderId,
                     n.title, n.slug.value_or("<none>"), n.bodyMd, n.createdBy, n.createdAt,
                     n.updatedBy, n.updatedAt, n.revision);
}

// `kNote` with `from` replaced by `to`.
std::string note_with(std::string_view from, std::string_view to) {
  std::string text(kNote);
  const auto at = text.find(from);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A `from` that is
  // not found fails the test but hands back kNote unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(NoteReader, AgreesWithTheStrictReaderOnEveryShape) {
  // 3 << 20 is 3,145,728 bytes, so one case has a very long run of plain characters before the
  // escapes that remain in bodyMd.
  const std::string big_body(3 << 20, 'x');
  struct Case {
    std::string text;
    std::string expected;  // the outcome's start
  };
  // The id cases sit on the edges of 64 bits: 18446744073709551615 is 2^64-1 and is accepted,
  // while one more no longer fits and is reported as floating. A wrong shape gives a JSON parse
  // error, whereas broken JSON, such as a lone surrogate, an overlong UTF-8 sequence, a raw tab or
  // trailing text, gives the HTTP decoding error.
  const std::vector<Case> cases = {
      {std::string(kNote), "note 1|2|3|Plan|plan|# Hi\n\"q\" é 😀|~zod|10|~nec|11|4"},
      {note_with(R"("slug":"plan",)", ""), "note 1|2|3|Plan|<none>|"},
      {note_with(R"("slug":"plan")", R"("slug":null)"), "note 1|2|3|Plan|<none>|"},
      {note_with(R"("id":1)", R"("id":18446744073709551615)"), "note 18446744073709551615|"},
      {note_with(R"("id":1)", R"("id":-0)"), "note 0|"},
      {note_with(R"("id":1)", R"("i\u0064":1)"), "note 1|"},
      {note_with(R"("id":1,)", R"("id":1,"tags":["a",{"b":[null,1.5]}],)"), "note 1|"},
      {note_with(R"("bodyMd":"# Hi)", "\"bodyMd\":\"" + big_body), "note 1|2|3|"},
      // Refused, with the strict reader's words.
      {note_with(R"("id":1,)", ""), "error: JSON parse error: missing field `id`"},
      {note_with(R"("title":"Plan",)", ""), "error: JSON parse error: missing field `title`"},
      {note_with(R"("id":1)", R"("id":1,"id":2)"), "error: JSON parse error: duplicate field `id`"},
      {note_with(R"("id":1)", R"("id":1,"x":1,"x":2)"),
       "error: JSON parse error: duplicate field `x`"},
      {note_with(R"("id":1)", R"("id":1,"x":[{"y":1,"y":1}])"),
       "error: JSON parse error: duplicate field `y`"},
      {note_with(R"("id":1)", R"("id":-1)"),
       "error: JSON parse error: invalid value: integer `-1`"},
      {note_with(R"("id":1)", R"("id":1.0)"), "error: JSON parse error: invalid type: floating"},
      {note_with(R"("id":1)", R"("id":18446744073709551616)"),
       "error: JSON parse error: invalid type: floating"},
      {note_with(R"("id":1)", R"("id":"1")"), "error: JSON parse error: invalid type: string"},
      {note_with(R"("title":"Plan")", R"("title":null)"),
       "error: JSON parse error: invalid type: null"},
      {note_with(R"("slug":"plan")", R"("slug":7)"), "error: JSON parse error: invalid type"},
      {note_with(R"("title":"Plan")", R"("title":{"a":1})"),
       "error: JSON parse error: invalid type: map"},
      {R"([1,2])", "error: JSON parse error: invalid type: sequence, expected struct Note"},
      // Not JSON at all.
      {note_with("Plan", "P\\ud800lan"), "error: HTTP error: error decoding response body"},
      {note_with("Plan", "P\\udc00lan"), "error: HTTP error: error decoding response body"},
      {note_with("Plan", "P\xc0\x80lan"), "error: HTTP error: error decoding response body"},
      {note_with("Plan", "P\tlan"), "error: HTTP error: error decoding response body"},
      {std::string(kNote) + " x", "error: HTTP error: error decoding response body"},
      {note_with(R"("revision":4)", R"("revision":4,)"),
       "error: HTTP error: error decoding response body"},
      {"", "error: HTTP error: error decoding response body"},
  };
  // One reader serves all cases, so anything a refused or very long text left behind in it would
  // show in the next result.
  NoteReader reader;
  for (const auto& c : cases) {
    const std::string fast = outcome(reader.read(c.text));
    EXPECT_TRUE(fast.starts_with(c.expected)) << fast << "\nexpected: " << c.expected;
    // The prefix check above pins only the start, while this compares the whole outcome. The
    // printed text is cut to 200 bytes because one case is megabytes long.
    EXPECT_EQ(fast, outcome(NoteReader::read_strictly(c.text))) << c.text.substr(0, 200);
  }
}

// Texts one edit away from a note: whatever the fast reader takes, the
// strict reader must take alike, and every refusal must read the same.
TEST(NoteReader, AgreesWithTheStrictReaderOnMangledTexts) {
  // The extra key gives the edits a nested value to damage that the reader otherwise has to skip.
  const std::string base = note_with(R"("id":1)", R"("id":1,"extra":{"k":[true,null]})");
  const std::string bytes = "\"\\{}[],:-.e+09unl \x01\x1f\x7f\x80\xc3\xa9\xed\xff";
  // The seed is fixed and mt19937's sequence is set by the standard, so a failing round comes back
  // on the next run.
  std::mt19937 random(20261218);
  NoteReader reader;
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = base;
    // random() % 2 is 0 or 1, so each round makes one or two edits.
    for (int edits = 1 + static_cast<int>(random() % 2); edits > 0; --edits) {
      // The text cannot run empty, as two edits remove at most two bytes, so the modulus is never
      // by zero.
      const std::size_t at = random() % text.size();
      const char byte = bytes[random() % bytes.size()];
      switch (random() % 3) {
        case 0:
          text[at] = byte;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
          break;
        default:
          text.erase(at, 1);
          break;
      }
    }
    const std::string fast = outcome(reader.read(text));
    // ASSERT stops at the first disagreement and prints the text that caused it.
    ASSERT_EQ(fast, outcome(NoteReader::read_strictly(text))) << text;
    refused += fast.starts_with("error: ");
  }
  // Both kinds of outcome came up often enough to mean something.
  EXPECT_GT(refused, 5000);
  // Fewer than 19000 refusals in 20000 rounds means at least 1001 texts were still read as notes.
  EXPECT_LT(refused, 19000);
}

}  // namespace
}  // namespace tandrel::urbit
