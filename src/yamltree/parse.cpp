// parseYAML: libfyaml's event parser, folded into a YamlNode tree.

#include <libfyaml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "yamltree/comments.h"
#include "yamltree/node.h"
#include "yamltree/utf8.h"

#if defined(__SANITIZE_ADDRESS__)
#define UPCLOUD_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UPCLOUD_LEAK_CHECKS 1
#endif
#endif

#ifdef UPCLOUD_LEAK_CHECKS
// libfyaml 0.7 leaks on some inputs: its input buffer when a comment ends up
// attached to no token (a comment at the very end of the text, for one), and
// internal buffers on some malformed texts. Sanitizer builds would report
// that at exit in every program that parses such a text, so leaks from
// inside libfyaml are suppressed here, where the parser is linked in. Our own
// libfyaml objects are all owned by RAII wrappers below.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfyaml.so\n"; }
#endif

namespace upcloud {

namespace {

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
using DiagPtr = std::unique_ptr<fy_diag, DiagDeleter>;
using ParserPtr = std::unique_ptr<fy_parser, ParserDeleter>;

// One parse event, returned to its parser when it goes out of scope.
class Event {
 public:
  Event(fy_parser* p, fy_event* e) : parser_(p), event_(e) {}
  ~Event() {
    if (event_ != nullptr) fy_parser_event_free(parser_, event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  fy_event* get() const { return event_; }
  explicit operator bool() const { return event_ != nullptr; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

Error invalid(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

std::string tokenText(fy_token* t) {
  if (t == nullptr) return {};
  size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  return s == nullptr ? std::string() : std::string(s, len);
}

// The characters of a tag shorthand's suffix and of a verbatim tag.
constexpr const char* kTagChars =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-%#;/?:@&=+$_.~*'()";
// Written as they are in a verbatim tag; every other byte as "%XX" (libfyaml
// decodes those, and refuses a "#").
constexpr const char* kVerbatimChars =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-;/?:@&=+$_.~*'(),![]";

// The tag as it can be written without the document's directives: the
// shorthand when its handle is one of the two standard ones with their
// standard meaning, the verbatim form otherwise.
std::string tagText(fy_token* t) {
  if (t == nullptr) return {};
  size_t hlen = 0;
  size_t slen = 0;
  const char* h = fy_tag_token_handle(t, &hlen);
  const char* s = fy_tag_token_suffix(t, &slen);
  std::string handle = h == nullptr ? std::string() : std::string(h, hlen);
  std::string suffix = s == nullptr ? std::string() : std::string(s, slen);
  std::string resolved = tokenText(t);
  bool shorthandOk = suffix.find_first_not_of(kTagChars) == std::string::npos;
  if (shorthandOk && handle == "!" && resolved == "!" + suffix) return "!" + suffix;
  if (shorthandOk && handle == "!!" && resolved == "tag:yaml.org,2002:" + suffix) {
    return "!!" + suffix;
  }
  if (resolved.empty()) return {};
  std::string verbatim = "!<";
  for (char c : resolved) {
    if (std::strchr(kVerbatimChars, c) != nullptr && c != '\0') {
      verbatim += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      auto b = static_cast<unsigned char>(c);
      verbatim += '%';
      verbatim += kHex[b >> 4];
      verbatim += kHex[b & 0x0f];
    }
  }
  return verbatim + ">";
}

YamlStyle scalarStyle(fy_node_style s) {
  switch (s) {
    case FYNS_SINGLE_QUOTED:
      return YamlStyle::SingleQuoted;
    case FYNS_DOUBLE_QUOTED:
      return YamlStyle::DoubleQuoted;
    case FYNS_LITERAL:
      return YamlStyle::Literal;
    case FYNS_FOLDED:
      return YamlStyle::Folded;
    default:
      return YamlStyle::Plain;
  }
}

std::string position(fy_token* t) {
  if (t == nullptr) return {};
  const fy_mark* m = fy_token_start_mark(t);
  if (m == nullptr) return {};
  return "line " + std::to_string(m->line + 1) + ", column " + std::to_string(m->column + 1) + ": ";
}

// Whether libfyaml read the block scalar token t right. libfyaml 0.7
// accepts content that is not deeper than the node holding the scalar (at
// column parent), and misreads content that is not deeper than a header
// standing alone on its line; in both cases it garbles the text (or returns
// bytes that were never in the input) instead of reporting an error.
bool blockScalarReadable(std::string_view text, fy_token* t, int parent) {
  const fy_mark* m = t == nullptr ? nullptr : fy_token_start_mark(t);
  const fy_mark* e = t == nullptr ? nullptr : fy_token_end_mark(t);
  if (m == nullptr || e == nullptr) return true;
  size_t start = m->input_pos;
  if (start > text.size()) return false;
  // The lines libfyaml took into the scalar.
  std::string_view region = text.substr(0, std::min(e->input_pos, text.size()));
  int content = -1;
  for (size_t pos = start; pos < region.size();) {
    size_t end = region.find('\n', pos);
    if (end == std::string_view::npos) end = region.size();
    std::string_view line = region.substr(pos, end - pos);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      content = static_cast<int>(line.find_first_not_of(' '));
      break;
    }
    pos = end + 1;
  }
  if (content < 0) return true;
  if (parent >= 0 && content <= parent) return false;
  // The header's line ends right before the content starts.
  if (start == 0 || text[start - 1] != '\n') return true;
  size_t lineStart = start >= 2 ? text.rfind('\n', start - 2) : std::string_view::npos;
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  std::string_view header = text.substr(lineStart, start - 1 - lineStart);
  size_t h = header.find_first_not_of(' ');
  if (h == std::string_view::npos) return true;
  bool alone = std::string_view("|>&!").find(header[h]) != std::string_view::npos;
  return !(alone && content <= static_cast<int>(h));
}

// The header of the block scalar whose content starts at start: its
// indentation indicator (0 when none) and chomping ('-', '+' or 0 for clip).
// False when the line before start holds no header.
bool blockHeader(std::string_view text, size_t start, int& indicator, char& chomp) {
  if (start == 0 || start > text.size() || text[start - 1] != '\n') return false;
  size_t lineStart = start >= 2 ? text.rfind('\n', start - 2) : std::string_view::npos;
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  std::string_view line = text.substr(lineStart, start - 1 - lineStart);
  // The rightmost "|" or ">" followed by at most two indicators, then
  // blanks and a comment or nothing.
  for (size_t i = line.size(); i-- > 0;) {
    if (line[i] != '|' && line[i] != '>') continue;
    size_t j = i + 1;
    int digit = 0;
    char c = 0;
    while (j < line.size() && j < i + 3) {
      if (line[j] >= '1' && line[j] <= '9' && digit == 0) {
        digit = line[j] - '0';
      } else if ((line[j] == '-' || line[j] == '+') && c == 0) {
        c = line[j];
      } else {
        break;
      }
      ++j;
    }
    size_t k = line.find_first_not_of(" \t", j);
    if (k != std::string_view::npos && !(line[k] == '#' && k > j)) continue;
    indicator = digit;
    chomp = c;
    return true;
  }
  return false;
}

// Reads the block scalar whose content starts at start the way the YAML
// 1.2 rules say, with libfyaml's choices where it leaves room: the
// document's root counts as column 0 (so its content starts in column 1 or
// deeper), and the end of the text ends the last line as a line break
// would. parent is the column of the collection holding the scalar. Returns
// false when there is no header to read.
bool readBlockScalar(std::string_view text, size_t start, bool literal, int parent,
                     std::string& out) {
  // A header at the very end of the text ("k: |") has no content line.
  if (start >= text.size() && (start == 0 || text[start - 1] != '\n')) {
    out.clear();
    return true;
  }
  int indicator = 0;
  char chomp = 0;
  if (!blockHeader(text, start, indicator, chomp)) return false;
  struct Line {
    std::string_view Text;
    bool Broken;  // ends with a line break
  };
  std::vector<Line> lines;
  for (size_t pos = start; pos < text.size();) {
    size_t end = text.find('\n', pos);
    bool broken = end != std::string_view::npos;
    if (!broken) end = text.size();
    lines.push_back({text.substr(pos, end - pos), broken});
    pos = end + 1;
  }
  auto spaces = [](std::string_view l) {
    size_t n = l.find_first_not_of(' ');
    return static_cast<int>(n == std::string_view::npos ? l.size() : n);
  };
  auto blankLine = [&](std::string_view l) { return spaces(l) == static_cast<int>(l.size()); };
  // The content's indentation: given by the indicator, or that of the
  // first line with text (or of the longest empty line before it), and in
  // any case deeper than the parent.
  int n = std::max(parent, 0);
  int indent = n + 1;
  if (indicator > 0) {
    indent = n + indicator;
  } else {
    for (const auto& l : lines) {
      indent = std::max(indent, spaces(l.Text));
      if (!blankLine(l.Text)) break;
    }
  }
  std::string value;
  std::string leadingBreak;
  std::string trailingBreaks;
  bool leadingBlank = false;
  bool any = false;
  for (const auto& l : lines) {
    bool marker = (l.Text.substr(0, 3) == "---" || l.Text.substr(0, 3) == "...") &&
                  (l.Text.size() == 3 || l.Text[3] == ' ' || l.Text[3] == '\t');
    if (marker) break;
    if (spaces(l.Text) <= indent && blankLine(l.Text)) {
      if (l.Broken) trailingBreaks += '\n';
      continue;
    }
    if (spaces(l.Text) < indent) break;
    std::string_view content = l.Text.substr(static_cast<size_t>(indent));
    bool blankStart = !content.empty() && (content[0] == ' ' || content[0] == '\t');
    if (!literal && leadingBreak == "\n" && !leadingBlank && !blankStart) {
      if (trailingBreaks.empty()) value += ' ';
    } else {
      value += leadingBreak;
    }
    value += trailingBreaks;
    trailingBreaks.clear();
    leadingBlank = blankStart;
    value += content;
    any = true;
    // libfyaml ends the last line at the end of the text as if it had a
    // line break.
    leadingBreak = "\n";
  }
  if (chomp != '-' && any) value += leadingBreak;
  if (chomp == '+') value += trailingBreaks;
  out = std::move(value);
  return true;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads the text of a quoted scalar from its source between the quotes
// (raw), as the YAML 1.2 rules say: escapes ("''" in single quotes,
// backslash escapes in double quotes), and line breaks folded as in every
// flow scalar (one break reads as a space, each empty line after it as a
// line break, blanks around breaks are dropped, and an escaped break joins
// its lines). False on an escape libfyaml would not have let through.
bool readQuoted(std::string_view raw, bool dq, std::string& out) {
  out.clear();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  bool leadingBlanks = false;
  while (i < raw.size()) {
    // Text up to the next blank or line break.
    while (i < raw.size() && !blank(raw[i]) && raw[i] != '\n') {
      char c = raw[i];
      if (!dq && c == '\'' && i + 1 < raw.size() && raw[i + 1] == '\'') {
        out += '\'';
        i += 2;
      } else if (dq && c == '\\' && i + 1 < raw.size() && raw[i + 1] == '\n') {
        i += 2;
        leadingBlanks = true;
        break;
      } else if (dq && c == '\\') {
        if (i + 1 >= raw.size()) return false;
        char e = raw[i + 1];
        i += 2;
        static constexpr std::string_view kFrom = "0abt\tnvfre \"/\\N_LP";
        static constexpr const char* kTo[] = {
            "\0",   "\a", "\b", "\t", "\t", "\n",       "\v",       "\f",           "\r",
            "\x1b", " ",  "\"", "/",  "\\", "\xc2\x85", "\xc2\xa0", "\xe2\x80\xa8", "\xe2\x80\xa9"};
        size_t k = kFrom.find(e);
        if (k != std::string_view::npos) {
          out.append(kTo[k], k == 0 ? 1 : std::char_traits<char>::length(kTo[k]));
          continue;
        }
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits == 0 || i + digits > raw.size()) return false;
        char32_t cp = 0;
        for (size_t d = 0; d < digits; ++d) {
          char h = raw[i + d];
          int v = h >= '0' && h <= '9'   ? h - '0'
                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                         : -1;
          if (v < 0) return false;
          cp = cp * 16 + static_cast<char32_t>(v);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        appendUtf8(out, cp);
        i += digits;
      } else {
        out += c;
        ++i;
      }
    }
    if (i >= raw.size()) break;
    // Blanks and line breaks up to the next text.
    std::string whitespace;
    bool lineBreak = false;
    std::string trailingBreaks;
    while (i < raw.size() && (blank(raw[i]) || raw[i] == '\n')) {
      if (blank(raw[i])) {
        if (!leadingBlanks) whitespace += raw[i];
      } else if (!leadingBlanks) {
        whitespace.clear();
        lineBreak = true;
        leadingBlanks = true;
      } else {
        trailingBreaks += '\n';
      }
      ++i;
    }
    if (leadingBlanks) {
      if (lineBreak && trailingBreaks.empty()) {
        out += ' ';
      } else {
        out += trailingBreaks;
      }
      leadingBlanks = false;
    } else {
      out += whitespace;
    }
  }
  return true;
}

void appendComment(std::string& to, const std::string& comment) {
  if (comment.empty()) return;
  if (!to.empty()) to += '\n';
  to += comment;
}

// Moves every comment of n and the nodes below it to the end of out, in
// the order of the text.
void takeComments(YamlNode& n, std::string& out) {
  appendComment(out, n.HeadComment);
  std::string line = std::move(n.LineComment);
  for (auto& c : n.Children) takeComments(c, out);
  appendComment(out, line);
  appendComment(out, n.FootComment);
  n.HeadComment.clear();
  n.LineComment.clear();
  n.FootComment.clear();
}

bool isComplexKey(const YamlNode& k) {
  return k.isMapping() || k.isSequence() || k.Style == YamlStyle::Literal ||
         k.Style == YamlStyle::Folded;
}

// Puts the comments that a written text could not give back to the same
// nodes where it can: those on a complex key ("? key") and its value go
// after the entry, as the key's foot; one between a key and its block
// scalar goes above the key. A key's own line comment stays where its value
// is a block collection that starts below it; elsewhere it goes to the
// value, which is written on the key's line.
void keepWritableComments(YamlNode& n) {
  // A comment at the end of a block mapping's first line (one without
  // anchor or tag, whose first key is empty) is that key's.
  if (n.isMapping() && n.Style == YamlStyle::Block && n.Anchor.empty() && n.Tag.empty() &&
      !n.LineComment.empty() && !n.Children.empty()) {
    YamlNode& k = n.Children.front();
    k.LineComment = k.LineComment.empty() ? n.LineComment : n.LineComment + " " + k.LineComment;
    n.LineComment.clear();
  }
  if (n.isMapping()) {
    for (size_t i = 0; i + 1 < n.Children.size(); i += 2) {
      YamlNode& k = n.Children[i];
      YamlNode& v = n.Children[i + 1];
      if (isComplexKey(k)) {
        std::string head = std::move(k.HeadComment);
        std::string foot = std::move(k.FootComment);
        k.HeadComment.clear();
        k.FootComment.clear();
        std::string moved;
        takeComments(k, moved);
        takeComments(v, moved);
        appendComment(moved, foot);
        k.HeadComment = std::move(head);
        k.FootComment = std::move(moved);
        continue;
      }
      if (v.isScalar() && (v.Style == YamlStyle::Literal || v.Style == YamlStyle::Folded)) {
        appendComment(k.HeadComment, v.HeadComment);
        v.HeadComment.clear();
      }
      bool below = (v.isMapping() || v.isSequence()) && v.Style == YamlStyle::Block &&
                   !v.Children.empty() && v.Anchor.empty() && v.Tag.empty();
      if (!below && !k.LineComment.empty()) {
        if (v.LineComment.empty()) {
          v.LineComment = std::move(k.LineComment);
        } else {
          v.LineComment = k.LineComment + " " + v.LineComment;
        }
        k.LineComment.clear();
      }
    }
  }
  for (auto& c : n.Children) keepWritableComments(c);
}

std::string diagText(fy_diag* diag) {
  std::string text;
  void* iter = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
    if (e->type < FYET_ERROR) continue;
    if (!text.empty()) text += "; ";
    // libfyaml counts lines and columns of its diagnostics from 1.
    text += "line " + std::to_string(e->line) + ", column " + std::to_string(e->column) + ": " +
            (e->msg != nullptr ? e->msg : "error");
  }
  return text.empty() ? "invalid YAML" : text;
}

// The indentation of the first line after the position from that holds
// more than blanks and a comment; -1 when there is none.
int nextContentIndent(std::string_view text, size_t from) {
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] != '#') {
      return static_cast<int>(line.find_first_not_of(' '));
    }
    from = end + 1;
  }
  return -1;
}

// What the reader puts into a text before libfyaml reads it, where libfyaml
// refuses valid YAML (or YAML that yaml.v3 reads): at a position of the
// original text, either a null (" ~") after a dash that stands for an empty
// entry, or blanks at the start of a line.
struct Edit {
  size_t Pos;
  bool Null;
  size_t Blanks = 0;  // for a line's start
};

// The text as libfyaml gets it, and the way back to the original.
struct Patched {
  std::string Text;
  std::vector<size_t> At;        // each edit's position in text (ascending)
  std::vector<size_t> Added;     // the characters put in up to and with each edit
  std::vector<size_t> Nulls;     // where the blank of each " ~" stands in text
  std::map<int, int> LineShift;  // blanks put at the start of a line, by line

  // The original position of the position pos of text (an inserted
  // character maps to the position of its edit).
  size_t original(size_t pos) const {
    auto i = static_cast<size_t>(std::upper_bound(At.begin(), At.end(), pos) - At.begin());
    if (i == 0) return pos;
    size_t before = i >= 2 ? Added[i - 2] : 0;
    size_t len = Added[i - 1] - before;
    if (pos < At[i - 1] + len) return At[i - 1] - before;
    return pos - Added[i - 1];
  }
  // The original column of a column on a line of text.
  int column(int line, int col) const {
    auto it = LineShift.find(line);
    return it == LineShift.end() ? col : std::max(col - it->second, 0);
  }
};

Patched applyEdits(std::string_view text, std::vector<Edit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.Pos < b.Pos; });
  Patched p;
  p.Text.reserve(text.size() + 2 * edits.size());
  size_t from = 0;
  int line = 0;
  for (const Edit& e : edits) {
    for (size_t i = from; i < e.Pos; ++i) line += text[i] == '\n' ? 1 : 0;
    p.Text.append(text.substr(from, e.Pos - from));
    from = e.Pos;
    p.At.push_back(p.Text.size());
    if (e.Null) {
      p.Nulls.push_back(p.Text.size());
      p.Text += " ~";
    } else {
      p.Text.append(e.Blanks, ' ');
      p.LineShift[line] += static_cast<int>(e.Blanks);
    }
    p.Added.push_back(p.Text.size() - from);
  }
  p.Text.append(text.substr(from));
  return p;
}

// A null after every dash that stands alone on its line (blanks and a
// comment may follow) with nothing deeper below it: an empty entry.
std::vector<Edit> emptyEntryEdits(std::string_view text) {
  std::vector<Edit> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    size_t dash = line.find_first_not_of(' ');
    if (dash != std::string_view::npos && line[dash] == '-') {
      size_t after = line.find_first_not_of(" \t", dash + 1);
      if ((dash + 1 == line.size() || line[dash + 1] == ' ' || line[dash + 1] == '\t') &&
          (after == std::string_view::npos || line[after] == '#') &&
          nextContentIndent(text, end + 1) <= static_cast<int>(dash)) {
        out.push_back({pos + dash + 1, true});
      }
    }
    pos = end + 1;
  }
  return out;
}

// The first line (0-based) that starts with "%" outside every token after
// the document began (after a line of content or "---"), -1 when none does.
// The ranges need not be sorted.
int strayDirective(std::string_view text, TokenRanges ranges) {
  if (text.find('%') == std::string_view::npos) return -1;
  std::sort(ranges.begin(), ranges.end());
  auto inToken = [&](size_t pos) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(pos, SIZE_MAX));
    return it != ranges.begin() && (it - 1)->first <= pos && pos < (it - 1)->second;
  };
  bool started = false;
  int line = 0;
  for (size_t pos = 0; pos < text.size(); ++line) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    size_t first = l.find_first_not_of(" \t");
    if (first != std::string_view::npos && l[first] != '#') {
      if (first == 0 && l[0] == '%' && !inToken(pos)) {
        if (started) return line;
      } else {
        started = true;
      }
    }
    pos = end + 1;
  }
  return -1;
}

// How often a text is patched and read again at most (see parseYAML).
constexpr int kMaxPatches = 32;

struct Parsed {
  YamlNode Doc;
  TokenRanges Ranges;
  std::vector<FlowSpan> Flows;
};

// Folds libfyaml's events for the patched text into a tree: the nulls put
// in are the empty entries they stood for, and every position and column
// handed on is one of the original text. errorLine receives the line
// (0-based) of libfyaml's first error, if any.
Result<Parsed> parseEvents(const Patched& patched, int& errorLine) {
  std::string_view text = patched.Text;
  const std::vector<size_t>& inserted = patched.Nulls;
  auto original = [&](size_t pos) { return patched.original(pos); };
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.colorize = false;
  DiagPtr diag(fy_diag_create(&dcfg));
  if (!diag) return fail(Error("create YAML diagnostics"));
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  // Comments are found in the text itself (attachComments): libfyaml keeps
  // only some of them.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  ParserPtr parser(fy_parser_create(&cfg));
  if (!parser) return fail(Error("create YAML parser"));
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return fail(Error("set YAML parser input"));
  }

  Parsed parsed;
  YamlNode& result = parsed.Doc;
  result.Kind = YamlKind::Document;
  int documents = 0;
  // The nodes being built: the document, then each open collection.
  std::vector<YamlNode> stack;
  // The indentation of each node on the stack: a block collection's column,
  // -1 for the document and for flow collections.
  std::vector<int> indents;
  std::set<std::string> anchors;
  TokenRanges& ranges = parsed.Ranges;
  auto cover = [&](fy_token* t) {
    if (t == nullptr) return;
    const fy_mark* m = fy_token_start_mark(t);
    const fy_mark* e = fy_token_end_mark(t);
    if (m != nullptr && e != nullptr && e->input_pos > m->input_pos) {
      ranges.emplace_back(original(m->input_pos), original(e->input_pos));
    }
  };
  // Whether the token t is one of the nulls put in by markEmptyEntries.
  auto putIn = [&](fy_token* t) {
    const fy_mark* m = t == nullptr ? nullptr : fy_token_start_mark(t);
    return m != nullptr && m->input_pos > 0 &&
           std::binary_search(inserted.begin(), inserted.end(), m->input_pos - 1);
  };
  // Whether the token t holds one of them, as text of its own.
  auto swallows = [&](fy_token* t) {
    const fy_mark* m = t == nullptr ? nullptr : fy_token_start_mark(t);
    const fy_mark* e = t == nullptr ? nullptr : fy_token_end_mark(t);
    if (m == nullptr || e == nullptr) return false;
    // One that starts at a null put in and goes on past it.
    if (putIn(t) && e->input_pos > m->input_pos + 1) return true;
    auto it = std::lower_bound(inserted.begin(), inserted.end(), m->input_pos);
    return it != inserted.end() && *it + 1 < e->input_pos;
  };
  auto place = [&](YamlNode& n, fy_token* t) {
    const fy_mark* m = t == nullptr ? nullptr : fy_token_start_mark(t);
    if (m == nullptr) return;
    n.Line = m->line;
    n.Column = patched.column(m->line, m->column);
  };

  auto attach = [&](YamlNode n) { stack.back().Children.push_back(std::move(n)); };

  for (;;) {
    Event ev(parser.get(), fy_parser_parse(parser.get()));
    if (!ev) break;
    fy_event* e = ev.get();
    fy_token* tok = fy_event_get_token(e);
    fy_token* anchorTok = fy_event_get_anchor_token(e);
    fy_token* tagTok = fy_event_get_tag_token(e);

    auto startNode = [&](YamlKind kind) -> Result<YamlNode> {
      YamlNode n;
      n.Kind = kind;
      n.Anchor = tokenText(anchorTok);
      n.Tag = tagText(tagTok);
      if (tagTok != nullptr && n.Tag.empty()) {
        return fail(invalid(position(tagTok) + "invalid tag " + tokenText(tagTok)));
      }
      if (!n.Anchor.empty()) anchors.insert(n.Anchor);
      cover(anchorTok);
      cover(tagTok);
      place(n, tok);
      return n;
    };

    switch (e->type) {
      case FYET_DOCUMENT_START: {
        if (++documents > 1) {
          return fail(invalid(position(tok) + "more than one YAML document in the text"));
        }
        YamlNode doc;
        doc.Kind = YamlKind::Document;
        stack.push_back(std::move(doc));
        indents.push_back(-1);
        break;
      }
      case FYET_DOCUMENT_END:
        if (stack.size() == 1) {
          result = std::move(stack.back());
          stack.pop_back();
        }
        break;
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START: {
        if (static_cast<int>(stack.size()) > kYamlMaxDepth) {
          return fail(invalid(position(tok) + "YAML nesting is too deep"));
        }
        UC_TRY_ASSIGN(YamlNode n, startNode(e->type == FYET_MAPPING_START ? YamlKind::Mapping
                                                                          : YamlKind::Sequence));
        bool flow = fy_event_get_node_style(e) == FYNS_FLOW;
        n.Style = flow ? YamlStyle::Flow : YamlStyle::Block;
        // A collection with an anchor or tag starts on their line (a comment
        // at its end is the collection's); its column stays that of its
        // entries.
        for (fy_token* p : {anchorTok, tagTok}) {
          const fy_mark* pm = p == nullptr ? nullptr : fy_token_start_mark(p);
          if (pm != nullptr && n.Line >= 0 && pm->line < n.Line) n.Line = pm->line;
        }
        stack.push_back(std::move(n));
        const fy_mark* m = tok == nullptr ? nullptr : fy_token_start_mark(tok);
        indents.push_back(flow || m == nullptr ? -1 : m->column);
        break;
      }
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END: {
        if (stack.size() < 2) return fail(invalid("unbalanced YAML collection events"));
        YamlNode n = std::move(stack.back());
        stack.pop_back();
        indents.pop_back();
        const fy_mark* m = tok == nullptr ? nullptr : fy_token_start_mark(tok);
        if (n.Style == YamlStyle::Flow && m != nullptr && n.Line >= 0) {
          parsed.Flows.push_back({n.Line, n.Column, m->line, patched.column(m->line, m->column)});
        }
        attach(std::move(n));
        break;
      }
      case FYET_SCALAR: {
        if (stack.empty()) return fail(invalid("YAML scalar outside a document"));
        UC_TRY_ASSIGN(YamlNode n, startNode(YamlKind::Scalar));
        n.Value = tokenText(tok);
        n.Style = scalarStyle(fy_event_get_node_style(e));
        if (!inserted.empty()) {
          if (swallows(tok)) return fail(invalid(position(tok) + "an empty entry that is text"));
          if (putIn(tok)) {
            n.Value.clear();
            n.Line = n.Column = -1;
            attach(std::move(n));
            break;
          }
        }
        cover(tok);
        // An empty value has no text of its own, but for its anchor or tag.
        if (const fy_mark* m = tok == nullptr ? nullptr : fy_token_start_mark(tok);
            m == nullptr || (n.Value.empty() && n.Style == YamlStyle::Plain &&
                             fy_token_end_mark(tok)->input_pos == m->input_pos)) {
          n.Line = n.Column = -1;
          place(n, anchorTok != nullptr ? anchorTok : tagTok);
        }
        if (n.Style == YamlStyle::SingleQuoted || n.Style == YamlStyle::DoubleQuoted) {
          // libfyaml 0.7 garbles some quoted scalars: runs of escaped quotes
          // (the text ab''''cd in single quotes comes back as ab'''c), or
          // text of several lines with escapes, which can come back with
          // bytes from outside the text. The text is read again from the
          // source.
          const fy_mark* m = fy_token_start_mark(tok);
          const fy_mark* end = fy_token_end_mark(tok);
          std::string reread;
          if (m == nullptr || end == nullptr || m->input_pos > end->input_pos ||
              end->input_pos > text.size() ||
              !readQuoted(text.substr(m->input_pos, end->input_pos - m->input_pos),
                          n.Style == YamlStyle::DoubleQuoted, reread)) {
            return fail(invalid(position(tok) + "quoted scalar that cannot be read"));
          }
          n.Value = std::move(reread);
        }
        if (n.Style == YamlStyle::Literal || n.Style == YamlStyle::Folded) {
          if (!blockScalarReadable(text, tok, indents.back())) {
            return fail(invalid(position(tok) + "block scalar content is not indented enough"));
          }
          // libfyaml 0.7 garbles some block scalars it reads in the right
          // place: an empty one at the end of the text, or folded text with
          // a more-indented line after an empty one, come back with a NUL
          // byte or bytes from outside the text. The value is read again
          // from the text, following the YAML 1.2 rules.
          const fy_mark* m = fy_token_start_mark(tok);
          std::string reread;
          if (m == nullptr || !readBlockScalar(text, m->input_pos, n.Style == YamlStyle::Literal,
                                               indents.back(), reread)) {
            return fail(invalid(position(tok) + "block scalar without a header"));
          }
          n.Value = std::move(reread);
          // The node starts at its header, on the line above its content.
          size_t start = m->input_pos;
          if (start > 0 && start <= text.size() && text[start - 1] == '\n' && n.Line > 0) {
            size_t headerStart = start >= 2 ? text.rfind('\n', start - 2) : std::string_view::npos;
            headerStart = headerStart == std::string_view::npos ? 0 : headerStart + 1;
            std::string_view header = text.substr(headerStart, start - 1 - headerStart);
            size_t bar = header.find_last_of("|>");
            n.Line -= 1;
            n.Column = bar == std::string_view::npos ? 0 : static_cast<int>(bar);
          }
        }
        attach(std::move(n));
        break;
      }
      case FYET_ALIAS: {
        if (stack.empty()) return fail(invalid("YAML alias outside a document"));
        YamlNode n;
        n.Kind = YamlKind::Alias;
        n.Value = tokenText(tok);
        if (anchors.count(n.Value) == 0) {
          return fail(invalid(position(tok) + "alias *" + n.Value + " refers to no anchor"));
        }
        cover(tok);
        place(n, tok);
        attach(std::move(n));
        break;
      }
      default:
        break;
    }
  }
  if (fy_parser_get_stream_error(parser.get())) {
    void* iter = nullptr;
    while (fy_diag_error* d = fy_diag_errors_iterate(diag.get(), &iter)) {
      if (d->type < FYET_ERROR) continue;
      errorLine = d->line - 1;
      break;
    }
    Error e = invalid(diagText(diag.get()));
    // libfyaml 0.7 can crash while tearing down a parser that stopped on
    // some errors (a tab where it expects indentation, for one), so such a
    // parser is left to the end of the process instead.
    (void)parser.release();
    return fail(std::move(e));
  }
  return parsed;
}

}  // namespace

Result<YamlNode> parseYAML(std::string_view input) {
  // YAML reads "\r\n" and a lone "\r" as line breaks, just like "\n"; with
  // only "\n" left, the checks below need to know one kind of line end.
  std::string normalized;
  if (input.find('\r') != std::string_view::npos) {
    normalized.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
      if (input[i] != '\r') {
        normalized += input[i];
      } else if (i + 1 >= input.size() || input[i + 1] != '\n') {
        normalized += '\n';
      }
    }
    input = normalized;
  }
  std::string_view text = input;
  // YAML text is Unicode, and libfyaml 0.7 can loop forever on some bytes
  // that are not UTF-8, so they never reach it; nor does a NUL byte, at
  // which libfyaml silently ends the text (a rewrite would lose the rest).
  size_t bad = utf8::firstInvalid(text);
  std::string_view problem = "invalid UTF-8";
  if (size_t nul = text.find('\0'); nul < bad) {
    bad = nul;
    problem = "NUL byte";
  }
  if (bad != std::string_view::npos) {
    size_t lineStart = text.rfind('\n', bad == 0 ? 0 : bad - 1);
    lineStart = lineStart == std::string_view::npos || bad == 0 ? 0 : lineStart + 1;
    size_t line = 1;
    for (size_t i = 0; i < lineStart; ++i) line += text[i] == '\n' ? 1 : 0;
    return fail(invalid("line " + std::to_string(line) + ", column " +
                        std::to_string(bad - lineStart + 1) + ": " + std::string(problem)));
  }
  int errorLine = -1;
  auto parsed = parseEvents(applyEdits(text, {}), errorLine);
  // Where libfyaml refuses what yaml.v3 reads, the text it gets is patched
  // and read again, a bounded number of times. If that does not help, the
  // first error stands; an error of another kind found on the way is the
  // text's own.
  std::optional<Error> first;
  std::vector<Edit> edits;
  bool nulls = false;
  bool otherError = false;
  std::map<int, size_t> indented;
  std::vector<size_t> starts;  // where each line of the text starts, once needed
  for (int round = 0; !parsed && round < kMaxPatches; ++round) {
    const std::string& msg = parsed.error().message();
    if (!first) first = parsed.error();
    if (!nulls && msg.find("did not find expected node content") != std::string::npos) {
      // libfyaml 0.7 refuses an empty entry ("-" alone) of a sequence whose
      // dashes stand in its key's column. Such entries are given an
      // explicit null ("- ~") for libfyaml, and read back as the empty
      // entries they are.
      nulls = true;
      std::vector<Edit> more = emptyEntryEdits(text);
      if (more.empty()) break;
      edits.insert(edits.end(), more.begin(), more.end());
    } else if (msg.find("wrongly indented") != std::string::npos &&
               msg.find("flow") != std::string::npos && errorLine >= 0) {
      // A line inside a flow collection, often its closing bracket, that
      // stands no deeper than the block around it: YAML 1.2 and libfyaml
      // refuse it, yaml.v3 reads it (and writes it so after a comment).
      // Indentation inside a flow collection means nothing, so the line is
      // moved right: deeper than the line of content above it, or, where
      // that is not enough, a blank further each time.
      if (starts.empty()) {
        starts.push_back(0);
        for (size_t i = 0; i < text.size(); ++i) {
          if (text[i] == '\n') starts.push_back(i + 1);
        }
      }
      if (static_cast<size_t>(errorLine) >= starts.size()) break;
      auto indentOf = [&](size_t l, bool& content) {
        size_t end = l + 1 < starts.size() ? starts[l + 1] - 1 : text.size();
        std::string_view line = text.substr(starts[l], end - starts[l]);
        size_t lead = line.find_first_not_of(' ');
        content = lead != std::string_view::npos && line[lead] != '#' && line[lead] != '\t';
        return lead == std::string_view::npos ? 0 : lead + indented[static_cast<int>(l)];
      };
      bool content = false;
      size_t cur = indentOf(static_cast<size_t>(errorLine), content);
      size_t above = 0;
      for (size_t l = static_cast<size_t>(errorLine); l-- > 0;) {
        size_t in = indentOf(l, content);
        if (content) {
          above = in;
          break;
        }
      }
      size_t& blanks = indented[errorLine];
      blanks = above + 1 > cur ? blanks + (above + 1 - cur) : blanks + 1;
      size_t lineStart = starts[static_cast<size_t>(errorLine)];
      edits.erase(std::remove_if(edits.begin(), edits.end(),
                                 [&](const Edit& e) { return !e.Null && e.Pos == lineStart; }),
                  edits.end());
      edits.push_back({lineStart, false, blanks});
    } else {
      otherError = true;
      break;
    }
    errorLine = -1;
    parsed = parseEvents(applyEdits(text, edits), errorLine);
  }
  if (!parsed) return fail(otherError || !first ? std::move(parsed.error()) : std::move(*first));
  // libfyaml skips a line that starts with "%" inside a document as an
  // unknown directive, with a warning only; the line would be lost.
  if (int line = strayDirective(text, parsed->Ranges); line >= 0) {
    return fail(invalid("line " + std::to_string(line + 1) +
                        ", column 1: a directive inside the document"));
  }
  attachComments(text, std::move(parsed->Ranges), parsed->Flows, parsed->Doc);
  keepWritableComments(parsed->Doc);
  return std::move(parsed->Doc);
}

}  // namespace upcloud
