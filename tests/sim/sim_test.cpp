// The simulator's own behaviour where the client's tests depend on it: what
// it rejects, the shapes and content types of its replies, its state changes
// over polls, the control path, and the upcloud-sim program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/http.h"
#include "simulator.h"

// Checks the simulator over real loopback HTTP, comparing its replies, resource counts and request
// log with expected values. API requests go through the fixture's send or a raw Wire, while
// settings, faults, scenarios and inspections mostly go straight to the object that sim() returns,
// or through its control path. The difference matters: many states advance with a GET, and faults
// can be matched by request number, so adding, dropping or moving a request inside a test shifts
// what later lines expect. The fixture shares one simulator and resets it before each test. The
// last test starts the separate program instead and passes it this environment.
extern char** environ;

namespace upcloud::sim {
namespace {

using namespace std::chrono_literals;

// What send hands back. When the exchange itself fails it is returned as it stands here, with
// Status 0, empty strings and a null Body, so the status check that follows fails as well.
struct Raw {
  long Status = 0;
  std::string ContentType;
  std::string Text;
  Json Body;  // null unless the reply parsed as JSON
};

// One HTTP/1.1 exchange over a plain socket, for what the client library
// hides: reply headers, and a connection closed before a byte of reply.
class Wire {
 public:
  // Connects and sends the whole request, then returns without reading anything. A test can
  // therefore look at the simulator's state while the reply is still pending, and calls all() when
  // it wants to wait for the end.
  Wire(const std::string& baseURL, const std::string& method, const std::string& path,
       const std::optional<Json>& body) {
    int port = std::atoi(baseURL.substr(baseURL.rfind(':') + 1).c_str());
    // Close-on-exec keeps the descriptor out of programs the tests spawn. A child holding a copy
    // would keep the connection open after this object has closed its own.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot use the ASSERT macros, because they return from the function. A failed
    // connect is recorded and construction goes on, after which the send below fails too.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    std::string text = body ? body->dump() : "";
    // "Connection: close" is what lets all() treat the end of the connection as the end of the
    // reply, with no need to interpret a length or chunks. The token is the one send uses by
    // default.
    std::string req = method + " " + path +
                      " HTTP/1.1\r\nHost: sim\r\nConnection: close\r\n"
                      "Authorization: Bearer test-token\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + text;
    // MSG_NOSIGNAL turns a write to an already closed connection into an error result. Without it
    // SIGPIPE would end the whole test process. A partial send counts as a failure, since there is
    // no loop to send the rest.
    EXPECT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  ~Wire() { ::close(fd_); }
  // The object owns its descriptor. A copy would close the same number a second time, by when it
  // might belong to another connection.
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Whether a byte of reply (or the end of the connection) is there now.
  bool ready() {
    pollfd p{fd_, POLLIN, 0};
    // A timeout of 0 makes poll answer at once. A hang-up is reported even though only POLLIN is
    // asked for, so a connection closed without a reply also counts as ready.
    return ::poll(&p, 1, 0) == 1;
  }
  // Everything until the server closes the connection ("" if it sent nothing).
  std::string all() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 10000};
      // The ten seconds apply to each wait and not to the whole reply. When they run out, what has
      // arrived so far is returned, so a silent server gives a short or empty string and not a
      // test that hangs.
      if (::poll(&p, 1, 10000) != 1) break;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      // Zero means the server closed the connection, a negative value an error such as a reset.
      // Both end the reading and keep the bytes already collected.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// "HTTP/1.1 429 Too Many Requests\r\n...": 429; 0 for no reply.
int statusOf(const std::string& reply) {
  // rfind with position 0 can match only at the start, so it is a prefix test. The prefix is 9
  // characters long, and atoi stops at the space after the number: "HTTP/1.1 429 Too Many" gives
  // 429.
  return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

// Value of one reply header, or "" when it is absent. The name has to match in exact case, and a
// header that is present but empty cannot be told from a missing one.
std::string headerOf(const std::string& reply, const std::string& name) {
  // Cuts the reply at the blank line so that text in the body cannot pass for a header. Without a
  // blank line find returns npos, and the whole string is searched.
  std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  // The leading line break ties the match to the start of a line, so "After" is not found inside
  // "Retry-After". The status line has no break before it and can never match.
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 covers the line break before the name and the colon and space after it.
  size_t start = at + name.size() + 4;
  // The last header has no line break after it, because the head was cut there. find then gives
  // npos, and npos minus start is still larger than what remains, so substr returns everything up
  // to the end.
  return head.substr(start, head.find("\r\n", start) - start);
}

// The creation body for tests that use Wire and so bypass createNetwork. On its own it is accepted
// with 201, which makes any other outcome the work of the fault under test.
const Json kNetworkBody = Json::parse(R"({"network":{"name":"n","zone":"fi-hel2",
  "ip_networks":{"ip_network":[{"address":"10.0.1.0/24","dhcp":"yes","family":"IPv4"}]}}})");

// One of each kind, as a deployment leaves them: a server on a private
// network, a load balancer on it with a TLS bundle, an object storage with a
// user (policy, key) and a bucket.
struct Deployment {
  // The first five hold the uuids from the creation replies; Key holds the access_key_id. deploy
  // fills them, and callers build request paths from them.
  std::string Network, Server, LB, Bundle, OS, Key;
};

// Fixture for all the tests here. The simulator outlives each test, so a test may leave resources,
// settings and faults behind: the reset in SetUp clears them before the next one.
class Sim : public ::testing::Test {
 protected:
  // The one simulator of the process, started on first use. Tests call it directly to change
  // settings or read counts, which adds nothing to the request log and moves no poll counter.
  static Simulator& sim() {
    static Simulator* s = [] {
      // Never deleted, so no destructor runs while the process exits. The static is initialised
      // once, by the first caller, and each later call returns the same object.
      auto* p = new Simulator();
      EXPECT_TRUE(p->start());
      return p;
    }();
    return *s;
  }
  // Some tests also call reset themselves midway, for instance to make request numbers start from
  // 1 again for faults given with "nth".
  void SetUp() override { sim().reset(); }

  // Sends one request through the client library and returns the reply in a form that is easy to
  // compare. The auth argument is a whole header line and replaces the default one, so passing
  // some other header sends the request without credentials. A non-empty url aims it at another
  // server, as the test of the program does. Without a body the request's Body keeps its default.
  Raw send(const std::string& method, const std::string& path,
           const std::optional<Json>& body = std::nullopt,
           const std::string& auth = "Authorization: Bearer test-token",
           const std::string& url = "") {
    http::Request req;
    req.Method = method;
    req.URL = (url.empty() ? sim().baseURL() : url) + path;
    req.Headers = {"Content-Type: application/json", "Accept: application/json", auth};
    // A JSON string is sent as its bare characters and not as quoted JSON. Json("not json") goes
    // out as the text not json, which is how tests send malformed bodies; dump would add quotes
    // and make it valid JSON.
    if (body) req.Body = body->is_string() ? body->get<std::string>() : body->dump();
    req.Timeout = 10s;
    auto res = client_.perform(req);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(res) << res.error().message();
    Raw r;
    if (!res) return r;
    r.Status = res->Status;
    r.ContentType = res->ContentType;
    r.Text = res->Body;
    // The false argument makes a parse failure yield a discarded value where an exception would
    // otherwise end the test. Empty texts, as in 204 replies, take this way too.
    r.Body = Json::parse(res->Body, nullptr, false);
    // Null can be indexed by key, which yields further nulls, and it compares unequal to any
    // expected text. Tests can therefore write Body["error"]["error_code"] without first checking
    // that the reply was JSON.
    if (r.Body.is_discarded()) r.Body = nullptr;
    return r;
  }

  // Creates a network and returns its uuid. The default zone is the one serverBody uses, so a
  // server can join it; another zone is for mismatch tests. After a refused creation the status
  // and text are reported first, then the conversion of the missing uuid throws and ends the test.
  std::string createNetwork(const std::string& zone = "fi-hel2") {
    auto r = send("POST", "/1.3/network/",
                  Json::parse(R"({"network":{"name":"n","zone":")" + zone + R"(",
      "ip_networks":{"ip_network":[{"address":"10.0.1.0/24","dhcp":"yes","family":"IPv4"}]}}})"));
    EXPECT_EQ(r.Status, 201) << r.Text;
    return r.Body["network"]["uuid"];
  }

  Deployment deploy(const std::string& net);

  http::Client client_;
};

// A server creation body that is accepted as it is, for a network in fi-hel2. Callers alter single
// fields afterwards, relying on the array positions here: interface 0 is public, interface 1
// private, and there is one storage device.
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
  // Position 1 is the interface with "index" 2. Its placeholder has to become the uuid of an
  // existing network in the server's zone, or creation ends in NETWORK_NOT_FOUND or ZONE_MISMATCH.
  b["server"]["networking"]["interfaces"]["interface"][1]["network"] = network;
  return b;
}

// Each case spoils an accepted body in one respect, so the error code can be put down to that
// change. The first case changes nothing and shows that the body itself passes. References to
// things that do not exist give 404, bad values 400.
TEST_F(Sim, ServerCreationRejectsWhatTheApiRejects) {
  std::string net = createNetwork();
  std::string otherZoneNet = createNetwork("de-fra1");
  struct Case {
    const char* Name;
    // Gets the body by reference because some cases replace it entirely: one with an object
    // lacking "server", one with a plain string.
    std::function<void(Json&)> Change;
    int Status;
    std::string Code;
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
         // The tier stays "maxiops" from serverBody. The expected code names the tier, which shows
         // that this plan is known but does not go with that tier.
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
         // The only case that captures: the uuid is known only at run time. The network exists, so
         // the answer is a 400 about zones and not the 404 of the case before.
         b["server"]["networking"]["interfaces"]["interface"][1]["network"] = otherZoneNet;
       },
       400, "ZONE_MISMATCH"},
      {"bad interface type",
       [](Json& b) { b["server"]["networking"]["interfaces"]["interface"][0]["type"] = "wan"; },
       400, "INTERFACE_TYPE_INVALID"},
      {"unwrapped ssh keys",
       [](Json& b) {
         // The keys must sit in an object under "ssh_key". A bare array is refused for its shape
         // before the key inside matters.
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
    SCOPED_TRACE(c.Name);
    // Built anew for each case, so that one case's damage does not carry over into the next.
    Json body = serverBody(net);
    c.Change(body);
    // For the malformed case the body is now a JSON string, which send passes on as raw text.
    auto r = send("POST", "/1.3/server", body);
    EXPECT_EQ(r.Status, c.Status) << r.Text;
    // The accepted case has no code and no error body to look at. Errors of this older family have
    // an "error" object and the plain JSON content type, unlike the problem documents of the newer
    // services.
    if (!c.Code.empty()) {
      EXPECT_EQ(r.Body["error"]["error_code"], c.Code) << r.Text;
      EXPECT_EQ(r.ContentType, "application/json; charset=UTF-8");
    }
  }
}

// Firewall rules carry positions and ports as strings, and an accepted change is a 204 with no
// body. The server exists only to have a firewall; it is left in "maintenance", where its rules
// can be set already.
TEST_F(Sim, FirewallAndNetworkValuesKeepTheirWireTypes) {
  std::string net = createNetwork();
  auto created = send("POST", "/1.3/server", serverBody(net));
  ASSERT_EQ(created.Status, 202);
  std::string uuid = created.Body["server"]["uuid"];
  struct Case {
    const char* Name;
    std::string Path;
    Json Body;
    std::string Code;  // empty: accepted
  };
  // Wraps a single rule in the two levels the API expects. Json::array makes it explicit that the
  // inner value is a list even with one element.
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
    SCOPED_TRACE(c.Name);
    // The path decides the method: a server's rules are replaced as a whole with PUT, while
    // networks are created with POST. The comparison works because all firewall cases share the
    // one fw string.
    auto r = send(c.Path == fw ? "PUT" : "POST", c.Path, c.Body);
    if (c.Code.empty()) {
      EXPECT_EQ(r.Status, 204) << r.Text;
      EXPECT_EQ(r.Text, "");
    } else {
      EXPECT_EQ(r.Status, 400) << r.Text;
      EXPECT_EQ(r.Body["error"]["error_code"], c.Code) << r.Text;
    }
  }
  // A stored rule lists every field, unset ones as "".
  auto got = send("GET", fw);
  // Only the catch-all drop was accepted; the refused PUTs after it left it in place. Its empty
  // family shows that, since the later refused rules named IPv4. The rule was sent without a
  // position and got "1" from the simulator.
  auto rule = got.Body["firewall_rules"]["firewall_rule"][0];
  EXPECT_EQ(rule["position"], "1");
  EXPECT_EQ(rule["family"], "");
}

// The newer services answer errors with problem documents: a status repeated in the body, a type
// ending in the error's name and, for bad input, a list of the offending parameters.
TEST_F(Sim, NewerServicesAnswerProblemsWithTheFieldNamed) {
  struct Case {
    const char* Name;
    std::string Path;
    Json Body;
    int Status;
    std::string Param;  // the first invalid_params name, if any
  };
  // The cases need a real instance and user, so that a 404 or 409 is about the policy, bucket or
  // user named in the case and not about a missing parent.
  auto os = send(
      "POST", "/1.3/object-storage-2",
      Json::parse(
          R"({"name":"quillon","region":"europe-1","configured_status":"started","networks":[{"family":"IPv4","name":"public","type":"public"}]})"));
  ASSERT_EQ(os.Status, 201) << os.Text;
  std::string osUUID = os.Body["uuid"];
  // This user makes the "duplicate user" case a conflict, and lets the policy and access key cases
  // get past the user lookup.
  ASSERT_EQ(
      send("POST", "/1.3/object-storage-2/" + osUUID + "/users", Json{{"username", "quillon"}})
          .Status,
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
    SCOPED_TRACE(c.Name);
    // An empty JSON string in the table marks a request without any body, for which send gets
    // nullopt. Json::object() is different: it goes out as {}. The explicit optional gives both
    // branches of the conditional one type.
    auto r =
        send("POST", c.Path,
             c.Body.is_string() && c.Body.get<std::string>().empty() ? std::nullopt
                                                                     : std::optional<Json>(c.Body));
    EXPECT_EQ(r.Status, c.Status) << r.Text;
    EXPECT_EQ(r.ContentType, "application/problem+json");
    EXPECT_EQ(r.Body["status"], c.Status);
    // A prefix test: only the start of the type is the same for all cases, and the error's name
    // follows it.
    EXPECT_EQ(r.Body["type"].get<std::string>().rfind(
                  "https://developers.upcloud.com/1.3/errors#ERROR_", 0),
              0u);
    // Names of nested fields are dotted paths with positions from 0, so
    // "frontends.0.rules.0.matchers" is the first rule of the first frontend. The ASSERT keeps the
    // next line from indexing a list that is not there.
    if (!c.Param.empty()) {
      ASSERT_TRUE(r.Body.contains("invalid_params")) << r.Text;
      EXPECT_EQ(r.Body["invalid_params"][0]["name"], c.Param) << r.Text;
    }
  }
}

// The older family wraps lists in two levels ("zones", then "zone") and writes numbers as strings;
// the newer services return bare arrays.
TEST_F(Sim, RepliesKeepTheApisShapes) {
  // The last argument takes the place of the Authorization line, so the request carries no
  // credentials.
  auto noAuth = send("GET", "/1.3/zone", std::nullopt, "X-None: 1");
  EXPECT_EQ(noAuth.Status, 401);
  EXPECT_EQ(noAuth.Body["error"]["error_code"], "AUTHENTICATION_FAILED");
  auto slash = send("GET", "/1.3/zone/");
  EXPECT_EQ(slash.Status, 200);
  EXPECT_EQ(slash.ContentType, "application/json; charset=UTF-8");
  EXPECT_TRUE(slash.Body["zones"]["zone"].is_array());
  EXPECT_TRUE(send("GET", "/1.3/plan").Body["plans"]["plan"].is_array());
  EXPECT_TRUE(send("GET", "/1.3/storage/template").Body["storages"]["storage"].is_array());
  // The region list, in spite of the variable's name. It stands for the newer family: a bare
  // array, and a content type without a charset.
  auto buckets = send("GET", "/1.3/object-storage-2/regions");
  EXPECT_EQ(buckets.ContentType, "application/json");
  EXPECT_TRUE(buckets.Body.is_array());
  // An id that is no uuid is reported as invalid. A well-formed one that belongs to no server
  // gives SERVER_NOT_FOUND, as the test of server states shows.
  EXPECT_EQ(send("GET", "/1.3/server/not-a-uuid").Body["error"]["error_code"], "SERVER_INVALID");

  // A network without servers has no "servers" key; with one it has the wrapped list.
  std::string net = createNetwork();
  EXPECT_FALSE(send("GET", "/1.3/network/" + net).Body["network"].contains("servers"));
  auto created = send("POST", "/1.3/server", serverBody(net));
  auto server = created.Body["server"];
  EXPECT_EQ(server["state"], "maintenance");
  // Numbers are strings here. The core count comes from the plan, so "2xCPU-4GB" gives "2".
  // user_data was part of the request but is not repeated in the reply.
  EXPECT_EQ(server["progress"], "0");
  EXPECT_EQ(server["core_number"], "2");
  EXPECT_FALSE(server.contains("user_data"));
  // The top-level list has public and utility addresses only.
  for (const auto& a : server["ip_addresses"]["ip_address"]) EXPECT_NE(a["access"], "private");
  auto withServer = send("GET", "/1.3/network/" + net);
  EXPECT_EQ(withServer.Body["network"]["servers"]["server"][0]["uuid"], server["uuid"]);
}

// Walks one server through its life, counting polls. The exact number of state() calls is the
// point of the test, so adding one, even for debugging, breaks the lines after it.
TEST_F(Sim, ServerStatesChangeOverPolls) {
  // With start_polls 2, two GETs still say "maintenance" and the third says "started". With
  // stop_polls 1, one GET after the stop still says "started" and the next "stopped".
  // soft_stop_polls 0 keeps a soft stop from taking longer than that.
  ASSERT_TRUE(
      sim().updateSettings(Json{{"start_polls", 2}, {"stop_polls", 1}, {"soft_stop_polls", 0}}));
  std::string net = createNetwork();
  std::string uuid = send("POST", "/1.3/server", serverBody(net)).Body["server"]["uuid"];
  // Each call is a GET of the server and so uses up one poll. del and stop below do not.
  auto state = [&] {
    return send("GET", "/1.3/server/" + uuid).Body["server"]["state"].get<std::string>();
  };
  // "storages=1" asks for the server's disks to go with it, which the empty storage list near the
  // end confirms.
  auto del = [&] { return send("DELETE", "/1.3/server/" + uuid + "/?storages=1"); };
  auto stop = [&] {
    return send("POST", "/1.3/server/" + uuid + "/stop", Json{{"stop_server", Json::object()}});
  };

  // Refused, since a server can be stopped only once started. The refusal uses up no poll: the
  // full two "maintenance" answers still follow.
  auto early = stop();
  EXPECT_EQ(early.Status, 409);
  EXPECT_EQ(early.Body["error"]["error_message"], "The operation is not allowed while the server " +
                                                      uuid + " is in state 'maintenance'.");
  EXPECT_EQ(state(), "maintenance");
  EXPECT_EQ(state(), "maintenance");
  EXPECT_EQ(state(), "started");
  // A running server cannot be deleted; it has to be stopped first.
  EXPECT_EQ(del().Body["error"]["error_code"], "SERVER_STATE_ILLEGAL");
  auto stopping = stop();
  EXPECT_EQ(stopping.Status, 200);
  // The stop is accepted, but its reply still shows the old state. Only later GETs bring the
  // change.
  EXPECT_EQ(stopping.Body["server"]["state"], "started");
  EXPECT_EQ(state(), "started");
  EXPECT_EQ(state(), "stopped");
  // Stopping a server that is already stopped is a conflict, not a success without effect.
  EXPECT_EQ(stop().Status, 409);
  auto deleted = del();
  EXPECT_EQ(deleted.Status, 204);
  EXPECT_EQ(deleted.Text, "");
  EXPECT_EQ(send("GET", "/1.3/server/" + uuid).Body["error"]["error_code"], "SERVER_NOT_FOUND");
  EXPECT_TRUE(sim().resources()["storages"].empty());
  // The network can go now because its only server is gone; with one attached the answer would be
  // NETWORK_NOT_EMPTY.
  EXPECT_EQ(send("DELETE", "/1.3/network/" + net).Status, 204);
}

TEST_F(Sim, AddressesAndDeletedBuckets) {
  ASSERT_TRUE(
      sim().updateSettings(Json{{"public_ip_base", "127.0.5.10"}, {"bucket_linger_polls", 2}}));
  EXPECT_FALSE(sim().updateSettings(Json{{"public_ip_base", "192.0.2.1"}}));  // loopback only
  std::string net = createNetwork();
  auto a = send("POST", "/1.3/server", serverBody(net)).Body["server"];
  auto b = send("POST", "/1.3/server", serverBody(net)).Body["server"];
  // The first address of the interface at array position i, where 0 is the public and 1 the
  // private one in serverBody.
  auto addr = [](const Json& s, int i) {
    return s["networking"]["interfaces"]["interface"][i]["ip_addresses"]["ip_address"][0]
            ["address"];
  };
  // Public addresses count up from the base, one for each server: .10, then .11.
  EXPECT_EQ(addr(a, 0), "127.0.5.10");
  EXPECT_EQ(addr(b, 0), "127.0.5.11");
  EXPECT_EQ(addr(a, 1), "10.0.1.2");
  EXPECT_EQ(addr(b, 1), "10.0.1.3");

  auto os = send(
      "POST", "/1.3/object-storage-2",
      Json::parse(
          R"({"name":"q","region":"europe-2","configured_status":"started","networks":[{"family":"IPv4","name":"public","type":"public"}]})"));
  std::string base = "/1.3/object-storage-2/" + os.Body["uuid"].get<std::string>() + "/buckets";
  ASSERT_EQ(send("POST", base, Json{{"name", "data"}}).Status, 201);
  ASSERT_EQ(send("DELETE", base + "/data").Status, 204);
  // With bucket_linger_polls 2 the deleted bucket appears in two listings, marked as deleted, and
  // is missing from the third. Each listing counts, so this GET, the next one and the last have to
  // stay exactly three.
  EXPECT_EQ(
      send("GET", base).Body,
      Json::parse(R"([{"name":"data","deleted":true,"total_objects":0,"total_size_bytes":0}])"));
  EXPECT_EQ(send("GET", base).Body[0]["deleted"], true);
  EXPECT_EQ(send("GET", base).Body, Json::array());
}

// What the default scenario models of the real API beyond the request
// bodies: small default pages, deleted buckets that linger and hold the
// instance back, keys whose later reads show their creation as last use,
// the policy list without "admin", and soft stops slower than hard ones.
TEST_F(Sim, DefaultScenarioBehavesLikeTheRealAPI) {
  auto os = send(
      "POST", "/1.3/object-storage-2",
      Json::parse(
          R"({"name":"q","region":"europe-1","configured_status":"started","networks":[{"family":"IPv4","name":"public","type":"public"}]})"));
  const std::string base = "/1.3/object-storage-2/" + os.Body["uuid"].get<std::string>();
  for (const char* name : {"aaa", "bbb", "ccc"}) {
    ASSERT_EQ(send("POST", base + "/buckets", Json{{"name", name}}).Status, 201);
  }
  // Uses value() so that an entry without a name gives "" and shows up as a wrong list, where
  // indexing a constant object would not be defined.
  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(b.value("name", ""));
    return out;
  };
  // Paging: the default page is short; limit and offset are honoured.
  using V = std::vector<std::string>;
  // Three buckets exist and two come back: a client that reads one page without a limit misses
  // "ccc".
  EXPECT_EQ(names(send("GET", base + "/buckets").Body), (V{"aaa", "bbb"}));
  EXPECT_EQ(names(send("GET", base + "/buckets?limit=100&offset=0").Body),
            (V{"aaa", "bbb", "ccc"}));
  // Offset 2 skips "aaa" and "bbb", and limit 1 then allows just "ccc".
  EXPECT_EQ(names(send("GET", base + "/buckets?limit=1&offset=2").Body), (V{"ccc"}));
  // The line above used limit 100 and was accepted, so 100 is the largest page. Values out of
  // range are refused, not cut down to fit.
  EXPECT_EQ(send("GET", base + "/buckets?limit=101").Status, 400);
  EXPECT_EQ(send("GET", base + "/buckets?offset=-1").Status, 400);
  Json plans = Json::array();
  // Twelve plans are more than one default page of 10. The first page below holds 10, and the
  // request with offset 10 returns the remaining 2.
  for (int i = 0; i < 12; ++i) plans.push_back(Json{{"name", "p" + std::to_string(i)}});
  ASSERT_TRUE(sim().loadScenario(Json{{"lb_plans", plans}}));
  EXPECT_EQ(send("GET", "/1.3/load-balancer/plans").Body.size(), 10u);
  EXPECT_EQ(send("GET", "/1.3/load-balancer/plans?limit=100&offset=10").Body.size(), 2u);
  // Drops the twelve plans and also the first instance with its buckets. The count of 0 object
  // storages further down depends on that, and it is why a second instance is created next.
  sim().reset();

  os = send(
      "POST", "/1.3/object-storage-2",
      Json::parse(
          R"({"name":"q","region":"europe-1","configured_status":"started","networks":[{"family":"IPv4","name":"public","type":"public"}]})"));
  const std::string inst = "/1.3/object-storage-2/" + os.Body["uuid"].get<std::string>();
  // The policy list: system policies only.
  Json policies = send("GET", inst + "/policies").Body;
  ASSERT_TRUE(policies.is_array());
  EXPECT_EQ(names(policies), (V{"ECSS3FullAccess", "ECSS3ReadOnlyAccess", "ECSDenyAll",
                                "IAMFullAccess", "IAMReadOnlyAccess"}));
  // Access keys: zero last use in the creation reply, the creation time after.
  ASSERT_EQ(send("POST", inst + "/users", Json{{"username", "q"}}).Status, 201);
  auto key = send("POST", inst + "/users/q/access-keys", Json::object()).Body;
  EXPECT_EQ(key["last_used_at"], "0001-01-01T00:00:00Z");
  auto read = send("GET", inst + "/users/q/access-keys").Body;
  ASSERT_EQ(read.size(), 1u);
  // Only the creation reply has the zero time. Later reads show the creation time as last use
  // although nobody used the key, so a last use alone does not prove that a key is in service.
  EXPECT_EQ(read[0]["last_used_at"], key["created_at"]);
  EXPECT_EQ(send("GET", inst + "/users").Body[0]["access_keys"][0]["last_used_at"],
            key["created_at"]);

  // A deleted bucket lingers for three listings and holds the instance back.
  ASSERT_EQ(send("POST", inst + "/buckets", Json{{"name", "data"}}).Status, 201);
  ASSERT_EQ(send("DELETE", inst + "/buckets/data").Status, 204);
  // A refused deletion of the instance is not a listing, so it leaves all three lingering listings
  // for the loop below.
  auto refused = send("DELETE", inst);
  EXPECT_EQ(refused.Status, 409);
  EXPECT_EQ(refused.Body["type"],
            "https://developers.upcloud.com/1.3/errors#ERROR_RESOURCE_IN_USE");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("GET", inst + "/buckets").Body.size(), 1u) << i;
  EXPECT_EQ(send("GET", inst + "/buckets").Body, Json::array());
  // Works as soon as the bucket has left the listings. The user and its access key still exist at
  // this point and do not hold the instance back.
  EXPECT_EQ(send("DELETE", inst).Status, 204);
  EXPECT_EQ(sim().counts()["object_storages"], 0);

  // Hard stops are at once; soft ones take a poll longer.
  std::string net = createNetwork();
  // Each type gets a new server, since the one from the round before is already stopped. Under the
  // default settings the first GET after creation shows "started", so the stop is allowed right
  // away.
  for (const char* type : {"hard", "soft"}) {
    SCOPED_TRACE(type);
    std::string uuid = send("POST", "/1.3/server", serverBody(net)).Body["server"]["uuid"];
    ASSERT_EQ(send("GET", "/1.3/server/" + uuid).Body["server"]["state"], "started");
    ASSERT_EQ(send("POST", "/1.3/server/" + uuid + "/stop",
                   Json{{"stop_server", Json{{"stop_type", type}}}})
                  .Status,
              200);
    std::vector<std::string> states;
    for (int i = 0; i < 2; ++i) {
      states.push_back(send("GET", "/1.3/server/" + uuid).Body["server"]["state"]);
    }
    // After a hard stop the first GET already says "stopped". After a soft one the first still
    // says "started" and the second "stopped".
    EXPECT_EQ(states,
              std::string(type) == "hard" ? (V{"stopped", "stopped"}) : (V{"started", "stopped"}));
  }
}

// Labels in each resource's recorded shape (the server's wrapped, the
// others' flat), list filters by label, and updates that replace the list.
TEST_F(Sim, LabelsKeepTheirShapeAndFilterLists) {
  const Json labels = Json::parse(R"([{"key":"registry-deployment","value":"d1"},
    {"key":"registry-client","value":"quillon"}])");
  const std::string net = createNetwork();
  Json body = serverBody(net);
  // A server takes its labels one level deeper, under "label". Storages, networks and object
  // storages take the same list directly under "labels".
  body["server"]["labels"] = Json{{"label", labels}};
  auto made = send("POST", "/1.3/server", body);
  ASSERT_EQ(made.Status, 202) << made.Text;
  const std::string uuid = made.Body["server"]["uuid"];
  EXPECT_EQ(made.Body["server"]["labels"]["label"], labels);
  // The second server has no labels, so a filter that was ignored would return 2 where 1 or 0 is
  // expected.
  EXPECT_EQ(send("POST", "/1.3/server", serverBody(net)).Status, 202);  // unlabelled

  // %3D is an encoded equals sign, which keeps key and value together in one query parameter. A
  // key with a value must match both; a key alone matches whatever its value is.
  struct Filter {
    const char* Query;
    size_t Servers;
  } filters[] = {{"registry-deployment%3Dd1", 1},
                 {"registry-deployment", 1},
                 {"registry-deployment%3Dd2", 0},
                 {"other", 0}};
  for (const auto& f : filters) {
    auto listed = send("GET", std::string("/1.3/server/?label=") + f.Query);
    EXPECT_EQ(listed.Body["servers"]["server"].size(), f.Servers) << f.Query;
  }
  EXPECT_EQ(send("GET", "/1.3/server").Body["servers"]["server"].size(), 2u);

  // An update replaces the whole list; the disks take labels of their own.
  Json one = Json::array({labels[1]});
  EXPECT_EQ(
      send("PUT", "/1.3/server/" + uuid, Json{{"server", {{"labels", {{"label", one}}}}}}).Status,
      202);
  EXPECT_EQ(send("GET", "/1.3/server/" + uuid).Body["server"]["labels"]["label"], one);
  const std::string disk = send("GET", "/1.3/server/" + uuid)
                               .Body["server"]["storage_devices"]["storage_device"][0]["storage"];
  EXPECT_EQ(send("PUT", "/1.3/storage/" + disk, Json{{"storage", {{"labels", labels}}}}).Status,
            202);
  // Read from the simulator's state, not over HTTP. The first server's disk is the first storage;
  // the second server has one as well.
  EXPECT_EQ(sim().resources()["storages"][0]["labels"], labels);
  EXPECT_EQ(send("PUT", "/1.3/network/" + net, Json{{"network", {{"labels", labels}}}}).Status,
            202);
  EXPECT_EQ(send("GET", "/1.3/network/" + net).Body["network"]["labels"], labels);

  auto os =
      send("POST", "/1.3/object-storage-2",
           Json{{"name", "quillon"},
                {"region", "europe-1"},
                {"configured_status", "started"},
                {"networks", Json::parse(R"([{"family":"IPv4","name":"public","type":"public"}])")},
                {"labels", labels}});
  ASSERT_EQ(os.Status, 201) << os.Text;
  EXPECT_EQ(os.Body["labels"], labels);
  const std::string osPath = "/1.3/object-storage-2/" + os.Body["uuid"].get<std::string>();
  // An empty list removes all labels. The GET that follows shows an empty array, so the field
  // itself stays.
  EXPECT_EQ(send("PATCH", osPath, Json{{"labels", Json::array()}}).Status, 200);
  EXPECT_EQ(send("GET", osPath).Body["labels"], Json::array());

  // Keys the API refuses.
  for (const char* key : {"_reserved", "x", "has space"}) {
    // Well formed except for its key, which starts with an underscore, has a single character or
    // contains a space. Both families must refuse it, each with its own method.
    Json bad = Json::array({Json{{"key", key}, {"value", "v"}}});
    EXPECT_EQ(send("PATCH", osPath, Json{{"labels", bad}}).Status, 400) << key;
    EXPECT_EQ(send("PUT", "/1.3/network/" + net, Json{{"network", {{"labels", bad}}}}).Status, 400)
        << key;
  }
}

TEST_F(Sim, ControlPath) {
  // Control requests carry no Authorization line, only an unrelated header, so their success also
  // shows that the control path needs no API credentials.
  auto ctl = [&](const std::string& method, const std::string& path,
                 const std::optional<Json>& body = std::nullopt) {
    return send(method, path, body, "X-Control: 1");
  };
  // The log: path as sent (prefix and trailing slash), raw query, parsed body.
  send("GET", "/1.3/server/?label=a%3Db");
  // Refused with 400 because the network is empty, yet logged like a successful request.
  send("POST", "/1.3/network/", Json{{"network", Json::object()}});
  send("POST", "/1.3/network/", Json("not json"));
  // Made before the log is read to show that control requests are not logged: the count below
  // stays at 3.
  ctl("GET", "/__sim/resources");
  auto log = ctl("GET", "/__sim/requests").Body;
  ASSERT_EQ(log.size(), 3u) << log.dump();
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/1.3/server/");
  EXPECT_EQ(log[0]["query"], "label=a%3Db");
  EXPECT_EQ(log[0]["body"], nullptr);
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_EQ(log[1]["body"], (Json{{"network", Json::object()}}));
  EXPECT_EQ(log[1]["status"], 400);
  // A body that does not parse is logged as null, with its raw text in "body_text". A request
  // without a body has null in "body" too, as in the first entry.
  EXPECT_EQ(log[2]["body"], nullptr);
  EXPECT_EQ(log[2]["body_text"], "not json");

  // Faults: the N-th request, and a method + path pattern a number of times.
  ASSERT_EQ(
      ctl("POST", "/__sim/faults",
          Json::array(
              {Json{{"nth", 5}, {"status", 503}},
               Json{{"method", "GET"}, {"path", "/1.3/plan"}, {"status", 500}, {"times", 2}}}))
          .Status,
      200);
  // Three API requests came before, and control requests do not count, so this is number 4. The
  // pattern fault answers here and again at request 6, which uses up its two times; request 7
  // therefore gets 200.
  EXPECT_EQ(send("GET", "/1.3/plan").Status, 500);  // request 4
  EXPECT_EQ(send("GET", "/1.3/zone").Status, 503);  // request 5
  EXPECT_EQ(send("GET", "/1.3/plan").Status, 500);
  EXPECT_EQ(send("GET", "/1.3/plan").Status, 200);
  EXPECT_EQ(ctl("POST", "/__sim/faults", Json{{"status", 500}}).Status, 400);  // matches nothing

  // A scenario replaces only the parts it names.
  ASSERT_EQ(
      ctl("POST", "/__sim/scenario",
          Json{{"zones",
                Json::array({Json{{"id", "zz-one1"}, {"description", "One"}, {"public", "yes"}}})},
               {"settings", Json{{"start_polls", 3}}}})
          .Status,
      200);
  EXPECT_EQ(send("GET", "/1.3/zone").Body["zones"]["zone"].size(), 1u);
  EXPECT_GT(send("GET", "/1.3/plan").Body["plans"]["plan"].size(), 3u);
  // A scenario may bring settings along, and they take effect with it.
  EXPECT_EQ(ctl("GET", "/__sim/settings").Body["start_polls"], 3);
  EXPECT_EQ(ctl("POST", "/__sim/settings", Json{{"start_polls", -1}}).Status, 400);
  EXPECT_EQ(ctl("GET", "/__sim/requests").Body.size(), 2u);  // the scenario cleared the log

  ASSERT_EQ(ctl("POST", "/__sim/reset").Status, 200);
  // Reset brings the default catalogue back: 14 zones where the scenario had left one.
  EXPECT_EQ(send("GET", "/1.3/zone").Body["zones"]["zone"].size(), 14u);
  // Clearing answers with the log as it is afterwards. The zone request just above had been
  // logged, so the empty array is the work of this call.
  EXPECT_EQ(ctl("DELETE", "/__sim/requests").Body, Json::array());
}

// What each fault effect does to the exchange and to the state: a network
// creation hit by the fault, seen on the wire, in the counts and in the log.
TEST_F(Sim, FaultEffects) {
  struct Case {
    const char* Name;
    Json Fault;
    int Status;  // 0: the connection closed without a byte of reply
    std::vector<std::pair<std::string, std::string>> Headers;
    size_t Networks;  // networks afterwards: was the request handled?
    Json Log;         // fields of the request's log entry
  };
  // A fault either lets the request be handled or stops it first, and Networks tells which. Only
  // lose_reply and a fault with nothing but headers leave a network behind. retry_after alone
  // implies status 429. The signal case waits 20 ms for a pid file that never appears, then
  // answers 500.
  const std::vector<Case> cases = {
      {"reply lost after handling",
       {{"method", "POST"}, {"path", "/1.3/network"}, {"action", "lose_reply"}},
       0,
       {},
       1,
       {{"status", 0}, {"handled_status", 201}, {"fault", "lose_reply"}}},
      {"connection dropped before handling",
       {{"nth", 1}, {"action", "drop"}},
       0,
       {},
       0,
       {{"status", 0}, {"fault", "drop"}}},
      {"429 with Retry-After",
       {{"nth", 1}, {"retry_after", 7}},
       429,
       {{"Retry-After", "7"}},
       0,
       {{"status", 429}, {"fault", "status"}}},
      {"status with headers of its own",
       {{"nth", 1},
        {"status", 503},
        {"headers", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}, {"X-Trace", "t1"}}}},
       503,
       {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}, {"X-Trace", "t1"}},
       0,
       {{"status", 503}}},
      {"headers on a handled reply",
       {{"nth", 1}, {"headers", {{"X-Trace", "t2"}}}},
       201,
       {{"X-Trace", "t2"}},
       1,
       {{"status", 201}, {"fault", "headers"}}},
      {"signal to a process whose id never appears",
       {{"nth", 1},
        {"action", "signal"},
        {"signal", 9},
        {"pid_file", "/nonexistent/upcloud-sim.pid"},
        {"wait_ms", 20}},
       500,
       {},
       0,
       {{"status", 500}, {"fault", "signal"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Puts the request count back to zero so that "nth": 1 hits the next request, and removes the
    // network and log entry of the case before.
    sim().reset();
    ASSERT_TRUE(sim().addFault(c.Fault));
    // The path ends in a slash while the fault's path in the first case does not. The fault still
    // matches.
    Wire w(sim().baseURL(), "POST", "/1.3/network/", kNetworkBody);
    // Reading until the connection closes lets the exchange finish before the counts and the log
    // are looked at.
    std::string reply = w.all();
    EXPECT_EQ(statusOf(reply), c.Status) << reply;
    if (c.Status == 0) {
      EXPECT_EQ(reply, "");
    }
    for (const auto& [k, v] : c.Headers) EXPECT_EQ(headerOf(reply, k), v) << reply;
    EXPECT_EQ(sim().counts()["networks"], c.Networks);
    Json log = sim().requests();
    ASSERT_EQ(log.size(), 1u);
    // Compares only the fields the case names, so an entry may hold others. A missing field reads
    // as null and fails the comparison.
    for (const auto& [k, v] : c.Log.items()) EXPECT_EQ(log[0][k], v) << k;
  }
  if (::testing::Test::HasFailure()) return;
  // A 429 without a body of its own has the family's error body.
  sim().reset();
  ASSERT_TRUE(sim().addFault(Json{{"nth", 1}, {"retry_after", 1}}));
  // This path belongs to the newer services, so the made-up 429 has their problem document and not
  // the older "error" object.
  auto limited = send("GET", "/1.3/load-balancer");
  EXPECT_EQ(limited.Status, 429);
  EXPECT_EQ(limited.ContentType, "application/problem+json");
}

TEST_F(Sim, FaultsThatCannotWorkAreRefused) {
  // addFault must refuse each of these. The simulator runs inside this process, so its own pid is
  // one it must not signal; with pid -1, kill would reach every process it has permission to
  // signal.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"unknown action", {{"nth", 1}, {"action", "explode"}}},
      {"signal without a process", {{"nth", 1}, {"action", "signal"}, {"signal", 9}}},
      {"signal to every process", {{"nth", 1}, {"action", "signal"}, {"signal", 9}, {"pid", -1}}},
      {"signal to init", {{"nth", 1}, {"action", "signal"}, {"signal", 9}, {"pid", 1}}},
      {"signal to the simulator",
       {{"nth", 1}, {"action", "signal"}, {"signal", 9}, {"pid", static_cast<int>(::getpid())}}},
      {"signal number 0", {{"nth", 1}, {"action", "signal"}, {"signal", 0}, {"pid", 4242}}},
      {"negative retry_after", {{"nth", 1}, {"retry_after", -1}}},
      {"header value not a string", {{"nth", 1}, {"status", 500}, {"headers", {{"X-A", 1}}}}},
      {"negative delay after", {{"nth", 1}, {"delay_after_ms", -5}}},
  };
  for (const auto& [name, fault] : cases) {
    // No request is sent in this test, so even a fault accepted by mistake does not fire here, and
    // the next SetUp removes it.
    EXPECT_FALSE(sim().addFault(fault)) << name;
  }
}

// The action has happened while its reply is still on the way.
TEST_F(Sim, DelayAfterHandlingKeepsTheReplyBack) {
  ASSERT_TRUE(sim().addFault(Json{{"nth", 1}, {"delay_after_ms", 2000}}));
  // Returns once the request is sent, which leaves the test free to watch the count while the
  // reply is held back.
  Wire w(sim().baseURL(), "POST", "/1.3/network/", kNetworkBody);
  // Ends as soon as the network exists, after at most 2000 rounds of at least a millisecond each.
  for (int i = 0; i < 2000 && sim().counts()["networks"] == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(sim().counts()["networks"], 1);
  // The network is there but not one byte of reply. This check has to run within the two seconds
  // of the fault's delay.
  EXPECT_FALSE(w.ready());
  // all() waits up to ten seconds for the next bytes, well above the delay, so the late reply is
  // still read in full.
  EXPECT_EQ(statusOf(w.all()), 201);
}

// A client process killed as its request arrives: the request is not handled.
TEST_F(Sim, SignalHitsTheClientAsItsRequestArrives) {
  // The process id in the name keeps test runs that go on side by side from using each other's pid
  // file.
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("sim-signal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string pidFile = (dir / "tool.pid").string();
  // A file left by an earlier run would name some other process, which the simulator would then
  // signal.
  std::filesystem::remove(pidFile);
  ASSERT_TRUE(sim().addFault(Json{{"method", "POST"},
                                  {"path", "/1.3/network"},
                                  {"action", "signal"},
                                  {"signal", SIGKILL},
                                  {"pid_file", pidFile}}));
  // A harmless process plays the client to be killed; the request itself comes from the Wire
  // below. argv points into these strings, so args has to stay alive and unchanged until the spawn
  // is done.
  std::vector<std::string> args = {"sleep", "30"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The argument list of posix_spawnp must end with a null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv.data(), environ), 0);

  // The request arrives first; the simulator waits for the pid to appear.
  Wire w(sim().baseURL(), "POST", "/1.3/network/", kNetworkBody);
  // Written under another name first and then renamed, which happens in one step, so the simulator
  // never reads half a number. The temporary stream is closed at the end of this statement, before
  // the rename.
  std::ofstream(pidFile + ".tmp") << pid << "\n";
  std::filesystem::rename(pidFile + ".tmp", pidFile);
  EXPECT_EQ(w.all(), "");
  int status = 0;
  // Collects the child, which would otherwise remain as a zombie. The kill is what makes this
  // return early; without it the call would wait for the 30 seconds of sleep.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Tells an end by this very signal from a normal exit, which sleep would also reach in time.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(sim().counts()["networks"], 0);
  Json log = sim().requests();
  ASSERT_EQ(log.size(), 1u);
  // Status 0 in the log stands for a connection closed without a reply, as with the dropped and
  // lost replies in the table of fault effects.
  EXPECT_EQ(log[0]["status"], 0);
  EXPECT_EQ(log[0]["signal"], SIGKILL);
  std::filesystem::remove_all(dir);
}

// Every API request waits delay_ms before it is handled; control requests do not.
TEST_F(Sim, GlobalDelayHoldsEveryRequest) {
  ASSERT_TRUE(sim().updateSettings(Json{{"delay_ms", 150}}));
  EXPECT_EQ(sim().settings()["delay_ms"], 150);
  // One path from each family, so that the delay is seen to apply to both.
  for (const char* path : {"/1.3/zone", "/1.3/load-balancer/plans"}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send("GET", path).Status, 200);
    // Only a lower bound is checked, because a loaded machine can make a request slower but never
    // quicker than the delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms) << path;
  }
  EXPECT_FALSE(sim().updateSettings(Json{{"delay_ms", -1}}));
}

// Several connections are served at once, each request's delay its own; the
// log keeps the order the requests arrived in (their nth), also for one
// that is done after requests that came later.
TEST_F(Sim, ServesRequestsSideBySideAndLogsThemInArrivalOrder) {
  // Each call has a client of its own, so the threads below share none. Returns 0 when the
  // exchange fails; a thread only stores the number and the main thread does the checking.
  auto get = [&](const std::string& path) {
    http::Client own;
    http::Request req{"GET", sim().baseURL() + path, {"Authorization: Bearer test-token"}, {}};
    req.Timeout = 30s;
    auto res = own.perform(req);
    return res ? res->Status : 0L;
  };
  // Asks every millisecond for up to 20 seconds and returns the condition's final value. It ends
  // as soon as the condition holds, so the long limit costs time only when something is wrong.
  auto until = [&](const std::function<bool()>& done) {
    for (auto give = std::chrono::steady_clock::now() + 20s;
         !done() && std::chrono::steady_clock::now() < give;) {
      std::this_thread::sleep_for(1ms);
    }
    return done();
  };

  // Six at once, each held a second: all six arrive before any is done.
  ASSERT_TRUE(sim().updateSettings(Json{{"delay_ms", 1000}}));
  constexpr int kAtOnce = 6;
  // Sized in advance, so each thread writes its own element and the vector never moves while they
  // run.
  std::vector<long> statuses(kAtOnce);
  std::vector<std::thread> clients;
  for (int i = 0; i < kAtOnce; ++i) {
    // i is copied into the lambda, because the loop changes it while the threads are starting. The
    // other names are references and outlive the threads, which are joined below.
    clients.emplace_back([&, i] { statuses[i] = get(i % 2 == 0 ? "/1.3/zone" : "/1.3/plan"); });
  }
  EXPECT_TRUE(until([&] { return sim().arrivals() == kAtOnce; }));
  // arrivals counts a request when it comes in, requests lists it only when it is done. Six
  // arrivals with an empty log therefore mean that all six were held at the same time.
  EXPECT_EQ(sim().requests().size(), 0u) << "one was done before the last arrived";
  // The statuses may be read only after the join; before it the threads could still be writing
  // them.
  for (auto& t : clients) t.join();
  for (long st : statuses) EXPECT_EQ(st, 200);
  Json log = sim().requests();
  ASSERT_EQ(log.size(), static_cast<size_t>(kAtOnce)) << log.dump();
  for (int i = 0; i < kAtOnce; ++i) EXPECT_EQ(log[i]["nth"], i + 1) << log.dump();

  // A slow first request, a quick second one: the second is done first, the
  // log still lists the first first.
  sim().reset();
  ASSERT_TRUE(sim().addFault(Json{{"path", "/1.3/zone"}, {"delay_ms", 1500}}));
  long slowStatus = 0;
  std::thread slow([&] { slowStatus = get("/1.3/zone"); });
  // Makes sure that the slow request has number 1 before the quick one is sent. Without this wait
  // the two could arrive in either order.
  EXPECT_TRUE(until([&] { return sim().arrivals() == 1; }));
  EXPECT_EQ(get("/1.3/plan"), 200);
  log = sim().requests();
  // Only the quick request is done, so it stands alone in the log, yet its nth is already 2.
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["path"], "/1.3/plan");
  EXPECT_EQ(log[0]["nth"], 2);
  slow.join();
  EXPECT_EQ(slowStatus, 200);
  log = sim().requests();
  // Once the slow request is done it goes in front of the quick one, by its number and not by when
  // it finished.
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["path"], "/1.3/zone");
  EXPECT_EQ(log[0]["nth"], 1);
  EXPECT_EQ(log[0]["fault"], "delay");
  EXPECT_EQ(log[1]["path"], "/1.3/plan");
}

// Each new server counts its own polls; listings do not count.
TEST_F(Sim, EveryNewServerNeedsItsOwnStartPolls) {
  ASSERT_TRUE(sim().updateSettings(Json{{"start_polls", 2}}));
  std::string net = createNetwork();
  auto create = [&] {
    return send("POST", "/1.3/server", serverBody(net)).Body["server"]["uuid"].get<std::string>();
  };
  auto state = [&](const std::string& uuid) {
    return send("GET", "/1.3/server/" + uuid).Body["server"]["state"].get<std::string>();
  };
  std::string a = create();
  EXPECT_EQ(state(a), "maintenance");
  // Created between two polls of the first server, which must neither restart nor shorten that
  // server's count: it still gives one more "maintenance" and then "started".
  std::string b = create();
  EXPECT_EQ(state(a), "maintenance");
  EXPECT_EQ(state(a), "started");
  for (int i = 0; i < 3; ++i) {
    // Entry 1 is the second server. Three listings would be more than its start_polls of 2 if they
    // counted, and yet both "maintenance" answers are still to come below.
    EXPECT_EQ(send("GET", "/1.3/server").Body["servers"]["server"][1]["state"], "maintenance");
  }
  EXPECT_EQ(state(b), "maintenance");
  EXPECT_EQ(state(b), "maintenance");
  EXPECT_EQ(state(b), "started");
}

// start_after_ms starts a new server by time: however often it is polled
// before, it answers "maintenance"; the first GET after it, "started".
TEST_F(Sim, StartAfterMsStartsByTimeWhateverThePolls) {
  // start_polls 1 would let the second GET say "started". The loop polls many more times than
  // that, so the time setting has to be the one that decides.
  ASSERT_TRUE(sim().updateSettings(Json{{"start_polls", 1}, {"start_after_ms", 300}}));
  EXPECT_EQ(sim().settings()["start_after_ms"], 300);
  std::string net = createNetwork();
  // Taken before the creation, so the server is never older than the time measured from here. Up
  // to 250 ms it is surely below its 300 ms.
  auto start = std::chrono::steady_clock::now();
  std::string uuid =
      send("POST", "/1.3/server", serverBody(net)).Body["server"]["uuid"].get<std::string>();
  auto state = [&] {
    return send("GET", "/1.3/server/" + uuid).Body["server"]["state"].get<std::string>();
  };
  // Stops 50 ms short of the limit, so that a GET begun at the last moment is normally answered
  // before the server is due.
  while (std::chrono::steady_clock::now() - start < 250ms) {
    EXPECT_EQ(state(), "maintenance");
    std::this_thread::sleep_for(20ms);
  }
  // At least 350 ms have now passed since the clock was read, which leaves 50 ms for the creation
  // request itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state(), "started");
  EXPECT_FALSE(sim().updateSettings(Json{{"start_after_ms", -1}}));
}

// The recorded catalogue (with the unconfirmed "essentials" plan), the
// legacy values a scenario can add on top of it, and what each answers.
TEST_F(Sim, CatalogueFollowsTheRecordedApi) {
  // Takes lists of plain strings as well as lists of objects with a "name", since both are
  // compared here.
  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
      out.push_back(e.is_string() ? e.get<std::string>() : e["name"].get<std::string>());
    return out;
  };
  // The argument says whether the legacy values are included. Called without one, as further down,
  // the function gives the same as with false.
  const Json recorded = defaultScenario(false);
  using V = std::vector<std::string>;
  EXPECT_EQ(names(recorded["regions"]), (V{"europe-1", "europe-2", "europe-3", "apac-1", "us-1"}));
  V primaries;
  for (const auto& r : recorded["regions"]) primaries.push_back(r["primary_zone"]);
  EXPECT_EQ(primaries, (V{"fi-hel2", "de-fra1", "se-sto1", "sg-sin1", "us-chi1"}));
  for (const auto& r : recorded["regions"]) {
    // Looks for the quoted id in the dumped text, which works whatever form the zone entries have.
    // The quotes prevent a match on part of a longer id.
    EXPECT_NE(r["zones"].dump().find("\"" + r["primary_zone"].get<std::string>() + "\""),
              std::string::npos);
  }
  EXPECT_EQ(names(recorded["lb_plans"]), (V{"development", "production-small", "essentials"}));
  EXPECT_EQ(names(recorded["policies"]), (V{"ECSS3FullAccess", "ECSS3ReadOnlyAccess", "ECSDenyAll",
                                            "IAMFullAccess", "IAMReadOnlyAccess"}));
  // A fresh simulator serves exactly that catalogue.
  EXPECT_EQ(defaultScenario(), recorded);
  EXPECT_EQ(names(send("GET", "/1.3/object-storage-2/regions", std::nullopt).Body),
            names(recorded["regions"]));
  EXPECT_EQ(names(send("GET", "/1.3/load-balancer/plans", std::nullopt).Body),
            names(recorded["lb_plans"]));

  // The scenario file offers the recorded values and the legacy ones.
  std::ifstream in(scenarioPath("legacy-values.json"));
  Json file = Json::parse(in);
  const Json legacy = defaultScenario(true);
  // Only these three parts are compared. It ties the scenario file to the values in the code, so a
  // change to one of them needs the same change in the other.
  for (const char* key : {"regions", "lb_plans", "policies"}) EXPECT_EQ(file[key], legacy[key]);

  struct Case {
    const char* Name;
    std::string Path;  // OS: the instance's users/u/policies
    Json Body;
    // Strict and WithLegacy differ only for the three legacy regions and the "admin" policy. The
    // unknown plan is refused both times, so the legacy scenario does not simply accept
    // everything.
    int Strict;  // status with only the recorded values
    int WithLegacy;
  };
  auto osBody = [](const char* region) {
    return Json{{"name", "q"},
                {"region", region},
                {"configured_status", "started"},
                {"networks",
                 Json::array({Json{{"family", "IPv4"}, {"name", "public"}, {"type", "public"}}})}};
  };
  auto lbBody = [](const char* plan) {
    return Json{{"name", "lb"},
                {"plan", plan},
                {"zone", "fi-hel2"},
                {"configured_status", "started"},
                {"frontends", Json::array()},
                {"backends", Json::array()}};
  };
  const std::vector<Case> cases = {
      {"recorded region", "/1.3/object-storage-2", osBody("europe-3"), 201, 201},
      {"us-east-1", "/1.3/object-storage-2", osBody("us-east-1"), 400, 201},
      {"australia-1", "/1.3/object-storage-2", osBody("australia-1"), 400, 201},
      {"singapore-1", "/1.3/object-storage-2", osBody("singapore-1"), 400, 201},
      {"system policy", "POLICY", Json{{"name", "ECSS3FullAccess"}}, 204, 204},
      {"admin policy", "POLICY", Json{{"name", "admin"}}, 404, 204},
      {"recorded plan", "/1.3/load-balancer", lbBody("development"), 201, 201},
      {"essentials plan", "/1.3/load-balancer", lbBody("essentials"), 201, 201},
      {"unknown plan", "/1.3/load-balancer", lbBody("premium"), 400, 400},
  };
  for (bool withLegacy : {false, true}) {
    if (withLegacy) {
      ASSERT_TRUE(sim().loadScenarioFile(scenarioPath("legacy-values.json")));
    } else {
      // Loads the recorded values explicitly, so that both rounds go through a scenario load and
      // differ only in what it contains.
      ASSERT_TRUE(sim().loadScenario(Json{{"regions", recorded["regions"]},
                                          {"lb_plans", recorded["lb_plans"]},
                                          {"policies", recorded["policies"]}}));
    }
    // Each round makes its own instance and user, in a region that both catalogues have, for the
    // policy cases to refer to.
    auto os = send("POST", "/1.3/object-storage-2", osBody("europe-1"));
    std::string users = "/1.3/object-storage-2/" + os.Body["uuid"].get<std::string>() + "/users";
    ASSERT_EQ(send("POST", users, Json{{"username", "u"}}).Status, 201);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (withLegacy ? " with legacy values" : " strict"));
      // "POLICY" stands for the policies path of this round's user, which cannot be in the table
      // because the instance's uuid is known only here.
      auto r = send("POST", c.Path == "POLICY" ? users + "/u/policies" : c.Path, c.Body);
      EXPECT_EQ(r.Status, withLegacy ? c.WithLegacy : c.Strict) << r.Text;
      if (r.Status == 404) {
        EXPECT_EQ(r.Body["title"], "Policy not found.");
      }
      if (r.Status == 400) {
        // The table does not say which field is at fault. The 400 cases are about a region or a
        // plan, so either name is accepted.
        EXPECT_TRUE(r.Body["invalid_params"][0]["name"] == "region" ||
                    r.Body["invalid_params"][0]["name"] == "plan")
            << r.Text;
      }
    }
  }
}

// Builds the whole set through the API in the order its references demand: the bundle before the
// load balancer that names it, the user before its policy and key. The network must be in fi-hel2.
// Nothing is polled, so the server is still waiting for its first GET when this returns.
Deployment Sim::deploy(const std::string& net) {
  Deployment d;
  d.Network = net;
  d.Server = send("POST", "/1.3/server", serverBody(net)).Body["server"]["uuid"];
  d.Bundle = send("POST", "/1.3/load-balancer/certificate-bundles",
                  Json::parse(R"({"type":"dynamic","name":"demo-tls","key_type":"ecdsa",
                                  "hostnames":["demo.example.net"]})"))
                 .Body["uuid"];
  Json lb = Json::parse(R"({"name":"demo-lb","plan":"development","zone":"fi-hel2",
    "configured_status":"started",
    "networks":[{"name":"public","type":"public","family":"IPv4"},
                {"name":"private","type":"private","family":"IPv4","uuid":"NET"}],
    "frontends":[{"name":"https","mode":"http","port":443,"default_backend":"app",
                  "networks":[{"name":"public"}],
                  "tls_configs":[{"name":"main","certificate_bundle_uuid":"BUNDLE"}]}],
    "backends":[{"name":"app","members":[]}],"resolvers":[]})");
  // Puts real uuids in place of the placeholders. Position 1 is the private network; the first TLS
  // configuration of the only frontend refers to the bundle.
  lb["networks"][1]["uuid"] = net;
  lb["frontends"][0]["tls_configs"][0]["certificate_bundle_uuid"] = d.Bundle;
  d.LB = send("POST", "/1.3/load-balancer", lb).Body["uuid"];
  d.OS = send("POST", "/1.3/object-storage-2",
              Json::parse(R"({"name":"demo-objects","region":"europe-1",
                "configured_status":"started",
                "networks":[{"family":"IPv4","name":"public","type":"public"}]})"))
             .Body["uuid"];
  const std::string os = "/1.3/object-storage-2/" + d.OS;
  EXPECT_EQ(send("POST", os + "/users", Json{{"username", "app"}}).Status, 201);
  EXPECT_EQ(send("POST", os + "/users/app/policies", Json{{"name", "ECSS3FullAccess"}}).Status,
            204);
  // Keeps only the id of the key, which is what the lists and the deletion path use.
  d.Key = send("POST", os + "/users/app/access-keys", Json::object()).Body["access_key_id"];
  EXPECT_EQ(send("POST", os + "/buckets", Json{{"name", "data"}}).Status, 201);
  return d;
}

// The lists a tool looks its resources up in by name before creating them.
TEST_F(Sim, ListsForAdoptionByName) {
  // Created before the deployment's own network, so it comes first in the unfiltered list, where
  // the table expects its uuid in front.
  std::string otherZone = createNetwork("de-fra1");
  Deployment d = deploy(createNetwork());
  const std::string os = "/1.3/object-storage-2/" + d.OS;
  struct Case {
    std::string Path;
    std::vector<std::string> Wrap;  // keys down to the list
    size_t Size;
    Json Fields;  // of the first entry
  };
  // The zone filter is tried with and without a slash before the query. A zone that does not exist
  // gives an empty list and not an error.
  const std::vector<Case> cases = {
      {"/1.3/server",
       {"servers", "server"},
       1,
       {{"uuid", d.Server}, {"title", "demo-app"}, {"hostname", "demo-app"}, {"zone", "fi-hel2"}}},
      {"/1.3/network", {"networks", "network"}, 2, {{"uuid", otherZone}, {"name", "n"}}},
      {"/1.3/network/?zone=fi-hel2",
       {"networks", "network"},
       1,
       {{"uuid", d.Network}, {"zone", "fi-hel2"}}},
      {"/1.3/network?zone=de-fra1", {"networks", "network"}, 1, {{"uuid", otherZone}}},
      {"/1.3/network?zone=xx-none1", {"networks", "network"}, 0, nullptr},
      {"/1.3/load-balancer", {}, 1, {{"uuid", d.LB}, {"name", "demo-lb"}}},
      {"/1.3/load-balancer/certificate-bundles", {}, 1, {{"uuid", d.Bundle}, {"name", "demo-tls"}}},
      {"/1.3/object-storage-2",
       {},
       1,
       {{"uuid", d.OS}, {"name", "demo-objects"}, {"region", "europe-1"}}},
      {os + "/users", {}, 1, {{"username", "app"}}},
      {os + "/buckets", {}, 1, {{"name", "data"}, {"total_objects", 0}, {"total_size_bytes", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto r = send("GET", c.Path);
    ASSERT_EQ(r.Status, 200) << r.Text;
    Json list = r.Body;
    // The older lists sit two levels deep, the newer ones at the top, where Wrap is empty. The
    // child is copied before it replaces list, so stepping down into the same variable works.
    for (const auto& k : c.Wrap) list = list[k];
    ASSERT_TRUE(list.is_array()) << r.Text;
    ASSERT_EQ(list.size(), c.Size) << r.Text;
    // An empty list has no first entry to compare, and such a case has null for its fields.
    if (c.Size == 0) continue;
    for (const auto& [k, v] : c.Fields.items()) EXPECT_EQ(list[0][k], v) << k;
  }
  // A user alone, its keys without their secrets.
  auto user = send("GET", os + "/users/app");
  EXPECT_EQ(user.Body["access_keys"][0]["access_key_id"], d.Key);
  EXPECT_FALSE(user.Body["access_keys"][0].contains("secret_access_key"));
}

// A teardown in the order the API allows, with the refusals on the way.
TEST_F(Sim, TeardownRefusalsAndRemovals) {
  // One GET of the deleted load balancer still finds it and the next gives 404, which the table
  // below counts on.
  ASSERT_TRUE(sim().updateSettings(Json{{"lb_delete_polls", 1}}));
  Deployment d = deploy(createNetwork());
  const std::string os = "/1.3/object-storage-2/" + d.OS;
  const std::string bundle = "/1.3/load-balancer/certificate-bundles/" + d.Bundle;
  const std::string lb = "/1.3/load-balancer/" + d.LB;
  const std::string net = "/1.3/network/" + d.Network;
  // Compares the whole object, so a kind that is missing or added fails here as well as a wrong
  // number.
  EXPECT_EQ(sim().counts(), (Json{{"servers", 1},
                                  {"storages", 1},
                                  {"networks", 1},
                                  {"load_balancers", 1},
                                  {"load_balancers_deleting", 0},
                                  {"certificate_bundles", 1},
                                  {"object_storages", 1},
                                  {"users", 1},
                                  {"access_keys", 1},
                                  {"buckets", 1}}));
  EXPECT_EQ(send("GET", "/__sim/counts", std::nullopt, "X-Control: 1").Body, sim().counts());

  struct Step {
    const char* Name;
    std::string Method, Path;
    int Status;
    std::string ProblemOrCode;  // type suffix or legacy error code, if any
  };
  // One sequence and not independent cases: the GET steps move states on and cannot be left out.
  // The first GET of the server turns "maintenance" into "started", without which the stop would
  // be refused, and the second turns it into "stopped". The refused deletions between the two GETs
  // of the load balancer use up no poll, and three bucket listings release the instance.
  const std::vector<Step> steps = {
      {"bundle in use", "DELETE", bundle, 409, "RESOURCE_IN_USE"},
      {"network with a server and a load balancer", "DELETE", net, 409, "NETWORK_NOT_EMPTY"},
      {"server started", "GET", "/1.3/server/" + d.Server, 200, ""},
      {"stop the server", "POST", "/1.3/server/" + d.Server + "/stop", 200, ""},
      {"server stopped", "GET", "/1.3/server/" + d.Server, 200, ""},
      {"delete the server", "DELETE", "/1.3/server/" + d.Server + "/?storages=1", 204, ""},
      {"delete the load balancer", "DELETE", lb, 204, ""},
      {"load balancer lingering", "GET", lb, 200, ""},
      {"bundle of a lingering load balancer", "DELETE", bundle, 409, "RESOURCE_IN_USE"},
      {"network of a lingering load balancer", "DELETE", net, 409, "NETWORK_NOT_EMPTY"},
      {"load balancer gone", "GET", lb, 404, "RESOURCE_NOT_FOUND"},
      {"bundle no longer in use", "DELETE", bundle, 204, ""},
      {"network empty", "DELETE", net, 204, ""},
      {"unknown access key", "DELETE", os + "/users/app/access-keys/AKIA0000000000000000", 404,
       "RESOURCE_NOT_FOUND"},
      {"access key", "DELETE", os + "/users/app/access-keys/" + d.Key, 204, ""},
      {"policy detached", "DELETE", os + "/users/app/policies/ECSS3FullAccess", 204, ""},
      {"policy not attached", "DELETE", os + "/users/app/policies/ECSS3FullAccess", 404,
       "RESOURCE_NOT_FOUND"},
      {"user", "DELETE", os + "/users/app", 204, ""},
      {"user gone", "GET", os + "/users/app", 404, "RESOURCE_NOT_FOUND"},
      {"bucket", "DELETE", os + "/buckets/data", 204, ""},
      {"instance held back by the deleted bucket", "DELETE", os, 409, "RESOURCE_IN_USE"},
      {"deleted bucket listed", "GET", os + "/buckets", 200, ""},
      {"deleted bucket listed again", "GET", os + "/buckets", 200, ""},
      {"deleted bucket listed a last time", "GET", os + "/buckets", 200, ""},
      {"instance", "DELETE", os, 204, ""},
      {"instance gone", "GET", os, 404, "RESOURCE_NOT_FOUND"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.Name);
    // The only POST among the steps is the stop, so each POST gets the stop body. A hard stop is
    // done by the next GET, where a soft one would need another.
    auto r = send(st.Method, st.Path,
                  st.Method == "POST"
                      ? std::optional<Json>(Json{{"stop_server", Json{{"stop_type", "hard"}}}})
                      : std::nullopt);
    EXPECT_EQ(r.Status, st.Status) << r.Text;
    if (st.ProblemOrCode.empty()) continue;
    // The two families report errors differently, and the content type tells which it is. The same
    // column of the table thus serves as the end of a problem type or as an error code.
    if (r.ContentType == "application/problem+json") {
      EXPECT_EQ(r.Body["type"],
                "https://developers.upcloud.com/1.3/errors#ERROR_" + st.ProblemOrCode);
    } else {
      EXPECT_EQ(r.Body["error"]["error_code"], st.ProblemOrCode) << r.Text;
    }
  }
  // items() only refers to its object, so the counts are kept in a variable for the length of the
  // loop. Storages are at 0 too, because the disk went with the server.
  const Json left = sim().counts();
  for (const auto& [kind, n] : left.items()) EXPECT_EQ(n, 0) << kind;
}

// lb_delete_polls -1: a deleted load balancer never goes away.
TEST_F(Sim, DeletedLoadBalancerCanLingerForever) {
  ASSERT_TRUE(sim().updateSettings(Json{{"lb_delete_polls", -1}}));
  // -1 is the lowest value accepted and has its special meaning; anything below it is refused.
  EXPECT_FALSE(sim().updateSettings(Json{{"lb_delete_polls", -2}}));
  auto created = send("POST", "/1.3/load-balancer",
                      Json::parse(R"({"name":"lb","plan":"development","zone":"fi-hel2",
                        "configured_status":"started","frontends":[],"backends":[]})"));
  const std::string lb = "/1.3/load-balancer/" + created.Body["uuid"].get<std::string>();
  ASSERT_EQ(send("DELETE", lb).Status, 204);
  // Twenty polls stand in for "forever". The state also has to stay at the first deletion state
  // and not move on to the later ones.
  for (int i = 0; i < 20; ++i) {
    auto r = send("GET", lb);
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body["operational_state"], "delete-server");
  }
  EXPECT_EQ(sim().counts()["load_balancers_deleting"], 1);
}

// A deleted load balancer passes the deletion's states, one a poll, before
// it is gone; one a scenario shows in such a state is being deleted.
TEST_F(Sim, DeletedLoadBalancerPassesTheDeletionStates) {
  // Four polls for four states, so each GET in the loop shows the next one and the fifth gives
  // 404.
  ASSERT_TRUE(sim().updateSettings(Json{{"lb_delete_polls", 4}}));
  auto created = send("POST", "/1.3/load-balancer",
                      Json::parse(R"({"name":"lb","plan":"development","zone":"fi-hel2",
                        "configured_status":"started","frontends":[],"backends":[]})"));
  const std::string lb = "/1.3/load-balancer/" + created.Body["uuid"].get<std::string>();
  ASSERT_EQ(send("DELETE", lb).Status, 204);
  // The listing shows the state but does not move it on: the first GET in the loop still finds
  // "delete-server".
  EXPECT_EQ(send("GET", "/1.3/load-balancer").Body[0]["operational_state"], "delete-server");
  for (const char* state : {"delete-server", "delete-network", "delete-dns", "delete-service"}) {
    auto r = send("GET", lb);
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body["operational_state"], state);
  }
  EXPECT_EQ(send("GET", lb).Status, 404);

  ASSERT_TRUE(sim().loadScenario(
      Json{{"load_balancers", Json::array({Json{{"uuid", "0a000000-0000-4000-8000-0000000000d1"},
                                                {"name", "lb"},
                                                {"zone", "fi-hel2"},
                                                {"operational_state", "delete-dns"}}})}}));
  // No DELETE was sent for this one. Its operational state alone makes it count as being deleted.
  EXPECT_EQ(sim().counts()["load_balancers_deleting"], 1);
}

// The evaluators over the control path: a server's firewall as a packet
// meets it, and a frontend's rules by priority (the setting picks which way
// priority runs) with the first match deciding; one rule replaced by name.
TEST_F(Sim, FirewallAndFrontendRulesDecideLikeTheApi) {
  auto ctl = [&](const std::string& path, const Json& body) {
    return send("POST", path, body, "X-Control: 1");
  };
  auto server = send("POST", "/1.3/server", serverBody(createNetwork()));
  ASSERT_EQ(server.Status, 202) << server.Text;
  const std::string uuid = server.Body["server"]["uuid"];
  auto put = send("PUT", "/1.3/server/" + uuid + "/firewall_rule", Json::parse(R"(
    {"firewall_rules": {"firewall_rule": [
      {"direction": "in", "action": "accept", "family": "IPv4", "protocol": "udp",
       "source_port_start": "53", "source_port_end": "53", "comment": "dns"},
      {"direction": "in", "action": "accept", "family": "IPv4", "protocol": "tcp",
       "source_address_start": "192.0.2.0", "source_address_end": "192.0.2.255"},
      {"direction": "in", "action": "drop"}]}})"));
  ASSERT_EQ(put.Status, 204) << put.Text;
  struct Packet {
    Json Packet;
    // Rule is the position of the deciding rule, counted from 1, or null when no rule took part.
    Json Action, Rule;
  };
  const Packet packets[] = {
      {{{"protocol", "udp"}, {"source_port", 53}, {"destination_port", 40000}}, "accept", 1},
      {{{"protocol", "udp"}, {"source_port", 54}, {"destination_port", 40000}}, "drop", 3},
      {{{"protocol", "tcp"},
        {"source_address", "192.0.2.7"},
        {"source_port", 1},
        {"destination_port", 2}},
       "accept",
       2},
      {{{"protocol", "tcp"},
        {"source_address", "192.0.3.7"},
        {"source_port", 1},
        {"destination_port", 2}},
       "drop",
       3},
      {{{"protocol", "tcp"}, {"interface", "private"}, {"source_port", 1}, {"destination_port", 2}},
       "accept",
       nullptr},
  };
  for (const auto& p : packets) {
    Json q = p.Packet;
    q["server"] = uuid;
    auto r = ctl("/__sim/firewall", q);
    ASSERT_EQ(r.Status, 200) << r.Text;
    EXPECT_EQ(r.Body["action"], p.Action) << q.dump();
    EXPECT_EQ(r.Body["rule"], p.Rule) << q.dump();
  }
  EXPECT_EQ(ctl("/__sim/firewall", Json{{"server", uuid}, {"protocol", "gre"}}).Status, 400);

  auto lb = send("POST", "/1.3/load-balancer", Json::parse(R"({"name":"lb","plan":"development",
    "zone":"fi-hel2","configured_status":"started",
    "frontends":[{"name":"web","mode":"http","port":443,"default_backend":"a","rules":[
      {"name":"low","priority":1,"matchers":[],"actions":[{"type":"use_backend",
        "action_use_backend":{"backend":"a"}}]},
      {"name":"high","priority":50,"matchers":[{"type":"host","match_host":{"value":"b.example"}}],
       "actions":[{"type":"set_forwarded_headers","action_set_forwarded_headers":{}},
                  {"type":"use_backend","action_use_backend":{"backend":"b"}}]}]}],
    "backends":[{"name":"a","members":[]},{"name":"b","members":[]}]})"));
  ASSERT_EQ(lb.Status, 201) << lb.Text;
  const std::string id = lb.Body["uuid"];
  // Asks which rule and backend a request for this host would get from the frontend "web", without
  // sending any traffic through it.
  auto route = [&](const char* host) {
    return ctl("/__sim/lb-route", Json{{"load_balancer", id}, {"frontend", "web"}, {"host", host}})
        .Body;
  };
  // By default the higher priority goes first, so "high" with 50 matches the host and decides,
  // giving backend b and forwarded headers.
  EXPECT_EQ(
      route("b.example"),
      (Json{
          {"rule", "high"}, {"backend", "b"}, {"forwarded_headers", true}, {"redirect", nullptr}}));
  // Now "low" with priority 1 goes first. It has no matchers and so takes every request, and since
  // the first match decides, the headers set by "high" no longer appear.
  ASSERT_TRUE(sim().updateSettings(Json{{"lb_priority_order", "lower_first"}}));
  EXPECT_EQ(
      route("b.example"),
      (Json{
          {"rule", "low"}, {"backend", "a"}, {"forwarded_headers", false}, {"redirect", nullptr}}));
  EXPECT_FALSE(sim().updateSettings(Json{{"lb_priority_order", "random"}}));

  // The rule "low" replaced: now it matches no request for b.example.
  const std::string rule = "/1.3/load-balancer/" + id + "/frontends/web/rules/low";
  auto replaced = send("PUT", rule, Json::parse(R"({"name":"low","priority":1,
    "matchers":[{"type":"host","match_host":{"value":"b.example"},"inverse":true}],
    "actions":[{"type":"use_backend","action_use_backend":{"backend":"a"}}]})"));
  ASSERT_EQ(replaced.Status, 200) << replaced.Text;
  EXPECT_EQ(replaced.Body["matchers"][0]["inverse"], true);
  // "low" now takes every host except b.example and "high" takes only that one. No request matches
  // both, so the answers here no longer depend on the priority order.
  EXPECT_EQ(route("b.example")["rule"], "high");
  EXPECT_EQ(route("a.example")["rule"], "low");
  // A replacement has to be a complete rule; a name alone is not taken as a partial change.
  EXPECT_EQ(send("PUT", rule, Json{{"name", "low"}}).Status, 400);
  // The body is valid, but no rule is called "lowx". PUT replaces a rule and does not create one.
  EXPECT_EQ(send("PUT", rule + "x", replaced.Body).Status, 404);
}

// The program: base URL on the first line, the credentials it was given,
// a clean exit on SIGTERM.
TEST_F(Sim, TheProgram) {
  int out[2];
  // Close-on-exec keeps both ends out of the child, except for the copy made as its standard
  // output below, since dup2 clears that flag on the copy.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Port 0 lets the system choose a free port, so the address is known only from what the program
  // prints. The first argument is both the file to run and the program's own argv[0].
  std::vector<std::string> args = {UPCLOUD_SIM_BINARY, "--listen", "127.0.0.1:0", "--username", "u",
                                   "--password",       "p"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // Read byte by byte up to the first line break. Our copy of the writing end is closed by now, so
  // if the program ends without printing, read returns 0 and the loop stops.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  EXPECT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;

  // The printed line serves as the base URL as it stands, so it must not contain anything else.
  EXPECT_EQ(send("GET", "/1.3/zone", std::nullopt, "Authorization: Basic dTpw", line).Status, 200);
  // The token that the fixture's simulator takes is refused here, which shows that the program
  // checks for the credentials it was started with.
  EXPECT_EQ(send("GET", "/1.3/zone", std::nullopt, "Authorization: Bearer test-token", line).Status,
            401);

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A program that did not handle SIGTERM would be reported as ended by a signal. A normal exit
  // with 0 shows that it caught the signal and shut down by itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace upcloud::sim
