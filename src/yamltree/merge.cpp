#include "yamltree/merge.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "yamltree/emit.h"

namespace upcloud {

bool mergeYAMLNodes(const YamlNode& base, YamlNode& existing) {
  if (!base.isMapping() || !existing.isMapping()) return false;
  // Room for every key the template could add, so the index's views of the
  // existing keys and the references to their values stay valid.
  existing.Children.reserve(existing.Children.size() + base.Children.size());
  // The existing keys by their text, the first of equal keys counting: one
  // look-up per template key keeps the merge linear in the size of both.
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(existing.Children.size() / 2);
  for (size_t j = 0; j + 1 < existing.Children.size(); j += 2) {
    index.emplace(existing.Children[j].Value, j);
  }
  bool added = false;
  for (size_t i = 0; i + 1 < base.Children.size(); i += 2) {
    const YamlNode& key = base.Children[i];
    const YamlNode& value = base.Children[i + 1];
    auto it = index.find(key.Value);
    if (it != index.end()) {
      YamlNode& current = existing.Children[it->second + 1];
      if (value.isMapping() && current.isMapping() && mergeYAMLNodes(value, current)) added = true;
      continue;
    }
    existing.Children.push_back(key);
    existing.Children.push_back(value);
    // A template with the same key twice adds it once, as the search over
    // the existing keys would have found the first copy.
    index.emplace(existing.Children[existing.Children.size() - 2].Value,
                  existing.Children.size() - 2);
    added = true;
  }
  return added;
}

namespace {

void collectAddedKeys(const YamlNode& base, const YamlNode& existing, const std::string& prefix,
                      std::vector<std::string>& out) {
  if (!base.isMapping() || !existing.isMapping()) return;
  std::unordered_map<std::string_view, size_t> index;
  for (size_t j = 0; j + 1 < existing.Children.size(); j += 2) {
    index.emplace(existing.Children[j].Value, j);
  }
  std::unordered_map<std::string_view, bool> added;
  for (size_t i = 0; i + 1 < base.Children.size(); i += 2) {
    const YamlNode& key = base.Children[i];
    const YamlNode& value = base.Children[i + 1];
    auto it = index.find(key.Value);
    if (it != index.end()) {
      collectAddedKeys(value, existing.Children[it->second + 1], prefix + key.Value + ".", out);
      continue;
    }
    // A key the template has twice is added once.
    if (added.emplace(key.Value, true).second) out.push_back(prefix + key.Value);
  }
}

}  // namespace

std::vector<std::string> addedKeyPaths(const YamlNode& base, const YamlNode& existing) {
  std::vector<std::string> out;
  collectAddedKeys(base, existing, "", out);
  return out;
}

YamlNode* unwrapDocNode(YamlNode& n) {
  if (n.isDocument()) return n.Children.empty() ? nullptr : &n.Children.front();
  if (n.isMapping()) return &n;
  return nullptr;
}

const YamlNode* unwrapDocNode(const YamlNode& n) {
  if (n.isDocument()) return n.Children.empty() ? nullptr : &n.Children.front();
  if (n.isMapping()) return &n;
  return nullptr;
}

Result<ConfigMerge> mergeConfigText(std::string_view templateYAML, std::string_view remoteText) {
  auto base = parseYAML(templateYAML);
  if (!base) return failWrap(base.error(), "parse template yaml: {}");
  auto existing = parseYAML(remoteText);
  if (!existing) return failWrap(existing.error(), "parse remote yaml: {}");

  ConfigMerge out;
  const YamlNode* baseRoot = unwrapDocNode(*base);
  YamlNode* existingRoot = unwrapDocNode(*existing);
  if (baseRoot == nullptr || existingRoot == nullptr) return out;
  out.AddedKeys = addedKeyPaths(*baseRoot, *existingRoot);
  if (!mergeYAMLNodes(*baseRoot, *existingRoot)) {
    out.Verdict = ConfigMerge::Outcome::UpToDate;
    return out;
  }
  auto text = emitYAML(*existing);
  if (!text) return failWrap(text.error(), "marshal merged yaml: {}");
  out.Verdict = ConfigMerge::Outcome::Updated;
  out.Text = std::move(*text);
  return out;
}

}  // namespace upcloud
