/*
 * Fills gaps in a YAML configuration: the text is parsed, fillEmptyValues writes into the tree,
 * and the changed tree is emitted again. When nothing was written the tree is not emitted and Text
 * stays empty. The read-only lookup and the filling share one path walk, which gives nullptr at
 * the first step it cannot take.
 */
#include "remote/derived.h"

#include "yamltree/emit.h"
#include "yamltree/merge.h"

namespace upcloud {

namespace {

// The node at path below root, for YamlNode and const YamlNode alike.
template <typename Node>
Node* nodeAt(Node& root, const std::vector<std::string>& path) {
  Node* n = &root;
  for (const std::string& key : path) {
    if (!n->isMapping()) return nullptr;
    Node* next = nullptr;
    // Children holds keys and values in turn: the key at j, its value at j + 1.
    for (size_t j = 0; j + 1 < n->Children.size(); j += 2) {
      if (n->Children[j].Value == key) {
        next = &n->Children[j + 1];
        break;
      }
    }
    if (next == nullptr) return nullptr;
    n = next;
  }
  return n;
}

bool emptyValue(const YamlNode& n) {
  // A tagged node is not a gap even when its text is empty. The null words count only in plain
  // style, since a quoted "null" is a string.
  if (!n.isScalar() || !n.Tag.empty()) return false;
  if (n.Value.empty()) return true;
  return n.Style == YamlStyle::Plain &&
         (n.Value == "~" || n.Value == "null" || n.Value == "Null" || n.Value == "NULL");
}

}  // namespace

const YamlNode* findPath(const YamlNode& root, const std::vector<std::string>& path) {
  return nodeAt(root, path);
}

std::vector<std::string> fillEmptyValues(YamlNode& root, const std::vector<DerivedValue>& values) {
  std::vector<std::string> filled;
  for (const DerivedValue& d : values) {
    if (d.Value.empty() || d.Path.empty()) continue;
    YamlNode* n = nodeAt(root, d.Path);
    if (n == nullptr || !emptyValue(*n)) continue;
    n->Value = d.Value;
    // Left plain, a derived value such as 123 or true would be read back as a number or a boolean.
    if (n->Style == YamlStyle::Plain) n->Style = YamlStyle::DoubleQuoted;
    std::string dotted;
    for (const std::string& key : d.Path) dotted += (dotted.empty() ? "" : ".") + key;
    filled.push_back(std::move(dotted));
  }
  return filled;
}

Result<DerivedFill> fillDerivedValues(std::string_view text,
                                      const std::vector<DerivedValue>& values) {
  DerivedFill out;
  auto doc = parseYAML(text);
  if (!doc) return failWrap(doc.error(), "parse remote yaml: {}");
  YamlNode* root = unwrapDocNode(*doc);
  if (root == nullptr) return out;
  out.Filled = fillEmptyValues(*root, values);
  if (out.Filled.empty()) return out;
  auto emitted = emitYAML(*doc);
  if (!emitted) return failWrap(emitted.error(), "marshal merged yaml: {}");
  out.Text = std::move(*emitted);
  return out;
}

}  // namespace upcloud
