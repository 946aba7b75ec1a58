// runSSH and scpFile against the sandboxed servers over the real ssh and scp
// clients, and the stripping of the client's own notices.
#include "remote/ssh.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "proc/process.h"
#include "remote/remote_fixture.h"
#include "support/direct_ssh.h"
#include "support/tool.h"

namespace upcloud::test {
namespace {

using namespace std::chrono_literals;

// The last line of the wrappers' log.
std::string lastClientCall(const Harness& h) {
  std::string log = h.clientLog();
  if (!log.empty() && log.back() == '\n') log.pop_back();
  return log.substr(log.rfind('\n') + 1);
}

// Children of this process that are still there (reaped ones are gone).
int childProcesses() {
  int n = 0;
  std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++n;
  }
  return n;
}

bool somethingListensOn(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class RunSSHTest : public RemoteTest {};

TEST_F(RunSSHTest, CapturesBothStreamsAndShowsNothing) {
  const std::string ip = "127.0.1.1";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = directSSH().runSSH(ip, "echo one; echo two >&2; echo three >&2; echo four", Stream::Off);
  std::string shownOut = ::testing::internal::GetCapturedStdout();
  std::string shownErr = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.Output;
  // ssh carries the remote streams on two channels, so only each stream's
  // own order survives the trip; the client's writes into the one pipe keep
  // the order in which they arrived.
  std::string got = stripSSHNotices(r.Output);
  EXPECT_EQ(got.size(), std::string("one\ntwo\nthree\nfour\n").size()) << got;
  EXPECT_LT(got.find("one\n"), got.find("four\n")) << got;
  EXPECT_LT(got.find("two\n"), got.find("three\n")) << got;
  EXPECT_EQ(shownOut, "");
  EXPECT_EQ(shownErr, "");
  EXPECT_EQ(lastClientCall(harness()),
            "ssh [-o] [StrictHostKeyChecking=accept-new] [-o] [ConnectTimeout=10] "
            "[root@127.0.1.1] [bash -s]");
}

TEST_F(RunSSHTest, RunsTheScriptAsRootExactlyAsGiven) {
  // No local shell sees the script: quotes, dollars and backslashes reach
  // bash on the server untouched, and a last line without a line break runs.
  auto r = directSSH().runSSH("127.0.1.1",
                              "id -un\necho '$HOME' \"\\$PATH\" \\\\\nprintf '%s' \"$((6 * 7))\"",
                              Stream::Off);
  ASSERT_TRUE(r.ok()) << r.Output;
  EXPECT_EQ(stripSSHNotices(r.Output), "root\n$HOME $PATH \\\n42");
}

TEST_F(RunSSHTest, StreamingShowsEachStreamOnItsOwnAndStillCaptures) {
  ASSERT_TRUE(
      directSSH().runSSH("127.0.1.1", "true", Stream::Off).ok());  // host key known: no notice
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = directSSH().runSSH("127.0.1.1", "echo out1; echo err1 >&2; echo out2", Stream::On);
  std::string shownOut = ::testing::internal::GetCapturedStdout();
  std::string shownErr = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.Output;
  EXPECT_EQ(shownOut, "out1\nout2\n");
  EXPECT_EQ(shownErr, "err1\n");
  EXPECT_EQ(r.Output.size(), std::string("out1\nerr1\nout2\n").size()) << r.Output;
  EXPECT_NE(r.Output.find("err1\n"), std::string::npos);
  EXPECT_LT(r.Output.find("out1\n"), r.Output.find("out2\n"));
}

TEST_F(RunSSHTest, AFailingScriptGivesItsOutputAndTheExitStatus) {
  auto r = directSSH().runSSH("127.0.1.1", "echo partial\nexit 3\necho never", Stream::Off);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(stripSSHNotices(r.Output), "partial\n");
  EXPECT_EQ(r.Status.error().message(), "exit status 3");
  EXPECT_TRUE(r.Status.error().is(ErrorKind::ExitStatus));
}

TEST_F(RunSSHTest, TheLimitKillsOnlyTheLocalClientAndKeepsThePartialOutput) {
  const int childrenBefore = childProcesses();
  // The limit leaves the connection ample time on a loaded machine, so
  // "before" is printed before it runs out; the script's sleep outlasts it
  // by far, so a run that ends well before the sleep shows the kill.
  auto t0 = std::chrono::steady_clock::now();
  auto r = directSSH().runSSH("127.0.1.2", "echo before\n/usr/bin/sleep 60\necho after",
                              Stream::Off, 8s);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, 8s);
  EXPECT_LT(elapsed, 30s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Status.error().message(), "SSH command timed out after 8 seconds");
  EXPECT_TRUE(r.Status.error().is(ErrorKind::Timeout));
  EXPECT_EQ(stripSSHNotices(r.Output), "before\n");
  EXPECT_EQ(childProcesses(), childrenBefore);
  // The tool goes on; the server answers the next call.
  EXPECT_TRUE(directSSH().runSSH("127.0.1.2", "true", Stream::Off).ok());
}

TEST_F(RunSSHTest, TimeoutTextNamesTheLimit) {
  EXPECT_EQ(sshTimeoutText(kSSHLimit), "SSH command timed out after 5 minutes");
  EXPECT_EQ(sshTimeoutText(1min), "SSH command timed out after 1 minute");
  EXPECT_EQ(sshTimeoutText(90s), "SSH command timed out after 90 seconds");
  EXPECT_EQ(sshTimeoutText(1s), "SSH command timed out after 1 second");
}

TEST_F(RunSSHTest, ClientFailuresSayWhatToTryNext) {
  // An address without an sshd: the client's own failure, quickly, with its
  // last line and the command to try by hand.
  if (!somethingListensOn("127.0.0.9", 22)) {
    auto r = directSSH().runSSH("127.0.0.9", "true", Stream::Off);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.Status.error().message(),
              "ssh root@127.0.0.9 failed (exit status 255): ssh: connect to host 127.0.0.9 port "
              "22: Connection refused; try it by hand: ssh root@127.0.0.9");
    EXPECT_TRUE(r.Status.error().is(ErrorKind::ExitStatus));
    EXPECT_EQ(r.Status.error().status(), 255);
    EXPECT_NE(r.Output.find("port 22: Connection refused"), std::string::npos) << r.Output;
  }
  // No ssh on PATH at all.
  std::string path = ::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  auto r = directSSH().runSSH("127.0.1.1", "true", Stream::Off);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Status.error().message(), "start ssh: executable file not found in $PATH");
  EXPECT_EQ(r.Output, "");
}

class NoticeTest : public RemoteTest {};

TEST_F(NoticeTest, FirstContactNoticeNeverReachesAParsedText) {
  const std::string ip = "127.0.1.3";
  ASSERT_TRUE(harness().forgetHostKeys());
  auto first = directSSH().runSSH(ip, "cat /etc/hostname", Stream::Off);
  ASSERT_TRUE(first.ok()) << first.Output;
  // The real client really says it, into the captured output.
  EXPECT_NE(first.Output.find("Warning: Permanently added '127.0.1.3' (ED25519) to the list of "
                              "known hosts."),
            std::string::npos)
      << first.Output;
  EXPECT_EQ(stripSSHNotices(first.Output), "server-127-0-1-3\n");

  auto second = directSSH().runSSH(ip, "cat /etc/hostname", Stream::Off);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.Output, "server-127-0-1-3\n");
}

TEST(StripSSHNotices, RemovesOnlyTheClientsOwnLines) {
  const std::string added =
      "Warning: Permanently added '127.0.1.3' (ED25519) to the list of known hosts.";
  const std::string pq =
      "** WARNING: connection is not using a post-quantum key exchange algorithm.\n"
      "** This session may be vulnerable to \"store now, decrypt later\" attacks.\n"
      "** The server may need to be upgraded. See https://openssh.com/pq.html\n";
  struct Case {
    std::string In, Want;
  };
  const Case cases[] = {
      {added + "\nversion: \"0.1\"\n", "version: \"0.1\"\n"},
      {added + "\r\n__MISSING__\n", "__MISSING__\n"},
      {"a: 1\n" + added + "\nb: 2\n", "a: 1\nb: 2\n"},
      {"a: 1\n" + added, "a: 1\n"},
      {"Warning: Permanently added the ECDSA host key for IP address '10.0.0.1' to the list of "
       "known hosts.\nx\n",
       "x\n"},
      {pq + "x\n** kept: not part of the block\n", "x\n** kept: not part of the block\n"},
      {pq + added + "\n[Unit]\n", "[Unit]\n"},
      // Lines that only resemble a notice are content.
      {"  " + added + "\n", "  " + added + "\n"},
      {"Warning: disk almost full\n", "Warning: disk almost full\n"},
      {"** This session may be vulnerable\n", "** This session may be vulnerable\n"},
      {"no final line break", "no final line break"},
      {"", ""},
      {"\n\n", "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripSSHNotices(c.In), c.Want) << c.In;
}

class ScpTest : public RemoteTest {
 protected:
  std::string localFile(const std::string& name, const std::string& content, mode_t mode) {
    std::string p = dir_.file(name);
    writeTextFile(p, content);
    ::chmod(p.c_str(), mode);
    return p;
  }
  TempDir dir_{"scp"};
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(ScpTest, UploadsAByteIdenticalCopyWithTheLocalModeBits) {
  const std::string ip = "127.0.1.4";
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 31 % 256));
  struct Case {
    const char* Name;
    mode_t Mode;
    std::string Remote;
    std::function<void()> Before;  // the state of the remote path
  };
  const Case cases[] = {
      {"new file", 0750, "/opt/tarn-hold", [] {}},
      {"over a file with other mode bits", 0640, "/opt/tarn-hold", [] {}},
      {"over a read-only file", 0755, "/opt/ro",
       [&] {
         writeTextFile(harness().serverFile(ip, "/opt/ro"), "old");
         ::chmod(harness().serverFile(ip, "/opt/ro").c_str(), 0400);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Before();
    std::string local = localFile("tarn-hold", content, c.Mode);
    ui::RecordingReporter rec1;
    Status st = directSSH().scpFile(rec1, local, ip, c.Remote);
    std::string shown = rec1.out();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(shown, "  uploading tarn-hold \u2192 127.0.1.4:" + c.Remote + "\n");
    std::string remote = harness().serverFile(ip, c.Remote);
    EXPECT_TRUE(readTextFile(remote) == content);
    EXPECT_EQ(modeOf(remote), c.Mode);
  }
  // The copy lands beside the target; the check and rename follow over ssh.
  const std::string log = harness().clientLog();
  EXPECT_NE(log.find("scp [-o] [StrictHostKeyChecking=accept-new] [-o] [ConnectTimeout=10] [" +
                     dir_.file("tarn-hold") + "] [root@127.0.1.4:/opt/ro.upload]"),
            std::string::npos)
      << log;
  EXPECT_EQ(lastClientCall(harness()),
            "ssh [-o] [StrictHostKeyChecking=accept-new] [-o] [ConnectTimeout=10] "
            "[root@127.0.1.4] [bash -s]");
  EXPECT_FALSE(std::filesystem::exists(harness().serverFile(ip, "/opt/ro.upload")));
}

TEST_F(ScpTest, ReplacesABinaryThatIsRunning) {
  // A running executable cannot be opened for writing; the copy beside it,
  // renamed over it, gets through while the old process keeps its old file.
  const std::string ip = "127.0.1.5";
  ASSERT_TRUE(harness().wipe(ip));
  const std::string started = harness().serverFile(ip, "/tmp/started");
  const std::string release = harness().serverFile(ip, "/tmp/release");
  std::thread running([&] {
    auto r =
        directSSH().runSSH(ip,
                           "cp /usr/bin/sleep /opt/busy\n/opt/busy 60 & pid=$!\n"
                           "touch /tmp/started\n"
                           "while [ ! -e /tmp/release ]; do /usr/bin/sleep 0.05; done\nkill $pid\n",
                           Stream::Off, 30s);
    EXPECT_TRUE(r.ok()) << r.Output;
  });
  for (int i = 0; i < 400 && !std::filesystem::exists(started); ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(std::filesystem::exists(started));
  std::string local = localFile("busy", "#!/bin/sh\necho new\n", 0755);
  Status st = directSSH().scpFile(ui::Reporter::standard(), local, ip, "/opt/busy");
  writeTextFile(release, "");
  running.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readTextFile(harness().serverFile(ip, "/opt/busy")), "#!/bin/sh\necho new\n");
}

TEST_F(ScpTest, AFailedCopyIsReturned) {
  std::string local = localFile("f", "x", 0644);
  ::testing::internal::CaptureStderr();
  Status st = directSSH().scpFile(ui::Reporter::standard(), local, "127.0.1.4", "/no/such/dir/f");
  std::string shown = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1");
  EXPECT_TRUE(st.error().is(ErrorKind::ExitStatus));
  // scp's own messages are on the terminal.
  EXPECT_NE(shown.find("/no/such/dir/f"), std::string::npos) << shown;

  // Collected instead (an upload beside other work): the same failure, and
  // scp's messages through the reporter, after the upload's line; nothing
  // on the terminal.
  ui::RecordingReporter rec;
  ::testing::internal::CaptureStderr();
  Status collected = directSSH().scpFile(rec, local, "127.0.1.4", "/no/such/dir/f", Stream::Off);
  std::string onTerminal = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(), "exit status 1");
  EXPECT_EQ(onTerminal, "");
  const std::string line = "  uploading f \u2192 127.0.1.4:/no/such/dir/f\n";
  EXPECT_EQ(rec.out().rfind(line, 0), 0u) << rec.out();
  EXPECT_NE(rec.out().find("/no/such/dir/f", line.size()), std::string::npos) << rec.out();

  Status missing = directSSH().scpFile(ui::Reporter::standard(), dir_.file("absent"), "127.0.1.4",
                                       "/opt/absent");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(harness().serverFile("127.0.1.4", "/opt/absent")));
}

// What the client says of a server's master behind the sockets in dir: its
// process id, or 0 when there is none.
int masterPid(const std::string& dir, const std::string& ip) {
  proc::Launch launch;
  launch.Program = "ssh";
  launch.Args = {"-o", "ControlPath=" + dir + "/%C", "-O", "check", "root@" + ip};
  launch.Limit = 30s;
  auto o = proc::run(launch);
  if (!o || !o->success()) return 0;
  const std::string key = "Master running (pid=";
  size_t at = o->Output.find(key);
  return at == std::string::npos ? 0 : std::atoi(o->Output.c_str() + at + key.size());
}

// The pipes among a process's open descriptors.
int pipesHeldBy(int pid) {
  int n = 0;
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(fds, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(it->path(), lec).string().rfind("pipe:", 0) == 0) ++n;
  }
  return n;
}

// Gone, or a zombie waiting for its parent; a process that is ending is
// given a few seconds.
bool processGone(int pid) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && line.compare(close + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class SharedConnectionsTest : public RemoteTest {
 protected:
  TempDir dir_{"shared"};
};

TEST_F(SharedConnectionsTest, EachServerKeepsOneConnectionAndNoMasterOutlivesTheRun) {
  const std::vector<std::string> servers = {"127.0.1.40", "127.0.1.41"};
  std::vector<size_t> before;
  for (const auto& ip : servers) {
    ASSERT_TRUE(harness().wipe(ip));
    before.push_back(harness().sessionConnections(ip).size());
  }
  const std::string local = dir_.file("payload");
  writeTextFile(local, "payload\n");
  const int childrenBefore = childProcesses();

  std::string control;
  std::vector<int> masters;
  {
    OpenSSHRemote run(Sharing::PerServer);
    const SharedConnections& share = *run.connections();
    EXPECT_EQ(share.dir(), "");  // nothing is made before the first call
    for (int round = 0; round < 2; ++round) {
      for (const auto& ip : servers) {
        // Each call returns as soon as its session ends, though the master
        // its first call started lives on: the master holds none of the
        // runner's pipes (a limit that fired would say otherwise).
        auto r = run.runSSH(ip, "cat /etc/hostname", Stream::Off, 60s);
        ASSERT_TRUE(r.ok()) << r.Status.error().message() << r.Output;
        std::string host = ip;
        std::replace(host.begin(), host.end(), '.', '-');
        EXPECT_EQ(stripSSHNotices(r.Output), "server-" + host + "\n");
      }
    }
    for (const auto& ip : servers) {
      ui::RecordingReporter rec;
      ASSERT_TRUE(run.scpFile(rec, local, ip, "/opt/payload"));
      EXPECT_EQ(readTextFile(harness().serverFile(ip, "/opt/payload")), "payload\n");
    }
    control = share.dir();
    ASSERT_NE(control, "");
    EXPECT_EQ(share.servers(), servers);
    struct stat st {};
    ASSERT_EQ(::stat(control.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(lastClientCall(harness()).find("[ControlPath=" + control + "/%C]"), std::string::npos)
        << lastClientCall(harness());
    int sockets = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(control)) ++sockets;
    EXPECT_EQ(sockets, 2);
    for (const auto& ip : servers) {
      int pid = masterPid(control, ip);
      ASSERT_GT(pid, 0) << ip;
      EXPECT_EQ(pipesHeldBy(pid), 0) << ip;
      masters.push_back(pid);
    }
    EXPECT_NE(masters[0], masters[1]);
    // The masters left the clients that started them; no child is waiting.
    EXPECT_EQ(childProcesses(), childrenBefore);
  }
  // The run is over: masters closed, sockets and their directory gone.
  EXPECT_FALSE(std::filesystem::exists(control));
  for (int pid : masters) EXPECT_TRUE(processGone(pid)) << pid;

  // Every session of a server (two scripts, the removal before the upload,
  // the upload) came over that server's one connection, to its own address.
  std::vector<std::string> connections;
  for (size_t i = 0; i < servers.size(); ++i) {
    auto all = harness().sessionConnections(servers[i]);
    std::vector<std::string> seen(all.begin() + static_cast<long>(before[i]), all.end());
    ASSERT_EQ(seen.size(), 4u) << servers[i];
    for (const auto& c : seen) EXPECT_EQ(c, seen[0]) << servers[i];
    EXPECT_NE(seen[0].find(" " + servers[i] + " "), std::string::npos) << seen[0];
    connections.push_back(seen[0]);
  }
  EXPECT_NE(connections[0], connections[1]);
}

TEST_F(SharedConnectionsTest, EachRunKeepsItsOwnConnections) {
  const std::string ip = "127.0.1.42";
  OpenSSHRemote outer(Sharing::PerServer);
  ASSERT_TRUE(outer.runSSH(ip, "true", Stream::Off).ok());
  const std::string control = outer.connections()->dir();
  ASSERT_NE(control, "");
  EXPECT_EQ(outer.runSSHArgs(ip),
            (std::vector<std::string>{"-o", "StrictHostKeyChecking=accept-new", "-o",
                                      "ConnectTimeout=10", "-o", "ControlMaster=auto", "-o",
                                      "ControlPath=" + control + "/%C", "-o", "ControlPersist=120",
                                      "-o", "ServerAliveInterval=15", "root@" + ip, "bash -s"}));
  {
    // Another run's connections are its own and, when it ends, it closes
    // only those; one that shares nothing names no control socket at all.
    OpenSSHRemote inner(Sharing::PerServer);
    ASSERT_TRUE(inner.runSSH(ip, "true", Stream::Off).ok());
    const std::string innerControl = inner.connections()->dir();
    ASSERT_NE(innerControl, "");
    EXPECT_NE(innerControl, control);
    EXPECT_GT(masterPid(innerControl, ip), 0);
    EXPECT_EQ(directSSH().runSSHArgs(ip),
              (std::vector<std::string>{"-o", "StrictHostKeyChecking=accept-new", "-o",
                                        "ConnectTimeout=10", "root@" + ip, "bash -s"}));
    EXPECT_EQ(directSSH().connections(), nullptr);
  }
  EXPECT_GT(masterPid(control, ip), 0);
  // A server that could not be reached has no master to close; the end of
  // the run goes on past it.
  if (!somethingListensOn("127.0.0.9", 22)) {
    EXPECT_FALSE(outer.runSSH("127.0.0.9", "true", Stream::Off).ok());
    EXPECT_EQ(outer.connections()->servers(), (std::vector<std::string>{ip, "127.0.0.9"}));
  }
}

}  // namespace
}  // namespace upcloud::test
