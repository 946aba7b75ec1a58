#include "settings/settings.h"

#include <map>

#include "core/fsutil.h"
#include "render/render.h"
#include "render/templates.h"
#include "yamltree/node.h"

namespace upcloud {

namespace {

Error invalid(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

// Reads values out of a parsed document the way a decoder into a record
// would: aliases followed, a missing key or null gives the empty value, a
// value of the wrong kind is an error.
class Reader {
 public:
  explicit Reader(const YamlNode& doc) { collectAnchors(doc); }

  const YamlNode* resolve(const YamlNode* n) const {
    for (int hops = 0; n != nullptr && n->isAlias() && hops < 64; ++hops) {
      auto it = anchors_.find(n->Value);
      n = it == anchors_.end() ? nullptr : it->second;
    }
    return n;
  }

  // The value under key in mapping m (the first such key), or nullptr.
  const YamlNode* lookup(const YamlNode* m, std::string_view key) const {
    m = resolve(m);
    if (m == nullptr || !m->isMapping()) return nullptr;
    for (size_t i = 0; i + 1 < m->Children.size(); i += 2) {
      const YamlNode* k = resolve(&m->Children[i]);
      if (k != nullptr && k->isScalar() && k->Value == key) return resolve(&m->Children[i + 1]);
    }
    return nullptr;
  }

  static bool isNull(const YamlNode* n) {
    if (n == nullptr) return true;
    if (!n->isScalar()) return false;
    if (n->Tag == "!!null") return true;
    if (!n->Tag.empty() || n->Style != YamlStyle::Plain) return false;
    return n->Value.empty() || n->Value == "~" || n->Value == "null" || n->Value == "Null" ||
           n->Value == "NULL";
  }

  static Result<std::string> text(const YamlNode* n, std::string_view path) {
    if (isNull(n)) return std::string();
    if (!n->isScalar()) {
      return fail(invalid(std::string(path) + ": expected a text, found " + kindName(*n)));
    }
    return n->Value;
  }

  Result<std::vector<std::string>> texts(const YamlNode* n, std::string_view path) const {
    std::vector<std::string> out;
    if (isNull(n)) return out;
    if (!n->isSequence()) {
      return fail(invalid(std::string(path) + ": expected a list of texts, found " + kindName(*n)));
    }
    for (const auto& item : n->Children) {
      UC_TRY_ASSIGN(std::string v, text(resolve(&item), path));
      out.push_back(std::move(v));
    }
    return out;
  }

  static std::string kindName(const YamlNode& n) {
    switch (n.Kind) {
      case YamlKind::Mapping:
        return "a mapping";
      case YamlKind::Sequence:
        return "a list";
      default:
        return "a scalar";
    }
  }

 private:
  void collectAnchors(const YamlNode& n) {
    if (!n.Anchor.empty()) anchors_[n.Anchor] = &n;
    for (const auto& c : n.Children) collectAnchors(c);
  }

  std::map<std::string, const YamlNode*, std::less<>> anchors_;
};

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Result<TemplateSettings> readSettings(const std::string& rendered) {
  UC_TRY_ASSIGN(YamlNode doc, parseYAML(rendered));
  TemplateSettings out;
  if (doc.Children.empty()) return out;
  Reader r(doc);
  const YamlNode* root = r.resolve(&doc.Children.front());
  if (!Reader::isNull(root) && !root->isMapping()) {
    return fail(invalid("expected a mapping at the top, found " + Reader::kindName(*root)));
  }
  const YamlNode* server = r.lookup(root, "server");
  if (!Reader::isNull(server) && !server->isMapping()) {
    return fail(invalid("server: expected a mapping, found " + Reader::kindName(*server)));
  }
  UC_TRY_ASSIGN(std::string baseURL, Reader::text(r.lookup(server, "base_url"), "server.base_url"));
  UC_TRY_ASSIGN(std::string clientName,
                Reader::text(r.lookup(server, "client_name"), "server.client_name"));
  UC_TRY_ASSIGN(out.RegistryDomains,
                r.texts(r.lookup(server, "registry_domains"), "server.registry_domains"));
  out.ClientName = lowerASCII(std::move(clientName));
  constexpr std::string_view kHTTPS = "https://";
  if (std::string_view(baseURL).substr(0, kHTTPS.size()) == kHTTPS) {
    baseURL.erase(0, kHTTPS.size());
  }
  out.BaseDomain = std::move(baseURL);
  return out;
}

}  // namespace

Result<std::string> readSSHPublicKey(const std::string& path) {
  if (path.empty()) return fail("--ssh-key is required (path to SSH public key file)");
  auto bytes = readFile(path);
  if (!bytes) return failWrap(bytes.error(), "read SSH public key {}: {}", path);
  std::string& s = *bytes;
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  if (b == e) return fail("SSH public key file " + path + " is empty");
  return s.substr(b, e - b);
}

Result<TemplateSettings> extractFromAppviewTemplate(std::string_view tmpl) {
  auto rendered = renderConfig(tmpl, ConfigValues{});
  if (!rendered) return failWrap(rendered.error(), "render appview template: {}");
  auto settings = readSettings(*rendered);
  if (!settings) return failWrap(settings.error(), "parse appview template YAML: {}");
  return settings;
}

Result<TemplateSettings> extractFromAppviewTemplate() {
  return extractFromAppviewTemplate(appviewConfigTmpl);
}

Result<InfraConfig> loadConfig(const std::string& zone, const std::string& plan,
                               const std::string& sshKeyPath, const std::string& s3Secret) {
  UC_TRY_ASSIGN(std::string key, readSSHPublicKey(sshKeyPath));
  auto settings = extractFromAppviewTemplate();
  if (!settings) return failWrap(settings.error(), "extract config from template: {}");
  InfraConfig cfg;
  cfg.Zone = zone;
  cfg.Plan = plan;
  cfg.SSHPublicKey = std::move(key);
  cfg.S3SecretKey = s3Secret;
  cfg.ClientName = std::move(settings->ClientName);
  cfg.BaseDomain = std::move(settings->BaseDomain);
  cfg.RegistryDomains = std::move(settings->RegistryDomains);
  cfg.RepoBranch = "main";
  return cfg;
}

}  // namespace upcloud
