// Finding the comments of a YAML text and giving each to its node, the way
// Go's yaml.v3 (which the services read their configuration with) attaches
// them, so a rewrite puts every comment back where the operator wrote it.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "yamltree/node.h"

namespace upcloud {

// Byte ranges [first, second) of the text that belong to tokens whose text
// may hold a "#" that starts no comment: scalars (quotes and block scalar
// bodies included), aliases, anchors and tags.
using TokenRanges = std::vector<std::pair<size_t, size_t>>;

// A flow collection: where its opening and its closing bracket stand.
struct FlowSpan {
  int Line;
  int Col;
  int EndLine;
  int EndCol;
};

// Fills the head, line and foot comments of the document doc (parsed from
// text, with Line and Column set on its nodes) from the comments in text
// outside the token ranges:
// - a comment at the end of a line belongs to the last node that starts on
//   that line (or before it), or to the flow collection whose closing
//   bracket ends the line; after a lone "-" it heads the item below, or is
//   the foot of that empty entry when its sequence ends there;
// - comment lines deeper than the next entry belong to the block that ends
//   there: they are the foot of its last entry (between the columns of two
//   levels, of the deeper one's last entry);
// - the comment lines right after an entry, up to a blank line (or the end
//   of the text), are that entry's foot; not so after a key's bare ":" (its
//   value comes below) nor, as yaml.v3 reads it, after the text's first
//   line unless that ends with a plain scalar;
// - all other comment lines head the next entry (an empty one too, which
//   yaml.v3 does not: it moves them onto the item after it); above the
//   first entry, the blocks that stand apart from it by a blank line head
//   the document;
// - after the last entry, lines after a blank line are the document's foot
//   where they would otherwise be a top-level entry's;
// - inside a flow collection (flows lists them all), comment lines head
//   what comes next in the innermost one, or are the foot of its last
//   entry before its closing bracket; a comment after an opening bracket
//   heads the first entry.
void attachComments(std::string_view text, TokenRanges ranges, const std::vector<FlowSpan>& flows,
                    YamlNode& doc);

}  // namespace upcloud
