// Adding a template's keys to a server's configuration.
#include "yamltree/merge.h"

#include <gtest/gtest.h>

#include <string>

#include "core/naming.h"
#include "render/render.h"
#include "render/templates.h"

namespace upcloud {
namespace {

using Outcome = ConfigMerge::Outcome;

ConfigMerge mustMerge(const std::string& tmpl, const std::string& remote) {
  auto r = mergeConfigText(tmpl, remote);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : ConfigMerge{};
}

const char* kTemplate = R"(version: "0.1"
log_level: info
server:
    addr: :8080
    public_url: "https://{{.HoldDomain}}"
    read_timeout: 5m0s
quota:
    tiers:
        - name: sprout
          quota: 5GB
        - name: grove
          quota: 50GB
    defaults:
        new_crew_tier: sprout
scanner:
    secret: ""
    rescan_interval: 168h0m0s
)";

TEST(MergeConfig, AddsMissingKeysAtTheEndOfTheirMappingAndKeepsEverythingElse) {
  // An older file, edited on the server: another log level, an extra key
  // only the server has, a comment, no read_timeout, no quota.defaults, no
  // scanner section, and a shorter tier list.
  const std::string remote = R"(version: "0.1"
log_level: debug
server:
  # where it listens
  addr: ":9999"
  public_url: "https://fi-hel2.cove.registry.example.com"
  local_only: true
quota:
  tiers:
    - name: sprout
      quota: 1GB
)";
  ConfigMerge m = mustMerge(kTemplate, remote);
  EXPECT_EQ(m.Verdict, Outcome::Updated);
  EXPECT_EQ(m.Text, R"(version: "0.1"
log_level: debug
server:
    # where it listens
    addr: ":9999"
    public_url: "https://fi-hel2.cove.registry.example.com"
    local_only: true
    read_timeout: 5m0s
quota:
    tiers:
        - name: sprout
          quota: 1GB
    defaults:
        new_crew_tier: sprout
scanner:
    secret: ""
    rescan_interval: 168h0m0s
)");
  // The merged file has every key now.
  EXPECT_EQ(mustMerge(kTemplate, m.Text).Verdict, Outcome::UpToDate);
}

TEST(MergeConfig, ServerValuesWinAndNothingIsWritten) {
  // Every key is there; values differ (an edited value, a secret the
  // template renders empty, a longer sequence in the template, a scalar or
  // null where the template has a mapping).
  const std::string remote = R"(version: "0.2"
log_level: warn
server: ~
quota:
    tiers: []
    defaults: none
scanner: disabled
)";
  ConfigMerge m = mustMerge(kTemplate, remote);
  EXPECT_EQ(m.Verdict, Outcome::UpToDate);
  EXPECT_EQ(m.Text, "");
}

TEST(MergeConfig, NoRootToMergeOnIsSkipped) {
  for (const char* remote : {"", "   \n", "# nothing but a comment\n"}) {
    EXPECT_EQ(mustMerge(kTemplate, remote).Verdict, Outcome::Skipped) << remote;
  }
  EXPECT_EQ(mustMerge("", "a: 1\n").Verdict, Outcome::Skipped);
  // A sequence or scalar root has nothing to add keys to.
  EXPECT_EQ(mustMerge(kTemplate, "- a\n- b\n").Verdict, Outcome::UpToDate);
  EXPECT_EQ(mustMerge(kTemplate, "just text\n").Verdict, Outcome::UpToDate);
}

TEST(MergeConfig, Errors) {
  auto badRemote = mergeConfigText(kTemplate, "server: [unclosed\n");
  ASSERT_FALSE(badRemote);
  EXPECT_TRUE(badRemote.error().is(ErrorKind::Invalid));
  EXPECT_EQ(badRemote.error().message(),
            "parse remote yaml: line 2, column 1: flow sequence without a closing bracket");

  auto badTemplate = mergeConfigText("a: b: c\n", "a: 1\n");
  ASSERT_FALSE(badTemplate);
  EXPECT_TRUE(badTemplate.error().message().starts_with("parse template yaml: line 1"))
      << badTemplate.error().message();

  // A template key whose value refers to a template anchor cannot be
  // carried into the server's text.
  auto marshal = mergeConfigText("a: &x 1\nb: *x\n", "a: 2\n");
  ASSERT_FALSE(marshal);
  EXPECT_EQ(marshal.error().message(),
            "marshal merged yaml: alias *x refers to no anchor before it");
}

TEST(MergeConfig, AddedKeysKeepTheTemplateStylesAndOrder) {
  ConfigMerge m = mustMerge("z: 'single'\na: \"double\"\nm: {x: 1}\nl: |\n  text\n", "other: 1\n");
  EXPECT_EQ(m.Verdict, Outcome::Updated);
  EXPECT_EQ(m.Text, "other: 1\nz: 'single'\na: \"double\"\nm: {x: 1}\nl: |\n    text\n");
}

TEST(MergeConfig, FlowMappingOnTheServerTakesNewKeysInFlow) {
  ConfigMerge m = mustMerge("server:\n    addr: :5000\n    base_url: \"https://x\"\n",
                            "server: {addr: \":6000\"}\n");
  EXPECT_EQ(m.Verdict, Outcome::Updated);
  EXPECT_EQ(m.Text, "server: {addr: \":6000\", base_url: \"https://x\"}\n");
  // Block text becomes flow text there; a bare null item reads "~".
  ConfigMerge n = mustMerge("server:\n    hosts:\n        -\n        - a\n", "server: {x: 1}\n");
  EXPECT_EQ(n.Text, "server: {x: 1, hosts: [~, a]}\n");
}

// A server file written from an older template: each rendered template
// merged into itself with one key removed gives that key back.
TEST(MergeConfig, EveryRenderedTemplateRestoresARemovedKey) {
  ConfigValues vals;
  vals.BasePath = "/var/lib/quillon";
  vals.HoldDomain = "fi-hel2.cove.registry.example.com";
  for (std::string_view tmpl :
       {appviewConfigTmpl, holdConfigTmpl, scannerConfigTmpl, labelerConfigTmpl}) {
    auto rendered = renderConfig(tmpl, vals);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(mustMerge(*rendered, *rendered).Verdict, Outcome::UpToDate);
    // Drop the "log_level" line.
    std::string older = *rendered;
    size_t at = older.find("log_level: info\n");
    ASSERT_NE(at, std::string::npos);
    older.erase(at, std::string("log_level: info\n").size());
    ConfigMerge m = mustMerge(*rendered, older);
    EXPECT_EQ(m.Verdict, Outcome::Updated);
    EXPECT_TRUE(m.Text.ends_with("log_level: info\n")) << m.Text;
  }
}

YamlNode scalar(const std::string& v) {
  YamlNode n;
  n.Value = v;
  return n;
}

YamlNode mapping(std::vector<YamlNode> children) {
  YamlNode n;
  n.Kind = YamlKind::Mapping;
  n.Style = YamlStyle::Block;
  n.Children = std::move(children);
  return n;
}

TEST(MergeNodes, Rules) {
  // Not mappings: nothing happens.
  YamlNode s = scalar("x");
  EXPECT_FALSE(mergeYAMLNodes(mapping({scalar("a"), scalar("1")}), s));
  YamlNode m = mapping({scalar("a"), scalar("1")});
  EXPECT_FALSE(mergeYAMLNodes(scalar("x"), m));

  // An unpaired last child of the template is ignored; the first of two
  // equal keys on the server is the one that counts; keys match on their
  // text whatever their style.
  YamlNode quoted = scalar("b");
  quoted.Style = YamlStyle::DoubleQuoted;
  YamlNode existing =
      mapping({quoted, mapping({scalar("x"), scalar("1")}), scalar("b"), mapping({})});
  YamlNode base = mapping({scalar("b"), mapping({scalar("y"), scalar("2")}), scalar("lonely")});
  EXPECT_TRUE(mergeYAMLNodes(base, existing));
  ASSERT_EQ(existing.Children.size(), 4u);
  ASSERT_EQ(existing.Children[1].Children.size(), 4u);
  EXPECT_EQ(existing.Children[1].Children[2].Value, "y");
  EXPECT_TRUE(existing.Children[3].Children.empty());
}

TEST(MergeNodes, UnwrapDocNode) {
  auto doc = parseYAML("- a\n");
  ASSERT_TRUE(doc);
  const YamlNode* seqRoot = unwrapDocNode(*doc);
  ASSERT_NE(seqRoot, nullptr);
  EXPECT_TRUE(seqRoot->isSequence());

  YamlNode m = mapping({});
  EXPECT_EQ(unwrapDocNode(m), &m);
  YamlNode s = scalar("x");
  EXPECT_EQ(unwrapDocNode(s), nullptr);
  YamlNode empty;
  empty.Kind = YamlKind::Document;
  EXPECT_EQ(unwrapDocNode(empty), nullptr);
}

// The keys a merge adds, as dotted paths in the order it adds them, for the
// plan of a run that has not merged yet.
TEST(MergeYAML, AddedKeysAreNamedByTheirPath) {
  struct Case {
    const char* Name;
    std::string Remote;
    std::vector<std::string> Added;
  };
  const std::string tmpl = "a: 1\nb:\n    c: 2\n    d:\n        e: 3\nf: [1]\n";
  const std::vector<Case> cases = {
      {"complete", "a: 9\nb:\n    c: 9\n    d:\n        e: 9\nf: []\n", {}},
      {"top level", "b:\n    c: 9\n    d:\n        e: 9\n", {"a", "f"}},
      {"nested", "a: 1\nb:\n    d: {}\nf: []\n", {"b.c", "b.d.e"}},
      {"a scalar where the template has a mapping", "a: 1\nb: x\nf: []\n", {}},
  };
  for (const auto& c : cases) {
    auto merged = mergeConfigText(tmpl, c.Remote);
    ASSERT_TRUE(merged) << c.Name;
    EXPECT_EQ(merged->AddedKeys, c.Added) << c.Name;
    EXPECT_EQ(merged->Verdict, c.Added.empty() ? Outcome::UpToDate : Outcome::Updated) << c.Name;
  }
}

}  // namespace
}  // namespace upcloud
