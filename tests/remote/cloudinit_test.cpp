// syncCloudInit, writeRemoteCloudInit and waitForSetup against sandboxed
// servers: the reference copy on the server, the question, the re-run and
// the waits.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "remote/cloudinit.h"
#include "remote/remote_fixture.h"
#include "remote/ssh.h"
#include "support/direct_ssh.h"
#include "support/tool.h"

namespace upcloud::test {
namespace {

using namespace std::chrono_literals;

const std::string kReference = std::string(kCloudInitReferencePath);

// A first-boot script that leaves a trace on the server.
const std::string kScript =
    "#!/bin/bash\n"
    "set -euo pipefail\n"
    "echo \"=== setting up $(hostname) ===\"\n"
    "mkdir -p /var/lib/quillon\n"
    "echo ran >>/var/lib/quillon/setup-runs\n"
    "echo 'Setup complete'\n";

// A descriptor to read the answer from: text, then end of input.
class Answer {
 public:
  explicit Answer(const std::string& text) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(p[1]);
    fd_ = p[0];
  }
  ~Answer() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Shown {
  std::string Out, Err;
  upcloud::Status Status;
};

Shown syncWithAnswer(const std::string& ip, const std::string& script, const std::string& answer) {
  Answer a(answer);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status st = syncCloudInit(directSSH(), ui::Reporter::standard(), "appview", ip, script, a.fd());
  return {::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr(),
          std::move(st)};
}

class CloudInitTest : public RemoteTest {
 protected:
  // A new server at ip, created with userData (none when empty) as its
  // first-boot script, already booted.
  void newServer(const std::string& ip, const std::string& userData = "") {
    ASSERT_TRUE(harness().wipe(ip));
    std::filesystem::remove(harness().dir() + "/user-data/" + ip);
    if (!userData.empty()) {
      ASSERT_TRUE(harness().setUserData(ip, userData));
    }
    auto r = directSSH().runSSH(ip, "cloud-init status --wait", Stream::Off);
    ASSERT_TRUE(r.ok()) << r.Output;
  }
  std::string fileOn(const std::string& ip, const std::string& path) {
    return readTextFile(harness().serverFile(ip, path));
  }
  bool existsOn(const std::string& ip, const std::string& path) {
    return std::filesystem::exists(harness().serverFile(ip, path));
  }
  int setupRuns(const std::string& ip) {
    if (!existsOn(ip, "/var/lib/quillon/setup-runs")) return 0;
    std::string s = fileOn(ip, "/var/lib/quillon/setup-runs");
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
};

// Standard input that is not a terminal and ends (an unattended run, a
// pipe): no answer is no consent. Nothing runs and the reference copy stays
// as it was, so the question comes again on the next run.
TEST_F(CloudInitTest, EndOfPipedStandardInputRunsNothing) {
  const std::string ip = "127.0.1.20";
  newServer(ip);
  ASSERT_FALSE(existsOn(ip, kReference));
  const std::string noAnswer =
      "  cloud-init: not found on appview (server may need initial setup)\n"
      "  Re-run cloud-init on appview? [Y/n] "
      "  Skipped: no answer on standard input (not a terminal); answer \"y\" to re-run it\n";

  // Standard input itself, at its end.
  int saved = ::dup(0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  ::dup2(p[0], 0);
  ::close(p[0]);
  ::testing::internal::CaptureStdout();
  Status st = syncCloudInit(directSSH(), ui::Reporter::standard(), "appview", ip, kScript);
  std::string out = ::testing::internal::GetCapturedStdout();
  ::dup2(saved, 0);
  ::close(saved);

  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, noAnswer);
  EXPECT_EQ(setupRuns(ip), 0);
  EXPECT_FALSE(existsOn(ip, kReference));

  // An empty line from a pipe is no answer either; asked again, a "y" runs it.
  Shown empty = syncWithAnswer(ip, kScript, "\n");
  ASSERT_TRUE(empty.Status);
  EXPECT_EQ(empty.Out, noAnswer);
  EXPECT_EQ(setupRuns(ip), 0);
  Shown yes = syncWithAnswer(ip, kScript, "y\n");
  ASSERT_TRUE(yes.Status);
  EXPECT_EQ(setupRuns(ip), 1);
  EXPECT_EQ(fileOn(ip, kReference), kScript);
}

// On a terminal the question's default stands: Enter alone is yes.
TEST_F(CloudInitTest, EnterOnATerminalCountsAsYes) {
  const std::string ip = "127.0.1.20";
  newServer(ip);
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(::write(master, "\n", 1), 1);
  ::testing::internal::CaptureStdout();
  Status st = syncCloudInit(directSSH(), ui::Reporter::standard(), "appview", ip, kScript, slave);
  std::string out = ::testing::internal::GetCapturedStdout();
  ::close(slave);
  ::close(master);
  ASSERT_TRUE(st) << st.error().message();
  // The script's own output is shown live, between the two lines.
  EXPECT_EQ(out,
            "  cloud-init: not found on appview (server may need initial setup)\n"
            "  Re-run cloud-init on appview? [Y/n] "
            "  Running cloud-init on appview (127.0.1.20)... (this may take several minutes)\n"
            "=== setting up server-127-0-1-20 ===\n"
            "Setup complete\n"
            "  appview: cloud-init complete\n");
  EXPECT_EQ(setupRuns(ip), 1);
  EXPECT_EQ(fileOn(ip, kReference), kScript);

  // Now the server corresponds to the script.
  Shown again = syncWithAnswer(ip, kScript, "n\n");
  ASSERT_TRUE(again.Status);
  EXPECT_EQ(again.Out, "  cloud-init: up to date\n");
  EXPECT_EQ(setupRuns(ip), 1);
}

// Answers read from a pipe: only an explicit yes runs the script.
TEST_F(CloudInitTest, AnswersThatCountAsYes) {
  const std::string ip = "127.0.1.21";
  struct Case {
    std::string Answer;
    bool Yes;
  };
  const Case cases[] = {
      {"y\n", true},      {"Y\n", true},         {"yes\n", true}, {"  YES \r\n", true},
      {"\tYes", true},    {"n\n", false},        {"no\n", false}, {"yep\n", false},
      {"y e s\n", false}, {"nonsense\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Answer));
    newServer(ip);
    Shown s = syncWithAnswer(ip, kScript, c.Answer);
    ASSERT_TRUE(s.Status) << s.Status.error().message();
    EXPECT_EQ(setupRuns(ip), c.Yes ? 1 : 0);
    if (!c.Yes) {
      EXPECT_EQ(s.Out,
                "  cloud-init: not found on appview (server may need initial setup)\n"
                "  Re-run cloud-init on appview? [Y/n] "
                "  Skipped\n");
    }
    // An answer either way: the server now holds the reference copy.
    EXPECT_EQ(fileOn(ip, kReference), kScript);
  }
}

TEST_F(CloudInitTest, WhiteSpaceAndTheFirstContactNoticeDoNotCountAsDrift) {
  const std::string ip = "127.0.1.22";
  newServer(ip, "\n\n" + kScript + "  \n\n");
  ASSERT_EQ(setupRuns(ip), 1);  // cloud-init ran it at first boot
  ASSERT_TRUE(harness().forgetHostKeys());
  Shown s = syncWithAnswer(ip, kScript, "y\n");
  ASSERT_TRUE(s.Status);
  EXPECT_EQ(s.Out, "  cloud-init: up to date\n");
  EXPECT_EQ(setupRuns(ip), 1);
  EXPECT_EQ(fileOn(ip, kReference), "\n\n" + kScript + "  \n\n");
}

TEST_F(CloudInitTest, FailedReRunShowsItsOutputAgainAndKeepsTheOldReference) {
  const std::string ip = "127.0.1.23";
  const std::string old = kScript;
  newServer(ip, old);
  const std::string failing =
      "#!/bin/bash\n"
      "echo 'step one done'\n"
      "echo 'apt-get: no network' >&2\n"
      "exit 7\n";

  Shown s = syncWithAnswer(ip, failing, "yes\n");
  ASSERT_FALSE(s.Status);
  EXPECT_EQ(s.Status.error().message(), "cloud-init appview failed");
  EXPECT_TRUE(s.Status.error().is(ErrorKind::ExitStatus));
  // Live: standard output on standard output, standard error on standard
  // error; then the collected output once more.
  EXPECT_EQ(s.Out,
            "  cloud-init: differs from local\n"
            "  Re-run cloud-init on appview? [Y/n] "
            "  Running cloud-init on appview (127.0.1.23)... (this may take several minutes)\n"
            "step one done\n"
            "  ERROR: exit status 7\n"
            "  Output:\n"
            "step one done\napt-get: no network\n\n");
  EXPECT_EQ(s.Err, "apt-get: no network\n");
  EXPECT_EQ(fileOn(ip, kReference), old);

  // The next provision still finds the drift and offers the run again.
  Shown next = syncWithAnswer(ip, failing, "n\n");
  ASSERT_TRUE(next.Status);
  EXPECT_EQ(next.Out,
            "  cloud-init: differs from local\n"
            "  Re-run cloud-init on appview? [Y/n] "
            "  Skipped\n");
  // Skipping records the server as matching all the same.
  EXPECT_EQ(fileOn(ip, kReference), failing);
}

TEST_F(CloudInitTest, UnreachableServerIsReportedWithoutAQuestion) {
  Shown s = syncWithAnswer("127.0.0.9", kScript, "y\n");
  ASSERT_TRUE(s.Status);
  EXPECT_EQ(s.Out,
            "  cloud-init: could not reach appview (ssh root@127.0.0.9 failed (exit status 255): "
            "ssh: connect to host 127.0.0.9 port 22: Connection refused; try it by hand: ssh "
            "root@127.0.0.9)\n");
}

TEST_F(CloudInitTest, ReferenceCopyIsStoredByteForByte) {
  const std::string ip = "127.0.1.24";
  newServer(ip);
  const std::string tricky =
      "echo '$HOME' \"$(id)\" `date` \\\\ %s %%\n\tCFGEOF\nSVCEOF\n'unbalanced \"quote\n\xc3\xa4 "
      "no line end";
  ASSERT_TRUE(writeRemoteCloudInit(directSSH(), ip, tricky));
  EXPECT_EQ(fileOn(ip, kReference), tricky);
  ASSERT_TRUE(writeRemoteCloudInit(directSSH(), ip, ""));
  EXPECT_EQ(fileOn(ip, kReference), "");

  auto down = writeRemoteCloudInit(directSSH(), "127.0.0.9", tricky);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(),
            "ssh root@127.0.0.9 failed (exit status 255): ssh: connect to host 127.0.0.9 port 22: "
            "Connection refused; try it by hand: ssh root@127.0.0.9");
}

// The reference copy holds the configurations' secrets: root's alone, from
// the moment it exists, also when it replaces a copy others could read, and
// nothing is left beside it (cloud-init would run any file in its scripts
// directory).
TEST_F(CloudInitTest, ReferenceCopyIsReadableByRootAlone) {
  const std::string ip = "127.0.1.25";
  newServer(ip);
  auto mode = [&] {
    struct stat st {};
    if (::stat(harness().serverFile(ip, kReference).c_str(), &st) != 0) return 0u;
    return static_cast<unsigned>(st.st_mode & 07777);
  };
  auto st = directSSH().runSSH(ip,
                               "mkdir -p /var/lib/cloud/instance/scripts && echo old > "
                               "/var/lib/cloud/instance/scripts/part-001 && chmod 0644 "
                               "/var/lib/cloud/instance/scripts/part-001",
                               Stream::Off);
  ASSERT_TRUE(st.ok()) << st.Output;
  ASSERT_EQ(mode(), 0644u);
  ASSERT_TRUE(writeRemoteCloudInit(directSSH(), ip, "secret: s3\n"));
  EXPECT_EQ(fileOn(ip, kReference), "secret: s3\n");
  EXPECT_EQ(mode(), 0600u);
  const std::string scripts = harness().serverFile(ip, "/var/lib/cloud/instance/scripts");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scripts),
                          std::filesystem::directory_iterator()),
            1);
  const std::string instance = harness().serverFile(ip, "/var/lib/cloud/instance");
  for (const auto& e : std::filesystem::directory_iterator(instance)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".part-001.")) << e.path();
  }
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class WaitTest : public CloudInitTest {};

// The sessions the wait made, as the wrappers logged them.
int sshCalls(const Harness& h, const std::string& ip) {
  std::string log = h.clientLog();
  int n = 0;
  for (size_t at = log.find("[root@" + ip + "]"); at != std::string::npos;
       at = log.find("[root@" + ip + "]", at + 1))
    ++n;
  return n;
}

TEST_F(WaitTest, ServerThatAnswersAtOnceIsWaitedForWithoutAPause) {
  const std::string ip = "127.0.1.25";
  ASSERT_TRUE(harness().wipe(ip));
  // Created with a first-boot script that cloud-init has not run yet.
  ASSERT_TRUE(harness().setUserData(ip, kScript));
  int before = sshCalls(harness(), ip);
  ui::RecordingReporter rec1;
  auto start = std::chrono::steady_clock::now();
  Status st = waitForSetup(directSSH(), rec1, ip, "appview", 1h);
  auto took = std::chrono::steady_clock::now() - start;
  std::string out = rec1.out();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_LT(took, 1min);
  EXPECT_EQ(out,
            "  appview (127.0.1.25): waiting for SSH...\n"
            "  appview: waiting for cloud-init...\n"
            "  appview: ready\n");
  EXPECT_EQ(sshCalls(harness(), ip) - before, 2);  // one probe, one wait
  // The wait lasted until the first boot had finished.
  EXPECT_EQ(setupRuns(ip), 1);
}

TEST_F(WaitTest, ProbesUntilTheServerAcceptsALogin) {
  const std::string ip = "127.0.1.26";
  newServer(ip);
  ASSERT_TRUE(harness().refuseLogins(ip, 3));
  int before = sshCalls(harness(), ip);
  ui::RecordingReporter rec2;
  Status st = waitForSetup(directSSH(), rec2, ip, "hold", 5ms, 4);
  std::string out = rec2.out();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out,
            "  hold (127.0.1.26): waiting for SSH...\n"
            "  hold: waiting for cloud-init...\n"
            "  hold: ready\n");
  EXPECT_EQ(sshCalls(harness(), ip) - before, 5);  // four probes, one wait
}

TEST_F(WaitTest, GivesUpAfterTheLastProbe) {
  const std::string ip = "127.0.1.27";
  newServer(ip);
  ASSERT_TRUE(harness().refuseLogins(ip, 10));
  int before = sshCalls(harness(), ip);
  ui::RecordingReporter rec3;
  Status st = waitForSetup(directSSH(), rec3, ip, "hold", 10ms, 3);
  std::string out = rec3.out();
  ASSERT_TRUE(harness().refuseLogins(ip, 0));
  ASSERT_FALSE(st);
  // The last probe's failure: the client's (here the harness's) own words
  // and the command to try by hand.
  EXPECT_EQ(st.error().message(),
            "SSH not available after 30 milliseconds on hold (127.0.1.27): ssh root@127.0.1.27 "
            "failed (exit status 255): harness: 127.0.1.27 refuses logins (7 more); try it by "
            "hand: ssh root@127.0.1.27");
  EXPECT_TRUE(st.error().is(ErrorKind::ExitStatus));
  EXPECT_EQ(out, "  hold (127.0.1.27): waiting for SSH...\n");
  EXPECT_EQ(sshCalls(harness(), ip) - before, 3);
}

// The run's deadline ends the wait before the probes run out: no pause
// outlasts it.
TEST_F(WaitTest, GivesUpAtTheRunsDeadline) {
  const std::string ip = "127.0.1.29";
  newServer(ip);
  ASSERT_TRUE(harness().refuseLogins(ip, 10));
  int before = sshCalls(harness(), ip);
  ui::RecordingReporter rec;
  Status st =
      waitForSetup(directSSH(), rec, ip, "hold", 1h, 30, std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(harness().refuseLogins(ip, 0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "SSH not available on hold (127.0.1.29) before the run's deadline");
  EXPECT_EQ(sshCalls(harness(), ip) - before, 1);
}

// The wait of one server beside another's: once the other's has failed, it
// ends at its next pause instead of probing on.
TEST_F(WaitTest, AStopEndsTheWaitAtItsNextPause) {
  const std::string ip = "127.0.1.28";
  newServer(ip);
  ASSERT_TRUE(harness().refuseLogins(ip, 10));
  int before = sshCalls(harness(), ip);
  std::atomic<bool> stop{true};
  ui::RecordingReporter rec;
  Status st = waitForSetup(directSSH(), rec, ip, "hold", 1h, 30,
                           std::chrono::steady_clock::time_point::max(), &stop);
  ASSERT_TRUE(harness().refuseLogins(ip, 0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "wait for hold stopped");
  EXPECT_EQ(sshCalls(harness(), ip) - before, 1);
}

}  // namespace
}  // namespace upcloud::test
