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
// template: {}" (also for a client name that isSafeName() refuses), and an
// S3 secret with a double quote, a backslash or a control character, which
// the hold configuration cannot hold as it is (kind Invalid).
[[nodiscard]] Result<InfraConfig> loadConfig(const std::string& zone, const std::string& plan,
                                             const std::string& sshKeyPath,
                                             const std::string& s3Secret);

// The one public key line of the file at path, without surrounding white
// space: "<type> <base64 key data> [comment]" with a key type OpenSSH offers
// for user keys and key data that names the same type. The file is checked
// before it is read, so that nothing blocks or reads without bound: only a
// regular file of at most 64 KiB is opened. Errors: "--ssh-key is required
// (path to SSH public key file)", "read SSH public key {}: {}" (the path,
// then the system's cause; kind NotFound for a missing file), "SSH public
// key file {} is empty", and, kind Invalid, "SSH public key file <path> ..."
// for a directory, a named pipe, a device or a socket, a file larger than
// 64 KiB, binary data, more than one line, an unknown key type, key data
// that is not base64 or not of its type, and a private key (naming the .pub
// file beside it to pass instead).
[[nodiscard]] Result<std::string> readSSHPublicKey(const std::string& path);

// The S3 secret key of a provision run: the --s3-secret value, or when that
// is empty the UPCLOUD_S3_SECRET environment variable (which keeps the
// secret out of shell history and the process list), or empty.
std::string s3SecretFrom(const std::string& flag);

// Renders the built-in appview template with empty ConfigValues and reads
// the three settings from it. Errors: "render appview template: {}", "parse
// appview template YAML: {}".
[[nodiscard]] Result<TemplateSettings> extractFromAppviewTemplate();

// The same for a given template text.
[[nodiscard]] Result<TemplateSettings> extractFromAppviewTemplate(std::string_view tmpl);

}  // namespace upcloud
