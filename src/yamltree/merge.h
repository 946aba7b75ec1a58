// Adding a template's keys to a configuration that already exists, without
// touching anything the existing text holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "yamltree/node.h"

namespace upcloud {

// Adds to the mapping `existing` every key of the mapping `base` that it lacks
// (the first key with the same text counts; kinds, tags and styles of keys are
// not compared), appending a copy of base's key and value at the end, in
// base's order. Where both hold a mapping under the same key the two are
// merged the same way; every other existing value stays exactly as it is
// (sequences are never merged item by item). Returns whether any key was
// added anywhere below existing; false when either node is not a mapping.
bool mergeYAMLNodes(const YamlNode& base, YamlNode& existing);

// The node to merge on: a document's first child (whatever its kind), a
// mapping itself, nothing (nullptr) for anything else, including a document
// without children.
YamlNode* unwrapDocNode(YamlNode& n);

// The keys mergeYAMLNodes(base, existing) would add, as dotted paths
// ("storage.region") in the order it adds them; existing is not changed.
std::vector<std::string> addedKeyPaths(const YamlNode& base, const YamlNode& existing);
const YamlNode* unwrapDocNode(const YamlNode& n);

// What the merge of a template into a server's configuration came to.
struct ConfigMerge {
  enum class Outcome {
    Skipped,   // either text has no root to merge on (an empty file, say)
    UpToDate,  // nothing to add; the existing text stays as it is
    Updated,   // keys were added; Text is the whole new file
  };
  Outcome Verdict = Outcome::Skipped;
  std::string Text;
  // Updated: the keys added, as dotted paths (addedKeyPaths).
  std::vector<std::string> AddedKeys;
};

// The text-level merge of a freshly rendered configuration template into the
// text of the file on a server (taken as given: the caller removes what is
// not the file's content). Errors: "parse template yaml: {}", "parse remote
// yaml: {}", "marshal merged yaml: {}".
[[nodiscard]] Result<ConfigMerge> mergeConfigText(std::string_view templateYAML,
                                                  std::string_view remoteText);

}  // namespace upcloud
