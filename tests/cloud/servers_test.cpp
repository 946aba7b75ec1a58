// Template choice, server creation (the exact body, tier and disk size, the
// wait, the addresses) and the firewall rule list.
#include "cloud/servers.h"

#include <gtest/gtest.h>

#include <functional>

#include "cloud/network.h"
#include "resource_fixture.h"

namespace upcloud::test {
namespace {

using cloud::createFirewallRules;
using cloud::createServer;
using cloud::findDebianTemplate;

// Poll interval handed to createServer in place of a real wait. The tests count polls through
// calls(), so the pause only has to be short.
constexpr std::chrono::milliseconds kFastPoll{1};

// Only the uuid and title vary between entries, so a difference in the choice can come from
// nothing but the title or the place in the list.
Json templateEntry(const std::string& uuid, const std::string& title) {
  return Json{{"uuid", uuid},       {"title", title},    {"access", "public"},
              {"type", "template"}, {"state", "online"}, {"template_type", "cloud-init"},
              {"size", 4}};
}

// ---- findDebianTemplate ----

struct TemplateCase {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Templates;  // uuid, title in API order
  std::string WantUUID;                                        // empty: an error
  // The complete reporter output, compared in the error cases too; empty means that nothing may be
  // printed.
  std::string WantOut;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TemplateCase. A failing case is then shown by its name and not as a dump of bytes.
void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.Name; }

// WithParamInterface adds GetParam() without bringing in a second ::testing::Test base, which
// TestWithParam would do next to the one ResourceTest already has.
class TemplateTest : public ResourceTest, public ::testing::WithParamInterface<TemplateCase> {};

// Expected whenever a Debian 12 template is chosen for lack of a 13. The two leading spaces and
// the newline are part of the comparison.
const char* const kNotice = "  Debian 13 not available, using Debian 12\n";

TEST_P(TemplateTest, PicksTheTemplate) {
  const auto& c = GetParam();
  Json list = Json::array();
  // The order of the case is kept, because the "last match wins" cases depend on it.
  for (const auto& [uuid, title] : c.Templates) list.push_back(templateEntry(uuid, title));
  scenario(Json{{"templates", list}});

  ui::RecordingReporter rec1;
  auto got = findDebianTemplate(ctx, *svc, rec1);
  // Taken before the branch, so that the output is checked for a choice and for an error alike.
  std::string out = rec1.out();

  if (c.WantUUID.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "no Debian template found — check UpCloud template list");
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.WantUUID);
  }
  EXPECT_EQ(out, c.WantOut);
  // The whole log is compared: the choice must come from a single request for the list, also when
  // nothing in it fits.
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /1.3/storage/template"});
}

// A 13 anywhere in the list beats a 12, and within each group the later entry wins: from a13, a12,
// b13, b12 the result is b13. A title that names both numbers counts as 13, so "Debian 12 upgraded
// to 13" is picked without the notice. The case names become parts of the test names, so they must
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Choices, TemplateTest,
    ::testing::Values(
        TemplateCase{
            "TwelveThenThirteen",
            {{"u12", "Debian GNU/Linux 12 (Bookworm)"}, {"u13", "Debian GNU/Linux 13 (Trixie)"}},
            "u13",
            ""},
        TemplateCase{
            "ThirteenThenTwelve",
            {{"u13", "Debian GNU/Linux 13 (Trixie)"}, {"u12", "Debian GNU/Linux 12 (Bookworm)"}},
            "u13",
            ""},
        TemplateCase{"OnlyTwelveWithNotice",
                     {{"u11", "Debian GNU/Linux 11 (Bullseye)"},
                      {"u12", "Debian GNU/Linux 12 (Bookworm)"},
                      {"ub", "Ubuntu Server 24.04 LTS (Noble Numbat)"}},
                     "u12",
                     kNotice},
        TemplateCase{"CapitalsMatch", {{"u13", "DEBIAN 13"}}, "u13", ""},
        TemplateCase{"ThirteenWithoutDebianIgnored",
                     {{"x13", "Ubuntu 13.04 (Raring)"}, {"u12", "Debian GNU/Linux 12"}},
                     "u12",
                     kNotice},
        TemplateCase{"BothNumbersCountAsThirteen",
                     {{"u12", "Debian 12"}, {"both", "Debian 12 upgraded to 13"}},
                     "both",
                     ""},
        TemplateCase{"CodeNamesWithoutNumbers",
                     {{"bw", "debian bookworm minimal"}, {"tx", "Debian Trixie minimal"}},
                     "tx",
                     ""},
        TemplateCase{"CodeNameTwelveOnly", {{"bw", "Debian Bookworm"}}, "bw", kNotice},
        TemplateCase{"LastMatchWinsInEachGroup",
                     {{"a13", "Debian 13 A"},
                      {"a12", "Debian 12 A"},
                      {"b13", "Debian 13 B"},
                      {"b12", "Debian 12 B"}},
                     "b13",
                     ""},
        TemplateCase{
            "LastTwelveWins", {{"a12", "Debian 12 A"}, {"b12", "Debian 12 B"}}, "b12", kNotice},
        TemplateCase{"OnlyOlderDebian", {{"u11", "Debian GNU/Linux 11 (Bullseye)"}}, "", ""},
        TemplateCase{"NoTemplates", {}, "", ""}),
    [](const auto& p) { return p.param.Name; });

TEST_F(ResourceTest, TemplateListFailure) {
  // Lasting: one failure would be retried.
  fault(Json{{"method", "GET"}, {"path", "/1.3/storage/template"}, {"status", 500}, {"times", 0}});
  auto got = findDebianTemplate(ctx, *svc, ui::Reporter::standard());
  ASSERT_FALSE(got);
  // The step is put in front of the API's code, text and status, while the error kind checked
  // below survives the wrapping.
  EXPECT_EQ(got.error().message(), "list templates: SIMULATED_FAILURE: Simulated failure. (500)");
  EXPECT_TRUE(got.error().is(ErrorKind::Api));
}

// ---- createServer ----

class ServerTest : public ResourceTest {
 protected:
  void SetUp() override {
    // The override hides the base version, so it has to call it; the configuration is filled in on
    // top of that.
    ResourceTest::SetUp();
    cfg.Zone = "fi-hel2";
    cfg.Plan = "2xCPU-4GB";
    cfg.SSHPublicKey = kTestSSHKey;
    cfg.ClientName = "quillon";
  }

  // Makes the private network that a server is attached to. It uses EXPECT because ASSERT macros
  // work only in functions returning void, so after a failure the test goes on with an empty UUID.
  // The creation is logged as a request as well; a test that compares calls() has to clear the log
  // after this.
  std::string network() {
    auto uuid = cloud::createPrivateNetwork(ctx, *svc, "quillon-private", cfg.Zone);
    EXPECT_TRUE(uuid) << uuid.error().message();
    return uuid ? *uuid : "";
  }

  // Gives the body of the one server creation in the log. With none it records a failure and
  // returns a null Json instead of indexing an empty array; with several it records a failure and
  // returns the first.
  Json serverBody() {
    Json posts = requestsTo("POST", "/1.3/server");
    EXPECT_EQ(posts.size(), 1u);
    return posts.empty() ? Json() : posts[0]["body"];
  }

  InfraConfig cfg;
  // Handed straight to createServer, so the server tests don't depend on the template choice. The
  // exact-body test repeats this UUID as the "storage" of the cloned disk, and the two must change
  // together.
  const std::string debian13 = "01000000-0000-4000-8000-000020080100";
};

TEST_F(ServerTest, SendsExactlyTheListedFieldsAndReturnsTheAddresses) {
  const std::string net = network();
  // Makes the server take a while to start: with 2 here, the log below holds three GETs of the
  // server, the last of which finds it "started".
  auto st = simulator().updateSettings(Json{{"start_polls", 2}});
  ASSERT_TRUE(st);
  // Drops the network creation from the log, which would otherwise stand in front of the expected
  // calls.
  simulator().clearRequests();
  // Newlines, quotes and a dollar sign show that the script reaches the API as given, with nothing
  // escaped or expanded on the way.
  const std::string userData = "#!/bin/bash\necho 'quoted $HOME' > /root/x\n";

  ui::RecordingReporter rec2;
  auto got =
      createServer(ctx, *svc, rec2, cfg, debian13, net, "quillon-appview", userData, kFastPoll);
  std::string out = rec2.out();
  ASSERT_TRUE(got) << got.error().message();

  // The full body, so that a field added to or missing from the request shows up. NET and KEY are
  // placeholders replaced below, and user_data is added there too. Size 80 and tier maxiops are
  // what the plan 2xCPU-4GB leads to.
  Json expected = Json::parse(R"({"server": {
    "zone": "fi-hel2",
    "title": "quillon-appview",
    "hostname": "quillon-appview",
    "plan": "2xCPU-4GB",
    "metadata": "yes",
    "firewall": "on",
    "password_delivery": "none",
    "storage_devices": {"storage_device": [
      {"action": "clone", "storage": "01000000-0000-4000-8000-000020080100",
       "title": "quillon-appview-disk", "size": 80, "tier": "maxiops"}]},
    "networking": {"interfaces": {"interface": [
      {"index": 1, "type": "public", "ip_addresses": {"ip_address": [{"family": "IPv4"}]}},
      {"index": 2, "type": "private", "network": "NET",
       "ip_addresses": {"ip_address": [{"family": "IPv4"}]}}]}},
    "login_user": {"create_password": "no", "ssh_keys": {"ssh_key": ["KEY"]}}
  }})");
  expected["server"]["user_data"] = userData;
  // Array element 1 is the private interface, whose own "index" field is 2.
  expected["server"]["networking"]["interfaces"]["interface"][1]["network"] = net;
  expected["server"]["login_user"]["ssh_keys"]["ssh_key"][0] = kTestSSHKey;
  EXPECT_TRUE(sameJson(serverBody(), expected));

  // The plan list first, then the creation, then polls until "started".
  Json server = resources()["servers"][0];
  // The UUID is given out by the simulator, so the expected calls and output can only be put
  // together after the creation.
  const std::string uuid = server["uuid"];
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /1.3/plan", "POST /1.3/server",
                                               "GET /1.3/server/" + uuid, "GET /1.3/server/" + uuid,
                                               "GET /1.3/server/" + uuid}));
  EXPECT_EQ(out, "  Waiting for server " + uuid + " to start...\n");

  // Refers into the local copy of the server, which lives to the end of the test.
  const Json& ifaces = server["networking"]["interfaces"]["interface"];
  EXPECT_EQ(got->UUID, uuid);
  EXPECT_EQ(got->PublicIP, ifaces[0]["ip_addresses"]["ip_address"][0]["address"]);
  EXPECT_EQ(got->PrivateIP, "10.0.1.2");
  EXPECT_EQ(server["state"], "started");
}

// One plan and the disk it must lead to. A case without a fault reads the plans that the test
// loads; a case with one gets the fault's answer to the plan request instead.
struct SizeCase {
  std::string Name;
  std::string Plan;
  std::optional<Json> PlanListFault;  // a fault on GET /plan instead of the real list
  std::string WantTier;
  int64_t WantSize;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.Name; }

// Builds on ServerTest for its configuration, network() and serverBody(); only the plan is changed
// by each case.
class TierAndSizeTest : public ServerTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(TierAndSizeTest, FromThePlan) {
  const auto& c = GetParam();
  // The listed tier where there is one ("" leaves it out: the name rule).
  Json plans = Json::array();
  // The sizes all differ, so the disk size tells which entry was matched: DEV-1xCPU-1GB gives 20
  // and dev-1xCPU-1GB gives 30, though they differ only in case. None of them is 25, the size
  // expected when the plan can't be looked up.
  for (auto [name, size, tier] : std::vector<std::tuple<const char*, int, const char*>>{
           {"DEV-1xCPU-1GB", 20, "standard"},
           {"dev-1xCPU-1GB", 30, ""},
           {"DEVX-1", 40, ""},
           {"2xCPU-4GB", 80, "maxiops"},
           {"CLOUDNATIVE-1xCPU-2GB", 50, "standard"},
           {"ARCHIVE-1xCPU-1GB", 60, "hdd"}}) {
    Json p =
        Json{{"name", name}, {"core_number", 1}, {"memory_amount", 1024}, {"storage_size", size}};
    // The key is left out altogether, not sent as an empty string, so the tier has to come from
    // the plan's name.
    if (*tier != '\0') p["storage_tier"] = tier;
    plans.push_back(std::move(p));
  }
  scenario(Json{{"plans", plans}});
  cfg.Plan = c.Plan;
  const std::string net = network();
  // Added last, so that the setup above runs against a simulator without this fault.
  if (c.PlanListFault) fault(*c.PlanListFault);

  ui::RecordingReporter rec3;
  auto got =
      createServer(ctx, *svc, rec3, cfg, debian13, net, "quillon-hold", "#!/bin/bash\n", kFastPoll);
  // Holds for the fault cases as well: a plan list that fails or lacks the plan must not stop the
  // creation.
  ASSERT_TRUE(got) << got.error().message();
  // Copies the disk out of the temporary that serverBody() returns; a reference would dangle after
  // this statement.
  Json disk = serverBody()["server"]["storage_devices"]["storage_device"][0];
  EXPECT_EQ(disk["tier"], c.WantTier);
  EXPECT_EQ(disk["size"], c.WantSize);
}

// Answers the plan request with a list of the test's own. The simulator's plans stay as loaded, so
// it still accepts a creation with a plan that the client did not find in this list.
Json planListReply(const Json& plans) {
  return Json{{"method", "GET"},
              {"path", "/1.3/plan"},
              {"status", 200},
              {"body", Json{{"plans", Json{{"plan", plans}}}}}};
}

// A listed tier is taken as it is, otherwise the name decides. Without a usable entry the size is
// 25 and the tier still follows the name, so DEV-1xCPU-1GB gets standard and 25 instead of its
// listed 20. The 503 has times 0 and lasts, since a single one would be retried away. The entry
// "2xcpu-4gb" with 99 must not be taken for 2xCPU-4GB.
INSTANTIATE_TEST_SUITE_P(
    Plans, TierAndSizeTest,
    ::testing::Values(
        SizeCase{"DevPlanStandard", "DEV-1xCPU-1GB", std::nullopt, "standard", 20},
        SizeCase{"LowerCaseDevPlanStandard", "dev-1xCPU-1GB", std::nullopt, "standard", 30},
        SizeCase{"DevxIsNotDev", "DEVX-1", std::nullopt, "maxiops", 40},
        SizeCase{"GeneralPlanMaxiops", "2xCPU-4GB", std::nullopt, "maxiops", 80},
        SizeCase{"ListedStandardTier", "CLOUDNATIVE-1xCPU-2GB", std::nullopt, "standard", 50},
        SizeCase{"ListedHddTier", "ARCHIVE-1xCPU-1GB", std::nullopt, "hdd", 60},
        SizeCase{"PlanListFailsDevPlan", "DEV-1xCPU-1GB",
                 Json{{"method", "GET"}, {"path", "/1.3/plan"}, {"status", 503}, {"times", 0}},
                 "standard", 25},
        SizeCase{"PlanListFails", "2xCPU-4GB",
                 Json{{"method", "GET"}, {"path", "/1.3/plan"}, {"status", 503}, {"times", 0}},
                 "maxiops", 25},
        SizeCase{"PlanNotListed", "2xCPU-4GB",
                 planListReply(Json::array({Json{{"name", "1xCPU-1GB"}, {"storage_size", 50}}})),
                 "maxiops", 25},
        SizeCase{"NameMatchIsCaseSensitive", "2xCPU-4GB",
                 planListReply(Json::array({Json{{"name", "2xcpu-4gb"}, {"storage_size", 99}}})),
                 "maxiops", 25}),
    [](const auto& p) { return p.param.Name; });

// The name rule by itself: "DEV-" at the start, in capitals or not, gives standard. The dash is
// part of it, so "DEVX-1" and a bare "DEV" get maxiops, as does an empty name.
TEST(StorageTier, FromThePlanName) {
  for (auto [plan, tier] :
       std::vector<std::pair<const char*, const char*>>{{"DEV-1xCPU-1GB", "standard"},
                                                        {"dev-1xCPU-1GB", "standard"},
                                                        {"Dev-2xCPU-4GB", "standard"},
                                                        {"DEVX-1", "maxiops"},
                                                        {"1xCPU-1GB", "maxiops"},
                                                        {"DEV", "maxiops"},
                                                        {"", "maxiops"}}) {
    EXPECT_EQ(cloud::storageTierFor(plan), tier) << plan;
  }
}

// These cases run in a plain loop and not as GoogleTest parameters, so their names may hold
// spaces.
struct AddressCase {
  std::string Name;
  std::vector<cloud::Interface> Interfaces;
  std::string WantPublic, WantPrivate;
};

// Builds an interface with the addresses in the given order. A family may be repeated, which the
// case of a later private address needs.
cloud::Interface iface(const std::string& type,
                       std::vector<std::pair<std::string, std::string>> addrs) {
  cloud::Interface i;
  i.Type = type;
  for (const auto& [family, address] : addrs) {
    cloud::IPAddress a;
    a.Family = family;
    a.Address = address;
    i.IPAddresses.push_back(a);
  }
  return i;
}

TEST(ServerAddresses, PicksByInterfaceTypeAndFamily) {
  const std::vector<AddressCase> cases = {
      {"public and private",
       {iface("public", {{"IPv4", "127.0.1.1"}}), iface("private", {{"IPv4", "10.0.1.2"}})},
       "127.0.1.1",
       "10.0.1.2"},
      {"utility changes neither",
       {iface("public", {{"IPv4", "127.0.1.1"}}), iface("utility", {{"IPv4", "10.3.0.2"}}),
        iface("private", {{"IPv4", "10.0.1.2"}})},
       "127.0.1.1",
       "10.0.1.2"},
      {"utility only", {iface("utility", {{"IPv4", "10.3.0.2"}})}, "", ""},
      {"IPv6 after IPv4 on public keeps IPv4",
       {iface("public", {{"IPv4", "127.0.1.1"}, {"IPv6", "2001:db8::1"}})},
       "127.0.1.1",
       ""},
      {"IPv6 only on public", {iface("public", {{"IPv6", "2001:db8::1"}})}, "", ""},
      {"later public interface overwrites",
       {iface("public", {{"IPv4", "127.0.1.1"}}), iface("public", {{"IPv4", "127.0.1.9"}})},
       "127.0.1.9",
       ""},
      {"later private address overwrites",
       {iface("private", {{"IPv4", "10.0.1.2"}, {"IPv4", "10.0.1.7"}})},
       "",
       "10.0.1.7"},
      {"type and family compared exactly",
       {iface("Public", {{"IPv4", "127.0.1.1"}}), iface("private", {{"ipv4", "10.0.1.2"}})},
       "",
       ""},
      {"no interfaces", {}, "", ""},
  };
  for (const auto& c : cases) {
    cloud::ServerDetails d;
    d.UUID = "00000000-0000-4000-8000-000000000001";
    d.Interfaces = c.Interfaces;
    // Works on the details alone, so these cases need neither the simulator nor a service.
    ServerState st = cloud::serverStateFrom(d);
    EXPECT_EQ(st.UUID, d.UUID) << c.Name;
    EXPECT_EQ(st.PublicIP, c.WantPublic) << c.Name;
    EXPECT_EQ(st.PrivateIP, c.WantPrivate) << c.Name;
  }
}

TEST_F(ServerTest, AddressesComeFromTheLastPoll) {
  const std::string net = network();
  // The final poll lists other interfaces than the creation's reply.
  Json details = Json::parse(R"({"server": {
    "uuid": "00aaaaaa-0000-4000-8000-000000000042", "state": "started",
    "networking": {"interfaces": {"interface": [
      {"index": 1, "type": "utility", "ip_addresses": {"ip_address": [
        {"address": "10.3.0.9", "family": "IPv4"}]}},
      {"index": 2, "type": "public", "ip_addresses": {"ip_address": [
        {"address": "127.0.9.9", "family": "IPv4"}, {"address": "2001:db8::9", "family": "IPv6"}]}},
      {"index": 3, "type": "private", "ip_addresses": {"ip_address": [
        {"address": "10.0.1.42", "family": "IPv4"}]}}]}}}})");
  // The path ends in a wildcard because the server's UUID isn't known before the creation. The
  // state "started" in this reply ends the wait, and its UUID, unlike the created server's, shows
  // which reply the result was read from. The utility interface stands first, so picking by place
  // would give 10.3.0.9.
  fault(Json{{"method", "GET"}, {"path", "/1.3/server/*"}, {"status", 200}, {"body", details}});

  ui::RecordingReporter rec4;
  auto got = createServer(ctx, *svc, rec4, cfg, debian13, net, "quillon-appview", "x", kFastPoll);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->UUID, "00aaaaaa-0000-4000-8000-000000000042");
  EXPECT_EQ(got->PublicIP, "127.0.9.9");
  EXPECT_EQ(got->PrivateIP, "10.0.1.42");
}

TEST_F(ServerTest, Failures) {
  const std::string net = network();

  // A rejected creation comes back unchanged and nothing is awaited.
  simulator().clearRequests();
  // Stays empty below, because the line about waiting may only appear once a creation was
  // accepted.
  ui::RecordingReporter rec5;
  const std::string missing = "03000000-0000-4000-8000-00000000dead";
  auto rejected =
      createServer(ctx, *svc, rec5, cfg, debian13, missing, "quillon-appview", "x", kFastPoll);
  EXPECT_EQ(rec5.out(), "");
  ASSERT_FALSE(rejected);
  // The API's error without a step in front, unlike the failed wait further down, which gets "wait
  // for server: ". A caller can tell from the text whether a server was made.
  EXPECT_EQ(rejected.error().message(),
            "NETWORK_NOT_FOUND: The network " + missing + " does not exist. (404)");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /1.3/plan", "POST /1.3/server"}));

  // A wait that fails is wrapped; the server stays in the account. (One 404
  // is tolerated: a server just created may not be known everywhere yet.)
  fault(Json{{"method", "GET"}, {"path", "/1.3/server/*"}, {"status", 404}, {"times", 0}});
  ui::RecordingReporter rec6;
  auto lost = createServer(ctx, *svc, rec6, cfg, debian13, net, "quillon-appview", "x", kFastPoll);
  std::string out = rec6.out();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "wait for server: SIMULATED_FAILURE: Simulated failure. (404)");
  // Exactly one server: the rejected creation left none behind, and the one whose wait failed was
  // not deleted.
  ASSERT_EQ(resources()["servers"].size(), 1u);
  EXPECT_EQ(out, "  Waiting for server " + resources()["servers"][0]["uuid"].get<std::string>() +
                     " to start...\n");
}

// ---- createFirewallRules ----

TEST_F(ResourceTest, FirewallRulesReplaceTheServersList) {
  // The server starts out with a rule of its own, which makes the result Replaced. The next test
  // starts from a server without rules and gets Set.
  const std::string uuid = "00bbbbbb-0000-4000-8000-000000000001";
  scenario(Json{
      {"servers",
       Json::array({Json{
           {"uuid", uuid},
           {"title", "quillon-appview"},
           {"zone", "fi-hel2"},
           {"state", "started"},
           {"firewall_rules", Json::array({Json{{"direction", "in"}, {"action", "accept"}}})}}})}});
  auto change = createFirewallRules(ctx, *svc, uuid);
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_EQ(*change, cloud::FirewallChange::Replaced);

  // The list goes out in a single PUT, so there is no moment at which only some of the new rules
  // are in place.
  Json puts = requestsTo("PUT", "/1.3/server/" + uuid + "/firewall_rule");
  ASSERT_EQ(puts.size(), 1u);
  // The raw string needs its own delimiter: a comment such as "Allow DNS replies (UDP)" contains a
  // parenthesis followed by a quote, which would end a plain R"( literal. Positions and ports are
  // sent as strings. Rule 7 names no family or protocol, so it isn't limited to one.
  EXPECT_TRUE(sameJson(puts[0]["body"], Json::parse(R"json({"firewall_rules": {"firewall_rule": [
    {"position": "1", "direction": "in", "action": "accept", "family": "IPv4", "protocol": "tcp",
     "destination_port_start": "22", "destination_port_end": "22", "comment": "Allow SSH"},
    {"position": "2", "direction": "in", "action": "accept", "family": "IPv4", "protocol": "udp",
     "source_port_start": "53", "source_port_end": "53", "destination_port_start": "32768",
     "destination_port_end": "60999", "comment": "Allow DNS replies (UDP)"
},
    {"position": "3", "direction": "in", "action": "accept", "family": "IPv4", "protocol": "tcp",
     "source_port_start": "53", "source_port_end": "53", "destination_port_start": "32768",
     "destination_port_end": "60999", "comment": "Allow DNS replies (TCP)"},
    {"position": "4", "direction": "in", "action": "accept", "family": "IPv4", "protocol": "tcp",
     "source_port_start": "80", "source_port_end": "80", "destination_port_start": "32768",
     "destination_port_end": "60999", "comment": "Allow HTTP replies"},
    {"position": "5", "direction": "in", "action": "accept", "family": "IPv4", "protocol": "tcp",
     "source_port_start": "443", "source_port_end": "443", "destination_port_start": "32768",
     "destination_port_end": "60999", "comment": "Allow HTTPS replies"},
    {"position": "6", "direction": "in", "action": "accept", "family": "IPv4", "protocol": "udp",
     "source_port_start": "123", "source_port_end": "123", "destination_port_start": "32768",
     "destination_port_end": "60999", "comment": "Allow NTP replies"},
    {"position": "7", "direction": "in", "action": "drop", "comment": "Drop all other inbound"}
  ]}})json")));
  EXPECT_EQ(puts[0]["status"], 204);
  // The old rule is gone; the new ones are in place.
  Json stored = resources()["firewall_rules"][uuid];
  // Seven and not eight: the list was replaced, not added to.
  ASSERT_EQ(stored.size(), 7u);
  EXPECT_EQ(stored[6]["comment"], "Drop all other inbound");

  // Repeating it is harmless, and finds the list as it left it (as the API
  // gives it back: every field, unset ones empty).
  auto again = createFirewallRules(ctx, *svc, uuid);
  ASSERT_TRUE(again) << again.error().message();
  // Unchanged depends on a comparison that takes a field the API returns empty for the same as one
  // that was never set.
  EXPECT_EQ(*again, cloud::FirewallChange::Unchanged);
  EXPECT_EQ(resources()["firewall_rules"][uuid].size(), 7u);

  // For an unknown server the API's error comes back with nothing put in front.
  const std::string missing = "00bbbbbb-0000-4000-8000-00000000dead";
  auto gone = createFirewallRules(ctx, *svc, missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "SERVER_NOT_FOUND: The server " + missing + " does not exist. (404)");
}

// The firewall keeps no connection state: the replies to what the server
// asks for itself (its resolver, apt's mirrors, the object storage, NTP)
// pass as packets of their own, and nothing unasked for does.
TEST_F(ResourceTest, FirewallLetsInTheRepliesTheServerWaitsFor) {
  const std::string uuid = "00bbbbbb-0000-4000-8000-000000000003";
  scenario(Json{{"servers", Json::array({Json{{"uuid", uuid},
                                              {"title", "quillon-hold"},
                                              {"zone", "fi-hel2"},
                                              {"state", "started"},
                                              {"firewall", "on"}}})}});
  auto change = createFirewallRules(ctx, *svc, uuid);
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_EQ(*change, cloud::FirewallChange::Set);

  // A packet as it arrives at the server: From and FromPort belong to the sender, ToPort is the
  // port on the server, and Interface is the network it comes in on.
  struct Case {
    const char* Name;
    const char* Protocol;
    const char* From;
    int FromPort, ToPort;
    const char* Interface;
    const char* Want;
  };
  // The client range is tried at both ends: 32768 and 60999 are let in, 61000 is dropped, and so
  // is 8080 even from port 443. SSH is matched by its destination port 22, whatever port it comes
  // from. The last row passes although none of the seven rules allows port 5000, so the closing
  // drop doesn't reach the private network, while it does reach the utility network.
  const Case cases[] = {
      {"DNS reply (UDP)", "udp", "94.237.127.9", 53, 41000, "public", "accept"},
      {"DNS reply (TCP)", "tcp", "94.237.40.9", 53, 32768, "public", "accept"},
      {"apt download's reply", "tcp", "151.101.2.132", 80, 60999, "public", "accept"},
      {"apt over HTTPS", "tcp", "151.101.2.132", 443, 45000, "public", "accept"},
      {"S3 reply from the object storage", "tcp", "94.237.1.10", 443, 51234, "public", "accept"},
      {"NTP reply", "udp", "162.159.200.1", 123, 50000, "public", "accept"},
      {"SSH", "tcp", "203.0.113.5", 51000, 22, "public", "accept"},
      {"unsolicited TCP to a service port", "tcp", "203.0.113.5", 51000, 5000, "public", "drop"},
      {"from port 443 below the client range", "tcp", "203.0.113.5", 443, 8080, "public", "drop"},
      {"from port 53 above the client range", "udp", "203.0.113.5", 53, 61000, "public", "drop"},
      {"unsolicited on the utility network", "tcp", "10.3.0.9", 40000, 5000, "utility", "drop"},
      {"the load balancer over the private network", "tcp", "10.0.1.9", 40000, 5000, "private",
       "accept"},
  };
  for (const Case& c : cases) {
    // Has the simulator judge the packet by the rules it now stores for this server, so the test
    // covers what the list does and not just how it is written.
    Json v = simulator().firewallVerdict(Json{{"server", uuid},
                                              {"interface", c.Interface},
                                              {"protocol", c.Protocol},
                                              {"source_address", c.From},
                                              {"source_port", c.FromPort},
                                              {"destination_port", c.ToPort}});
    // value() gives an empty string if there is no "action", which then fails as a mismatch with
    // the whole verdict printed, where a plain lookup could end the loop.
    EXPECT_EQ(v.value("action", ""), c.Want) << c.Name << ": " << v.dump();
  }
}

TEST(FirewallRules, SameListWhateverThePositions) {
  auto rules = cloud::firewallRules();
  auto renumbered = rules;
  // Moves positions 1 to 7 to 11 to 17. The order stays the same, and that is what the comparison
  // goes by.
  for (auto& r : renumbered) r.Position += 10;
  EXPECT_TRUE(cloud::sameFirewallRules(rules, renumbered));
  auto reordered = rules;
  // Swaps the elements and leaves their contents alone. Order counts in the comparison, so the
  // same rules in another order are a different list.
  std::swap(reordered[0], reordered[1]);
  EXPECT_FALSE(cloud::sameFirewallRules(rules, reordered));
  // The braces build a list of all rules but the last, six of the seven. Without its closing drop
  // the list must not pass for the full one, or createFirewallRules could report Unchanged for it.
  EXPECT_FALSE(cloud::sameFirewallRules(rules, {rules.begin(), rules.end() - 1}));
  // The last rule drops whatever came this far.
  EXPECT_EQ(rules.back().Action, "drop");
  // A protocol here would narrow the drop to that protocol, and packets of another one would get
  // past the end of the list.
  EXPECT_TRUE(rules.back().Protocol.empty());
}

}  // namespace
}  // namespace upcloud::test
