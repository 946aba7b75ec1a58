// The parser's decisions: which command runs with which values.
#include <gtest/gtest.h>

#include "cli/cli.h"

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
  // Everything after "--" is positional.
  EXPECT_EQ(mustRun({"ssh", "--", "-x"}).args, std::vector<std::string>{"-x"});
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
