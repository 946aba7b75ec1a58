/*
 * Turns text into the forms that a shell, a terminal, a header or a person reads, and parses short
 * time spans back from text. The functions keep no state between calls: each reads its argument
 * and builds a new value, so they can be called in any order. Quoting in Go's style is the one
 * path with several stages: goQuote takes one character at a time from decodeRune and asks
 * printsAsItIs about the non-ASCII ones. visibleText works on bytes instead and leaves quotes and
 * backslashes alone, so its result is for display and can't be reversed.
 */
#include "core/strings.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace upcloud {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  // Some other character exists by now, so this search can't fail. For " a b " first is 1 and last
  // is 3, which keeps three characters.
  auto last = s.find_last_not_of(ws);
  return std::string(s.substr(first, last - first + 1));
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the word, adds an escaped
      // quote and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty input gives no pieces, but an empty line in the middle gives an empty one: "a\n\nb\n"
  // yields "a", "" and "b". A carriage return stays in its piece.
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a signed char yields for bytes from 0x80.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string durationText(std::chrono::milliseconds span) {
  auto count = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  long long ms = span.count();
  // Zero divides by everything, so the first test keeps it out and it reads "0 seconds". 90000 ms
  // is no whole number of minutes and reads "90 seconds".
  if (ms > 0 && ms % 60000 == 0) return count(ms / 60000, "minute");
  if (ms % 1000 == 0) return count(ms / 1000, "second");
  return count(ms, "millisecond");
}

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
  static constexpr struct {
    char Unit;
    long long Seconds;
  } kUnits[] = {{'h', 3600}, {'m', 60}, {'s', 1}};
  long long total = 0;
  size_t next = 0;  // the first unit still allowed
  size_t i = 0;
  if (text.empty()) return std::nullopt;
  while (i < text.size()) {
    long long n = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Checked before the multiplication, this keeps n below about 10^10, so three terms of at
      // most 3600 times that fit in total.
      if (n > 1'000'000'000) return std::nullopt;
      n = n * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    // Refuses a unit without a number ("h") and a number without a unit ("90").
    if (digits == 0 || i == text.size()) return std::nullopt;
    // The search starts after the last unit used, so a repeated or larger unit isn't found:
    // "1h30m" gives 3600 + 1800 = 5400, while "30m1h" fails.
    size_t u = next;
    while (u < std::size(kUnits) && kUnits[u].Unit != text[i]) ++u;
    if (u == std::size(kUnits)) return std::nullopt;
    total += n * kUnits[u].Seconds;
    next = u + 1;
    ++i;
  }
  if (total <= 0) return std::nullopt;
  return std::chrono::seconds(total);
}

std::string base64Encode(std::string_view bytes) {
  // Every started group of three bytes takes four characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra byte. Four input bytes need 9, and the resize drops the NUL
  // to leave 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace upcloud

namespace upcloud {

namespace {

// The first character of s as Go's UTF-8 decoder reads it: its code point
// and length, or -1 and 1 for a byte that starts no valid sequence
// (overlong forms, surrogates and values past U+10FFFF included).
std::pair<long, size_t> decodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so s must not be empty; cont checks the length for the later
  // ones.
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, so the range starts at 0xC2.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    long r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    return {-1, 1};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    long r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {-1, 1};
}

// Whether a non-ASCII code point prints: everything but the C1 controls, the
// spaces other than U+0020, the format characters, the line and paragraph
// separators, private use and the noncharacters.
bool printsAsItIs(long r) {
  static constexpr std::pair<long, long> kHidden[] = {
      {0x80, 0xA0},        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},      {0x70F, 0x70F},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
      {0x1680, 0x1680},    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  // The mask drops the plane and the lowest bit, so one test covers the last two code points of
  // every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+FFFE, U+FFFF, U+1FFFE, ...
  for (const auto& [lo, hi] : kHidden) {
    if (r >= lo && r <= hi) return false;
  }
  return true;
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s.substr(i));
    if (r < 0) {
      // The byte comes from s because decodeRune returns only -1 for it. With a length of 1,
      // decoding resumes at the very next byte.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r < 0x80) {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += fmt::format("\\x{:02x}", r);
      }
    } else if (printsAsItIs(r)) {
      // Copies the original bytes, which saves encoding r again.
      out.append(s.substr(i, len));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
    i += len;
  }
  return out + "\"";
}

size_t editDistance(const std::string& a, const std::string& b) {
  // Two rows replace the full table: prev[j] is the distance from the first i - 1 bytes of a to
  // the first j of b. It starts as j, the insertions needed from an empty a.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The choices are deleting from a, inserting from b, and matching or substituting. "cat" to
      // "cart" comes to 1, a single insertion.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The swap has moved the last finished row into prev; with an empty a it's still the starting
  // row, giving b's length.
  return prev[b.size()];
}

}  // namespace upcloud

namespace upcloud {

std::string visibleText(std::string_view s, bool keepLineBreaks) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (keepLineBreaks && (c == '\n' || c == '\t')) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace upcloud
