// Update's read and deploy of a server on the remote double: what it sends
// to a server, in which order, and what it makes of the answers. No sshd, no
// server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "commands/step_fixture.h"
#include "commands/update.h"
#include "core/strings.h"
#include "render/render.h"

namespace upcloud::test {
namespace {

using Kind = RemoteDouble::Kind;

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p + "\n---\n";
  return all;
}

// The answer to a read session of parts parts in which every file reads as
// not there (cloud-init will write them) and no binary is in place.
std::string nothingThere(size_t parts) {
  std::string out;
  for (size_t i = 0; i < parts; ++i) out += fmt::format("\n__UPCLOUD_PART__ {}\n__MISSING__\n", i);
  return out;
}

// The names of a deploy script's steps ("keep appview"), in its order.
std::vector<std::string> stepsIn(const std::string& script) {
  const std::string begin = "printf '\\n%s\\n' '__UPCLOUD_STEP__ ";
  std::vector<std::string> names;
  for (const std::string& line : splitLines(script)) {
    if (line.starts_with(begin))
      names.push_back(line.substr(begin.size(), line.size() - begin.size() - 1));
  }
  return names;
}

// What a server prints for a deploy script: each step's lines, up to the
// step named stop, which prints stopOutput and does not end (no stop: every
// step ends); the restart step prints restart.
std::function<std::string(const std::string&)> stepsRun(std::string restart, std::string stop = "",
                                                        std::string stopOutput = "") {
  return [=](const std::string& script) {
    std::string out;
    for (const std::string& name : stepsIn(script)) {
      out += "\n__UPCLOUD_STEP__ " + name + "\n";
      if (name == stop) return out + stopOutput;
      if (name.starts_with("restart ")) out += restart;
      out += "\n__UPCLOUD_DONE__ " + name + "\n";
    }
    return out;
  };
}

// An update run of a recorded deployment whose binaries are built, with the
// double in place of ssh.
class UpdateSteps : public ::testing::Test {
 protected:
  UpdateSteps() : run(UpdateOptions{}, out), remote(prepare(run, twoServers(true), built)) {}

  // Another run of the same deployment, with a double of its own.
  RemoteDouble& another(update::Run& r, std::vector<Host> targets) {
    RemoteDouble& fake = prepare(r, run.State, built);
    r.Targets = std::move(targets);
    r.Values = configValsFromState(r.State);
    serversWithNothing(r, fake);
    return fake;
  }
  void target(std::vector<Host> hosts) {
    run.Targets = std::move(hosts);
    run.Values = configValsFromState(run.State);
    serversWithNothing(run, remote);
  }
  // Every target's read finds nothing there yet.
  static void serversWithNothing(update::Run& r, RemoteDouble& fake) {
    for (Host host : r.Targets) {
      const auto services = servicesOn(host, r.State);
      fake.answer({serverOf(r.State, host).PublicIP, "__UPCLOUD_PART__ 0",
                   nothingThere(services.size() * 3)});
    }
  }
  // The deploy script of every server: its steps as stepsRun makes them.
  static void deployAnswers(RemoteDouble& fake, std::string restart, int exit = 0,
                            std::string stop = "", std::string stopOutput = "") {
    RemoteDouble::Answer a{"", "__UPCLOUD_STEP__", "", exit};
    a.Reply = stepsRun(std::move(restart), std::move(stop), std::move(stopOutput));
    fake.answer(std::move(a));
  }
  // The target read and deployed, as the run's decide and deploy steps do.
  static Status readAndDeploy(update::Run& r, Host host) {
    return update::deployTarget(r, update::decideTarget(r, host));
  }

  BuiltBinaries built;
  ui::RecordingReporter out;
  update::Run run;
  RemoteDouble& remote;
};

TEST_F(UpdateSteps, OneReadOneCopyAndOneScriptThatKeepsInstallsAndRestartsInOrder) {
  target({Host::Appview});
  deployAnswers(remote, "HEALTH_OK\n");
  const std::string bin = kAppviewService.binaryPath(run.Names);
  const std::string local = localBinary(run.Root, kAppviewService);

  ASSERT_TRUE(readAndDeploy(run, Host::Appview)) << out.out();

  // What went to the server, in order: the read session, the copy beside
  // the binary in use, the one script.
  std::vector<RemoteDouble::Call> calls = remote.calls();
  ASSERT_EQ(calls.size(), 3u) << joined(remote.scripts());
  for (const auto& c : calls) EXPECT_EQ(c.Host, kAppviewIP);
  EXPECT_EQ(calls[0].Text, serviceReadScript(run.Names, {&kAppviewService}));
  EXPECT_EQ(calls[1].What, Kind::Copy);
  EXPECT_EQ(calls[1].Text, local);
  EXPECT_EQ(calls[1].Target, bin);
  const std::string& script = calls[2].Text;
  EXPECT_EQ(stepsIn(script),
            (std::vector<std::string>{"keep appview", "install appview", "restart appview"}));
  auto digest = digestFile(local);
  ASSERT_TRUE(digest);
  struct stat st {};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  const size_t keep = script.find(keepPreviousScript(kAppviewService, run.Names));
  const size_t install = script.find(installUploadScript(bin, *digest, st.st_mode));
  const size_t restart = script.find("systemctl restart");
  ASSERT_NE(keep, std::string::npos) << script;
  ASSERT_NE(install, std::string::npos) << script;
  EXPECT_LT(keep, install);
  EXPECT_LT(install, restart);
  EXPECT_TRUE(contains(script, "mv -f -- '" + bin + ".upload' '" + bin + "'"));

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
TEST_F(UpdateSteps, AnUploadThatFailsStopsBeforeTheRestart) {
  const std::string bin = kAppviewService.binaryPath(run.Names);
  const std::string name = kAppviewService.BuildOutput;
  struct Case {
    const char* What;
    std::optional<RemoteDouble::Answer> Copy;  // the copy's answer, when it fails
    int Exit;                                  // the deploy script's, stopped at its install
    std::string InstallOutput;
    std::string Error;
    bool ScriptSent;
  } cases[] = {
      {"copy fails", RemoteDouble::Answer{"", bin, "scp: write failed\n", 1, false, Kind::Copy}, 0,
       "", "upload appview: exit status 1", false},
      {"check does not match", std::nullopt, 1, "__UPLOAD_MISMATCH__ 3 abc\n",
       "upload appview: uploaded " + name + " does not match the local file (" +
           std::to_string(digestFile(localBinary(built.root(), kAppviewService))->Size) +
           " bytes, sha256 " + built.sha256Of(kAppviewService) + " expected; 3 abc arrived)",
       true},
      {"check cut off", std::nullopt, kSSHClientFailure,
       "Connection to 192.0.2.10 closed by remote host.\n",
       "upload appview: install " + name +
           ": ssh root@192.0.2.10 failed (exit status 255): Connection to 192.0.2.10 closed by "
           "remote host.; try it by hand: ssh root@192.0.2.10",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ui::RecordingReporter shown;
    update::Run r(UpdateOptions{}, shown);
    RemoteDouble& fake = another(r, {Host::Appview});
    if (c.Copy) fake.answer(*c.Copy);
    deployAnswers(fake, "HEALTH_OK\n", c.Exit, "install appview", c.InstallOutput);
    Status st = readAndDeploy(r, Host::Appview);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.Error);
    // The read, and the script only after a whole copy.
    EXPECT_EQ(fake.scripts().size(), c.ScriptSent ? 2u : 1u) << joined(fake.scripts());
    if (!c.ScriptSent) {
      EXPECT_TRUE(contains(shown.out(), "scp: write failed")) << shown.out();
    }
    EXPECT_FALSE(contains(shown.out(), "updated and healthy")) << shown.out();
    EXPECT_TRUE(r.State.Appview.Deployed.empty());
  }
}

// The health verdict of the restart, and what a failed one leads to.
TEST_F(UpdateSteps, AFailedHealthCheckRollsBackToThePreviousBinary) {
  const std::string bin = kAppviewService.binaryPath(run.Names);
  const std::string rollback = rollbackScript(kAppviewService, run.Names);
  struct Case {
    const char* What;
    Rollback OnFailure;
    std::string Restart;                    // the restart step's output
    std::optional<std::string> RolledBack;  // the rollback's output, when it answers
    std::string Line;                       // the verdict line shown
    std::string Unhealthy;                  // the run's phrase, empty when healthy
    std::string Report;                     // the report's rollback
    bool SentRollback;
  } cases[] = {
      {"healthy",
       Rollback::On,
       "HEALTH_OK\n",
       {},
       "  appview: updated and healthy\n",
       "",
       "",
       false},
      {"rolled back, healthy", Rollback::On, "HEALTH_FAIL\n", "HEALTH_OK\n",
       "  appview: rolled back, healthy\n", "appview failed its health check (rolled back)",
       "healthy", true},
      {"rollback fails too", Rollback::On, "HEALTH_FAIL\n", "HEALTH_FAIL\n",
       "  appview: rollback failed too\n", "appview failed its health check (rollback failed too)",
       "failed", true},
      {"no previous binary", Rollback::On, "HEALTH_FAIL\n", "NO_PREVIOUS\n",
       "  appview: no previous binary to roll back to\n",
       "appview failed its health check (no previous binary)", "no previous binary", true},
      {"--no-rollback",
       Rollback::Off,
       "HEALTH_FAIL\n",
       {},
       "  appview: new binary kept for debugging (--no-rollback)\n",
       "appview failed its health check (new binary kept: --no-rollback)",
       "kept",
       false},
      {"inconclusive",
       Rollback::On,
       "",
       {},
       "  appview: updated (health check inconclusive)\n",
       "appview: health check inconclusive",
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ui::RecordingReporter shown;
    UpdateOptions options;
    options.OnFailedHealth = c.OnFailure;
    update::Run r(options, shown);
    RemoteDouble& fake = another(r, {Host::Appview});
    deployAnswers(fake, c.Restart);
    if (c.RolledBack) fake.answer({"", rollback, *c.RolledBack});

    ASSERT_TRUE(readAndDeploy(r, Host::Appview)) << shown.out();
    EXPECT_TRUE(contains(shown.out(), c.Line)) << shown.out();
    const std::vector<std::string> sent = fake.scripts();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), rollback), c.SentRollback ? 1 : 0);
    EXPECT_EQ(r.Unhealthy, c.Unhealthy.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{c.Unhealthy});
    ASSERT_EQ(r.Reports[Host::Appview].size(), 1u);
    EXPECT_EQ(r.Reports[Host::Appview][0].Rollback, c.Report);
    // A rollback that ran puts the previous binary back: no record of this
    // run's digest stays (no digest was known for the previous one).
    const bool replaced = c.Report == "healthy" || c.Report == "failed";
    EXPECT_EQ(r.State.Appview.Deployed.count(bin), replaced ? 0u : 1u);
  }
}

TEST_F(UpdateSteps, AFailedRestartRollsBackEveryNewBinaryOfTheServer) {
  run.State.ScannerEnabled = true;
  run.State.ScannerSecret = "s";
  target({Host::Hold});
  deployAnswers(remote, "", 1, "restart hold", "Job for quillon-scanner.service failed.\n");

  Status st = readAndDeploy(run, Host::Hold);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "restart hold failed");
  const std::vector<std::string> sent = remote.scripts(kHoldIP);
  for (const ServiceRow* row : {&kHoldService, &kScannerService}) {
    EXPECT_EQ(std::count(sent.begin(), sent.end(), rollbackScript(*row, run.Names)), 1)
        << row->Name;
  }
  EXPECT_TRUE(contains(out.out(), "  ERROR: exit status 1\n")) << out.out();
  EXPECT_TRUE(contains(out.out(), "Job for quillon-scanner.service failed.")) << out.out();
  EXPECT_TRUE(remote.scripts(kAppviewIP).empty());
}

// A companion switched on after the server was made is set up there before
// its binary is installed; one that is there already is left as it is. Both
// binaries go up in the one copy.
TEST_F(UpdateSteps, ACompanionSwitchedOnLaterIsSetUpFirst) {
  struct Case {
    const char* What;
    bool There;
  } cases[] = {{"not there yet", false}, {"there already", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ui::RecordingReporter shown;
    update::Run r(UpdateOptions{}, shown);
    run.State.ScannerEnabled = true;
    run.State.ScannerSecret = "s";
    RemoteDouble& fake = prepare(r, run.State, built);
    r.Targets = {Host::Hold};
    r.Values = configValsFromState(r.State);
    // The hold's files are not there; the scanner's unit is (as rendered)
    // or is not.
    std::string read = nothingThere(3);
    auto unit = renderUnit(kScannerService, r.Names);
    ASSERT_TRUE(unit);
    read += "\n__UPCLOUD_PART__ 3\n__MISSING__\n\n__UPCLOUD_PART__ 4\n" +
            (c.There ? *unit : std::string(kMissingMarker)) + "\n\n__UPCLOUD_PART__ 5\n" +
            std::string(kNoBinaryMarker) + "\n";
    fake.answer({kHoldIP, "__UPCLOUD_PART__ 0", read});
    deployAnswers(fake, "HEALTH_OK\nSCANNER_HEALTH_OK\n");

    ASSERT_TRUE(readAndDeploy(r, Host::Hold)) << shown.out();
    const std::vector<RemoteDouble::Call> calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].What, Kind::Copy);
    EXPECT_EQ(calls[1].Target,
              kHoldService.binaryPath(r.Names) + " " + kScannerService.binaryPath(r.Names));
    const std::vector<std::string> steps = stepsIn(calls[2].Text);
    auto at = [&](const std::string& name) {
      return std::find(steps.begin(), steps.end(), name) - steps.begin();
    };
    const auto none = static_cast<ptrdiff_t>(steps.size());
    ASSERT_LT(at("install scanner"), none) << joined(steps);
    if (!c.There) {
      EXPECT_LT(at("setup scanner"), at("install scanner"));
      EXPECT_TRUE(contains(calls[2].Text, "useradd"));
      EXPECT_TRUE(contains(shown.out(), "  Setting up scanner on hold...\n")) << shown.out();
    } else {
      EXPECT_EQ(at("setup scanner"), none) << "no set-up step";
    }
    EXPECT_LT(at("install scanner"), at("dirs scanner"));
    EXPECT_TRUE(contains(shown.out(), "  scanner: updated and healthy\n")) << shown.out();
  }
}

// The first server is the canary: when it does not end healthy, the later
// one gets nothing but its read.
TEST_F(UpdateSteps, AServerThatDidNotEndHealthyStopsTheNextOne) {
  target({Host::Appview, Host::Hold});
  deployAnswers(remote, "HEALTH_FAIL\n");
  remote.answer({"", rollbackScript(kAppviewService, run.Names), "HEALTH_OK\n"});

  ASSERT_TRUE(update::decide(run));
  ASSERT_TRUE(update::deployTargets(run));
  const std::vector<std::string> toHold = remote.scripts(kHoldIP);
  ASSERT_EQ(toHold.size(), 1u) << joined(toHold);
  EXPECT_TRUE(contains(toHold[0], "__UPCLOUD_PART__"));
  for (const auto& c : remote.calls()) {
    if (c.What == Kind::Copy) {
      EXPECT_EQ(c.Host, kAppviewIP);
    }
  }
  EXPECT_TRUE(contains(out.out(), "Not deploying hold: appview did not end healthy\n"))
      << out.out();
  Status health = update::reportHealth(run);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "update: appview failed its health check (rolled back)");
}

// A server that cannot be reached: its read fails, the deploy says what it
// could not look at and fails with the client's words before any copy.
TEST_F(UpdateSteps, AnUnreachableServerFailsAtItsRead) {
  target({Host::Appview});
  remote.unreachable(kAppviewIP);
  Status st = readAndDeploy(run, Host::Appview);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "read appview server: ssh root@192.0.2.10 failed (exit status 255): ssh: "
            "connect to host 192.0.2.10 port 22: Connection refused; try it by hand: ssh "
            "root@192.0.2.10");
  EXPECT_TRUE(contains(out.out(), "  config sync: could not reach appview (ssh root@192.0.2.10"))
      << out.out();
  EXPECT_TRUE(contains(out.out(), "  service unit sync: could not reach appview")) << out.out();
  ASSERT_EQ(remote.calls().size(), 1u);
  EXPECT_EQ(remote.calls()[0].What, Kind::Script);
}

}  // namespace
}  // namespace upcloud::test
