// The real binary: texts, streams and exit statuses of the command line.
#include <gtest/gtest.h>

#include <regex>

#include "core/version.h"
#include "proc/process.h"
#include "support/tool.h"

namespace upcloud {
namespace {

using test::runTool;

// One command line with the exact standard error it must produce. Exit status 1 and an empty
// standard output hold for every row, so the loop checks them instead of each row storing them.
struct ErrorRow {
  std::vector<std::string> Args;
  std::string StderrText;
};

TEST(Binary, ErrorsArePrintedOnceWithoutUsage) {
  // Some rows pin which complaint wins. A missing required flag is reported ahead of a stray
  // argument, "teardown now please" names just the first extra word, and in "--token x nope
  // --help" the x is taken as the flag's value, so nope is the command and its error beats the
  // help request.
  const std::vector<ErrorRow> rows = {
      {{"update", "appview", "hold"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"logs"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"logs", "appview", "hold"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"logs", "hold", "-n", "ten"},
       "Error: invalid argument \"ten\" for \"-n, --lines\" flag: use a whole number from 1 to "
       "999999\n"},
      {{"logs", "hold", "--lines=0"},
       "Error: invalid argument \"0\" for \"-n, --lines\" flag: use a whole number from 1 to "
       "999999\n"},
      {{"status", "extra"}, "Error: unknown command \"extra\" for \"upcloud status\"\n"},
      {{"teardown", "now", "please"}, "Error: unknown command \"now\" for \"upcloud teardown\"\n"},
      {{"status", "a\"b\\c\n"},
       "Error: unknown command \"a\\\"b\\\\c\\n\" for \"upcloud status\"\n"},
      {{"de\"ploy\t"},
       "Error: unknown command \"de\\\"ploy\\t\" for \"upcloud\"\nRun 'upcloud --help' for "
       "usage.\n"},
      {{"provision", "--zone", "fi-hel2"}, "Error: required flag(s) \"ssh-key\" not set\n"},
      {{"provision", "--zone", "fi-hel2", "extra"},
       "Error: required flag(s) \"ssh-key\" not set\n"},
      {{"provison"},
       "Error: unknown command \"provison\" for \"upcloud\"\n\nDid you mean this?\n\tprovision\n\n"
       "Run 'upcloud --help' for usage.\n"},
      {{"stat"},
       "Error: unknown command \"stat\" for \"upcloud\"\n\nDid you mean this?\n\tstatus\n\n"
       "Run 'upcloud --help' for usage.\n"},
      {{"sh"},
       "Error: unknown command \"sh\" for \"upcloud\"\n\nDid you mean this?\n\tssh\n\n"
       "Run 'upcloud --help' for usage.\n"},
      {{"deploy"},
       "Error: unknown command \"deploy\" for \"upcloud\"\nRun 'upcloud --help' for usage.\n"},
      {{"--token", "x", "nope", "--help"},
       "Error: unknown command \"nope\" for \"upcloud\"\nRun 'upcloud --help' for usage.\n"},
      {{"--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"status", "-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"status", "--token"}, "Error: flag needs an argument: --token\n"},
      {{"status", "-t"}, "Error: flag needs an argument: 't' in -t\n"},
      {{"update", "--with-scanner=maybe"},
       "Error: invalid argument \"maybe\" for \"--with-scanner\" flag: not a boolean (use true or "
       "false)\n"},
      {{"ssh", "--zone", "x", "appview"}, "Error: unknown flag: --zone\n"},
      {{"provision", "--zon", "fi-hel2"}, "Error: unknown flag: --zon (did you mean --zone?)\n"},
      {{"provision", "--with-scaner"},
       "Error: unknown flag: --with-scaner (did you mean --with-scanner?)\n"},
      {{"teardown", "--delete"},
       "Error: unknown flag: --delete (did you mean --delete-storage?)\n"},
      {{"status", "--ouptut=json"}, "Error: unknown flag: --ouptut (did you mean --output?)\n"},
      {{"completion", "tcsh"}, "Error: unknown shell \"tcsh\" (use: bash, zsh, fish)\n"},
  };
  for (const auto& row : rows) {
    auto r = runTool(row.Args);
    EXPECT_EQ(r.ExitCode, 1) << row.Args[0];
    // Comparing the whole text is what proves the message comes once and without usage; a search
    // for a fragment would accept both.
    EXPECT_EQ(r.Err, row.StderrText) << row.Args[0];
    EXPECT_EQ(r.Out, "") << row.Args[0];
  }
}

TEST(Binary, HelpIsPrintedOnStandardOutputWithStatusZero) {
  // No arguments at all counts as a request for help. This text is also the reference that the
  // three spelled-out forms are compared with below.
  auto root = runTool({});
  ASSERT_EQ(root.ExitCode, 0);
  EXPECT_EQ(root.Err, "");
  // With a start position of 0, rfind can match only at the very beginning, so this is a
  // starts-with check.
  EXPECT_EQ(root.Out.rfind("TARN infrastructure provisioning tool for UpCloud\n\nUsage:\n", 0), 0u);
  for (const char* name : {"provision", "status", "teardown", "update", "ssh"}) {
    // The newline and two spaces before the name and the space after it tie the match to an entry
    // in the command list; "ssh" inside "--ssh-key" does not count.
    EXPECT_NE(root.Out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    auto r = runTool(args);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, root.Out) << args[0];
  }

  auto provisionHelp = runTool({"provision", "--help"});
  ASSERT_EQ(provisionHelp.ExitCode, 0);
  EXPECT_EQ(runTool({"help", "provision"}).Out, provisionHelp.Out);
  // Fragments are checked rather than the full page, so flags can be added or reordered without
  // touching this list, while the wording quoted here stays fixed.
  for (const char* text :
       {"--ssh-key string", "Path to SSH public key file (required)", "--with-scanner",
        "Deploy vulnerability scanner alongside hold", "-t, --token string",
        "UpCloud API token (env: UPCLOUD_TOKEN, which keeps it out of shell "
        "history and ps)",
        "--s3-secret string", "env: UPCLOUD_S3_SECRET, which keeps it out of shell history and ps",
        "--lb-plan string", "Load balancer plan (default essentials", "--recover [string]",
        "-y, --yes", "with --recover alone; for nothing else"}) {
    EXPECT_NE(provisionHelp.Out.find(text), std::string::npos) << text;
  }
  // Help is decided before the argument rule.
  auto sshHelp = runTool({"ssh", "--help"});
  EXPECT_EQ(sshHelp.ExitCode, 0);
  EXPECT_NE(sshHelp.Out.find("upcloud ssh [target] [-- command...]"), std::string::npos);
  // The scanner flag is described differently here than under provision, so each command's own
  // wording is checked.
  EXPECT_NE(
      runTool({"update", "-h"}).Out.find("Enable and deploy vulnerability scanner alongside hold"),
      std::string::npos);
}

TEST(Binary, VersionNamesTheCommitAndTheBoundStateFile) {
  auto version = runTool({"--version"});
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_EQ(version.Err, "");
  // The version line first; then the commit the sources were at and the
  // state file fixed when the binary was compiled (the e2e build's own).
  std::smatch m;
  // The pattern must cover the entire output, so an extra line fails. Groups count by opening
  // parenthesis: 1 is the version, 2 the whole commit field, 3 its twelve hex digits, 4 the
  // uncommitted-changes suffix and 5 the state path. A new group in the middle shifts the indexes
  // used below.
  ASSERT_TRUE(std::regex_match(
      version.Out, m,
      std::regex("upcloud version ([^\n]+)\n"
                 "commit: (unknown|([0-9a-f]{12})( \\(with uncommitted changes\\))?)\n"
                 "state file: ([^\n]+)\n")))
      << version.Out;
  EXPECT_EQ(m[1].str(), kVersion);
  EXPECT_EQ(m[5].str(), test::e2eStatePath());
  // Built from a git checkout: a commit of this repository.
  proc::Launch git;
  git.Program = "git";
  git.Args = {"-C", UPCLOUD_TEST_SOURCE_DIR, "rev-parse", "--git-dir"};
  // This first git call is only a probe. When git cannot run or the sources are not in a
  // repository, the commit check is skipped and "unknown" remains acceptable.
  auto inCheckout = proc::run(git);
  if (inCheckout && inCheckout->success()) {
    // Group 3 takes no part in the match when the binary prints "unknown", so inside a checkout
    // that answer fails.
    ASSERT_TRUE(m[3].matched) << version.Out;
    // cat-file -e reports through its exit status whether the object exists, and the ^{commit}
    // suffix requires it to lead to a commit rather than a tree or blob.
    git.Args = {"-C", UPCLOUD_TEST_SOURCE_DIR, "cat-file", "-e", m[3].str() + "^{commit}"};
    auto known = proc::run(git);
    EXPECT_TRUE(known && known->success()) << version.Out;
  }
}

TEST(Binary, CommandErrorsExitOne) {
  // A command function's error reaches standard error once, with no usage.
  auto r = runTool({"provision", "--ssh-key", "k.pub", "stray"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err.rfind("Error: ", 0), 0u);
  EXPECT_EQ(r.Err.find("Usage"), std::string::npos);
  // The first newline must be the last character, which means exactly one line. Empty text would
  // pass here, since both sides become npos, but the prefix check above rejects it.
  EXPECT_EQ(r.Err.find('\n'), r.Err.size() - 1) << r.Err;
}

TEST(Binary, BashCompletionOffersCommandsFlagsAndTargets) {
  auto script = runTool({"completion", "bash"});
  ASSERT_EQ(script.ExitCode, 0);
  test::TempDir dir;
  std::string path = dir.file("upcloud.bash");
  test::writeTextFile(path, script.Out);
  // Runs the completion function as bash would. The words are pasted in as shell source, so ''
  // stands for an empty word, and cword counts from 0 with "upcloud" included: in "upcloud update
  // ''" the word being completed is 2.
  auto complete = [&](const std::string& words, int cword) {
    proc::Launch launch;
    launch.Program = "bash";
    // Echo joins the candidates with spaces and ends with a newline, so the expected strings below
    // fix their order as well.
    launch.Args = {"-c", "source " + path + "; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                             std::to_string(cword) + "; _upcloud; echo \"${COMPREPLY[*]}\""};
    launch.Output = proc::Output::Separate;
    auto o = proc::run(launch);
    EXPECT_TRUE(o && o->success());
    // A failed launch yields an empty string, so the caller's comparison fails too instead of
    // reading a missing result.
    return o ? o->Out : std::string();
  };
  EXPECT_EQ(complete("upcloud ''", 1),
            "provision status teardown update ssh logs help completion --token --debug --help "
            "--version -t -h -v\n");
  EXPECT_EQ(
      complete("upcloud update ''", 2),
      "--with-scanner --with-labeler --no-rollback --dry-run --output --token --debug --help -o "
      "-t -h "
      "all appview hold\n");
  EXPECT_EQ(complete("upcloud status ''", 2), "--output --check --token --debug --help -o -t -h\n");
  // Every short flag, and the targets of logs.
  EXPECT_EQ(
      complete("upcloud teardown -", 2),
      "--yes --delete-storage --timeout --dry-run --output --token --debug --help -y -o -t -h\n");
  EXPECT_EQ(complete("upcloud logs ''", 2),
            "--follow --lines --since --token --debug --help -f -n -t -h appview hold scanner "
            "labeler\n");
  // The output flag's values, after either form.
  EXPECT_EQ(complete("upcloud status --output ''", 3), "text json\n");
  EXPECT_EQ(complete("upcloud provision -o j", 3), "json\n");
  // The value after -t must be skipped to find the command: tok is word 2, ssh is word 3 and h is
  // word 4.
  EXPECT_EQ(complete("upcloud -t tok ssh h", 4), "hold\n");
  EXPECT_EQ(complete("upcloud provision --with-s", 2), "--with-scanner\n");

  // These scripts are only generated and searched, not run, so the test does not need either shell
  // installed.
  for (const char* shell : {"zsh", "fish"}) {
    auto r = runTool({"completion", shell});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_NE(r.Out.find("appview hold"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace upcloud
