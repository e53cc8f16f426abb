#include "runtime/log.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tandrel::log
