// The simulator's own behaviour where the client's tests depend on it: what
// it rejects, the shapes and content types of its replies, its state changes
// over polls, the control path, and the upcloud-sim program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "cloud/http.h"
#include "simulator.h"

extern char** environ;

namespace upcloud::sim {
namespace {

using namespace std::chrono_literals;

struct Raw {
  long status = 0;
  std::string contentType;
  std::string text;
  Json body;  // null unless the reply parsed as JSON
};

class Sim : public ::testing::Test {
 protected:
  static Simulator& sim() {
    static Simulator* s = [] {
      auto* p = new Simulator();
      EXPECT_TRUE(p->start());
      return p;
    }();
    return *s;
  }
  void SetUp() override { sim().reset(); }

  Raw send(const std::string& method, const std::string& path,
           const std::optional<Json>& body = std::nullopt,
           const std::string& auth = "Authorization: Bearer test-token",
           const std::string& url = "") {
    http::Request req;
    req.method = method;
    req.url = (url.empty() ? sim().baseURL() : url) + path;
    req.headers = {"Content-Type: application/json", "Accept: application/json", auth};
    if (body) req.body = body->is_string() ? body->get<std::string>() : body->dump();
    req.timeout = 10s;
    auto res = client_.perform(req);
    EXPECT_TRUE(res) << res.error().message();
    Raw r;
    if (!res) return r;
    r.status = res->status;
    r.contentType = res->contentType;
    r.text = res->body;
    r.body = Json::parse(res->body, nullptr, false);
    if (r.body.is_discarded()) r.body = nullptr;
    return r;
  }

  std::string createNetwork(const std::string& zone = "fi-hel2") {
    auto r = send("POST", "/1.3/network/",
                  Json::parse(R"({"network":{"name":"n","zone":")" + zone + R"(",
      "ip_networks":{"ip_network":[{"address":"10.0.1.0/24","dhcp":"yes","family":"IPv4"}]}}})"));
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body["network"]["uuid"];
  }

  http::Client client_;
};

Json serverBody(const std::string& network) {
  Json b = Json::parse(
      R"({"server":{"zone":"fi-hel2","title":"demo-app","hostname":"demo-app","plan":"2xCPU-4GB",
    "metadata":"yes","user_data":"#!/bin/bash\n","firewall":"on","password_delivery":"none",
    "storage_devices":{"storage_device":[{"action":"clone","storage":"01000000-0000-4000-8000-000020070100",
      "title":"demo-app-disk","size":80,"tier":"maxiops"}]},
    "networking":{"interfaces":{"interface":[
      {"index":1,"type":"public","ip_addresses":{"ip_address":[{"family":"IPv4"}]}},
      {"index":2,"type":"private","network":"NET","ip_addresses":{"ip_address":[{"family":"IPv4"}]}}]}},
    "login_user":{"create_password":"no","ssh_keys":{"ssh_key":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExampleKey op@host"]}}}})");
  b["server"]["networking"]["interfaces"]["interface"][1]["network"] = network;
  return b;
}

TEST_F(Sim, ServerCreationRejectsWhatTheApiRejects) {
  std::string net = createNetwork();
  std::string otherZoneNet = createNetwork("de-fra1");
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"valid", [](Json&) {}, 202, ""},
      {"no server object",
       [](Json& b) {
         b = Json{{"zone", "fi-hel2"}};
       },
       400, "SERVER_MISSING"},
      {"no zone", [](Json& b) { b["server"].erase("zone"); }, 400, "ZONE_MISSING"},
      {"unknown zone", [](Json& b) { b["server"]["zone"] = "xx-nope1"; }, 400, "ZONE_INVALID"},
      {"no title", [](Json& b) { b["server"].erase("title"); }, 400, "TITLE_MISSING"},
      {"bad hostname", [](Json& b) { b["server"]["hostname"] = "demo_app!"; }, 400,
       "HOSTNAME_INVALID"},
      {"unknown plan", [](Json& b) { b["server"]["plan"] = "3xCPU-3GB"; }, 400, "PLAN_INVALID"},
      {"maxiops on a developer plan",
       [](Json& b) {
         b["server"]["plan"] = "DEV-1xCPU-1GB";
         b["server"]["storage_devices"]["storage_device"][0]["size"] = 20;
       },
       400, "STORAGE_TIER_INVALID"},
      {"unknown template",
       [](Json& b) {
         b["server"]["storage_devices"]["storage_device"][0]["storage"] =
             "01000000-0000-4000-8000-000099990100";
       },
       404, "STORAGE_NOT_FOUND"},
      {"bad tier",
       [](Json& b) { b["server"]["storage_devices"]["storage_device"][0]["tier"] = "fast"; }, 400,
       "STORAGE_TIER_INVALID"},
      {"unwrapped storage devices", [](Json& b) { b["server"]["storage_devices"] = Json::array(); },
       400, "STORAGE_DEVICES_INVALID"},
      {"cloud-init template without metadata", [](Json& b) { b["server"]["metadata"] = "no"; }, 400,
       "METADATA_DISABLED_ON_CLOUD-INIT"},
      {"boolean metadata", [](Json& b) { b["server"]["metadata"] = true; }, 400,
       "METADATA_INVALID"},
      {"bad password delivery", [](Json& b) { b["server"]["password_delivery"] = "post"; }, 400,
       "PASSWORD_DELIVERY_INVALID"},
      {"private interface without network",
       [](Json& b) { b["server"]["networking"]["interfaces"]["interface"][1].erase("network"); },
       400, "NETWORK_MISSING"},
      {"unknown network",
       [](Json& b) {
         b["server"]["networking"]["interfaces"]["interface"][1]["network"] =
             "03000000-0000-4000-8000-00000000dead";
       },
       404, "NETWORK_NOT_FOUND"},
      {"network in another zone",
       [&](Json& b) {
         b["server"]["networking"]["interfaces"]["interface"][1]["network"] = otherZoneNet;
       },
       400, "ZONE_MISMATCH"},
      {"bad interface type",
       [](Json& b) { b["server"]["networking"]["interfaces"]["interface"][0]["type"] = "wan"; },
       400, "INTERFACE_TYPE_INVALID"},
      {"unwrapped ssh keys",
       [](Json& b) {
         b["server"]["login_user"]["ssh_keys"] =
             Json::array({"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExampleKey"});
       },
       400, "SSH_KEYS_INVALID"},
      {"not an ssh key",
       [](Json& b) { b["server"]["login_user"]["ssh_keys"]["ssh_key"][0] = "hello"; }, 400,
       "SSH_KEY_INVALID"},
      {"malformed JSON", [](Json& b) { b = "{\"server\": "; }, 400, "JSON_MALFORMED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = serverBody(net);
    c.change(body);
    auto r = send("POST", "/1.3/server", body);
    EXPECT_EQ(r.status, c.status) << r.text;
    if (!c.code.empty()) {
      EXPECT_EQ(r.body["error"]["error_code"], c.code) << r.text;
      EXPECT_EQ(r.contentType, "application/json; charset=UTF-8");
    }
  }
}

TEST_F(Sim, FirewallAndNetworkValuesKeepTheirWireTypes) {
  std::string net = createNetwork();
  auto created = send("POST", "/1.3/server", serverBody(net));
  ASSERT_EQ(created.status, 202);
  std::string uuid = created.body["server"]["uuid"];
  struct Case {
    const char* name;
    std::string path;
    Json body;
    std::string code;  // empty: accepted
  };
  auto rules = [](Json rule) {
    return Json{{"firewall_rules", Json{{"firewall_rule", Json::array({rule})}}}};
  };
  const std::string fw = "/1.3/server/" + uuid + "/firewall_rule";
  const std::vector<Case> cases = {
      {"catch-all drop", fw, rules(Json{{"direction", "in"}, {"action", "drop"}}), ""},
      {"number instead of string", fw,
       rules(Json{{"position", 1}, {"direction", "in"}, {"action", "drop"}}), "POSITION_INVALID"},
      {"no direction", fw, rules(Json{{"action", "drop"}}), "DIRECTION_MISSING"},
      {"port without protocol", fw,
       rules(Json{{"direction", "in"},
                  {"action", "accept"},
                  {"family", "IPv4"},
                  {"destination_port_start", "22"}}),
       "PORT_PROTOCOL_MISMATCH"},
      {"ports in the wrong order", fw,
       rules(Json{{"direction", "in"},
                  {"action", "accept"},
                  {"family", "IPv4"},
                  {"protocol", "tcp"},
                  {"destination_port_start", "23"},
                  {"destination_port_end", "22"}}),
       "DESTINATION_PORT_ORDER_ILLEGAL"},
      {"bad source address", fw,
       rules(Json{{"direction", "in"},
                  {"action", "accept"},
                  {"family", "IPv4"},
                  {"source_address_start", "10.0.1"}}),
       "SOURCE_ADDRESS_START_INVALID"},
      {"network with wrapped dhcp_dns", "/1.3/network/",
       Json::parse(
           R"({"network":{"name":"n","zone":"fi-hel2","ip_networks":{"ip_network":[{"address":"10.0.2.0/24","family":"IPv4","dhcp":"yes","dhcp_dns":{"dhcp_dns":["1.1.1.1"]}}]}}})"),
       "DHCP_DNS_INVALID"},
      {"network with a bad address", "/1.3/network/",
       Json::parse(
           R"({"network":{"name":"n","zone":"fi-hel2","ip_networks":{"ip_network":[{"address":"10.0.2.0","family":"IPv4"}]}}})"),
       "ADDRESS_INVALID"},
      {"network without a name", "/1.3/network/",
       Json::parse(
           R"({"network":{"zone":"fi-hel2","ip_networks":{"ip_network":[{"address":"10.0.2.0/24","family":"IPv4"}]}}})"),
       "NETWORK_NAME_MISSING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.path == fw ? "PUT" : "POST", c.path, c.body);
    if (c.code.empty()) {
      EXPECT_EQ(r.status, 204) << r.text;
      EXPECT_EQ(r.text, "");
    } else {
      EXPECT_EQ(r.status, 400) << r.text;
      EXPECT_EQ(r.body["error"]["error_code"], c.code) << r.text;
    }
  }
  // A stored rule lists every field, unset ones as "".
  auto got = send("GET", fw);
  auto rule = got.body["firewall_rules"]["firewall_rule"][0];
  EXPECT_EQ(rule["position"], "1");
  EXPECT_EQ(rule["family"], "");
}

TEST_F(Sim, NewerServicesAnswerProblemsWithTheFieldNamed) {
  struct Case {
    const char* name;
    std::string path;
    Json body;
    int status;
    std::string param;  // the first invalid_params name, if any
  };
  auto os = send(
      "POST", "/1.3/object-storage-2",
      Json::parse(
          R"({"name":"quillon","region":"europe-1","configured_status":"started","networks":[{"family":"IPv4","name":"public","type":"public"}]})"));
  ASSERT_EQ(os.status, 201) << os.text;
  std::string osUUID = os.body["uuid"];
  ASSERT_EQ(
      send("POST", "/1.3/object-storage-2/" + osUUID + "/users", Json{{"username", "quillon"}})
          .status,
      201);
  const std::vector<Case> cases = {
      // Only the regions of the scenario exist.
      {"unknown region", "/1.3/object-storage-2",
       Json::parse(R"({"name":"x","region":"mars-1","configured_status":"started","networks":[]})"),
       400, "region"},
      {"no networks", "/1.3/object-storage-2",
       Json::parse(R"({"name":"x","region":"europe-1","configured_status":"started"})"), 400,
       "networks"},
      {"bad bucket name", "/1.3/object-storage-2/" + osUUID + "/buckets", Json{{"name", "No_Such"}},
       400, "name"},
      {"policy that does not exist", "/1.3/object-storage-2/" + osUUID + "/users/quillon/policies",
       Json{{"name", "superuser"}}, 404, ""},
      {"user that does not exist", "/1.3/object-storage-2/" + osUUID + "/users/nobody/access-keys",
       Json::object(), 404, ""},
      {"access key without a body",
       "/1.3/object-storage-2/" + osUUID + "/users/quillon/access-keys", Json(""), 400, "body"},
      {"duplicate user", "/1.3/object-storage-2/" + osUUID + "/users",
       Json{{"username", "quillon"}}, 409, ""},
      {"unknown object storage",
       "/1.3/object-storage-2/12000000-0000-4000-8000-000000000000/buckets", Json{{"name", "data"}},
       404, ""},
      {"load balancer with unknown plan", "/1.3/load-balancer",
       Json::parse(
           R"({"name":"lb","plan":"huge","zone":"fi-hel2","configured_status":"started","frontends":[]})"),
       400, "plan"},
      {"frontend with unknown backend", "/1.3/load-balancer",
       Json::parse(
           R"({"name":"lb","plan":"essentials","zone":"fi-hel2","configured_status":"started","networks":[{"name":"public","type":"public","family":"IPv4"}],"frontends":[{"name":"https","mode":"http","port":443,"default_backend":"nope","networks":[{"name":"public"}]}],"backends":[]})"),
       400, "frontends.0.default_backend"},
      {"rule without matchers", "/1.3/load-balancer",
       Json::parse(
           R"({"name":"lb","plan":"essentials","zone":"fi-hel2","configured_status":"started","frontends":[{"name":"https","mode":"http","port":443,"default_backend":"a","rules":[{"name":"r","priority":1,"actions":[{"type":"set_forwarded_headers","action_set_forwarded_headers":{}}]}]}],"backends":[{"name":"a","members":[]}]})"),
       400, "frontends.0.rules.0.matchers"},
      {"bundle without hostnames", "/1.3/load-balancer/certificate-bundles",
       Json::parse(R"({"type":"dynamic","name":"tls-x","key_type":"ecdsa","hostnames":[]})"), 400,
       "hostnames"},
      {"unknown load balancer",
       "/1.3/load-balancer/0a000000-0000-4000-8000-000000000000/frontends/https/rules",
       Json::object(), 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        send("POST", c.path,
             c.body.is_string() && c.body.get<std::string>().empty() ? std::nullopt
                                                                     : std::optional<Json>(c.body));
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_EQ(r.contentType, "application/problem+json");
    EXPECT_EQ(r.body["status"], c.status);
    EXPECT_EQ(r.body["type"].get<std::string>().rfind(
                  "https://developers.upcloud.com/1.3/errors#ERROR_", 0),
              0u);
    if (!c.param.empty()) {
      ASSERT_TRUE(r.body.contains("invalid_params")) << r.text;
      EXPECT_EQ(r.body["invalid_params"][0]["name"], c.param) << r.text;
    }
  }
}

TEST_F(Sim, RepliesKeepTheApisShapes) {
  auto noAuth = send("GET", "/1.3/zone", std::nullopt, "X-None: 1");
  EXPECT_EQ(noAuth.status, 401);
  EXPECT_EQ(noAuth.body["error"]["error_code"], "AUTHENTICATION_FAILED");
  auto slash = send("GET", "/1.3/zone/");
  EXPECT_EQ(slash.status, 200);
  EXPECT_EQ(slash.contentType, "application/json; charset=UTF-8");
  EXPECT_TRUE(slash.body["zones"]["zone"].is_array());
  EXPECT_TRUE(send("GET", "/1.3/plan").body["plans"]["plan"].is_array());
  EXPECT_TRUE(send("GET", "/1.3/storage/template").body["storages"]["storage"].is_array());
  auto buckets = send("GET", "/1.3/object-storage-2/regions");
  EXPECT_EQ(buckets.contentType, "application/json");
  EXPECT_TRUE(buckets.body.is_array());
  EXPECT_EQ(send("GET", "/1.3/server/not-a-uuid").body["error"]["error_code"], "SERVER_INVALID");

  // A network without servers has no "servers" key; with one it has the wrapped list.
  std::string net = createNetwork();
  EXPECT_FALSE(send("GET", "/1.3/network/" + net).body["network"].contains("servers"));
  auto created = send("POST", "/1.3/server", serverBody(net));
  auto server = created.body["server"];
  EXPECT_EQ(server["state"], "maintenance");
  EXPECT_EQ(server["progress"], "0");
  EXPECT_EQ(server["core_number"], "2");
  EXPECT_FALSE(server.contains("user_data"));
  // The top-level list has public and utility addresses only.
  for (const auto& a : server["ip_addresses"]["ip_address"]) EXPECT_NE(a["access"], "private");
  auto withServer = send("GET", "/1.3/network/" + net);
  EXPECT_EQ(withServer.body["network"]["servers"]["server"][0]["uuid"], server["uuid"]);
}

TEST_F(Sim, ServerStatesChangeOverPolls) {
  ASSERT_TRUE(sim().updateSettings(Json{{"start_polls", 2}, {"stop_polls", 1}}));
  std::string net = createNetwork();
  std::string uuid = send("POST", "/1.3/server", serverBody(net)).body["server"]["uuid"];
  auto state = [&] {
    return send("GET", "/1.3/server/" + uuid).body["server"]["state"].get<std::string>();
  };
  auto del = [&] { return send("DELETE", "/1.3/server/" + uuid + "/?storages=1"); };
  auto stop = [&] {
    return send("POST", "/1.3/server/" + uuid + "/stop", Json{{"stop_server", Json::object()}});
  };

  auto early = stop();
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body["error"]["error_message"], "The operation is not allowed while the server " +
                                                      uuid + " is in state 'maintenance'.");
  EXPECT_EQ(state(), "maintenance");
  EXPECT_EQ(state(), "maintenance");
  EXPECT_EQ(state(), "started");
  EXPECT_EQ(del().body["error"]["error_code"], "SERVER_STATE_ILLEGAL");
  auto stopping = stop();
  EXPECT_EQ(stopping.status, 200);
  EXPECT_EQ(stopping.body["server"]["state"], "started");
  EXPECT_EQ(state(), "started");
  EXPECT_EQ(state(), "stopped");
  EXPECT_EQ(stop().status, 409);
  auto deleted = del();
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.text, "");
  EXPECT_EQ(send("GET", "/1.3/server/" + uuid).body["error"]["error_code"], "SERVER_NOT_FOUND");
  EXPECT_TRUE(sim().resources()["storages"].empty());
  EXPECT_EQ(send("DELETE", "/1.3/network/" + net).status, 204);
}

TEST_F(Sim, AddressesAndDeletedBuckets) {
  ASSERT_TRUE(
      sim().updateSettings(Json{{"public_ip_base", "127.0.5.10"}, {"bucket_linger_polls", 2}}));
  EXPECT_FALSE(sim().updateSettings(Json{{"public_ip_base", "192.0.2.1"}}));  // loopback only
  std::string net = createNetwork();
  auto a = send("POST", "/1.3/server", serverBody(net)).body["server"];
  auto b = send("POST", "/1.3/server", serverBody(net)).body["server"];
  auto addr = [](const Json& s, int i) {
    return s["networking"]["interfaces"]["interface"][i]["ip_addresses"]["ip_address"][0]
            ["address"];
  };
  EXPECT_EQ(addr(a, 0), "127.0.5.10");
  EXPECT_EQ(addr(b, 0), "127.0.5.11");
  EXPECT_EQ(addr(a, 1), "10.0.1.2");
  EXPECT_EQ(addr(b, 1), "10.0.1.3");

  auto os = send(
      "POST", "/1.3/object-storage-2",
      Json::parse(
          R"({"name":"q","region":"europe-2","configured_status":"started","networks":[{"family":"IPv4","name":"public","type":"public"}]})"));
  std::string base = "/1.3/object-storage-2/" + os.body["uuid"].get<std::string>() + "/buckets";
  ASSERT_EQ(send("POST", base, Json{{"name", "data"}}).status, 201);
  ASSERT_EQ(send("DELETE", base + "/data").status, 204);
  EXPECT_EQ(
      send("GET", base).body,
      Json::parse(R"([{"name":"data","deleted":true,"total_objects":0,"total_size_bytes":0}])"));
  EXPECT_EQ(send("GET", base).body[0]["deleted"], true);
  EXPECT_EQ(send("GET", base).body, Json::array());
}

TEST_F(Sim, ControlPath) {
  auto ctl = [&](const std::string& method, const std::string& path,
                 const std::optional<Json>& body = std::nullopt) {
    return send(method, path, body, "X-Control: 1");
  };
  // The log: path as sent (prefix and trailing slash), raw query, parsed body.
  send("GET", "/1.3/server/?label=a%3Db");
  send("POST", "/1.3/network/", Json{{"network", Json::object()}});
  send("POST", "/1.3/network/", Json("not json"));
  ctl("GET", "/__sim/resources");
  auto log = ctl("GET", "/__sim/requests").body;
  ASSERT_EQ(log.size(), 3u) << log.dump();
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/1.3/server/");
  EXPECT_EQ(log[0]["query"], "label=a%3Db");
  EXPECT_EQ(log[0]["body"], nullptr);
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_EQ(log[1]["body"], (Json{{"network", Json::object()}}));
  EXPECT_EQ(log[1]["status"], 400);
  EXPECT_EQ(log[2]["body"], nullptr);
  EXPECT_EQ(log[2]["body_text"], "not json");

  // Faults: the N-th request, and a method + path pattern a number of times.
  ASSERT_EQ(
      ctl("POST", "/__sim/faults",
          Json::array(
              {Json{{"nth", 5}, {"status", 503}},
               Json{{"method", "GET"}, {"path", "/1.3/plan"}, {"status", 500}, {"times", 2}}}))
          .status,
      200);
  EXPECT_EQ(send("GET", "/1.3/plan").status, 500);  // request 4
  EXPECT_EQ(send("GET", "/1.3/zone").status, 503);  // request 5
  EXPECT_EQ(send("GET", "/1.3/plan").status, 500);
  EXPECT_EQ(send("GET", "/1.3/plan").status, 200);
  EXPECT_EQ(ctl("POST", "/__sim/faults", Json{{"status", 500}}).status, 400);  // matches nothing

  // A scenario replaces only the parts it names.
  ASSERT_EQ(
      ctl("POST", "/__sim/scenario",
          Json{{"zones",
                Json::array({Json{{"id", "zz-one1"}, {"description", "One"}, {"public", "yes"}}})},
               {"settings", Json{{"start_polls", 3}}}})
          .status,
      200);
  EXPECT_EQ(send("GET", "/1.3/zone").body["zones"]["zone"].size(), 1u);
  EXPECT_GT(send("GET", "/1.3/plan").body["plans"]["plan"].size(), 3u);
  EXPECT_EQ(ctl("GET", "/__sim/settings").body["start_polls"], 3);
  EXPECT_EQ(ctl("POST", "/__sim/settings", Json{{"start_polls", -1}}).status, 400);
  EXPECT_EQ(ctl("GET", "/__sim/requests").body.size(), 2u);  // the scenario cleared the log

  ASSERT_EQ(ctl("POST", "/__sim/reset").status, 200);
  EXPECT_EQ(send("GET", "/1.3/zone").body["zones"]["zone"].size(), 14u);
  EXPECT_EQ(ctl("DELETE", "/__sim/requests").body, Json::array());
}

// The program: base URL on the first line, the credentials it was given,
// a clean exit on SIGTERM.
TEST_F(Sim, TheProgram) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {UPCLOUD_SIM_BINARY, "--listen", "127.0.0.1:0", "--username", "u",
                                   "--password",       "p"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  EXPECT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;

  EXPECT_EQ(send("GET", "/1.3/zone", std::nullopt, "Authorization: Basic dTpw", line).status, 200);
  EXPECT_EQ(send("GET", "/1.3/zone", std::nullopt, "Authorization: Bearer test-token", line).status,
            401);

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace upcloud::sim
