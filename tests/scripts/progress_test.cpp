// The scripts' printing helpers in a real bash: plain lines without escape
// codes when standard output is a pipe, a line redrawn in place on a
// terminal, and a failing phase that shows its log and stops the script.
#include <gtest/gtest.h>

#include <regex>

#include "proc/process.h"
#include "support/tool.h"

namespace upcloud::test {
namespace {

using namespace std::chrono_literals;

const std::string kHelpers = std::string(UPCLOUD_TEST_SOURCE_DIR) + "/../scripts/lib/progress.bash";

// Runs a bash snippet after sourcing the helpers; through `script` when a
// terminal is wanted.
proc::Outcome runSnippet(const std::string& snippet, bool terminal, const TempDir& dir) {
  std::string body = "progress_logs=" + dir.path() + "; source " + kHelpers + "; " + snippet;
  proc::Launch launch;
  if (terminal) {
    launch.Program = "script";
    launch.Args = {"-qec", "bash -c '" + body + "'", "/dev/null"};
  } else {
    launch.Program = "bash";
    launch.Args = {"-c", body};
  }
  launch.Env = proc::mergeEnvironment(proc::currentEnvironment(), {"NO_COLOR="});
  launch.Output = proc::Output::Separate;
  launch.Limit = 60s;
  auto o = proc::run(launch);
  EXPECT_TRUE(o) << o.error().message();
  return o ? *o : proc::Outcome{};
}

TEST(ScriptProgress, PlainLinesWhenStandardOutputIsNotATerminal) {
  TempDir dir;
  auto o = runSnippet("phase \"Building the tool\" sleep 1; step upcloud status", false, dir);
  EXPECT_EQ(o.ExitCode, 0) << o.Err;
  EXPECT_TRUE(std::regex_match(
      o.Out, std::regex("Building the tool\\.\\.\\.\n  done in [12]s\n\n\\$ upcloud status\n")))
      << o.Out;
  EXPECT_EQ(o.Out.find('\x1b'), std::string::npos);
  EXPECT_EQ(o.Out.find('\r'), std::string::npos);
}

TEST(ScriptProgress, OneLineUpdatedInPlaceOnATerminal) {
  TempDir dir;
  auto o = runSnippet("phase \"Building the tool\" sleep 2; step upcloud status", true, dir);
  EXPECT_EQ(o.ExitCode, 0) << o.Err;
  // The line is redrawn with the elapsed time and ended once; the heading is
  // bold there.
  EXPECT_NE(o.Out.find("Building the tool...\rBuilding the tool... 1s\r"), std::string::npos)
      << "no redraw: " << o.Out;
  EXPECT_EQ(o.Out.find("Building the tool...\r\n"), std::string::npos) << o.Out;
  EXPECT_EQ(o.Out.find("done in"), std::string::npos) << o.Out;
  EXPECT_NE(o.Out.find("\x1b[1m$ upcloud status\x1b[0m"), std::string::npos) << o.Out;
}

TEST(ScriptProgress, AFailingPhaseShowsTheEndOfItsLogAndStops) {
  TempDir dir;
  auto o = runSnippet(
      "phase \"Building the tool\" sh -c \"echo compiler says no; exit 3\"; "
      "echo never",
      false, dir);
  EXPECT_EQ(o.ExitCode, 1);
  EXPECT_EQ(o.Out, "Building the tool...\n");
  EXPECT_EQ(o.Err, "Building the tool failed; the end of its output (" + dir.path() +
                       "/Building-the-tool.log):\ncompiler says no\n");
}

}  // namespace
}  // namespace upcloud::test
