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
}

}  // namespace
}  // namespace upcloud
