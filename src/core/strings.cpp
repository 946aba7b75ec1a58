#include "core/strings.h"

#include <openssl/evp.h>

#include <cctype>

namespace upcloud {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(ws);
  return std::string(s.substr(first, last - first + 1));
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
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
      if (n > 1'000'000'000) return std::nullopt;
      n = n * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || i == text.size()) return std::nullopt;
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
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace upcloud
