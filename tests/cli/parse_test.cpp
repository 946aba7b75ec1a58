// The parser's decisions: which command runs with which values.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/cli.h"
#include "commands/commands.h"

namespace upcloud::cli {
namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. On a parse
// error it records the message and hands back a default Invocation, so the caller's own checks
// still run on a valid object instead of reading an empty result.
Invocation mustRun(const std::vector<std::string>& args) {
  auto inv = parseCommandLine(args);
  EXPECT_TRUE(inv) << (inv ? "" : inv.error().message());
  if (!inv) return {};
  EXPECT_EQ(inv->Action, Invocation::Kind::Run);
  return *inv;
}

TEST(Parse, TokenReachesTheCommandInEveryForm) {
  // The flag may stand before or after the command name. In "-t=T1" the equals sign is a
  // separator, so the value is "T1" and not "=T1".
  const std::vector<std::vector<std::string>> forms = {
      {"--token", "T1", "status"}, {"--token=T1", "status"}, {"-t", "T1", "status"},
      {"-tT1", "status"},          {"-t=T1", "status"},      {"status", "--token", "T1"},
      {"status", "-t", "T1"},      {"status", "--token=T1"}, {"status", "-tT1"},
  };
  for (const auto& f : forms) {
    auto inv = mustRun(f);
    EXPECT_EQ(inv.Command, "status");
    EXPECT_EQ(inv.Token, "T1") << f[0];
  }
}

TEST(Parse, ProvisionFlagsAndStrayWords) {
  // "--with-scanner" is followed by another flag and still reads as true: a switch needs no value,
  // and takes one only when joined by "=", as in "--with-labeler=false".
  auto inv = mustRun({"provision", "stray", "--zone", "fi-hel2", "--plan=2xCPU-4GB", "--ssh-key",
                      "k.pub", "--s3-secret", "s", "--with-scanner", "--with-labeler=false",
                      "--lb-plan", "development"});
  EXPECT_EQ(inv.Command, "provision");
  EXPECT_EQ(inv.LBPlan, "development");
  EXPECT_EQ(inv.Zone, "fi-hel2");
  EXPECT_EQ(inv.Plan, "2xCPU-4GB");
  EXPECT_EQ(inv.SSHKey, "k.pub");
  EXPECT_EQ(inv.S3Secret, "s");
  EXPECT_TRUE(inv.WithScanner);
  EXPECT_FALSE(inv.WithLabeler);
  // A word that belongs to no flag is no parse error for provision; it is kept in Args.
  EXPECT_EQ(inv.Args, std::vector<std::string>{"stray"});

  // An empty --ssh-key passes the parser; the settings loader rejects it.
  auto empty = mustRun({"provision", "--ssh-key="});
  EXPECT_EQ(empty.SSHKey, "");
  // Subcommand flags written before the subcommand name, as the common
  // parsers allow.
  auto early = mustRun({"--zone", "de-fra1", "provision", "--ssh-key", "k"});
  // "de-fra1" is the first word without a dash, yet it is consumed as the value of --zone and not
  // mistaken for the command name.
  EXPECT_EQ(early.Zone, "de-fra1");
}

TEST(Parse, UpdateAndSshTargets) {
  EXPECT_TRUE(mustRun({"update"}).Args.empty());
  EXPECT_EQ(mustRun({"update", "hold"}).Args, std::vector<std::string>{"hold"});
  // The parser keeps the target's letter case, so whatever reads Args sees "Hold" and "hold" as
  // different words.
  EXPECT_EQ(mustRun({"update", "Hold"}).Args, std::vector<std::string>{"Hold"});
  auto inv = mustRun({"update", "--with-scanner=true", "--with-labeler"});
  EXPECT_TRUE(inv.WithScanner);
  EXPECT_TRUE(inv.WithLabeler);
  EXPECT_EQ(mustRun({"ssh", "appview"}).Args, std::vector<std::string>{"appview"});
  // Everything after "--" is positional: the target and the command.
  EXPECT_EQ(mustRun({"ssh", "--", "-x"}).Args, std::vector<std::string>{"-x"});
  // The "--" itself is dropped. Without it, "-la" and "--token" would be read as flags instead of
  // being passed on as part of the remote command.
  EXPECT_EQ(mustRun({"ssh", "hold", "--", "ls", "-la", "--token"}).Args,
            (std::vector<std::string>{"hold", "ls", "-la", "--token"}));
  EXPECT_TRUE(mustRun({"ssh"}).Args.empty());

  auto logs = mustRun({"logs", "hold"});
  EXPECT_EQ(logs.Args, std::vector<std::string>{"hold"});
  EXPECT_FALSE(logs.Follow);
  // With no -n given, Lines is 50 and Follow is off.
  EXPECT_EQ(logs.Lines, 50);
  // "-fn 200" is a cluster: f is a switch, so n follows in the same word and takes the next word,
  // 200, as its value.
  auto all = mustRun({"logs", "-fn", "200", "scanner", "--since", "1 hour ago"});
  EXPECT_TRUE(all.Follow);
  EXPECT_EQ(all.Lines, 200);
  EXPECT_EQ(all.Since, "1 hour ago");
}

// The journalctl command line: every value from the command line is one
// quoted shell word on the server, whatever it holds.
TEST(Parse, JournalCommandQuotesWhatTheOperatorGave) {
  LogsOptions o;
  o.Lines = 5;
  // The quote inside the value would end the quoted word early. It is therefore written as '\''
  // (close, escaped quote, reopen), which keeps the semicolon and everything after it inside one
  // word.
  o.Since = "yesterday'; rm -rf / #";
  EXPECT_EQ(journalCommand("quillon-hold", o),
            (std::vector<std::string>{"journalctl", "--no-pager", "-u", "'quillon-hold'", "-n", "5",
                                      "--since", "'yesterday'\\''; rm -rf / #'"}));
}

// A path flag written "--ssh-key=~/...", which no shell expands, names the
// file under HOME as "--ssh-key ~/..." does; other forms stay as given.
TEST(Parse, LeadingTildeOfAPathFlagIsHome) {
  const char* old = std::getenv("HOME");
  // The value is copied before setenv runs, because setenv may invalidate the pointer that getenv
  // returned.
  const std::string saved = old == nullptr ? "" : old;
  ::setenv("HOME", "/home/op", 1);
  // Only a "~" that stands alone or directly before a slash at the start is replaced. "~other"
  // names another user's home and a "~" further along is an ordinary directory name, so both pass
  // through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--ssh-key=~/.ssh/id_ed25519.pub", "/home/op/.ssh/id_ed25519.pub"},
      {"--ssh-key=~", "/home/op"},
      {"--ssh-key=~other/k.pub", "~other/k.pub"},
      {"--ssh-key=keys/~/k.pub", "keys/~/k.pub"},
      {"--ssh-key=/abs/k.pub", "/abs/k.pub"},
  };
  for (const auto& [arg, want] : cases) {
    EXPECT_EQ(mustRun({"provision", arg}).SSHKey, want) << arg;
  }
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(Parse, TeardownFlags) {
  auto plain = mustRun({"teardown"});
  EXPECT_FALSE(plain.Yes);
  EXPECT_FALSE(plain.DeleteStorage);
  // An absent --timeout leaves Timeout without a value, which differs from a timeout of zero.
  EXPECT_FALSE(plain.Timeout);
  auto all = mustRun({"teardown", "-y", "--delete-storage", "--timeout", "1h30m"});
  EXPECT_TRUE(all.Yes);
  EXPECT_TRUE(all.DeleteStorage);
  // 1h30m is 3600 + 1800 = 5400 seconds.
  EXPECT_EQ(all.Timeout, std::chrono::seconds(5400));
  EXPECT_EQ(mustRun({"teardown", "--timeout=90s", "--yes"}).Timeout, std::chrono::seconds(90));

  auto bad = parseCommandLine({"teardown", "--timeout", "soon"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid argument \"soon\" for \"--timeout\" flag: not a duration (use e.g. 90s, "
            "10m, 1h30m)");
  EXPECT_FALSE(parseCommandLine({"status", "--yes"})) << "teardown's flags are its own";
}

// --recover takes an id, or none: alone at the end, before another flag, or
// written "--recover=". --yes of provision answers only that question.
TEST(Parse, RecoverWithOrWithoutAnId) {
  struct Case {
    std::vector<std::string> Args;
    std::string ID;
    bool Yes;
  };
  // A following word that starts with a dash is never taken as the id: in "--recover -y --zone
  // fi-hel2" the id stays empty and -y still counts as a flag.
  const std::vector<Case> cases = {
      {{"--recover", "0123456789abcdef"}, "0123456789abcdef", false},
      {{"--recover=0123456789abcdef", "-y"}, "0123456789abcdef", true},
      {{"--recover"}, "", false},
      {{"--recover="}, "", false},
      {{"--recover", "--yes"}, "", true},
      {{"--recover", "-y", "--zone", "fi-hel2"}, "", true},
  };
  for (const auto& c : cases) {
    // The row's words go last, so that a lone "--recover" really is the end of the line.
    std::vector<std::string> args = {"provision", "--ssh-key", "k.pub"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    auto inv = mustRun(args);
    // Recover is empty both when the flag is missing and when it comes without an id; RecoverGiven
    // tells the two apart.
    EXPECT_TRUE(inv.RecoverGiven) << c.Args[0];
    EXPECT_EQ(inv.Recover, c.ID) << c.Args[0];
    EXPECT_EQ(inv.Yes, c.Yes) << c.Args[0];
    // An id left over in Args would mean that it was read as a stray word and not as the flag's
    // value.
    EXPECT_TRUE(inv.Args.empty()) << c.Args[0];
  }
  auto plain = mustRun({"provision", "--ssh-key", "k.pub"});
  EXPECT_FALSE(plain.RecoverGiven);

  auto yesAlone = parseCommandLine({"provision", "--ssh-key", "k.pub", "--yes"});
  ASSERT_FALSE(yesAlone);
  EXPECT_NE(yesAlone.error().message().find("--yes of provision only answers the question of "
                                            "--recover without an id"),
            std::string::npos)
      << yesAlone.error().message();
}

TEST(Parse, HelpComesBeforeArgumentRulesAndRequiredFlags) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"ssh", "--help"},
                                                                {"update", "a", "b", "-h"},
                                                                {"provision", "--help"},
                                                                {"status", "x", "-h"}}) {
    auto inv = parseCommandLine(args);
    ASSERT_TRUE(inv) << args[0];
    // Help turns the result into Print, with the text in Output, wherever it stands in the line:
    // "update a b -h" prints usage although two extra words come first.
    EXPECT_EQ(inv->Action, Invocation::Kind::Print);
    EXPECT_NE(inv->Output.find("Usage:"), std::string::npos);
  }
}

}  // namespace
}  // namespace upcloud::cli
