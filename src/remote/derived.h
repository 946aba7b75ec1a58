// Values the tool derives for keys of a service's configuration (the shared
// secret of hold and scanner, say) brought into the configuration on a
// server where that key is there but empty. A value the file holds is never
// changed: only the tool's own gap is filled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "yamltree/node.h"

namespace upcloud {

// A value the tool derives for a key of a configuration.
struct DerivedValue {
  // The key's path from the root mapping: {"scanner", "secret"}.
  std::vector<std::string> Path;
  std::string Value;
};

// The node at path below the mapping root (each step the value of the first
// equal key of a mapping), or nullptr.
const YamlNode* findPath(const YamlNode& root, const std::vector<std::string>& path);

// Writes each derived value whose key is there below the mapping root with
// an empty value: an empty scalar without a tag, or a plain null ("~",
// "null"). A value that is not empty, a key that is not there and an empty
// derived value are left alone. A plain scalar that is written becomes
// double-quoted, so that the text stays a string. Returns the paths written,
// dotted ("scanner.secret").
std::vector<std::string> fillEmptyValues(YamlNode& root, const std::vector<DerivedValue>& values);

// A configuration text with the derived values filled in.
struct DerivedFill {
  std::vector<std::string> Filled;  // the dotted paths written; none: Text is empty
  std::string Text;                 // the whole new text when something was written
};

// fillEmptyValues on the text of a configuration (a document whose root is
// a mapping; any other text is left alone). Errors: "parse remote yaml: {}",
// "marshal merged yaml: {}".
[[nodiscard]] Result<DerivedFill> fillDerivedValues(std::string_view text,
                                                    const std::vector<DerivedValue>& values);

}  // namespace upcloud
