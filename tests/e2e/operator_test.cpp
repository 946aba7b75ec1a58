// What scripts and operators rely on beside the text report: the JSON
// documents of provision and status, status --check, and the debug stream,
// with the real binary against the simulator and the sandboxed servers.
#include <nlohmann/json.hpp>

#include "cloud/api.h"
#include "core/strings.h"
#include "e2e/world.h"

namespace upcloud::test {
namespace {

using Json = nlohmann::json;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Standard output as exactly one JSON document (and its line end).
Json documentOf(const ToolResult& r) {
  Json doc = Json::parse(r.Out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << "standard output is not one JSON document:\n" << r.Out;
  EXPECT_EQ(r.Out.back(), '\n');
  return doc.is_discarded() ? Json::object() : doc;
}

// The lines of a text that start with "debug: ".
std::vector<std::string> debugLines(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : splitLines(text)) {
    if (line.rfind("debug: ", 0) == 0) out.push_back(line);
  }
  return out;
}

class OperatorTest : public WorldTest {
 protected:
  std::string s3Secret() {
    return world().sim().resources()["object_storages"][0]["users"][0]["access_keys"][0].value(
        "secret_access_key", "");
  }
};

TEST_F(OperatorTest, ProvisionAsJSONWithTheDebugStream) {
  auto r = world().run({"provision", "--ssh-key", world().sshKeyPath(), "--zone", "fi-hel2",
                        "--plan", "1xCPU-2GB", "--with-scanner", "-o", "json", "--debug"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const InfraState s = world().state();
  const std::string secret = s3Secret();
  ASSERT_FALSE(secret.empty());

  // Standard output holds the document and nothing else; the progress, the
  // toolchain's and the servers' output and the summary went to standard error.
  Json doc = documentOf(r);
  EXPECT_EQ(doc["zone"], "fi-hel2");
  EXPECT_EQ(doc["plan"], "1xCPU-2GB");
  EXPECT_EQ(doc["servers"]["appview"]["uuid"], s.Appview.UUID);
  EXPECT_EQ(doc["servers"]["appview"]["public_ip"], s.Appview.PublicIP);
  EXPECT_EQ(doc["servers"]["appview"]["private_ip"], s.Appview.PrivateIP);
  EXPECT_EQ(doc["servers"]["appview"]["created"], true);
  EXPECT_EQ(doc["servers"]["hold"]["uuid"], s.Hold.UUID);
  EXPECT_EQ(doc["servers"]["hold"]["private_ip"], s.Hold.PrivateIP);
  EXPECT_EQ(doc["network"]["uuid"], s.Network.UUID);
  EXPECT_EQ(doc["network"]["cidr"], "10.0.1.0/24");
  EXPECT_EQ(doc["load_balancer"]["uuid"], s.LB.UUID);
  const std::string dns = doc["load_balancer"]["dns_name"].get<std::string>();
  EXPECT_FALSE(dns.empty());
  // One record per certificate: the base domain first, the hold's last.
  ASSERT_EQ(doc["dns_records"].size(),
            world().requests("POST", "/load-balancer/certificate-bundles").size());
  EXPECT_EQ(doc["dns_records"].front(),
            (Json{{"type", "CNAME"}, {"name", "registry.example.com"}, {"target", dns}}));
  EXPECT_EQ(doc["dns_records"].back()["name"], "fi-hel2.cove.registry.example.com");
  for (const auto& record : doc["dns_records"]) EXPECT_EQ(record["target"], dns);
  EXPECT_EQ(doc["object_storage"]["uuid"], s.ObjectStorage.UUID);
  EXPECT_EQ(doc["object_storage"]["endpoint"], s.ObjectStorage.Endpoint);
  EXPECT_EQ(doc["object_storage"]["bucket"], "quillon");
  EXPECT_EQ(doc["object_storage"]["access_key_id"], s.ObjectStorage.AccessKeyID);
  EXPECT_EQ(doc["object_storage"]["secret_access_key_shown_once"], secret);
  EXPECT_EQ(doc["services"], (Json{"quillon-appview", "quillon-hold", "quillon-scanner"}));
  EXPECT_TRUE(contains(r.Err, "Creating object storage...\n"));
  EXPECT_TRUE(contains(r.Err, "  building tarn-scanner...\n"));
  EXPECT_TRUE(contains(r.Err, "=== Provisioning Complete ===\n"));

  // One line per API call and per remote step, and no secret in any of them.
  auto lines = debugLines(r.Err);
  auto has = [&](const std::string& start) {
    for (const auto& l : lines)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("debug: api POST /1.3/object-storage-2: 201 in ")) << r.Err;
  EXPECT_TRUE(has("debug: api POST /1.3/server: 202 in ")) << r.Err;
  EXPECT_TRUE(has("debug: api GET /1.3/server/" + s.Appview.UUID + ": 200 in ")) << r.Err;
  EXPECT_TRUE(has("debug: ssh " + s.Hold.PublicIP + " echo ssh_ready: exit status 0 in ")) << r.Err;
  EXPECT_TRUE(has("debug: scp " + s.Hold.PublicIP + " upload tarn-hold to ")) << r.Err;
  size_t requests = world().sim().requests().size();
  size_t apiLines = 0;
  for (const auto& l : lines) apiLines += l.rfind("debug: api ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(apiLines, requests) << "one line per request";
  ASSERT_EQ(s.ScannerSecret.size(), 64u);
  for (const std::string& hidden : {std::string("test-token"), secret, s.ScannerSecret}) {
    for (const auto& l : lines) EXPECT_FALSE(contains(l, hidden)) << l;
  }
  // The request that carried the first-boot scripts shows them redacted.
  EXPECT_TRUE(has("debug: api POST /1.3/server: 202 in ")) << r.Err;
  for (const auto& l : lines) {
    if (l.rfind("debug: api POST /1.3/server: ", 0) == 0) {
      EXPECT_TRUE(contains(l, R"("user_data":"[redacted]")")) << l;
    }
  }

  // A later run shows the connection values again, never the secret key.
  auto again = world().run(
      {"provision", "--ssh-key", world().sshKeyPath(), "--s3-secret", secret, "--output=json"},
      "n\nn\n");
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  Json later = documentOf(again);
  EXPECT_EQ(later["object_storage"]["access_key_id"], s.ObjectStorage.AccessKeyID);
  EXPECT_FALSE(later["object_storage"].contains("secret_access_key_shown_once"));
  EXPECT_FALSE(contains(again.Out, secret));
  EXPECT_EQ(later["servers"]["hold"]["created"], false);
  EXPECT_TRUE(debugLines(again.Err).empty()) << "no debug stream unless asked for";
}

TEST_F(OperatorTest, StatusAsJSONAndItsCheck) {
  auto p = world().run(
      {"provision", "--ssh-key", world().sshKeyPath(), "--zone", "fi-hel2", "--plan", "1xCPU-2GB"});
  ASSERT_EQ(p.ExitCode, 0) << p.Out << p.Err;
  const InfraState s = world().state();

  // Provisioned, not started yet: plain status succeeds, the check does not,
  // and its text is the same.
  auto plain = world().run({"status"});
  ASSERT_EQ(plain.ExitCode, 0) << plain.Err;
  auto check = world().run({"status", "--check"});
  EXPECT_EQ(check.ExitCode, 1);
  EXPECT_EQ(check.Out, plain.Out);
  EXPECT_EQ(check.Err,
            "Error: status check failed: appview service: inactive; appview health: fail; hold "
            "service: inactive; hold health: fail\n");

  // Started by update: everything is healthy.
  ASSERT_EQ(world().run({"update"}).ExitCode, 0);
  auto healthy = world().run({"status", "--check"});
  EXPECT_EQ(healthy.ExitCode, 0) << healthy.Err;
  EXPECT_EQ(healthy.Err, "");
  EXPECT_TRUE(contains(healthy.Out, "          Service: active\n          Health:  ok\n"));

  auto json =
      world().run({"status", "-o", "json", "--check"}, "", {{"UPCLOUD_DEBUG", std::string("1")}});
  ASSERT_EQ(json.ExitCode, 0) << json.Err;
  Json doc = documentOf(json);
  EXPECT_EQ(doc["zone"], "fi-hel2");
  EXPECT_EQ(doc["servers"]["appview"], (Json{{"uuid", s.Appview.UUID},
                                             {"public_ip", s.Appview.PublicIP},
                                             {"private_ip", s.Appview.PrivateIP},
                                             {"state", "started"},
                                             {"service", "active"},
                                             {"health", "ok"}}));
  EXPECT_EQ(doc["servers"]["hold"]["state"], "started");
  EXPECT_EQ(doc["companions"], Json::object());
  EXPECT_EQ(doc["load_balancer"]["uuid"], s.LB.UUID);
  EXPECT_EQ(doc["load_balancer"]["state"], "running");
  EXPECT_EQ(doc["load_balancer"]["networks"][0]["type"], "public");
  EXPECT_EQ(doc["network"]["uuid"], s.Network.UUID);
  EXPECT_EQ(doc["object_storage"], (Json{{"uuid", s.ObjectStorage.UUID},
                                         {"endpoint", s.ObjectStorage.Endpoint},
                                         {"region", s.ObjectStorage.Region},
                                         {"bucket", s.ObjectStorage.Bucket},
                                         {"access_key_id", s.ObjectStorage.AccessKeyID}}));
  EXPECT_EQ(doc["check"], (Json{{"ok", true}, {"problems", Json::array()}}));
  EXPECT_FALSE(contains(json.Out, s3Secret()));
  // UPCLOUD_DEBUG=1 is --debug: the lines on standard error, none on output.
  EXPECT_TRUE(contains(json.Err, "debug: api GET /1.3/server/" + s.Hold.UUID + ": 200 in "))
      << json.Err;
  EXPECT_TRUE(contains(json.Err, "debug: ssh " + s.Hold.PublicIP + " systemctl is-active "))
      << json.Err;

  // A stopped server (stopped hard: at once) and a load balancer that is gone.
  ::setenv("UPCLOUD_DEBUG_API_BASE_URL", world().sim().baseURL().c_str(), 1);
  auto svc = cloud::newService("test-token");
  ASSERT_TRUE(svc);
  auto ctx = cloud::Context::withTimeout(std::chrono::seconds(30));
  ASSERT_TRUE(svc->stopServer(ctx, s.Hold.UUID, cloud::StopServerRequest{"hard", 0}));
  ASSERT_TRUE(world().sim().updateSettings(sim::Json{{"lb_delete_polls", 0}}));
  ASSERT_TRUE(svc->deleteLoadBalancer(ctx, s.LB.UUID));
  auto broken = world().run({"status", "--output", "json", "--check"});
  EXPECT_EQ(broken.ExitCode, 1);
  Json bad = documentOf(broken);
  EXPECT_EQ(bad["servers"]["hold"]["state"], "stopped");
  EXPECT_EQ(bad["load_balancer"]["state"], nullptr);
  EXPECT_EQ(bad["load_balancer"]["state_error"], "RESOURCE_NOT_FOUND: Service not found. (404)");
  EXPECT_EQ(bad["check"]["ok"], false);
  EXPECT_EQ(bad["check"]["problems"],
            (Json{"hold server: stopped",
                  "load balancer: state unknown (RESOURCE_NOT_FOUND: Service not found. (404))"}));
  EXPECT_EQ(broken.Err,
            "Error: status check failed: hold server: stopped; load balancer: state unknown "
            "(RESOURCE_NOT_FOUND: Service not found. (404))\n");

  // A wrong value of the flag is refused before anything runs.
  auto wrong = world().run({"status", "-o", "yaml"});
  EXPECT_EQ(wrong.ExitCode, 1);
  EXPECT_EQ(wrong.Err,
            "Error: invalid argument \"yaml\" for \"-o, --output\" flag: use text or json\n");
  EXPECT_EQ(wrong.Out, "");
}

}  // namespace
}  // namespace upcloud::test
