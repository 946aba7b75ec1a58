// The operator's daily tools on a deployment that `provision` really made:
// ssh with a command and the list of servers, the services' journals (also
// followed and ended with Ctrl-C), the JSON documents of update and
// teardown, credentials from upctl's configuration file, and the zones and
// plans kept for completion. The real binary, the simulator and the
// sandboxed servers.
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "e2e/running_tool.h"
#include "e2e/world.h"

namespace upcloud::test {
namespace {

using Json = nlohmann::json;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

Json documentOf(const ToolResult& r) {
  Json doc = Json::parse(r.Out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << "standard output is not one JSON document:\n" << r.Out;
  return doc.is_discarded() ? Json::object() : doc;
}

// The README's block of indented lines that follows the line `first`
// (indented as it is), without their indent, up to the next blank line; the
// README's text stands where the tool's output should.
std::string readmeBlock(const std::string& first) {
  const std::string readme = readTextFile(UPCLOUD_README);
  size_t at = readme.find("\n" + first + "\n");
  if (at == std::string::npos) return "<no such block: " + first + ">";
  std::string block;
  size_t pos = at + first.size() + 2;
  while (pos < readme.size()) {
    size_t nl = readme.find('\n', pos);
    std::string line = readme.substr(pos, nl - pos);
    if (line.empty()) break;
    block += (line.rfind("    ", 0) == 0 ? line.substr(4) : line) + "\n";
    pos = nl + 1;
  }
  return block;
}

// The README's whole line that starts with prefix, without its indent.
std::string readmeLine(const std::string& prefix) {
  const std::string readme = readTextFile(UPCLOUD_README);
  size_t at = readme.find("\n" + prefix);
  if (at == std::string::npos) return "<no such line: " + prefix + ">";
  std::string line = readme.substr(at + 1, readme.find('\n', at + 1) - at - 1);
  return line.substr(line.find_first_not_of(' '));
}

class DailyTest : public WorldTest {
 protected:
  void provisioned() {
    auto r = world().run({"provision", "--ssh-key", world().sshKeyPath(), "--zone", "fi-hel2",
                          "--plan", "1xCPU-2GB"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    state_ = world().state();
  }
  std::string serverFile(const std::string& ip, const std::string& path) {
    return world().harness().serverFile(ip, path);
  }
  InfraState state_;
};

TEST_F(DailyTest, SshListsTheServersAndRunsACommandWithItsExitStatus) {
  provisioned();
  const std::string hold = state_.Hold.PublicIP;

  auto list = world().run({"ssh"});
  EXPECT_EQ(list.ExitCode, 0) << list.Err;
  EXPECT_EQ(list.Out, fmt::format("appview  {:<15}  quillon-appview\n"
                                  "hold     {:<15}  quillon-hold\n",
                                  state_.Appview.PublicIP, hold));
  EXPECT_EQ(list.Err, "");
  // The README shows the same, from the first provision's addresses.
  EXPECT_EQ(readmeBlock("    $ upcloud ssh"), list.Out);

  struct Case {
    std::vector<std::string> Args;
    std::string Input;
    int ExitCode;
    std::string Out, Err;
  };
  const std::vector<Case> cases = {
      // The command's own streams and status, nothing of the tool's.
      {{"ssh", "hold", "--", "echo out; echo err >&2; exit 3"}, "", 3, "out\n", "err\n"},
      {{"ssh", "hold", "--", "cat", "/etc/hostname", ">/dev/null", "&&", "echo", "ok"},
       "",
       0,
       "ok\n",
       ""},
      // Its standard input is the tool's.
      {{"ssh", "appview", "--", "tr", "a-z", "A-Z"}, "typed here\n", 0, "TYPED HERE\n", ""},
      {{"ssh", "nowhere", "--", "true"},
       "",
       1,
       "",
       "Error: unknown target: nowhere (use: appview, hold)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[1]);
    auto r = world().run(c.Args, c.Input);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Out << r.Err;
    EXPECT_EQ(r.Out, c.Out);
    EXPECT_EQ(r.Err, c.Err);
  }

  // A login (its commands read from the tool's input, which is no terminal
  // here) checks the server's key against the deployment's own known_hosts,
  // strictly: the key was recorded when the server was made.
  auto login = world().run({"ssh", "hold"}, "echo logged in\n");
  EXPECT_EQ(login.ExitCode, 0) << login.Out << login.Err;
  EXPECT_TRUE(contains(login.Out, "Connecting to hold (" + hold + ")...\nlogged in\n"))
      << login.Out;
  std::string loginCall;
  for (const auto& line : splitLines(world().harness().clientLog())) {
    if (line.rfind("ssh ", 0) == 0) loginCall = line;
  }
  EXPECT_TRUE(contains(loginCall, "[-o] [UserKnownHostsFile=" + e2eSourceDir() +
                                      "/known_hosts] [-o] [StrictHostKeyChecking=yes] [root@" +
                                      hold + "]"))
      << loginCall;

  // A server without an address in the state is named as not provisioned.
  InfraState noHold = state_;
  noHold.Hold.PublicIP.clear();
  world().seedState(noHold);
  auto missing = world().run({"ssh", "hold", "--", "true"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(missing.Err, "Error: hold is not provisioned\n");
  auto listed = world().run({"ssh"});
  EXPECT_TRUE(contains(listed.Out, "hold     (not provisioned)  quillon-hold\n")) << listed.Out;
}

TEST_F(DailyTest, LogsShowTheJournalAndFollowItUntilCtrlC) {
  provisioned();
  const std::string hold = state_.Hold.PublicIP;
  const std::string journal =
      serverFile(hold, "/var/lib/harness/systemd/journal/quillon-hold.service.log");
  writeTextFile(journal, "Jan 02 10:00:00 quillon-hold: one\nJan 02 10:00:01 quillon-hold: two\n");
  const std::string calls = serverFile(hold, "/var/lib/harness/journalctl.log");
  writeTextFile(calls, "");

  auto last = world().run({"logs", "hold", "-n", "1", "--since", "1 hour ago"});
  EXPECT_EQ(last.ExitCode, 0) << last.Err;
  EXPECT_EQ(last.Out, "Jan 02 10:00:01 quillon-hold: two\n");
  EXPECT_EQ(last.Err, "");
  // The unit and the time reach journalctl as one word each.
  EXPECT_EQ(readTextFile(calls), "--no-pager\n-u\nquillon-hold\n-n\n1\n--since\n1 hour ago\n\n");

  auto off = world().run({"logs", "scanner"});
  EXPECT_EQ(off.ExitCode, 1);
  EXPECT_EQ(off.Err,
            "Error: the scanner is not switched on in this deployment (update hold --with-scanner "
            "turns it on)\n");

  // -f shows what is there, then what comes, until Ctrl-C: 130 and no line
  // of the tool's own.
  const std::string appviewJournal = serverFile(
      state_.Appview.PublicIP, "/var/lib/harness/systemd/journal/quillon-appview.service.log");
  writeTextFile(appviewJournal, "Jan 02 10:00:01 quillon-appview: earlier\n");
  RunningTool follow({"logs", "appview", "-f"}, world().environment());
  ASSERT_TRUE(follow.waitForOutput("quillon-appview: earlier\n")) << follow.wait().Out;
  {
    std::ofstream more(appviewJournal, std::ios::app);
    more << "Jan 02 10:00:02 quillon-appview: later\n";
  }
  ASSERT_TRUE(follow.waitForOutput("quillon-appview: later\n")) << follow.wait().Out;
  follow.signal(SIGINT);
  auto ended = follow.wait();
  EXPECT_EQ(ended.ExitCode, 130) << ended.Out << ended.Err;
  EXPECT_EQ(ended.Err, "");
}

TEST_F(DailyTest, UpdateAndTeardownGiveOneJsonDocument) {
  provisioned();
  auto update = world().run({"update", "hold", "-o", "json"});
  ASSERT_EQ(update.ExitCode, 0) << update.Err;
  Json doc = documentOf(update);
  EXPECT_EQ(doc["target"], "hold");
  EXPECT_EQ(doc["targets"]["hold"]["public_ip"], state_.Hold.PublicIP);
  EXPECT_EQ(doc["targets"]["hold"]["services"]["hold"],
            Json::parse(R"({"service": "quillon-hold", "built": true, "uploaded": true,
                            "health": "ok", "rolled_back": false, "rollback": null})"));
  EXPECT_FALSE(doc["targets"].contains("appview"));
  EXPECT_EQ(doc["healthy"], Json::parse(R"({"ok": true, "problems": []})"));
  // The report went to standard error.
  EXPECT_TRUE(contains(update.Err, "  hold: updated and healthy\n")) << update.Err;

  // A new binary that fails its check is rolled back, and the document says
  // so before the run fails.
  auto broken = world().run({"update", "hold", "--output=json"}, "",
                            {{"GOFLAGS", "-tags=harness_unhealthy_hold"}});
  EXPECT_EQ(broken.ExitCode, 1);
  doc = documentOf(broken);
  EXPECT_EQ(doc["targets"]["hold"]["services"]["hold"]["health"], "fail");
  EXPECT_EQ(doc["targets"]["hold"]["services"]["hold"]["rolled_back"], true);
  EXPECT_EQ(doc["targets"]["hold"]["services"]["hold"]["rollback"], "healthy");
  EXPECT_EQ(doc["healthy"]["problems"],
            Json::array({"hold failed its health check (rolled back)"}));
  EXPECT_TRUE(contains(broken.Err, "Error: update: hold failed its health check (rolled back)"));

  auto teardown = world().run({"teardown", "--yes", "-o", "json"});
  ASSERT_EQ(teardown.ExitCode, 0) << teardown.Err;
  doc = documentOf(teardown);
  EXPECT_EQ(doc["complete"], true);
  std::vector<std::string> deleted;
  for (const auto& d : doc["deleted"])
    deleted.push_back(d["kind"].get<std::string>() + " " + d["name"].get<std::string>());
  EXPECT_EQ(deleted.front(), "server appview");
  EXPECT_TRUE(std::find(deleted.begin(), deleted.end(), "server hold") != deleted.end());
  EXPECT_TRUE(std::find(deleted.begin(), deleted.end(), "load_balancer quillon-lb") !=
              deleted.end());
  EXPECT_TRUE(std::find(deleted.begin(), deleted.end(), "network quillon-private") !=
              deleted.end());
  ASSERT_EQ(doc["kept"].size(), 1u) << doc.dump(2);
  EXPECT_EQ(doc["kept"][0]["kind"], "object_storage");
  EXPECT_EQ(doc["kept"][0]["uuid"], state_.ObjectStorage.UUID);
  EXPECT_EQ(doc["failed"], Json::array());
  EXPECT_EQ(doc["state_file"], "kept");
}

TEST_F(DailyTest, CredentialsFromUpctlsFileAndZonesKeptForCompletion) {
  TempDir config;
  const std::map<std::string, std::optional<std::string>> fromFile = {
      {"UPCLOUD_TOKEN", std::nullopt}, {"XDG_CONFIG_HOME", config.path()}};
  std::filesystem::remove(e2eSourceDir() + "/completion-cache.json");
  writeTextFile(config.file("upctl.yaml"), "token: test-token\n");
  auto r = world().run(
      {"provision", "--ssh-key", world().sshKeyPath(), "--zone", "fi-hel2", "--plan", "1xCPU-2GB"},
      "", fromFile);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;

  // Without the file nothing is left to try, and every source tried is
  // named; nothing is deleted.
  std::filesystem::remove(config.file("upctl.yaml"));
  auto none = world().run({"teardown", "--yes"}, "", fromFile);
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_TRUE(contains(none.Err,
                       "Error: create UpCloud client: no UpCloud credentials found (tried, in "
                       "order: --token, UPCLOUD_TOKEN, UPCLOUD_USERNAME and UPCLOUD_PASSWORD, " +
                           config.path() + "/upctl.yaml (no such file))\n"))
      << none.Err;
  EXPECT_EQ(world().requests("DELETE", "*").size(), 0u);
  // The README's transcript of this error, with its example path.
  std::string shown = none.Err;
  for (size_t at; (at = shown.find(config.path())) != std::string::npos;) {
    shown.replace(at, config.path().size(), "/home/op/.config");
  }
  EXPECT_EQ(readmeLine("    Error: create UpCloud client: no UpCloud credentials") + "\n\n" +
                readmeLine("    Pass --token, set UPCLOUD_TOKEN") + "\n",
            shown);

  // The run's zones and plans are there for completion, which asks nothing
  // of the network.
  const size_t requests = world().sim().requests().size();
  auto zones = world().run({"__complete", "zones"}, "", fromFile);
  EXPECT_EQ(zones.ExitCode, 0);
  EXPECT_TRUE(contains(zones.Out, "fi-hel2\n")) << zones.Out;
  auto plans = world().run({"__complete", "plans"}, "", fromFile);
  EXPECT_TRUE(contains(plans.Out, "1xCPU-2GB\n")) << plans.Out;
  EXPECT_EQ(world().sim().requests().size(), requests);
}

}  // namespace
}  // namespace upcloud::test
