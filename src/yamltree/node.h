// A YAML node tree that keeps what a rewrite of a configuration file must not
// lose: key order, scalar styles, collection styles, tags, anchors, aliases
// and comments. It is built from libfyaml's parse events (parseYAML) and
// written back by our own emitter (emitYAML, emit.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace upcloud {

enum class YamlKind { Document, Mapping, Sequence, Scalar, Alias };

enum class YamlStyle {
  // Scalars.
  Plain,
  SingleQuoted,
  DoubleQuoted,
  Literal,
  Folded,
  // Mappings and sequences.
  Block,
  Flow,
};

struct YamlNode {
  YamlKind Kind = YamlKind::Scalar;
  YamlStyle Style = YamlStyle::Plain;
  // The tag as written ("!!str", "!local", "!<tag:example.com,2024:x>"); empty
  // when the node has no explicit tag.
  std::string Tag;
  // The anchor name defined on this node (without "&"); empty when none.
  std::string Anchor;
  // A scalar's text (escapes resolved) or the anchor name an alias refers to.
  std::string Value;
  // A document's root (at most one); a mapping's keys and values alternating,
  // in file order; a sequence's items.
  std::vector<YamlNode> Children;
  // Comments as written, "#" included; lines joined with "\n", and an empty
  // line where blank lines kept two blocks of comments apart. The lines
  // above the node; the comment at the end of its line; and, on a mapping's
  // key or a sequence's item, the lines after its entry (a comment after the
  // last entry of a block stays inside that block). A document's head
  // comment is the block at the top of the text that stands apart from the
  // first entry, its foot comment the lines after everything else. The
  // parser finds comments in the text itself (see parseYAML).
  std::string HeadComment;
  std::string LineComment;
  std::string FootComment;
  // Where the node starts in the parsed text (0-based line and column), -1
  // when it has no text of its own (an empty value) or was not parsed. A
  // collection's column is that of its first entry (or bracket), its line
  // that of its anchor or tag when it has one.
  int Line = -1;
  int Column = -1;

  bool isMapping() const { return Kind == YamlKind::Mapping; }
  bool isSequence() const { return Kind == YamlKind::Sequence; }
  bool isScalar() const { return Kind == YamlKind::Scalar; }
  bool isAlias() const { return Kind == YamlKind::Alias; }
  bool isDocument() const { return Kind == YamlKind::Document; }
};

// Parses text into a document node. An empty text (or one of comments and
// blanks only) gives a document without children. "\r\n" and "\r" read as
// "\n". Errors (kind Invalid) carry libfyaml's message with its line and
// column ("line 3, column 5: ..."). Also refused, because a rewrite could not
// keep them or libfyaml would misread them: more than one document, an alias
// without an earlier anchor, bytes that are not UTF-8, a NUL byte, a tag no
// tag may be, nesting deeper than kYamlMaxDepth, block scalars whose
// content is not deeper than their parent (or than a header alone on its
// line), and a line starting with "%" inside the document. Read although
// libfyaml refuses them, as yaml.v3 reads them: empty entries of a sequence
// whose dashes stand in its key's column, and lines of a flow collection
// (its closing bracket, say) further left than YAML 1.2 allows.
[[nodiscard]] Result<YamlNode> parseYAML(std::string_view text);

// Nesting deeper than this is refused by the parser.
inline constexpr int kYamlMaxDepth = 128;

}  // namespace upcloud
