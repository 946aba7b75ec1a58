// Small text helpers shared by the commands.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upcloud {

// s without leading and trailing white space (space, tab, line ends, \v, \f).
std::string trimSpace(std::string_view s);

// s split at every "\n"; a final line end gives no empty last piece.
std::vector<std::string> splitLines(std::string_view s);

// s with every ASCII letter lower-cased, or upper-cased.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

// A span in the largest unit that divides it: "5 minutes", "1 second",
// "30 seconds", "1500 milliseconds".
std::string durationText(std::chrono::milliseconds span);

// A span written as one or more whole numbers each followed by its unit,
// "h", "m" or "s" (largest first): "90s", "10m", "1h30m". Nothing else is
// accepted; the span must be longer than zero.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// s as one shell word in single quotes, any single quote in it written as
// '\'' : the shell takes it literally ("/etc/a b" -> "'/etc/a b'").
std::string shellQuote(std::string_view s);

// Standard base64 with padding, on one line.
std::string base64Encode(std::string_view bytes);

// s in double quotes as Go's %q verb writes it: a backslash before '"' and
// '\\'; \a \b \f \n \r \t \v for those control characters and \xNN for
// the other ASCII ones (and DEL); \xNN for each byte that is not part of
// valid UTF-8; \uNNNN or \UNNNNNNNN for characters that do not print
// (C1 controls, spaces other than the blank, format characters, private use,
// noncharacters). Every other character, non-ASCII ones included, stands as
// it is. (Code points that Unicode leaves unassigned stand as they are too,
// where Go would escape them.)
std::string goQuote(std::string_view s);

// s as it may reach a terminal: every control character (C0, DEL and the C1
// controls U+0080 to U+009F) replaced by a visible escape ("\x1b", "\r",
// "\u009b"), so that no text from elsewhere can move the cursor, recolour
// or forge a line. With keepLineBreaks, line breaks and tabs stay as they
// are (text the tool arranges in lines itself).
std::string visibleText(std::string_view s, bool keepLineBreaks = false);

// The Levenshtein distance of a and b (insertions, deletions and
// substitutions of one byte each): how near a typed name is to a known one.
size_t editDistance(const std::string& a, const std::string& b);

}  // namespace upcloud
