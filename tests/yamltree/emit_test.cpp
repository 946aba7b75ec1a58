// The YAML tree: parsing keeps what a rewrite needs, and the emitter writes
// the fixed layout.
#include "yamltree/emit.h"

#include <gtest/gtest.h>

#include <string>

#include "core/naming.h"
#include "render/render.h"
#include "render/templates.h"
#include "yamltree/node.h"

namespace upcloud {
namespace {

// Sends YAML text through parseYAML into a tree of YamlNode and back through emitYAML, and
// compares the text or the tree with literal expectations. The layout tests go the whole way
// through reemit, the parse tests look at the nodes, and a few trees are built by hand where no
// text would give them. Nodes hold a mapping's children as key, value, key, value, below a
// document node with at most one root. No state is shared between the tests, and the refusal tests
// pin the exact messages.
std::string reemit(const std::string& in) {
  auto tree = parseYAML(in);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string. The explicit checks below therefore end the function: a failed
  // step is recorded here and the caller gets an empty string, which then fails its comparison
  // too.
  EXPECT_TRUE(tree) << in << "\n" << tree.error().message();
  if (!tree) return {};
  auto out = emitYAML(*tree);
  EXPECT_TRUE(out) << in << "\n" << out.error().message();
  return out ? *out : std::string();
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
  // Built from HoldDomain, so it has to come after the line that sets it; the other way round it
  // would be the bare prefix.
  v.HoldDid = "did:web:" + v.HoldDomain;
  v.BasePath = "/var/lib/quillon";
  v.ScannerSecret = std::string(64, 'a');
  return v;
}

// Replaces every occurrence of from in s by to.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty: it would match at every position
  // and the loop would not end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Every rendered configuration comes back byte for byte, apart from the two
// layout changes the emitter's fixed layout makes.
TEST(YamlEmit, RenderedTemplatesComeBackInTheEmitterLayout) {
  // Default values and filled ones are both rendered, since both results have to survive the round
  // trip.
  for (const ConfigValues& vals : {ConfigValues{}, sampleValues()}) {
    struct {
      const char* Name;
      std::string_view Tmpl;
    } rows[] = {{"appview", appviewConfigTmpl},
                {"hold", holdConfigTmpl},
                {"scanner", scannerConfigTmpl},
                {"labeler", labelerConfigTmpl}};
    for (const auto& r : rows) {
      auto rendered = renderConfig(r.Tmpl, vals);
      // Guards the dereference below; a failure here leaves the whole test, including the
      // remaining templates.
      ASSERT_TRUE(rendered) << rendered.error().message();
      // The expectation starts as the rendered text itself and is changed only where the layout is
      // known to differ, so any other difference fails.
      std::string want = *rendered;
      if (std::string(r.Name) == "appview") {
        // server.registry_domains: dashes from 6 to 8 blanks.
        want = replaceAll(want, "\n      - \"", "\n        - \"");
      }
      if (std::string(r.Name) == "hold") {
        // The rendered text ends with an empty line, which the emitter drops. The assertion makes
        // sure that the character taken off next is that empty line's break and not the one ending
        // the last line of content.
        ASSERT_TRUE(want.ends_with("\n\n"));
        want.pop_back();
      }
      EXPECT_EQ(reemit(*rendered), want) << r.Name;
    }
  }
}

// Indentation in the output follows from the depth in the tree, not from the input's columns: in
// the first row c stands in column 3 below two keys and comes out in column 8. Entries of a
// sequence item line up two columns after its dash instead. Rows with equal input and output pin
// what a rewrite must leave alone, such as quoting, tags, anchors and the way an empty value is
// written.
TEST(YamlEmit, Layout) {
  struct {
    const char* What;
    std::string In, Want;
  } rows[] = {
      {"nested mappings, four per level", "a:\n  b:\n   c: 1\n  d: 2\ne: 3\n",
       "a:\n    b:\n        c: 1\n    d: 2\ne: 3\n"},
      {"sequence four deeper than its key", "k:\n- a\n- b\n", "k:\n    - a\n    - b\n"},
      {"mapping items: further keys two after the dash", "k:\n  - name: x\n    quota: 5GB\n",
       "k:\n    - name: x\n      quota: 5GB\n"},
      {"nested sequences", "- - a\n  - b\n- c\n", "- - a\n  - b\n- c\n"},
      {"mapping below a mapping item, back on the four-column grid", "- a:\n    b: 1\n  c: 2\n",
       "- a:\n    b: 1\n  c: 2\n"},
      {"no document markers", "%YAML 1.2\n---\na: 1\n...\n", "a: 1\n"},
      {"one line break at the end", "a: 1", "a: 1\n"},
      {"trailing empty lines dropped", "a: 1\n\n\n", "a: 1\n"},
      {"root sequence", "- a\n- b: c\n", "- a\n- b: c\n"},
      {"root scalar", "hello\n", "hello\n"},
      {"empty values", "a:\nb: ~\nc: \"\"\nd: ''\n", "a:\nb: ~\nc: \"\"\nd: ''\n"},
      {"flow collections stay flow", "a: {x: 1, y: [2, 3]}\nb: []\nc: {}\n",
       "a: {x: 1, y: [2, 3]}\nb: []\nc: {}\n"},
      {"plain scalars", "addr: :5000\nurl: https://h/x?y=1#z\nj: Uusimaa, Finland\n",
       "addr: :5000\nurl: https://h/x?y=1#z\nj: Uusimaa, Finland\n"},
      {"single quotes", "a: 'it''s'\n", "a: 'it''s'\n"},
      {"double quotes with escapes", "a: \"q\\\"b\\\\s\\t\\x01\\u00e9\"\n",
       "a: \"q\\\"b\\\\s\\t\\x01é\"\n"},
      {"literal", "a: |\n  line 1\n    more\n\nb: |-\n  x\nc: |+\n  y\n\n",
       "a: |\n    line 1\n      more\nb: |-\n    x\nc: |+\n    y\n\n"},
      {"literal beginning with blanks", "a: |2\n    x\n  y\n", "a: |4\n      x\n    y\n"},
      {"folded", "a: >\n  one\n  two\n\n  three\n", "a: >\n    one two\n\n    three\n"},
      {"tags, anchors, aliases",
       "a: &x !!str 1\nb: *x\nc: !local {k: v}\nd: !<tag:e.com,2024:t> v\n",
       "a: &x !!str 1\nb: *x\nc: !local {k: v}\nd: !<tag:e.com,2024:t> v\n"},
      {"verbatim tags, percent-encoded where libfyaml needs it",
       "a: !<tag:e.com,2024:a%23b> v\nb: !!str%20x v\n",
       "a: !<tag:e.com,2024:a%23b> v\nb: !<tag:yaml.org,2002:str%20x> v\n"},
      {"anchored block mapping", "base: &b\n  x: 1\nother: *b\n",
       "base: &b\n    x: 1\nother: *b\n"},
      {"alias as key", "a: &k key\n*k : v\n", "a: &k key\n*k : v\n"},
      {"complex key", "? - a\n  - b\n: v\n", "? - a\n  - b\n: v\n"},
      {"non-ASCII as is", "name: Järvenpää ☃ 😀\n", "name: Järvenpää ☃ 😀\n"},
      {"head and line comments", "# top\na: 1 # one\n# about b\nb:\n  # inner\n  c: 2\n",
       "# top\na: 1 # one\n# about b\nb:\n    # inner\n    c: 2\n"},
      {"comment on a key whose mapping follows", "b: # note\n  c: 1\n", "b: # note\n    c: 1\n"},
      {"comment above a sequence item", "k:\n  # first\n  - a: 1\n  # second\n  - b\n",
       "k:\n    # first\n    - a: 1\n    # second\n    - b\n"},
      {"comment below a line comment", "k: # c\n    # d\n    x: 1\n",
       "k: # c\n    # d\n    x: 1\n"},
      {"comment lines after a line comment", "mn : # c\n\n    # y\n    b: 1\n",
       "mn: # c\n    # y\n    b: 1\n"},
      {"comments after a key's bare colon head what follows, across a blank line",
       "a:\n# c\n\nb: 1\n", "a:\n# c\nb: 1\n"},
      {"a comment after a compact sequence's last scalar stays in it", "l:\n- x\n# c\n",
       "l:\n    - x\n    # c\n"},
      {"a comment after a compact sequence's last mapping stays at the key's level",
       "l:\n- a: 1\n# c\n", "l:\n    - a: 1\n# c\n"},
      {"comments on both sides of an empty entry keep their sides", "l:\n# a\n-\n# b\n- x\n",
       "l:\n    # a\n    -\n    # b\n    - x\n"},
      {"a comment after an empty entry stays after it", "l:\n  - a\n  -\n  # c\n\n  - b\n",
       "l:\n    - a\n    -\n    # c\n\n    - b\n"},
      {"a comment on a last, empty entry stays in its sequence", "l:\n  - a\n  - # c\nz: 1\n",
       "l:\n    - a\n    -\n    # c\nz: 1\n"},
      {"line comments inside flow collections", "f: {x: 1, # one\n  y: 2}\nl: [a, # a\n  b]\n",
       "f: {x: 1, # one\n    y: 2}\nl: [a, # a\n    b]\n"},
      {"comment lines inside a flow collection head the next entry",
       "s:\n  l: [a,\n     # b next\n     b]\n", "s:\n    l: [a,\n        # b next\n        b]\n"},
      {"flow entries in a sequence item, two after the dash", "- [a, # c\n   b]\n",
       "- [a, # c\n  b]\n"},
      {"nested flow collections", "m: {x: [a, # c\n   b], y: 1}\n",
       "m: {x: [a, # c\n        b], y: 1}\n"},
      {"a closing bracket after a comment goes in the entries' column",
       "s:\n  l: [a, # c\n    ]\n  m: {x: 1,\n    # end\n    }\n",
       "s:\n    l: [a, # c\n        ]\n    m: {x: 1,\n        # end\n        }\n"},
      {"closing brackets where yaml.v3 writes them, further left than YAML 1.2 allows",
       "s:\n    l: [a, # c\n    ]\n    m: {x: 1, # d\n}\nt: [b,\nc]\n",
       "s:\n    l: [a, # c\n        ]\n    m: {x: 1, # d\n        }\nt: [b, c]\n"},
      {"a comment after an opening bracket heads the first entry", "l: [ # c\n  a]\n",
       "l: [\n    # c\n    a]\n"},
      {"a dash alone whose entry is on the next line, beside an empty entry",
       "l:\n-\n  \"x # y\"\n-\n- z\n", "l:\n    - \"x # y\"\n    -\n    - z\n"},
      {"a comment between two levels stays in the outer entry, after the deeper block",
       "h:\n    r: 1\n  # c\nm: 2\n", "h:\n    r: 1\n    # c\nm: 2\n"},
      {"a comment deeper than a compact sequence's dashes stays with its last item",
       "l:\n- x\n  # c\nt: 1\n", "l:\n    - x\n    # c\nt: 1\n"},
      {"a flow mapping item with a foot comment ends with a comma, as yaml.v3 writes it",
       "l:\n- {a: 1}\n# c\n", "l:\n    - {a: 1,}\n    # c\n"},
      {"the document's foot right after a block scalar's kept empty lines", "a: |+\n  x\n\n# c\n",
       "a: |+\n    x\n\n# c\n"},
      {"comments in an empty flow collection", "l: [\n  # c\n  ]\n", "l: [] # c\n"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's description tells which
  // rule broke.
  for (const auto& r : rows) EXPECT_EQ(reemit(r.In), r.Want) << r.What;
}

TEST(YamlEmit, LongScalarsAreNeverFolded) {
  // One scalar without any blank, and below it one of 303 characters (60 times "word " and "end")
  // with 60 blanks at which a writer could break the line.
  std::string long1(300, 'x');
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word ";
  words += "end";
  std::string in = "a: " + long1 + "\nb: \"" + words + "\"\n";
  // The input is already in the emitter's layout, so a single inserted line break would show as a
  // difference.
  EXPECT_EQ(reemit(in), in);
}

TEST(YamlEmit, StyleFallsBackWhereTheTextCannotBeWrittenSo) {
  // A plain scalar of several lines becomes double-quoted; so does a block
  // scalar moved into a flow collection.
  EXPECT_EQ(reemit("a: one\n  two\n\n  three\n"), "a: \"one two\\nthree\"\n");
  // YAML allows no block scalar inside a flow collection, so no text parses to this tree and it is
  // put together by hand. The key keeps the node's default kind and style, which come out as a
  // plain scalar.
  YamlNode flow;
  flow.Kind = YamlKind::Mapping;
  flow.Style = YamlStyle::Flow;
  YamlNode k;
  k.Value = "k";
  YamlNode v;
  v.Style = YamlStyle::Literal;
  v.Value = "x\ny\n";
  flow.Children = {k, v};
  // The emitter takes a bare mapping here, without a document node around it.
  auto out = emitYAML(flow);
  ASSERT_TRUE(out);
  // The line breaks of the literal become escapes, which keeps the value the same on one line.
  EXPECT_EQ(*out, "{k: \"x\\ny\\n\"}\n");
}

TEST(YamlEmit, RefusesTreesWithoutText) {
  YamlNode m;
  m.Kind = YamlKind::Mapping;
  m.Style = YamlStyle::Block;
  YamlNode k;
  k.Value = "k";
  // One child only: a key whose value is absent.
  m.Children = {k};
  auto unpaired = emitYAML(m);
  ASSERT_FALSE(unpaired);
  EXPECT_TRUE(unpaired.error().is(ErrorKind::Invalid));
  EXPECT_EQ(unpaired.error().message(), "a mapping with an unpaired key");

  YamlNode alias;
  alias.Kind = YamlKind::Alias;
  // The name without the star; the message adds it. The tree holds no node with this anchor.
  alias.Value = "nowhere";
  // Replaces the whole child list, so the mapping is paired again and the alias is the one thing
  // left to refuse.
  m.Children = {k, alias};
  auto dangling = emitYAML(m);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "alias *nowhere refers to no anchor before it");

  // libfyaml reads "? - ? a\n    : 1\n: 2" as another tree, so a complex
  // key holding a complex key is not written.
  auto inner = parseYAML("? a\n: 1\n");
  ASSERT_TRUE(inner);
  YamlNode seq;
  seq.Kind = YamlKind::Sequence;
  seq.Style = YamlStyle::Block;
  // The first child of the parsed document is its root, the mapping with key a and value 1. The
  // sequence around it will serve as the outer key.
  seq.Children = {inner->Children[0]};
  seq.Children[0].Children[0] = seq;  // the inner key becomes a sequence too
  YamlNode v;
  v.Value = "2";
  // The sequence is now the key of m, and the mapping inside it has a sequence as its own key: one
  // complex key within another.
  m.Children = {seq, v};
  auto nested = emitYAML(m);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(),
            "a complex mapping key holding another complex key cannot be written");
}

TEST(YamlParse, KeepsStylesTagsAnchorsAndComments) {
  auto t = parseYAML("# head\nk: &a !!str 'v' # line\nf: [x]\nl: |\n  x\n");
  ASSERT_TRUE(t) << t.error().message();
  // The counts are asserted before the children are indexed, as reading past the end would be
  // undefined. Three pairs make six children: keys at 0, 2 and 4, values at 1, 3 and 5.
  ASSERT_EQ(t->Children.size(), 1u);
  const YamlNode& m = t->Children[0];
  ASSERT_TRUE(m.isMapping());
  ASSERT_EQ(m.Children.size(), 6u);
  EXPECT_EQ(m.Children[0].Value, "k");
  // A comment above an entry hangs on the key's node, while the one at the end of the line
  // (checked below) hangs on the value's. Both keep their "#".
  EXPECT_EQ(m.Children[0].HeadComment, "# head");
  const YamlNode& v = m.Children[1];
  EXPECT_EQ(v.Value, "v");
  EXPECT_EQ(v.Style, YamlStyle::SingleQuoted);
  // The tag stays in the short form it was written in, and the anchor comes without its "&".
  EXPECT_EQ(v.Tag, "!!str");
  EXPECT_EQ(v.Anchor, "a");
  EXPECT_EQ(v.LineComment, "# line");
  EXPECT_EQ(m.Children[3].Style, YamlStyle::Flow);
  EXPECT_EQ(m.Children[5].Style, YamlStyle::Literal);
  EXPECT_EQ(m.Children[5].Value, "x\n");
}

// Block scalars are read by libfyaml and checked against a reading of our
// own; valid ones of every shape pass.
TEST(YamlParse, BlockScalars) {
  // The sign after the bar decides the end of the value: without one, text ends in a single line
  // break, even if the input stops right after x; "-" removes it; "+" keeps the empty lines too,
  // so x and one empty line give two breaks. In folded scalars a single break becomes a blank, but
  // breaks beside a more-indented line stay, and its extra blanks with them.
  struct {
    std::string In;
    std::string Want;
  } rows[] = {
      {"k: |\n  x", "x\n"},
      {"k: |\n  x\n\n", "x\n"},
      {"k: |-\n  x\n", "x"},
      {"k: |+\n  x\n\n", "x\n\n"},
      {"k: |+\n  x\n\n  ", "x\n\n"},
      {"k: |\n  x\n   \n  y\n", "x\n \ny\n"},
      {"k: |2\n    x\n  y\n", "  x\ny\n"},
      {"k: | # comment\n  x\n", "x\n"},
      {"k: >\n  a\n  b\n\n  c\n", "a b\nc\n"},
      {"k: >\n  a\n   \n  b\n", "a\n \nb\n"},
      {"k: >\n  a\n    more\n  b\n", "a\n  more\nb\n"},
      {"k: >\n\n  a\n", "\na\n"},
      {"k: >-\n  a\n\n\n", "a"},
      {"- |1\n  x\n", " x\n"},
      {"|\n  root\n", "root\n"},
      {"a:\n    - k: |\n          deep\n      z: 1\n", "deep\n"},
      {"k: |\nz: 1\n", ""},
      {"k: |-\n\nz: 1\n", ""},
      {"k: >+\n\n\n", "\n\n"},
      {"k: | # c", ""},
      // libfyaml itself gives these a NUL byte, or drops a line break and
      // adds bytes from outside the text.
      {"k: |\n", ""},
      {"k: |", ""},
      {"k: |\n    \n", ""},
      {"a:\n    - >\n      ) long\n\n       `  more\n\n\n\n        last+\n",
       ") long\n\n `  more\n\n\n\n  last+\n"},
      {"k: >\n  a\n\n   b\n", "a\n\n b\n"},
  };
  for (const auto& r : rows) {
    auto t = parseYAML(r.In);
    ASSERT_TRUE(t) << r.In << "\n" << t.error().message();
    // The first block scalar in the tree.
    const YamlNode* found = nullptr;
    // A depth-first walk with its own stack, as some rows hold the scalar inside nested
    // collections. The pointers stay valid because the tree is not changed while it is walked.
    std::vector<const YamlNode*> todo{&*t};
    while (!todo.empty() && found == nullptr) {
      const YamlNode* n = todo.back();
      todo.pop_back();
      if (n->Style == YamlStyle::Literal || n->Style == YamlStyle::Folded) found = n;
      // Pushed from last to first, so that the first child is popped next and the nodes come in
      // document order.
      for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) todo.push_back(&*it);
    }
    // Also catches an empty block scalar that was read as a plain empty value: "k: |" has to keep
    // its block style although its value is empty.
    ASSERT_NE(found, nullptr) << r.In;
    EXPECT_EQ(found->Value, r.Want) << r.In;
  }
}

// Single-quoted scalars are read again from the text: libfyaml garbles runs
// of escaped quotes.
TEST(YamlParse, SingleQuoted) {
  // Two quotes inside the scalar stand for one, so the four in 'ab''''cd' give two. Across lines,
  // the blanks around a break are dropped, one break becomes a blank, and of several breaks all
  // but one stay: three breaks between a and b give two. Blanks before the closing quote belong to
  // the value.
  struct {
    std::string In;
    std::string Want;
  } rows[] = {
      {"k: 'it''s'\n", "it's"},
      {"k: 'ab''''cd'\n", "ab''cd"},
      {"k: '''''''a'\n", "'''a"},
      {"k: ''''\n", "'"},
      {"k: ''\n", ""},
      {"k: 'a\n  b\n\n  c'\n", "a b\nc"},
      {"k: 'a  \n\n\n   b  '\n", "a\n\nb  "},
      {"k: '\n  a'\n", " a"},
      {"k: ['x''''y', 'z']\n", "x''y"},
  };
  for (const auto& r : rows) {
    auto t = parseYAML(r.In);
    ASSERT_TRUE(t) << r.In << "\n" << t.error().message();
    const YamlNode* v = &t->Children[0].Children[1];
    // In the last row the scalar is the first entry of a flow sequence.
    if (v->isSequence()) v = &v->Children[0];
    EXPECT_EQ(v->Style, YamlStyle::SingleQuoted) << r.In;
    EXPECT_EQ(v->Value, r.Want) << r.In;
  }
  // The way back as well: the two quotes of the value have to be doubled again.
  EXPECT_EQ(reemit("k: 'ab''''cd'\n"), "k: 'ab''''cd'\n");
}

// Double-quoted scalars are read again from the text as well: libfyaml can
// return bytes from outside the text for some of several lines.
TEST(YamlParse, DoubleQuoted) {
  // The row with \0 passes a length of 9 (1 byte for A, 2 for é, 4 for the emoji, then the tab and
  // the NUL), since a string made from the bare literal would end at the NUL. A backslash at a
  // line's end joins the lines without a blank. In the last row the escaped blank stays, the two
  // after it are dropped, and the break folds to a second blank.
  struct {
    std::string In;
    std::string Want;
  } rows[] = {
      {"k: \"a\\\"b\\\\c\"\n", "a\"b\\c"},
      {"k: \"\\x41\\u00e9\\U0001F600\\t\\0\"\n", std::string("A\xc3\xa9\xf0\x9f\x98\x80\t\0", 9)},
      {"k: \"x\\N\\_\\L\\P\\e\\/\\ \"\n", "x\xc2\x85\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9\x1b/ "},
      {"k: \"a\n  b\n\n  c\"\n", "a b\nc"},
      {"k: \"a\\\n  b\"\n", "ab"},
      {"k: \"a \\\n\n  b\"\n", "a \nb"},
      {"k: \"\\   \n  x\"\n", "  x"},  // libfyaml: "x" and two NUL bytes
  };
  for (const auto& r : rows) {
    auto t = parseYAML(r.In);
    ASSERT_TRUE(t) << r.In << "\n" << t.error().message();
    const YamlNode& v = t->Children[0].Children[1];
    EXPECT_EQ(v.Style, YamlStyle::DoubleQuoted) << r.In;
    EXPECT_EQ(v.Value, r.Want) << r.In;
  }
}

TEST(YamlParse, EmptyTextsGiveADocumentWithoutRoot) {
  for (const char* in : {"", "   \n\n", "# only a comment\n"}) {
    auto t = parseYAML(in);
    // A text without content is no error: it parses to a document node with no children, and that
    // emits as an empty text.
    ASSERT_TRUE(t) << in;
    EXPECT_TRUE(t->isDocument());
    EXPECT_TRUE(t->Children.empty()) << in;
    auto out = emitYAML(*t);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "");
  }
}

TEST(YamlParse, LineEndsOfAnyKindReadAsLineBreaks) {
  // "\r\n" counts as one break, not two, and a lone "\r" in the next case counts as one as well.
  // The output has "\n" alone.
  EXPECT_EQ(reemit("a: 1\r\nb:\r\n  c: 2\r\n"), "a: 1\nb:\n    c: 2\n");
  EXPECT_EQ(reemit("a: 1\rb: 2\r"), "a: 1\nb: 2\n");
}

// Texts that do not parse, and texts libfyaml would misread (garbled or
// truncated values, input after a NUL silently dropped), are refused.
TEST(YamlParse, Refusals) {
  // The expected messages include the position, with lines and columns counted from 1. An unclosed
  // bracket is reported where the text ends, an unknown alias at its name after the star. The NUL
  // row gives its length of 12, because without it the string would stop before the NUL and be
  // valid YAML.
  struct {
    std::string In;
    std::string Want;
  } rows[] = {
      {"a: [1, 2\n", "line 2, column 1: flow sequence without a closing bracket"},
      {"a: 1\n---\nb: 2\n", "line 2, column 1: more than one YAML document in the text"},
      // libfyaml would skip the line as an unknown directive.
      {"l:\n-\n% x: 1\n", "line 3, column 1: a directive inside the document"},
      {"a: *nowhere\n", "line 1, column 5: alias *nowhere refers to no anchor"},
      {std::string("a: 1\nb: x\0y\n", 12), "line 2, column 5: NUL byte"},
      {"a: 1\nb: \xff\n", "line 2, column 4: invalid UTF-8"},
      {"%\xcfh\n", "line 1, column 2: invalid UTF-8"},
      {"k:\n    - |\n    a\n        b\n",
       "line 3, column 1: block scalar content is not indented enough"},
      {"m:\n    |-\n    a\n     b]\nz: 1\n",
       "line 3, column 1: block scalar content is not indented enough"},
      // libfyaml crashes when it tears down the parser after this error.
      {"? a : \t: -\n", "line 1, column 7: cannot use tab for indentation of block entry"},
  };
  for (const auto& r : rows) {
    auto t = parseYAML(r.In);
    // The error may be read only from a failed result, so a text that parses after all ends the
    // test here.
    ASSERT_FALSE(t) << r.In;
    EXPECT_TRUE(t.error().is(ErrorKind::Invalid));
    EXPECT_EQ(t.error().message(), r.Want) << r.In;
  }
}

TEST(YamlParse, NestingIsBounded) {
  // The brackets are balanced, so the text is well formed and the depth of 200 is the one reason
  // to refuse it. The test does not pin the exact limit.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto t = parseYAML(deep);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(ErrorKind::Invalid));
}

}  // namespace
}  // namespace upcloud
