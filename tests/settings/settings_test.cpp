// The settings loader.
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/strings.h"
#include "support/tool.h"

namespace upcloud {
namespace {

TEST(Settings, BuiltInTemplateGivesTheDeploymentsIdentity) {
  auto s = extractFromAppviewTemplate();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ClientName, "quillon");
  EXPECT_EQ(s->BaseDomain, "registry.example.com");
  EXPECT_EQ(s->RegistryDomains, (std::vector<std::string>{"cr.example.com", "oci.example.com"}));
}

TEST(Settings, ReadsTheThreeFieldsOfATemplate) {
  struct {
    std::string Tmpl;
    std::string Client, Base;
    std::vector<std::string> Domains;
  } rows[] = {
      {"server:\n    base_url: \"https://reg.example.org\"\n    client_name: OtterBox\n"
       "    registry_domains:\n      - a.example.org\n      - \"b.example.org\"\nui:\n    x: 1\n",
       "otterbox",
       "reg.example.org",
       {"a.example.org", "b.example.org"}},
      {"server:\n    base_url: reg.example.org\n", "", "reg.example.org", {}},
      {"server:\n    base_url: \"http://reg.example.org/\"\n", "", "http://reg.example.org/", {}},
      {"server:\n    base_url: \"https://https://x\"\n", "", "https://x", {}},
      {"other: 1\n", "", "", {}},
      {"", "", "", {}},
      {"server:\n    base_url: ~\n    client_name:\n    registry_domains: ~\n", "", "", {}},
      // Aliases are followed as a decoder would.
      {"names: &n Quillon\nserver:\n    client_name: *n\n    base_url: \"{{.BasePath}}x\"\n",
       "quillon",
       "x",
       {}},
  };
  for (const auto& r : rows) {
    auto s = extractFromAppviewTemplate(r.Tmpl);
    ASSERT_TRUE(s) << r.Tmpl << "\n" << s.error().message();
    EXPECT_EQ(s->ClientName, r.Client) << r.Tmpl;
    EXPECT_EQ(s->BaseDomain, r.Base) << r.Tmpl;
    EXPECT_EQ(s->RegistryDomains, r.Domains) << r.Tmpl;
  }
}

TEST(Settings, TemplateErrors) {
  struct {
    std::string Tmpl;
    std::string Want;
  } rows[] = {
      {"server:\n    base_url: {{.Nope}}\n",
       "render appview template: render config template: template: config:2:15: executing "
       "\"config\" at <.Nope>: can't evaluate field Nope in type ConfigValues"},
      {"server: [\n",
       "parse appview template YAML: line 2, column 1: flow sequence without a "
       "closing bracket"},
      {"server:\n    client_name: [a]\n",
       "parse appview template YAML: server.client_name: expected a text, found a list"},
      {"server:\n    registry_domains: one.example.com\n",
       "parse appview template YAML: server.registry_domains: expected a list of texts, found a "
       "scalar"},
      {"server: text\n", "parse appview template YAML: server: expected a mapping, found a scalar"},
      {"- a\n", "parse appview template YAML: expected a mapping at the top, found a list"},
  };
  for (const auto& r : rows) {
    auto s = extractFromAppviewTemplate(r.Tmpl);
    ASSERT_FALSE(s) << r.Tmpl;
    EXPECT_EQ(s.error().message(), r.Want);
  }
}

TEST(Settings, SSHPublicKey) {
  test::TempDir dir;
  std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample op@laptop";
  test::writeTextFile(dir.file("id.pub"), "  " + key + "\n\n");
  auto k = readSSHPublicKey(dir.file("id.pub"));
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(*k, key);

  auto missingFlag = readSSHPublicKey("");
  ASSERT_FALSE(missingFlag);
  EXPECT_EQ(missingFlag.error().message(), "--ssh-key is required (path to SSH public key file)");

  auto missing = readSSHPublicKey(dir.file("nope.pub"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message(), "read SSH public key " + dir.file("nope.pub") + ": open " +
                                           dir.file("nope.pub") + ": No such file or directory");

  test::writeTextFile(dir.file("blank.pub"), " \t\n\r\n");
  auto blank = readSSHPublicKey(dir.file("blank.pub"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "SSH public key file " + dir.file("blank.pub") + " is empty");
}

// A public key line "<type> <base64 of the blob>" whose blob names type, as
// OpenSSH writes them.
std::string keyLine(const std::string& type, const std::string& blobType = "",
                    const std::string& comment = " op@laptop") {
  const std::string named = blobType.empty() ? type : blobType;
  std::string blob;
  for (int shift = 24; shift >= 0; shift -= 8)
    blob += static_cast<char>((named.size() >> shift) & 0xff);
  blob += named + std::string("\x00\x00\x00\x20", 4) + std::string(32, '\x5a');
  return type + " " + base64Encode(blob) + comment;
}

TEST(Settings, SSHPublicKeyFileIsCheckedBeforeAndAfterOpening) {
  test::TempDir dir;
  auto file = [&](const std::string& name, const std::string& text) {
    test::writeTextFile(dir.file(name), text);
    return dir.file(name);
  };
  const std::string ed = keyLine("ssh-ed25519");
  const std::string fifo = dir.file("key.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("keys.d"));
  const std::string privatePem =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE "
      "KEY-----\n";
  file("id_ed25519", privatePem);
  file("id_ed25519.pub", ed + "\n");
  std::filesystem::create_symlink(dir.file("id_ed25519.pub"), dir.file("link.pub"));
  const std::string big = file("big.pub", ed + std::string(64 * 1024, ' ') + "\n");

  struct Row {
    std::string Path;
    std::string Want;  // the key line, or the error after "SSH public key file <path> "
    bool Ok;
  };
  const std::vector<Row> rows = {
      {file("ed.pub", ed + "\n"), ed, true},
      {file("crlf.pub", "\r\n  " + ed + "\r\n\r\n"), ed, true},
      {file("rsa.pub", keyLine("ssh-rsa") + "\n"), keyLine("ssh-rsa"), true},
      {file("ecdsa.pub", keyLine("ecdsa-sha2-nistp256", "", "")),
       keyLine("ecdsa-sha2-nistp256", "", ""), true},
      {file("sk.pub", keyLine("sk-ssh-ed25519@openssh.com")), keyLine("sk-ssh-ed25519@openssh.com"),
       true},
      {dir.file("link.pub"), ed, true},
      {dir.file("id_ed25519"),
       "holds a private key; pass the public key beside it: --ssh-key " +
           dir.file("id_ed25519.pub"),
       false},
      {file("lonely_rsa", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n"),
       "holds a private key; pass its public key (usually " + dir.file("lonely_rsa.pub") + ")",
       false},
      {dir.file("keys.d"),
       "is a directory, not a file; pass the public key file, e.g. ~/.ssh/id_ed25519.pub", false},
      {fifo, "is a named pipe, not a file; pass the public key file, e.g. ~/.ssh/id_ed25519.pub",
       false},
      {"/dev/zero", "is a device, not a file; pass the public key file, e.g. ~/.ssh/id_ed25519.pub",
       false},
      {"/dev/null", "is a device, not a file; pass the public key file, e.g. ~/.ssh/id_ed25519.pub",
       false},
      {big, "is larger than 64 KiB; a public key file holds one short line", false},
      {file("binary.pub", std::string("ssh-ed25519 AAAA\0\x01\x02", 19)),
       "holds binary data, not a public key", false},
      {file("two.pub", ed + "\n" + keyLine("ssh-rsa") + "\n"),
       "holds 2 lines; it must hold one public key line", false},
      {file("dss.pub", keyLine("ssh-dss") + "\n"),
       "does not start with a known key type (ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp256, "
       "ecdsa-sha2-nistp384, ecdsa-sha2-nistp521, sk-ssh-ed25519@openssh.com, "
       "sk-ecdsa-sha2-nistp256@openssh.com)",
       false},
      {file("options.pub", "from=\"10.0.0.1\" " + ed + "\n"),
       "does not start with a known key type (ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp256, "
       "ecdsa-sha2-nistp384, ecdsa-sha2-nistp521, sk-ssh-ed25519@openssh.com, "
       "sk-ecdsa-sha2-nistp256@openssh.com)",
       false},
      {file("noblob.pub", "ssh-ed25519\n"), "has no valid base64 key data after \"ssh-ed25519\"",
       false},
      {file("badb64.pub", "ssh-ed25519 AAAA$C3Nz op\n"),
       "has no valid base64 key data after \"ssh-ed25519\"", false},
      {file("short.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE op\n"),
       "has no valid base64 key data after \"ssh-ed25519\"", false},
      {file("swapped.pub", keyLine("ssh-ed25519", "ssh-rsa") + "\n"),
       "has key data that is not a ssh-ed25519 key", false},
      {file("tiny.pub", "ssh-rsa AAAA\n"), "has key data that is not a ssh-rsa key", false},
  };
  for (const auto& r : rows) {
    auto k = readSSHPublicKey(r.Path);
    if (r.Ok) {
      ASSERT_TRUE(k) << r.Path << ": " << k.error().message();
      EXPECT_EQ(*k, r.Want) << r.Path;
      continue;
    }
    ASSERT_FALSE(k) << r.Path;
    EXPECT_TRUE(k.error().is(ErrorKind::Invalid)) << r.Path;
    EXPECT_EQ(k.error().message(), "SSH public key file " + r.Path + " " + r.Want);
  }
}

TEST(Settings, S3SecretFromTheFlagOrTheEnvironment) {
  ::unsetenv("UPCLOUD_S3_SECRET");
  EXPECT_EQ(s3SecretFrom(""), "");
  EXPECT_EQ(s3SecretFrom("flag"), "flag");
  ::setenv("UPCLOUD_S3_SECRET", "from-env", 1);
  EXPECT_EQ(s3SecretFrom(""), "from-env");
  EXPECT_EQ(s3SecretFrom("flag"), "flag");
  ::unsetenv("UPCLOUD_S3_SECRET");
}

TEST(Settings, LoadConfig) {
  test::TempDir dir;
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample op";
  test::writeTextFile(dir.file("id.pub"), key + "\n");
  auto cfg = loadConfig("fi-hel2", "", dir.file("id.pub"), "s3secret");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Zone, "fi-hel2");
  EXPECT_EQ(cfg->Plan, "");
  EXPECT_EQ(cfg->SSHPublicKey, key);
  EXPECT_EQ(cfg->S3SecretKey, "s3secret");
  EXPECT_EQ(cfg->ClientName, "quillon");
  EXPECT_EQ(cfg->BaseDomain, "registry.example.com");
  EXPECT_EQ(cfg->RegistryDomains.size(), 2u);
  EXPECT_EQ(cfg->RepoBranch, "main");

  // The key's errors come through unchanged.
  auto noKey = loadConfig("", "", "", "");
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "--ssh-key is required (path to SSH public key file)");

  // A secret that hold.yaml's quoted value cannot hold as it is is refused
  // before anything is made; one with other punctuation is taken as given.
  const std::vector<std::string> refusedSecrets = {"se\"cret", "back\\slash", "line\nbreak",
                                                   "nul" + std::string(1, '\0')};
  for (const std::string& secret : refusedSecrets) {
    auto refused = loadConfig("fi-hel2", "", dir.file("id.pub"), secret);
    ASSERT_FALSE(refused) << secret;
    EXPECT_TRUE(refused.error().is(ErrorKind::Invalid));
    EXPECT_EQ(refused.error().message().find(secret), std::string::npos) << "never shown";
  }
  auto punctuated = loadConfig("fi-hel2", "", dir.file("id.pub"), "a+b/c=d'e$f#g: h");
  ASSERT_TRUE(punctuated) << punctuated.error().message();
  EXPECT_EQ(punctuated->S3SecretKey, "a+b/c=d'e$f#g: h");
}

}  // namespace
}  // namespace upcloud
