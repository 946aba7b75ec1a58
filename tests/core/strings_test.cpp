#include "core/strings.h"

#include <gtest/gtest.h>

namespace upcloud {
namespace {

TEST(Strings, TrimSplitLower) {
  EXPECT_EQ(trimSpace("  yes \r\n"), "yes");
  EXPECT_EQ(trimSpace(" \t\n"), "");
  EXPECT_EQ(splitLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitLines("a"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(splitLines("").empty());
  EXPECT_EQ(toLower("DEBIAN 13 é"), "debian 13 é");
  EXPECT_EQ(toUpper("dev-1xCPU"), "DEV-1XCPU");
  // Padding and bytes that need the whole alphabet, as remote scripts decode them.
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("a"), "YQ==");
  EXPECT_EQ(base64Encode("user:pa ss"), "dXNlcjpwYSBzcw==");
  EXPECT_EQ(base64Encode(std::string("\xfb\xff\x00", 3)), "+/8A");
}

TEST(Strings, Durations) {
  using std::chrono::seconds;
  const std::pair<const char*, std::optional<seconds>> cases[] = {
      {"90s", seconds(90)},           {"10m", seconds(600)},  {"1h30m", seconds(5400)},
      {"1h2m3s", seconds(3723)},      {"0m5s", seconds(5)},   {"", std::nullopt},
      {"10", std::nullopt},           {"m", std::nullopt},    {"5x", std::nullopt},
      {"30s1m", std::nullopt},        {"1m1m", std::nullopt}, {"0s", std::nullopt},
      {"-5s", std::nullopt},          {" 5s", std::nullopt},  {"1.5m", std::nullopt},
      {"99999999999s", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseDuration(text), want) << text;
}

}  // namespace
}  // namespace upcloud
