// Update's deploy step on the remote double: what it sends to a server, in
// which order, and what it makes of the answers. No sshd, no server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "commands/step_fixture.h"
#include "commands/update.h"

namespace upcloud::test {
namespace {

using Kind = RemoteDouble::Kind;

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p + "\n---\n";
  return all;
}

// The server has no configuration or unit yet (cloud-init will write them):
// both reads answer with the marker.
void noFilesYet(RemoteDouble& remote) {
  remote.answer({"", "|| echo '__MISSING__'", "__MISSING__\n"});
}

// An update run of a recorded deployment whose binaries are built, with the
// double in place of ssh.
class DeployStep : public ::testing::Test {
 protected:
  DeployStep() : run(UpdateOptions{}, out), remote(prepare(run, twoServers(true), built)) {
    noFilesYet(remote);
  }

  // Another run of the same deployment, with a double of its own.
  RemoteDouble& another(update::Run& r, std::vector<Host> targets) {
    RemoteDouble& fake = prepare(r, run.State, built);
    r.Targets = std::move(targets);
    r.Values = configValsFromState(r.State);
    noFilesYet(fake);
    return fake;
  }

  void target(std::vector<Host> hosts) {
    run.Targets = std::move(hosts);
    run.Values = configValsFromState(run.State);
  }
  // Answers the restart script of host's server.
  void restartAnswers(Host host, const std::string& output, int exit = 0) {
    remote.answer(
        {"", restartScript(run.Names, mainServiceOn(host), companionsOn(host, run.State), false),
         output, exit});
  }
  BuiltBinaries built;
  ui::RecordingReporter out;
  update::Run run;
  RemoteDouble& remote;
};

TEST_F(DeployStep, TheBinaryIsCopiedBesideTheOldOneCheckedAndRenamedOverIt) {
  target({Host::Appview});
  restartAnswers(Host::Appview, "HEALTH_OK\n");
  const std::string bin = kAppviewService.binaryPath(run.Names);
  const std::string local = localBinary(run.Root, kAppviewService);

  ASSERT_TRUE(update::deployTarget(run, Host::Appview)) << out.out();

  // What went to the server, in order: the two reads, the old binary kept,
  // the copy, its check and rename, the restart.
  std::vector<RemoteDouble::Call> calls = remote.calls();
  ASSERT_EQ(calls.size(), 6u) << joined(remote.scripts());
  for (const auto& c : calls) EXPECT_EQ(c.Host, kAppviewIP);
  EXPECT_TRUE(contains(calls[0].Text, kAppviewService.configPath(run.Names))) << calls[0].Text;
  EXPECT_TRUE(contains(
      calls[1].Text, "/etc/systemd/system/" + kAppviewService.serviceName(run.Names) + ".service"));
  EXPECT_EQ(calls[2].Text, keepPreviousScript(kAppviewService, run.Names));
  EXPECT_EQ(calls[3].What, Kind::Copy);
  EXPECT_EQ(calls[3].Text, local);
  EXPECT_EQ(calls[3].Target, bin);
  EXPECT_EQ(calls[3].Live, Stream::On);
  auto digest = digestFile(local);
  ASSERT_TRUE(digest);
  struct stat st {};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  EXPECT_EQ(calls[4].Text, installUploadScript(bin, *digest, st.st_mode));
  EXPECT_TRUE(contains(calls[4].Text, "mv -f -- '" + bin + ".upload' '" + bin + "'"));
  EXPECT_TRUE(contains(calls[5].Text, "systemctl restart"));

  EXPECT_TRUE(contains(out.out(), "  config sync: appview not yet created"));
  EXPECT_TRUE(contains(out.out(), fmt::format("  uploading {} \u2192 {}:{}\n",
                                              kAppviewService.BuildOutput, kAppviewIP, bin)));
  EXPECT_TRUE(contains(out.out(), "  appview: updated and healthy\n")) << out.out();
  // The digest that passed the check is the server's record from now on.
  EXPECT_EQ(run.State.Appview.Deployed,
            (std::map<std::string, std::string>{{bin, digest->Sha256}}));
  EXPECT_TRUE(run.Unhealthy.empty());
}

// A copy that failed or a check that did not match never reaches the
// binary in use: nothing is renamed, nothing restarted, nothing recorded.
TEST_F(DeployStep, AnUploadThatFailsStopsBeforeTheRestart) {
  target({Host::Appview});
  const std::string bin = kAppviewService.binaryPath(run.Names);
  const std::string name = kAppviewService.BuildOutput;
  struct Case {
    const char* what;
    RemoteDouble::Answer answer;
    std::string error;
    size_t scripts;  // sent in all, the check included when it ran
  } cases[] = {
      {"copy fails",
       {"", bin, "scp: write failed\n", 1, false, Kind::Copy},
       "upload appview: exit status 1",
       3},
      {"check does not match",
       {"", "sha256sum", "__UPLOAD_MISMATCH__ 3 abc\n", 1},
       "upload appview: uploaded " + name + " does not match the local file (" +
           std::to_string(digestFile(localBinary(run.Root, kAppviewService))->Size) +
           " bytes, sha256 " + built.sha256Of(kAppviewService) + " expected; 3 abc arrived)",
       4},
      {"check cut off",
       {"", "sha256sum", "", kSSHClientFailure},
       "upload appview: install " + name + ": ssh root@192.0.2.10 failed (exit status 255); " +
           "try it by hand: ssh root@192.0.2.10",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    update::Run r(UpdateOptions{}, out);
    RemoteDouble& fake = another(r, {Host::Appview});
    fake.answer(c.answer);
    Status st = update::deployTarget(r, Host::Appview);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(fake.scripts().size(), c.scripts) << joined(fake.scripts());
    for (const auto& s : fake.scripts()) EXPECT_FALSE(contains(s, "systemctl restart")) << s;
    EXPECT_TRUE(r.State.Appview.Deployed.empty());
  }
}

// The health verdict of the restart, and what a failed one leads to.
TEST_F(DeployStep, AFailedHealthCheckRollsBackToThePreviousBinary) {
  const std::string bin = kAppviewService.binaryPath(run.Names);
  const std::string rollback = rollbackScript(kAppviewService, run.Names);
  struct Case {
    const char* what;
    Rollback onFailure;
    std::string restart;                    // the restart's output
    std::optional<std::string> rolledBack;  // the rollback's output, when it answers
    int rollbackExit;
    std::string line;       // the verdict line shown
    std::string unhealthy;  // the run's phrase, empty when healthy
    std::string report;     // the report's rollback
    bool sentRollback;
  } cases[] = {
      {"healthy",
       Rollback::On,
       "HEALTH_OK\n",
       {},
       0,
       "  appview: updated and healthy\n",
       "",
       "",
       false},
      {"rolled back, healthy", Rollback::On, "HEALTH_FAIL\n", "HEALTH_OK\n", 0,
       "  appview: rolled back, healthy\n", "appview failed its health check (rolled back)",
       "healthy", true},
      {"rollback fails too", Rollback::On, "HEALTH_FAIL\n", "HEALTH_FAIL\n", 0,
       "  appview: rollback failed too\n", "appview failed its health check (rollback failed too)",
       "failed", true},
      {"no previous binary", Rollback::On, "HEALTH_FAIL\n", "NO_PREVIOUS\n", 0,
       "  appview: no previous binary to roll back to\n",
       "appview failed its health check (no previous binary)", "no previous binary", true},
      {"--no-rollback",
       Rollback::Off,
       "HEALTH_FAIL\n",
       {},
       0,
       "  appview: new binary kept for debugging (--no-rollback)\n",
       "appview failed its health check (new binary kept: --no-rollback)",
       "kept",
       false},
      {"inconclusive",
       Rollback::On,
       "",
       {},
       0,
       "  appview: updated (health check inconclusive)\n",
       "appview: health check inconclusive",
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui::RecordingReporter shown;
    UpdateOptions options;
    options.OnFailedHealth = c.onFailure;
    update::Run r(options, shown);
    RemoteDouble& fake = another(r, {Host::Appview});
    fake.answer({"", restartScript(r.Names, kAppviewService, {}, false), c.restart});
    if (c.rolledBack) fake.answer({"", rollback, *c.rolledBack, c.rollbackExit});

    ASSERT_TRUE(update::deployTarget(r, Host::Appview)) << shown.out();
    EXPECT_TRUE(contains(shown.out(), c.line)) << shown.out();
    const std::vector<std::string> sent = fake.scripts();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), rollback), c.sentRollback ? 1 : 0);
    EXPECT_EQ(r.Unhealthy, c.unhealthy.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{c.unhealthy});
    ASSERT_EQ(r.Reports[Host::Appview].size(), 1u);
    EXPECT_EQ(r.Reports[Host::Appview][0].Rollback, c.report);
    // A rollback that ran puts the previous binary back: no record of this
    // run's digest stays (no digest was known for the previous one).
    const bool replaced = c.report == "healthy" || c.report == "failed";
    EXPECT_EQ(r.State.Appview.Deployed.count(bin), replaced ? 0u : 1u);
  }
}

TEST_F(DeployStep, AFailedRestartRollsBackEveryNewBinaryOfTheServer) {
  run.State.ScannerEnabled = true;
  run.State.ScannerSecret = "s";
  target({Host::Hold});
  // The scanner is set up already.
  remote.answer({"", "echo unit:yes", "unit:yes\nbinary:yes\n"});
  restartAnswers(Host::Hold, "Job for quillon-scanner.service failed.\n", 1);

  Status st = update::deployTarget(run, Host::Hold);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "restart hold failed");
  const std::vector<std::string> sent = remote.scripts(kHoldIP);
  for (const ServiceRow* row : {&kHoldService, &kScannerService}) {
    EXPECT_EQ(std::count(sent.begin(), sent.end(), rollbackScript(*row, run.Names)), 1)
        << row->Name;
  }
  EXPECT_TRUE(contains(out.out(), "  ERROR: exit status 1\n")) << out.out();
  EXPECT_TRUE(remote.scripts(kAppviewIP).empty());
}

// A companion switched on after the server was made is set up there before
// its binary goes up; one that is there already is left as it is.
TEST_F(DeployStep, ACompanionSwitchedOnLaterIsSetUpFirst) {
  struct Case {
    const char* what;
    std::string probe;
    bool setUp;
  } cases[] = {
      {"not there yet", "unit:no\nbinary:no\n", true},
      {"there already", "unit:yes\nbinary:yes\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui::RecordingReporter shown;
    update::Run r(UpdateOptions{}, shown);
    run.State.ScannerEnabled = true;
    run.State.ScannerSecret = "s";
    RemoteDouble& fake = another(r, {Host::Hold});
    fake.answer({"", "echo unit:yes", c.probe});
    fake.answer({"", "systemctl restart " + kHoldService.serviceName(r.Names),
                 "HEALTH_OK\nSCANNER_HEALTH_OK\n"});

    ASSERT_TRUE(update::deployTarget(r, Host::Hold)) << shown.out();
    const std::vector<RemoteDouble::Call> calls = fake.calls();
    auto at = [&](const std::string& part, Kind kind = Kind::Script) {
      for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].What == kind &&
            contains(kind == Kind::Copy ? calls[i].Target : calls[i].Text, part))
          return i;
      }
      return calls.size();
    };
    const size_t probe = at("echo unit:yes");
    const size_t setup = at("useradd");
    const size_t copy = at(kScannerService.binaryPath(r.Names), Kind::Copy);
    ASSERT_LT(probe, calls.size());
    ASSERT_LT(copy, calls.size());
    if (c.setUp) {
      EXPECT_LT(probe, setup);
      EXPECT_LT(setup, copy);
      EXPECT_TRUE(contains(shown.out(), "  Setting up scanner on hold...\n")) << shown.out();
    } else {
      EXPECT_EQ(setup, calls.size()) << "no setup script";
    }
    EXPECT_TRUE(contains(shown.out(), "  scanner: updated and healthy\n")) << shown.out();
  }
}

// The first server is the canary: when it does not end healthy, the later
// one is not connected to at all.
TEST_F(DeployStep, AServerThatDidNotEndHealthyStopsTheNextOne) {
  target({Host::Appview, Host::Hold});
  restartAnswers(Host::Appview, "HEALTH_FAIL\n");
  remote.answer({"", rollbackScript(kAppviewService, run.Names), "HEALTH_OK\n"});

  ASSERT_TRUE(update::deployTargets(run));
  EXPECT_TRUE(remote.scripts(kHoldIP).empty()) << joined(remote.scripts(kHoldIP));
  EXPECT_TRUE(contains(out.out(), "Not deploying hold: appview did not end healthy\n"))
      << out.out();
  Status health = update::reportHealth(run);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "update: appview failed its health check (rolled back)");
}

// A server that cannot be reached: the syncs say so and go on, the first
// step that must change the server fails with the client's words.
TEST_F(DeployStep, AnUnreachableServerFailsAtTheFirstChange) {
  target({Host::Appview});
  remote.unreachable(kAppviewIP);
  Status st = update::deployTarget(run, Host::Appview);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "keep previous appview binary: ssh root@192.0.2.10 failed (exit status 255): ssh: "
            "connect to host 192.0.2.10 port 22: Connection refused; try it by hand: ssh "
            "root@192.0.2.10");
  EXPECT_TRUE(contains(out.out(), "  config sync: could not reach appview (ssh root@192.0.2.10"))
      << out.out();
  EXPECT_TRUE(contains(out.out(), "  service unit sync: could not reach appview")) << out.out();
  for (const auto& c : remote.calls()) EXPECT_NE(c.What, Kind::Copy);
}

}  // namespace
}  // namespace upcloud::test
