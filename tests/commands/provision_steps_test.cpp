// Provision's steps that talk to servers, on the remote double: reached
// through their public step functions (provision.h), without sshd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/provision.h"
#include "commands/step_fixture.h"

namespace upcloud::test {
namespace {

using Kind = RemoteDouble::Kind;

// A provision run whose two servers exist (addresses recorded) and whose
// binaries are built, with the double in place of ssh.
class ProvisionStep : public ::testing::Test {
 protected:
  ProvisionStep() : run(ProvisionOptions{}, out), remote(prepare(run, twoServers(false), built)) {}
  // The uploads save the state.
  ~ProvisionStep() override { (void)deleteState(); }

  BuiltBinaries built;
  ui::RecordingReporter out;
  provision::Run run;
  RemoteDouble& remote;
};

// Both new servers get their binaries at once, each through the checked
// upload; what arrived is recorded, a server that got everything counts as
// deployed, and the second server's lines follow the first's.
TEST_F(ProvisionStep, TheUploadGivesEachNewServerItsBinariesChecked) {
  run.Created = {Host::Appview, Host::Hold};
  ASSERT_TRUE(provision::uploadBinaries(run)) << out.out();

  for (Host host : kHosts) {
    const std::string ip = serverOf(run.State, host).PublicIP;
    std::vector<std::string> copied;
    for (const auto& c : remote.calls()) {
      if (c.Host == ip && c.What == Kind::Copy) copied.push_back(c.Target);
    }
    std::vector<std::string> expected;
    std::map<std::string, std::string> deployed;
    for (const ServiceRow* row : servicesOn(host, run.State)) {
      expected.push_back(row->binaryPath(run.Names));
      deployed[row->binaryPath(run.Names)] = built.sha256Of(*row);
    }
    EXPECT_EQ(copied, expected) << hostName(host);
    // Each copy was checked against the local build before its rename.
    for (const ServiceRow* row : servicesOn(host, run.State)) {
      const std::vector<std::string> sent = remote.scripts(ip);
      EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                              [&](const std::string& s) {
                                return contains(s, built.sha256Of(*row)) &&
                                       contains(s, "mv -f -- '" + row->binaryPath(run.Names) +
                                                       ".upload'");
                              }),
                1)
          << row->Name;
    }
    EXPECT_EQ(serverOf(run.State, host).Deployed, deployed) << hostName(host);
    EXPECT_TRUE(serverOf(run.State, host).BinariesDeployed) << hostName(host);
  }
  const std::string shown = out.out();
  EXPECT_LT(shown.find("\u2192 " + std::string(kAppviewIP)), shown.find(kHoldIP)) << shown;
}

// A server whose upload fails is not deployed; the other keeps what it got.
TEST_F(ProvisionStep, AFailedUploadLeavesItsServerNotDeployed) {
  run.Created = {Host::Appview, Host::Hold};
  remote.answer(
      {kHoldIP, kHoldService.binaryPath(run.Names), "lost connection\n", 1, false, Kind::Copy});
  Status st = provision::uploadBinaries(run);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upload hold: exit status 1");
  EXPECT_TRUE(run.State.Appview.BinariesDeployed);
  EXPECT_FALSE(run.State.Hold.BinariesDeployed);
  EXPECT_EQ(run.State.Hold.Deployed.count(kHoldService.binaryPath(run.Names)), 0u);
  EXPECT_TRUE(contains(out.out(), "lost connection\n")) << "scp's own words are shown";
}

// The new servers' first boot: each waited for over ssh, then cloud-init.
TEST_F(ProvisionStep, TheWaitProbesEachNewServerThenCloudInit) {
  run.Created = {Host::Appview, Host::Hold};
  run.Deadline = cloud::Context::withTimeout(std::chrono::minutes(1));
  ASSERT_TRUE(provision::waitForServers(run)) << out.out();
  for (const char* ip : {kAppviewIP, kHoldIP}) {
    EXPECT_EQ(remote.scripts(ip),
              (std::vector<std::string>{"echo ssh_ready",
                                        "cloud-init status --wait 2>/dev/null || true"}))
        << ip;
  }
  EXPECT_TRUE(contains(out.out(), "  appview: ready\n")) << out.out();
  EXPECT_TRUE(contains(out.out(), "  hold: ready\n")) << out.out();
}

// A companion switched on for a server that runs already: set up when its
// unit is missing; it belongs in the roll-out when it was set up now or
// lacks its binary; an unreachable server is left for later steps.
TEST_F(ProvisionStep, ACompanionOfAnExistingServerIsSetUpWhenMissing) {
  struct Case {
    const char* What;
    std::string Probe;
    bool Reached;
    bool SetUp;
    bool RollOut;
  } cases[] = {
      {"nothing there", "unit:no\nbinary:no\n", true, true, true},
      {"set up, binary missing", "unit:yes\nbinary:no\n", true, false, true},
      {"all there", "unit:yes\nbinary:yes\n", true, false, false},
      {"unreachable", "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ui::RecordingReporter shown;
    provision::Run r(ProvisionOptions{}, shown);
    RemoteDouble& fake = prepare(r, run.State, built);
    r.State.ScannerEnabled = true;
    r.State.ScannerSecret = "s";
    r.Values.BasePath = "/var/lib/acme";
    if (c.Reached) {
      fake.answer({kHoldIP, "echo unit:yes", c.Probe});
    } else {
      fake.unreachable(kHoldIP);
    }
    auto rollOut = provision::prepareCompanion(r, kScannerService, shown);
    ASSERT_TRUE(rollOut) << rollOut.error().message();
    EXPECT_EQ(*rollOut, c.RollOut);
    const std::vector<std::string> sent = fake.scripts(kHoldIP);
    EXPECT_EQ(sent.size(), c.SetUp ? 2u : 1u);
    EXPECT_EQ(contains(shown.out(), "  scanner: set up ("), c.SetUp) << shown.out();
  }
}

// With no S3 secret from the flags, the hold's configuration gives it when
// it is for the recorded access key; otherwise the run says why not.
TEST_F(ProvisionStep, TheS3SecretIsTakenFromTheHoldOnlyForTheRecordedKey) {
  struct Case {
    const char* What;
    std::string Config;  // the read's output; empty: the server is not reached
    std::string Secret;
    std::string Unknown;
  } cases[] = {
      {"same key", "storage:\n  access_key: AKIA1\n  secret_key: s3cret\n", "s3cret", ""},
      {"no key named", "storage:\n  secret_key: s3cret\n", "s3cret", ""},
      {"another key", "storage:\n  access_key: OTHER\n  secret_key: s3cret\n", "",
       "the hold's configuration is for another access key"},
      {"no secret", "storage:\n  access_key: AKIA1\n", "",
       "the hold's configuration has no storage.secret_key"},
      {"not there yet", "__MISSING__\n", "", "the hold has no configuration yet"},
      {"unreachable", "", "",
       "could not reach hold (ssh root@192.0.2.20 failed (exit status 255): ssh: connect to "
       "host 192.0.2.20 port 22: Connection refused; try it by hand: ssh root@192.0.2.20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ui::RecordingReporter shown;
    provision::Run r(ProvisionOptions{}, shown);
    RemoteDouble& fake = prepare(r, run.State, built);
    r.State.ObjectStorage.AccessKeyID = "AKIA1";
    if (c.Config.empty()) {
      fake.unreachable(kHoldIP);
    } else {
      fake.answer({kHoldIP, run.Names.HoldConfigPath(), c.Config});
    }
    provision::takeS3SecretFromHold(r);
    EXPECT_EQ(r.S3SecretKey, c.Secret);
    EXPECT_EQ(r.S3SecretUnknown, c.Unknown);
    EXPECT_EQ(fake.scripts(kHoldIP).size(), 1u);
    EXPECT_FALSE(contains(shown.out(), "s3cret")) << "the secret is never shown";
  }
}

}  // namespace
}  // namespace upcloud::test
