// The bodies this code sends, each with one field left out or of the wrong
// type, are refused by the simulator the way the API refuses them: so a
// request that went wrong here fails in the tests as it would in production.
#include <gtest/gtest.h>

#include "cloud/http.h"
#include "cloud/loadbalancer.h"
#include "cloud/network.h"
#include "cloud/objectstorage.h"
#include "cloud/servers.h"
#include "resource_fixture.h"

namespace upcloud::test {
namespace {

// One defect in an otherwise valid body. The pointer's last part is the key to replace or drop;
// Want has to match a name in the reply exactly.
struct Mutation {
  std::string Pointer;        // JSON pointer into the body
  std::optional<Json> Value;  // none: the key is left out
  std::string Want;           // the classic API's error_code, or the problem's invalid_params name
};

// Tests here first run the real cloud code against the simulator, then take the body it sent from
// the request log and send it again with one defect at a time. A body from the log went through
// once, so a 400 is owed to the defect.
class ValidationTest : public ResourceTest {
 protected:
  // The body of the only logged request to method and path.
  Json sent(const std::string& method, const std::string& path) {
    // Has to run before expectRefused sends to the same path, since those requests would join the
    // log and break the count of one. As an argument of expectRefused it does.
    Json entries = requestsTo(method, path);
    EXPECT_EQ(entries.size(), 1u) << method << " " << path;
    return entries.empty() ? Json() : entries[0]["body"];
  }

  // Sends each mutation of body to method and path and expects a 400 naming
  // the field.
  void expectRefused(const std::string& method, const std::string& path, const Json& body,
                     const std::vector<Mutation>& mutations) {
    ASSERT_TRUE(body.is_object()) << path;
    for (const auto& m : mutations) {
      Json changed = body;
      Json::json_pointer ptr(m.Pointer);
      if (m.Value) {
        // Writing through a JSON pointer creates a key that is missing, so a row can add a field
        // as well as replace one.
        changed[ptr] = *m.Value;
      } else {
        // A key that is not there could not be left out: the row would send the valid body
        // unchanged. The assertion catches a pointer gone stale after the real code changed its
        // body.
        ASSERT_TRUE(changed.contains(ptr)) << m.Pointer;
        // For /server/zone the parent is /server and the key is zone; for /name the parent is the
        // empty pointer, the whole body. Erasing by key works on objects, so a row without a value
        // must not end in an array index.
        changed.at(ptr.parent_pointer()).erase(ptr.back());
      }
      http::Request req;
      req.Method = method;
      req.URL = simulator().baseURL() + path;
      req.Headers = {"Authorization: Bearer test-token", "Content-Type: application/json",
                     "Accept: application/json"};
      req.Body = changed.dump();
      auto res = client.perform(req);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->Status, 400) << m.Pointer << ": " << res->Body;
      Json reply = Json::parse(res->Body, nullptr, false);
      std::vector<std::string> named;
      // The classic API answers with one code under error, the others with a list of
      // invalid_params. Both go into one list, and Want may stand anywhere in it, so further
      // complaints about the same defect are allowed.
      if (reply.contains("error")) named.push_back(reply["error"].value("error_code", ""));
      for (const auto& p : reply.value("invalid_params", Json::array())) {
        named.push_back(p.value("name", ""));
      }
      EXPECT_NE(std::find(named.begin(), named.end(), m.Want), named.end())
          << m.Pointer << " wanted " << m.Want << ", got " << res->Body;
    }
  }

  http::Client client;
};

TEST_F(ValidationTest, ServerCreation) {
  InfraConfig cfg;
  cfg.Zone = "fi-hel2";
  cfg.Plan = "1xCPU-1GB";
  cfg.SSHPublicKey = kTestSSHKey;
  // createServer takes this network and the template found below, so both steps come first.
  auto net = cloud::createPrivateNetwork(ctx, *svc, "quillon-private", cfg.Zone);
  ASSERT_TRUE(net);
  auto tmpl = cloud::findDebianTemplate(ctx, *svc, ui::Reporter::standard());
  ASSERT_TRUE(tmpl);
  ui::RecordingReporter rec1;
  auto server = cloud::createServer(ctx, *svc, rec1, cfg, *tmpl, *net, "quillon-appview",
                                    "#!/bin/bash", std::chrono::milliseconds(1));
  ASSERT_TRUE(server) << server.error().message();

  const std::string disk = "/server/storage_devices/storage_device/0";
  const std::string ifaces = "/server/networking/interfaces/interface";
  // The same key can fail in two ways with two codes: without zone the reply is ZONE_MISSING, with
  // the number 7 it is ZONE_INVALID. Metadata likewise: true is the wrong type, while the string
  // "no" gets a code of its own. JSON booleans are refused for password_delivery and
  // create_password too.
  expectRefused("POST", "/1.3/server", sent("POST", "/1.3/server"),
                {
                    {"/server/zone", std::nullopt, "ZONE_MISSING"},
                    {"/server/zone", Json(7), "ZONE_INVALID"},
                    {"/server/title", std::nullopt, "TITLE_MISSING"},
                    {"/server/hostname", std::nullopt, "HOSTNAME_MISSING"},
                    {"/server/hostname", Json("quillon appview"), "HOSTNAME_INVALID"},
                    {"/server/plan", Json("9xCPU-1GB"), "PLAN_INVALID"},
                    {"/server/metadata", Json(true), "METADATA_INVALID"},
                    {"/server/metadata", Json("no"), "METADATA_DISABLED_ON_CLOUD-INIT"},
                    {"/server/user_data", Json(42), "USER_DATA_INVALID"},
                    {"/server/firewall", Json("yes"), "FIREWALL_INVALID"},
                    {"/server/password_delivery", Json(false), "PASSWORD_DELIVERY_INVALID"},
                    {"/server/storage_devices", std::nullopt, "STORAGE_DEVICES_MISSING"},
                    {"/server/storage_devices", Json::array(), "STORAGE_DEVICES_INVALID"},
                    {disk + "/action", Json("copy"), "STORAGE_ACTION_INVALID"},
                    {disk + "/storage", Json("debian"), "STORAGE_INVALID"},
                    {disk + "/title", Json(1), "STORAGE_TITLE_INVALID"},
                    {disk + "/size", Json("big"), "SIZE_INVALID"},
                    {disk + "/tier", Json("fast"), "STORAGE_TIER_INVALID"},
                    {"/server/networking/interfaces", Json::array(), "INTERFACES_INVALID"},
                    {ifaces + "/0/type", Json(1), "INTERFACE_TYPE_INVALID"},
                    {ifaces + "/1/network", std::nullopt, "NETWORK_MISSING"},
                    {ifaces + "/0/ip_addresses/ip_address/0/family", std::nullopt,
                     "IP_ADDRESS_FAMILY_INVALID"},
                    {"/server/login_user/create_password", Json(false), "CREATE_PASSWORD_INVALID"},
                    {"/server/login_user/ssh_keys", Json::array({kTestSSHKey}), "SSH_KEYS_INVALID"},
                    {"/server/login_user/ssh_keys/ssh_key/0", Json(1), "SSH_KEY_INVALID"},
                });
  // The one server is from the valid call above: the refused requests created nothing.
  EXPECT_EQ(resources()["servers"].size(), 1u);
}

TEST_F(ValidationTest, FirewallRules) {
  const std::string uuid = "00bbbbbb-0000-4000-8000-000000000002";
  // The rules hang under a server's path, so the simulator is given a server with this UUID
  // instead of running a server creation.
  scenario(Json{{"servers", Json::array({Json{{"uuid", uuid}, {"state", "started"}}})}});
  ASSERT_TRUE(cloud::createFirewallRules(ctx, *svc, uuid));
  const std::string path = "/1.3/server/" + uuid + "/firewall_rule";
  const std::string rule = "/firewall_rules/firewall_rule";
  expectRefused(
      "PUT", path, sent("PUT", path),
      {
          {"/firewall_rules", std::nullopt, "FIREWALL_RULES_MISSING"},
          {rule + "/0/position", Json(1), "POSITION_INVALID"},
          {rule + "/0/destination_port_start", Json(22), "DESTINATION_PORT_START_INVALID"},
          {rule + "/0/protocol", std::nullopt, "PORT_PROTOCOL_MISMATCH"},
          {rule + "/1/family", std::nullopt, "FAMILY_MISSING"},
          {rule + "/1/source_address_end", Json("10.0.1.256"), "SOURCE_ADDRESS_END_INVALID"},
          {rule + "/1/destination_port_end", Json("70000"), "DESTINATION_PORT_END_INVALID"},
          {rule + "/2/source_port_start", Json("124"), "SOURCE_PORT_ORDER_ILLEGAL"},
          {rule + "/3/action", std::nullopt, "ACTION_MISSING"},
          {rule + "/3/direction", Json("inbound"), "DIRECTION_INVALID"},
      });
}

TEST_F(ValidationTest, PrivateNetwork) {
  ASSERT_TRUE(cloud::createPrivateNetwork(ctx, *svc, "quillon-private", "fi-hel2"));
  const std::string ipn = "/network/ip_networks/ip_network/0";
  expectRefused(
      "POST", "/1.3/network/", sent("POST", "/1.3/network/"),
      {
          {"/network/name", std::nullopt, "NETWORK_NAME_MISSING"},
          {"/network/zone", std::nullopt, "ZONE_MISSING"},
          {"/network/ip_networks", std::nullopt, "IP_NETWORKS_MISSING"},
          {ipn + "/address", Json("10.0.1.0"), "ADDRESS_INVALID"},
          {ipn + "/family", std::nullopt, "FAMILY_INVALID"},
          {ipn + "/dhcp", Json(true), "DHCP_INVALID"},
          {ipn + "/dhcp_default_route", Json("off"), "DHCP_DEFAULT_ROUTE_INVALID"},
          {ipn + "/dhcp_dns", Json{{"dhcp_dns", Json::array({"8.8.8.8"})}}, "DHCP_DNS_INVALID"},
          {ipn + "/dhcp_dns/1", Json("one.one.one.one"), "DHCP_DNS_INVALID"},
      });
}

TEST_F(ValidationTest, ObjectStorage) {
  // Starts from the default policies and adds the one the provisioning attaches, so the simulator
  // knows it when the user is given it.
  Json policies = sim::defaultScenario()["policies"];
  policies.push_back(cloud::kObjectStorageUserPolicy);
  scenario(Json{{"policies", policies}});
  ui::RecordingReporter rec2;
  // One provisioning run sends the four kinds of POST that the checks below repeat: the service,
  // its user, the user's policy and the bucket.
  auto os = cloud::provisionObjectStorage(ctx, *svc, rec2, "fi-hel2", "quillon");
  ASSERT_TRUE(os) << os.error().message();
  const std::string base = "/1.3/object-storage-2/" + os->State.UUID;

  // These replies name a field by its dotted path, so /networks/0/family is expected as
  // networks.0.family. A missing region and an unknown one, mars-1, give the same name.
  expectRefused("POST", "/1.3/object-storage-2", sent("POST", "/1.3/object-storage-2"),
                {
                    {"/name", std::nullopt, "name"},
                    {"/region", std::nullopt, "region"},
                    {"/region", Json("mars-1"), "region"},
                    {"/configured_status", Json(true), "configured_status"},
                    {"/networks", std::nullopt, "networks"},
                    {"/networks/0/family", std::nullopt, "networks.0.family"},
                    {"/networks/0/type", Json("internet"), "networks.0.type"},
                });
  expectRefused("POST", base + "/users", sent("POST", base + "/users"),
                {{"/username", std::nullopt, "username"}, {"/username", Json(1), "username"}});
  expectRefused("POST", base + "/users/quillon/policies",
                sent("POST", base + "/users/quillon/policies"),
                {{"/name", std::nullopt, "name"}, {"/name", Json(1), "name"}});
  // Quillon_Blobs has the right type; the capitals and the underscore are outside S3's rules for
  // bucket names.
  expectRefused("POST", base + "/buckets", sent("POST", base + "/buckets"),
                {{"/name", std::nullopt, "name"}, {"/name", Json("Quillon_Blobs"), "name"}});
}

TEST_F(ValidationTest, LoadBalancer) {
  InfraConfig cfg;
  cfg.Zone = "fi-hel2";
  cfg.ClientName = "quillon";
  auto net = cloud::createPrivateNetwork(ctx, *svc, "quillon-private", cfg.Zone);
  ASSERT_TRUE(net);
  auto lb = cloud::createLoadBalancer(ctx, *svc, ui::Reporter::standard(), cfg, cfg.Naming(), *net,
                                      "10.0.1.2", "10.0.1.3", "fi-hel2.cove.example.com");
  ASSERT_TRUE(lb) << lb.error().message();
  ui::RecordingReporter rec3;
  // Leaves the bundle and TLS-config requests in the log, from which the last two checks of this
  // test take their bodies.
  ASSERT_TRUE(cloud::ensureLBCertificates(ctx, *svc, rec3, lb->UUID, {"example.com"}));

  // Ports are numbers here, so "443" is refused, whereas the firewall rules above refuse the
  // number 22. Other rows keep the type and break the value: "web" as a backend, "10.0.1" as an
  // address, ftp as a redirect scheme, a health-check URL without its leading slash. Frontend,
  // rule and backend indexes follow the order in the body that createLoadBalancer sends.
  expectRefused(
      "POST", "/1.3/load-balancer", sent("POST", "/1.3/load-balancer"),
      {
          {"/name", std::nullopt, "name"},
          {"/plan", std::nullopt, "plan"},
          {"/zone", Json(1), "zone"},
          {"/configured_status", std::nullopt, "configured_status"},
          {"/networks/1/uuid", std::nullopt, "networks.1.uuid"},
          {"/networks/0/family", Json("IPv6"), "networks.0.family"},
          {"/frontends", std::nullopt, "frontends"},
          {"/frontends/0/port", Json("443"), "frontends.0.port"},
          {"/frontends/0/mode", std::nullopt, "frontends.0.mode"},
          {"/frontends/0/default_backend", Json("web"), "frontends.0.default_backend"},
          {"/frontends/1/networks/0/name", Json("internet"), "frontends.1.networks.0.name"},
          {"/frontends/0/rules/0/priority", Json("1"), "frontends.0.rules.0.priority"},
          {"/frontends/0/rules/0/matchers", std::nullopt, "frontends.0.rules.0.matchers"},
          {"/frontends/0/rules/0/actions/0/action_set_forwarded_headers", Json::array(),
           "frontends.0.rules.0.actions.0.action_set_forwarded_headers"},
          {"/frontends/0/rules/1/matchers/0/match_host/value", Json(1),
           "frontends.0.rules.1.matchers.0.match_host.value"},
          {"/frontends/0/rules/0/matchers/0/inverse", Json("yes"),
           "frontends.0.rules.0.matchers.0.inverse"},
          {"/frontends/0/rules/1/actions/1/action_use_backend/backend", Json("web"),
           "frontends.0.rules.1.actions.1.action_use_backend.backend"},
          {"/frontends/1/rules/0/matchers", Json("none"), "frontends.1.rules.0.matchers"},
          {"/frontends/1/rules/0/actions/0/action_http_redirect/scheme", Json("ftp"),
           "frontends.1.rules.0.actions.0.action_http_redirect.scheme"},
          {"/backends/0/members", std::nullopt, "backends.0.members"},
          {"/backends/0/members/0/ip", Json("10.0.1"), "backends.0.members.0.ip"},
          {"/backends/1/members/0/port", Json("8080"), "backends.1.members.0.port"},
          {"/backends/1/members/0/enabled", Json("yes"), "backends.1.members.0.enabled"},
          {"/backends/0/properties/health_check_type", Json("https"),
           "backends.0.properties.health_check_type"},
          {"/backends/1/properties/health_check_url", Json("xrpc/_health"),
           "backends.1.properties.health_check_url"},
          {"/resolvers", Json::object(), "resolvers"},
      });

  const std::string rules = "/1.3/load-balancer/" + lb->UUID + "/frontends/https/rules";
  // This body comes straight from its builder, not from the log, so no earlier request of its own
  // has shown it to be valid.
  expectRefused("POST", rules, cloud::forwardedHeadersRule("fi-hel2.cove.example.com"),
                {{"/actions", std::nullopt, "actions"},
                 {"/priority", Json("1"), "priority"},
                 {"/name", std::nullopt, "name"}});
  const std::string bundles = "/1.3/load-balancer/certificate-bundles";
  // The string "example.com" fails as hostnames because a list is wanted; the single label
  // "example" fails inside the list, and the reply then names its index.
  expectRefused("POST", bundles, sent("POST", bundles),
                {{"/type", std::nullopt, "type"},
                 {"/key_type", Json("dsa"), "key_type"},
                 {"/hostnames", Json("example.com"), "hostnames"},
                 {"/hostnames/0", Json("example"), "hostnames.0"}});
  const std::string tls = "/1.3/load-balancer/" + lb->UUID + "/frontends/https/tls-configs";
  expectRefused("POST", tls, sent("POST", tls),
                {{"/certificate_bundle_uuid", std::nullopt, "certificate_bundle_uuid"},
                 {"/name", Json(1), "name"}});
}

}  // namespace
}  // namespace upcloud::test
