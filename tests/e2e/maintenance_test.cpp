// `update`, `status` and `teardown` on a deployment that `provision` really
// made: the real binary, the simulator and the sandboxed servers.
#include <filesystem>

#include "cloud/api.h"
#include "core/strings.h"
#include "e2e/world.h"

namespace upcloud::test {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class MaintenanceTest : public WorldTest {
 protected:
  void provisioned(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"provision", "--ssh-key", world().sshKeyPath(), "--zone",
                                     "fi-hel2",   "--plan",    "1xCPU-2GB"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = world().run(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    state_ = world().state();
  }
  std::string serverFile(const std::string& ip, const std::string& path) {
    return world().harness().serverFile(ip, path);
  }
  std::string systemctlLog(const std::string& ip) {
    return readTextFile(serverFile(ip, "/var/lib/harness/systemctl.log"));
  }
  void clearSystemctlLog(const std::string& ip) {
    writeTextFile(serverFile(ip, "/var/lib/harness/systemctl.log"), "");
  }
  void appendTo(const std::string& ip, const std::string& path, const std::string& text) {
    writeTextFile(serverFile(ip, path), readTextFile(serverFile(ip, path)) + text);
  }
  // The API as the test sees it, for changes behind the tool's back.
  cloud::Service api() {
    ::setenv("UPCLOUD_DEBUG_API_BASE_URL", world().sim().baseURL().c_str(), 1);
    auto svc = cloud::newService("test-token");
    EXPECT_TRUE(svc);
    return std::move(*svc);
  }

  InfraState state_;
};

TEST_F(MaintenanceTest, UpdateRestartsBothTargetsHealthy) {
  provisioned();
  clearSystemctlLog(state_.Appview.PublicIP);
  auto r = world().run({"update"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string av = state_.Appview.PublicIP, hold = state_.Hold.PublicIP;
  const std::vector<std::string> inOrder = {
      "Running go generate ./...\n",
      "Building locally (GOOS=linux GOARCH=amd64)...\n  building tarn-appview...\n  building "
      "tarn-hold...\n",
      "\nDeploying appview (" + av + ")...\n",
      "  config sync: appview up to date\n",
      "  service unit: appview up to date\n",
      "  uploading tarn-appview → " + av + ":/opt/quillon/bin/quillon-appview\n",
      "  appview: updated and healthy\n",
      "\nDeploying hold (" + hold + ")...\n",
      "  hold: updated and healthy\n",
  };
  size_t at = 0;
  for (const auto& l : inOrder) {
    size_t found = r.out.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << l << "\n--- output:\n" << r.out;
    at = found + l.size();
  }
  // Neither unit changed: no daemon-reload, just the restart.
  EXPECT_EQ(systemctlLog(av), "restart quillon-appview\n");
}

TEST_F(MaintenanceTest, ChangedUnitIsRewrittenAndReloaded) {
  provisioned();
  const std::string hold = state_.Hold.PublicIP;
  appendTo(hold, "/etc/systemd/system/quillon-hold.service", "# edited by hand\n");
  clearSystemctlLog(hold);
  auto r = world().run({"update", "hold"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "  service unit: hold updated\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Deploying appview"));
  EXPECT_EQ(systemctlLog(hold), "daemon-reload\nrestart quillon-hold\n");
  EXPECT_FALSE(contains(readTextFile(serverFile(hold, "/etc/systemd/system/quillon-hold.service")),
                        "edited by hand"));
}

TEST_F(MaintenanceTest, FailedHealthCheckNamesTheJournalWhileTheScannerIsHealthy) {
  provisioned({"--with-scanner"});
  const std::string hold = state_.Hold.PublicIP;
  appendTo(hold, "/etc/quillon/hold.yaml", "harness_health: fail\n");
  auto r = world().run({"update", "hold"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "  building tarn-scanner...\n"));
  EXPECT_TRUE(contains(r.out, "  hold: updated but health check failed!\n  Check: ssh root@" +
                                  hold + " journalctl -u quillon-hold -n 50\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "  scanner: updated and healthy\n")) << r.out;
  // The operator's extra key survived the configuration sync.
  EXPECT_TRUE(
      contains(readTextFile(serverFile(hold, "/etc/quillon/hold.yaml")), "harness_health: fail"));
}

TEST_F(MaintenanceTest, UnknownTargetStillSavesTheScannerSwitch) {
  provisioned();
  auto r = world().run({"update", "Hold", "--with-scanner"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: unknown target: Hold (use: all, appview, hold)\n");
  EXPECT_EQ(r.out, "Generated scanner shared secret\n");
  InfraState s = world().state();
  EXPECT_TRUE(s.ScannerEnabled);
  EXPECT_EQ(s.ScannerSecret.size(), 64u);

  // Already on: no new secret, no message.
  auto again = world().run({"update", "nope", "--with-scanner"});
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(world().state().ScannerSecret, s.ScannerSecret);
}

TEST_F(MaintenanceTest, RestartFailureOnTheFirstTargetStopsBeforeTheSecond) {
  provisioned();
  // The appview's unit never got onto the server (systemd knows nothing of it).
  for (const char* path : {"/etc/systemd/system/quillon-appview.service",
                           "/var/lib/harness/systemd/loaded/quillon-appview.service"}) {
    std::filesystem::remove(serverFile(state_.Appview.PublicIP, path));
  }
  auto r = world().run({"update"});
  EXPECT_EQ(r.exitCode, 1);
  // The restart's own complaint was streamed live; the error comes last.
  const std::string tail = "Error: restart appview failed\n";
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  EXPECT_TRUE(contains(r.out, "  service unit: appview not found (cloud-init will handle it)\n"));
  EXPECT_TRUE(contains(r.out, "  ERROR: exit status ")) << r.out;
  EXPECT_TRUE(contains(r.out, "  building tarn-hold...\n")) << "every build comes first";
  EXPECT_FALSE(contains(r.out, "Deploying hold"));
}

TEST_F(MaintenanceTest, AFailedSwitchSaveStopsTheUpdate) {
  provisioned();
  auto r = world().runThrough(
      "bash", {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", UPCLOUD_E2E_BINARY},
      {"update", "--with-labeler"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("Error: save state: write state.json: ", 0), 0u) << r.err;
  EXPECT_FALSE(world().state().LabelerEnabled);
  EXPECT_FALSE(contains(r.out, "Building locally"));
}

TEST_F(MaintenanceTest, StatusOfAHealthyDeployment) {
  provisioned();
  ASSERT_EQ(world().run({"update"}).exitCode, 0);
  auto r = world().run({"status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const InfraState& s = state_;
  auto lb = world().sim().resources()["load_balancers"][0];
  std::string nets;
  for (const auto& n : lb["networks"]) {
    nets += "  Network (" + n.value("type", "") + "): " + n.value("dns_name", "") + "\n";
  }
  const std::string want =
      "Zone: fi-hel2\n\n"
      "Appview   UUID: " +
      s.Appview.UUID +
      "\n"
      "          Public:  " +
      s.Appview.PublicIP +
      "\n"
      "          Private: " +
      s.Appview.PrivateIP +
      "\n"
      "          State:   started\n"
      "          Service: active\n"
      "          Health:  ok\n\n"
      "Hold      UUID: " +
      s.Hold.UUID +
      "\n"
      "          Public:  " +
      s.Hold.PublicIP +
      "\n"
      "          Private: " +
      s.Hold.PrivateIP +
      "\n"
      "          State:   started\n"
      "          Service: active\n"
      "          Health:  ok\n\n"
      "Load Balancer: " +
      s.LB.UUID +
      "\n"
      "  State: running\n" +
      nets + "\nNetwork: " + s.Network.UUID +
      "\n"
      "\nObject Storage: " +
      s.ObjectStorage.UUID +
      "\n"
      "  Endpoint:   " +
      s.ObjectStorage.Endpoint +
      "\n"
      "  Region:     " +
      s.ObjectStorage.Region +
      "\n"
      "  Bucket:     " +
      s.ObjectStorage.Bucket +
      "\n"
      "  Access Key: " +
      s.ObjectStorage.AccessKeyID + "\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(MaintenanceTest, StatusReportsTroubleAndStillSucceeds) {
  provisioned({"--with-scanner"});
  // The appview's service failed at start; the hold server is stopped and
  // its address unreachable; the load balancer is gone.
  appendTo(state_.Appview.PublicIP, "/etc/quillon/appview.yaml", "harness_start: fail\n");
  ASSERT_EQ(world().run({"update", "appview"}).exitCode, 0);
  auto svc = api();
  auto ctx = cloud::Context::withTimeout(std::chrono::seconds(30));
  ASSERT_TRUE(svc.stopServer(ctx, state_.Hold.UUID));
  ASSERT_TRUE(world().sim().updateSettings(sim::Json{{"lb_delete_polls", 0}}));
  ASSERT_TRUE(svc.deleteLoadBalancer(ctx, state_.LB.UUID));
  InfraState s = state_;
  s.Hold.PublicIP = "127.0.2.1";  // no sshd answers there
  world().seedState(s);

  auto r = world().run({"status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out,
                       "          State:   started\n          Service: inactive\n"
                       "          Health:  fail\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "          State:   stopped\n          Service: unreachable\n\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "Scanner  (on hold server)\n          Service: unreachable\n\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "Load Balancer: " + s.LB.UUID +
                                  "\n  State: error (RESOURCE_NOT_FOUND: Service not found. "
                                  "(404))\n\nNetwork: "))
      << r.out;
}

TEST_F(MaintenanceTest, StatusOfAnEmptyStateAndWithoutOne) {
  auto missing = world().run({"status"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err.rfind("Error: read state.json: ", 0), 0u);
  EXPECT_TRUE(contains(missing.err, "(run 'provision' first)\n"));
  EXPECT_EQ(missing.out, "");

  writeTextFile(e2eStatePath(), "{}");
  auto r = world().run({"status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Zone: \n\n"
            "Appview   UUID: \n          Public:  \n          Private: \n\n"
            "Hold      UUID: \n          Public:  \n          Private: \n\n"
            "\nNetwork: \n");
  EXPECT_EQ(world().sim().requests().size(), 0u);
}

TEST_F(MaintenanceTest, TeardownAnswersThatDoNotConfirm) {
  provisioned();
  for (const char* typed : {"Yes\n", "YES\n", "y\n", "\n", ""}) {
    auto r = world().run({"teardown"}, typed);
    EXPECT_EQ(r.exitCode, 0) << typed;
    EXPECT_TRUE(contains(r.out, "Type 'yes' to confirm: Aborted.\n")) << r.out;
  }
  EXPECT_EQ(world().requests("DELETE", "*").size(), 0u);
  EXPECT_EQ(world().count("servers"), 2u);

  auto noToken = world().run({"teardown"}, "yes\n", {{"UPCLOUD_TOKEN", std::nullopt}});
  EXPECT_EQ(noToken.exitCode, 1);
  EXPECT_EQ(noToken.err,
            "Error: create UpCloud client: authentication credentials must be provided via "
            "environment variables\n\nPass --token or set UPCLOUD_TOKEN\n");
  EXPECT_TRUE(world().hasState());
}

TEST_F(MaintenanceTest, TeardownDestroysEverythingInOrder) {
  provisioned();
  ASSERT_TRUE(world().sim().updateSettings(sim::Json{{"lb_delete_polls", 0}}));
  auto r = world().run({"teardown"}, "  yes  \n");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const InfraState& s = state_;
  EXPECT_EQ(r.out,
            "This will DESTROY all Quillon infrastructure:\n"
            "  Zone:     fi-hel2\n"
            "  Appview:  " +
                s.Appview.UUID + " (" + s.Appview.PublicIP +
                ")\n"
                "  Hold:     " +
                s.Hold.UUID + " (" + s.Hold.PublicIP +
                ")\n"
                "  Network:  " +
                s.Network.UUID +
                "\n"
                "  LB:       " +
                s.LB.UUID +
                "\n\n"
                "Type 'yes' to confirm: "
                "Deleting load balancer " +
                s.LB.UUID +
                "...\n"
                "Stopping server appview (" +
                s.Appview.UUID +
                ")...\n"
                "Deleting server appview...\n"
                "Stopping server hold (" +
                s.Hold.UUID +
                ")...\n"
                "Deleting server hold...\n"
                "Deleting network " +
                s.Network.UUID +
                "...\n"
                "\nTeardown complete. All infrastructure destroyed.\n");
  EXPECT_FALSE(world().hasState());
  EXPECT_EQ(world().count("servers"), 0u);
  EXPECT_EQ(world().count("networks"), 0u);

  // Afterwards status and ssh need a new provision, which starts afresh.
  EXPECT_TRUE(contains(world().run({"status"}).err, "(run 'provision' first)"));
  EXPECT_TRUE(contains(world().run({"ssh", "hold"}).err, "(run 'provision' first)"));
  provisioned();
  EXPECT_EQ(world().count("object_storages"), 2u) << "the old object storage is not reused";
}

TEST_F(MaintenanceTest, IncompleteTeardownKeepsWhatStillExists) {
  provisioned();
  // The deleted load balancer lingers a moment, so the network is still in
  // use when its turn comes; the hold server refuses to stop.
  ASSERT_TRUE(world().sim().addFault(sim::Json{
      {"method", "POST"}, {"path", "/1.3/server/" + state_.Hold.UUID + "/stop"}, {"status", 409}}));
  auto r = world().run({"teardown"}, "yes\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "Error: teardown incomplete: 2 resource(s) could not be deleted and are still "
            "recorded in state.json (run `upcloud teardown` again)\n");
  EXPECT_TRUE(contains(r.out, "  Warning (stop): ")) << r.out;
  EXPECT_TRUE(contains(r.out, "  Warning (delete): ")) << r.out;
  EXPECT_TRUE(contains(r.out, "Deleting network " + state_.Network.UUID + "...\n  Warning: "))
      << r.out;
  EXPECT_FALSE(contains(r.out, "Teardown complete"));
  InfraState left = world().state();
  EXPECT_TRUE(left.LB.UUID.empty());
  EXPECT_TRUE(left.Appview.UUID.empty());
  EXPECT_EQ(left.Hold.UUID, state_.Hold.UUID);
  EXPECT_EQ(left.Network.UUID, state_.Network.UUID);

  // Some time later the load balancer is gone for good, and a second
  // teardown finishes the job.
  auto svc = api();
  auto ctx = cloud::Context::withTimeout(std::chrono::seconds(30));
  for (int i = 0; i < 3; ++i) (void)svc.getLoadBalancer(ctx, state_.LB.UUID);
  auto again = world().run({"teardown"}, "yes\n");
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_FALSE(world().hasState());
  EXPECT_EQ(world().count("servers"), 0u);
  EXPECT_EQ(world().count("networks"), 0u);
}

TEST_F(MaintenanceTest, TeardownOfANetworkAlone) {
  provisioned();
  InfraState only;
  only.Zone = state_.Zone;
  only.Network = state_.Network;
  world().seedState(only);
  auto svc = api();
  auto ctx = cloud::Context::withTimeout(std::chrono::seconds(30));
  ASSERT_TRUE(world().sim().updateSettings(sim::Json{{"lb_delete_polls", 0}}));
  ASSERT_TRUE(svc.deleteLoadBalancer(ctx, state_.LB.UUID));
  for (const auto& id : {state_.Appview.UUID, state_.Hold.UUID}) {
    ASSERT_TRUE(svc.stopServer(ctx, id));
    ASSERT_TRUE(svc.waitForServerState(ctx, id, "stopped", std::chrono::milliseconds(1)));
    ASSERT_TRUE(svc.deleteServerAndStorages(ctx, id));
  }
  auto r = world().run({"teardown"}, "yes\n");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Type 'yes' to confirm: Deleting network " + state_.Network.UUID +
                                  "...\n\nTeardown complete. All infrastructure destroyed.\n"))
      << r.out;
  EXPECT_FALSE(world().hasState());
}

}  // namespace
}  // namespace upcloud::test
