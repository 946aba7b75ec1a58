#include "yamltree/emit.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "yamltree/utf8.h"

namespace upcloud {

namespace {

constexpr int kIndent = 4;
// Keys longer than this cannot be implicit keys ("key: value").
constexpr size_t kMaxImplicitKey = 1024;

bool isLineBreak(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Printable in the YAML sense (the byte order mark is left out: it may only
// open a stream).
bool isPrintable(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

struct TextFacts {
  bool Valid = true;       // well-formed UTF-8 of printable characters
  bool LineBreak = false;  // any line break character
  bool Carriage = false;   // a line break other than "\n"
};

TextFacts factsOf(std::string_view s) {
  TextFacts f;
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t len = utf8::decode(s, i, c);
    if (len == 0) {
      f.Valid = false;
      ++i;
      continue;
    }
    if (!isPrintable(c)) f.Valid = false;
    if (isLineBreak(c)) {
      f.LineBreak = true;
      if (c != '\n') f.Carriage = true;
    }
    i += len;
  }
  return f;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether s can be written as a plain scalar (in flow context when flow):
// yaml.v3's rules, so both read the text back the same way. In flow context
// every ":" and "?" needs quotes, since a scanner may take them for
// indicators there.
bool plainOk(std::string_view s, bool flow) {
  if (s.empty()) return true;
  TextFacts f = factsOf(s);
  if (!f.Valid || f.LineBreak) return false;
  if (s.find('\t') != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool spaceAfter = i + 1 >= s.size() || isBlank(s[i + 1]);
    if (i == 0) {
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos) return false;
      if ((c == '?' || c == ':') && (flow || spaceAfter)) return false;
      if (c == '-' && spaceAfter) return false;
      continue;
    }
    if (flow && std::string_view(",?[]{}:").find(c) != std::string_view::npos) return false;
    if (c == ':' && spaceAfter) return false;
    if (c == '#' && isBlank(s[i - 1])) return false;
  }
  return true;
}

bool singleOk(std::string_view s) {
  TextFacts f = factsOf(s);
  return f.Valid && !f.LineBreak && s.find('\t') == std::string_view::npos;
}

bool blockScalarOk(std::string_view s) {
  TextFacts f = factsOf(s);
  return f.Valid && !f.Carriage;
}

// A block scalar whose first line begins with a blank or is empty needs an
// explicit indentation indicator.
bool needsIndentIndicator(std::string_view s) {
  return !s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n');
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t len = utf8::decode(s, i, c);
    if (len == 0) {
      // Not UTF-8: YAML has no escape for a raw byte, so it goes out as is.
      out += s[i++];
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (!isPrintable(c)) {
          if (c <= 0xFF) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
          } else if (c <= 0xFFFF) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
          } else {
            out += fmt::format("\\U{:08X}", static_cast<unsigned>(c));
          }
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

bool isBlockCollection(const YamlNode& n, YamlContext ctx) {
  return (n.isMapping() || n.isSequence()) && !n.Children.empty() &&
         emittedStyle(n, ctx) == YamlStyle::Block;
}

enum class Pos {
  Root,           // at the start of the document
  MapValue,       // after "key:"
  SeqItem,        // after "-"
  ExplicitKey,    // after "?"
  ExplicitValue,  // after ":" of an explicit key
};

class Emitter {
 public:
  Status document(const YamlNode& n) {
    const YamlNode* root = &n;
    if (n.isDocument()) {
      if (n.Children.empty()) return {};
      if (n.Children.size() > 1) return fail(invalid("a document with more than one root"));
      root = &n.Children.front();
    }
    // A bare null root has no text of its own: the empty document.
    if (root->isScalar() && root->Value.empty() && root->Tag.empty() && root->Anchor.empty() &&
        root->HeadComment.empty() && root->LineComment.empty() && n.HeadComment.empty() &&
        n.FootComment.empty() && emittedStyle(*root, YamlContext::Root) == YamlStyle::Plain) {
      return {};
    }
    size_t headEnd = std::string::npos;
    if (n.isDocument() && !n.HeadComment.empty()) {
      headComment(n.HeadComment, 0);
      out_ += '\n';
      headEnd = out_.size();
    }
    headComment(root->HeadComment, 0);
    UC_TRY(block(*root, 0, Pos::Root));
    // A bare null root writes nothing, and the document's head comment
    // needs nothing to stand apart from.
    if (out_.size() == headEnd + 1 && out_.back() == '\n') out_.resize(headEnd);
    if (out_.size() == headEnd) out_.pop_back();
    if (n.isDocument() && !n.FootComment.empty()) {
      // An empty line keeps the document's foot apart from the rest, unless
      // the text ends with the kept empty lines of a block scalar ("|+"),
      // which would take it in.
      footIndent_ = out_.ends_with("\n\n") ? -1 : 0;
      footComment(n.FootComment, 0);
    }
    return {};
  }

  std::string take() { return std::move(out_); }

 private:
  static Error invalid(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

  void indent(int n) { out_.append(static_cast<size_t>(n), ' '); }

  // The column of what stands below a key at column col: the next multiple
  // of four, so the entries inside a sequence item's mapping (two after its
  // dash) come back onto the four-column grid one level down.
  static int deeper(int col) { return kIndent * ((col + kIndent) / kIndent); }

  // Starts a line at column col. After a foot comment in the same column
  // an empty line keeps the comment apart from what follows.
  void startLine(int col) {
    if (footIndent_ == col) out_ += '\n';
    footIndent_ = -1;
    indent(col);
  }

  // One comment line as written; a line of a comment made elsewhere than
  // in a parsed text may lack its "#".
  void commentLine(std::string_view line) {
    if (line.empty() || line.front() != '#') out_ += "# ";
    out_ += line;
    out_ += '\n';
  }

  // Comment lines at column col; an empty line of the text stays empty.
  void commentLines(const std::string& text, int col) {
    forEachLine(text, [&](std::string_view line) {
      if (line.empty()) {
        out_ += '\n';
        return;
      }
      startLine(col);
      commentLine(line);
    });
  }

  void headComment(const std::string& text, int col) {
    if (!text.empty()) commentLines(text, col);
  }

  void footComment(const std::string& text, int col) {
    if (text.empty()) return;
    commentLines(text, col);
    footIndent_ = col;
  }

  template <typename F>
  static void forEachLine(std::string_view text, F f) {
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', start);
      f(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  // Ends the current line, with the node's line comment when it has one.
  void lineComment(const std::string& text) {
    if (text.empty()) {
      out_ += '\n';
      return;
    }
    out_ += ' ';
    commentLine(text);
  }

  // "&anchor !tag", either part possibly missing.
  void props(const YamlNode& n, std::string& to) {
    if (!n.Anchor.empty()) {
      to += '&';
      to += n.Anchor;
      anchors_.insert(n.Anchor);
    }
    if (!n.Tag.empty()) {
      if (!to.empty()) to += ' ';
      to += n.Tag;
    }
  }

  Status checkAlias(const YamlNode& n) {
    if (anchors_.count(n.Value) == 0) {
      return fail(invalid("alias *" + n.Value + " refers to no anchor before it"));
    }
    return {};
  }

  // The one-line text of a scalar, alias or collection (a collection in
  // flow form) at a place of context ctx (Block for an implicit key).
  Result<std::string> inlineText(const YamlNode& n, YamlContext ctx) {
    if (n.isAlias()) {
      UC_TRY(checkAlias(n));
      return "*" + n.Value;
    }
    std::string s;
    props(n, s);
    std::string body;
    if (n.isScalar()) {
      body = scalarText(n, ctx);
    } else if (n.isMapping()) {
      if (n.Children.size() % 2 != 0) return fail(invalid("a mapping with an unpaired key"));
      body = "{";
      for (size_t i = 0; i < n.Children.size(); i += 2) {
        if (i > 0) body += ", ";
        const YamlNode& k = n.Children[i];
        UC_TRY_ASSIGN(std::string kt, inlineText(k, YamlContext::Flow));
        UC_TRY_ASSIGN(std::string vt, inlineText(n.Children[i + 1], YamlContext::Flow));
        if (kt.size() > kMaxImplicitKey) body += "? ";
        body += kt;
        if (endsWithProperty(k, YamlContext::Flow)) body += ' ';
        body += ':';
        // An empty value would run into the "," or "}" after it; the null
        // it stands for is written "~".
        if (vt.empty()) vt = "~";
        body += ' ' + vt;
        // A tag or anchor name would run on into "," or "}".
        if (endsWithProperty(n.Children[i + 1], YamlContext::Flow)) body += ' ';
      }
      body += "}";
    } else if (n.isSequence()) {
      body = "[";
      for (size_t i = 0; i < n.Children.size(); ++i) {
        if (i > 0) body += ", ";
        UC_TRY_ASSIGN(std::string vt, inlineText(n.Children[i], YamlContext::Flow));
        // A flow sequence has no empty item: a bare null is written "~".
        if (vt.empty()) vt = "~";
        body += vt;
        if (endsWithProperty(n.Children[i], YamlContext::Flow)) body += ' ';
      }
      body += "]";
    } else {
      return fail(invalid("a document inside a collection"));
    }
    if (!s.empty() && !body.empty()) s += ' ';
    return s + body;
  }

  // Whether the inline text of n ends with an alias or anchor name, which a
  // following ":" would extend ("*a:" reads as the alias "a:").
  static bool endsWithProperty(const YamlNode& n, YamlContext ctx) {
    if (n.isAlias()) return true;
    return n.isScalar() && n.Value.empty() && (!n.Anchor.empty() || !n.Tag.empty()) &&
           emittedStyle(n, ctx) == YamlStyle::Plain;
  }

  std::string scalarText(const YamlNode& n, YamlContext ctx) {
    switch (emittedStyle(n, ctx)) {
      case YamlStyle::Plain:
        return n.Value;
      case YamlStyle::SingleQuoted:
        return singleQuoted(n.Value);
      default:
        return doubleQuoted(n.Value);
    }
  }

  // The indicator of an empty scalar keeps the next line out of it: libfyaml
  // would take a following sequence item in the same column as content.
  static std::string blockScalarHeader(const std::string& v, YamlStyle style, bool root,
                                       int indent) {
    std::string header = style == YamlStyle::Literal ? "|" : ">";
    if (needsIndentIndicator(v) || (v.empty() && !root)) header += std::to_string(indent);
    if (v.empty() || v.back() != '\n') {
      header += '-';
    } else if (v.size() == 1 || v[v.size() - 2] == '\n') {
      header += '+';
    }
    return header;
  }

  // The content lines of a literal or folded scalar, at column col.
  void blockScalarContent(const std::string& v, YamlStyle style, int col) {
    if (style == YamlStyle::Literal) {
      size_t start = 0;
      while (start < v.size()) {
        size_t nl = v.find('\n', start);
        size_t end = nl == std::string::npos ? v.size() : nl;
        if (end > start) {
          indent(col);
          out_.append(v, start, end - start);
        }
        out_ += '\n';
        start = end + 1;
      }
      return;
    }
    // Folded: a single line break between two lines that do not begin with
    // a blank reads as a space, so such a break is written as an empty line.
    bool breaks = true;
    bool leadingBlank = true;
    for (size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (c == '\n') {
        if (!breaks && !leadingBlank) {
          size_t k = i;
          while (k < v.size() && v[k] == '\n') ++k;
          if (k < v.size() && !isBlank(v[k])) out_ += '\n';
        }
        out_ += '\n';
        breaks = true;
      } else {
        if (breaks) {
          indent(col);
          leadingBlank = isBlank(c);
        }
        out_ += c;
        breaks = false;
      }
    }
    if (!breaks) out_ += '\n';
  }

  // Whether n is written with its first entry on the line of the indicator
  // before it ("- key: value", "- - item", "? - item").
  static bool inlinable(const YamlNode& n, bool headWritten = false) {
    return isBlockCollection(n, YamlContext::Block) && n.Anchor.empty() && n.Tag.empty() &&
           n.LineComment.empty() && (headWritten || n.HeadComment.empty());
  }

  // The head comments of entries that stand on an indicator's line belong
  // above that line.
  void inlinedHeadComments(const YamlNode& n, int col) {
    if (!inlinable(n)) return;
    const YamlNode& first = n.Children.front();
    headComment(first.HeadComment, col);
    inlinedHeadComments(first, col);
  }

  // Writes n at a place of the given kind; the output stands right after
  // "key:", "-", "?" or ":" (or at the start of a line for the root); ind is
  // the column of that key or indicator.
  // keyComment is the line comment of n's key, written after "key:" when n
  // is a block collection below it.
  Status block(const YamlNode& n, int ind, Pos pos, const std::string* keyComment = nullptr) {
    bool root = pos == Pos::Root;
    YamlContext ctx = root ? YamlContext::Root : YamlContext::Block;
    if (n.isDocument()) return fail(invalid("a document inside a collection"));

    if (n.isMapping() || n.isSequence()) {
      if (isBlockCollection(n, ctx)) return blockCollection(n, ind, pos, keyComment);
    }

    // Everything else is written on one line, or starts with a block
    // scalar's header. A head comment of a value goes on the lines between
    // its key and itself.
    bool below = !n.HeadComment.empty() && (pos == Pos::MapValue || pos == Pos::ExplicitValue);
    if (below) {
      out_ += '\n';
      headComment(n.HeadComment, ind + kIndent);
      startLine(ind + kIndent);
    }
    auto put = [&](const std::string& s) {
      if (s.empty()) return;
      if (!root && !below) out_ += ' ';
      out_ += s;
    };

    if (n.isScalar()) {
      YamlStyle style = emittedStyle(n, ctx);
      if (style == YamlStyle::Literal || style == YamlStyle::Folded) {
        std::string p;
        props(n, p);
        // At the root, the properties get a line of their own: libfyaml
        // takes some tags before a header on one line ("!----- >") for a
        // document marker.
        if (!p.empty()) p += root ? '\n' : ' ';
        if (!root && !below) out_ += ' ';
        // Below its key the header has a line of its own, and libfyaml wants
        // the content deeper than that line.
        int content = root                                                ? kIndent
                      : below                                             ? deeper(deeper(ind))
                      : pos == Pos::MapValue || pos == Pos::ExplicitValue ? deeper(ind)
                                                                          : ind + 2;
        out_ += p + blockScalarHeader(n.Value, style, root, content - ind);
        lineComment(n.LineComment);
        blockScalarContent(n.Value, style, content);
        return {};
      }
    }
    if ((n.isMapping() || n.isSequence()) && innerComments(n)) {
      if (!root && !below) out_ += ' ';
      flowWs_ = true;
      flowIndention_ = root;
      UC_TRY(flowCollection(n, root ? -1 : ind, pos == Pos::SeqItem, false));
      lineComment(n.LineComment);
      return {};
    }
    UC_TRY_ASSIGN(std::string text, inlineText(n, ctx));
    // yaml.v3 ends a flow mapping that is an item with a foot comment with
    // a "," ("- {a: 1,}").
    if (n.isMapping() && !n.Children.empty() && !n.FootComment.empty() && pos == Pos::SeqItem) {
      text.insert(text.size() - 1, ",");
    }
    put(text);
    lineComment(n.LineComment);
    return {};
  }

  // Whether a comment stands anywhere inside the collection n.
  static bool innerComments(const YamlNode& n) {
    for (const auto& c : n.Children) {
      if (!c.HeadComment.empty() || !c.LineComment.empty() || !c.FootComment.empty() ||
          innerComments(c)) {
        return true;
      }
    }
    return false;
  }

  // A flow collection that holds comments is written over several lines,
  // as yaml.v3 writes it: an entry with a head comment starts a line of its
  // own, a line or foot comment ends the line after the entry and its ",".
  // The helpers below keep the two facts of yaml.v3's emitter that decide
  // where its lines break: whether the text ends in a blank or an
  // indicator that needs none after it (flowWs_), and whether the current
  // line holds nothing but indentation (flowIndention_).
  int column() const {
    size_t nl = out_.rfind('\n');
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    int col = 0;
    for (size_t i = start; i < out_.size(); ++i) {
      if ((static_cast<unsigned char>(out_[i]) & 0xC0) != 0x80) ++col;
    }
    return col;
  }

  void flowIndicator(std::string_view s, bool spaceBefore, bool blankAfter) {
    if (spaceBefore && !flowWs_) out_ += ' ';
    out_ += s;
    flowWs_ = blankAfter;
    flowIndention_ = false;
  }

  void flowText(std::string_view s) {
    if (s.empty()) return;
    if (!flowWs_) out_ += ' ';
    out_ += s;
    flowWs_ = false;
    flowIndention_ = false;
  }

  void flowBreak() {
    out_ += '\n';
    flowIndention_ = true;
  }

  // Goes to column col: on a new line unless the current one holds only
  // indentation short of it.
  void flowIndent(int col) {
    col = std::max(col, 0);
    int c = column();
    if (!flowIndention_ || c > col || (c == col && !flowWs_)) {
      flowBreak();
      c = 0;
    }
    if (footIndent_ == col) flowBreak();
    indent(col - c);
    flowWs_ = true;
    footIndent_ = -1;
  }

  void flowComment(std::string_view text, int col) {
    bool breaks = false;
    bool first = true;
    forEachLine(text, [&](std::string_view line) {
      if (!first) {
        flowBreak();
        breaks = true;
      }
      first = false;
      if (line.empty()) return;
      if (breaks) flowIndent(col);
      if (line.front() != '#') out_ += "# ";
      out_ += line;
      flowIndention_ = false;
      breaks = false;
    });
    if (!breaks) flowBreak();
    flowWs_ = true;
  }

  // The line and foot comment of an entry, after the "," that ends it.
  void flowEntryComments(const YamlNode& n, int col) {
    if (!n.LineComment.empty()) {
      if (!flowWs_) out_ += ' ';
      flowComment(n.LineComment, col);
    }
    if (!n.FootComment.empty()) {
      flowIndent(col);
      flowComment(n.FootComment, col);
      footIndent_ = col;
    }
  }

  // An entry of a flow collection whose entries stand at column col.
  Status flowEntry(const YamlNode& n, int col) {
    if ((n.isMapping() || n.isSequence()) && innerComments(n)) {
      return flowCollection(n, col, false, true);
    }
    UC_TRY_ASSIGN(std::string text, inlineText(n, YamlContext::Flow));
    // A flow collection has no empty entry: a bare null is written "~".
    flowText(text.empty() ? "~" : text);
    // A tag or anchor name would run on into "," or "}".
    if (endsWithProperty(n, YamlContext::Flow)) flowIndicator(" ", false, true);
    return {};
  }

  // The flow collection n with comments inside, in the middle of a line
  // after a blank or indicator; outer is the column of the block entry
  // holding it (-1 at the root), or of the entries of the flow collection
  // around it (nested). In a block sequence's item the entries stand two
  // columns after the dash, elsewhere on the next multiple of four. A
  // closing bracket that needs a line of its own goes in the entries'
  // column: yaml.v3 writes it in the column of the key (or at the start of
  // the line), which YAML 1.2 does not allow and libfyaml refuses.
  Status flowCollection(const YamlNode& n, int outer, bool inSeqItem, bool nested) {
    bool map = n.isMapping();
    if (map && n.Children.size() % 2 != 0) return fail(invalid("a mapping with an unpaired key"));
    std::string p;
    props(n, p);
    flowText(p);
    flowIndicator(map ? "{" : "[", true, true);
    int col = outer < 0 ? kIndent : inSeqItem ? outer + 2 : deeper(outer);
    bool trail = false;
    // A key's foot comment goes out before the next key, or before the
    // closing bracket.
    std::string_view tail;
    size_t step = map ? 2 : 1;
    for (size_t i = 0; i < n.Children.size(); i += step) {
      const YamlNode& entry = n.Children[i];
      if (i > 0 && !trail) flowIndicator(",", false, false);
      trail = false;
      if (!tail.empty()) {
        flowIndent(col);
        flowComment(tail, col);
        footIndent_ = col;
        tail = {};
      }
      if (!entry.HeadComment.empty()) {
        flowIndent(col);
        flowComment(entry.HeadComment, col);
      }
      if (column() == 0) flowIndent(col);
      const YamlNode* last = &entry;
      if (map) {
        UC_TRY_ASSIGN(std::string kt, inlineText(entry, YamlContext::Flow));
        if (kt.size() > kMaxImplicitKey) kt = "? " + kt;
        flowText(kt);
        if (endsWithProperty(entry, YamlContext::Flow)) flowIndicator(" ", false, true);
        flowIndicator(":", false, false);
        last = &n.Children[i + 1];
        // A key's own line comment (kept where its value was a block below
        // it) ends the key's line.
        if (!entry.LineComment.empty()) {
          if (!flowWs_) out_ += ' ';
          flowComment(entry.LineComment, col);
          if (last->HeadComment.empty()) flowIndent(col);
        }
        if (!last->HeadComment.empty()) {
          flowIndent(col);
          flowComment(last->HeadComment, col);
          flowIndent(col);
        }
        UC_TRY(flowEntry(*last, col));
        tail = entry.FootComment;
      } else {
        UC_TRY(flowEntry(entry, col));
      }
      if (!last->LineComment.empty() || !last->FootComment.empty()) {
        flowIndicator(",", false, false);
        trail = true;
        flowEntryComments(*last, col);
      }
    }
    if (!tail.empty()) {
      if (!trail) flowIndicator(",", false, false);
      flowIndent(col);
      flowComment(tail, col);
      footIndent_ = col;
    }
    // A foot comment just before the closing bracket needs no empty line
    // after it.
    footIndent_ = -1;
    if (column() == 0) flowIndent(nested || outer < 0 ? outer : col);
    flowIndicator(map ? "}" : "]", false, false);
    return {};
  }

  Status blockCollection(const YamlNode& n, int ind, Pos pos, const std::string* keyComment) {
    bool root = pos == Pos::Root;
    if (n.isMapping() && n.Children.size() % 2 != 0) {
      return fail(invalid("a mapping with an unpaired key"));
    }
    // Entries of a mapping value stand four columns deeper than its key; the
    // entries after "-", "?" or ":" two columns after the indicator.
    int col = root ? 0 : pos == Pos::MapValue ? deeper(ind) : ind + 2;
    // A sequence item's or complex key's own head comment stands above its
    // "-" or "?" already.
    bool headWritten = pos == Pos::SeqItem || pos == Pos::ExplicitKey;
    bool inlineFirst = pos != Pos::Root && pos != Pos::MapValue && inlinable(n, headWritten);
    if (inlineFirst) {
      out_ += ' ';
    } else {
      std::string p;
      props(n, p);
      if (!p.empty()) {
        if (!root) out_ += ' ';
        out_ += p;
        lineComment(n.LineComment);
      } else if (!root) {
        lineComment(keyComment != nullptr && !keyComment->empty() ? *keyComment : n.LineComment);
      } else {
        headComment(n.LineComment, 0);
      }
      if (!root && !headWritten) headComment(n.HeadComment, col);
    }
    if (n.isMapping()) return entries(n, col, inlineFirst);
    return items(n, col, inlineFirst);
  }

  // Whether the key k (with value v) must be written as "? k" and ": v".
  bool explicitKey(const YamlNode& k, const YamlNode& v) {
    if (isBlockCollection(k, YamlContext::Block)) return true;
    if (k.isScalar()) {
      YamlStyle s = emittedStyle(k, YamlContext::Block);
      if (s == YamlStyle::Literal || s == YamlStyle::Folded) return true;
    }
    // A key's own line comment fits only where its value starts below it.
    if (!k.LineComment.empty()) {
      bool valueBelow = isBlockCollection(v, YamlContext::Block) && v.Anchor.empty() &&
                        v.Tag.empty() && v.LineComment.empty();
      if (!valueBelow) return true;
    }
    return false;
  }

  // Whether writing n in block context gives a "?" key anywhere inside it.
  bool writesExplicitKey(const YamlNode& n) {
    if (!isBlockCollection(n, YamlContext::Block)) return false;
    if (n.isMapping()) {
      for (size_t i = 0; i + 1 < n.Children.size(); i += 2) {
        const YamlNode& k = n.Children[i];
        const YamlNode& v = n.Children[i + 1];
        if (explicitKey(k, v)) return true;
        Emitter probe;
        auto text = probe.inlineText(k, YamlContext::Block);
        if (text && text->size() > kMaxImplicitKey) return true;
        if (writesExplicitKey(v)) return true;
      }
      return false;
    }
    for (const auto& item : n.Children) {
      if (writesExplicitKey(item)) return true;
    }
    return false;
  }

  Status entries(const YamlNode& m, int col, bool inlineFirst) {
    for (size_t i = 0; i + 1 < m.Children.size(); i += 2) {
      const YamlNode& k = m.Children[i];
      const YamlNode& v = m.Children[i + 1];
      bool first = i == 0 && inlineFirst;
      bool expl = explicitKey(k, v);
      std::string keyText;
      if (!expl) {
        UC_TRY_ASSIGN(keyText, inlineText(k, YamlContext::Block));
        expl = keyText.size() > kMaxImplicitKey;
      }
      if (!first) {
        headComment(k.HeadComment, col);
        if (expl) inlinedHeadComments(k, col);
        startLine(col);
      }
      if (expl && writesExplicitKey(k)) {
        // libfyaml misreads the ":" of such a key, so the text would not
        // come back as the same tree.
        return fail(invalid("a complex mapping key holding another complex key cannot be written"));
      }
      if (expl) {
        out_ += '?';
        UC_TRY(block(k, col, Pos::ExplicitKey));
        inlinedHeadComments(v, col);
        startLine(col);
        out_ += ':';
        UC_TRY(block(v, col, Pos::ExplicitValue));
        footComment(k.FootComment, col);
        continue;
      }
      out_ += keyText;
      if (endsWithProperty(k, YamlContext::Block)) out_ += ' ';
      out_ += ':';
      UC_TRY(block(v, col, Pos::MapValue, &k.LineComment));
      footComment(k.FootComment, col);
    }
    return {};
  }

  Status items(const YamlNode& s, int col, bool inlineFirst) {
    for (size_t i = 0; i < s.Children.size(); ++i) {
      const YamlNode& item = s.Children[i];
      if (!(i == 0 && inlineFirst)) {
        headComment(item.HeadComment, col);
        inlinedHeadComments(item, col);
        startLine(col);
      }
      out_ += '-';
      UC_TRY(block(item, col, Pos::SeqItem));
      footComment(item.FootComment, col);
    }
    return {};
  }

  std::string out_;
  std::set<std::string> anchors_;
  // The column of the foot comment just written, -1 when the last lines
  // were something else.
  int footIndent_ = -1;
  // Inside a flow collection written over several lines: see column().
  bool flowWs_ = false;
  bool flowIndention_ = false;
};

}  // namespace

YamlStyle emittedStyle(const YamlNode& n, YamlContext ctx) {
  bool flowCtx = ctx == YamlContext::Flow;
  if (n.isMapping() || n.isSequence()) {
    if (flowCtx || n.Children.empty()) return YamlStyle::Flow;
    return n.Style == YamlStyle::Flow ? YamlStyle::Flow : YamlStyle::Block;
  }
  if (!n.isScalar()) return n.Style;
  switch (n.Style) {
    case YamlStyle::Plain:
      if (plainOk(n.Value, flowCtx)) return YamlStyle::Plain;
      return singleOk(n.Value) ? YamlStyle::SingleQuoted : YamlStyle::DoubleQuoted;
    case YamlStyle::SingleQuoted:
      return singleOk(n.Value) ? YamlStyle::SingleQuoted : YamlStyle::DoubleQuoted;
    case YamlStyle::Literal:
    case YamlStyle::Folded:
      if (flowCtx || !blockScalarOk(n.Value)) return YamlStyle::DoubleQuoted;
      if (ctx == YamlContext::Root && needsIndentIndicator(n.Value)) {
        return YamlStyle::DoubleQuoted;
      }
      return n.Style;
    default:
      return YamlStyle::DoubleQuoted;
  }
}

Result<std::string> emitYAML(const YamlNode& n) {
  Emitter e;
  UC_TRY(e.document(n));
  std::string out = e.take();
  return out;
}

}  // namespace upcloud
