// How whole runs of the real binary reach the servers: each command over one
// shared connection per server, nothing of which is left once the command
// has ended; an update in at most three sessions a server; status probes
// every server at once.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/strings.h"
#include "e2e/world.h"

namespace upcloud::test {
namespace {

// The processes whose command line names path (a master names its control
// socket there).
std::vector<std::string> processesNaming(const std::string& path) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(path) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

class ConnectionsTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    char tmpl[] = "/tmp/uc-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override {
    EXPECT_TRUE(world().harness().silence({}));
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  // Runs the tool with its temporary directory in tmp_, and checks that the
  // run left nothing there and no process behind.
  ToolResult run(const std::vector<std::string>& args) {
    auto r = world().run(args, "", {{"TMPDIR", tmp_}});
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << args[0];
    EXPECT_EQ(processesNaming(tmp_), std::vector<std::string>{}) << args[0];
    return r;
  }

  std::vector<std::string> sessionsSince(const std::string& ip, size_t from) {
    auto all = world().harness().sessionConnections(ip);
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
  }

  std::string tmp_;
};

TEST_F(ConnectionsTest, EachRunKeepsOneConnectionPerServerAndClosesIt) {
  auto p = run({"provision", "--ssh-key", world().sshKeyPath(), "--zone", "fi-hel2", "--plan",
                "1xCPU-2GB", "--with-scanner"});
  ASSERT_EQ(p.ExitCode, 0) << p.Out << p.Err;
  const InfraState s = world().state();
  const std::vector<std::string> servers = {s.Appview.PublicIP, s.Hold.PublicIP};
  // The tool's calls named a control socket in a directory of its own there.
  EXPECT_NE(world().harness().clientLog().find("[ControlPath=" + tmp_ + "/upcloud-ssh."),
            std::string::npos);

  for (const char* command : {"update", "status"}) {
    SCOPED_TRACE(command);
    std::vector<size_t> before;
    for (const auto& ip : servers)
      before.push_back(world().harness().sessionConnections(ip).size());
    auto r = run({command});
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    // Every session of a server came over one connection to that server's
    // own address, and the two servers' connections differ. (A status
    // probes the hold's services at once; each probe may connect itself.)
    std::vector<std::string> first;
    for (size_t i = 0; i < servers.size(); ++i) {
      auto seen = sessionsSince(servers[i], before[i]);
      ASSERT_FALSE(seen.empty()) << servers[i];
      EXPECT_NE(seen[0].find(" " + servers[i] + " "), std::string::npos) << seen[0];
      if (std::string(command) == "update") {
        EXPECT_GT(seen.size(), 1u) << servers[i];
        for (const auto& c : seen) EXPECT_EQ(c, seen[0]) << servers[i];
        // At most three sessions a server, its companions folded in (the
        // hold runs the scanner): the read of its files, the upload, and
        // one script for the rest.
        EXPECT_LE(seen.size(), 3u) << servers[i];
      }
      first.push_back(seen[0]);
    }
    EXPECT_NE(first[0], first[1]);
  }

  // A re-run of provision on that unchanged deployment: its plan's reads
  // are all it asks of a server before the summary's look at the services,
  // the checks act on them. Appview: one session (first-boot reference,
  // binaries and configuration together), then the summary's. Hold: the S3
  // secret from its configuration, that same session, the scanner's probe
  // and the scanner's configuration, then the summary's.
  std::vector<size_t> before;
  for (const auto& ip : servers) before.push_back(world().harness().sessionConnections(ip).size());
  auto again = run({"provision", "--ssh-key", world().sshKeyPath()});
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_EQ(sessionsSince(servers[0], before[0]).size(), 2u);
  EXPECT_EQ(sessionsSince(servers[1], before[1]).size(), 5u);
}

TEST_F(ConnectionsTest, StatusWaitsForSilentServersOnlyOnce) {
  auto p = run({"provision", "--ssh-key", world().sshKeyPath(), "--zone", "fi-hel2", "--plan",
                "1xCPU-2GB", "--with-scanner"});
  ASSERT_EQ(p.ExitCode, 0) << p.Out << p.Err;
  const InfraState s = world().state();
  // Both servers take connections and never answer: each of the three
  // probes (the scanner's too) ends at the client's connect timeout. Run one
  // after another they would use up the run's deadline, and the load
  // balancer's line would be an error.
  ASSERT_TRUE(world().harness().silence({s.Appview.PublicIP, s.Hold.PublicIP}));
  auto r = run({"status"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  for (const char* title : {"Appview   UUID: ", "Hold      UUID: "}) {
    size_t at = r.Out.find(title);
    ASSERT_NE(at, std::string::npos) << r.Out;
    EXPECT_NE(
        r.Out.find(
            "          State:   started\n          Service: unreachable (connection timed out)\n\n",
            at),
        std::string::npos)
        << r.Out;
  }
  EXPECT_NE(
      r.Out.find(
          "Scanner  (on hold server)\n          Service: unreachable (connection timed out)\n\n"),
      std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("Load Balancer: " + s.LB.UUID + "\n  State: running\n"), std::string::npos)
      << r.Out;
}

}  // namespace
}  // namespace upcloud::test
