// libFuzzer target for the configuration merge: parse -> merge -> emit ->
// parse. Whatever parses must come back from the emitter as text that parses
// again into the same tree (with the styles the emitter is documented to
// choose), and emitting that tree again must give the same bytes.
//
// An input holding the line "%%" is split there into a template (before) and
// a server's file (after); any other input is the server's file, merged with
// a small built-in template.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "yamltree/emit.h"
#include "yamltree/merge.h"
#include "yamltree/node.h"

using namespace upcloud;

namespace {

constexpr std::string_view kTemplate = R"(version: "0.1"
log_level: info
log_shipper:
    backend: ""
    batch_size: 100
server:
    addr: :5000
    base_url: "https://registry.example.com"
    registry_domains:
      - "cr.example.com"
quota:
    tiers:
        - name: sprout
          quota: 5GB
)";

const char* kindName(YamlKind k) {
  static const char* names[] = {"document", "mapping", "sequence", "scalar", "alias"};
  return names[static_cast<int>(k)];
}

bool complexKey(const YamlNode& k) {
  return k.isMapping() || k.isSequence() || k.Style == YamlStyle::Literal ||
         k.Style == YamlStyle::Folded;
}

// An empty text when b is what parsing the emitted text of a must give;
// otherwise where and how they differ. Comments are compared apart
// (sameComments): a comment may come back attached to a neighbour, as it
// does with yaml.v3.

std::string compare(const YamlNode& a, const YamlNode& b, YamlContext ctx, const std::string& path,
                    bool comments = true) {
  auto differs = [&](const std::string& what) { return path + ": " + what; };
  if (a.Kind != b.Kind) {
    return differs(std::string("kind ") + kindName(a.Kind) + " became " + kindName(b.Kind));
  }
  if (!a.isDocument() && !a.isAlias()) {
    YamlStyle want = emittedStyle(a, ctx);
    if (b.Style != want) {
      return differs("style " + std::to_string(static_cast<int>(want)) + " became " +
                     std::to_string(static_cast<int>(b.Style)));
    }
  }
  if (a.Tag != b.Tag) return differs("tag " + a.Tag + " became " + b.Tag);
  if (a.Anchor != b.Anchor) return differs("anchor " + a.Anchor + " became " + b.Anchor);
  // A bare null item of a flow sequence is written "~".
  bool tilde = ctx == YamlContext::Flow && a.isScalar() && a.Value.empty() && b.Value == "~";
  if (a.Value != b.Value && !tilde) {
    return differs("value <" + a.Value + "> became <" + b.Value + ">");
  }
  (void)comments;
  bool flowHere = ctx == YamlContext::Flow ||
                  ((a.isMapping() || a.isSequence()) && emittedStyle(a, ctx) == YamlStyle::Flow);
  // A document whose root is a bare null ("---" alone) has no text without a
  // document marker; it comes back as a document without a root.
  if (a.isDocument() && b.Children.empty() && a.Children.size() == 1) {
    const YamlNode& r = a.Children.front();
    if (r.isScalar() && r.Style == YamlStyle::Plain && r.Value.empty() && r.Tag.empty() &&
        r.Anchor.empty() && r.HeadComment.empty() && r.LineComment.empty()) {
      return {};
    }
  }
  if (a.Children.size() != b.Children.size()) {
    return differs(std::to_string(a.Children.size()) + " children became " +
                   std::to_string(b.Children.size()));
  }
  YamlContext inner = a.isDocument() ? YamlContext::Root
                      : flowHere     ? YamlContext::Flow
                                     : YamlContext::Block;
  for (size_t i = 0; i < a.Children.size(); ++i) {
    bool keep = comments && !(a.isMapping() && complexKey(a.Children[i - i % 2]));
    std::string d =
        compare(a.Children[i], b.Children[i], inner, path + "/" + std::to_string(i), keep);
    if (!d.empty()) return d;
  }
  return {};
}

// Every comment line held by the tree.
void commentLines(const YamlNode& n, std::multiset<std::string>& out) {
  for (const std::string* c : {&n.HeadComment, &n.LineComment, &n.FootComment}) {
    size_t start = 0;
    while (start < c->size()) {
      size_t end = c->find('\n', start);
      if (end == std::string::npos) end = c->size();
      if (end > start) out.insert(c->substr(start, end - start));
      start = end + 1;
    }
  }
  for (const auto& child : n.Children) commentLines(child, out);
}

// Whether the text of n cannot hold n's comments: a document without a root
// is the empty text. (The parser itself moves the comments of complex keys
// after their entry, where a text keeps them.)
bool hasUnkeptComments(const YamlNode& n) { return n.isDocument() && n.Children.empty(); }

bool keepsBreaks(const YamlNode& n) {
  if ((n.Style == YamlStyle::Literal || n.Style == YamlStyle::Folded) &&
      (n.Value.ends_with("\n\n") || n.Value == "\n")) {
    return true;
  }
  for (const auto& c : n.Children) {
    if (keepsBreaks(c)) return true;
  }
  return false;
}

[[noreturn]] void failWith(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "%s\n--- emitted text ---\n%s--- end ---\n", what.c_str(), text.c_str());
  std::abort();
}

// Emits t, parses the text back and checks the round trip.
void roundTrip(const YamlNode& t) {
  auto text = emitYAML(t);
  if (!text) {
    // The one tree from a parse that the emitter refuses (see emitYAML).
    if (text.error().message().find("complex key") != std::string::npos) return;
    failWith("emit failed: " + text.error().message(), "");
  }
  // One line break at the end; more only as the final empty lines of a
  // block scalar that keeps them ("|+").
  if (!text->empty() && (text->back() != '\n' || (text->ends_with("\n\n") && !keepsBreaks(t)))) {
    failWith("the text does not end with exactly one line break", *text);
  }
  auto back = parseYAML(*text);
  if (!back) failWith("emitted text does not parse: " + back.error().message(), *text);
  std::string d = compare(t, *back, YamlContext::Root, "");
  if (!d.empty()) failWith("tree changed: " + d, *text);
  // Every comment the text can hold comes back.
  if (!hasUnkeptComments(t)) {
    std::multiset<std::string> before;
    std::multiset<std::string> after;
    commentLines(t, before);
    commentLines(*back, after);
    if (before != after) failWith("comments changed", *text);
  }
  // The emitted text settles: parsed and emitted again twice, it stays.
  // (The first round may move a comment to a neighbour, as yaml.v3 does.)
  auto again = emitYAML(*back);
  if (!again) failWith("emitting the parsed text failed: " + again.error().message(), *text);
  bool comments = false;
  {
    std::multiset<std::string> lines;
    commentLines(t, lines);
    comments = !lines.empty();
  }
  if (!comments && *again != *text) failWith("emitting the parsed text again differs", *text);
  // A head comment holding a blank line, written right below an entry,
  // reads back as that entry's foot (yaml.v3 reads it so too); each round
  // moves such a comment at most one level, so a few rounds settle it.
  std::string current = *again;
  for (int round = 0;; ++round) {
    auto back2 = parseYAML(current);
    auto again2 = back2 ? emitYAML(*back2) : Result<std::string>(std::string());
    if (!back2 || !again2) failWith("the emitted text does not come back", current);
    if (*again2 == current) break;
    if (round == 4) failWith("emitting the parsed text again differs", current);
    current = *again2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view tmpl = kTemplate;
  std::string_view remote = in;
  if (size_t sep = in.find("\n%%\n"); sep != std::string_view::npos) {
    tmpl = in.substr(0, sep + 1);
    remote = in.substr(sep + 4);
  }

  auto existing = parseYAML(remote);
  if (!existing) return 0;
  roundTrip(*existing);

  auto base = parseYAML(tmpl);
  if (!base) return 0;
  const YamlNode* b = unwrapDocNode(*base);
  YamlNode* e = unwrapDocNode(*existing);
  if (b == nullptr || e == nullptr || !mergeYAMLNodes(*b, *e)) return 0;
  // Keys added from the template may carry aliases of the template's own
  // anchors, which the merged text cannot hold; the emitter refuses those.
  auto text = emitYAML(*existing);
  if (!text) {
    if (!text.error().is(ErrorKind::Invalid)) std::abort();
    return 0;
  }
  roundTrip(*existing);

  // The text-level merge agrees with the node-level one.
  auto merged = mergeConfigText(tmpl, remote);
  if (!merged || merged->Verdict != ConfigMerge::Outcome::Updated || merged->Text != *text) {
    failWith("mergeConfigText disagrees", *text);
  }
  return 0;
}
