// Maintenance of a deployment that serves users: what a run must never do to
// it behind the operator's back. The real binary against the simulator and
// the sandboxed servers.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>

#include "core/strings.h"
#include "e2e/running_tool.h"
#include "e2e/world.h"

namespace upcloud::test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ProductionTest : public WorldTest {
 protected:
  std::vector<std::string> provisionArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"provision", "--ssh-key", world().sshKeyPath(), "--zone",
                                     "fi-hel2",   "--plan",    "1xCPU-2GB"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  void provisioned() {
    auto r = world().run(provisionArgs());
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    state_ = world().state();
  }
  std::string serverFile(const std::string& ip, const std::string& path) {
    return world().harness().serverFile(ip, path);
  }
  std::string bytesOf(const std::string& ip, const std::string& path) {
    return fs::exists(serverFile(ip, path)) ? readTextFile(serverFile(ip, path)) : "<none>";
  }
  std::string systemctlLog(const std::string& ip) {
    return bytesOf(ip, "/var/lib/harness/systemctl.log");
  }
  void clearSystemctlLog(const std::string& ip) {
    writeTextFile(serverFile(ip, "/var/lib/harness/systemctl.log"), "");
  }
  // Everything of a server the tool could change: its binaries, its
  // configurations, its units, what systemd did.
  std::map<std::string, std::string> serverSnapshot(const std::string& ip) {
    std::map<std::string, std::string> files =
        world().serverFiles(ip, {"/opt/quillon/bin", "/etc/quillon", "/etc/systemd/system",
                                 "/var/lib/harness/systemd/state"});
    // What systemd was told to do; questions (is-active) change nothing.
    std::string told;
    for (const auto& line : splitLines(systemctlLog(ip))) {
      if (line.rfind("is-", 0) != 0) told += line + "\n";
    }
    files["systemctl.log"] = told;
    return files;
  }
  // The files of two snapshots that differ, by name (contents are binaries).
  static std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                          const std::map<std::string, std::string>& after) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : after) {
      auto it = before.find(name);
      if (it == before.end() || it->second != bytes) names.push_back(name);
    }
    for (const auto& [name, bytes] : before) {
      if (after.count(name) == 0) names.push_back(name);
    }
    return names;
  }
  // The state file as a release before the per-server binaries record
  // wrote it.
  void writeOlderState() {
    std::string older = readTextFile(e2eStatePath());
    const std::string field = ",\n    \"binaries_deployed\": true";
    for (size_t at; (at = older.find(field)) != std::string::npos;) older.erase(at, field.size());
    ASSERT_FALSE(contains(older, "binaries_deployed"));
    writeTextFile(e2eStatePath(), older);
  }
  // The requests that change something in the account.
  size_t changes() {
    size_t n = 0;
    for (const auto& r : world().sim().requests()) {
      if (r.value("method", "") != "GET") ++n;
    }
    return n;
  }

  InfraState state_;
};

// The appview is the canary of an update: when its new release does not
// end healthy (it was rolled back, or its upload failed), hold keeps what it
// runs, untouched.
TEST_F(ProductionTest, HoldIsUpdatedOnlyAfterAHealthyAppview) {
  provisioned();
  ASSERT_EQ(world().run({"update"}).ExitCode, 0);
  const std::string av = state_.Appview.PublicIP, hold = state_.Hold.PublicIP;

  // An scp that cannot reach the appview (the upload fails there alone).
  TempDir bin("failing-scp");
  writeTextFile(bin.file("scp"), "#!/bin/sh\ncase \"$*\" in *" + av +
                                     ":*) echo 'lost connection' >&2; exit 1;; esac\n"
                                     "exec " +
                                     world().harness().binDir() + "/scp \"$@\"\n");
  fs::permissions(bin.file("scp"), fs::perms::owner_all);
  const std::string path = bin.path() + ":" + world().environment()["PATH"].value_or("");

  struct Row {
    const char* What;
    std::map<std::string, std::optional<std::string>> Env;
    std::string Error;  // the last line of standard error
  } rows[] = {
      {"the appview's upload fails", {{"PATH", path}}, "Error: upload appview: exit status 1"},
      {"the appview's new binary fails its health check",
       {{"GOFLAGS", "-tags=harness_unhealthy_appview,harness_unhealthy_hold"}},
       "Error: update: appview failed its health check (rolled back)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    clearSystemctlLog(hold);
    const auto before = serverSnapshot(hold);
    auto r = world().run({"update"}, "", row.Env);
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    auto lines = splitLines(r.Err);
    EXPECT_EQ(lines.empty() ? "" : lines.back(), row.Error) << r.Err;
    EXPECT_TRUE(contains(r.Out, "\nNot deploying hold: appview did not end healthy\n")) << r.Out;
    EXPECT_FALSE(contains(r.Out, "Deploying hold")) << r.Out;
    EXPECT_FALSE(contains(r.Out, hold)) << r.Out;
    EXPECT_EQ(changed(before, serverSnapshot(hold)), std::vector<std::string>{})
        << "hold was touched";
  }
}

// A companion switched on for a running server is started alone: the main
// service keeps running from its start, and the summary asks only for
// what is still to do.
TEST_F(ProductionTest, ACompanionRollOutLeavesTheMainServiceRunning) {
  provisioned();
  const std::string hold = state_.Hold.PublicIP;
  ASSERT_EQ(world().run({"update", "hold"}).ExitCode, 0);
  const std::string stateFile =
      serverFile(hold, "/var/lib/harness/systemd/state/quillon-hold.service");
  ASSERT_EQ(trimSpace(readTextFile(stateFile)), "active");
  const auto startedAt = fs::last_write_time(stateFile);
  clearSystemctlLog(hold);

  // The operator declines the first-boot re-run: the tool sets the scanner
  // up itself and starts it.
  auto r = world().run(provisionArgs({"--with-scanner"}), "n\n");
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out, "  scanner: started and healthy\n")) << r.Out;
  EXPECT_FALSE(contains(r.Out, "HEALTH_OK")) << "markers are the tool's, not the operator's";
  EXPECT_EQ(trimSpace(readTextFile(stateFile)), "active");
  EXPECT_EQ(fs::last_write_time(stateFile), startedAt) << "quillon-hold was restarted";
  const std::string log = systemctlLog(hold);
  EXPECT_TRUE(contains(log, "restart quillon-scanner\n")) << log;
  for (const auto& line : splitLines(log)) {
    EXPECT_TRUE(line.find("quillon-hold") == std::string::npos || line.rfind("is-", 0) == 0)
        << line;
  }
  // Appview never started; hold and the scanner run.
  EXPECT_TRUE(contains(r.Out,
                       "Next steps:\n"
                       "  1. Start services:\n"
                       "     systemctl start quillon-appview\n"
                       "  2. When convenient, restart quillon-hold so it uses its scanner "
                       "settings:\n"
                       "     systemctl restart quillon-hold\n"
                       "  3. Configure DNS records above\n"))
      << r.Out;
}

// A server that has had its binaries and does not answer on a re-run is not
// a server still coming up: one line, nothing built, waited for or uploaded.
// An older state file, without the record, loads and gets it from a run
// that finds the binaries there.
TEST_F(ProductionTest, AnUnreachableDeployedServerIsLeftAlone) {
  provisioned();
  ASSERT_TRUE(state_.Appview.BinariesDeployed);
  ASSERT_TRUE(state_.Hold.BinariesDeployed);

  // The record as a release before it wrote it.
  writeOlderState();
  auto rerun = world().run(provisionArgs());
  ASSERT_EQ(rerun.ExitCode, 0) << rerun.Out << rerun.Err;
  EXPECT_TRUE(world().state().Appview.BinariesDeployed);
  EXPECT_TRUE(world().state().Hold.BinariesDeployed);

  // The appview's address stops answering (nothing listens there).
  InfraState s = world().state();
  s.Appview.PublicIP = "127.0.2.1";
  s.Appview.HostKey.clear();  // no key of that address was ever met
  world().seedState(s);
  const auto holdBefore = serverSnapshot(state_.Hold.PublicIP);
  world().sim().clearRequests();
  auto r = world().run(provisionArgs());
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(contains(
      r.Out, "Appview: " + s.Appview.UUID + " (exists)\n  appview: could not reach 127.0.2.1 ("))
      << r.Out;
  EXPECT_TRUE(contains(r.Out, "); nothing checked or changed there\n")) << r.Out;
  for (const char* never : {"Building locally", "uploading", "Waiting for", "waiting for SSH"}) {
    EXPECT_FALSE(contains(r.Out, never)) << never << "\n--- output:\n" << r.Out;
  }
  EXPECT_EQ(changed(holdBefore, serverSnapshot(state_.Hold.PublicIP)), std::vector<std::string>{});
  EXPECT_EQ(world().state().Appview.PublicIP, "127.0.2.1");
}

// An update that installed a binary of every service of a server records
// that the server has its binaries, as a provision does.
TEST_F(ProductionTest, AnUpdateRecordsThatTheServerHasItsBinaries) {
  provisioned();
  writeOlderState();
  ASSERT_FALSE(world().state().Hold.BinariesDeployed) << "an older state file loads";
  auto r = world().run({"update", "hold"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(world().state().Hold.BinariesDeployed);
  EXPECT_FALSE(world().state().Appview.BinariesDeployed) << "the appview was not deployed to";
}

// A server the API has in maintenance is not reported as checked: its
// first-boot script is not compared, nothing is asked or run there, and the
// line says what the server is instead.
TEST_F(ProductionTest, AServerInMaintenanceIsNotReportedAsChecked) {
  provisioned();
  const std::string hold = state_.Hold.PublicIP;
  const std::string reference = "/var/lib/cloud/instance/scripts/part-001";
  world().answerServerWith(state_.Hold.UUID, {{"started", "maintenance"}});
  for (const std::string older : {"", "#!/bin/bash\necho an older first boot\n"}) {
    SCOPED_TRACE(older);
    if (!older.empty()) writeTextFile(serverFile(hold, reference), older);
    const std::string before = bytesOf(hold, reference);
    auto r = world().run(provisionArgs(), "y\n");
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_TRUE(contains(r.Out, "Hold: " + state_.Hold.UUID +
                                    " (exists)\n  cloud-init: not compared (server state: "
                                    "maintenance, not started)\n"))
        << r.Out;
    EXPECT_TRUE(contains(
        r.Out, "Appview: " + state_.Appview.UUID + " (exists)\n  cloud-init: up to date\n"))
        << r.Out;
    EXPECT_EQ(r.Out.find("cloud-init: up to date"), r.Out.rfind("cloud-init: up to date"))
        << "only the appview's";
    EXPECT_FALSE(contains(r.Out, "Re-run cloud-init on hold")) << r.Out;
    EXPECT_FALSE(contains(r.Out, "Running cloud-init")) << r.Out;
    EXPECT_EQ(bytesOf(hold, reference), before);
  }
}

// Answers that are not there are no consent: a pipe that gives nothing
// re-runs no first-boot script, and a teardown without an answer fails.
TEST_F(ProductionTest, NoAnswerOnAPipeChangesNothing) {
  provisioned();
  const std::string av = state_.Appview.PublicIP;
  const std::string reference = "/var/lib/cloud/instance/scripts/part-001";
  writeTextFile(serverFile(av, reference), "#!/bin/bash\necho an older first boot\n");
  clearSystemctlLog(av);
  for (const char* typed : {"", "\n"}) {
    SCOPED_TRACE(::testing::PrintToString(typed));
    auto r = world().run(provisionArgs(), typed);
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_TRUE(contains(r.Out,
                         "  cloud-init: differs from local\n"
                         "  Re-run cloud-init on appview? [Y/n]   Skipped: no answer on standard "
                         "input (not a terminal); answer \"y\" to re-run it\n"))
        << r.Out;
    EXPECT_FALSE(contains(r.Out, "Running cloud-init")) << r.Out;
    // Still differing: the next run asks again.
    EXPECT_EQ(bytesOf(av, reference), "#!/bin/bash\necho an older first boot\n");
  }

  world().sim().clearRequests();
  auto teardown = world().run({"teardown"}, "");
  EXPECT_EQ(teardown.ExitCode, 1) << teardown.Out << teardown.Err;
  EXPECT_EQ(teardown.Err, "Error: no answer on standard input: pass --yes to confirm\n");
  EXPECT_FALSE(contains(teardown.Out, "Aborted."));
  EXPECT_EQ(changes(), 0u);
  EXPECT_EQ(world().count("servers"), 2u);
}

// A source tree that does not build is found before anything is paid for.
TEST_F(ProductionTest, ABrokenGoTreeCreatesNothing) {
  const std::string root = fs::weakly_canonical(e2eSourceDir() + "/../..").string();
  const std::string broken = root + "/cmd/hold/zz_broken.go";
  struct Remove {
    std::string path;
    ~Remove() { fs::remove(path); }
  } cleanup{broken};
  writeTextFile(broken, "package main\n\nfunc broken( {\n");
  world().sim().clearRequests();
  auto r = world().run(provisionArgs());
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_EQ(r.Err.rfind("Error: build hold: exit status ", 0), 0u) << r.Err;
  EXPECT_TRUE(contains(r.Out, "zz_broken.go")) << r.Out;
  EXPECT_EQ(changes(), 0u) << world().sim().requests().dump(1);
  EXPECT_FALSE(world().hasState());
  EXPECT_FALSE(contains(r.Out, "Creating object storage")) << r.Out;
}

// Ctrl-C while the servers come up: said at once, the waits end, and the
// run stops with what exists recorded and the interrupt's status.
TEST_F(ProductionTest, AnInterruptDuringAServerWaitEndsItWithEverythingRecorded) {
  ASSERT_TRUE(world().sim().updateSettings(sim::Json{{"start_polls", 100000}}));
  RunningTool run(provisionArgs(), world().environment());
  ASSERT_TRUE(run.waitForOutput("Waiting for server ")) << "the run reached a server wait";
  run.signal(SIGINT);
  auto res = run.wait();
  EXPECT_EQ(res.ExitCode, 130) << res.Out << res.Err;
  EXPECT_TRUE(contains(res.Err,
                       "Interrupt received: stopping after the current request (Ctrl-C again to "
                       "stop now)\n"))
      << res.Err;
  EXPECT_EQ(splitLines(res.Err).back(), "Error: interrupted; run the command again to continue");
  // Whatever the interrupt found made is recorded (hold too, when its create
  // had gone out), and nothing more is made.
  InfraState s = world().state();
  ASSERT_FALSE(s.Appview.UUID.empty());
  EXPECT_EQ(world().count("servers"), s.Hold.UUID.empty() ? 1u : 2u);
  std::string recorded = "\nRecorded in state.json: object storage " + s.ObjectStorage.UUID +
                         ", network " + s.Network.UUID + ", appview " + s.Appview.UUID;
  if (!s.Hold.UUID.empty()) recorded += ", hold " + s.Hold.UUID;
  EXPECT_TRUE(contains(res.Out, recorded + "\n")) << res.Out;
  EXPECT_EQ(world().count("load_balancers"), 0u);
}

// Credentials the API refuses are one error before anything is shown, not a
// 401 in every line beside services that look fine.
TEST_F(ProductionTest, StatusWithARefusedTokenFailsOnce) {
  provisioned();
  auto refused = world().run({"status"}, "", {{"UPCLOUD_TOKEN", "not-the-token"}});
  EXPECT_EQ(refused.ExitCode, 1) << refused.Out << refused.Err;
  EXPECT_EQ(refused.Out, "");
  EXPECT_EQ(splitLines(refused.Err).size(), 1u) << refused.Err;
  EXPECT_TRUE(contains(refused.Err, "401")) << refused.Err;
}

}  // namespace
}  // namespace upcloud::test
