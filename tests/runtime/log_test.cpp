/*
 * Checks how a log filter is parsed and matched to targets, and what a line looks like on the
 * stream it reaches. The filter tests work on a parsed value alone. The output tests change state
 * shared by the whole process: the loggers from get, the filter set by install, the stream chosen
 * by write_to, and environment variables. They choose these, log while a stream is captured and
 * compare the captured text. The tests that follow the stream test end by installing the default
 * filter, so that their own does not reach later tests.
 */
#include "runtime/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tandrel::log {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, LongestTargetPrefixWins) {
  // The spaces around the second entry are meant: entries are trimmed. tandrel::urbit::client
  // matches both tandrel and tandrel::urbit, and the longer one gives debug.
  auto d = parse_filter("tandrel=info, tandrel::urbit=debug ,tandrel::urbit::channel=error");
  ASSERT_TRUE(d);
  EXPECT_EQ(level_for(*d, "tandrel::sync::engine"), level_enum::info);
  EXPECT_EQ(level_for(*d, "tandrel::urbit::client"), level_enum::debug);
  EXPECT_EQ(level_for(*d, "tandrel::urbit::channel"), level_enum::err);
  EXPECT_EQ(level_for(*d, "tandrelx"), level_enum::off);  // prefix is by component
  // The filter has no bare level, so a target that no prefix matches is off.
  EXPECT_EQ(level_for(*d, "hyper"), level_enum::off);
}

TEST(LogFilter, BareLevelAppliesToEverything) {
  // A level without a target is the fallback: curl matches no prefix and gets warn, while
  // tandrel::sync::state gets debug from the longer match.
  auto d = parse_filter("warn,tandrel::sync=debug");
  ASSERT_TRUE(d);
  EXPECT_EQ(level_for(*d, "curl"), level_enum::warn);
  EXPECT_EQ(level_for(*d, "tandrel::sync::state"), level_enum::debug);
}

TEST(LogFilter, InvalidFiltersAreRefused) {
  // Among these are an unknown level, a level without a target, an entry with two equals signs,
  // and separators with no entry between them.
  for (const char* bad : {"", "tandrel=loud", "=info", "a=b=c", ",,"}) {
    EXPECT_FALSE(parse_filter(bad)) << bad;
  }
}

TEST(LogOutput, LinesGoToTheChosenStream) {
  auto& logger = get("tandrel::test::stream");  // created while writing to stdout
  install("tandrel=info");
  // Stderr comes first, so a logger made for stdout has to move away and then back again.
  for (const auto stream : {Stream::Stderr, Stream::Stdout}) {
    write_to(stream);
    // Each round asks for a name not used before, so this logger is made after the switch and has
    // to pick up the current stream and filter.
    auto& late =
        get(stream == Stream::Stderr ? "tandrel::test::late_err" : "tandrel::test::late_out");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    logger.info("first");
    late.info("second");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string& chosen = stream == Stream::Stderr ? err : out;
    const std::string& other = stream == Stream::Stderr ? out : err;
    EXPECT_NE(chosen.find(" info tandrel::test::stream: first\n"), std::string::npos) << chosen;
    EXPECT_NE(chosen.find(": second\n"), std::string::npos) << chosen;
    // An exact comparison: no line may appear on both streams.
    EXPECT_EQ(other, "");
  }
}

TEST(LogOutput, UnderTheJournalLinesCarryTheirPriorityAndNoTimeStamp) {
  auto& logger = get("tandrel::test::journal");
  // At debug all four levels below pass the filter.
  install("tandrel=debug");
  struct Case {
    level_enum level;
    std::string line;
  };
  // The number in angle brackets is the syslog priority that journald reads from the start of a
  // line: 3 error, 4 warning, 6 info, 7 debug.
  const std::vector<Case> cases = {{level_enum::err, "<3>error tandrel::test::journal: x\n"},
                                   {level_enum::warn, "<4>warning tandrel::test::journal: x\n"},
                                   {level_enum::info, "<6>info tandrel::test::journal: x\n"},
                                   {level_enum::debug, "<7>debug tandrel::test::journal: x\n"}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    // systemd names the stream by device and inode; here the capture's file.
    struct stat out {};
    // Taken after the capture has begun, so that descriptor 1 is the capture's file and its device
    // and inode are the ones to name.
    ASSERT_EQ(::fstat(STDOUT_FILENO, &out), 0);
    const std::string named = std::to_string(out.st_dev) + ":" + std::to_string(out.st_ino);
    ::setenv("JOURNAL_STREAM", named.c_str(), 1);
    // write_to is called again after each change of the variable, so that the form of the line
    // follows its new value.
    write_to(Stream::Stdout);
    logger.log(c.level, "x");
    ::unsetenv("JOURNAL_STREAM");
    write_to(Stream::Stdout);
    logger.info("y");
    const std::string written = ::testing::internal::GetCapturedStdout();
    // Matching from the very first byte proves that no time stamp comes before the priority.
    EXPECT_TRUE(written.starts_with(c.line)) << written;
    // Elsewhere (another stream named, or none) lines are stamped again.
    EXPECT_TRUE(written.ends_with("Z  info tandrel::test::journal: y\n")) << written;
  }
  ::setenv("JOURNAL_STREAM", "1:2", 1);
  // Well formed, but it names another file than stdout. The value after it cannot be parsed and
  // has to count as no match too.
  EXPECT_FALSE(is_journal_stream(STDOUT_FILENO));
  ::setenv("JOURNAL_STREAM", "not a stream", 1);
  EXPECT_FALSE(is_journal_stream(STDOUT_FILENO));
  ::unsetenv("JOURNAL_STREAM");
  install(kDefaultFilter);
}

// A title, a path or the ship's words reach log lines as they are: the
// line stays one printable line of bounded length whatever they hold.
TEST(LogOutput, AMessageIsOnePrintableLineWhateverItCarries) {
  using namespace std::string_literals;
  auto& logger = get("tandrel::test::oneline");
  install("tandrel=info");
  write_to(Stream::Stdout);
  struct Case {
    std::string title;
    std::string shown;  // as the line shows it
  };
  // The s suffix keeps the bytes after \0, which a plain literal would lose. A stray \xe9 and the
  // cut-off \xe2\x80 are not UTF-8 and are shown byte by byte, while \xc2\x9b is valid UTF-8 for
  // the control character U+009B and is shown as that one code. A backslash already in the text is
  // not doubled, and printable non-ASCII text passes unchanged.
  const std::vector<Case> cases = {
      {"Plan\n2027-01-01T00:00:00Z error forged\x1b[2J\0end"s,
       "Plan\\n2027-01-01T00:00:00Z error forged\\x1b[2J\\x00end"},
      {"caf\xe9 \xe2\x80", "caf\\xe9 \\xe2\\x80"},
      {"tab\there\r\x7f\xc2\x9b", "tab\\there\\r\\x7f\\x9b"},
      {"already \\x1b shown", "already \\x1b shown"},
      {"Caf\xc3\xa9 \xe2\x80\x94 ok", "Caf\xc3\xa9 \xe2\x80\x94 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ::testing::internal::CaptureStdout();
    logger.info("Updated {}", c.title);
    const std::string written = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(written.ends_with(" info tandrel::test::oneline: Updated " + c.shown + "\n"))
        << written;
  }
  ::testing::internal::CaptureStdout();
  // A message of 1,048,576 bytes has to come out as a line under 17,408, time stamp and target
  // included, with an ellipsis marking the cut.
  logger.info("Updated {}", std::string(1 << 20, 'x'));
  const std::string written = ::testing::internal::GetCapturedStdout();
  EXPECT_LT(written.size(), std::size_t{17} * 1024);
  EXPECT_TRUE(written.ends_with("xx\u2026\n"));
  install(kDefaultFilter);
}

TEST(LogOutput, AnInvalidFilterInTheEnvironmentWarnsOnceAndUsesTheDefault) {
  auto& logger = get("tandrel::test::env");
  ::setenv(kFilterVariable, "tandrel=loud", 1);
  ::testing::internal::CaptureStderr();
  // False says that the variable's filter was refused; the default is installed all the same, as
  // the level below shows.
  EXPECT_FALSE(install_from_environment());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "TANDREL_LOG=\"tandrel=loud\" is not a valid log filter; using tandrel=info\n");
  EXPECT_EQ(logger.level(), level_enum::info);

  ::setenv(kFilterVariable, "tandrel=debug", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(install_from_environment());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The logger was made before either install, so installing a filter also changes loggers that
  // exist already.
  EXPECT_EQ(logger.level(), level_enum::debug);
  ::unsetenv(kFilterVariable);
  install(kDefaultFilter);
}

}  // namespace
}  // namespace tandrel::log
