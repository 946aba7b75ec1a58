// The settings loader.
#include "settings/settings.h"

#include <gtest/gtest.h>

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
    std::string tmpl;
    std::string client, base;
    std::vector<std::string> domains;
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
    auto s = extractFromAppviewTemplate(r.tmpl);
    ASSERT_TRUE(s) << r.tmpl << "\n" << s.error().message();
    EXPECT_EQ(s->ClientName, r.client) << r.tmpl;
    EXPECT_EQ(s->BaseDomain, r.base) << r.tmpl;
    EXPECT_EQ(s->RegistryDomains, r.domains) << r.tmpl;
  }
}

TEST(Settings, TemplateErrors) {
  struct {
    std::string tmpl;
    std::string want;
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
    auto s = extractFromAppviewTemplate(r.tmpl);
    ASSERT_FALSE(s) << r.tmpl;
    EXPECT_EQ(s.error().message(), r.want);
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
}

}  // namespace
}  // namespace upcloud
