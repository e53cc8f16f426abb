#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tandrel::log {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, LongestTargetPrefixWins) {
  auto d = parse_filter("tandrel=info, tandrel::urbit=debug ,tandrel::urbit::channel=error");
  ASSERT_TRUE(d);
  EXPECT_EQ(level_for(*d, "tandrel::sync::engine"), level_enum::info);
  EXPECT_EQ(level_for(*d, "tandrel::urbit::client"), level_enum::debug);
  EXPECT_EQ(level_for(*d, "tandrel::urbit::channel"), level_enum::err);
  EXPECT_EQ(level_for(*d, "tandrelx"), level_enum::off);  // prefix is by component
  EXPECT_EQ(level_for(*d, "hyper"), level_enum::off);
}

TEST(LogFilter, BareLevelAppliesToEverything) {
  auto d = parse_filter("warn,tandrel::sync=debug");
  ASSERT_TRUE(d);
  EXPECT_EQ(level_for(*d, "curl"), level_enum::warn);
  EXPECT_EQ(level_for(*d, "tandrel::sync::state"), level_enum::debug);
}

TEST(LogFilter, InvalidFiltersAreRefused) {
  for (const char* bad : {"", "tandrel=loud", "=info", "a=b=c", ",,"}) {
    EXPECT_FALSE(parse_filter(bad)) << bad;
  }
}

TEST(LogOutput, LinesGoToTheChosenStream) {
  auto& logger = get("tandrel::test::stream");  // created while writing to stdout
  install("tandrel=info");
  for (const auto stream : {Stream::Stderr, Stream::Stdout}) {
    write_to(stream);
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
    EXPECT_EQ(other, "");
  }
}

TEST(LogOutput, AnInvalidFilterInTheEnvironmentWarnsOnceAndUsesTheDefault) {
  auto& logger = get("tandrel::test::env");
  ::setenv(kFilterVariable, "tandrel=loud", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(install_from_environment());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "TANDREL_LOG=\"tandrel=loud\" is not a valid log filter; using tandrel=info\n");
  EXPECT_EQ(logger.level(), level_enum::info);

  ::setenv(kFilterVariable, "tandrel=debug", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(install_from_environment());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(logger.level(), level_enum::debug);
  ::unsetenv(kFilterVariable);
  install(kDefaultFilter);
}

}  // namespace
}  // namespace tandrel::log
