// The settings loader: everything a provision run knows before it talks to
// the cloud. The deployment's identity (client name, base domain, registry
// domains) is read out of the built-in appview configuration template.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/naming.h"

namespace upcloud {

// The three settings that the appview template fixes.
struct TemplateSettings {
  std::string ClientName;                    // server.client_name, lower-cased
  std::string BaseDomain;                    // server.base_url without one leading "https://"
  std::vector<std::string> RegistryDomains;  // server.registry_domains, in order
};

// Builds the InfraConfig of a provision run: the key from sshKeyPath and the
// template's settings; zone and plan as given (possibly empty), RepoBranch
// "main". Errors: those of readSSHPublicKey unchanged, "extract config from
// template: {}".
[[nodiscard]] Result<InfraConfig> loadConfig(const std::string& zone, const std::string& plan,
                                             const std::string& sshKeyPath,
                                             const std::string& s3Secret);

// The public key file's text without surrounding white space; its format is
// not checked. Errors: "--ssh-key is required (path to SSH public key file)",
// "read SSH public key {}: {}", "SSH public key file {} is empty" (the
// path first).
[[nodiscard]] Result<std::string> readSSHPublicKey(const std::string& path);

// Renders the built-in appview template with empty ConfigValues and reads
// the three settings from it. Errors: "render appview template: {}", "parse
// appview template YAML: {}".
[[nodiscard]] Result<TemplateSettings> extractFromAppviewTemplate();

// The same for a given template text.
[[nodiscard]] Result<TemplateSettings> extractFromAppviewTemplate(std::string_view tmpl);

}  // namespace upcloud
