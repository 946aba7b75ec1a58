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

}  // namespace
}  // namespace upcloud
