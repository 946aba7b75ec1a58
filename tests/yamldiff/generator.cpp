/*
 * Makes pairs of YAML texts from a seed: a template, and a server's copy that has drifted away
 * from it. A random tree is built and written plainly as the template; a copy of the tree is then
 * aged and written with comments, blank lines and an indentation of its own. Writing is recursive:
 * block handles mappings, items handles sequences, and after decides what follows a key or dash.
 * One random stream feeds all choices, so equal seeds give equal pairs, and adding, removing or
 * reordering a draw changes what comes later.
 */
#include "yamldiff/generator.h"

#include <utility>

namespace upcloud::test {

namespace {

// splitmix64: small, fast, and the same everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // The state moves on by a fixed odd step and the result is mixed from it, so any seed works, 0
  // included. Overflow is intended: unsigned arithmetic wraps.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A number in [0, n).
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // True with the given chance in percent.
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  // N comes from the array itself, so a list can grow without a change here, though that alters
  // what a given seed produces.
  template <typename T, size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }

 private:
  uint64_t state_;
};

// Shape decides which of the fields below counts; the others are ignored when the node is written.
struct Node {
  enum Kind { Map, Seq, Scalar, Flow, Literal } Shape = Scalar;
  // A scalar or flow collection as written; a literal scalar's lines.
  std::string Text;
  std::vector<std::string> Lines;
  // A vector, because the order of the entries is the order in the text.
  std::vector<std::pair<std::string, Node>> Entries;
  std::vector<Node> Items;
};

// What the operator added around one entry of the server's file.
struct Dressing {
  // Each inner vector is a run of adjacent lines; a blank line goes between two runs.
  std::vector<std::vector<std::string>> Head;  // comment blocks above it
  bool BlankBefore = false;
  std::string Line;  // comment at the end of its (first) line
};

constexpr const char* kKeys[] = {"addr",   "port",     "log_level", "server", "storage",
                                 "url",    "name",     "tiers",     "quota",  "enabled",
                                 "path",   "timeout",  "mode",      "hosts",  "region",
                                 "secret", "base_url", "relays",    "gc",     "admin"};
// These are copied into the text as they stand, quotes and escapes included, so each must be valid
// YAML on one line after "key: ".
constexpr const char* kScalars[] = {"1",
                                    "8080",
                                    "true",
                                    "false",
                                    "info",
                                    ":5000",
                                    "\":6000\"",
                                    "'single'",
                                    "\"\"",
                                    "''",
                                    "~",
                                    "null",
                                    "5m0s",
                                    "0.1",
                                    "\"0.1\"",
                                    "-1",
                                    "a b c",
                                    "Uusimaa, Finland",
                                    "did:web:registry.example.com",
                                    "https://registry.example.com/x?y=1",
                                    "\"with # hash\"",
                                    "'it''s'",
                                    "\"tab\\tand\\u00e9\"",
                                    "Järvenpää",
                                    "\"{{.HoldDomain}}\"",
                                    "/var/lib/quillon",
                                    "x:y",
                                    "\"a: b\"",
                                    "'- dash'",
                                    "yes",
                                    "0o17",
                                    "1e3",
                                    "2024-01-02"};
constexpr const char* kFlows[] = {"{}",
                                  "[]",
                                  "[a, b]",
                                  "{a: 1, b: x}",
                                  "[1, \"two\", 'three']",
                                  "{addr: \":6000\"}",
                                  "[{name: a}, {name: b}]",
                                  "{x: [1, 2]}"};
// Some of these look like entries or list items, or hold a second '#', yet they must remain
// comments.
constexpr const char* kComments[] = {"# note",
                                     "# old: 5",
                                     "#tight",
                                     "# - commented item",
                                     "# url: https://x.example.com/#frag",
                                     "# set by the operator, do not change",
                                     "# TODO: raise after the migration",
                                     "#"};

class Generator {
 public:
  explicit Generator(uint64_t seed) : r_(seed) {}

  MergePair pair(const std::string& name) {
    Node full = mapping(0);
    MergePair p;
    p.Name = name;
    // Writing the template makes no random draws: each draw on that path is skipped when comments
    // are off.
    p.Template = render(full, false);
    Node older = full;
    age(older, 0);
    // pick returns a reference into a temporary array here, so the number has to be copied within
    // this statement.
    step_ = static_cast<int>(r_.pick<int, 3>({2, 3, 4}));
    compact_ = r_.chance(50);
    p.Server = render(older, true);
    return p;
  }

 private:
  Node scalar() {
    Node n;
    n.Shape = Node::Scalar;
    if (r_.chance(8)) {
      // An empty text is written as a bare "key:", which YAML reads as null.
      n.Text = "";
    } else {
      n.Text = r_.pick(kScalars);
    }
    return n;
  }

  Node value(int depth) {
    // One roll is compared with rising bounds. Below depth 3 that gives 30% mappings, 12%
    // sequences, 8% flow, 4% literals and 46% scalars. At depth 3 the first two are skipped and
    // their share falls to flow, which then gets 50%; this is what ends the recursion.
    size_t roll = r_.below(100);
    if (depth < 3 && roll < 30) return mapping(depth + 1);
    if (depth < 3 && roll < 42) return sequence(depth + 1);
    if (roll < 50) {
      Node n;
      n.Shape = Node::Flow;
      n.Text = r_.pick(kFlows);
      return n;
    }
    if (roll < 54) {
      Node n;
      n.Shape = Node::Literal;
      n.Lines = {"first line", "second: line # not a comment"};
      // The blank line ends the literal unless "last" is drawn too, and then it lies in the
      // middle.
      if (r_.chance(30)) n.Lines.push_back("");
      if (r_.chance(50)) n.Lines.push_back("last");
      return n;
    }
    return scalar();
  }

  Node mapping(int depth) {
    Node n;
    n.Shape = Node::Map;
    size_t count = 1 + r_.below(depth == 0 ? 6 : 4);
    for (size_t i = 0; i < count; ++i) {
      std::string key = r_.pick(kKeys);
      bool dup = false;
      for (const auto& e : n.Entries) dup = dup || e.first == key;
      // A repeated key is dropped without drawing a value, so a mapping may have fewer entries
      // than count. The first is always kept, so it is never empty.
      if (dup) continue;
      n.Entries.emplace_back(key, value(depth));
    }
    return n;
  }

  Node sequence(int depth) {
    Node n;
    n.Shape = Node::Seq;
    size_t count = 1 + r_.below(3);
    for (size_t i = 0; i < count; ++i) {
      // Items are mappings or scalars, never sequences directly inside a sequence.
      if (depth < 3 && r_.chance(30)) {
        n.Items.push_back(mapping(depth + 1));
      } else {
        n.Items.push_back(scalar());
      }
    }
    return n;
  }

  // The server's older copy: keys missing, values edited, keys of its own,
  // a mapping written in flow.
  void age(Node& n, int depth) {
    // Sequences are not entered, so mappings inside list items stay as the template has them.
    if (n.Shape != Node::Map) return;
    std::vector<std::pair<std::string, Node>> kept;
    for (auto& e : n.Entries) {
      if (r_.chance(20)) continue;
      // The new scalar may replace a whole mapping or sequence; the call to age that follows then
      // does nothing.
      if (r_.chance(10)) e.second = scalar();
      age(e.second, depth + 1);
      if (e.second.Shape == Node::Map && r_.chance(10)) {
        e.second.Shape = Node::Flow;
        e.second.Text = r_.chance(50) ? "{}" : "{addr: \":6000\"}";
        e.second.Entries.clear();
      }
      kept.push_back(std::move(e));
    }
    // This key is not in kKeys, so it can't clash with one from the template.
    if (r_.chance(25)) kept.emplace_back("local_only", scalar());
    // Keeps the mapping from becoming empty when every entry was dropped; block would write
    // nothing for it.
    if (kept.empty()) kept.emplace_back("name", scalar());
    n.Entries = std::move(kept);
  }

  Dressing dressing(bool comments) {
    Dressing d;
    if (!comments) return d;
    d.BlankBefore = r_.chance(15);
    if (r_.chance(25)) {
      size_t blocks = r_.chance(20) ? 2 : 1;
      for (size_t b = 0; b < blocks; ++b) {
        std::vector<std::string> block;
        size_t lines = 1 + r_.below(2);
        for (size_t l = 0; l < lines; ++l) block.push_back(r_.pick(kComments));
        d.Head.push_back(std::move(block));
      }
    }
    if (r_.chance(20)) d.Line = r_.pick(kComments);
    return d;
  }

  void headLines(std::string& out, const Dressing& d, int col) {
    // No blank line at the very start of the file. Between blocks there is one, but none after the
    // last, so that block touches its entry.
    if (d.BlankBefore && !out.empty()) out += '\n';
    for (size_t b = 0; b < d.Head.size(); ++b) {
      if (b > 0) out += '\n';
      for (const auto& l : d.Head[b]) out += std::string(static_cast<size_t>(col), ' ') + l + '\n';
    }
  }

  // Comment lines after the last entry of a block collection, at its
  // column.
  void footLines(std::string& out, bool comments, int col) {
    // With comments off this returns before the draw, which keeps the template free of random
    // choices.
    if (!comments || !r_.chance(15)) return;
    out += std::string(static_cast<size_t>(col), ' ') + r_.pick(kComments) + '\n';
  }

  // The blank before the comment is needed: in YAML a '#' directly after a plain value belongs to
  // the value. "1" and "#tight" give "1 #tight".
  static std::string withComment(const std::string& text, const std::string& comment) {
    if (comment.empty()) return text + '\n';
    return text + " " + comment + '\n';
  }

  // Writes value v after "key:" or "-" (already in out, no blank after it);
  // col is the column of that key or dash.
  void after(std::string& out, const Node& v, int col, bool inItem, const Dressing& d,
             bool comments) {
    // The flag also tells which side is being written: the template is always indented by 4, the
    // server's copy by its own step.
    int step = comments ? step_ : 4;
    switch (v.Shape) {
      case Node::Scalar:
        out += withComment(v.Text.empty() ? "" : " " + v.Text, d.Line);
        return;
      case Node::Flow:
        out += withComment(" " + v.Text, d.Line);
        return;
      case Node::Literal: {
        out += withComment(" |", d.Line);
        for (const auto& l : v.Lines) {
          // Blank lines get no indentation. The first line is never blank, so it sets the
          // literal's indentation.
          if (!l.empty()) out += std::string(static_cast<size_t>(col + step), ' ') + l;
          out += '\n';
        }
        return;
      }
      case Node::Map:
        out += withComment("", d.Line);
        block(out, v, col + step, comments);
        return;
      case Node::Seq: {
        out += withComment("", d.Line);
        int dash = col + step;
        // YAML lets the dashes stand in the column of their key. For a key at column 4 and a step
        // of 2, they go to column 4 when compact and 6 otherwise. Keys written directly in a list
        // item don't use the compact form.
        if (comments && compact_ && !inItem) dash = col;
        if (!comments) dash = col + 4;
        items(out, v, dash, comments);
        return;
      }
    }
  }

  void block(std::string& out, const Node& m, int col, bool comments) {
    for (const auto& [key, v] : m.Entries) {
      Dressing d = dressing(comments);
      headLines(out, d, col);
      out += std::string(static_cast<size_t>(col), ' ') + key + ":";
      after(out, v, col, false, d, comments);
    }
    footLines(out, comments, col);
  }

  void items(std::string& out, const Node& s, int dash, bool comments) {
    for (const auto& item : s.Items) {
      Dressing d = dressing(comments);
      headLines(out, d, dash);
      out += std::string(static_cast<size_t>(dash), ' ') + "-";
      if (item.Shape == Node::Map && !item.Entries.empty()) {
        // The first entry on the dash's line, the others aligned with it.
        Node rest = item;
        // Works on a copy, as the item is const. The remaining keys go at dash + 2, just past "-
        // ", so with the dash at column 4 every key of the item starts at 6.
        rest.Entries.erase(rest.Entries.begin());
        out += " " + item.Entries.front().first + ":";
        after(out, item.Entries.front().second, dash + 2, true, d, comments);
        // The item's dressing was used on its first line; its other keys get none, though blocks
        // nested below them draw their own.
        Dressing none;
        for (const auto& [key, v] : rest.Entries) {
          out += std::string(static_cast<size_t>(dash + 2), ' ') + key + ":";
          after(out, v, dash + 2, true, none, comments);
        }
        continue;
      }
      if (item.Shape == Node::Scalar && item.Text.empty()) {
        out += withComment("", d.Line);
        continue;
      }
      after(out, item, dash, true, d, comments);
    }
    footLines(out, comments, dash);
  }

  std::string render(const Node& root, bool comments) {
    std::string out;
    // The blank line sets this comment apart from the first entry.
    if (comments && r_.chance(20)) out += std::string(r_.pick(kComments)) + "\n\n";
    block(out, root, 0, comments);
    if (comments && r_.chance(15)) out += "\n# end of file\n";
    return out;
  }

  Random r_;
  int step_ = 4;
  bool compact_ = false;
};

}  // namespace

std::vector<MergePair> generateMergePairs(uint64_t seed, int count) {
  Generator g(seed);
  std::vector<MergePair> out;
  // One generator serves all pairs, so a larger count only adds pairs at the end: the first three
  // of five equal those of a run of three.
  for (int i = 0; i < count; ++i) out.push_back(g.pair("generated-" + std::to_string(i)));
  return out;
}

// Generated templates end in a line end, so the separator stands on a line of its own.
std::string fuzzInput(const MergePair& p) { return p.Template + "%%\n" + p.Server; }

}  // namespace upcloud::test
