// Finding the deployment's resources by name (what counts as a match, and
// the error for more than one), and the creations that never make a second
// copy: a lost reply is followed by a look-up, not by a blind re-send.
#include "cloud/lookup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/discovery.h"
#include "cloud/network.h"
#include "cloud/servers.h"
#include "resource_fixture.h"

namespace upcloud::test {
namespace {

using namespace cloud;

// Two UUIDs that differ in the last digit, so a test can hold two resources of one name and tell
// from the result or the error text which was meant.
constexpr const char* kA = "00aaaaaa-0000-4000-8000-000000000001";
constexpr const char* kB = "00aaaaaa-0000-4000-8000-000000000002";

// The deployment the look-ups work for.
const Owner kMe{"0123456789abcdef", "quillon"};

// The registry-deployment value decides whose resource it is. The client label stays quillon
// whatever the id, so a resource built with another id differs in ownership alone, not in client
// name.
Json flatLabels(const std::string& id) {
  return Json::array({Json{{"key", "registry-deployment"}, {"value", id}},
                      Json{{"key", "registry-client"}, {"value", "quillon"}}});
}

// Title and hostname are passed apart because either one can make a match. The id defaults to
// kMe's; another id makes the server someone else's, and an empty one leaves it without any
// labels.
Json server(const char* uuid, const char* title, const char* hostname, const char* zone,
            const std::string& id = kMe.DeploymentID) {
  Json s{{"uuid", uuid},
         {"title", title},
         {"hostname", hostname},
         {"zone", zone},
         {"state", "started"}};
  // A server's labels sit one level deeper, as an array under "label", while the networks, load
  // balancers and storages below carry the array directly.
  s["labels"] = Json{{"label", id.empty() ? Json::array() : flatLabels(id)}};
  return s;
}

// Every network built here carries kMe's label, so when a look-up passes one over, the reason has
// to be its name, type or zone and not its owner.
Json network(const char* uuid, const char* name, const char* type, const char* zone) {
  return Json{{"uuid", uuid},
              {"name", name},
              {"type", type},
              {"zone", zone},
              {"labels", flatLabels(kMe.DeploymentID)},
              {"ip_networks", Json{{"ip_network", Json::array({Json{{"address", "10.0.1.0/24"},
                                                                    {"family", "IPv4"},
                                                                    {"dhcp", "yes"}}})}}}};
}

// No operational_state is set here. A test that depends on the state adds it to the returned
// object.
Json loadBalancer(const char* uuid, const char* name, const char* zone,
                  const std::string& id = kMe.DeploymentID) {
  return Json{{"uuid", uuid},
              {"name", name},
              {"zone", zone},
              {"plan", "development"},
              {"labels", id.empty() ? Json::array() : flatLabels(id)}};
}

// Each row is a server list and what the look-up for quillon-hold in fi-hel2 must make of it. A
// wrong zone or name means "none", which is a success, while a match that is not kMe's or is not
// unique is an error.
TEST_F(ResourceTest, ServersAreFoundByTitleOrHostnameInTheZone) {
  struct Case {
    const char* Name;
    Json Servers;
    std::string Want;   // the UUID found; empty: none
    std::string Error;  // non-empty: the look-up fails so
  };
  // The rows also fix the order of the checks. "Ours beside another's" has two matches, yet
  // expects the ownership error naming kB and not the "2 servers named" one, so ownership is
  // settled before matches are counted. "Two of the name" matches kB by title alone, since its
  // hostname is x.
  const std::vector<Case> cases = {
      {"none", Json::array(), "", ""},
      {"by title", Json::array({server(kA, "quillon-hold", "h", "fi-hel2")}), kA, ""},
      {"by hostname", Json::array({server(kA, "other", "quillon-hold", "fi-hel2")}), kA, ""},
      {"another zone is another deployment",
       Json::array({server(kA, "quillon-hold", "quillon-hold", "de-fra1")}), "", ""},
      {"a similar name is not it",
       Json::array({server(kA, "quillon-hold-2", "quillon-hold-2", "fi-hel2")}), "", ""},
      {"another deployment's",
       Json::array({server(kA, "quillon-hold", "quillon-hold", "fi-hel2", "fedcba9876543210")}), "",
       std::string("server quillon-hold (") + kA +
           ") belongs to another deployment (id fedcba9876543210); choose another client name "
           "or remove it"},
      {"no deployment id", Json::array({server(kA, "quillon-hold", "quillon-hold", "fi-hel2", "")}),
       "",
       std::string("server quillon-hold (") + kA +
           ") carries no deployment id, so it is not this deployment's; choose another client "
           "name or remove it"},
      {"ours beside another's is refused all the same",
       Json::array({server(kA, "quillon-hold", "quillon-hold", "fi-hel2"),
                    server(kB, "quillon-hold", "quillon-hold", "fi-hel2", "fedcba9876543210")}),
       "",
       std::string("server quillon-hold (") + kB +
           ") belongs to another deployment (id fedcba9876543210); choose another client name "
           "or remove it"},
      {"two of the name",
       Json::array({server(kA, "quillon-hold", "quillon-hold", "fi-hel2"),
                    server(kB, "quillon-hold", "x", "fi-hel2")}),
       "",
       std::string("2 servers named quillon-hold in fi-hel2: ") + kA + ", " + kB +
           " (delete all but one, then run again)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    scenario(Json{{"servers", c.Servers}});
    auto found = findServerByName(ctx, *svc, "fi-hel2", "quillon-hold", kMe);
    // An expected error ends the row here, because a failed result holds no value for the lines
    // below to read.
    if (!c.Error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), c.Error);
      continue;
    }
    ASSERT_TRUE(found) << found.error().message();
    // The result has two layers: the outer one says whether the look-up worked, the inner one
    // whether anything was found. An empty inner value becomes "", which is how the table writes
    // "none".
    EXPECT_EQ(found->has_value() ? (*found)->UUID : "", c.Want);
  }
}

// The two networks share name, type and owner and differ only in zone, so finding kA for fi-hel2
// shows that the zone decides.
TEST_F(ResourceTest, NetworksLoadBalancersAndStoragesAreFoundByName) {
  scenario(
      Json{{"networks", Json::array({network(kA, "quillon-private", "private", "fi-hel2"),
                                     network(kB, "quillon-private", "private", "de-fra1")})},
           {"load_balancers", Json::array({loadBalancer("0a000000-0000-4000-8000-0000000000a1",
                                                        "quillon-lb", "fi-hel2")})},
           {"object_storages", Json::array({Json{{"uuid", "12000000-0000-4000-8000-0000000000a1"},
                                                 {"name", "quillon"},
                                                 {"region", "europe-1"},
                                                 {"labels", flatLabels(kMe.DeploymentID)}}})}});
  auto net = findPrivateNetworkByName(ctx, *svc, "fi-hel2", "quillon-private", kMe);
  ASSERT_TRUE(net) << net.error().message();
  // With value_or a network that was not found fails the comparison, where dereferencing an empty
  // optional would be undefined behaviour.
  EXPECT_EQ(net->value_or(""), kA);
  auto none = findPrivateNetworkByName(ctx, *svc, "nl-ams1", "quillon-private", kMe);
  ASSERT_TRUE(none);
  // The first look-up listed networks too, with its own zone, so the check that follows takes the
  // last request to see the one for nl-ams1.
  EXPECT_FALSE(none->has_value());
  // The listing is asked for the zone.
  EXPECT_EQ(requestsTo("GET", "/1.3/network/").back()["query"], "zone=nl-ams1");

  auto lb = findLoadBalancerByName(ctx, *svc, "fi-hel2", "quillon-lb", kMe);
  ASSERT_TRUE(lb) << lb.error().message();
  EXPECT_EQ((*lb)->UUID, "0a000000-0000-4000-8000-0000000000a1");
  auto otherZone = findLoadBalancerByName(ctx, *svc, "de-fra1", "quillon-lb", kMe);
  ASSERT_TRUE(otherZone);
  EXPECT_FALSE(otherZone->has_value());

  auto os = findObjectStorageByName(ctx, *svc, "europe-1", "quillon", kMe);
  ASSERT_TRUE(os) << os.error().message();
  EXPECT_EQ((*os)->UUID, "12000000-0000-4000-8000-0000000000a1");
  // "quillo" is a prefix of the stored name "quillon", so a look-up that matched on prefixes would
  // find the storage and fail here.
  auto noOS = findObjectStorageByName(ctx, *svc, "europe-1", "quillo", kMe);
  ASSERT_TRUE(noOS);
  EXPECT_FALSE(noOS->has_value());
  // Only the chosen region is looked at.
  auto otherRegion = findObjectStorageByName(ctx, *svc, "europe-2", "quillon", kMe);
  ASSERT_TRUE(otherRegion);
  EXPECT_FALSE(otherRegion->has_value());
  // Another deployment's load balancer of the name stops the look-up.
  auto notMine = findLoadBalancerByName(ctx, *svc, "fi-hel2", "quillon-lb",
                                        Owner{"fedcba9876543210", "quillon"});
  // The roles are swapped here: the load balancer is still labelled with kMe's id and the caller
  // is the other deployment, so the message quotes 0123456789abcdef as the foreign id.
  ASSERT_FALSE(notMine);
  EXPECT_EQ(notMine.error().message(),
            "load balancer quillon-lb (0a000000-0000-4000-8000-0000000000a1) belongs to another "
            "deployment (id 0123456789abcdef); choose another client name or remove it");
}

// Both resources have the right name, zone and label, so only the network's type and the load
// balancer's state rule them out. They are treated as absent, not as errors, which leaves the
// caller free to create new ones.
TEST_F(ResourceTest, APublicNetworkOrOneBeingDeletedIsNotTakenOver) {
  // Whichever of the deletion's states the load balancer is in.
  for (const char* state : {"delete-server", "delete-dns", "delete-network", "delete-service"}) {
    SCOPED_TRACE(state);
    Json dying = loadBalancer("0a000000-0000-4000-8000-0000000000a1", "quillon-lb", "fi-hel2");
    dying["operational_state"] = state;
    scenario(Json{{"networks", Json::array({network(kA, "quillon-private", "public", "fi-hel2")})},
                  {"load_balancers", Json::array({dying})}});
    auto net = findPrivateNetworkByName(ctx, *svc, "fi-hel2", "quillon-private", kMe);
    ASSERT_TRUE(net);
    EXPECT_FALSE(net->has_value());
    auto lb = findLoadBalancerByName(ctx, *svc, "fi-hel2", "quillon-lb", kMe);
    ASSERT_TRUE(lb);
    EXPECT_FALSE(lb->has_value());
  }
  // One coming up, or running, is.
  for (const char* state : {"pending", "setup-dns", "running"}) {
    SCOPED_TRACE(state);
    Json lb = loadBalancer("0a000000-0000-4000-8000-0000000000a1", "quillon-lb", "fi-hel2");
    lb["operational_state"] = state;
    scenario(Json{{"load_balancers", Json::array({lb})}});
    auto found = findLoadBalancerByName(ctx, *svc, "fi-hel2", "quillon-lb", kMe);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->has_value());
  }
}

// A busy account: the resource the tool looks for is on a later page of a
// paged list, and every page is read (limit=100, offsets until a short
// page), so it is found rather than made a second time.
TEST_F(ResourceTest, EveryPageOfAPagedListIsRead) {
  // The sizes are chosen around the page limit of 100. The 150 fillers plus the wanted entry make
  // 151 load balancers and 151 storages, so the wanted one, pushed last, is at index 150 on the
  // second page. That page has 51 entries, is therefore short, and ends the reading.
  const std::string os = "12000000-0000-4000-8000-0000000000a1";
  // The number is padded to the twelve digits of a UUID's last group: 149 gives 000000000149.
  auto uuidOf = [](int i) { return fmt::format("0a000000-0000-4000-8000-{:012d}", i); };
  Json lbs = Json::array(), bundles = Json::array(), storages = Json::array();
  Json users = Json::array(), buckets = Json::array(), plans = Json::array();
  for (int i = 0; i < 150; ++i) {
    lbs.push_back(loadBalancer(uuidOf(i).c_str(), fmt::format("other-{}", i).c_str(), "fi-hel2"));
    bundles.push_back(Json{{"uuid", uuidOf(i)}, {"name", fmt::format("tls-{}", i)}});
    storages.push_back(Json{{"uuid", fmt::format("12000000-0000-4000-8000-{:012d}", i)},
                            {"name", fmt::format("other{}", i)}});
    users.push_back(Json{{"username", fmt::format("u{}", i)}});
    // Bucket names are padded to three digits, b000 to b149, so order by name and order by number
    // agree and b149 is last either way.
    buckets.push_back(Json{{"name", fmt::format("b{:03d}", i)}, {"deleted", false}});
  }
  // Eleven plans and "essentials" make 12, just past a default page of 10 but well within a limit
  // of 100. Without an explicit limit the last two would be missing.
  for (int i = 0; i < 11; ++i) plans.push_back(Json{{"name", fmt::format("plan-{}", i)}});
  lbs.push_back(loadBalancer("0a000000-0000-4000-8000-0000000000ff", "quillon-lb", "fi-hel2"));
  // Users and buckets hang on this storage alone, and their 150 entries each need a second page of
  // their own.
  storages.push_back(Json{{"uuid", os},
                          {"name", "quillon"},
                          {"region", "europe-1"},
                          {"labels", flatLabels(kMe.DeploymentID)},
                          {"users", users},
                          {"buckets", buckets}});
  plans.push_back(Json{{"name", "essentials"}});
  scenario(Json{{"load_balancers", lbs},
                {"certificate_bundles", bundles},
                {"object_storages", storages},
                {"lb_plans", plans}});

  auto lb = findLoadBalancerByName(ctx, *svc, "fi-hel2", "quillon-lb", kMe);
  ASSERT_TRUE(lb) << lb.error().message();
  ASSERT_TRUE(lb->has_value());
  EXPECT_EQ((*lb)->UUID, "0a000000-0000-4000-8000-0000000000ff");
  auto found = findObjectStorageByName(ctx, *svc, "europe-1", "quillon", kMe);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->UUID, os);

  auto listedBundles = svc->listCertificateBundles(ctx);
  ASSERT_TRUE(listedBundles) << listedBundles.error().message();
  // The wanted bundle has index 149, so it is on the second page and could not be picked from the
  // first alone.
  auto bundle = pickCertificateBundle(*listedBundles, "tls-149", {uuidOf(149)});
  ASSERT_TRUE(bundle && bundle->has_value());
  auto listedPlans = svc->getLoadBalancerPlans(ctx);
  ASSERT_TRUE(listedPlans) << listedPlans.error().message();
  ASSERT_EQ(listedPlans->size(), 12u) << "the default page holds 10 plans";
  EXPECT_EQ(listedPlans->back().Name, "essentials");
  auto listedUsers = svc->listUsers(ctx, os);
  ASSERT_TRUE(listedUsers) << listedUsers.error().message();
  EXPECT_EQ(listedUsers->size(), 150u);
  auto listedBuckets = svc->listBuckets(ctx, os);
  ASSERT_TRUE(listedBuckets) << listedBuckets.error().message();
  EXPECT_EQ(listedBuckets->size(), 150u);
  EXPECT_EQ(listedBuckets->back().Name, "b149");

  // The counts are exact, so they catch a page too many as well as one too few: 151 or 150 entries
  // take two requests and 12 plans take one. They also rely on requestsTo matching the whole path,
  // since the bundles and plans paths begin with /1.3/load-balancer too.
  const std::vector<std::pair<std::string, size_t>> pagesRead = {
      {"/1.3/load-balancer", 2},
      {"/1.3/load-balancer/certificate-bundles", 2},
      {"/1.3/object-storage-2", 2},
      {"/1.3/load-balancer/plans", 1},
      {"/1.3/object-storage-2/" + os + "/users", 2},
      {"/1.3/object-storage-2/" + os + "/buckets", 2},
  };
  for (const auto& [path, pages] : pagesRead) {
    Json sent = requestsTo("GET", path);
    ASSERT_EQ(sent.size(), pages) << path;
    for (size_t i = 0; i < pages; ++i) {
      // The limit is sent from the first request on, and the offset grows by the limit: 0, then
      // 100.
      EXPECT_EQ(sent[i]["query"], fmt::format("limit=100&offset={}", i * 100)) << path;
    }
  }
}

// A service that ignores the offset would hand out its first page for ever:
// the reading stops with an error instead of looping or doubling entries.
TEST_F(ResourceTest, APagedListThatRepeatsItsPageIsAnError) {
  // Exactly 100 entries make a full page, so the reader cannot take it for the last one and has to
  // ask again at offset 100.
  Json page = Json::array();
  for (int i = 0; i < 100; ++i) page.push_back(loadBalancer(kA, "other", "fi-hel2"));
  // With times set to 0 the fault stays in force for every request, so the second one gets the
  // same page whatever its offset.
  fault(Json{{"method", "GET"},
             {"path", "/1.3/load-balancer"},
             {"status", 200},
             {"body", page},
             {"times", 0}});
  auto lb = findLoadBalancerByName(ctx, *svc, "fi-hel2", "quillon-lb", kMe);
  ASSERT_FALSE(lb);
  EXPECT_EQ(lb.error().message(),
            "look up load balancer quillon-lb: GET /load-balancer: the list repeats its page at "
            "offset 100");
  // The second page is already recognised as a repeat, so no third request goes out.
  EXPECT_EQ(requestsTo("GET", "/1.3/load-balancer").size(), 2u);
}

TEST_F(ResourceTest, AFailedLookUpNamesWhatWasLookedFor) {
  // The fault is good for one request, so a retry would have succeeded and found no server. That
  // an error comes back shows a 403 is not retried.
  fault(Json{{"method", "GET"}, {"path", "/1.3/server"}, {"status", 403}});
  auto found = findServerByName(ctx, *svc, "fi-hel2", "quillon-hold", kMe);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "look up server quillon-hold: SIMULATED_FAILURE: Simulated failure. (403)");
}

// The search for labelled deployments reads its listings side by side (the
// networks once the zones are known); what it found and the failure it
// reports are those of listings read in turn: servers, load balancers,
// networks, object storages.
TEST_F(ResourceTest, TheDeploymentSearchReadsItsListsAtOnceTheFirstFailureInOrder) {
  // The server is in fi-hel2 and the load balancer in de-fra1, which gives the search two zones to
  // list networks in although the only network is in the first.
  Json servers = Json::array({server(kA, "quillon-appview", "a", "fi-hel2")});
  Json lbs =
      Json::array({loadBalancer("0a000000-0000-4000-8000-000000000001", "quillon-lb", "de-fra1")});
  Json nets = Json::array(
      {network("03000000-0000-4000-8000-000000000001", "quillon-private", "private", "fi-hel2")});
  scenario(Json{{"servers", servers}, {"load_balancers", lbs}, {"networks", nets}});
  auto found = findDeployments(ctx, *svc, "quillon");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  // The result is keyed by the deployment id taken from the labels, so three resources in two
  // zones come together under one entry.
  const FoundDeployment& d = found->at(kMe.DeploymentID);
  EXPECT_EQ(d.Servers.size(), 1u);
  EXPECT_EQ(d.LoadBalancers.size(), 1u);
  EXPECT_EQ(d.Networks.size(), 1u);
  // One network listing per zone the servers and load balancers are in.
  int networkLists = 0;
  // rfind with position 0 tests for a prefix, so a path with a trailing slash counts as well. The
  // comparison yields a bool, which adds 0 or 1.
  for (const auto& r : log())
    networkLists += r["path"].get<std::string>().rfind("/1.3/network", 0) == 0;
  EXPECT_EQ(networkLists, 2) << log().dump();

  // Each listing fails with a status of its own.
  const std::vector<std::pair<const char*, int>> lbFails = {{"/1.3/load-balancer", 409}},
                                                 netFails = {{"/1.3/network", 400}},
                                                 storageFails = {{"/1.3/object-storage-2", 403}};
  // Since no two listings fail with the same status, the status in the reported error tells which
  // listing it came from.
  struct Row {
    const char* What;
    std::vector<std::vector<std::pair<const char*, int>>> Failing;
    int Status;  // of the error reported
  };
  // The second row registers its faults in the reverse of the reporting order and still expects
  // the load balancers' 409, so neither the order of registration nor which reply arrives first
  // may decide.
  const std::vector<Row> rows = {
      {"networks before object storages", {netFails, storageFails}, 400},
      {"load balancers before both", {storageFails, netFails, lbFails}, 409},
      {"object storages alone", {storageFails}, 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    // Loading the scenario again also clears the previous row's lasting faults. Otherwise the
    // network fault would still be there in the last row, which would report 400 instead of 403.
    scenario(Json{{"servers", servers}, {"load_balancers", lbs}, {"networks", nets}});
    for (const auto& fails : row.Failing) {
      for (const auto& [path, status] : fails) {
        fault(Json{{"method", "GET"}, {"path", path}, {"status", status}, {"times", 0}});
      }
    }
    auto failed = findDeployments(ctx, *svc, "quillon");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("look for labelled deployments: "))
        << failed.error().message();
    // find gives a null pointer when the error has no API error within it, so this must stop the
    // test before the status is read.
    ASSERT_NE(failed.error().find(ErrorKind::Api), nullptr) << failed.error().message();
    EXPECT_EQ(failed.error().find(ErrorKind::Api)->status(), row.Status)
        << failed.error().message();
  }
}

// The network's creation, with every way a reply can go missing: one
// network in the end, whether the API acted on the first request or not.
TEST_F(ResourceTest, APrivateNetworkIsCreatedOnceWhateverHappensToTheReply) {
  // In the first two outcomes nothing was created, so the request has to be sent again. In the
  // last two the network exists though the caller heard nothing, and a blind second POST would
  // leave two.
  const std::vector<std::pair<const char*, Json>> outcomes = {
      {"500 (not acted on)", Json{{"status", 500}}},
      {"dropped before handling", Json{{"action", "drop"}}},
      {"reply lost after handling", Json{{"action", "lose_reply"}}},
      {"reply lost twice", Json{{"action", "lose_reply"}, {"times", 2}}}};
  for (const auto& [name, effect] : outcomes) {
    SCOPED_TRACE(name);
    // An empty scenario removes the network made in the previous round, so the count of one below
    // speaks for this round only.
    scenario(Json::object());
    Json f = effect;
    f["method"] = "POST";
    f["path"] = "/1.3/network";
    fault(f);
    auto uuid = createPrivateNetwork(ctx, *svc, "quillon-private", "fi-hel2", kMe);
    ASSERT_TRUE(uuid) << uuid.error().message();
    ASSERT_EQ(resources()["networks"].size(), 1u);
    // The UUID must be the stored network's own, also when the reply that carried it was lost and
    // it had to be learnt by look-up.
    EXPECT_EQ(*uuid, resources()["networks"][0]["uuid"]);
  }
}

TEST_F(ResourceTest, RepliesWithoutAUUIDStopAtOnce) {
  // The status says success but the body names no UUID. Without one the caller has nothing to
  // attach or wait for, so this must end as an error.
  fault(Json{{"method", "POST"},
             {"path", "/1.3/network"},
             {"status", 201},
             {"body", Json{{"network", Json{{"name", "quillon-private"}}}}}});
  auto net = createPrivateNetwork(ctx, *svc, "quillon-private", "fi-hel2", kMe);
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().message(), "reply has no uuid");

  InfraConfig cfg;
  cfg.Zone = "fi-hel2";
  cfg.Plan = "1xCPU-1GB";
  cfg.SSHPublicKey = kTestSSHKey;
  fault(
      Json{{"method", "POST"},
           {"path", "/1.3/server"},
           {"status", 202},
           {"body", Json{{"server", Json{{"title", "quillon-hold"}, {"state", "maintenance"}}}}}});
  ui::RecordingReporter out;
  // The network and storage UUIDs need not exist here, because the faked reply answers the request
  // in place of the service.
  auto srv = requestServer(ctx, *svc, out, cfg, "01000000-0000-4000-8000-000020080100",
                           "03000000-0000-4000-8000-000000000001", "quillon-hold", "x");
  ASSERT_FALSE(srv);
  EXPECT_EQ(srv.error().message(), "create server: reply has no uuid");
  // No poll of anything.
  EXPECT_TRUE(requestsTo("GET", "/1.3/server").empty());
}

TEST_F(ResourceTest, APlanListThatCannotBeReadIsAWarningNamingTheDiskSize) {
  // Here the server creation really goes through, so it is given a network that exists.
  auto net = createPrivateNetwork(ctx, *svc, "quillon-private", "fi-hel2", kMe);
  ASSERT_TRUE(net);
  InfraConfig cfg;
  cfg.Zone = "fi-hel2";
  cfg.Plan = "1xCPU-1GB";
  cfg.SSHPublicKey = kTestSSHKey;
  // One failure is retried without a word.
  fault(Json{{"method", "GET"}, {"path", "/1.3/plan"}, {"status", 503}});
  ui::RecordingReporter once;
  // Each call gets a reporter of its own, so the silence of the first and the warning of the
  // second can be checked apart.
  ASSERT_TRUE(requestServer(ctx, *svc, once, cfg, "01000000-0000-4000-8000-000020080100", *net,
                            "quillon-hold", "x"));
  EXPECT_EQ(once.out(), "");
  // One that lasts is told.
  fault(Json{{"method", "GET"}, {"path", "/1.3/plan"}, {"status", 503}, {"times", 0}});
  ui::RecordingReporter lasting;
  // The plan list only serves to size the disk, so the creation must still succeed without it. The
  // title differs from the first server's, which already exists by now.
  ASSERT_TRUE(requestServer(ctx, *svc, lasting, cfg, "01000000-0000-4000-8000-000020080100", *net,
                            "quillon-appview", "x"));
  EXPECT_EQ(lasting.out(),
            "  Warning: could not read the plan list (SIMULATED_FAILURE: Simulated failure. "
            "(503)); the disk gets 25 GB\n");
  Json last = requestsTo("POST", "/1.3/server").back();
  // The size in the request has to agree with the 25 GB the warning announced. The last POST is
  // taken because the first server's creation sent one too.
  EXPECT_EQ(last["body"]["server"]["storage_devices"]["storage_device"][0]["size"], 25);
}

}  // namespace
}  // namespace upcloud::test
