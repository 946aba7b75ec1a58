// `upcloud provision` as an operator runs it: the real binary against the
// simulator and the sandboxed servers, from no state to a complete
// deployment and through every kind of re-run.
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "cloud/http.h"
#include "core/strings.h"
#include "e2e/world.h"
#include "remote/derived.h"
#include "yamltree/merge.h"

namespace upcloud::test {
namespace {

using sim::Json;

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
  // Every file a run could change on a server (configurations, units, the
  // first-boot reference, binaries, data), by path, with its content.
  std::map<std::string, std::string> serverFiles(const std::string& ip) {
    return world().serverFiles(ip, {"/etc", "/opt", "/var/lib/cloud", "/var/lib/quillon"});
  }
  std::string yamlValue(const std::string& ip, const std::string& path,
                        const std::vector<std::string>& keys) {
    auto doc = parseYAML(readTextFile(world().harness().serverFile(ip, path)));
    if (!doc) return "<invalid>";
    const YamlNode* root = unwrapDocNode(*doc);
    const YamlNode* n = root != nullptr ? findPath(*root, keys) : nullptr;
    return n != nullptr && n->isScalar() ? n->Value : "<none>";
  }
  std::string secretKey() {
    return world().sim().resources()["object_storages"][0]["users"][0]["access_keys"][0].value(
        "secret_access_key", "");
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
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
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
  // The object storage went to a region the API lists, its user got the
  // policy the service has, and the load balancer's plan was looked up first.
  EXPECT_EQ(world().requests("GET", "/object-storage-2/regions").size(), 1u);
  EXPECT_EQ(world().requests("GET", "/load-balancer/plans").size(), 1u);
  sim::Json os = world().sim().resources()["object_storages"][0];
  EXPECT_EQ(os["region"], "europe-1");
  EXPECT_EQ(s.ObjectStorage.Region, "europe-1");
  EXPECT_EQ(os["users"][0]["policies"][0]["name"], "ECSS3FullAccess");
  EXPECT_EQ(lb[0]["body"]["plan"], "essentials");

  // The output an operator follows, in order.
  const std::vector<std::string> lines = {
      "Provisioning Quillon infrastructure in zone fi-hel2...\nServer plan: 1xCPU-2GB\n\n",
      // The build comes first: nothing is created for a tree that does not build.
      "Running go generate ./...\n",
      "\nBuilding locally (GOOS=linux GOARCH=amd64)...\n  building tarn-appview...\n",
      "  building tarn-hold...\n",
      "Creating object storage...\n  Created: " + s.ObjectStorage.UUID + " (region: europe-1)\n",
      "  User policy: ECSS3FullAccess\n  S3 Secret Key: ",
      "Creating private network...\n  Network: " + s.Network.UUID + " (10.0.1.0/24)\n",
      "Creating appview server...\n",
      "  Appview: " + s.Appview.UUID + " (public: " + s.Appview.PublicIP +
          ", private: " + s.Appview.PrivateIP + ")\n",
      "Creating hold server...\n",
      "Configuring firewall rules...\n",
      "Creating load balancer (Essentials tier)...\n",
      "  Forwarded headers rule: exists\n",
      "  TLS certificate: fi-hel2.cove.",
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
    size_t found = r.Out.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << l << "\n--- output:\n" << r.Out;
    at = found + l.size();
  }
  EXPECT_FALSE(contains(r.Out, "not yet available"));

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

TEST_F(ProvisionTest, NewServersComeUpTogetherAndReportInServerOrder) {
  // Each new server is seen coming up ("maintenance") by its first polls:
  // hold is requested right after appview, and both are awaited at once;
  // the text is that of one after the other.
  ASSERT_TRUE(world().sim().updateSettings(sim::Json{{"start_polls", 2}}));
  auto r = provisionIn("fi-hel2");
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  expectOneOfEach();
  InfraState s = world().state();

  // Where in the request log: the first and the last poll of a server, and
  // each creation.
  std::vector<size_t> appviewPolls, holdPolls, posts;
  const sim::Json log = world().sim().requests();
  for (size_t i = 0; i < log.size(); ++i) {
    const std::string method = log[i].value("method", "");
    const std::string path = log[i].value("path", "");
    if (method == "POST" && (path == "/1.3/server" || path == "/1.3/server/")) posts.push_back(i);
    if (method != "GET") continue;
    if (path == "/1.3/server/" + s.Appview.UUID) appviewPolls.push_back(i);
    if (path == "/1.3/server/" + s.Hold.UUID) holdPolls.push_back(i);
  }
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(log[posts[0]]["body"]["server"]["title"], "quillon-appview");
  EXPECT_EQ(log[posts[1]]["body"]["server"]["title"], "quillon-hold");
  ASSERT_GE(appviewPolls.size(), 3u);
  ASSERT_GE(holdPolls.size(), 3u);
  EXPECT_LT(posts[1], appviewPolls.front()) << "hold requested only after appview's first poll";
  EXPECT_LT(holdPolls.front(), appviewPolls.back()) << "hold awaited only after appview's wait";

  const std::vector<std::string> lines = {
      "Creating appview server...\n  Waiting for server " + s.Appview.UUID + " to start...\n",
      "  Appview: " + s.Appview.UUID + " (public: " + s.Appview.PublicIP +
          ", private: " + s.Appview.PrivateIP + ")\n",
      "Creating hold server...\n  Waiting for server " + s.Hold.UUID + " to start...\n",
      "  Hold: " + s.Hold.UUID + " (public: " + s.Hold.PublicIP + ", private: " + s.Hold.PrivateIP +
          ")\nConfiguring firewall rules...\n",
  };
  size_t at = 0;
  for (const auto& l : lines) {
    size_t found = r.Out.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << l << "\n--- output:\n" << r.Out;
    at = found + l.size();
  }
}

TEST_F(ProvisionTest, PickersAskForZoneAndPlanOnStandardInput) {
  auto r = provision({}, "fi-hel2\n1xCPU-2GB\n");
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out, "Select a zone")) << r.Out;
  EXPECT_TRUE(contains(r.Out, "Select a plan")) << r.Out;
  EXPECT_TRUE(contains(r.Out,
                       "Provisioning Quillon infrastructure in zone fi-hel2...\n"
                       "Server plan: 1xCPU-2GB\n"));
  EXPECT_EQ(world().state().Zone, "fi-hel2");

  // An answer that is not offered aborts the run before anything is created.
  world().reset();
  auto aborted = provision({}, "nowhere\n");
  EXPECT_EQ(aborted.ExitCode, 1);
  EXPECT_EQ(aborted.Err, "Error: zone picker: user aborted\n");
  EXPECT_EQ(creates(), 0u);
  EXPECT_FALSE(world().hasState());

  // Nobody to answer (standard input empty, not a terminal): the flag to pass.
  struct Case {
    std::vector<std::string> Flags;
    std::string Error;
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
    SCOPED_TRACE(c.Error);
    world().reset();
    auto unanswered = provision(c.Flags, "");
    EXPECT_EQ(unanswered.ExitCode, 1);
    EXPECT_EQ(unanswered.Err, c.Error);
    EXPECT_EQ(creates(), 0u);
    EXPECT_FALSE(world().hasState());
  }
}

TEST_F(ProvisionTest, ReRunCreatesNothingAndSyncsEverything) {
  ASSERT_EQ(provisionIn("fi-hel2").ExitCode, 0);
  const std::string before = readTextFile(e2eStatePath());
  world().sim().clearRequests();

  // The zone is recorded and both servers exist: no flag is needed but the
  // secret key, which only the operator keeps.
  const std::string secret =
      world().sim().resources()["object_storages"][0]["users"][0]["access_keys"][0].value(
          "secret_access_key", "");
  auto r = provision({"--s3-secret", secret});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(creates(), 0u) << world().sim().requests().dump(1);
  expectOneOfEach();
  EXPECT_EQ(readTextFile(e2eStatePath()), before) << "a run that creates nothing saves nothing";
  // Both servers have the wanted rules: nothing is sent again.
  EXPECT_EQ(world().requests("PUT", "/server/*/firewall_rule").size(), 0u);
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
    EXPECT_TRUE(contains(r.Out, l)) << l << "\n--- output:\n" << r.Out;
  }
  EXPECT_FALSE(contains(r.Out, "Server plan:"));
  EXPECT_FALSE(contains(r.Out, "S3 Secret Key"));
  EXPECT_FALSE(contains(r.Out, "Re-run cloud-init")) << "nothing drifted";
  EXPECT_FALSE(contains(r.Out, "Building locally"));
  EXPECT_FALSE(contains(r.Out, "uploading"));
}

// A deployment made with the earlier rule sets: its servers' firewall
// dropped the replies to their own DNS, apt and object-storage requests, and
// its load balancer's rules shadowed one another. A re-run brings both to
// the current shape and says so once; the run after that finds nothing to
// change.
TEST_F(ProvisionTest, ReRunReplacesEarlierFirewallAndLoadBalancerRules) {
  ASSERT_EQ(provisionIn("fi-hel2").ExitCode, 0);
  const InfraState s = world().state();
  auto put = [&](const std::string& path, const Json& body) {
    auto st = world().changeOutside("PUT", path, body);
    ASSERT_TRUE(st) << st.error().message();
  };
  const Json earlierFirewall = Json::parse(R"({"firewall_rules": {"firewall_rule": [
    {"direction": "in", "action": "accept", "family": "IPv4", "protocol": "tcp",
     "destination_port_start": "22", "destination_port_end": "22", "comment": "Allow SSH"},
    {"direction": "in", "action": "accept", "family": "IPv4", "source_address_start": "10.0.1.0",
     "source_address_end": "10.0.1.255", "comment": "Allow private network"},
    {"direction": "in", "action": "accept", "family": "IPv4", "protocol": "udp",
     "source_port_start": "123", "source_port_end": "123", "comment": "Allow NTP replies"},
    {"direction": "in", "action": "drop", "comment": "Drop all other inbound"}]}})");
  for (const auto& uuid : {s.Appview.UUID, s.Hold.UUID}) {
    put("/server/" + uuid + "/firewall_rule", earlierFirewall);
  }
  std::string holdDomain;
  const Json held = world().sim().resources();
  for (const auto& rule : held["load_balancers"][0]["frontends"][0]["rules"]) {
    if (rule["name"] == "route-hold") holdDomain = rule["matchers"][0]["match_host"]["value"];
  }
  ASSERT_FALSE(holdDomain.empty());
  const std::string lb = "/load-balancer/" + s.LB.UUID + "/frontends/";
  const Json headers = {{"type", "set_forwarded_headers"},
                        {"action_set_forwarded_headers", Json::object()}};
  put(lb + "https/rules/set-forwarded-headers", Json{{"name", "set-forwarded-headers"},
                                                     {"priority", 1},
                                                     {"matchers", Json::array()},
                                                     {"actions", Json::array({headers})}});
  put(lb + "https/rules/route-hold",
      Json{{"name", "route-hold"},
           {"priority", 10},
           {"matchers",
            Json::array({Json{{"type", "host"}, {"match_host", {{"value", holdDomain}}}}})},
           {"actions", Json::array({Json{{"type", "use_backend"},
                                         {"action_use_backend", {{"backend", "hold"}}}}})}});
  put(lb + "http-redirect/rules/redirect-https",
      Json{{"name", "redirect-https"},
           {"priority", 10},
           {"matchers",
            Json::array({Json{{"type", "src_port"},
                              {"match_src_port", {{"method", "equal"}, {"value", 80}}}}})},
           {"actions", Json::array({Json{{"type", "http_redirect"},
                                         {"action_http_redirect", {{"scheme", "https"}}}}})}});
  auto dnsReply = [&](const std::string& uuid) {
    return world().sim().firewallVerdict(Json{{"server", uuid},
                                              {"protocol", "udp"},
                                              {"source_address", "94.237.127.9"},
                                              {"source_port", 53},
                                              {"destination_port", 41000}})["action"];
  };
  ASSERT_EQ(dnsReply(s.Hold.UUID), "drop");

  auto r = provision({"--s3-secret", secretKey()});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const std::string replaced =
      "  Firewall: replaced the earlier rule set on appview and hold (replies to DNS, HTTP(S) "
      "and NTP are let in now)\n";
  const size_t at = r.Out.find(replaced);
  EXPECT_NE(at, std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find(replaced, at + 1), std::string::npos) << "said once\n" << r.Out;
  for (const char* line :
       {"  Load-balancer rule route-hold: updated\n", "  Forwarded headers rule: updated\n",
        "  Load-balancer rule redirect-https: updated\n"}) {
    EXPECT_TRUE(contains(r.Out, line)) << line << "\n--- output:\n" << r.Out;
  }
  for (const auto& uuid : {s.Appview.UUID, s.Hold.UUID}) EXPECT_EQ(dnsReply(uuid), "accept");
  for (const char* order : {"higher_first", "lower_first"}) {
    ASSERT_TRUE(world().sim().updateSettings(Json{{"lb_priority_order", order}}));
    for (auto [host, backend] : std::vector<std::pair<std::string, const char*>>{
             {"registry.example.com", "appview"}, {holdDomain, "hold"}}) {
      Json got = world().sim().lbRoute(Json{{"load_balancer", s.LB.UUID},
                                            {"frontend", "https"},
                                            {"host", host},
                                            {"src_port", 50000}});
      EXPECT_EQ(got["backend"], Json(backend)) << order << " " << got.dump();
      EXPECT_EQ(got["forwarded_headers"], true) << order << " " << got.dump();
    }
  }

  auto again = provision({"--s3-secret", secretKey()});
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_FALSE(contains(again.Out, "Firewall: replaced")) << again.Out;
  EXPECT_FALSE(contains(again.Out, "Load-balancer rule")) << again.Out;
  EXPECT_TRUE(contains(again.Out, "  Forwarded headers rule: exists\n")) << again.Out;
}

// The load balancer's plan is checked before anything is made; the error
// lists what the account is offered and names the flag that picks one.
TEST_F(ProvisionTest, AnLBPlanNotOfferedStopsBeforeAnythingIsCreated) {
  auto r = provisionIn("fi-hel2", {"--lb-plan", "premium"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Err, "load-balancer plan \"premium\" is not offered (plans offered: "))
      << r.Err;
  EXPECT_TRUE(contains(r.Err, "development")) << r.Err;
  EXPECT_TRUE(contains(r.Err, "; choose one with --lb-plan NAME")) << r.Err;
  EXPECT_EQ(creates(), 0u) << world().sim().requests().dump(1);

  auto chosen = provisionIn("fi-hel2", {"--lb-plan", "development"});
  ASSERT_EQ(chosen.ExitCode, 0) << chosen.Out << chosen.Err;
  auto posts = world().requests("POST", "/load-balancer");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"]["plan"], "development");
  EXPECT_TRUE(contains(chosen.Out, "Creating load balancer (Development tier)...")) << chosen.Out;
}

TEST_F(ProvisionTest, ReRunWithoutTheSecretTakesItFromTheHold) {
  ASSERT_EQ(provisionIn("fi-hel2").ExitCode, 0);
  InfraState s = world().state();
  const auto appviewBefore = serverFiles(s.Appview.PublicIP);
  const auto holdBefore = serverFiles(s.Hold.PublicIP);
  ASSERT_EQ(yamlValue(s.Hold.PublicIP, "/etc/quillon/hold.yaml", {"storage", "secret_key"}),
            secretKey());

  auto r = provision();
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out, "Object storage: " + s.ObjectStorage.UUID +
                                  " (exists)\n  S3 secret: taken from hold\n  Endpoint:"))
      << r.Out;
  EXPECT_TRUE(
      contains(r.Out, "Appview: " + s.Appview.UUID + " (exists)\n  cloud-init: up to date\n"))
      << r.Out;
  EXPECT_TRUE(contains(r.Out, "Hold: " + s.Hold.UUID +
                                  " (exists)\n  cloud-init: up to date\n  config sync: hold up to "
                                  "date\n"))
      << r.Out;
  EXPECT_FALSE(contains(r.Out, "differs from local"));
  EXPECT_FALSE(contains(r.Out, "Re-run cloud-init"));
  EXPECT_FALSE(contains(r.Out, secretKey())) << "the secret is not shown";
  // Nothing on either server changed.
  EXPECT_EQ(serverFiles(s.Appview.PublicIP), appviewBefore);
  EXPECT_EQ(serverFiles(s.Hold.PublicIP), holdBefore);
}

// A re-run without the secret and with the hold unreachable: the hold's
// first-boot script is not compared (it would differ only by the missing
// secret), and since nothing tells whether the hold has its binaries (a
// state file of a release that did not record it), the run waits for it as
// for a server still starting, within its deadline.
TEST_F(ProvisionTest, ReRunWithoutTheSecretAndAnUnreachableHold) {
  ASSERT_EQ(provisionIn("fi-hel2").ExitCode, 0);
  InfraState s = world().state();
  s.Hold.PublicIP = "127.0.2.1";  // no sshd answers there
  s.Hold.BinariesDeployed = false;
  s.Hold.HostKey.clear();  // nor was any key of it ever met
  world().seedState(s);
  auto r = provision({"--timeout", "15s"});
  EXPECT_NE(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out, "  S3 secret: unknown (could not reach hold (")) << r.Out;
  EXPECT_TRUE(contains(r.Out, "Hold: " + s.Hold.UUID +
                                  " (exists)\n  cloud-init: not compared (S3 secret unknown: "
                                  "could not reach hold ("))
      << r.Out;
  EXPECT_FALSE(contains(r.Out, "differs from local")) << r.Out;
  EXPECT_FALSE(contains(r.Out, "Re-run cloud-init")) << r.Out;
  EXPECT_TRUE(contains(r.Err, "SSH not available on hold (127.0.2.1) before the run's deadline"))
      << r.Err;

  // A hold whose configuration has no secret is no source either.
  InfraState t = world().state();
  t.Hold.PublicIP = world().state().Appview.PublicIP;  // reachable, but no hold.yaml there
  world().seedState(t);
  auto none = provision();
  ASSERT_EQ(none.ExitCode, 0) << none.Out << none.Err;
  EXPECT_TRUE(contains(none.Out,
                       "  S3 secret: unknown (the hold has no configuration yet); give "
                       "it with --s3-secret\n"))
      << none.Out;
  EXPECT_TRUE(contains(none.Out,
                       "  cloud-init: not compared (S3 secret unknown: the hold has no "
                       "configuration yet)\n"))
      << none.Out;
}

TEST_F(ProvisionTest, ScannerSwitchedOnForAnExistingHold) {
  // Whether or not the operator lets the changed first-boot script run again,
  // the scanner ends set up, running and agreeing with hold on its secret.
  struct Row {
    const char* Answer;
    bool SetUpByTheTool;
  } rows[] = {{"n\n", true}, {"y\n", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Answer);
    world().reset();
    ASSERT_EQ(provisionIn("fi-hel2").ExitCode, 0);
    auto r = provision({"--with-scanner"}, row.Answer);
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    InfraState s = world().state();
    const std::string hold = s.Hold.PublicIP;
    EXPECT_TRUE(contains(r.Out, "  cloud-init: differs from local\n")) << r.Out;
    EXPECT_EQ(contains(r.Out,
                       "  Setting up scanner on hold...\n"
                       "  scanner: set up (data directory, configuration, unit enabled)\n"),
              row.SetUpByTheTool)
        << r.Out;
    EXPECT_TRUE(contains(r.Out, "  config sync: hold: empty scanner.secret filled in\n")) << r.Out;
    EXPECT_TRUE(contains(r.Out, "  building tarn-scanner...\n")) << r.Out;
    EXPECT_TRUE(contains(
        r.Out, "  uploading tarn-scanner → " + hold + ":/opt/quillon/bin/quillon-scanner\n"))
        << r.Out;
    // Started alone: hold keeps running.
    EXPECT_TRUE(contains(r.Out, "  scanner: started and healthy\n")) << r.Out;
    EXPECT_FALSE(contains(r.Out, "  hold: updated")) << r.Out;
    EXPECT_TRUE(executable(world().harness().serverFile(hold, "/opt/quillon/bin/quillon-scanner")));
    EXPECT_EQ(yamlValue(hold, "/etc/quillon/hold.yaml", {"scanner", "secret"}), s.ScannerSecret);
    EXPECT_EQ(yamlValue(hold, "/etc/quillon/scanner.yaml", {"hold", "secret"}), s.ScannerSecret);

    // Once set up, a later run finds nothing to do for it.
    auto again = provision({"--with-scanner"});
    ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
    EXPECT_FALSE(contains(again.Out, "Setting up scanner")) << again.Out;
    EXPECT_FALSE(contains(again.Out, "tarn-scanner")) << again.Out;
    EXPECT_TRUE(
        contains(again.Out, "Hold: " + s.Hold.UUID + " (exists)\n  cloud-init: up to date\n"))
        << again.Out;
  }
}

TEST_F(ProvisionTest, ResumesAfterAFailedCreationAtEveryStep) {
  struct Step {
    const char* Path;
    int Skip;
    const char* Error;
  };
  const Step steps[] = {
      {"/1.3/object-storage-2", 0, "Error: object storage: create storage: "},
      {"/1.3/network", 0, "Error: create network: "},
      {"/1.3/server", 0, "Error: create appview: "},
      {"/1.3/server", 1, "Error: create hold: "},
      {"/1.3/load-balancer", 0, "Error: create LB: "},
  };
  // A refusal (a 4xx: the API did not act) stops the run at its step; what
  // was made before is recorded, and the closing line says so.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Error);
    world().reset();
    ASSERT_TRUE(world().sim().addFault(
        sim::Json{{"method", "POST"}, {"path", step.Path}, {"status", 400}, {"skip", step.Skip}}));
    auto failed = provisionIn("fi-hel2");
    EXPECT_EQ(failed.ExitCode, 1);
    EXPECT_EQ(failed.Err.rfind(step.Error, 0), 0u) << failed.Err;
    EXPECT_TRUE(contains(failed.Err, " Run `upcloud provision` again to continue.\n"))
        << failed.Err;
    auto resumed = provisionIn("fi-hel2");
    ASSERT_EQ(resumed.ExitCode, 0) << resumed.Out << resumed.Err;
    expectOneOfEach();
    expectCompleteState();
  }
}

TEST_F(ProvisionTest, AServerWhoseStartFailsIsRecordedAndCompletedByTheNextRun) {
  // The poll of the new appview server is refused: the run stops, but the
  // server was recorded the moment its creation returned. The hold server,
  // requested right after it, exists too: it is waited for and recorded with
  // its addresses. The load balancer, made beside the waits once both
  // create replies were in, is recorded as well and its lines are shown.
  ASSERT_TRUE(world().sim().addFault(
      sim::Json{{"method", "GET"}, {"path", "/1.3/server/*"}, {"status", 400}, {"times", 1}}));
  auto failed = provisionIn("fi-hel2");
  EXPECT_EQ(failed.ExitCode, 1);
  EXPECT_EQ(failed.Err.rfind("Error: create appview: wait for server: ", 0), 0u) << failed.Err;
  InfraState s = world().state();
  ASSERT_FALSE(s.Appview.UUID.empty());
  EXPECT_EQ(world().count("servers"), 2u);
  ASSERT_FALSE(s.Hold.PrivateIP.empty());
  EXPECT_TRUE(contains(failed.Out, "  Hold: " + s.Hold.UUID + " (public: ")) << failed.Out;
  EXPECT_TRUE(contains(failed.Err, "\n\nRecorded in state.json: object storage " +
                                       s.ObjectStorage.UUID + ", network " + s.Network.UUID +
                                       ", appview " + s.Appview.UUID + ", hold " + s.Hold.UUID +
                                       ", load balancer " + s.LB.UUID +
                                       ". Run `upcloud provision` again to continue.\n"))
      << failed.Err;
  EXPECT_TRUE(contains(failed.Out, ")\nCreating load balancer (Essentials tier)...\n"))
      << failed.Out;

  // The next run creates no second server: it brings the recorded ones up to
  // date, finds their binaries missing and deploys them.
  auto resumed = provisionIn("fi-hel2");
  ASSERT_EQ(resumed.ExitCode, 0) << resumed.Out << resumed.Err;
  expectOneOfEach();
  expectCompleteState();
  EXPECT_TRUE(contains(resumed.Out, "Appview: " + s.Appview.UUID + " (exists)\n")) << resumed.Out;
  EXPECT_TRUE(contains(resumed.Out, "  uploading tarn-appview → ")) << resumed.Out;
  EXPECT_TRUE(contains(resumed.Out,
                       "Binaries deployed to servers of an earlier run:\n"
                       "  appview: quillon-appview\n"
                       "  hold: quillon-hold\n"))
      << resumed.Out;
  EXPECT_TRUE(contains(resumed.Out, "  1. Edit configs if needed, then start services:\n"));
  auto& h = world().harness();
  EXPECT_TRUE(executable(h.serverFile(s.Appview.PublicIP, "/opt/quillon/bin/quillon-appview")));
}

TEST_F(ProvisionTest, ScannerAndLabelerOnAFirstRunAndLater) {
  auto first = provisionIn("fi-hel2", {"--with-scanner"});
  ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  InfraState s = world().state();
  EXPECT_TRUE(s.ScannerEnabled);
  EXPECT_EQ(s.ScannerSecret.size(), 64u);
  EXPECT_TRUE(contains(first.Out, "Generated scanner shared secret\n"));
  EXPECT_TRUE(contains(first.Out, "  building tarn-scanner...\n"));
  EXPECT_TRUE(
      contains(first.Out, "systemctl start quillon-appview / quillon-hold / quillon-scanner\n"));
  auto& h = world().harness();
  EXPECT_TRUE(executable(h.serverFile(s.Hold.PublicIP, "/opt/quillon/bin/quillon-scanner")));
  EXPECT_TRUE(contains(readTextFile(h.serverFile(s.Hold.PublicIP, "/etc/quillon/scanner.yaml")),
                       s.ScannerSecret));
  EXPECT_TRUE(contains(readTextFile(h.serverFile(s.Hold.PublicIP, "/etc/quillon/hold.yaml")),
                       s.ScannerSecret));

  // A later run with both flags keeps the secret and switches the labeler on.
  auto later = provision({"--with-scanner", "--with-labeler"}, "n\nn\n");
  ASSERT_EQ(later.ExitCode, 0) << later.Out << later.Err;
  InfraState t = world().state();
  EXPECT_EQ(t.ScannerSecret, s.ScannerSecret);
  EXPECT_TRUE(t.LabelerEnabled);
  EXPECT_FALSE(contains(later.Out, "Generated scanner shared secret"));
  // The appview's first-boot script changed (labeler phase): drift is offered.
  // Declined, the tool sets the labeler up on the server itself, from the
  // same phase, and starts it.
  EXPECT_TRUE(contains(later.Out, "  cloud-init: differs from local\n")) << later.Out;
  EXPECT_TRUE(contains(later.Out,
                       "  Setting up labeler on appview...\n"
                       "  labeler: set up (data directory, configuration, unit "
                       "enabled)\n  config sync: labeler up to date\n"))
      << later.Out;
  EXPECT_TRUE(contains(later.Out, "  config sync: scanner up to date\n")) << later.Out;
  EXPECT_TRUE(contains(later.Out, "  building tarn-labeler...\n")) << later.Out;
  EXPECT_TRUE(contains(later.Out, "  labeler: started\n")) << later.Out;
  EXPECT_TRUE(executable(h.serverFile(t.Appview.PublicIP, "/opt/quillon/bin/quillon-labeler")));
  EXPECT_TRUE(std::filesystem::exists(
      h.serverFile(t.Appview.PublicIP, "/etc/systemd/system/quillon-labeler.service")));
  // The labeler runs now; the rest was never started.
  EXPECT_TRUE(
      contains(later.Out, "systemctl start quillon-appview / quillon-hold / quillon-scanner\n"))
      << later.Out;
}

TEST_F(ProvisionTest, ObjectStorageSecretOnceAndDiscovery) {
  auto first = provisionIn("fi-hel2");
  ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  auto secret = world().sim().resources()["object_storages"][0]["users"][0]["access_keys"][0].value(
      "secret_access_key", "");
  ASSERT_FALSE(secret.empty());
  EXPECT_TRUE(contains(first.Out, "  S3 Secret Key: " + secret + "\n"));
  EXPECT_FALSE(contains(readTextFile(e2eStatePath()), secret)) << "the secret is never stored";

  // Endpoint and bucket lost from the record: they are discovered again.
  InfraState s = world().state();
  const std::string endpoint = s.ObjectStorage.Endpoint;
  s.ObjectStorage.Endpoint.clear();
  s.ObjectStorage.Bucket.clear();
  world().seedState(s);
  auto again = provision();
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_TRUE(contains(again.Out, "  Discovering endpoint, bucket, access key...\n"));
  EXPECT_FALSE(contains(again.Out, secret));
  InfraState t = world().state();
  EXPECT_EQ(t.ObjectStorage.Endpoint, endpoint);
  EXPECT_EQ(t.ObjectStorage.Bucket, "quillon");
}

TEST_F(ProvisionTest, MissingLoadBalancerDNSNameStillSucceeds) {
  // The DNS name is read last, after the plan's read of the LB.
  ASSERT_TRUE(provisionIn("fi-hel2").ExitCode == 0);
  world().sim().clearRequests();
  // A 404, which is not retried (a 503 is, for half a minute); the run's look at the
  // recorded load balancer and the plan's read pass.
  ASSERT_TRUE(world().sim().addFault(sim::Json{
      {"method", "GET"}, {"path", "/1.3/load-balancer/*"}, {"status", 404}, {"skip", 2}}));
  auto r = provision();
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out,
                       "DNS records needed:\n  (LB DNS name not yet available — check "
                       "'status' in a few minutes)\n"))
      << r.Out;
  EXPECT_FALSE(contains(r.Out, "CNAME"));
}

TEST_F(ProvisionTest, InvalidStateFileStopsBeforeAnyRequest) {
  writeTextFile(e2eStatePath(), "{\"zone\": ");
  auto r = provisionIn("fi-hel2");
  EXPECT_EQ(r.ExitCode, 1);
  // Where the file is, where it broke, and that it must be kept.
  EXPECT_EQ(r.Err, "Error: parse state.json: " + e2eStatePath() +
                       ": parse error at line 1, column 10: syntax error while parsing value - "
                       "unexpected end of input; expected '[', '{', or a literal (it is the only "
                       "record of resources you pay for: fix or restore it, do not delete it)\n");
  EXPECT_EQ(world().sim().requests().size(), 0u);
  EXPECT_EQ(readTextFile(e2eStatePath()), "{\"zone\": ");
}

TEST_F(ProvisionTest, AFailedSaveStopsTheRunAndNamesTheResource) {
  // No file of the tool may grow past 0 bytes: the first save, of the
  // deployment id before anything is created, fails, and the run creates
  // nothing. A build that runs lifts the soft limit for itself through a go
  // of its own on PATH.
  TempDir bin("go-unlimited");
  const std::string go =
      trimSpace(world().runThrough("bash", {"-c", "command -v go; : \"$0\""}, {}).Out);
  writeTextFile(bin.file("go"), "#!/bin/bash\nulimit -S -f unlimited\nexec " + go + " \"$@\"\n");
  std::filesystem::permissions(bin.file("go"), std::filesystem::perms::owner_all);
  auto r = world().runThrough(
      "bash",
      {"-c",
       "trap '' XFSZ; export PATH=" + bin.path() + ":$PATH; ulimit -S -f 0; exec \"$0\" \"$@\"",
       e2eBinary()},
      {"provision", "--ssh-key", world().sshKeyPath(), "--zone", "fi-hel2", "--plan", "1xCPU-2GB"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  // The preflight's probe writes a block as a save would: a state directory
  // that takes no save stops the run before anything is created.
  EXPECT_EQ(r.Err.rfind("Error: state directory " + e2eSourceDir() + " has no room: ", 0), 0u)
      << r.Err;
  EXPECT_FALSE(world().hasState());
  EXPECT_EQ(world().count("object_storages"), 0u) << "nothing is created";
  EXPECT_EQ(world().count("networks"), 0u);
}

}  // namespace
}  // namespace upcloud::test
