#include "yamltree/merge.h"

#include "yamltree/emit.h"

namespace upcloud {

bool mergeYAMLNodes(const YamlNode& base, YamlNode& existing) {
  if (!base.isMapping() || !existing.isMapping()) return false;
  bool added = false;
  for (size_t i = 0; i + 1 < base.Children.size(); i += 2) {
    const YamlNode& key = base.Children[i];
    const YamlNode& value = base.Children[i + 1];
    bool found = false;
    for (size_t j = 0; j + 1 < existing.Children.size(); j += 2) {
      if (existing.Children[j].Value != key.Value) continue;
      found = true;
      YamlNode& current = existing.Children[j + 1];
      if (value.isMapping() && current.isMapping() && mergeYAMLNodes(value, current)) added = true;
      break;
    }
    if (!found) {
      existing.Children.push_back(key);
      existing.Children.push_back(value);
      added = true;
    }
  }
  return added;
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
