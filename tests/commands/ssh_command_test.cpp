// `upcloud ssh <target>`: the real binary, its state file and an interactive
// login on a sandboxed server through the real ssh client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/state.h"
#include "harness/harness.h"
#include "proc/process.h"
#include "simulator.h"
#include "support/tool.h"

namespace upcloud::test {
namespace {

using namespace std::chrono_literals;

class SSHCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = Harness::start();
    if (!h) {
      startError_ = h.error();
      return;
    }
    harness_ = h->release();
    // The tool asks the API whether a server is still at the address the
    // state records before it connects.
    sim_ = new sim::Simulator();
    if (auto st = sim_->start(); !st) startError_ = st.error();
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
    if (sim_ != nullptr) sim_->stop();
    delete sim_;
    sim_ = nullptr;
  }

  static sim::Json server(const char* uuid, const char* title, const char* publicIP,
                          const char* privateIP) {
    auto address = [](const char* ip) {
      return sim::Json{{"ip_address", sim::Json::array({{{"address", ip}, {"family", "IPv4"}}})}};
    };
    return sim::Json{
        {"uuid", uuid},
        {"title", title},
        {"zone", "fi-hel2"},
        {"state", "started"},
        {"networking",
         {{"interfaces",
           {{"interface",
             sim::Json::array({{{"type", "public"}, {"ip_addresses", address(publicIP)}},
                               {{"type", "private"}, {"ip_addresses", address(privateIP)}}})}}}}}};
  }
  void SetUp() override {
    if (harness_ == nullptr) {
      // Only a machine that cannot run the servers skips; a harness that
      // fails to start is a failure.
      if (startError_ && startError_->is(ErrorKind::NotFound))
        GTEST_SKIP() << startError_->message();
      FAIL() << (startError_ ? startError_->message() : "no harness");
    }
    InfraState s;
    s.Zone = "fi-hel2";
    s.Appview = {"00a10000-0000-4000-8000-000000000001", "127.0.1.11", "10.0.1.2"};
    s.Hold = {"00b20000-0000-4000-8000-000000000002", "127.0.1.12", "10.0.1.3"};
    ASSERT_TRUE(saveStateTo(e2eStatePath(), s));
    ASSERT_TRUE(sim_->loadScenario(sim::Json{
        {"servers", sim::Json::array({server("00a10000-0000-4000-8000-000000000001",
                                             "quillon-appview", "127.0.1.11", "10.0.1.2"),
                                      server("00b20000-0000-4000-8000-000000000002", "quillon-hold",
                                             "127.0.1.12", "10.0.1.3")})}}));
  }
  void TearDown() override { (void)deleteStateAt(e2eStatePath()); }

  ToolResult ssh(const std::string& target, const std::string& typed) {
    ToolOptions o;
    o.StdinData = typed;
    o.Env["PATH"] = harness_->pathWithWrappers();
    o.Env["UPCLOUD_TOKEN"] = "test-token";
    o.Env["UPCLOUD_DEBUG_API_BASE_URL"] = sim_->baseURL();
    return runTool({"ssh", target}, o);
  }

  static std::string lastClientCall() {
    std::string log = harness_->clientLog();
    if (!log.empty() && log.back() == '\n') log.pop_back();
    return log.substr(log.rfind('\n') + 1);
  }

  static inline Harness* harness_ = nullptr;
  static inline sim::Simulator* sim_ = nullptr;
  static inline std::optional<Error> startError_;
};

TEST_F(SSHCommandTest, LogsInToTheChosenServer) {
  // Without a terminal the login shell reads the typed lines as commands.
  auto r = ssh("hold", "hostname\nid -un\nexit 0\n");
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out, "Connecting to hold (127.0.1.12)...\nserver-127-0-1-12\nroot\n");
  // The deployment's own known_hosts; a server whose key is not recorded yet
  // is learned at this first contact, in a file of its address's own.
  EXPECT_EQ(lastClientCall(), "ssh [-o] [UserKnownHostsFile=" + e2eSourceDir() +
                                  "/known_hosts.learning-127.0.1.12 " + e2eSourceDir() +
                                  "/known_hosts] [-o] [StrictHostKeyChecking=accept-new] "
                                  "[root@127.0.1.12]");

  r = ssh("appview", "hostname\n");
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "Connecting to appview (127.0.1.11)...\nserver-127-0-1-11\n");
}

// A state that records no address for the target (a teardown that kept the
// object storage) has nothing to connect to: no ssh is started.
TEST_F(SSHCommandTest, ATargetWithoutAnAddressIsNotProvisioned) {
  InfraState s;
  s.Zone = "fi-hel2";
  s.Hold = {"00b20000-0000-4000-8000-000000000002", "127.0.1.12", "10.0.1.3"};
  ASSERT_TRUE(saveStateTo(e2eStatePath(), s));
  const std::string before = harness_->clientLog();
  auto r = ssh("appview", "hostname\n");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Error: appview is not provisioned\n");
  EXPECT_EQ(harness_->clientLog(), before);
}

TEST_F(SSHCommandTest, AFailedSessionFailsTheCommand) {
  auto r = ssh("appview", "exit 3\n");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "Connecting to appview (127.0.1.11)...\n");
  EXPECT_NE(r.Err.find("Error: exit status 3\n"), std::string::npos) << r.Err;
}

TEST_F(SSHCommandTest, UnknownTargetsConnectNowhere) {
  const int sessions = harness_->sessionCount();
  const std::string calls = harness_->clientLog();
  for (std::string target : {"Appview", "HOLD", "scanner", "appview "}) {
    auto r = ssh(target, "");
    EXPECT_EQ(r.ExitCode, 1) << target;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "Error: unknown target: " + target + " (use: appview, hold)\n");
  }
  EXPECT_EQ(harness_->sessionCount(), sessions);
  EXPECT_EQ(harness_->clientLog(), calls);
}

TEST_F(SSHCommandTest, WithoutAStateFileItSaysToProvisionFirst) {
  ASSERT_TRUE(deleteStateAt(e2eStatePath()));
  const int sessions = harness_->sessionCount();
  auto r = ssh("appview", "");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err.rfind("Error: read state.json: ", 0), 0u) << r.Err;
  EXPECT_NE(r.Err.find("(run 'provision' first)\n"), std::string::npos) << r.Err;
  EXPECT_EQ(harness_->sessionCount(), sessions);
}

// The login on a real terminal: tmux gives the tool a pseudo-terminal, and
// the remote shell gets one of its own.
TEST_F(SSHCommandTest, IsInteractiveOnATerminal) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux (package tmux)";
  TempDir dir("tmux");
  const std::string sock = dir.file("sock");
  auto tmux = [&](std::vector<std::string> args) {
    proc::Launch s;
    s.Program = "/usr/bin/tmux";
    args.insert(args.begin(), {"-S", sock});
    s.Args = args;
    s.Limit = 20s;
    auto o = proc::run(s);
    return o ? o->Output : o.error().message();
  };
  auto screen = [&] { return tmux({"capture-pane", "-p", "-J", "-S", "-50", "-t", "t"}); };
  auto waitFor = [&](const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  // The command tmux runs: the tool, then its exit status, then a pause so
  // the pane stays readable.
  const std::string cmd = "env PATH='" + harness_->pathWithWrappers() +
                          "' UPCLOUD_TOKEN=test-token UPCLOUD_DEBUG_API_BASE_URL='" +
                          sim_->baseURL() +
                          "' '" UPCLOUD_E2E_BINARY "' ssh hold; echo \"tool-exit=$?\"; sleep 60";
  tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "40", cmd});
  EXPECT_TRUE(waitFor("Connecting to hold (127.0.1.12)...")) << screen();
  tmux({"send-keys", "-t", "t", "test -t 0 && echo on-a-terminal-$((6 * 7))", "Enter"});
  EXPECT_TRUE(waitFor("\non-a-terminal-42")) << screen();
  tmux({"send-keys", "-t", "t", "exit", "Enter"});
  EXPECT_TRUE(waitFor("tool-exit=0")) << screen();
  tmux({"kill-server"});
}

}  // namespace
}  // namespace upcloud::test
