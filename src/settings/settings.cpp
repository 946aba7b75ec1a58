/*
 * Turns the operator's inputs and the built-in appview template into the InfraConfig that the rest
 * of the tool works from. loadConfig drives it: it reads and checks the SSH public key file, takes
 * the client name, base domain and registry domains from the template, vets the S3 secret, and
 * only then fills the record. The template's settings are found by rendering it with default
 * values, parsing the result as YAML and walking the tree through Reader. A failure at any step
 * ends the load with an error, so no partly filled configuration is returned.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/fsutil.h"
#include "core/state.h"
#include "core/strings.h"
#include "render/render.h"
#include "render/templates.h"
#include "yamltree/node.h"

namespace upcloud {

namespace {

// Gives the errors about the document's shape the kind Invalid; the callers add which template
// they concern.
Error invalid(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

// Reads values out of a parsed document the way a decoder into a record
// would: aliases followed, a missing key or null gives the empty value, a
// value of the wrong kind is an error.
class Reader {
 public:
  // Keeps pointers into doc, so doc must outlive the Reader and stay unchanged while it is in use.
  explicit Reader(const YamlNode& doc) { collectAnchors(doc); }

  // Follows aliases to the node they name. An alias without a matching anchor gives nullptr, which
  // the callers then treat like a missing key. The hop limit keeps aliases that lead back to each
  // other from looping forever.
  const YamlNode* resolve(const YamlNode* n) const {
    for (int hops = 0; n != nullptr && n->isAlias() && hops < 64; ++hops) {
      auto it = anchors_.find(n->Value);
      n = it == anchors_.end() ? nullptr : it->second;
    }
    return n;
  }

  // The value under key in mapping m (the first such key), or nullptr.
  const YamlNode* lookup(const YamlNode* m, std::string_view key) const {
    // Null or non-mapping input gives nullptr, so lookups can be chained: a missing "server"
    // simply makes each key below it missing too.
    m = resolve(m);
    if (m == nullptr || !m->isMapping()) return nullptr;
    // Children hold keys and values in turn, key at i and value at i + 1; the bound keeps a key
    // without a value from being read past the end.
    for (size_t i = 0; i + 1 < m->Children.size(); i += 2) {
      const YamlNode* k = resolve(&m->Children[i]);
      if (k != nullptr && k->isScalar() && k->Value == key) return resolve(&m->Children[i + 1]);
    }
    return nullptr;
  }

  // Only a plain, untagged scalar can be null by its spelling: null gives the empty value, while
  // "null" in quotes or tagged !!str stays a four-letter text. Expects a node that is already
  // resolved.
  static bool isNull(const YamlNode* n) {
    if (n == nullptr) return true;
    if (!n->isScalar()) return false;
    if (n->Tag == "!!null") return true;
    if (!n->Tag.empty() || n->Style != YamlStyle::Plain) return false;
    return n->Value.empty() || n->Value == "~" || n->Value == "null" || n->Value == "Null" ||
           n->Value == "NULL";
  }

  // Takes a resolved node, as lookup returns it. Any scalar is accepted by its written form, so an
  // unquoted 42 gives the text "42"; path only names the setting in the error.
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
    // Items come straight from the tree rather than from lookup, so each alias has to be resolved
    // here. A null item stays in the list as an empty text.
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
  // Visits a node before its children and covers the whole tree up front, so resolve needs no
  // further search. When an anchor name is repeated, the node visited last is the one kept.
  void collectAnchors(const YamlNode& n) {
    if (!n.Anchor.empty()) anchors_[n.Anchor] = &n;
    for (const auto& c : n.Children) collectAnchors(c);
  }

  std::map<std::string, const YamlNode*, std::less<>> anchors_;
};

// Changes A to Z only, whatever the locale; bytes of multi-byte characters pass unchanged.
std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// ---- The SSH public key file ----

constexpr size_t kMaxKeyFileBytes = 64 * 1024;

Error keyFileError(const std::string& path, const std::string& what) {
  return Error("SSH public key file " + path + " " + what, ErrorKind::Invalid);
}

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Refuses what is not a regular file of at most kMaxKeyFileBytes.
Status checkKeyFileType(const std::string& path, const struct stat& st) {
  // The type comes before the size because st_size is meaningful as a content length only for a
  // regular file.
  if (!S_ISREG(st.st_mode)) {
    return fail(keyFileError(path, std::string("is ") + fileKind(st.st_mode) +
                                       ", not a file; pass the public key file, e.g. "
                                       "~/.ssh/id_ed25519.pub"));
  }
  if (st.st_size > static_cast<off_t>(kMaxKeyFileBytes)) {
    return fail(
        keyFileError(path, "is larger than 64 KiB; a public key file holds one short line"));
  }
  return {};
}

// Reads the key file without ever blocking or reading without bound: its
// type is checked before it is opened (a FIFO would block the open, a
// device could be read forever), the open does not block, and the type is
// checked again on what was opened.
Result<std::string> readKeyFile(const std::string& path) {
  // The error number is passed in as a value, so building the message cannot disturb it.
  auto readError = [&](const std::string& op, int err) {
    return failWrap(systemError(op + " " + path, err), "read SSH public key {}: {}", path);
  };
  struct stat st {};
  // A failed stat is reported as "open", so a missing file reads the same whichever of the two
  // calls meets it first.
  if (::stat(path.c_str(), &st) != 0) return readError("open", errno);
  // Returning early is fine here, before there is a descriptor; after the open, failures are held
  // in checked instead so that the close is still reached.
  UC_TRY(checkKeyFileType(path, st));
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return readError("open", errno);
  std::string out;
  Status checked = {};
  if (::fstat(fd, &st) != 0) {
    checked = readError("stat", errno);
  } else {
    // The path may name something else by now than it did at the first check; fstat describes the
    // file actually opened.
    checked = checkKeyFileType(path, st);
  }
  char buf[8192];
  // The limit is tested on the bytes read as well, since a file can grow after its size was taken.
  // With full reads, a file of 65536 bytes fills out in eight rounds; the ninth either finds the
  // end, and the file is accepted, or adds bytes that take it over the limit.
  while (checked && out.size() <= kMaxKeyFileBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      checked = readError("read", errno);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!checked) return fail(checked.error());
  if (out.size() > kMaxKeyFileBytes) {
    return fail(
        keyFileError(path, "is larger than 64 KiB; a public key file holds one short line"));
  }
  return out;
}

// The key types OpenSSH offers for user keys.
constexpr const char* kKeyTypes[] = {
    "ssh-ed25519",
    "ssh-rsa",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

bool knownKeyType(std::string_view type) {
  for (const char* t : kKeyTypes) {
    if (type == t) return true;
  }
  return false;
}

std::string knownKeyTypes() {
  std::string out;
  for (const char* t : kKeyTypes) out += (out.empty() ? "" : ", ") + std::string(t);
  return out;
}

// Returns -1 for anything outside the alphabet, "=" included, so padding anywhere but at the end
// makes the decoding fail.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  // Only the low bits of acc still matter; older ones are shifted out of the top harmlessly
  // because the type is unsigned. For "QUJD", Q (16) and U (20) give 12 bits, 1044; shifted right
  // by 4 that is 65, "A", and 4 bits wait for the next character.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    int v = base64Value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Bits left over before padding are dropped: "QQ==" carries 12 bits and gives the single byte
  // "A".
  return out;
}

// The one line of a public key file: "<type> <base64 blob> [comment]", the
// blob naming the same type as the line does.
Result<std::string> publicKeyLine(const std::string& path, const std::string& bytes) {
  // Tested before the line count and key type, since a private key would fail those too, with a
  // message that hides the real mistake.
  if (bytes.find("PRIVATE KEY") != std::string::npos ||
      bytes.rfind("PuTTY-User-Key-File", 0) == 0) {
    std::string pub = path + ".pub";
    struct stat st {};
    bool beside = ::stat(pub.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return fail(keyFileError(
        path, beside ? "holds a private key; pass the public key beside it: --ssh-key " + pub
                     : "holds a private key; pass its public key (usually " + pub + ")"));
  }
  for (char c : bytes) {
    // Unsigned, so that bytes from 0x80 up, as in a UTF-8 key comment, are not taken for control
    // characters.
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) {
      return fail(keyFileError(path, "holds binary data, not a public key"));
    }
  }
  std::vector<std::string> lines;
  // Blank lines are dropped and the rest trimmed, so a final line break or CRLF endings do not
  // count as extra lines.
  for (const auto& l : splitLines(bytes)) {
    std::string t = trimSpace(l);
    if (!t.empty()) lines.push_back(std::move(t));
  }
  if (lines.empty()) return fail("SSH public key file " + path + " is empty");
  if (lines.size() > 1) {
    return fail(keyFileError(
        path, fmt::format("holds {} lines; it must hold one public key line", lines.size())));
  }
  const std::string& line = lines.front();
  size_t typeEnd = line.find_first_of(" \t");
  std::string type = line.substr(0, typeEnd);
  if (!knownKeyType(type)) {
    return fail(keyFileError(
        path, fmt::format("does not start with a known key type ({})", knownKeyTypes())));
  }
  // A line with a type alone gives an empty blob, which decodeBase64 refuses. When no comment
  // follows the blob, the count passed to substr is larger than the rest of the line and substr
  // stops at its end.
  size_t blobStart =
      typeEnd == std::string::npos ? line.size() : line.find_first_not_of(" \t", typeEnd);
  std::string blob = blobStart == std::string::npos
                         ? std::string()
                         : line.substr(blobStart, line.find_first_of(" \t", blobStart) - blobStart);
  auto decoded = decodeBase64(blob);
  if (!decoded)
    return fail(keyFileError(path, "has no valid base64 key data after \"" + type + "\""));
  // The blob starts with its own type name, as a length-prefixed string.
  const std::string& d = *decoded;
  // The length is four bytes, highest first: for ssh-ed25519 they are 0, 0, 0, 11, then the 11
  // letters, so at least 15 bytes are needed. The size test must stay first, as it guards the
  // reads of d[0] to d[3]. The key material after the name is not examined.
  bool typed = d.size() >= 4 + type.size() &&
               ((static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                static_cast<uint32_t>(static_cast<unsigned char>(d[3]))) == type.size() &&
               d.compare(4, type.size(), type) == 0;
  if (!typed) {
    return fail(keyFileError(path, "has key data that is not a " + type + " key"));
  }
  // The trimmed line is returned whole, with its comment if it has one.
  return line;
}

Result<TemplateSettings> readSettings(const std::string& rendered) {
  UC_TRY_ASSIGN(YamlNode doc, parseYAML(rendered));
  TemplateSettings out;
  // An empty document is no error here: all settings stay at their defaults, and it is for the
  // caller to decide whether they will do.
  if (doc.Children.empty()) return out;
  Reader r(doc);
  const YamlNode* root = r.resolve(&doc.Children.front());
  // A null root passes and yields empty settings through lookup; a list or a text at the top is
  // refused, since every lookup in it would otherwise come back silently empty.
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
  auto bytes = readKeyFile(path);
  if (!bytes) return fail(bytes.error());
  UC_TRY_ASSIGN(std::string line, publicKeyLine(path, *bytes));
  return line;
}

// The flag wins over the environment; an empty flag counts as not given. The result is empty when
// neither is set, and loadConfig does not refuse an empty secret.
std::string s3SecretFrom(const std::string& flag) {
  if (!flag.empty()) return flag;
  const char* env = std::getenv("UPCLOUD_S3_SECRET");
  return env != nullptr ? env : "";
}

Result<TemplateSettings> extractFromAppviewTemplate(std::string_view tmpl) {
  // No server's values are needed to read these settings: the references are filled from a default
  // ConfigValues, and what the template spells out literally comes through. A reference to an
  // unknown field fails already here.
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
  // The name is already lower-cased by readSettings, so capitals in the template do not cause a
  // refusal. This check has to come before the name is moved into cfg.
  if (!isSafeName(settings->ClientName)) {
    return fail(Error(fmt::format("extract config from template: server.client_name \"{}\" is not "
                                  "a valid name (1 to 32 lower-case letters, digits and hyphens, "
                                  "not starting with a hyphen)",
                                  settings->ClientName),
                      ErrorKind::Invalid));
  }
  // The secret goes into hold.yaml between double quotes, as the template
  // has it: a character that would end or escape that string, or a control
  // character, would leave a file the service cannot read (or a value other
  // than the one given), so such a secret is refused here.
  for (char c : s3Secret) {
    // Unsigned for the same reason as in publicKeyLine: non-ASCII bytes in a secret must not fall
    // below 0x20. The error describes the problem without repeating the secret.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7f) {
      return fail(
          Error("the S3 secret key (--s3-secret or UPCLOUD_S3_SECRET) holds a double "
                "quote, a backslash or a control character, which hold.yaml cannot take "
                "as it is: check the value",
                ErrorKind::Invalid));
    }
  }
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
