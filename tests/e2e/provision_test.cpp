// `upcloud provision` as an operator runs it: the real binary against the
// simulator and the sandboxed servers, from no state to a complete
// deployment and through every kind of re-run.
#include <sys/stat.h>

#include <filesystem>

#include "core/strings.h"
#include "e2e/world.h"

namespace upcloud::test {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

class ProvisionTest : public WorldTest {
 protected:
  ToolResult provision(std::vector<std::string> extra = {}, const std::string& typed = "") {
    std::vector<std::string> args = {"provision", "--ssh-key", world().sshKeyPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    return world().run(args, typed);
  }
  ToolResult provisionIn(const std::string& zone, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--zone", zone, "--plan", "1xCPU-2GB"};
    args.insert(args.end(), extra.begin(), extra.end());
    return provision(args);
  }
  size_t creates() {
    size_t n = 0;
    for (const auto& r : world().sim().requests()) {
      if (r.value("method", "") == "POST" && !contains(r.value("path", ""), "/stop")) ++n;
    }
    return n;
  }
  void expectOneOfEach() {
    EXPECT_EQ(world().count("servers"), 2u);
    EXPECT_EQ(world().count("networks"), 1u);
    EXPECT_EQ(world().count("load_balancers"), 1u);
    EXPECT_EQ(world().count("object_storages"), 1u);
  }
  void expectCompleteState() {
    InfraState s = world().state();
    EXPECT_EQ(s.Zone, "fi-hel2");
    EXPECT_EQ(s.ClientName, "quillon");
    EXPECT_EQ(s.RepoBranch, "main");
    EXPECT_FALSE(s.Network.UUID.empty());
    EXPECT_FALSE(s.Appview.UUID.empty());
    EXPECT_FALSE(s.Appview.PublicIP.empty());
    EXPECT_FALSE(s.Appview.PrivateIP.empty());
    EXPECT_FALSE(s.Hold.UUID.empty());
    EXPECT_FALSE(s.LB.UUID.empty());
    EXPECT_FALSE(s.ObjectStorage.UUID.empty());
    EXPECT_FALSE(s.ObjectStorage.Endpoint.empty());
    EXPECT_FALSE(s.ObjectStorage.AccessKeyID.empty());
  }
};

TEST_F(ProvisionTest, FirstRunBuildsTheWholeDeployment) {
  auto r = provisionIn("fi-hel2");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  expectOneOfEach();
  expectCompleteState();
  InfraState s = world().state();

  // Every resource once, with the bodies the API expects.
  auto servers = world().requests("POST", "/server");
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["body"]["server"]["title"], "quillon-appview");
  EXPECT_EQ(servers[1]["body"]["server"]["title"], "quillon-hold");
  EXPECT_EQ(servers[0]["body"]["server"]["plan"], "1xCPU-2GB");
  EXPECT_EQ(servers[0]["body"]["server"]["login_user"]["ssh_keys"]["ssh_key"][0],
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorTestKey operator@test");
  EXPECT_EQ(world().requests("PUT", "/server/*/firewall_rule").size(), 2u);
  auto network = world().requests("POST", "/network");
  ASSERT_EQ(network.size(), 1u);
  EXPECT_EQ(network[0]["body"]["network"]["name"], "quillon-private");
  auto lb = world().requests("POST", "/load-balancer");
  ASSERT_EQ(lb.size(), 1u);
  EXPECT_EQ(lb[0]["body"]["backends"][0]["members"][0]["ip"], s.Appview.PrivateIP);
  EXPECT_EQ(lb[0]["body"]["backends"][1]["members"][0]["ip"], s.Hold.PrivateIP);
  EXPECT_EQ(world().requests("POST", "/load-balancer/certificate-bundles").size(), 4u);

  // The output an operator follows, in order.
  const std::vector<std::string> lines = {
      "Provisioning Quillon infrastructure in zone fi-hel2...\nServer plan: 1xCPU-2GB\n\n",
      "Creating object storage...\n  Created: ",
      "  S3 Secret Key: ",
      "Creating private network...\n  Network: " + s.Network.UUID + " (10.0.1.0/24)\n",
      "Creating appview server...\n",
      "  Appview: " + s.Appview.UUID + " (public: " + s.Appview.PublicIP +
          ", private: " + s.Appview.PrivateIP + ")\n",
      "Creating hold server...\n",
      "Configuring firewall rules...\n",
      "Creating load balancer (Essentials tier)...\n",
      "  Forwarded headers rule: exists\n",
      "  TLS certificate: fi-hel2.cove.",
      "Running go generate ./...\n",
      "\nBuilding locally (GOOS=linux GOARCH=amd64)...\n  building tarn-appview...\n",
      "  building tarn-hold...\n",
      "\nWaiting for cloud-init to complete on new servers...\n",
      "  appview (" + s.Appview.PublicIP + "): waiting for SSH...\n",
      "  hold: ready\n",
      "\nDeploying binaries...\n",
      "  uploading tarn-appview → " + s.Appview.PublicIP + ":/opt/quillon/bin/quillon-appview\n",
      "\n=== Provisioning Complete ===\n\nDNS records needed:\n  CNAME  ",
      "\nSSH access:\n  ssh root@" + s.Appview.PublicIP + "   # appview\n  ssh root@" +
          s.Hold.PublicIP + "   # hold\n",
      "\nNext steps:\n  1. Edit configs if needed, then start services:\n"
      "     systemctl start quillon-appview / quillon-hold\n  2. Configure DNS records above\n",
  };
  size_t at = 0;
  for (const auto& l : lines) {
    size_t found = r.out.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << l << "\n--- output:\n" << r.out;
    at = found + l.size();
  }
  EXPECT_FALSE(contains(r.out, "not yet available"));

  // The binaries were built and reached the servers, executable.
  const std::string root = e2eSourceDir() + "/../..";
  EXPECT_TRUE(executable(root + "/bin/tarn-appview"));
  EXPECT_TRUE(executable(root + "/bin/tarn-hold"));
  auto& h = world().harness();
  EXPECT_TRUE(executable(h.serverFile(s.Appview.PublicIP, "/opt/quillon/bin/quillon-appview")));
  EXPECT_TRUE(executable(h.serverFile(s.Hold.PublicIP, "/opt/quillon/bin/quillon-hold")));
  // The first-boot scripts ran: configurations and units are in place.
  EXPECT_TRUE(
      std::filesystem::exists(h.serverFile(s.Appview.PublicIP, "/etc/quillon/appview.yaml")));
  EXPECT_TRUE(std::filesystem::exists(
      h.serverFile(s.Hold.PublicIP, "/etc/systemd/system/quillon-hold.service")));
}

TEST_F(ProvisionTest, PickersAskForZoneAndPlanOnStandardInput) {
  auto r = provision({}, "fi-hel2\n1xCPU-2GB\n");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Select a zone")) << r.out;
  EXPECT_TRUE(contains(r.out, "Select a plan")) << r.out;
  EXPECT_TRUE(contains(r.out,
                       "Provisioning Quillon infrastructure in zone fi-hel2...\n"
                       "Server plan: 1xCPU-2GB\n"));
  EXPECT_EQ(world().state().Zone, "fi-hel2");

  // An answer that is not offered aborts the run before anything is created.
  world().reset();
  auto aborted = provision({}, "nowhere\n");
  EXPECT_EQ(aborted.exitCode, 1);
  EXPECT_EQ(aborted.err, "Error: zone picker: user aborted\n");
  EXPECT_EQ(creates(), 0u);
  EXPECT_FALSE(world().hasState());

  // Nobody to answer (standard input empty, not a terminal): the flag to pass.
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  const Case cases[] = {
      {{},
       "Error: no --zone given and standard input is not a terminal: pass --zone (for example "
       "fi-hel2)\n"},
      {{"--plan", "1xCPU-2GB"},
       "Error: no --zone given and standard input is not a terminal: pass --zone (for example "
       "fi-hel2)\n"},
      {{"--zone", "fi-hel2"},
       "Error: no --plan given and standard input is not a terminal: pass --plan (for example "
       "1xCPU-2GB)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    world().reset();
    auto unanswered = provision(c.flags, "");
    EXPECT_EQ(unanswered.exitCode, 1);
    EXPECT_EQ(unanswered.err, c.error);
    EXPECT_EQ(creates(), 0u);
    EXPECT_FALSE(world().hasState());
  }
}

TEST_F(ProvisionTest, ReRunCreatesNothingAndSyncsEverything) {
  ASSERT_EQ(provisionIn("fi-hel2").exitCode, 0);
  const std::string before = readTextFile(e2eStatePath());
  world().sim().clearRequests();

  // The zone is recorded and both servers exist: no flag is needed but the
  // secret key, which only the operator keeps.
  const std::string secret =
      world().sim().resources()["object_storages"][0]["users"][0]["access_keys"][0].value(
          "secret_access_key", "");
  auto r = provision({"--s3-secret", secret});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(creates(), 0u) << world().sim().requests().dump(1);
  expectOneOfEach();
  EXPECT_EQ(readTextFile(e2eStatePath()), before) << "a run that creates nothing saves nothing";
  EXPECT_EQ(world().requests("PUT", "/server/*/firewall_rule").size(), 2u);
  EXPECT_EQ(world().requests("GET", "/load-balancer/*/frontends/https/rules").size(), 1u);

  InfraState s = world().state();
  for (const auto& l :
       {std::string("Provisioning Quillon infrastructure in zone fi-hel2...\n\n"),
        "Object storage: " + s.ObjectStorage.UUID + " (exists)\n",
        "Network: " + s.Network.UUID + " (exists)\n", "Appview: " + s.Appview.UUID + " (exists)\n",
        std::string("  cloud-init: up to date\n"),
        std::string("  config sync: appview up to date\n"),
        "Hold: " + s.Hold.UUID +
            " (exists)\n  cloud-init: up to date\n  config sync: hold up to date\n",
        "Load balancer: " + s.LB.UUID + " (exists)\n",
        std::string("  Forwarded headers rule: exists\n"),
        std::string("  TLS certificate: registry.example.com (exists)\n"),
        std::string("  1. Start services:\n")}) {
    EXPECT_TRUE(contains(r.out, l)) << l << "\n--- output:\n" << r.out;
  }
  EXPECT_FALSE(contains(r.out, "Server plan:"));
  EXPECT_FALSE(contains(r.out, "S3 Secret Key"));
  EXPECT_FALSE(contains(r.out, "Re-run cloud-init")) << "nothing drifted";
  EXPECT_FALSE(contains(r.out, "Building locally"));
  EXPECT_FALSE(contains(r.out, "uploading"));
}

TEST_F(ProvisionTest, ResumesAfterAFailedCreationAtEveryStep) {
  struct Step {
    const char* path;
    int skip;
    const char* error;
  };
  const Step steps[] = {
      {"/1.3/object-storage-2", 0, "Error: object storage: create storage: "},
      {"/1.3/network", 0, "Error: create network: "},
      {"/1.3/server", 0, "Error: create appview: "},
      {"/1.3/server", 1, "Error: create hold: "},
      {"/1.3/load-balancer", 0, "Error: create LB: "},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.error);
    world().reset();
    ASSERT_TRUE(world().sim().addFault(
        sim::Json{{"method", "POST"}, {"path", step.path}, {"status", 500}, {"skip", step.skip}}));
    auto failed = provisionIn("fi-hel2");
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err.rfind(step.error, 0), 0u) << failed.err;
    auto resumed = provisionIn("fi-hel2");
    ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    expectOneOfEach();
    expectCompleteState();
  }
}

TEST_F(ProvisionTest, AServerWhoseStartFailsStaysUnrecorded) {
  // Every poll of the new appview server fails: it exists in the account but
  // the run never learns that it started, so it is not recorded.
  ASSERT_TRUE(world().sim().addFault(
      sim::Json{{"method", "GET"}, {"path", "/1.3/server/*"}, {"status", 400}, {"times", 1}}));
  auto failed = provisionIn("fi-hel2");
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err.rfind("Error: create appview: wait for server: ", 0), 0u) << failed.err;
  EXPECT_TRUE(world().state().Appview.UUID.empty());
  EXPECT_EQ(world().count("servers"), 1u);

  auto resumed = provisionIn("fi-hel2");
  ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
  // The next run creates another appview server; the first one is left over.
  EXPECT_EQ(world().count("servers"), 3u);
  expectCompleteState();
}

TEST_F(ProvisionTest, ScannerAndLabelerOnAFirstRunAndLater) {
  auto first = provisionIn("fi-hel2", {"--with-scanner"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  InfraState s = world().state();
  EXPECT_TRUE(s.ScannerEnabled);
  EXPECT_EQ(s.ScannerSecret.size(), 64u);
  EXPECT_TRUE(contains(first.out, "Generated scanner shared secret\n"));
  EXPECT_TRUE(contains(first.out, "  building tarn-scanner...\n"));
  EXPECT_TRUE(
      contains(first.out, "systemctl start quillon-appview / quillon-hold / quillon-scanner\n"));
  auto& h = world().harness();
  EXPECT_TRUE(executable(h.serverFile(s.Hold.PublicIP, "/opt/quillon/bin/quillon-scanner")));
  EXPECT_TRUE(contains(readTextFile(h.serverFile(s.Hold.PublicIP, "/etc/quillon/scanner.yaml")),
                       s.ScannerSecret));
  EXPECT_TRUE(contains(readTextFile(h.serverFile(s.Hold.PublicIP, "/etc/quillon/hold.yaml")),
                       s.ScannerSecret));

  // A later run with both flags keeps the secret and switches the labeler on.
  auto later = provision({"--with-scanner", "--with-labeler"}, "n\nn\n");
  ASSERT_EQ(later.exitCode, 0) << later.out << later.err;
  InfraState t = world().state();
  EXPECT_EQ(t.ScannerSecret, s.ScannerSecret);
  EXPECT_TRUE(t.LabelerEnabled);
  EXPECT_FALSE(contains(later.out, "Generated scanner shared secret"));
  // The appview's first-boot script changed (labeler phase): drift is offered.
  EXPECT_TRUE(contains(later.out, "  cloud-init: differs from local\n")) << later.out;
  EXPECT_TRUE(contains(later.out, "  config sync: labeler not yet created")) << later.out;
  EXPECT_TRUE(contains(later.out, "  config sync: scanner up to date\n")) << later.out;
  EXPECT_TRUE(contains(later.out,
                       "systemctl start quillon-appview / quillon-hold / quillon-scanner / "
                       "quillon-labeler\n"));
}

TEST_F(ProvisionTest, ObjectStorageSecretOnceAndDiscovery) {
  auto first = provisionIn("fi-hel2");
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  auto secret = world().sim().resources()["object_storages"][0]["users"][0]["access_keys"][0].value(
      "secret_access_key", "");
  ASSERT_FALSE(secret.empty());
  EXPECT_TRUE(contains(first.out, "  S3 Secret Key: " + secret + "\n"));
  EXPECT_FALSE(contains(readTextFile(e2eStatePath()), secret)) << "the secret is never stored";

  // Endpoint and bucket lost from the record: they are discovered again.
  InfraState s = world().state();
  const std::string endpoint = s.ObjectStorage.Endpoint;
  s.ObjectStorage.Endpoint.clear();
  s.ObjectStorage.Bucket.clear();
  world().seedState(s);
  auto again = provision();
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "  Discovering endpoint, bucket, access key...\n"));
  EXPECT_FALSE(contains(again.out, secret));
  InfraState t = world().state();
  EXPECT_EQ(t.ObjectStorage.Endpoint, endpoint);
  EXPECT_EQ(t.ObjectStorage.Bucket, "quillon");
}

TEST_F(ProvisionTest, MissingLoadBalancerDNSNameStillSucceeds) {
  // The DNS name is read after the certificate step's own read of the LB.
  ASSERT_TRUE(provisionIn("fi-hel2").exitCode == 0);
  world().sim().clearRequests();
  ASSERT_TRUE(world().sim().addFault(sim::Json{
      {"method", "GET"}, {"path", "/1.3/load-balancer/*"}, {"status", 503}, {"skip", 1}}));
  auto r = provision();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out,
                       "DNS records needed:\n  (LB DNS name not yet available — check "
                       "'status' in a few minutes)\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "CNAME"));
}

TEST_F(ProvisionTest, InvalidStateFileStopsBeforeAnyRequest) {
  writeTextFile(e2eStatePath(), "{\"zone\": ");
  auto r = provisionIn("fi-hel2");
  EXPECT_EQ(r.exitCode, 1);
  // Where the file is, where it broke, and that it must be kept.
  EXPECT_EQ(r.err, "Error: parse state.json: " + e2eStatePath() +
                       ": parse error at line 1, column 10: syntax error while parsing value - "
                       "unexpected end of input; expected '[', '{', or a literal (it is the only "
                       "record of resources you pay for: fix or restore it, do not delete it)\n");
  EXPECT_EQ(world().sim().requests().size(), 0u);
  EXPECT_EQ(readTextFile(e2eStatePath()), "{\"zone\": ");
}

TEST_F(ProvisionTest, AFailedSaveStopsTheRunAndNamesTheResource) {
  // No file may grow past 0 bytes: the first save, right after the object
  // storage was created, fails.
  auto r = world().runThrough(
      "bash", {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", UPCLOUD_E2E_BINARY},
      {"provision", "--ssh-key", world().sshKeyPath(), "--zone", "fi-hel2", "--plan", "1xCPU-2GB"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  auto os = world().sim().resources()["object_storages"][0].value("uuid", "");
  EXPECT_TRUE(contains(r.out, "  WARNING: object storage " + os +
                                  " was created but could not be recorded in state.json\n"))
      << r.out;
  EXPECT_EQ(r.err.rfind("Error: save state: write state.json: ", 0), 0u) << r.err;
  EXPECT_FALSE(world().hasState());
  EXPECT_EQ(world().count("networks"), 0u) << "the run stops at the failed save";
}

}  // namespace
}  // namespace upcloud::test
