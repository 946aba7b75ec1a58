// The parser's decisions: which command runs with which values.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/cli.h"
#include "commands/commands.h"

namespace upcloud::cli {
namespace {

Invocation mustRun(const std::vector<std::string>& args) {
  auto inv = parseCommandLine(args);
  EXPECT_TRUE(inv) << (inv ? "" : inv.error().message());
  if (!inv) return {};
  EXPECT_EQ(inv->kind, Invocation::Kind::Run);
  return *inv;
}

TEST(Parse, TokenReachesTheCommandInEveryForm) {
  const std::vector<std::vector<std::string>> forms = {
      {"--token", "T1", "status"}, {"--token=T1", "status"}, {"-t", "T1", "status"},
      {"-tT1", "status"},          {"-t=T1", "status"},      {"status", "--token", "T1"},
      {"status", "-t", "T1"},      {"status", "--token=T1"}, {"status", "-tT1"},
  };
  for (const auto& f : forms) {
    auto inv = mustRun(f);
    EXPECT_EQ(inv.command, "status");
    EXPECT_EQ(inv.token, "T1") << f[0];
  }
}

TEST(Parse, ProvisionFlagsAndStrayWords) {
  auto inv = mustRun({"provision", "stray", "--zone", "fi-hel2", "--plan=2xCPU-4GB", "--ssh-key",
                      "k.pub", "--s3-secret", "s", "--with-scanner", "--with-labeler=false",
                      "--lb-plan", "development"});
  EXPECT_EQ(inv.command, "provision");
  EXPECT_EQ(inv.lbPlan, "development");
  EXPECT_EQ(inv.zone, "fi-hel2");
  EXPECT_EQ(inv.plan, "2xCPU-4GB");
  EXPECT_EQ(inv.sshKey, "k.pub");
  EXPECT_EQ(inv.s3Secret, "s");
  EXPECT_TRUE(inv.withScanner);
  EXPECT_FALSE(inv.withLabeler);
  EXPECT_EQ(inv.args, std::vector<std::string>{"stray"});

  // An empty --ssh-key passes the parser; the settings loader rejects it.
  auto empty = mustRun({"provision", "--ssh-key="});
  EXPECT_EQ(empty.sshKey, "");
  // Subcommand flags written before the subcommand name, as the common
  // parsers allow.
  auto early = mustRun({"--zone", "de-fra1", "provision", "--ssh-key", "k"});
  EXPECT_EQ(early.zone, "de-fra1");
}

TEST(Parse, UpdateAndSshTargets) {
  EXPECT_TRUE(mustRun({"update"}).args.empty());
  EXPECT_EQ(mustRun({"update", "hold"}).args, std::vector<std::string>{"hold"});
  EXPECT_EQ(mustRun({"update", "Hold"}).args, std::vector<std::string>{"Hold"});
  auto inv = mustRun({"update", "--with-scanner=true", "--with-labeler"});
  EXPECT_TRUE(inv.withScanner);
  EXPECT_TRUE(inv.withLabeler);
  EXPECT_EQ(mustRun({"ssh", "appview"}).args, std::vector<std::string>{"appview"});
  // Everything after "--" is positional: the target and the command.
  EXPECT_EQ(mustRun({"ssh", "--", "-x"}).args, std::vector<std::string>{"-x"});
  EXPECT_EQ(mustRun({"ssh", "hold", "--", "ls", "-la", "--token"}).args,
            (std::vector<std::string>{"hold", "ls", "-la", "--token"}));
  EXPECT_TRUE(mustRun({"ssh"}).args.empty());

  auto logs = mustRun({"logs", "hold"});
  EXPECT_EQ(logs.args, std::vector<std::string>{"hold"});
  EXPECT_FALSE(logs.follow);
  EXPECT_EQ(logs.lines, 50);
  auto all = mustRun({"logs", "-fn", "200", "scanner", "--since", "1 hour ago"});
  EXPECT_TRUE(all.follow);
  EXPECT_EQ(all.lines, 200);
  EXPECT_EQ(all.since, "1 hour ago");
}

// The journalctl command line: every value from the command line is one
// quoted shell word on the server, whatever it holds.
TEST(Parse, JournalCommandQuotesWhatTheOperatorGave) {
  LogsOptions o;
  o.Lines = 5;
  o.Since = "yesterday'; rm -rf / #";
  EXPECT_EQ(journalCommand("quillon-hold", o),
            (std::vector<std::string>{"journalctl", "--no-pager", "-u", "'quillon-hold'", "-n", "5",
                                      "--since", "'yesterday'\\''; rm -rf / #'"}));
}

// A path flag written "--ssh-key=~/...", which no shell expands, names the
// file under HOME as "--ssh-key ~/..." does; other forms stay as given.
TEST(Parse, LeadingTildeOfAPathFlagIsHome) {
  const char* old = std::getenv("HOME");
  const std::string saved = old == nullptr ? "" : old;
  ::setenv("HOME", "/home/op", 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--ssh-key=~/.ssh/id_ed25519.pub", "/home/op/.ssh/id_ed25519.pub"},
      {"--ssh-key=~", "/home/op"},
      {"--ssh-key=~other/k.pub", "~other/k.pub"},
      {"--ssh-key=keys/~/k.pub", "keys/~/k.pub"},
      {"--ssh-key=/abs/k.pub", "/abs/k.pub"},
  };
  for (const auto& [arg, want] : cases) {
    EXPECT_EQ(mustRun({"provision", arg}).sshKey, want) << arg;
  }
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(Parse, TeardownFlags) {
  auto plain = mustRun({"teardown"});
  EXPECT_FALSE(plain.yes);
  EXPECT_FALSE(plain.deleteStorage);
  EXPECT_FALSE(plain.timeout);
  auto all = mustRun({"teardown", "-y", "--delete-storage", "--timeout", "1h30m"});
  EXPECT_TRUE(all.yes);
  EXPECT_TRUE(all.deleteStorage);
  EXPECT_EQ(all.timeout, std::chrono::seconds(5400));
  EXPECT_EQ(mustRun({"teardown", "--timeout=90s", "--yes"}).timeout, std::chrono::seconds(90));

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
    std::vector<std::string> args;
    std::string id;
    bool yes;
  };
  const std::vector<Case> cases = {
      {{"--recover", "0123456789abcdef"}, "0123456789abcdef", false},
      {{"--recover=0123456789abcdef", "-y"}, "0123456789abcdef", true},
      {{"--recover"}, "", false},
      {{"--recover="}, "", false},
      {{"--recover", "--yes"}, "", true},
      {{"--recover", "-y", "--zone", "fi-hel2"}, "", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"provision", "--ssh-key", "k.pub"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto inv = mustRun(args);
    EXPECT_TRUE(inv.recoverGiven) << c.args[0];
    EXPECT_EQ(inv.recover, c.id) << c.args[0];
    EXPECT_EQ(inv.yes, c.yes) << c.args[0];
    EXPECT_TRUE(inv.args.empty()) << c.args[0];
  }
  auto plain = mustRun({"provision", "--ssh-key", "k.pub"});
  EXPECT_FALSE(plain.recoverGiven);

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
    EXPECT_EQ(inv->kind, Invocation::Kind::Print);
    EXPECT_NE(inv->output.find("Usage:"), std::string::npos);
  }
}

}  // namespace
}  // namespace upcloud::cli
