// What the commands check before they change anything, and how a run ends
// after an interrupt: real files and directories, the in-process simulator
// over real HTTP, and the real run machinery with steps of the test's own.
#include "commands/preflight.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <filesystem>

#include "cloud/objectstorage.h"
#include "cloud/sim_env.h"
#include "commands/common.h"
#include "commands/provision.h"
#include "commands/run.h"
#include "core/interrupt.h"
#include "core/state.h"
#include "support/tool.h"

namespace upcloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Preflight, TheStateDirectoryMustBeWritable) {
  test::TempDir dir;
  // Does double duty: a row below uses it as a path that is not a directory, and the count at the
  // end expects it as the one entry.
  test::writeTextFile(dir.file("a-file"), "x");
  // /proc exists and is a directory, but no file can be created in it, even by root, so that row
  // does not depend on who runs the test.
  struct Row {
    std::string Dir;
    bool Ok;
  } rows[] = {{dir.path(), true},
              {dir.file("missing"), false},
              {dir.file("a-file"), false},
              {"/proc", false}};
  for (const auto& r : rows) {
    auto st = preflight::checkStateDirectory(r.Dir);
    if (r.Ok) {
      EXPECT_TRUE(st) << r.Dir << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << r.Dir;
      EXPECT_TRUE(
          st.error().message().starts_with("state directory " + r.Dir + " is not writable: "))
          << st.error().message();
    }
  }
  // The probe is gone again: the directory holds what it held.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A state directory on a file system with room for a file but not for its
// content: a tmpfs smaller than the probe (mounting one needs root).
TEST(Preflight, AFullDiskIsFoundBeforeAnythingIsCreated) {
  test::TempDir dir;
  const std::string small = dir.file("small");
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=32k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // The order matters from here on. The entries have to be counted before the unmount, which would
  // uncover the empty directory underneath, and the unmount has to come before the assertions,
  // since a failed ASSERT returns and would leave the mount in place.
  auto st = preflight::checkStateDirectory(small);
  // Nothing of the probe is left behind, whatever it found.
  const auto left = std::distance(fs::directory_iterator(small), fs::directory_iterator());
  ::umount2(small.c_str(), MNT_DETACH);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("state directory " + small + " has no room: "))
      << st.error().message();
  EXPECT_EQ(left, 0);
}

TEST(Preflight, ProgramsOnPath) {
  test::TempDir dir;
  fs::create_directories(dir.file("bin"));
  fs::create_directories(dir.file("more"));
  auto program = [&](const std::string& path, fs::perms perms) {
    test::writeTextFile(path, "#!/bin/sh\n");
    fs::permissions(path, perms);
  };
  program(dir.file("bin/go"), fs::perms::owner_all);
  program(dir.file("bin/ssh"), fs::perms::owner_read);  // not executable
  // Directories usually carry the execute bit, so that bit alone does not make this scp a program.
  fs::create_directories(dir.file("bin/scp"));          // a directory
  program(dir.file("more/scp"), fs::perms::owner_all);

  const std::vector<std::string> names = {"go", "ssh", "scp"};
  EXPECT_EQ(preflight::missingPrograms(names, dir.file("bin")),
            (std::vector<std::string>{"ssh", "scp"}));
  // The search goes past the directory named scp to the file in the second entry, while ssh has no
  // other copy to find.
  EXPECT_EQ(preflight::missingPrograms(names, dir.file("bin") + ":" + dir.file("more")),
            (std::vector<std::string>{"ssh"}));
  EXPECT_EQ(preflight::missingPrograms(names, ""), names);

  auto st = preflight::checkBuildPrograms(dir.file("bin"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "not found on PATH: ssh, scp (the build needs the Go toolchain's go; the servers are "
            "reached with OpenSSH's ssh and scp)");
}

TEST(Preflight, TheSourceTreeHasWhatTheBuildNeeds) {
  const std::vector<const ServiceRow*> all(kServiceCatalogue.begin(), kServiceCatalogue.end());
  const std::vector<const ServiceRow*> mains = {&kAppviewService, &kHoldService};
  const std::string hint =
      " (the services are built from the source tree two levels above the tool's own directory: "
      "check the tool out as deploy/upcloud inside it)";
  struct Row {
    const char* What;
    std::vector<std::string> Remove;
    std::vector<const ServiceRow*> Services;
    std::string Missing;  // empty: complete
  };
  // Missing is the text between the fixed start and the hint. Its order is the check's own, not
  // that of Remove: in the last row cmd/labeler is removed before scanner but reported after both
  // scanner entries. A package is reported by its directory, even if the directory is still there
  // and just holds no Go file, as for cmd/appview. The scanner's module counts when the scanner is
  // among the services, so mains pass without it.
  const std::vector<Row> rows = {
      {"the fixture tree", {}, all, ""},
      {"no go.mod", {"go.mod"}, mains, "go.mod"},
      {"no hold package", {"cmd/hold"}, mains, "cmd/hold"},
      {"a package without Go files", {"cmd/appview/main.go"}, mains, "cmd/appview"},
      {"the scanner's module", {"scanner/go.mod"}, all, "scanner/go.mod"},
      {"the scanner's module not needed", {"scanner"}, mains, ""},
      {"several",
       {"go.mod", "cmd/labeler", "scanner"},
       all,
       "go.mod, scanner/go.mod, scanner/cmd/scanner, cmd/labeler"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.What);
    // Every row gets a fresh copy, so the fixture stays whole and the removals of one row do not
    // reach the next.
    test::TempDir root("tree");
    fs::copy(std::string(UPCLOUD_TEST_SOURCE_DIR) + "/fixtures/registry", root.path(),
             fs::copy_options::recursive);
    for (const auto& p : r.Remove) fs::remove_all(root.file(p));
    auto st = preflight::checkBuildTree(root.path(), r.Services);
    if (r.Missing.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "project root " + root.path() + " lacks what the build needs: " + r.Missing + hint);
  }
}

TEST(Preflight, ZoneAndPlanFlagsAgainstTheApiLists) {
  std::vector<cloud::Zone> zones;
  for (const char* id : {"de-fra1", "fi-hel1", "fi-hel2", "nl-ams1", "uk-lon1", "us-nyc1"}) {
    zones.push_back({id, "", true, ""});
  }
  std::vector<cloud::Plan> plans;
  for (const char* name : {"1xCPU-1GB", "1xCPU-2GB", "2xCPU-4GB", "DEV-1xCPU-1GB"}) {
    cloud::Plan p;
    p.Name = name;
    plans.push_back(p);
  }
  struct Row {
    const char* Flag;
    std::string Value;
    std::string Error;  // empty: accepted
  };
  // A suggestion needs a near name. "fi-hell2" is one deletion from "fi-hel2" but two edits from
  // "fi-hel1", so the former is offered; "de-fra" is one insertion from "de-fra1". Case does not
  // count for nearness: "FI-HEL2" differs from its zone in five letters and is still matched,
  // though not accepted as it stands. "mars-1" and the empty value are near nothing and get the
  // advice to leave the flag out.
  const std::vector<Row> rows = {
      {"zone", "fi-hel2", ""},
      {"zone", "fi-hell2", "--zone \"fi-hell2\" is not an UpCloud zone; did you mean \"fi-hel2\"?"},
      {"zone", "FI-HEL2", "--zone \"FI-HEL2\" is not an UpCloud zone; did you mean \"fi-hel2\"?"},
      {"zone", "de-fra", "--zone \"de-fra\" is not an UpCloud zone; did you mean \"de-fra1\"?"},
      {"zone", "mars-1",
       "--zone \"mars-1\" is not an UpCloud zone; leave out --zone to choose one from the list"},
      {"zone", "",
       "--zone \"\" is not an UpCloud zone; leave out --zone to choose one from the list"},
      {"plan", "2xCPU-4GB", ""},
      {"plan", "1xCPU-2G",
       "--plan \"1xCPU-2G\" is not an UpCloud plan; did you mean \"1xCPU-2GB\"?"},
      {"plan", "dev-1xcpu-1gb",
       "--plan \"dev-1xcpu-1gb\" is not an UpCloud plan; did you mean \"DEV-1xCPU-1GB\"?"},
      {"plan", "16xCPU-64GB",
       "--plan \"16xCPU-64GB\" is not an UpCloud plan; leave out --plan to choose one from the "
       "list"},
  };
  for (const auto& r : rows) {
    Status st = std::string(r.Flag) == "zone" ? preflight::checkZone(r.Value, zones)
                                              : preflight::checkPlan(r.Value, plans);
    if (r.Error.empty()) {
      EXPECT_TRUE(st) << r.Value << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << r.Value;
    EXPECT_TRUE(st.error().is(ErrorKind::Invalid));
    EXPECT_EQ(st.error().message(), r.Error);
  }
  // Short words allow one edit only; ties go to the first candidate.
  EXPECT_EQ(preflight::nearMiss("ab", {"ax", "zz"}), "ax");
  // Two substitutions away, one too many for a word this short.
  EXPECT_EQ(preflight::nearMiss("ab", {"xy"}), std::nullopt);
  // abcdxy is two edits away and abcdez one: the nearer candidate wins over the earlier one.
  EXPECT_EQ(preflight::nearMiss("abcdef", {"abcdxy", "abcdez"}), "abcdez");
}

class PreflightApi : public ::testing::Test {
 protected:
  void SetUp() override { test::SimEnv::prepare(); }
  cloud::Context ctx = cloud::Context::withTimeout(30s);
};

TEST_F(PreflightApi, ARefusedLoginNamesWhereTheCredentialsCameFrom) {
  // Needs its own simulator because the rows also log in with a user name and password known here;
  // newService is then pointed at it through the environment.
  sim::Simulator basic(sim::Credentials{"test-token", "alice", "right"});
  ASSERT_TRUE(basic.start());
  ::setenv("UPCLOUD_DEBUG_API_BASE_URL", basic.baseURL().c_str(), 1);
  const std::string cause =
      "AUTHENTICATION_FAILED: Authentication failed using the given username and password. (401)";
  struct Row {
    const char* What;
    std::string Flag, EnvToken, User, Password;
    std::string Error;  // empty: accepted
  };
  // A row uses one source of credentials: --token, UPCLOUD_TOKEN, or the user name with its
  // password. The API's reply, cause, is the same for the three refused rows; what differs is the
  // source named before it and the advice after it.
  const std::vector<Row> rows = {
      {"the flag's token", "test-token", "", "", "", ""},
      {"a wrong --token", "nope", "", "", "",
       "UpCloud rejected the API token from --token: " + cause +
           "\n\nCheck the token, or pass another with "
           "--token or UPCLOUD_TOKEN"},
      {"a wrong UPCLOUD_TOKEN", "", "nope", "", "",
       "UpCloud rejected the API token from UPCLOUD_TOKEN: " + cause +
           "\n\nCheck the token, or set another in UPCLOUD_TOKEN (or pass --token)"},
      {"the right password", "", "", "alice", "right", ""},
      {"a wrong password", "", "", "alice", "wrong",
       "UpCloud rejected the username and password from UPCLOUD_USERNAME and UPCLOUD_PASSWORD: " +
           cause +
           "\n\nCheck them (the account needs API access), or use an API token: --token or "
           "UPCLOUD_TOKEN"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.What);
    auto set = [](const char* k, const std::string& v) {
      // Unset, not set to empty: a row that leaves a source out must not pass an empty variable,
      // nor inherit the value of the row before.
      if (v.empty()) {
        ::unsetenv(k);
      } else {
        ::setenv(k, v.c_str(), 1);
      }
    };
    set("UPCLOUD_TOKEN", r.EnvToken);
    set("UPCLOUD_USERNAME", r.User);
    set("UPCLOUD_PASSWORD", r.Password);
    auto svc = cloud::newService(r.Flag);
    ASSERT_TRUE(svc) << svc.error().message();
    auto zones = preflight::checkCredentials(ctx, *svc);
    if (r.Error.empty()) {
      ASSERT_TRUE(zones) << zones.error().message();
      EXPECT_FALSE(zones->empty());
    } else {
      ASSERT_FALSE(zones);
      EXPECT_EQ(zones.error().message(), r.Error);
      EXPECT_TRUE(zones.error().is(ErrorKind::Api));
    }
  }
  ::unsetenv("UPCLOUD_USERNAME");
  ::unsetenv("UPCLOUD_PASSWORD");
}

TEST_F(PreflightApi, OtherFailuresOfTheCheckSayWhatWasChecked) {
  auto& sim = test::SimEnv::sim();
  // The wording depends on the status: 401 is "rejected", as in the test above, 403 is "refused
  // access", and a 500 keeps the API's error behind "check UpCloud credentials", as it says
  // nothing about the credentials.
  ASSERT_TRUE(sim.addFault(sim::Json{{"path", "/1.3/zone"}, {"status", 403}}));
  auto svc = test::SimEnv::service();
  auto refused = preflight::checkCredentials(ctx, svc);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "UpCloud refused access with the API token from --token: "))
      << refused.error().message();

  ASSERT_TRUE(sim.addFault(sim::Json{{"path", "/1.3/zone"}, {"status", 500}, {"times", 0}}));
  auto broken = preflight::checkCredentials(ctx, svc);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "check UpCloud credentials: SIMULATED_FAILURE: Simulated failure. (500)");
}

// provision's look-ups of the checks go out side by side, and are judged in
// order: the credentials, --zone, the load balancer's plan. The first check
// that fails is the run's error, and nothing of a later one is shown.
TEST_F(PreflightApi, TheListsAreAskedAtOnceAndJudgedInOrder) {
  fs::create_directories(sourceDir());
  auto& sim = test::SimEnv::sim();
  const sim::Json lbPlansFail = {
      {"path", "/1.3/load-balancer/plans"}, {"status", 500}, {"times", 0}};
  struct Row {
    const char* What;
    std::string Token, Zone, LBPlan;
    sim::Json Faults;
    std::string Error;  // empty: passes
    std::string Shown;
  };
  // The first two rows are wrong in more than one place to show the order. With a bad token the
  // failing plan list is not mentioned; with the zone typo neither the unknown plan nor the
  // failing list is. In the last row no plan was asked for, so a list that cannot be read is a
  // notice and the check passes.
  const std::vector<Row> rows = {
      {"credentials refused", "nope", "fi-hel2", "", sim::Json::array({lbPlansFail}),
       "UpCloud rejected the API token from --token: AUTHENTICATION_FAILED: Authentication "
       "failed using the given username and password. (401)\n\nCheck the token, or pass "
       "another with --token or UPCLOUD_TOKEN",
       ""},
      {"a --zone typo", "test-token", "fi-hell2", "no-such-plan", sim::Json::array({lbPlansFail}),
       "--zone \"fi-hell2\" is not an UpCloud zone; did you mean \"fi-hel2\"?", ""},
      {"a load-balancer plan not offered", "test-token", "fi-hel2", "no-such-plan",
       sim::Json::array(),
       "load-balancer plan \"no-such-plan\" is not offered (plans offered: development, "
       "production-small, essentials); choose one with --lb-plan NAME",
       ""},
      {"the load-balancer plans unavailable", "test-token", "fi-hel2", "",
       sim::Json::array({lbPlansFail}), "", "  Load-balancer plans unavailable ("},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    // The simulator is shared: without this, a load-balancer fault from one row would spoil the
    // next, and the paths checked below could be those of an earlier row.
    sim.reset();
    ASSERT_TRUE(sim.addFault(row.Faults));
    ui::RecordingReporter out;
    ProvisionOptions options;
    options.Zone = row.Zone;
    provision::Run r(options, out);
    r.Settings.Zone = row.Zone;
    r.Settings.LBPlan = row.LBPlan;
    auto svc = cloud::newService(row.Token);
    ASSERT_TRUE(svc) << svc.error().message();
    svc->setRetryPolicy(cloud::RetryPolicy{1, 1ms, 1ms});
    r.Api.emplace(std::move(*svc));
    r.Deadline = cloud::Context::withTimeout(60s);
    Status st = provision::preflight(r);
    if (row.Error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), row.Error);
    }
    if (row.Shown.empty()) {
      EXPECT_EQ(out.out(), "");
    } else {
      EXPECT_TRUE(out.out().starts_with(row.Shown)) << out.out();
    }
    // Both lists were asked for, whatever the verdict.
    std::vector<std::string> paths;
    // Looks for presence, not order, since requests sent side by side may arrive either way round.
    // In the first row this shows that the plans were asked for even though the token was refused.
    for (const auto& req : sim.requests()) paths.push_back(req["path"]);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/1.3/zone"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/1.3/load-balancer/plans"), paths.end());
  }
}

// The secret key exists only in the reply that created it: it is shown
// before the save, so a save that fails cannot lose it.
TEST_F(PreflightApi, TheS3SecretIsShownBeforeTheStateIsSaved) {
  fs::create_directories(sourceDir());
  // A non-empty directory where state.json belongs: the save's rename fails.
  (void)deleteState();
  fs::create_directories(statePath());
  test::writeTextFile(statePath() + "/keep", "");

  ui::RecordingReporter out;
  provision::Run r(ProvisionOptions{}, out);
  r.Settings.Zone = "fi-hel2";
  r.Names = Naming{"quillon"};
  r.Api.emplace(test::SimEnv::service());
  r.Deadline = cloud::Context::withTimeout(60s);
  // An instance recorded by an earlier run that stopped before its key.
  auto made = cloud::requestObjectStorage(r.Deadline, r.api(), "europe-1", "quillon");
  ASSERT_TRUE(made) << made.error().message();
  // With a UUID in the state but no access key, ensureObjectStorage takes up this instance and
  // gets as far as creating the key. That exactly one instance exists afterwards shows that it
  // made no second.
  r.State.ObjectStorage.UUID = made->UUID;
  r.State.ObjectStorage.Endpoint = "https://quillon.example";
  r.State.ObjectStorage.Region = "europe-1";
  r.State.ObjectStorage.Bucket = "quillon";
  Status st = provision::ensureObjectStorage(r);
  // Before the assertions: a failed ASSERT returns, and a directory left at this path would make
  // later saves fail too.
  fs::remove_all(statePath());

  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("save state: write state.json: "))
      << st.error().message();
  auto all = test::SimEnv::sim().resources();
  ASSERT_EQ(all["object_storages"].size(), 1u);
  const std::string secret =
      all["object_storages"][0]["users"][0]["access_keys"][0]["secret_access_key"];
  const std::string shown = out.out();
  size_t key = shown.find("  S3 Secret Key: " + secret + "\n");
  size_t warning = shown.find("WARNING: access key ");
  ASSERT_NE(key, std::string::npos) << shown;
  ASSERT_NE(warning, std::string::npos) << shown;
  EXPECT_LT(key, warning);
}

// ---- The end of an interrupted run ----

struct Options {};

// The run type that runCommand<TestRun> works with here: it is built from the command's options
// and a reporter. The options are ignored.
struct TestRun : RunContext {
  TestRun(const Options&, ui::Reporter& out) : RunContext(out) {}
};

// Global because the steps are plain functions that share nothing but the run. The test clears it
// before a row.
std::vector<std::string> ran;

Status loadStep(TestRun& r) {
  ran.push_back("load");
  r.Loaded = true;
  return {};
}
Status createStep(TestRun& r) {
  ran.push_back("create");
  // The UUID goes into State before saveOrStop, which writes State to state.json; set afterwards,
  // it would be lost if the run stopped there.
  r.State.Network.UUID = "net-1";
  return saveOrStop(r.Out, r.State, "network net-1");
}
// Creates, and the operator presses Ctrl-C while its request is in flight.
Status interruptedCreateStep(TestRun& r) {
  ran.push_back("interrupted create");
  // The handler has to be in place before the raise, or SIGINT would end the test process. raise
  // returns after the handler has run, so the interrupt is already noted when saveOrStop is
  // called: it must still write lb-1 and then stop the run.
  installInterruptHandlers();
  ::raise(SIGINT);
  r.State.LB.UUID = "lb-1";
  return saveOrStop(r.Out, r.State, "load balancer lb-1");
}
// Succeeds although the interrupt came, so it is for runCommand to notice it before the next step.
// SIGTERM is used here and SIGINT above, which covers both signals.
Status interruptStep(TestRun&) {
  ran.push_back("interrupt");
  installInterruptHandlers();
  ::raise(SIGTERM);
  return {};
}
// Has no place in any expected list: if "last" turns up in ran, the run went on after the
// interrupt.
Status lastStep(TestRun&) {
  ran.push_back("last");
  return {};
}

TEST(InterruptedRun, StopsAtTheSaveShowsWhatIsRecordedAndSaysSo) {
  fs::create_directories(sourceDir());
  (void)deleteState();
  struct Row {
    const char* What;
    std::vector<Step<TestRun>> Steps;
    std::vector<std::string> Ran;
    std::string Shown;  // empty: no state file, nothing shown
  };
  // In the first row the load balancer is part of the shown record, because the save goes through
  // before the run stops. In the second the interrupt comes with the network already saved. In the
  // third nothing was loaded or saved, so nothing is shown and no file may appear.
  const std::vector<Row> rows = {
      {"after the save of the create in flight",
       {{"load", loadStep},
        {"create", createStep},
        {"lb", interruptedCreateStep},
        {"last", lastStep}},
       {"load", "create", "interrupted create"},
       "\nRecorded in state.json: network net-1, load balancer lb-1\n"},
      {"between steps",
       {{"load", loadStep},
        {"create", createStep},
        {"interrupt", interruptStep},
        {"last", lastStep}},
       {"load", "create", "interrupt"},
       "\nRecorded in state.json: network net-1\n"},
      {"before the state was loaded",
       {{"interrupt", interruptStep}, {"load", loadStep}},
       {"interrupt"},
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.What);
    ran.clear();
    (void)deleteState();
    ui::RecordingReporter out;
    Status st = runCommand<TestRun>(Options{}, out, std::span<const Step<TestRun>>(r.Steps));
    // The flag is read before it is cleared, and cleared before the first ASSERT, which could
    // return and leave the interrupt pending for the next test.
    bool requested = interruptRequested();
    resetInterruptsForTesting();
    EXPECT_TRUE(requested);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrorKind::Interrupted));
    EXPECT_EQ(st.error().message(), "interrupted; run the command again to continue");
    EXPECT_EQ(ran, r.Ran);
    EXPECT_EQ(out.out(), r.Shown);
    auto saved = loadState();
    if (r.Shown.empty()) {
      EXPECT_FALSE(saved);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->Network.UUID, "net-1");
  }
  (void)deleteState();
}

}  // namespace
}  // namespace upcloud
