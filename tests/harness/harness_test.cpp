// The sandboxed servers themselves: what a session sees, that servers are
// apart from each other and from the host, and the shims the servers' scripts
// rely on (cloud-init running the first-boot script, systemctl, health).
#include "harness/harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "proc/process.h"
#include "remote/ssh.h"
#include "support/direct_ssh.h"
#include "support/tool.h"

namespace upcloud::test {
namespace {

class HarnessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = Harness::start();
    if (!h) {
      startError_ = h.error();
      return;
    }
    harness_ = h->release();
    harness_->usePathInProcess();
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void SetUp() override {
    if (harness_ == nullptr) {
      // Only a machine that cannot run the servers skips; a harness that
      // fails to start is a failure.
      if (startError_ && startError_->is(ErrorKind::NotFound))
        GTEST_SKIP() << startError_->message();
      FAIL() << (startError_ ? startError_->message() : "no harness");
    }
  }

  // A fresh server for this test.
  std::string freshServer(const std::string& ip) {
    EXPECT_TRUE(harness_->wipe(ip)) << ip;
    return ip;
  }

  // Runs script on ip; the output without the client's notices.
  std::string remote(const std::string& ip, const std::string& script) {
    auto r = directSSH().runSSH(ip, script, Stream::Off);
    EXPECT_TRUE(r.ok()) << script << "\n" << r.Output << (r.ok() ? "" : r.Status.error().message());
    return stripSSHNotices(r.Output);
  }

  static inline Harness* harness_ = nullptr;
  static inline std::optional<Error> startError_;
};

TEST_F(HarnessTest, SessionRunsAsRootInTheServersOwnRoot) {
  auto ip = freshServer("127.0.1.201");
  std::string out = remote(ip,
                           "id -u; hostname; test -f /etc/passwd && echo passwd;"
                           "touch /usr/probe 2>/dev/null || echo usr-read-only;"
                           "echo kept > /tmp/mark; echo data > /opt/file; command -v systemctl\n");
  EXPECT_EQ(out, "0\nserver-127-0-1-201\npasswd\nusr-read-only\n/run/harness/bin/systemctl\n");
  // What a session writes is the server's, on the host under its root, and
  // lasts to the next session.
  EXPECT_EQ(readTextFile(harness_->serverFile(ip, "/opt/file")), "data\n");
  EXPECT_EQ(remote(ip, "cat /tmp/mark"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists("/opt/file") && readTextFile("/opt/file") == "data\n");
}

TEST_F(HarnessTest, ServersAreApartAndWipedServersStartFresh) {
  auto a = freshServer("127.0.1.202");
  auto b = freshServer("127.0.1.203");
  remote(a, "echo a > /root/who");
  EXPECT_EQ(remote(b, "cat /root/who 2>/dev/null || echo none"), "none\n");
  EXPECT_EQ(remote(a, "cat /root/who"), "a\n");
  ASSERT_TRUE(harness_->wipe(a));
  EXPECT_EQ(remote(a, "cat /root/who 2>/dev/null || echo none"), "none\n");
}

TEST_F(HarnessTest, TheServerIsTheAddressConnectedTo) {
  auto a = freshServer("127.0.1.202");
  auto b = freshServer("127.0.1.203");
  // Whatever name the client used and recorded the host key under, the
  // session runs on the server whose address the connection went to.
  proc::Launch launch;
  launch.Program = "ssh";
  launch.Args = {"-o",      "StrictHostKeyChecking=accept-new", "-o", "HostName=" + b, "root@" + a,
                 "hostname"};
  launch.Limit = std::chrono::seconds(30);
  auto o = proc::run(launch);
  ASSERT_TRUE(o);
  EXPECT_EQ(stripSSHNotices(o->Output), "server-127-0-1-203\n") << o->Output;
  // The readiness probe's address runs no command and is no server.
  launch.Args = {"-o", "StrictHostKeyChecking=accept-new", "root@harness-probe", "echo reached"};
  o = proc::run(launch);
  ASSERT_TRUE(o);
  EXPECT_EQ(stripSSHNotices(o->Output), "harness-ok\n") << o->Output;
  EXPECT_FALSE(std::filesystem::exists(harness_->serverRoot("127.0.0.1")));
}

TEST_F(HarnessTest, RefusesAnAddressThatIsNoServer) {
  // The address becomes a path on the host: nothing but 127.0.1.N passes,
  // whatever sshd reports as the connection's own address.
  for (std::string bad : {"../../etc", "127.0.1.0", "127.0.1.255", "10.0.1.2", ""}) {
    proc::Launch launch;
    launch.Program = std::string(UPCLOUD_TEST_SOURCE_DIR) + "/harness/session";
    launch.Args = {harness_->dir()};
    launch.Env = proc::mergeEnvironment(
        proc::currentEnvironment(),
        {"SSH_CONNECTION=127.0.0.1 40000 " + bad + " 22", "SSH_ORIGINAL_COMMAND=echo reached"});
    launch.Limit = std::chrono::seconds(30);
    auto o = proc::run(launch);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->ExitCode, 255) << bad;
    EXPECT_NE(o->Output.find("harness: no server for address"), std::string::npos) << o->Output;
    EXPECT_EQ(o->Output.find("reached"), std::string::npos);
  }
}

// A silenced server takes the connection and never greets: the client gives
// up at its own connect timeout, as with a machine that hangs; the other
// servers answer meanwhile, and the silenced one again once it is lifted.
TEST_F(HarnessTest, SilencedServersAcceptButNeverAnswer) {
  const std::string silent = freshServer("127.0.1.211"), other = freshServer("127.0.1.212");
  auto login = [&](const std::string& ip) {
    proc::Launch launch;
    launch.Program = "ssh";
    launch.Args = {"-o",         "StrictHostKeyChecking=accept-new",
                   "-o",         "ConnectTimeout=2",
                   "root@" + ip, "hostname"};
    launch.Limit = std::chrono::seconds(30);
    auto o = proc::run(launch);
    EXPECT_TRUE(o);
    return o ? *o : proc::Outcome{};
  };
  ASSERT_TRUE(harness_->silence({silent}));
  auto o = login(silent);
  EXPECT_EQ(o.ExitCode, 255);
  EXPECT_FALSE(o.TimedOut);
  EXPECT_NE(o.Output.find("banner exchange"), std::string::npos) << o.Output;
  EXPECT_EQ(stripSSHNotices(login(other).Output), "server-127-0-1-212\n");

  ASSERT_TRUE(harness_->silence({}));
  o = login(silent);
  EXPECT_TRUE(o.success()) << o.Output;
  EXPECT_EQ(stripSSHNotices(o.Output), "server-127-0-1-211\n");
}

// Connection sharing keyed on the host, port and user (ControlPath %C), as
// the tool may use it against real servers: each server gets a master
// connection of its own, and what runs over one runs on its server.
TEST_F(HarnessTest, SharedConnectionsStayWithTheirServer) {
  const std::vector<std::string> servers = {freshServer("127.0.1.208"), freshServer("127.0.1.209")};
  // Not under the build tree: a control socket's path must stay short
  // (the client adds a suffix of its own while it sets one up).
  char tmpl[] = "/tmp/harness-mux.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string control = tmpl;
  // ssh [-O control-command] root@ip [command]
  auto ssh = [&](const std::string& ip, const std::string& controlCommand,
                 const std::string& command) {
    proc::Launch launch;
    launch.Program = "ssh";
    launch.Args = {"-o", "StrictHostKeyChecking=accept-new", "-o", "ControlMaster=auto",
                   "-o", "ControlPath=" + control + "/%C",   "-o", "ControlPersist=60"};
    if (!controlCommand.empty()) launch.Args.insert(launch.Args.end(), {"-O", controlCommand});
    launch.Args.push_back("root@" + ip);
    if (!command.empty()) launch.Args.push_back(command);
    launch.Limit = std::chrono::seconds(30);
    auto o = proc::run(launch);
    EXPECT_TRUE(o);
    return o ? *o : proc::Outcome{};
  };

  std::vector<size_t> before;
  for (const auto& ip : servers) before.push_back(harness_->sessionConnections(ip).size());
  for (const auto& ip : servers) {
    auto o = ssh(ip, "", "echo " + ip + " > /root/who");
    EXPECT_TRUE(o.success()) << o.Output;
  }
  // One master each, behind one socket each.
  std::vector<std::string> masters;
  for (const auto& ip : servers) {
    auto o = ssh(ip, "check", "");
    EXPECT_TRUE(o.success()) << o.Output;
    EXPECT_NE(o.Output.find("Master running"), std::string::npos) << o.Output;
    masters.push_back(o.Output);
  }
  EXPECT_NE(masters[0], masters[1]);
  int sockets = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(control)) ++sockets;
  EXPECT_EQ(sockets, 2);

  // Commands over the masters, alternating between the servers.
  for (int round = 0; round < 2; ++round) {
    for (const auto& ip : servers) {
      auto o = ssh(ip, "", "cat /root/who; hostname");
      std::string host = ip;
      std::replace(host.begin(), host.end(), '.', '-');
      EXPECT_EQ(stripSSHNotices(o.Output), ip + "\nserver-" + host + "\n");
    }
  }
  // Every session of a server came over that server's one connection, to its
  // own address; the two connections differ.
  std::vector<std::string> connections;
  for (size_t i = 0; i < servers.size(); ++i) {
    const std::string& ip = servers[i];
    auto all = harness_->sessionConnections(ip);
    std::vector<std::string> seen(all.begin() + static_cast<long>(before[i]), all.end());
    ASSERT_EQ(seen.size(), 3u) << ip;
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
    EXPECT_NE(seen[0].find(" " + ip + " "), std::string::npos) << seen[0];
    connections.push_back(seen[0]);
  }
  EXPECT_NE(connections[0], connections[1]);

  for (const auto& ip : servers) (void)ssh(ip, "exit", "");
  std::error_code ec;
  std::filesystem::remove_all(control, ec);
}

TEST_F(HarnessTest, ShortSleepsStayAndLongOnesAreCut) {
  auto ip = freshServer("127.0.1.204");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(remote(ip, "sleep 30 && sleep 0.01 && echo slept"), "slept\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// The shape of the servers' first-boot script: everything in it must work
// in the sandbox without touching the host.
const char* kFirstBoot = R"(#!/bin/bash
set -euo pipefail
exec > >(tee /var/log/demo-setup.log) 2>&1
echo "=== Demo Setup: demo-hold ==="
for i in $(seq 1 30); do
  if getent hosts deb.debian.org > /dev/null 2>&1; then echo "Network ready after ${i}s"; break; fi
  sleep 1
done
export DEBIAN_FRONTEND=noninteractive
apt-get update && apt-get upgrade -y
apt-get install -y git gcc make curl libsqlite3-dev nodejs npm htop systemd-timesyncd
sed -i 's/^#NTP=.*/NTP=0.pool.ntp.org 1.pool.ntp.org/' /etc/systemd/timesyncd.conf
timedatectl set-ntp true
if [ ! -f /swapfile ]; then
  dd if=/dev/zero of=/swapfile bs=1M count=2048
  chmod 600 /swapfile && mkswap /swapfile && swapon /swapfile
  echo '/swapfile none swap sw 0 0' >> /etc/fstab
fi
mkdir -p /opt/demo/bin
useradd --system --no-create-home --shell /usr/sbin/nologin demo || true
mkdir -p /var/lib/demo && chown demo:demo /var/lib/demo
mkdir -p /etc/demo
if [ ! -f /etc/demo/hold.yaml ]; then
cat > /etc/demo/hold.yaml << 'CFGEOF'
version: "0.1"
secret: '$HOME `x` \n'
CFGEOF
fi
cat > /etc/systemd/system/demo-hold.service << 'SVCEOF'
[Service]
ExecStart=/opt/demo/bin/demo-hold serve --config /etc/demo/hold.yaml

[Install]
WantedBy=multi-user.target
SVCEOF
systemctl daemon-reload
systemctl enable demo-hold
echo "=== Setup complete at $(date -u) ==="
)";

TEST_F(HarnessTest, CloudInitRunsTheUserDataOnceWhenWaitedFor) {
  const std::string ip = "127.0.1.205";
  ASSERT_TRUE(harness_->setUserData(ip, kFirstBoot));
  freshServer(ip);
  // The reference copy is there from creation; the script has not run yet.
  EXPECT_EQ(remote(ip, "cat /var/lib/cloud/instance/scripts/part-001"), kFirstBoot);
  EXPECT_EQ(remote(ip, "cloud-init status"), "status: running\n");
  EXPECT_EQ(remote(ip, "cloud-init status --wait 2>/dev/null || true"), "status: done\n");

  std::string log = readTextFile(harness_->serverFile(ip, "/var/log/demo-setup.log"));
  EXPECT_NE(log.find("Network ready after 1s"), std::string::npos) << log;
  EXPECT_NE(log.find("=== Setup complete at"), std::string::npos) << log;
  EXPECT_EQ(readTextFile(harness_->serverFile(ip, "/etc/demo/hold.yaml")),
            "version: \"0.1\"\nsecret: '$HOME `x` \\n'\n");
  EXPECT_NE(readTextFile(harness_->serverFile(ip, "/etc/passwd")).find("\ndemo:"),
            std::string::npos);
  EXPECT_EQ(
      remote(ip,
             "stat -c %U /var/lib/demo; systemctl is-enabled demo-hold;"
             "grep ^NTP= /etc/systemd/timesyncd.conf; cat /var/lib/harness/ntp;"
             "cat /var/lib/harness/swaps; tail -n1 /etc/fstab; test -d /opt/demo/bin && echo bin"),
      "demo\nenabled\nNTP=0.pool.ntp.org 1.pool.ntp.org\ntrue\n/swapfile\n"
      "/swapfile none swap sw 0 0\nbin\n");
  // Nothing of it reached the host.
  EXPECT_FALSE(std::filesystem::exists("/etc/demo/hold.yaml"));
  // A second wait does not run the script again.
  remote(ip, "rm /var/log/demo-setup.log; cloud-init status --wait");
  EXPECT_FALSE(std::filesystem::exists(harness_->serverFile(ip, "/var/log/demo-setup.log")));
}

// A stand-in service binary with the self-check the fixture's Go programs
// have: "serve --config FILE --check".
const char* kCheckingService = R"(#!/bin/sh
[ "$1 $2 $4" = "serve --config --check" ] || exit 2
[ -r "$3" ] || { echo "read config: $3: missing" >&2; exit 1; }
grep -qx 'harness_start: fail' "$3" && { echo "refusing to start" >&2; exit 1; }
echo "listen 5000"
echo "health /health"
if grep -qx 'harness_health: fail' "$3"; then echo "status fail"; else echo "status ok"; fi
)";

const char* kUnit = R"([Unit]
Description=Demo
[Service]
ExecStart=/opt/demo/bin/demo-appview serve --config /etc/demo/appview.yaml
[Install]
WantedBy=multi-user.target
)";

// The restart-and-health script of an update, and the probe of status.
const char* kRestartAndProbe =
    "set -euo pipefail\nsystemctl daemon-reload\nsystemctl restart demo-appview\nsleep 2\n"
    "curl -sf http://localhost:5000/health > /dev/null && echo \"HEALTH_OK\" || echo "
    "\"HEALTH_FAIL\"\n";
const char* kStatusProbe =
    "systemctl is-active demo-appview 2>/dev/null || echo 'inactive'; curl -sf "
    "http://localhost:5000/health > /dev/null 2>&1 && echo 'health:ok' || echo 'health:fail'";

TEST_F(HarnessTest, HealthFollowsWhatWasUploadedAndRestarted) {
  auto ip = freshServer("127.0.1.206");
  auto put = [&](const std::string& path, const std::string& text, mode_t mode) {
    std::string f = harness_->serverFile(ip, path);
    writeTextFile(f, text);
    ::chmod(f.c_str(), mode);
  };

  struct Case {
    const char* Name;
    std::function<void()> Arrange;
    bool RestartOk;
    const char* RestartOut;  // what the restart script printed, when it succeeded
    const char* Probe;       // what the status probe prints afterwards
  };
  const Case cases[] = {
      {"no unit file", [] {}, false, "", "inactive\ninactive\nhealth:fail\n"},
      {"unit without its binary",
       [&] { put("/etc/systemd/system/demo-appview.service", kUnit, 0644); }, false, "",
       "failed\ninactive\nhealth:fail\n"},
      {"binary not executable",
       [&] {
         put("/opt/demo/bin/demo-appview", kCheckingService, 0644);
         put("/etc/demo/appview.yaml", "version: \"0.1\"\n", 0644);
       },
       false, "", "failed\ninactive\nhealth:fail\n"},
      {"healthy", [&] { put("/opt/demo/bin/demo-appview", kCheckingService, 0755); }, true,
       "HEALTH_OK\n", "active\nhealth:ok\n"},
      {"running but unhealthy",
       [&] { put("/etc/demo/appview.yaml", "version: \"0.1\"\nharness_health: fail\n", 0644); },
       true, "HEALTH_FAIL\n", "active\nhealth:fail\n"},
      {"dies at start",
       [&] { put("/etc/demo/appview.yaml", "version: \"0.1\"\nharness_start: fail\n", 0644); },
       true, "HEALTH_FAIL\n", "failed\ninactive\nhealth:fail\n"},
      {"config fixed again", [&] { put("/etc/demo/appview.yaml", "version: \"0.1\"\n", 0644); },
       true, "HEALTH_OK\n", "active\nhealth:ok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Arrange();
    auto r = directSSH().runSSH(ip, kRestartAndProbe, Stream::Off);
    EXPECT_EQ(r.ok(), c.RestartOk) << r.Output;
    if (c.RestartOk) {
      EXPECT_EQ(stripSSHNotices(r.Output), c.RestartOut);
    }
    EXPECT_EQ(remote(ip, kStatusProbe), c.Probe);
  }
  EXPECT_NE(remote(ip, "journalctl -u demo-appview -n 50").find("refusing to start"),
            std::string::npos);
}

TEST_F(HarnessTest, RestartUsesTheUnitAsLoadedUntilDaemonReload) {
  auto ip = freshServer("127.0.1.207");
  remote(ip,
         "mkdir -p /opt/demo/bin /etc/demo && echo 'version: 1' > /etc/demo/appview.yaml\n"
         "cat > /opt/demo/bin/demo-appview << 'EOF'\n" +
             std::string(kCheckingService) +
             "EOF\nchmod 755 /opt/demo/bin/demo-appview\n"
             "cat > /etc/systemd/system/demo-appview.service << 'EOF'\n" +
             kUnit + "EOF\nsystemctl restart demo-appview\n");
  // The unit now names a binary that is not there; without a reload the old
  // definition stays in effect, with systemd's warning.
  remote(ip,
         "sed -i 's|/opt/demo/bin/demo-appview|/opt/demo/bin/gone|' "
         "/etc/systemd/system/demo-appview.service");
  auto r = directSSH().runSSH(ip, "systemctl restart demo-appview", Stream::Off);
  EXPECT_TRUE(r.ok()) << r.Output;
  EXPECT_NE(r.Output.find("changed on disk. Run 'systemctl daemon-reload' to reload units."),
            std::string::npos)
      << r.Output;
  r = directSSH().runSSH(ip, "systemctl daemon-reload && systemctl restart demo-appview",
                         Stream::Off);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.Output.find("Job for demo-appview.service failed"), std::string::npos) << r.Output;
  EXPECT_NE(readTextFile(harness_->serverFile(ip, "/var/lib/harness/systemctl.log"))
                .find("daemon-reload\nrestart demo-appview\n"),
            std::string::npos);
}

}  // namespace
}  // namespace upcloud::test
