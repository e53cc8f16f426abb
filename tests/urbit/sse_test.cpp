// The event-stream parser: framing cases, each fed whole, byte by byte and in
// three-byte chunks, since the network may split a stream anywhere.
#include "urbit/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::urbit {
namespace {

// One stream and what it must give. The name becomes part of the gtest name, so it must be unique
// and hold only letters, digits and underscores.
struct Case {
  const char* name;
  std::string stream;
  std::vector<SseEvent> events;
  // What finish() must report after the last byte: false when the stream stops inside an event, a
  // line or a byte order mark.
  bool ends_cleanly = true;
};

// The argument order is id, data, event, unlike SseEvent's id, event, data, so that the event name
// can be left out. "message" is the name an event gets when the stream gives none.
SseEvent msg(std::string id, std::string data, std::string event = "message") {
  return SseEvent{std::move(id), std::move(event), std::move(data)};
}

// The table is built on the first call, so it is ready whenever gtest asks for the parameters,
// whatever the order of static initialisation.
const std::vector<Case>& cases() {
  // In "a\r\ndata: b" the \r and \n may arrive in separate chunks. Taking them as two line ends
  // would make a blank line and dispatch "a" on its own, instead of the one event "a\nb". The byte
  // order mark stands in its own literal because the "da" of "data" would otherwise be read as
  // more hex digits of \xBF.
  static const std::vector<Case> all = {
      {"eyre_frames",
       "id: 0\ndata: {\"ok\":\"ok\",\"id\":0,\"response\":\"poke\"}\n\n"
       "id: 1\ndata: {\"json\":[1,2],\"id\":1,\"response\":\"diff\"}\n\n",
       {msg("0", R"({"ok":"ok","id":0,"response":"poke"})"),
        msg("1", R"({"json":[1,2],"id":1,"response":"diff"})")}},
      {"lone_heartbeat_first_then_event", ":\nid: 3\ndata: x\n\n:\n", {msg("3", "x")}},
      {"comments_between_fields",
       "id: 4\n: keep-alive\ndata: a\n:\ndata: b\n\n",
       {msg("4", "a\nb")}},
      {"multi_line_data", "data: one\ndata:\ndata: three\n\n", {msg("", "one\n\nthree")}},
      {"crlf_line_ends",
       "id: 1\r\ndata: x\r\n\r\nid: 2\r\ndata: y\r\n\r\n",
       {msg("1", "x"), msg("2", "y")}},
      {"cr_line_ends", "id: 1\rdata: x\r\rdata: y\r\r", {msg("1", "x"), msg("1", "y")}},
      {"cr_then_lf_is_one_line_end", "data: a\r\ndata: b\n\n", {msg("", "a\nb")}},
      {"id_carries_over_and_can_change_alone",
       "id: 5\ndata: a\n\ndata: b\n\nid: 9\n\ndata: c\n\n",
       {msg("5", "a"), msg("5", "b"), msg("9", "c")}},
      {"one_optional_space_after_colon", "data:x\n\ndata:  y\n\n", {msg("", "x"), msg("", " y")}},
      {"field_without_colon_is_empty_value", "data\n\n", {msg("", "")}},
      {"blank_lines_without_data_dispatch_nothing", "\n\n\nid: 2\n\n", {}},
      {"retry_and_unknown_fields_ignored",
       "retry: 10\nfoo: bar\nevent: note\ndata: y\n\n",
       {msg("", "y", "note")}},
      {"event_name_resets_after_dispatch",
       "event: a\ndata: 1\n\ndata: 2\n\n",
       {msg("", "1", "a"), msg("", "2")}},
      {"leading_bom_dropped",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {msg("", "x")}},
      {"colon_inside_value_kept", "data: {\"a\":\"b:c\"}\n\n", {msg("", "{\"a\":\"b:c\"}")}},
      {"ends_between_events", "id: 1\ndata: x\n\n", {msg("1", "x")}},
      {"ends_after_fields_without_blank_line",
       "id: 1\ndata: x\n\nid: 2\ndata: y\n",
       {msg("1", "x")},
       false},
      {"ends_inside_a_line", "id: 1\ndata: x\n\ndata: {\"trunc", {msg("1", "x")}, false},
      {"ends_inside_a_bom", "\xEF\xBB", {}, false},
  };
  return all;
}

struct Outcome {
  std::vector<SseEvent> events;
  bool ends_cleanly = false;
};

// Feeds the stream to a fresh parser in pieces of `chunk` bytes, gathering the events of all
// pieces in one list. `chunk` must not be 0, or the loop would not advance.
Outcome run(const std::string& stream, std::size_t chunk) {
  SseParser parser;
  Outcome out;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    // substr shortens the last piece when fewer than `chunk` bytes are left.
    auto fed = parser.feed(std::string_view(stream).substr(at, chunk), out.events);
    EXPECT_TRUE(fed) << fed.error();
  }
  // Asked only after the last piece, as only then is an unfinished event really cut off.
  out.ends_cleanly = parser.finish().has_value();
  return out;
}

// Adds nothing to the fixture but the Case parameter that TEST_P reads.
class SseParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(SseParserCases, SameEventsHoweverTheStreamIsSplit) {
  const Case& c = GetParam();
  // size() + 1 passes the whole stream at once and is never 0, even for an empty stream.
  for (std::size_t chunk : {c.stream.size() + 1, std::size_t{1}, std::size_t{3}}) {
    // Names the chunk size in a failure, since all three sizes run inside one test.
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    Outcome got = run(c.stream, chunk);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.ends_cleanly, c.ends_cleanly);
  }
}

// Uses each case's name in place of gtest's running number.
INSTANTIATE_TEST_SUITE_P(Framing, SseParserCases, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// With a limit of 16, "data: short" is 11 bytes and passes, while the next line is 26 bytes and
// must be refused although its line end has not come.
TEST(SseParser, RefusesAnEventLargerThanItsLimit) {
  SseParser parser(16);
  std::vector<SseEvent> out;
  ASSERT_TRUE(parser.feed("data: short\n\n", out));
  EXPECT_EQ(out.size(), 1u);
  // Over the limit whether it comes as one unterminated line or many lines.
  auto fed = parser.feed("data: 0123456789abcdefghij", out);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "event larger than 16 bytes");

  SseParser lines(16);
  bool refused = false;
  // Each line is 12 bytes with its line end, below the limit by itself. No blank line ends the
  // event, so the lines add up and one of the ten must be refused; the loop stops there.
  for (int i = 0; i < 10 && !refused; ++i) refused = !lines.feed("data: 01234\n", out);
  EXPECT_TRUE(refused);
}

// The scheme must be http or https: a bare path, another scheme and an empty string are all
// refused.
TEST(SseUrl, OnlyAbsoluteHttpUrlsCanBeRead) {
  EXPECT_TRUE(check_sse_url("http://127.0.0.1:8080/~/channel/x"));
  EXPECT_TRUE(check_sse_url("https://zod.example/~/channel/x"));
  EXPECT_FALSE(check_sse_url("/~/channel/x"));
  EXPECT_FALSE(check_sse_url("ftp://zod.example/x"));
  EXPECT_FALSE(check_sse_url(""));
}

}  // namespace
}  // namespace tandrel::urbit
