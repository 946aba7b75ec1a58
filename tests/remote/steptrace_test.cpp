// The debug stream's lines of remote steps: what a script is summed up as,
// and the lines of real ssh and scp runs against a sandboxed server.
#include "remote/steptrace.h"

#include <gtest/gtest.h>

#include <regex>

#include "remote/remote_fixture.h"
#include "remote/ssh.h"
#include "support/tool.h"
#include "ui/reporter.h"

namespace upcloud::test {
namespace {

TEST(ScriptSummary, TheFirstCommandCutBeforeWhatItCarries) {
  struct Case {
    std::string Script;
    std::string Summary;
  };
  // Blank lines and lines starting with # are passed over, the first command left is shown, and
  // the lines after it are only counted. In the hold.yaml case the secret's line and the closing
  // CFGEOF make the "+2 lines". A quoted argument gives way to [...], and 100 plain characters
  // keep their first 80.
  const std::vector<Case> cases = {
      {"echo ssh_ready", "echo ssh_ready"},
      {"cloud-init status --wait 2>/dev/null || true\n",
       "cloud-init status --wait 2>/dev/null || true"},
      {"#!/bin/bash\n# first boot\n\nset -euo pipefail\napt-get update\napt-get install -y curl\n",
       "set -euo pipefail (+2 lines)"},
      {"cat > /etc/quillon/hold.yaml << 'CFGEOF'\nsecret_key: Geoq8O9goKKEgwi6t7fmFsCR4CztXEcNwA\n"
       "CFGEOF\n",
       "cat > /etc/quillon/hold.yaml << [...] (+2 lines)"},
      {"mkdir -p $(dirname /var/lib/cloud/instance/scripts/part-001) && echo 'IyEvYmluL2Jhc2g=' | "
       "base64 -d > /var/lib/cloud/instance/scripts/part-001",
       "mkdir -p $(dirname /var/lib/cloud/instance/scripts/part-001) && echo [...]"},
      {"systemctl is-active quillon-appview 2>/dev/null || echo \"inactive\"",
       "systemctl is-active quillon-appview 2>/dev/null || echo [...]"},
      {std::string(100, 'x'), std::string(80, 'x') + " [...]"},
      {"\n  \n# only a comment\n", "(empty script)"},
  };
  // The script labels a failure, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(scriptSummary(c.Script), c.Summary) << c.Script;
}

class StepTraceTest : public RemoteTest {
 protected:
  // The stream is set here, before a test body can make its remote.
  void SetUp() override {
    RemoteTest::SetUp();
    rec.setDebug(true);
    ui::setDebugStream(&rec);
  }
  // rec dies with the fixture, so the global pointer to it must not outlive the test.
  void TearDown() override { ui::setDebugStream(nullptr); }
  ui::RecordingReporter rec;
};

TEST_F(StepTraceTest, OneLinePerScriptAndUploadWithItsExitStatus) {
  const std::string ip = "127.0.1.30";
  ASSERT_TRUE(harness().wipe(ip));
  // A run's remote writes to the debug stream in effect when it was made.
  OpenSSHRemote traced(Sharing::None);
  ASSERT_TRUE(traced.runSSH(ip, "echo ssh_ready", Stream::Off).ok());
  // Four lines: the cat that is shown, then the key, CFGEOF and exit 4, hence "+3 lines" below.
  // The last one makes the run fail with status 4.
  EXPECT_FALSE(
      traced
          .runSSH(ip, "cat > /tmp/x << 'CFGEOF'\nkey: hidden-value\nCFGEOF\nexit 4\n", Stream::Off)
          .ok());
  TempDir dir;
  writeTextFile(dir.file("tarn-hold"), "binary");
  // Kept apart from rec, so that a debug line sent to the caller's reporter would show.
  ui::RecordingReporter shown;
  ASSERT_TRUE(traced.scpFile(shown, dir.file("tarn-hold"), ip, "/opt/tarn-hold"));

  // regex_match must cover the whole text, so an extra, missing or reordered line fails. Only the
  // times and the rest of the rename script are left open.
  EXPECT_TRUE(std::regex_match(
      rec.err(),
      std::regex(
          "debug: ssh 127\\.0\\.1\\.30 echo ssh_ready: exit status 0 in [0-9]+ms\n"
          "debug: ssh 127\\.0\\.1\\.30 cat > /tmp/x << \\[\\.\\.\\.\\] \\(\\+3 lines\\): "
          "exit status 4 in [0-9]+ms\n"
          // The upload copies beside the file, then checks and renames.
          "debug: scp 127\\.0\\.1\\.30 upload tarn-hold to /opt/tarn-hold: exit status 0 "
          "in [0-9]+ms\n"
          "debug: ssh 127\\.0\\.1\\.30 set -euo pipefail[^\n]*: exit status 0 in [0-9]+ms\n")))
      << rec.err();
  EXPECT_EQ(rec.err().find("hidden-value"), std::string::npos);
  EXPECT_EQ(shown.err(), "") << "the debug lines go to the debug stream only";
}

}  // namespace
}  // namespace upcloud::test
