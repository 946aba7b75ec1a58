// Our YAML emitter. The layout is fixed, whatever the parsed file looked like:
// four spaces per level; a block sequence's items four spaces deeper than
// their key; the further keys of a mapping that is a sequence item aligned
// two spaces after its dash; no document markers; one line break at the end
// (after the empty lines that end a "|+" block scalar's text, when one ends
// the document).
// Scalars keep their parsed style where the text can be written in it; long
// scalars are never folded onto further lines; non-ASCII text is written as
// it is. Flow collections stay flow, on one line. Tags, anchors and aliases
// are written as parsed; head and line comments where they were attached
// (comments inside flow collections are not kept by the parser).
#pragma once

#include <string>

#include "core/error.h"
#include "yamltree/node.h"

namespace upcloud {

// Writes a document node (or any other node as the document's root). A
// document without children (or with a bare null root) gives the empty text.
// Fails (kind Invalid) on a tree that has no YAML text: a mapping with an
// unpaired key, an alias without an anchor before it, a document with more
// than one root; and on a complex key ("? key") holding another complex key,
// whose text libfyaml would read back as a different tree.
[[nodiscard]] Result<std::string> emitYAML(const YamlNode& n);

// Where a node is written: inside a flow collection, as the document's root,
// or anywhere else in block context.
enum class YamlContext { Block, Flow, Root };

// The style that emitYAML writes node n in at a place of the given context:
// its own style when its text can be written that way there, otherwise
// double-quoted for scalars and flow for collections inside a flow
// collection.
YamlStyle emittedStyle(const YamlNode& n, YamlContext ctx);

}  // namespace upcloud
