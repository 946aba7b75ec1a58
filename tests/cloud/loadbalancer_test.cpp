// The load balancer's plan check and create request, the forwarded-headers
// rule and the TLS certificates on the "https" frontend, and its public DNS
// name.
#include "cloud/loadbalancer.h"

#include <gtest/gtest.h>

#include "cloud/network.h"
#include "resource_fixture.h"

namespace upcloud::test {
namespace {

using cloud::BundleRecord;
using cloud::ensureLBCertificates;
using cloud::ensureLBForwardedHeaders;

// Stands both for the load balancer that preloadedLB puts in the simulator and for the id in the
// request paths below. Tests that load no such scenario use it as an id the API does not know and
// get a 404.
const std::string kLB = "0adddddd-0000-4000-8000-000000000001";
// Built from kLB while the program starts. Objects of one source file are initialised in the order
// they are written, so kLB has to stay above this line and the next, or the paths would be put
// together from a string not yet constructed.
const std::string kRules = "/1.3/load-balancer/" + kLB + "/frontends/https/rules";
const std::string kTLS = "/1.3/load-balancer/" + kLB + "/frontends/https/tls-configs";
// Bundles belong to the account and not to one load balancer, so this path carries no
// load-balancer id. A bundle takes effect on a frontend through a POST to kTLS that names its
// uuid.
const std::string kBundles = "/1.3/load-balancer/certificate-bundles";

// Every entry points to the same bundle id, which is enough because ensureLBCertificates
// recognises an attached certificate by its name on the frontend: the AllAttached case gets by
// without reading the bundles.
Json tlsNamed(const std::string& name) {
  return Json{{"name", name}, {"certificate_bundle_uuid", "0a000000-0000-4000-8000-00000000beef"}};
}

// Both frontends use "appview" as default backend, so a request that no use_backend rule picks
// ends there. That is how domains other than the hold's are routed without a rule of their own.
Json frontend(const std::string& name, int port, Json rules, Json tls) {
  return Json{{"name", name},
              {"mode", "http"},
              {"port", port},
              {"default_backend", "appview"},
              {"networks", Json::array({Json{{"name", "public"}}})},
              {"rules", std::move(rules)},
              {"tls_configs", std::move(tls)}};
}

// A running load balancer with the two frontends holding the given rules and
// TLS configurations.
Json preloadedLB(Json httpsRules, Json httpsTLS, Json redirectRules = Json::array(),
                 Json redirectTLS = Json::array()) {
  // Built as the API would return it, so a test can start from a load balancer in a given state
  // without creating it through requests. The redirect frontend's rules and certificates default
  // to empty arrays.
  Json lb = Json::object();
  lb["uuid"] = kLB;
  lb["name"] = "quillon-lb";
  lb["zone"] = "fi-hel2";
  lb["plan"] = "essentials";
  lb["configured_status"] = "started";
  lb["networks"] = Json::array(
      {Json{{"name", "public"}, {"type", "public"}, {"family", "IPv4"}, {"dns_name", "pub.lb"}}});
  // The order matters to the tests: "https" is element 0, which ForwardedHeadersErrors erases to
  // take that frontend away and the unknown-outcome test reads back to count rules and
  // certificates.
  lb["frontends"] = Json::array(
      {frontend("https", 443, std::move(httpsRules), std::move(httpsTLS)),
       frontend("http-redirect", 80, std::move(redirectRules), std::move(redirectTLS))});
  // The names are what default_backend and the use_backend action refer to. The members stay
  // empty, since the routing checks look at the name of the chosen backend and not at a server
  // behind it.
  lb["backends"] = Json::array({Json{{"name", "appview"}, {"members", Json::array()}},
                                Json{{"name", "hold"}, {"members", Json::array()}}});
  return lb;
}

// Turns a list of names into a JSON array by calling make on each, in order. An empty list gives
// an empty array and not null, because out starts as an array.
Json names(std::initializer_list<const char*> list, Json (*make)(const std::string&)) {
  Json out = Json::array();
  for (const char* n : list) out.push_back(make(n));
  return out;
}

// The name is "tls-" plus the domain with its dots replaced, and dashes already in the domain
// stay: "fi-hel2.cove.example.com" gives "tls-fi-hel2-cove-example-com". Certificates and bundles
// are looked up by this name on later runs, so changing the scheme would make existing ones go
// unrecognised.
TEST(LBCertificateName, DotsBecomeDashes) {
  for (auto [domain, name] : std::vector<std::pair<const char*, const char*>>{
           {"a.b.c", "tls-a-b-c"},
           {"example.com", "tls-example-com"},
           {"fi-hel2.cove.example.com", "tls-fi-hel2-cove-example-com"},
           {"localhost", "tls-localhost"}}) {
    EXPECT_EQ(cloud::lbCertificateName(domain), name);
  }
}

// ---- createLoadBalancer ----

class CreateLBTest : public ResourceTest {
 protected:
  // The base SetUp comes first, as the context, the service and the simulator used here are its
  // work. No plan is set in cfg, so the tests see the default, "essentials"; the client name
  // "quillon" leads to the load balancer name "quillon-lb".
  void SetUp() override {
    ResourceTest::SetUp();
    cfg.Zone = "fi-hel2";
    cfg.ClientName = "quillon";
    auto net = cloud::createPrivateNetwork(ctx, *svc, "quillon-private", cfg.Zone);
    ASSERT_TRUE(net) << net.error().message();
    network = *net;
    // Forgets the request that made the network, so that calls() in a test starts with the load
    // balancer's own requests.
    simulator().clearRequests();
  }

  Result<cloud::LoadBalancer> create() { return create(ui::Reporter::standard()); }
  Result<cloud::LoadBalancer> create(ui::Reporter& out) {
    // The first address is the appview server's and the second the hold's: they come back in the
    // request as members "appview-1" on port 5000 and "hold-1" on port 8080. The domain is the
    // hold's, the one host that is not served by appview.
    return cloud::createLoadBalancer(ctx, *svc, out, cfg, cfg.Naming(), network, "10.0.1.2",
                                     "10.0.1.3", "fi-hel2.cove.example.com");
  }

  InfraConfig cfg;
  // The uuid of the private network from SetUp, not its name. A test may overwrite it before
  // create() to send another one.
  std::string network;
};

TEST_F(CreateLBTest, SendsTheWholeDeploymentInOneRequest) {
  auto lb = create();
  ASSERT_TRUE(lb) << lb.error().message();

  Json posts = requestsTo("POST", "/1.3/load-balancer");
  ASSERT_EQ(posts.size(), 1u);
  // The creation, and no wait (the plan is checked by the preflight).
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /1.3/load-balancer"}));
  // The two "https" rules exclude each other: the inverse matcher takes every host but the hold's,
  // and "route-hold" takes just that one. So "route-hold" has to set the forwarded headers itself
  // before it picks its backend, and the result does not hang on whether priority 1 or 10 is tried
  // first.
  Json expected = Json::parse(R"({
    "name": "quillon-lb", "plan": "essentials", "zone": "fi-hel2", "configured_status": "started",
    "networks": [
      {"name": "public", "type": "public", "family": "IPv4"},
      {"name": "private", "type": "private", "family": "IPv4", "uuid": "NET"}],
    "frontends": [
      {"name": "https", "mode": "http", "port": 443, "default_backend": "appview",
       "networks": [{"name": "public"}],
       "rules": [
         {"name": "set-forwarded-headers", "priority": 1,
          "matchers": [{"type": "host", "match_host": {"value": "fi-hel2.cove.example.com"},
                        "inverse": true}],
          "actions": [{"type": "set_forwarded_headers", "action_set_forwarded_headers": {}}]},
         {"name": "route-hold", "priority": 10,
          "matchers": [{"type": "host", "match_host": {"value": "fi-hel2.cove.example.com"}}],
          "actions": [{"type": "set_forwarded_headers", "action_set_forwarded_headers": {}},
                      {"type": "use_backend", "action_use_backend": {"backend": "hold"}}]}]},
      {"name": "http-redirect", "mode": "http", "port": 80, "default_backend": "appview",
       "networks": [{"name": "public"}],
       "rules": [
         {"name": "redirect-https", "priority": 10, "matchers": [],
          "actions": [{"type": "http_redirect", "action_http_redirect": {"scheme": "https"}}]}]}],
    "backends": [
      {"name": "appview",
       "members": [{"name": "appview-1", "type": "static", "ip": "10.0.1.2", "port": 5000,
                    "weight": 100, "max_sessions": 1000, "enabled": true}],
       "properties": {"health_check_type": "http", "health_check_url": "/health"}},
      {"name": "hold",
       "members": [{"name": "hold-1", "type": "static", "ip": "10.0.1.3", "port": 8080,
                    "weight": 100, "max_sessions": 1000, "enabled": true}],
       "properties": {"health_check_type": "http", "health_check_url": "/xrpc/_health"}}],
    "resolvers": []
  })");
  // The simulator hands out the network's uuid during the test, so the "NET" in the text above is
  // replaced here. Index 1 is the private network, which is sent after the public one.
  expected["networks"][1]["uuid"] = network;
  EXPECT_TRUE(sameJson(posts[0]["body"], expected));
  EXPECT_EQ(posts[0]["status"], 201);

  Json stored = resources()["load_balancers"][0];
  EXPECT_EQ(lb->UUID, stored["uuid"]);
  EXPECT_EQ(lb->Name, "quillon-lb");

  // The DNS name the summary shows: the public network's.
  auto dns = cloud::readLBDNSName(ctx, *svc, lb->UUID);
  ASSERT_TRUE(dns) << dns.error().message();
  // Element 0 is the public network because the request lists it first. The private network's
  // entry must not be the source of the name shown to the user.
  EXPECT_EQ(*dns, stored["networks"][0]["dns_name"]);
  EXPECT_NE(dns->find("-1.upcloudlb.com"), std::string::npos);

  // The rule came with the creation.
  ui::RecordingReporter rec1;
  // Ties the two functions together: the rules that createLoadBalancer sends must be in exactly
  // the shape that ensureLBForwardedHeaders looks for. If one is changed without the other, this
  // call reports an update in place of "exists".
  ASSERT_TRUE(ensureLBForwardedHeaders(ctx, *svc, rec1, lb->UUID, "fi-hel2.cove.example.com"));
  EXPECT_EQ(rec1.out(), "  Forwarded headers rule: exists\n");
}

// The id is well formed but belongs to no network, so the refusal comes from the API.
// createLoadBalancer hands its error on word for word, without a prefix; "networks.1" is the
// private network's place in the request.
TEST_F(CreateLBTest, ErrorsUnchanged) {
  network = "03000000-0000-4000-8000-00000000dead";
  auto lb = create();
  ASSERT_FALSE(lb);
  EXPECT_EQ(lb.error().message(),
            "INVALID_REQUEST: Validation error. (400) [networks.1.uuid: An existing private "
            "network is required.]");
  EXPECT_TRUE(resources()["load_balancers"].empty());
}

TEST_F(CreateLBTest, ThePlanMustBeOfferedBeforeAnythingIsCreated) {
  // Makes a plan list that holds names alone, which is all the check needs to compare and to list
  // in its error.
  auto plans = [](std::vector<const char*> names) {
    Json out = Json::array();
    for (const char* n : names) out.push_back(Json{{"name", n}});
    return out;
  };
  struct Case {
    std::string Name;
    Json Plans;
    // Makes each read of the plan list fail with a 500. The check then prints a line and lets the
    // run go on, which leaves the decision about the plan to the creation request.
    bool ListFails;
    std::string WantError;  // empty: created
    // What the reporter has received after both steps. It is empty when the list could be read,
    // even if the plan is refused, as the refusal travels in the returned error.
    std::string WantOut;
  };
  const std::vector<Case> cases = {
      {"offered", sim::defaultScenario()["lb_plans"], false, "", ""},
      {"only the recorded plans", plans({"development", "production-small"}), false,
       "load-balancer plan \"essentials\" is not offered (plans offered: development, "
       "production-small); choose one with --lb-plan NAME",
       ""},
      {"no plans", Json::array(), false,
       "load-balancer plan \"essentials\" is not offered (plans offered: none); choose one with "
       "--lb-plan NAME",
       ""},
      // The list decides nothing when it cannot be read: the creation judges.
      {"list unreadable", sim::defaultScenario()["lb_plans"], true, "",
       "  Load-balancer plans unavailable (SERVICE_ERROR: Simulated failure. (500)); creating "
       "with plan essentials\n"},
      {"list unreadable, plan unknown", plans({"development"}), true,
       "INVALID_REQUEST: Validation error. (400) [plan: Unknown plan \"essentials\".]",
       "  Load-balancer plans unavailable (SERVICE_ERROR: Simulated failure. (500)); creating "
       "with plan essentials\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Loading a scenario starts the simulator afresh, so the network from SetUp no longer counts
    // and is made again for each case. The log is cleared after that, or the network's POST would
    // be in it.
    scenario(Json{{"lb_plans", c.Plans}});
    auto net = cloud::createPrivateNetwork(ctx, *svc, "quillon-private", cfg.Zone);
    ASSERT_TRUE(net) << net.error().message();
    network = *net;
    simulator().clearRequests();
    if (c.ListFails) {
      // With "times" at 0 the fault stays in force, so the client's own retries of this GET meet
      // it too. A fault that struck once would be retried away and the list would be read after
      // all.
      fault(Json{
          {"method", "GET"}, {"path", "/1.3/load-balancer/plans"}, {"status", 500}, {"times", 0}});
    }
    ui::RecordingReporter rec;
    // The preflight's check, then the creation.
    auto lb = [&]() -> Result<cloud::LoadBalancer> {
      // UC_TRY returns early when the check fails, and the lambda is there to be returned from:
      // create() is skipped and the error ends up in lb, where the test can compare it. Without
      // the lambda the macro would try to leave the test body, which returns void.
      UC_TRY(cloud::checkLBPlan(ctx, *svc, rec, cloud::lbPlanOf(cfg)));
      return create(rec);
    }();
    EXPECT_EQ(rec.out(), c.WantOut);
    // A POST goes out when the plan passes or when the list could not be read. For "list
    // unreadable, plan unknown" an error is expected and still one POST, since the API is the one
    // to refuse; for "no plans" the check stops the run and there is none.
    const bool sent = c.WantError.empty() || c.ListFails;
    EXPECT_EQ(requestsTo("POST", "/1.3/load-balancer").size(), sent ? 1u : 0u);
    if (c.WantError.empty()) {
      ASSERT_TRUE(lb) << lb.error().message();
      EXPECT_EQ(simulator().counts()["load_balancers"], 1);
      continue;
    }
    ASSERT_FALSE(lb);
    EXPECT_EQ(lb.error().message(), c.WantError);
    EXPECT_EQ(simulator().counts()["load_balancers"], 0);
  }
}

TEST(LBPublicDNSName, LastPublicNetwork) {
  auto lb = [](std::vector<std::pair<std::string, std::string>> nets) {
    cloud::LoadBalancer l;
    // Set in every sample so that a fallback to it would show: without a public network the result
    // must be the empty string and not this name.
    l.DNSName = "top-level.lb";
    for (const auto& [type, dns] : nets)
      l.Networks.push_back(cloud::LBNetwork{"n", type, "IPv4", "", dns});
    return l;
  };
  EXPECT_EQ(cloud::lbPublicDNSName(lb({{"public", "a"}, {"private", "b"}})), "a");
  // With two public networks the later one wins: "a" is found first and then replaced by "c". A
  // private network's name is passed over wherever it stands in the list.
  EXPECT_EQ(cloud::lbPublicDNSName(lb({{"private", "b"}, {"public", "a"}, {"public", "c"}})), "c");
  EXPECT_EQ(cloud::lbPublicDNSName(lb({{"private", "b"}})), "");
  EXPECT_EQ(cloud::lbPublicDNSName(lb({})), "");
}

// No load balancer with this id has been loaded, so the read answers 404. The error comes back as
// the API gave it, with no words added about what was being read.
TEST_F(ResourceTest, LBDNSNameReadFailure) {
  auto dns = cloud::readLBDNSName(ctx, *svc, kLB);
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error().message(), "RESOURCE_NOT_FOUND: Service not found. (404)");
}

// ---- ensureLBForwardedHeaders ----

const char* const kHoldDomain = "fi-hel2.cove.example.com";

// With inverse set, the matcher holds for every host except the hold's domain. The same domain in
// both forms is what splits the requests between the two "https" rules with no overlap.
Json hostMatcher(bool inverse) {
  return Json{{"type", "host"}, {"match_host", {{"value", kHoldDomain}}}, {"inverse", inverse}};
}
Json headersAction() {
  return Json{{"type", "set_forwarded_headers"}, {"action_set_forwarded_headers", Json::object()}};
}
Json holdAction() {
  return Json{{"type", "use_backend"}, {"action_use_backend", {{"backend", "hold"}}}};
}
Json lbRule(const char* name, int priority, Json matchers, Json actions) {
  return Json{{"name", name}, {"priority", priority}, {"matchers", matchers}, {"actions", actions}};
}
// An empty matcher array means the rule applies to every request, which is what the current shape
// relies on to redirect plain HTTP whatever the client.
Json redirectRule(Json matchers) {
  return lbRule("redirect-https", 10, std::move(matchers),
                Json::array({Json{{"type", "http_redirect"},
                                  {"action_http_redirect", {{"scheme", "https"}}}}}));
}

// The rules as they are now made, and as load balancers made earlier have
// them: a catch-all forwarded-headers rule beside "route-hold" (one of the
// two shadows the other whichever way priority runs), and a redirect that
// matches the client's source port 80.
Json currentHTTPS() {
  // The order is used by index elsewhere: currentHTTPS()[1] is "route-hold", taken alone by cases
  // that want a frontend on which just the headers rule is missing.
  return Json::array({lbRule("set-forwarded-headers", 1, Json::array({hostMatcher(true)}),
                             Json::array({headersAction()})),
                      lbRule("route-hold", 10, Json::array({hostMatcher(false)}),
                             Json::array({headersAction(), holdAction()}))});
}
Json currentRedirect() { return Json::array({redirectRule(Json::array())}); }
Json earlierHTTPS() {
  // Three things differ from the current shape: the headers rule has no matcher, "route-hold" has
  // no headers action, and its host matcher has no "inverse" key. The first two call for an update
  // of both rules.
  return Json::array(
      {lbRule("set-forwarded-headers", 1, Json::array(), Json::array({headersAction()})),
       lbRule("route-hold", 10,
              Json::array({Json{{"type", "host"}, {"match_host", {{"value", kHoldDomain}}}}}),
              Json::array({holdAction()}))});
}
Json earlierRedirect() {
  return Json::array({redirectRule(Json::array(
      {Json{{"type", "src_port"}, {"match_src_port", {{"method", "equal"}, {"value", 80}}}}}))});
}

struct HeadersCase {
  std::string Name;
  Json HTTPSRules, RedirectRules;
  // The complete output, compared as one string, so the order of the lines counts as well as their
  // text.
  std::string WantOut;
  std::vector<std::string> WantWrites;  // "PUT <rule>" / "POST <frontend>", in order
};

// GoogleTest finds this by the type of its argument, so it must stay in the namespace of
// HeadersCase. Without it a failing case would be shown as the raw bytes of the struct and not by
// its name.
void PrintTo(const HeadersCase& c, std::ostream* os) { *os << c.Name; }

// The parameter interface is mixed in beside ResourceTest because ResourceTest already brings the
// test base class; deriving from TestWithParam as well would bring in that base a second time.
class HeadersTest : public ResourceTest, public ::testing::WithParamInterface<HeadersCase> {};

// What a request gets from the load balancer's rules, whichever way the API
// runs priorities: the hold's domain goes to hold, every other domain to
// appview, both with the forwarded headers; plain HTTP is redirected.
void expectRouting(sim::Simulator& sim, const std::string& lbUUID) {
  // Both orders are tried because the rules must not depend on how priorities are read. An ASSERT
  // in here leaves just this function, not the calling test, which goes on with its next line.
  for (const char* order : {"higher_first", "lower_first"}) {
    SCOPED_TRACE(order);
    ASSERT_TRUE(sim.updateSettings(Json{{"lb_priority_order", order}}));
    // The last entry is the hold's domain in other letter case and with a port, as a Host header
    // may carry it; it must still reach "hold". The port 51000 used below is an ordinary source
    // port of a client.
    for (auto [host, backend] : std::vector<std::pair<const char*, const char*>>{
             {"example.com", "appview"},
             {"registry.example.com", "appview"},
             {kHoldDomain, "hold"},
             {"FI-HEL2.cove.example.com:443", "hold"}}) {
      Json got = sim.lbRoute(Json{
          {"load_balancer", lbUUID}, {"frontend", "https"}, {"host", host}, {"src_port", 51000}});
      // value() with a null default turns a missing key into a failed comparison that prints the
      // whole answer, where a plain lookup could break off the test without showing it.
      EXPECT_EQ(got.value("backend", Json()), backend) << host << ": " << got.dump();
      EXPECT_EQ(got.value("forwarded_headers", false), true) << host << ": " << got.dump();
    }
    // The earlier redirect rule matched source port 80 alone. Asking with 80 and with 51000 shows
    // that the redirect no longer depends on the port the client happens to use.
    for (int srcPort : {80, 51000}) {
      Json got = sim.lbRoute(Json{{"load_balancer", lbUUID},
                                  {"frontend", "http-redirect"},
                                  {"host", "example.com"},
                                  {"src_port", srcPort}});
      EXPECT_EQ(got.value("redirect", Json()), (Json{{"scheme", "https"}}))
          << srcPort << ": " << got.dump();
    }
  }
}

// Runs the function twice on one load balancer: the first run must write just what the case lists
// and leave working routes, and the second must write nothing. That makes it fit to be called on
// every run of the tool.
TEST_P(HeadersTest, BringsBothFrontendsRulesToShape) {
  const auto& c = GetParam();
  scenario(Json{{"load_balancers",
                 Json::array({preloadedLB(c.HTTPSRules, Json::array(), c.RedirectRules)})}});

  ui::RecordingReporter rec2;
  auto st = ensureLBForwardedHeaders(ctx, *svc, rec2, kLB, kHoldDomain);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(rec2.out(), c.WantOut);
  std::vector<std::string> writes;
  for (const auto& r : log()) {
    const std::string path = r["path"];
    // A PUT path ends in the name of the rule, so the part after the last slash identifies it. A
    // POST has no rule name in its path; the 11 is the length of "/frontends/", which leaves for
    // example "https/rules".
    if (r["method"] == "PUT") writes.push_back("PUT " + path.substr(path.rfind('/') + 1));
    if (r["method"] == "POST") {
      writes.push_back("POST " + path.substr(path.find("/frontends/") + 11));
    }
  }
  EXPECT_EQ(writes, c.WantWrites);
  expectRouting(simulator(), kLB);

  // The next run finds everything as it should be and only reads.
  simulator().clearRequests();
  ui::RecordingReporter rec3;
  ASSERT_TRUE(ensureLBForwardedHeaders(ctx, *svc, rec3, kLB, kHoldDomain));
  EXPECT_EQ(rec3.out(), "  Forwarded headers rule: exists\n");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"GET " + kRules, "GET /1.3/load-balancer/" + kLB +
                                                           "/frontends/http-redirect/rules"}));
}

// In EarlierShape "route-hold" is updated before the headers rule is narrowed: the other way
// round, requests for the hold's domain would reach the hold without forwarded headers between the
// two writes. OnlyOnTheRedirectFrontend shows that a headers rule counts on "https" alone, and the
// one on the redirect frontend is neither used nor removed. The last argument names each test
// after its case, so a Name must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Frontends, HeadersTest,
    ::testing::Values(
        HeadersCase{"CurrentShape",
                    currentHTTPS(),
                    currentRedirect(),
                    "  Forwarded headers rule: exists\n",
                    {}},
        HeadersCase{"EarlierShape",
                    earlierHTTPS(),
                    earlierRedirect(),
                    "  Load-balancer rule route-hold: updated\n"
                    "  Forwarded headers rule: updated\n"
                    "  Load-balancer rule redirect-https: updated\n",
                    {"PUT route-hold", "PUT set-forwarded-headers", "PUT redirect-https"}},
        HeadersCase{"NoRules",
                    Json::array(),
                    Json::array(),
                    "  Load-balancer rule route-hold: created\n"
                    "  Forwarded headers rule: created\n"
                    "  Load-balancer rule redirect-https: created\n",
                    {"POST https/rules", "POST https/rules", "POST http-redirect/rules"}},
        HeadersCase{"OnlyOnTheRedirectFrontend",
                    Json::array({currentHTTPS()[1]}),
                    Json::array({currentRedirect()[0], lbRule("set-forwarded-headers", 1,
                                                              Json::array({hostMatcher(false)}),
                                                              Json::array({headersAction()}))}),
                    "  Forwarded headers rule: created\n",
                    {"POST https/rules"}},
        // A rule of another name is left as it is.
        HeadersCase{
            "NameDiffersInCase",
            Json::array({lbRule("Set-Forwarded-Headers", 0, Json::array({hostMatcher(true)}),
                                Json::array({headersAction()})),
                         currentHTTPS()[1]}),
            currentRedirect(),
            "  Forwarded headers rule: created\n",
            {"POST https/rules"}}),
    [](const auto& p) { return p.param.Name; });

// The rules the load balancer was made with before: under either reading of
// priority one domain's requests go wrong.
TEST_F(ResourceTest, EarlierRulesMisrouteUnderEitherPriorityOrder) {
  scenario(Json{{"load_balancers",
                 Json::array({preloadedLB(earlierHTTPS(), Json::array(), earlierRedirect())})}});
  auto route = [&](const char* host) {
    return simulator().lbRoute(
        Json{{"load_balancer", kLB}, {"frontend", "https"}, {"host", host}, {"src_port", 51000}});
  };
  ASSERT_TRUE(simulator().updateSettings(Json{{"lb_priority_order", "higher_first"}}));
  // Priority 10 is tried first here, so "route-hold" decides: the request reaches the hold, but
  // this earlier rule has no action that sets the headers.
  EXPECT_EQ(route(kHoldDomain)["forwarded_headers"], false);
  ASSERT_TRUE(simulator().updateSettings(Json{{"lb_priority_order", "lower_first"}}));
  // Now priority 1 is tried first, and the headers rule without a matcher takes every request.
  // "route-hold" is not reached, so the hold's domain falls to the default backend.
  EXPECT_EQ(route(kHoldDomain)["backend"], "appview");
  // The client's source port is hardly ever 80: plain HTTP is not redirected.
  Json plain = simulator().lbRoute(Json{{"load_balancer", kLB},
                                        {"frontend", "http-redirect"},
                                        {"host", "example.com"},
                                        {"src_port", 51000}});
  EXPECT_EQ(plain["redirect"], nullptr);
}

TEST_F(ResourceTest, ForwardedHeadersErrors) {
  // The simulator holds no load balancer yet, so the first read already fails. The same "get
  // frontend rules" prefix appears further down when the frontend is missing; the API's own text
  // tells the two apart.
  auto missing = ensureLBForwardedHeaders(ctx, *svc, ui::Reporter::standard(), kLB, kHoldDomain);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "get frontend rules: RESOURCE_NOT_FOUND: Service not found. (404)");

  Json lb = preloadedLB(Json::array(), Json::array());
  lb["frontends"].erase(0);  // no "https" frontend at all
  scenario(Json{{"load_balancers", Json::array({lb})}});
  auto noFrontend = ensureLBForwardedHeaders(ctx, *svc, ui::Reporter::standard(), kLB, kHoldDomain);
  ASSERT_FALSE(noFrontend);
  EXPECT_EQ(noFrontend.error().message(),
            "get frontend rules: RESOURCE_NOT_FOUND: Frontend not found. (404)");

  scenario(Json{{"load_balancers",
                 Json::array({preloadedLB(Json::array({currentHTTPS()[1]}), Json::array())})}});
  // "route-hold" is already in its current shape, so the headers rule is the first thing to be
  // written and the POST that is refused. A 400 is a definite answer, and nothing is printed
  // because a rule is reported after it has been made.
  fault(Json{{"method", "POST"}, {"path", kRules}, {"status", 400}});
  ui::RecordingReporter rec4;
  auto refused = ensureLBForwardedHeaders(ctx, *svc, rec4, kLB, kHoldDomain);
  EXPECT_EQ(rec4.out(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "create forwarded headers rule: SERVICE_ERROR: Simulated failure. (400)");

  scenario(Json{{"load_balancers",
                 Json::array({preloadedLB(earlierHTTPS(), Json::array(), earlierRedirect())})}});
  // Starting from the earlier rules, "route-hold" is the first to be replaced, so its refusal ends
  // the call. The prefix names the rule and says "update", where a missing rule would give
  // "create".
  fault(Json{{"method", "PUT"}, {"path", kRules + "/route-hold"}, {"status", 403}});
  auto notReplaced =
      ensureLBForwardedHeaders(ctx, *svc, ui::Reporter::standard(), kLB, kHoldDomain);
  ASSERT_FALSE(notReplaced);
  EXPECT_EQ(notReplaced.error().message(),
            "update rule route-hold: SERVICE_ERROR: Simulated failure. (403)");
}

// ---- ensureLBCertificates ----

struct CertCase {
  std::string Name;
  // Certificates already attached, kept apart by frontend: those on the redirect frontend must not
  // be taken for certificates on "https".
  Json HTTPSTLS, RedirectTLS;
  std::vector<std::string> Domains;
  std::vector<std::string> WantCreated;  // domains given a bundle, in order
  // One line for each entry of Domains, in that order, with "(exists)" where the certificate was
  // already attached.
  std::string WantOut;
};

void PrintTo(const CertCase& c, std::ostream* os) { *os << c.Name; }

class CertTest : public ResourceTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(CertTest, AttachesMissingCertificates) {
  const auto& c = GetParam();
  scenario(Json{{"load_balancers", Json::array({preloadedLB(Json::array(), c.HTTPSTLS,
                                                            Json::array(), c.RedirectTLS)})}});

  ui::RecordingReporter rec5;
  auto st = ensureLBCertificates(ctx, *svc, rec5, kLB, c.Domains);
  std::string out = rec5.out();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, c.WantOut);

  // One read, the account's bundles once a domain needs one (a bundle of
  // that name left by an earlier run would be attached instead of a new
  // one), then a bundle and its attachment per created domain.
  std::vector<std::string> want = {"GET /1.3/load-balancer/" + kLB};
  // The list of bundles is read once, however many domains lack a certificate, and not at all when
  // none does. With three missing domains the calls are 1 + 1 + 3 * 2 = 8.
  if (!c.WantCreated.empty()) want.push_back("GET " + kBundles);
  for (size_t i = 0; i < c.WantCreated.size(); ++i) {
    want.push_back("POST " + kBundles);
    want.push_back("POST " + kTLS);
  }
  EXPECT_EQ(calls(), want);
  Json bundles = requestsTo("POST", kBundles);
  Json tls = requestsTo("POST", kTLS);
  Json stored = resources()["certificate_bundles"];
  // Both sizes are asserted before the loop, since it uses one index for the requests, the stored
  // bundles and the expected domains. The simulator keeps bundles in the order they were made,
  // which lets stored[i] be matched with the attachment i.
  ASSERT_EQ(bundles.size(), c.WantCreated.size());
  ASSERT_EQ(stored.size(), c.WantCreated.size());
  for (size_t i = 0; i < c.WantCreated.size(); ++i) {
    const std::string& d = c.WantCreated[i];
    const std::string name = cloud::lbCertificateName(d);
    // Each domain gets a bundle of its own with a single hostname. The attachment carries the same
    // name as the bundle, and that name is what the next run finds on the frontend.
    EXPECT_TRUE(sameJson(bundles[i]["body"], Json{{"type", "dynamic"},
                                                  {"name", name},
                                                  {"key_type", "ecdsa"},
                                                  {"hostnames", Json::array({d})}}));
    EXPECT_TRUE(sameJson(tls[i]["body"],
                         Json{{"name", name}, {"certificate_bundle_uuid", stored[i]["uuid"]}}));
  }

  // A second run finds every certificate on the frontend and sends only the read.
  simulator().clearRequests();
  ui::RecordingReporter rec6;
  ASSERT_TRUE(ensureLBCertificates(ctx, *svc, rec6, kLB, c.Domains));
  std::string again = rec6.out();
  std::string wantAgain;
  // Built from Domains and not from WantCreated: certificates made by the first run and those that
  // were there before must now read the same, and a domain listed twice is reported twice.
  for (const auto& d : c.Domains) wantAgain += "  TLS certificate: " + d + " (exists)\n";
  EXPECT_EQ(again, wantAgain);
  EXPECT_EQ(log().size(), 1u);
}

// RightNameOnTheWrongFrontend has the certificate on the redirect frontend and expects a new one
// on "https". In SomeAttached the unrelated certificate is passed over without a word. NoDomains
// still expects the single read of the load balancer, as that comes before the domains are looked
// at.
INSTANTIATE_TEST_SUITE_P(
    Sets, CertTest,
    ::testing::Values(
        CertCase{"NoneAttached",
                 Json::array(),
                 Json::array(),
                 {"example.com", "registry.example.com", "fi-hel2.cove.example.com"},
                 {"example.com", "registry.example.com", "fi-hel2.cove.example.com"},
                 "  TLS certificate: example.com\n  TLS certificate: registry.example.com\n"
                 "  TLS certificate: fi-hel2.cove.example.com\n"},
        CertCase{"AllAttached",
                 names({"tls-example-com", "tls-registry-example-com"}, tlsNamed),
                 Json::array(),
                 {"example.com", "registry.example.com"},
                 {},
                 "  TLS certificate: example.com (exists)\n"
                 "  TLS certificate: registry.example.com (exists)\n"},
        CertCase{"SomeAttached",
                 names({"tls-registry-example-com", "tls-unrelated"}, tlsNamed),
                 Json::array(),
                 {"example.com", "registry.example.com"},
                 {"example.com"},
                 "  TLS certificate: example.com\n"
                 "  TLS certificate: registry.example.com (exists)\n"},
        CertCase{"RightNameOnTheWrongFrontend",
                 Json::array(),
                 names({"tls-example-com"}, tlsNamed),
                 {"example.com"},
                 {"example.com"},
                 "  TLS certificate: example.com\n"},
        CertCase{"AttachedDomainListedTwice",
                 names({"tls-example-com"}, tlsNamed),
                 Json::array(),
                 {"example.com", "example.com"},
                 {},
                 "  TLS certificate: example.com (exists)\n"
                 "  TLS certificate: example.com (exists)\n"},
        CertCase{"NoDomains", Json::array(), Json::array(), {}, {}, ""}),
    [](const auto& p) { return p.param.Name; });

class CertErrorTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    // A load balancer without rules and certificates, so that every domain a test asks for has to
    // go through the whole path: read, look for a bundle, make it, attach it.
    scenario(Json{{"load_balancers", Json::array({preloadedLB(Json::array(), Json::array())})}});
  }
};

TEST_F(CertErrorTest, MissingDomainListedTwiceIsHandledTwice) {
  // The set is read once, so the second entry sends a second attachment
  // under the same name, which the simulator refuses; the bundle made for
  // the first entry serves the second (no second bundle of one name).
  ui::RecordingReporter rec7;
  auto st = ensureLBCertificates(ctx, *svc, rec7, kLB, {"example.com", "example.com"});
  std::string out = rec7.out();
  // The first entry was attached and reported before the second one failed, so its line stays in
  // the output although the call as a whole returns an error.
  EXPECT_EQ(out, "  TLS certificate: example.com\n");
  EXPECT_EQ(requestsTo("POST", kBundles).size(), 1u);
  EXPECT_EQ(requestsTo("POST", kTLS).size(), 2u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "attach TLS cert example.com to frontend: RESOURCE_ALREADY_EXISTS: TLS config already "
            "exists. (409)");
}

TEST_F(CertErrorTest, StopsAtTheFirstFailingDomain) {
  const std::vector<std::string> domains = {"example.com", "registry.example.com",
                                            "fi-hel2.cove.example.com"};
  struct Case {
    Json Fault;
    std::string WantError;
    std::string WantOut;
    // Counts the failing request and its repeats. A refused POST is sent once. A GET that answers
    // 503 is repeated up to MaxRetries times: 1 + MaxRetries for the load balancer, and one more
    // for the bundles because the load balancer was read before them.
    size_t WantRequests;
  };
  // A refusal (a 4xx) stops the loop; an outcome that is not known (a 500,
  // a lost reply) is looked up first: see the table below.
  const std::vector<Case> cases = {
      // Requests: 1 read, 2 the bundles, 3 bundle, 4 attach, 5 bundle (second
      // domain), ...
      {Json{{"nth", 5}, {"status", 400}},
       "create TLS cert for registry.example.com: SERVICE_ERROR: Simulated failure. (400)",
       "  TLS certificate: example.com\n", 5},
      {Json{{"method", "POST"}, {"path", kTLS}, {"status", 422}},
       "attach TLS cert example.com to frontend: SERVICE_ERROR: Simulated failure. (422)", "", 4},
      {Json{
           {"method", "GET"}, {"path", "/1.3/load-balancer/" + kLB}, {"status", 503}, {"times", 0}},
       "get load balancer: SERVICE_ERROR: Simulated failure. (503)", "",
       1u + kTestRetries.MaxRetries},
      {Json{{"method", "GET"}, {"path", kBundles}, {"status", 503}, {"times", 0}},
       "create TLS cert for example.com: SERVICE_ERROR: Simulated failure. (503)", "",
       2u + kTestRetries.MaxRetries},
  };
  for (const auto& c : cases) {
    // Called by hand to begin each case with a fresh scenario. The faults of the last two cases
    // never run out by themselves, and a certificate attached in the first case would alter the
    // requests of the next.
    SetUp();
    fault(c.Fault);
    ui::RecordingReporter rec8;
    auto st = ensureLBCertificates(ctx, *svc, rec8, kLB, domains);
    std::string out = rec8.out();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.WantError);
    EXPECT_EQ(out, c.WantOut);
    EXPECT_EQ(log().size(), c.WantRequests) << c.WantError;
  }
}

TEST_F(CertErrorTest, RefusalsOfTheAPI) {
  // A name without a dot is not a host a certificate can be issued for.
  auto bad = ensureLBCertificates(ctx, *svc, ui::Reporter::standard(), kLB, {"localhost"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "create TLS cert for localhost: INVALID_REQUEST: Validation error. (400) "
            "[hostnames.0: A fully qualified host name is required.]");

  const std::string missing = "0adddddd-0000-4000-8000-00000000dead";
  auto gone = ensureLBCertificates(ctx, *svc, ui::Reporter::standard(), missing, {"example.com"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "get load balancer: RESOURCE_NOT_FOUND: Service not found. (404)");
}

// ---- Unknown outcomes and resources of earlier runs ----

// Every POST of the certificates and the rule, with each way its outcome can
// be lost: the result is one bundle and one attachment per domain and one
// rule, never a second of anything.
TEST_F(CertErrorTest, APostWithAnUnknownOutcomeIsLookedUpBeforeItIsSentAgain) {
  const std::vector<std::string> domains = {"example.com", "registry.example.com"};
  const std::vector<std::pair<const char*, std::string>> posts = {
      {"bundle", kBundles}, {"attachment", kTLS}, {"rule", kRules}};
  // The three differ in what the server has done: a dropped request left nothing behind, a lost
  // reply means the resource exists, and a 500 says neither. Sending again blindly would make a
  // second bundle after a lost reply; giving up would leave a dropped one unmade.
  const std::vector<std::pair<const char*, Json>> outcomes = {
      {"500", Json{{"status", 500}}},
      {"dropped", Json{{"action", "drop"}}},
      {"reply lost", Json{{"action", "lose_reply"}}}};
  for (const auto& [what, path] : posts) {
    for (const auto& [how, effect] : outcomes) {
      SCOPED_TRACE(std::string(what) + ", " + how);
      // "route-hold" and the redirect are already in place, so the headers rule is the one rule
      // still to be posted and the fault on kRules must strike it.
      scenario(
          Json{{"load_balancers", Json::array({preloadedLB(Json::array({currentHTTPS()[1]}),
                                                           Json::array(), currentRedirect())})}});
      // The table entry is shared by all three paths, so the method and path are added to a copy.
      // With no "times" given the fault strikes once, and the request sent after the lookup goes
      // through.
      Json f = effect;
      f["method"] = "POST";
      f["path"] = path;
      fault(f);
      ui::RecordingReporter out;
      auto rule = ensureLBForwardedHeaders(ctx, *svc, out, kLB, kHoldDomain);
      ASSERT_TRUE(rule) << rule.error().message();
      auto certs = ensureLBCertificates(ctx, *svc, out, kLB, domains);
      ASSERT_TRUE(certs) << certs.error().message();
      // The output is the same in all nine combinations: a resource found by the lookup is
      // reported as created, just like one whose reply arrived.
      EXPECT_EQ(out.out(),
                "  Forwarded headers rule: created\n  TLS certificate: example.com\n"
                "  TLS certificate: registry.example.com\n");
      // Two domains give two bundles and two attachments. The two rules are "route-hold" from the
      // scenario and the headers rule; a POST repeated without looking would show up here as a
      // third.
      EXPECT_EQ(simulator().counts()["certificate_bundles"], 2);
      Json https = resources()["load_balancers"][0]["frontends"][0];
      EXPECT_EQ(https["tls_configs"].size(), 2u) << https.dump();
      EXPECT_EQ(https["rules"].size(), 2u) << https.dump();
    }
  }
}

TEST_F(CertErrorTest, ABundleOfAnEarlierRunIsAttachedInsteadOfMadeAgain) {
  const std::string left = "0a000000-0000-4000-8000-0000000b0001";
  scenario(Json{
      {"load_balancers", Json::array({preloadedLB(Json::array(), Json::array())})},
      {"certificate_bundles", Json::array({Json{{"uuid", left},
                                                {"name", "tls-example-com"},
                                                {"type", "dynamic"},
                                                {"key_type", "ecdsa"},
                                                {"hostnames", Json::array({"example.com"})}}})}});
  ui::RecordingReporter out;
  // The first field of the record lists the bundle ids this deployment has noted as its own. The
  // name alone would not do: the bundle is adopted because its id is in that list as well.
  ASSERT_TRUE(
      ensureLBCertificates(ctx, *svc, out, kLB, {"example.com"}, BundleRecord{{left}, {}, {}, {}}));
  EXPECT_EQ(out.out(), "  certificate bundle tls-example-com: " + left +
                           " (found by name, adopted)\n  TLS certificate: example.com\n");
  EXPECT_TRUE(requestsTo("POST", kBundles).empty());
  ASSERT_EQ(requestsTo("POST", kTLS).size(), 1u);
  EXPECT_EQ(requestsTo("POST", kTLS)[0]["body"]["certificate_bundle_uuid"], left);
}

// Bundle names derive from the domains, which another deployment may share:
// a bundle of the name that this deployment did not record is not taken, and
// the new one is handed to the record before it is attached.
TEST_F(CertErrorTest, ABundleOfTheNameThatIsNotRecordedIsLeftAlone) {
  const std::string theirs = "0a000000-0000-4000-8000-0000000b0001";
  scenario(Json{
      {"load_balancers", Json::array({preloadedLB(Json::array(), Json::array())})},
      {"certificate_bundles", Json::array({Json{{"uuid", theirs},
                                                {"name", "tls-example-com"},
                                                {"type", "dynamic"},
                                                {"key_type", "ecdsa"},
                                                {"hostnames", Json::array({"example.com"})}}})}});
  ui::RecordingReporter out;
  std::vector<std::string> recorded;
  // The list of known ids is left empty, so the bundle in the account matches by name but not by
  // id.
  BundleRecord book;
  // Called with the uuid of each bundle that gets made, so that a later run can recognise it.
  // Returning an empty Status reports success; the vector is captured by reference and outlives
  // the call.
  book.Made = [&](const std::string&, const std::string& uuid) -> Status {
    recorded.push_back(uuid);
    return {};
  };
  ASSERT_TRUE(ensureLBCertificates(ctx, *svc, out, kLB, {"example.com"}, book));
  EXPECT_EQ(out.out(), "  TLS certificate: example.com\n");
  ASSERT_EQ(requestsTo("POST", kBundles).size(), 1u);
  ASSERT_EQ(recorded.size(), 1u);
  // The new bundle has the same name as the other deployment's, so the ids are what tells them
  // apart. The attachment checked below must carry the recorded one.
  EXPECT_NE(recorded[0], theirs);
  ASSERT_EQ(requestsTo("POST", kTLS).size(), 1u);
  EXPECT_EQ(requestsTo("POST", kTLS)[0]["body"]["certificate_bundle_uuid"], recorded[0]);
}

TEST_F(CertErrorTest, TwoBundlesOfOneNameStopTheRunAndNameBoth) {
  auto bundle = [](const std::string& uuid) {
    return Json{{"uuid", uuid},
                {"name", "tls-example-com"},
                {"type", "dynamic"},
                {"key_type", "ecdsa"},
                {"hostnames", Json::array({"example.com"})}};
  };
  const std::string a = "0a000000-0000-4000-8000-0000000b0001";
  const std::string b = "0a000000-0000-4000-8000-0000000b0002";
  scenario(Json{{"load_balancers", Json::array({preloadedLB(Json::array(), Json::array())})},
                {"certificate_bundles", Json::array({bundle(a), bundle(b)})}});
  ui::RecordingReporter out;
  // Both ids are on record, so both count as this deployment's own and nothing says which to
  // attach. The call stops before its first POST and lists both ids, so the user can delete one.
  auto st =
      ensureLBCertificates(ctx, *svc, out, kLB, {"example.com"}, BundleRecord{{a, b}, {}, {}, {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "create TLS cert for example.com: 2 certificate bundles named tls-example-com: " + a +
                ", " + b + " (delete all but one, then run again)");
  EXPECT_TRUE(requestsTo("POST", kBundles).empty());
  EXPECT_TRUE(requestsTo("POST", kTLS).empty());
}

}  // namespace
}  // namespace upcloud::test
