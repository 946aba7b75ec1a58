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
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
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
  const char* Name;
  const char* Reason;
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
    {"generated-175",
     "an empty value in a flow mapping: yaml.v3 writes '' (see kNullInFlow); it also moves the "
     "comment on a sequence's last, empty entry out of the sequence"},
    {"generated-185",
     "an empty value in a flow mapping: yaml.v3 writes '' (see kNullInFlow; listed by name as the "
     "text also holds the escape 'it''s')"},
    {"generated-241", "as generated-185"},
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
    {"flow-closing-bracket",
     "after a comment yaml.v3 puts a flow collection's closing bracket in its key's column (\"}\" "
     "in column 0), which YAML 1.2 forbids and libfyaml refuses; the tool puts it in the entries' "
     "column"},
    {"flow-bracket-yaml-v3-layout",
     "a server's file with closing brackets where yaml.v3 puts them (see flow-closing-bracket): "
     "read, and written back with them in the entries' column"},
    {"generated-164",
     "yaml.v3 moves a comment that stands above an empty entry (\"-\" alone) below it, onto the "
     "next item; the tool keeps it above the entry the operator wrote it at"},
    {"generated-237", "as generated-164"},
    {"generated-57", "as generated-164"},
};

// Pairs where yaml.v3's own text loses a comment of the server's file or
// puts it in another section than the operator's (checked below); the
// project's text keeps it in place.
const std::vector<Known> kYamlV3Comments = {
    {"flow-comment-after-bracket",
     "yaml.v3 drops a comment right after an opening bracket; the tool keeps it above the first "
     "entry"},
    {"generated-166",
     "a comment in a key's column right below that key's nested block, with a line further left "
     "right after it: yaml.v3 makes it the foot of the nested block's last entry, one level "
     "deeper than written (uncommented, it would land in the wrong mapping)"},
    {"generated-23", "as generated-166"},
    {"generated-284", "as generated-166"},
    {"empty-entry-comments",
     "yaml.v3 moves a comment below an empty entry past the next item, and the line comment of "
     "a last, empty entry out of the sequence"},
};

const char* reasonIn(const std::vector<Known>& list, const std::string& name) {
  for (const Known& k : list) {
    if (name == k.Name) return k.Reason;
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
    const char* Name;
    std::string_view Tmpl;
  } rows[] = {{"appview", appviewConfigTmpl},
              {"hold", holdConfigTmpl},
              {"scanner", scannerConfigTmpl},
              {"labeler", labelerConfigTmpl}};
  for (const auto& r : rows) {
    auto rendered = renderConfig(r.Tmpl, sampleValues());
    EXPECT_TRUE(rendered) << r.Name;
    if (rendered) templates[r.Name] = *rendered;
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

// A comment of a text, and the sections it can stand in: the keys of the
// block mappings around it ("server/tiers/").
struct SectionedComment {
  std::string Text;
  std::vector<std::string> Sections;  // one, or two where the text leaves it open
};

// The comments of a text with their sections: a comment line belongs to the
// keys above it with a block below them and a smaller column than the
// comment's or the next line's (between two lines of a block, it is in that
// block), a comment at the end of a line to that line's key too. A comment
// line in the column of a key whose sequence has its dashes in that same
// column is in that sequence where another item of it follows; after its
// last item it can be read either way, as a foot of the sequence or a
// comment at the key's level. Block scalars and quoted scalars are skipped.
std::vector<SectionedComment> commentSections(const std::string& text) {
  std::vector<SectionedComment> out;
  struct Key {
    int Col;
    std::string Name;
    bool Block;  // a block collection below it: lines deeper, or its dashes
  };
  std::vector<Key> keys;
  // The columns of keys whose sequence has its dashes in the key's own
  // column, while the last content line was an item of it.
  std::set<int> compact;
  auto section = [&](int col, bool withKeyAtCol) {
    std::string s;
    for (const Key& k : keys) {
      if (k.Block && (k.Col < col || (k.Col == col && withKeyAtCol))) s += k.Name + "/";
    }
    return s;
  };
  // The next line with content from the position from on: its column (-1
  // at the end) and whether it is a sequence item.
  auto nextContent = [&](size_t from) -> std::pair<int, bool> {
    while (from < text.size()) {
      size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + from, end - from);
      from = end + 1;
      size_t first = line.find_first_not_of(' ');
      if (first == std::string::npos || line[first] == '#') continue;
      return {static_cast<int>(first),
              line[first] == '-' && (first + 1 == line.size() || line[first + 1] == ' ')};
    }
    return {-1, false};
  };
  auto keyAt = [&](int col) {
    return std::any_of(keys.begin(), keys.end(), [&](const Key& k) { return k.Col == col; });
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
      // Between two lines of a block it is inside that block, whatever its
      // column.
      auto [nextCol, nextItem] = nextContent(pos);
      SectionedComment cm{line.substr(first), {section(std::max(col, nextCol), false)}};
      if (keyAt(col) && nextItem && nextCol == col) {
        cm.Sections = {section(col, true)};
      } else if (keyAt(col) && compact.count(col) != 0) {
        cm.Sections.push_back(section(col, true));
      }
      out.push_back(std::move(cm));
      continue;
    }
    // A content line: its key (after any dashes), then a comment at its end.
    size_t k = first;
    while (quote == 0 && k < line.size() && line[k] == '-' &&
           (k + 1 == line.size() || line[k + 1] == ' ')) {
      k = line.find_first_not_of(' ', k + 1);
      if (k == std::string::npos) k = line.size();
    }
    int keyCol = static_cast<int>(k);
    if (k != first && !keys.empty() && keys.back().Col == col) compact.insert(col);
    std::string key;
    bool sawColon = false;
    bool flowValue = false;  // the key's value is a flow collection on its line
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
        size_t v = line.find_first_not_of(' ', i + 1);
        flowValue = v != std::string::npos && (line[v] == '[' || line[v] == '{');
      }
    }
    if (k == first) compact.erase(col);
    compact.erase(compact.upper_bound(col), compact.end());
    while (!keys.empty() && keys.back().Col >= keyCol) keys.pop_back();
    if (!key.empty() && key.front() != '{' && key.front() != '[') {
      // A flow collection's further lines are no block of the key.
      auto [nextCol, nextItem] = nextContent(pos);
      keys.push_back(
          {keyCol, key, !flowValue && (nextCol > keyCol || (nextCol == keyCol && nextItem))});
    }
    std::string rest = line.substr(0, i);
    size_t bar = rest.find_last_not_of(' ');
    if (bar != std::string::npos &&
        (rest[bar] == '|' || rest[bar] == '>' ||
         (bar > 0 && (rest[bar - 1] == '|' || rest[bar - 1] == '>') &&
          std::string("+-0123456789").find(rest[bar]) != std::string::npos))) {
      blockIndent = col;
      if (!keys.empty() && keys.back().Col == keyCol && sawColon) blockIndent = keyCol;
    }
    if (i < line.size()) out.push_back({line.substr(i), {section(keyCol + 1, false)}});
  }
  return out;
}

// The comments of the text before that the text after lacks in their
// sections ("section|comment").
std::vector<std::string> movedComments(const std::string& before, const std::string& after) {
  std::vector<SectionedComment> was = commentSections(before);
  std::vector<SectionedComment> is = commentSections(after);
  std::vector<bool> used(is.size(), false);
  auto common = [](const SectionedComment& a, const SectionedComment& b) {
    for (const auto& s : a.Sections) {
      if (std::find(b.Sections.begin(), b.Sections.end(), s) != b.Sections.end()) return true;
    }
    return false;
  };
  // Comments with one section take their match first, so one that could be
  // in either of two takes what is left.
  std::stable_sort(was.begin(), was.end(), [](const auto& a, const auto& b) {
    return a.Sections.size() < b.Sections.size();
  });
  std::vector<std::string> out;
  for (const auto& cm : was) {
    size_t best = is.size();
    for (size_t j = 0; j < is.size(); ++j) {
      if (used[j] || is[j].Text != cm.Text || !common(cm, is[j])) continue;
      if (best == is.size() || is[j].Sections.size() < is[best].Sections.size()) best = j;
    }
    if (best == is.size()) {
      out.push_back(cm.Sections.front() + "|" + cm.Text);
    } else {
      used[best] = true;
    }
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
  MergePair Pair;
  Result<ConfigMerge> Project = fail(Error("not run"));
  nlohmann::json V3;
};

std::vector<Compared> runAll(const std::vector<MergePair>& pairs) {
  std::vector<Compared> out;
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& p : pairs) {
    Compared c{p, mergeConfigText(p.Template, p.Server), {}};
    nlohmann::json j = {{"template", p.Template}, {"server", p.Server}, {"project", nullptr}};
    if (c.Project && c.Project->Verdict == ConfigMerge::Outcome::Updated) {
      j["project"] = c.Project->Text;
    }
    cases.push_back(std::move(j));
    out.push_back(std::move(c));
  }
  test::TempDir dir("yamldiff");
  test::writeTextFile(dir.file("cases.json"), cases.dump());
  test::ToolOptions opts;
  opts.Program = UPCLOUD_V3MERGE;
  test::ToolResult r = test::runTool({dir.file("cases.json")}, opts);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  auto results = nlohmann::json::parse(r.Out, nullptr, false);
  EXPECT_TRUE(results.is_array() && results.size() == out.size()) << r.Out.substr(0, 500);
  if (!results.is_array() || results.size() != out.size()) return {};
  for (size_t i = 0; i < out.size(); ++i) out[i].V3 = results[i];
  return out;
}

std::string show(const Compared& c) {
  std::string s = "--- template ---\n" + c.Pair.Template + "--- server ---\n" + c.Pair.Server;
  s += "--- yaml.v3 (" + c.V3["outcome"].get<std::string>() + ") ---\n" +
       c.V3["text"].get<std::string>() + c.V3.value("error", std::string());
  s += "\n--- project (" + outcomeName(c.Project) + ") ---\n" +
       (c.Project ? c.Project->Text : c.Project.error().message()) + "\n--- end ---";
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
  // YAMLDIFF_SHOW=<pair name> (or "all") prints the pair's texts, and the
  // comments the section check finds moved.
  const char* shown = std::getenv("YAMLDIFF_SHOW");
  std::vector<std::string> nullInFlow;
  for (const Compared& c : all) {
    const std::string& name = c.Pair.Name;
    bool showPair = shown != nullptr && (shown == name || std::string_view(shown) == "all");
    if (showPair) std::cout << "=== " << name << "\n" << show(c) << "\n";
    std::string v3Outcome = c.V3["outcome"];
    if (const char* why = reasonIn(kOutcomes, name)) {
      EXPECT_NE(outcomeName(c.Project), v3Outcome) << name << " is listed: " << why;
      seenKnown.insert(name);
      continue;
    }
    EXPECT_EQ(outcomeName(c.Project), v3Outcome) << name << "\n" << show(c);
    if (v3Outcome != "added" || !c.Project || c.Project->Verdict != ConfigMerge::Outcome::Updated) {
      continue;
    }
    ++added;
    const std::string& text = c.Project->Text;
    std::string merged = c.V3["merged"];
    // The project's text reads back as the merged data, whatever yaml.v3's
    // own text does.
    EXPECT_EQ(c.V3["projectback"].get<std::string>(), merged) << name << "\n" << show(c);
    const char* fault = reasonIn(kYamlV3Faults, name);
    // yaml.v3 writes an empty value (a null) inside a flow collection as
    // '', an empty string; the project writes "~".
    const std::string& v3Text = c.V3["text"].get_ref<const std::string&>();
    if (fault == nullptr && v3Text != text && replaceAll(v3Text, "''", "~") == text) {
      fault = kNullInFlow;
      nullInFlow.push_back(name);
    }
    if (fault != nullptr) {
      if (fault != kNullInFlow) seenKnown.insert(name);
      EXPECT_NE(c.V3["v3back"].get<std::string>(), merged) << name << " is listed: " << fault;
    } else {
      EXPECT_EQ(c.V3["v3back"].get<std::string>(), merged)
          << name << ": yaml.v3 does not read its own text back\n"
          << show(c);
    }
    // Every comment of the server's file, in its section.
    std::vector<std::string> moves = movedComments(c.Pair.Server, text);
    if (showPair) {
      for (const auto& cm : moves) std::cout << "moved: " << cm << "\n";
    }
    for (const auto& cm : moves) {
      ADD_FAILURE() << name << ": comment " << cm << " lost or moved\n" << show(c);
    }
    bool same = text == c.V3["text"].get<std::string>();
    if (same) ++identical;
    if (fault != nullptr) continue;
    if (const char* why = reasonIn(kYamlV3Comments, name)) {
      seenKnown.insert(name);
      EXPECT_FALSE(movedComments(c.Pair.Server, v3Text).empty()) << name << " is listed: " << why;
    } else if (const char* layout = reasonIn(kLayout, name)) {
      seenKnown.insert(name);
      EXPECT_FALSE(same) << name << " is listed: " << layout;
    } else {
      EXPECT_TRUE(same) << name << ": the layout differs from yaml.v3's\n" << show(c);
    }
  }
  // Every listed pair is still there and still differs.
  for (const auto* list : {&kYamlV3Faults, &kOutcomes, &kLayout, &kYamlV3Comments}) {
    for (const Known& k : *list) EXPECT_EQ(seenKnown.count(k.Name), 1u) << k.Name;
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
