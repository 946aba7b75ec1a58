/*
 * Tables of input and expected output for the text helpers: trimming, line splitting, case,
 * base64, durations and two ways of escaping. visibleText makes text fit for a terminal, while
 * goQuote yields a quoted literal and escapes more, such as the no-break space.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

namespace upcloud {
namespace {

TEST(Strings, TrimSplitLower) {
  EXPECT_EQ(trimSpace("  yes \r\n"), "yes");
  EXPECT_EQ(trimSpace(" \t\n"), "");
  // An empty line in the middle is kept, but the final newline ends the last line and does not
  // start another one.
  EXPECT_EQ(splitLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitLines("a"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(splitLines("").empty());
  EXPECT_EQ(toLower("DEBIAN 13 é"), "debian 13 é");
  EXPECT_EQ(toUpper("dev-1xCPU"), "DEV-1XCPU");
  // Padding and bytes that need the whole alphabet, as remote scripts decode them.
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("a"), "YQ==");
  EXPECT_EQ(base64Encode("user:pa ss"), "dXNlcjpwYSBzcw==");
  // The three bytes split into the 6-bit values 62, 63, 60 and 0, which give "+/8A". The explicit
  // length keeps the zero byte, which would otherwise end the string.
  EXPECT_EQ(base64Encode(std::string("\xfb\xff\x00", 3)), "+/8A");
}

TEST(Strings, Durations) {
  using std::chrono::seconds;
  // Units must run from large to small, each at most once: 1h2m3s is 3600 + 120 + 3 = 3723
  // seconds. A zero part is allowed, a zero total is not, nor is a sign, a fraction, a blank, a
  // missing unit or an excessive count.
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

// What may reach the terminal from elsewhere: no control character as such.
TEST(Strings, VisibleText) {
  // KeepLineBreaks spares newline and tab but not the carriage return, which could overwrite a
  // line already shown. One literal below is split because its hex escape would otherwise swallow
  // the digits "31".
  struct Row {
    std::string In;
    bool KeepLineBreaks;
    std::string Out;
  } rows[] = {
      {"plain → text", false, "plain → text"},
      {"a\x1b[2J\x1b[31mred", false, "a\\x1b[2J\\x1b[31mred"},
      {"line\r\nCNAME forged", false, "line\\r\\nCNAME forged"},
      {"two\nlines\tok\r", true, "two\nlines\tok\\r"},
      {std::string("nul\0del\x7f", 8), false, "nul\\x00del\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       false, "c1 \\u009b31m"},
      {"\xc2\xa0nbsp", false, "\xc2\xa0nbsp"},
  };
  for (const auto& r : rows) EXPECT_EQ(visibleText(r.In, r.KeepLineBreaks), r.Out) << r.In;
}

TEST(Strings, GoQuote) {
  struct Row {
    std::string In;
    std::string Want;
  } rows[] = {
      {"", R"("")"},
      {"status", R"("status")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's $HOME", R"("it's $HOME")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m\x7f", R"("\x1b[31m\x7f")"},
      // Printable non-ASCII text stands as it is.
      {"h\xc3\xa9llo \xe2\x86\x92 \xf0\x9f\x99\x82",
       "\"h\xc3\xa9llo \xe2\x86\x92 \xf0\x9f\x99\x82\""},
      // Bytes that are no valid UTF-8: each one on its own.
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Characters that do not print.
      {"\xc2\x85", R"("\u0085")"},
      {"no\xc2\xa0"
       "break",
       R"("no\u00a0break")"},
      {"\xe2\x80\x8b\xe2\x80\xae", R"("\u200b\u202e")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
      // The replacement character itself prints.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  // Failures are labelled with the expected text, as the input may hold raw control bytes.
  for (const auto& r : rows) EXPECT_EQ(goQuote(r.In), r.Want) << r.Want;
}

}  // namespace
}  // namespace upcloud
