// Derived values filled into the keys a configuration holds empty.
#include "remote/derived.h"

#include <gtest/gtest.h>

#include <string>

namespace upcloud {
namespace {

// Runs small YAML documents through fillDerivedValues and compares the whole returned text, so a
// change to indentation, quoting or a neighbouring key fails just as a wrong value does. The table
// tries one derived value per document; the calls after it cover two values at once and a document
// that does not parse.
TEST(DerivedValues, FillOnlyEmptyValues) {
  // The path lists the keys from the root down. The plain null row brings its own value, 1234,
  // because those digits without quotes would read back as a number.
  const std::vector<DerivedValue> secret = {{{"scanner", "secret"}, "a1b2"}};
  struct Row {
    const char* What;
    std::string Remote;
    std::vector<DerivedValue> Derived;
    std::string Text;  // the new text; empty when nothing is written
  } rows[] = {
      {"double-quoted empty", "scanner:\n    secret: \"\"\n    rescan_interval: 1h\n", secret,
       "scanner:\n    secret: \"a1b2\"\n    rescan_interval: 1h\n"},
      {"single-quoted empty keeps its style", "scanner:\n    secret: ''\n    rescan_interval: 1h\n",
       secret, "scanner:\n    secret: 'a1b2'\n    rescan_interval: 1h\n"},
      {"plain null becomes a quoted string",
       "scanner:\n    secret: ~\n    rescan_interval: 1h\n",
       {{{"scanner", "secret"}, "1234"}},
       "scanner:\n    secret: \"1234\"\n    rescan_interval: 1h\n"},
      {"no value at all", "scanner:\n    secret:\n    rescan_interval: 1h\n", secret,
       "scanner:\n    secret: \"a1b2\"\n    rescan_interval: 1h\n"},
      {"an operator's value stays", "scanner:\n    secret: mine\n", secret, ""},
      {"the word null in quotes is a value", "scanner:\n    secret: \"null\"\n", secret, ""},
      {"a tagged empty value is the operator's", "scanner:\n    secret: !!str\n", secret, ""},
      {"nothing derived yet", "scanner:\n    secret: \"\"\n", {{{"scanner", "secret"}, ""}}, ""},
      {"a mapping where the value would be", "scanner:\n    secret:\n        a: b\n", secret, ""},
      {"a scalar where the mapping would be", "scanner: off\n", secret, ""},
      {"a missing key is the merge's to add", "scanner:\n    rescan_interval: 1h\n", secret, ""},
      {"no mapping at all", "", secret, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.What);
    auto fill = fillDerivedValues(r.Remote, r.Derived);
    ASSERT_TRUE(fill) << fill.error().message();
    EXPECT_EQ(fill->Text, r.Text);
    // A row without new text must also report no filled path.
    EXPECT_EQ(fill->Filled, r.Text.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{"scanner.secret"});
  }

  // Several at once, in the order given; the paths come back dotted.
  auto both = fillDerivedValues("storage:\n    secret_key: \"\"\nscanner:\n    secret: \"\"\n",
                                {{{"scanner", "secret"}, "s"}, {{"storage", "secret_key"}, "k"}});
  ASSERT_TRUE(both);
  // The document has storage first and the request has scanner first, so a list built in document
  // order would fail here.
  EXPECT_EQ(both->Filled, (std::vector<std::string>{"scanner.secret", "storage.secret_key"}));
  EXPECT_EQ(both->Text, "storage:\n    secret_key: \"k\"\nscanner:\n    secret: \"s\"\n");

  auto broken = fillDerivedValues("a: [", secret);
  ASSERT_FALSE(broken);
  // Searching backwards from position 0 can match only at the start, which leaves the parser's own
  // wording after the prefix open.
  EXPECT_EQ(broken.error().message().rfind("parse remote yaml: ", 0), 0u);
}

}  // namespace
}  // namespace upcloud
