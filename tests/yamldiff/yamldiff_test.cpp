// The configuration merge against Go's yaml.v3, which the services read the
// merged files with: the same pairs of template and server file go through
// mergeConfigText and through v3merge (v3merge.go, the same merge on yaml.v3
// node trees, written with indentation 4). For every pair: the same outcome;
// the project's text reads back with yaml.v3 to the merged data; every
// comment of the server's file is in the project's text, in the same
// section; and the text is byte for byte yaml.v3's, except for the known
// differences listed below.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/naming.h"
#include "render/render.h"
#include "render/templates.h"
#include "support/tool.h"
#include "yamldiff/generator.h"
#include "yamldiff/seed.h"
#include "yamltree/merge.h"

namespace upcloud {
namespace {

using test::MergePair;

constexpr uint64_t kSeed = test::kMergePairSeed;
constexpr int kGenerated = test::kMergePairCount;

struct Known {
  const char* name;
  const char* reason;
};

// Pairs where yaml.v3 writes a text that it cannot read back, or that reads
// back as other data than the merged tree; the project's text is checked
// against the merged tree's data.
const std::vector<Known> kYamlV3Faults = {
    {"folded-more-indented",
     "yaml.v3 writes a folded scalar's more-indented line without the line break before it, "
     "so the text reads back with a space where the break was"},
    {"folded-keep-trailing",
     "yaml.v3 drops the trailing empty lines of a \">+\" scalar when writing it"},
    {"generated-175", "an empty value in a flow mapping: yaml.v3 writes '' (see kNullInFlow)"},
    {"generated-185", "an empty value in a flow mapping: yaml.v3 writes '' (see kNullInFlow)"},
    {"generated-241", "an empty value in a flow mapping: yaml.v3 writes '' (see kNullInFlow)"},
};

// Every pair whose only difference is this one is a known difference too.
const char* const kNullInFlow =
    "yaml.v3 writes an empty value (a null) inside a flow collection as '', which reads back as "
    "an empty string";

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Pairs whose outcome differs from yaml.v3's by design.
const std::vector<Known> kOutcomes = {
    {"scanner-edited",
     "yaml.v3 cannot read a flow value that starts with a colon ({addr: :9090}), which YAML 1.2 "
     "allows; the tool reads it and writes it quoted"},
    {"several-documents",
     "yaml.v3 reads the first document and drops the rest; the tool refuses the file, since "
     "rewriting only the first would lose the others"},
};

// Pairs whose text reads back right but is laid out otherwise than yaml.v3's.
const std::vector<Known> kLayout = {
    {"generated-18",
     "a lone \"#\" after an empty last value: yaml.v3 makes it the document's foot"},
    {"generated-94", "a comment after a last flow value: yaml.v3 makes it the document's foot"},
    {"generated-195", "blank line before the last comment: yaml.v3 keeps it on the entry above"},
    {"generated-166",
     "a comment below a nested block, in a column between two levels: yaml.v3 gives it to the "
     "deeper entry"},
    {"generated-23", "as generated-166"},
    {"generated-284", "as generated-166"},
};

// Pairs where the project's text keeps every comment, but the section check
// finds one in another block than the operator's: a comment between blocks of
// different depth, at neither's column, or inside a flow collection written
// on several lines (which the emitter writes on one line, dropping it).
const std::vector<Known> kCommentMoves = {
    {"flow-comments", "comments inside a flow collection are not written"},
    {"generated-16", "between blocks of different depth"},
    {"generated-160", "between blocks of different depth"},
    {"generated-164", "between blocks of different depth"},
    {"generated-175", "between blocks of different depth"},
    {"generated-176", "between blocks of different depth"},
    {"generated-188", "between blocks of different depth"},
    {"generated-196", "between blocks of different depth"},
    {"generated-20", "between blocks of different depth"},
    {"generated-21", "between blocks of different depth"},
    {"generated-223", "between blocks of different depth"},
    {"generated-237", "between blocks of different depth"},
    {"generated-238", "between blocks of different depth"},
    {"generated-249", "between blocks of different depth"},
    {"generated-283", "between blocks of different depth"},
    {"generated-295", "between blocks of different depth"},
    {"generated-40", "between blocks of different depth"},
    {"generated-44", "between blocks of different depth"},
    {"generated-57", "between blocks of different depth"},
};

const char* reasonIn(const std::vector<Known>& list, const std::string& name) {
  for (const Known& k : list) {
    if (name == k.name) return k.reason;
  }
  return nullptr;
}

ConfigValues sampleValues() {
  ConfigValues v;
  v.S3Endpoint = "https://abc123.upcloudobjects.com";
  v.S3Region = "europe-1";
  v.S3Bucket = "quillon";
  v.S3AccessKey = "AKIAEXAMPLE";
  v.S3SecretKey = "s3cr3t/with+chars=";
  v.Zone = "fi-hel2";
  v.HoldDomain = holdDomainFor("fi-hel2", "registry.example.com");
  v.HoldDid = "did:web:" + v.HoldDomain;
  v.BasePath = "/var/lib/quillon";
  v.ScannerSecret = std::string(64, 'a');
  return v;
}

// The corpus: a file "<template>-<what>.yaml" is a server's copy of that
// rendered template; any other file holds the template, a line "%%" and the
// server's file.
std::vector<MergePair> corpus() {
  std::map<std::string, std::string> templates;
  const struct {
    const char* name;
    std::string_view tmpl;
  } rows[] = {{"appview", appviewConfigTmpl},
              {"hold", holdConfigTmpl},
              {"scanner", scannerConfigTmpl},
              {"labeler", labelerConfigTmpl}};
  for (const auto& r : rows) {
    auto rendered = renderConfig(r.tmpl, sampleValues());
    EXPECT_TRUE(rendered) << r.name;
    if (rendered) templates[r.name] = *rendered;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(UPCLOUD_TEST_SOURCE_DIR) +
                                                           "/yamldiff/corpus")) {
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<MergePair> out;
  for (const auto& f : files) {
    MergePair p;
    p.Name = f.stem().string();
    std::string text = test::readTextFile(f.string());
    std::string prefix = p.Name.substr(0, p.Name.find('-'));
    if (templates.count(prefix) != 0 && text.find("\n%%\n") == std::string::npos) {
      p.Template = templates[prefix];
      p.Server = text;
    } else if (text.starts_with("%%\n")) {
      p.Server = text.substr(3);
    } else {
      size_t sep = text.find("\n%%\n");
      EXPECT_NE(sep, std::string::npos) << f;
      p.Template = text.substr(0, sep + 1);
      p.Server = text.substr(sep + 4);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The comments of a text, each with the keys of the block mappings it
// stands in ("server/tiers"): a comment line belongs to the keys above it
// with a smaller column, a comment at the end of a line to that line's key
// too. Block scalars and quoted scalars are skipped.
std::multiset<std::string> commentSections(const std::string& text) {
  std::multiset<std::string> out;
  std::vector<std::pair<int, std::string>> keys;
  // A key whose sequence has its dashes in the key's own column.
  std::set<int> compact;
  auto section = [&](int col) {
    std::string s;
    for (const auto& [c, k] : keys) {
      if (c < col || (c == col && compact.count(c) != 0)) s += k + "/";
    }
    return s;
  };
  int blockIndent = -1;  // the column of the key holding an open block scalar
  char quote = 0;        // an open quoted scalar that goes on below
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    int col = static_cast<int>(first);
    if (blockIndent >= 0) {
      if (col > blockIndent) continue;
      blockIndent = -1;
    }
    if (quote == 0 && line[first] == '#') {
      out.insert(section(col) + "|" + line.substr(first));
      continue;
    }
    // A content line: its key (after any dashes), then a comment at its end.
    size_t k = first;
    while (quote == 0 && k + 1 < line.size() && line[k] == '-' && line[k + 1] == ' ') {
      k = line.find_first_not_of(' ', k + 1);
      if (k == std::string::npos) k = line.size();
    }
    int keyCol = static_cast<int>(k);
    if (k != first && !keys.empty() && keys.back().first == col) compact.insert(col);
    std::string key;
    bool sawColon = false;
    size_t i = k;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (quote != 0) {
        if (c == quote) {
          if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
            ++i;
            continue;
          }
          quote = 0;
        } else if (quote == '"' && c == '\\') {
          ++i;
        }
        continue;
      }
      if ((c == '\'' || c == '"') &&
          (i == k || std::string(" [{,:").find(line[i - 1]) != std::string::npos)) {
        quote = c;
        continue;
      }
      if (c == '#' && i > 0 && line[i - 1] == ' ') break;
      if (!sawColon && c == ':' && (i + 1 == line.size() || line[i + 1] == ' ')) {
        sawColon = true;
        key = line.substr(k, i - k);
      }
    }
    if (k == first) compact.erase(col);
    if (!key.empty() && key.front() != '{' && key.front() != '[') {
      while (!keys.empty() && keys.back().first >= keyCol) keys.pop_back();
      keys.emplace_back(keyCol, key);
    } else {
      while (!keys.empty() && keys.back().first >= keyCol) keys.pop_back();
    }
    std::string rest = line.substr(0, i);
    size_t bar = rest.find_last_not_of(' ');
    if (bar != std::string::npos &&
        (rest[bar] == '|' || rest[bar] == '>' ||
         (bar > 0 && (rest[bar - 1] == '|' || rest[bar - 1] == '>') &&
          std::string("+-0123456789").find(rest[bar]) != std::string::npos))) {
      blockIndent = col;
      if (!keys.empty() && keys.back().first == keyCol && sawColon) blockIndent = keyCol;
    }
    if (i < line.size()) out.insert(section(keyCol + 1) + "|" + line.substr(i));
  }
  return out;
}

std::string outcomeName(const Result<ConfigMerge>& r) {
  if (!r) return "error";
  switch (r->Verdict) {
    case ConfigMerge::Outcome::Skipped:
      return "skipped";
    case ConfigMerge::Outcome::UpToDate:
      return "unchanged";
    case ConfigMerge::Outcome::Updated:
      return "added";
  }
  return "?";
}

struct Compared {
  MergePair pair;
  Result<ConfigMerge> project = fail(Error("not run"));
  nlohmann::json v3;
};

std::vector<Compared> runAll(const std::vector<MergePair>& pairs) {
  std::vector<Compared> out;
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& p : pairs) {
    Compared c{p, mergeConfigText(p.Template, p.Server), {}};
    nlohmann::json j = {{"template", p.Template}, {"server", p.Server}, {"project", nullptr}};
    if (c.project && c.project->Verdict == ConfigMerge::Outcome::Updated) {
      j["project"] = c.project->Text;
    }
    cases.push_back(std::move(j));
    out.push_back(std::move(c));
  }
  test::TempDir dir("yamldiff");
  test::writeTextFile(dir.file("cases.json"), cases.dump());
  test::ToolOptions opts;
  opts.program = UPCLOUD_V3MERGE;
  test::ToolResult r = test::runTool({dir.file("cases.json")}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto results = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_TRUE(results.is_array() && results.size() == out.size()) << r.out.substr(0, 500);
  if (!results.is_array() || results.size() != out.size()) return {};
  for (size_t i = 0; i < out.size(); ++i) out[i].v3 = results[i];
  return out;
}

std::string show(const Compared& c) {
  std::string s = "--- template ---\n" + c.pair.Template + "--- server ---\n" + c.pair.Server;
  s += "--- yaml.v3 (" + c.v3["outcome"].get<std::string>() + ") ---\n" +
       c.v3["text"].get<std::string>() + c.v3.value("error", std::string());
  s += "\n--- project (" + outcomeName(c.project) + ") ---\n" +
       (c.project ? c.project->Text : c.project.error().message()) + "\n--- end ---";
  return s;
}

TEST(YamlDiff, MergesAsYamlV3Does) {
  std::vector<MergePair> pairs = corpus();
  size_t corpusSize = pairs.size();
  for (auto& p : test::generateMergePairs(kSeed, kGenerated)) pairs.push_back(std::move(p));
  std::vector<Compared> all = runAll(pairs);
  ASSERT_EQ(all.size(), pairs.size());

  size_t identical = 0;
  size_t added = 0;
  std::set<std::string> seenKnown;
  std::vector<std::string> nullInFlow;
  for (const Compared& c : all) {
    const std::string& name = c.pair.Name;
    std::string v3Outcome = c.v3["outcome"];
    if (const char* why = reasonIn(kOutcomes, name)) {
      EXPECT_NE(outcomeName(c.project), v3Outcome) << name << " is listed: " << why;
      seenKnown.insert(name);
      continue;
    }
    EXPECT_EQ(outcomeName(c.project), v3Outcome) << name << "\n" << show(c);
    if (v3Outcome != "added" || !c.project || c.project->Verdict != ConfigMerge::Outcome::Updated) {
      continue;
    }
    ++added;
    const std::string& text = c.project->Text;
    std::string merged = c.v3["merged"];
    // The project's text reads back as the merged data, whatever yaml.v3's
    // own text does.
    EXPECT_EQ(c.v3["projectback"].get<std::string>(), merged) << name << "\n" << show(c);
    const char* fault = reasonIn(kYamlV3Faults, name);
    // yaml.v3 writes an empty value (a null) inside a flow collection as
    // '', an empty string; the project writes "~".
    const std::string& v3Text = c.v3["text"].get_ref<const std::string&>();
    if (fault == nullptr && v3Text != text && replaceAll(v3Text, "''", "~") == text) {
      fault = kNullInFlow;
      nullInFlow.push_back(name);
    }
    if (fault != nullptr) {
      if (fault != kNullInFlow) seenKnown.insert(name);
      EXPECT_NE(c.v3["v3back"].get<std::string>(), merged) << name << " is listed: " << fault;
    } else {
      EXPECT_EQ(c.v3["v3back"].get<std::string>(), merged)
          << name << ": yaml.v3 does not read its own text back\n"
          << show(c);
    }
    // Every comment of the server's file, in its section.
    std::multiset<std::string> before = commentSections(c.pair.Server);
    std::multiset<std::string> after = commentSections(text);
    bool moved = false;
    for (const auto& cm : before) moved = moved || after.count(cm) < before.count(cm);
    const char* move = reasonIn(kCommentMoves, name);
    if (move != nullptr) {
      seenKnown.insert(name);
      EXPECT_TRUE(moved) << name << " is listed: " << move;
    } else {
      for (const auto& cm : before) {
        EXPECT_GE(after.count(cm), before.count(cm))
            << name << ": comment " << cm << " lost or moved\n"
            << show(c);
      }
    }
    bool same = text == c.v3["text"].get<std::string>();
    if (same) ++identical;
    if (fault != nullptr || move != nullptr) continue;
    if (const char* why = reasonIn(kLayout, name)) {
      seenKnown.insert(name);
      EXPECT_FALSE(same) << name << " is listed: " << why;
    } else {
      EXPECT_TRUE(same) << name << ": the layout differs from yaml.v3's\n" << show(c);
    }
  }
  // Every listed pair is still there and still differs.
  for (const auto* list : {&kYamlV3Faults, &kOutcomes, &kLayout, &kCommentMoves}) {
    for (const Known& k : *list) EXPECT_EQ(seenKnown.count(k.name), 1u) << k.name;
  }
  std::cout << "yamldiff: " << kNullInFlow << ": " << nullInFlow.size() << " pairs:";
  for (const auto& n : nullInFlow) std::cout << " " << n;
  std::cout << "\n";
  std::cout << "yamldiff: " << all.size() << " pairs (" << corpusSize << " corpus, " << kGenerated
            << " generated, seed " << kSeed << "), " << added << " merged with keys added, "
            << identical << " byte-identical to yaml.v3\n";
}

}  // namespace
}  // namespace upcloud
