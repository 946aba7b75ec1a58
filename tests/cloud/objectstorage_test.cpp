// The built-in region table, the choice among the regions the API offers,
// the creation requests with the user's policy, and the rediscovery of an
// existing instance's endpoint, bucket and access key.
#include "cloud/objectstorage.h"

#include <gtest/gtest.h>

#include "resource_fixture.h"

namespace upcloud::test {
namespace {

using cloud::lookupObjectStorage;
using cloud::objectStorageRegion;
using cloud::provisionObjectStorage;

// A prefix counts only with its dash and in lower case: "de-" gives europe-2 though nothing
// follows it, while "de", "defra1" and "DE-fra1" drop through to us-1. The table has an answer for
// every string here, the empty one included, so it cannot say that a zone is unknown. The chooser
// tested further down has to find that out itself.
TEST(ObjectStorageRegion, ByZonePrefix) {
  // The names the API really has: the recorded mapping where one is
  // recorded (de-fra1 europe-2, se-sto1 europe-3), europe-1 for the rest of
  // Europe, uk- and dk- included, apac-1 for Singapore and Sydney.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"us-chi1", "us-1"},     {"us-nyc1", "us-1"},     {"us-sjo1", "us-1"},
      {"de-fra1", "europe-2"}, {"se-sto1", "europe-3"}, {"fi-hel1", "europe-1"},
      {"fi-hel2", "europe-1"}, {"nl-ams1", "europe-1"}, {"es-mad1", "europe-1"},
      {"pl-waw1", "europe-1"}, {"uk-lon1", "europe-1"}, {"dk-cph1", "europe-1"},
      {"au-syd1", "apac-1"},   {"sg-sin1", "apac-1"},   {"", "us-1"},
      {"de", "us-1"},          {"de-", "europe-2"},     {"DE-fra1", "us-1"},
      {"defra1", "us-1"},
  };
  // The zone goes into the failure message, since one EXPECT line serves the whole table and its
  // line number alone would not tell which entry broke.
  for (const auto& [zone, region] : cases) EXPECT_EQ(objectStorageRegion(zone), region) << zone;
}

TEST(ObjectStorageEndpoint, FirstNonEmptyDomain) {
  using E = cloud::ObjectStorageEndpoint;
  EXPECT_EQ(cloud::objectStorageEndpoint({}), "");
  EXPECT_EQ(cloud::objectStorageEndpoint({E{"public", "", "", ""}}), "");
  EXPECT_EQ(cloud::objectStorageEndpoint(
                {E{"public", "", "", ""}, E{"public", "b.example", "", ""}, E{"x", "c", "", ""}}),
            "https://b.example");
}

// ---- chooseObjectStorageRegion, on region lists as the API sends them ----

Json region(const std::string& name, const std::string& primary, std::vector<std::string> zones,
            bool allowNew = true) {
  // Zones are objects with a name, not plain strings. The primary zone is not added to them here,
  // so a caller who wants it among the members has to list it as well.
  Json zl = Json::array();
  for (const auto& z : zones) zl.push_back(Json{{"name", z}});
  return Json{{"name", name}, {"primary_zone", primary}, {"zones", zl}, {"allow_new", allowNew}};
}

// The recorded regions with their primary zones as the only members: all
// that the recordings tell.
Json primaryZonesOnly() {
  const Json recorded = sim::defaultScenario(false)["regions"];
  Json out = Json::array();
  for (const auto& r : recorded) {
    // Leaving out the fourth argument makes each region open for new instances, whatever the
    // recording says about that.
    out.push_back(region(r["name"], r["primary_zone"], {r["primary_zone"]}));
  }
  return out;
}

// Lists pass through the simulator and the client before they reach chooseObjectStorageRegion, so
// these tests also cover how the client reads zones, primary_zone and allow_new.
class ChooseRegionTest : public ResourceTest {
 protected:
  // The regions as the client reads them from a simulator offering `list`.
  std::vector<cloud::ObjectStorageRegion> offered(const Json& list) {
    scenario(Json{{"regions", list}});
    auto got = svc->getObjectStorageRegions(ctx);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one. A failed read is reported here and the caller goes
    // on with an empty list.
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<cloud::ObjectStorageRegion>{};
  }
};

// The built-in region comes first if it is offered and open, then a region matching by zone or
// country, then the nearest on the same continent. If nothing matches, the result is an error.
// With europe-1 closed, fi-hel2 therefore gets europe-3. Between two US regions, us-nyc1 gets
// us-a, whose primary zone in Chicago is nearer than the one in San Jose.
TEST_F(ChooseRegionTest, BuiltInRegionWhereOfferedElseZoneCountryContinent) {
  struct Case {
    std::string List;
    Json Regions;
    std::vector<std::pair<std::string, std::string>> ZoneRegion;  // "" region: no region
  };
  Json europeOneClosed = sim::defaultScenario(false)["regions"];
  // Index 0 is europe-1, as the API order in the error messages below shows. Closing it takes away
  // the built-in region of fi-hel2, uk-lon1 and dk-cph1, which have to go elsewhere, while de-fra1
  // keeps europe-2. Reordering the recorded regions would close a different one and break these
  // expectations.
  europeOneClosed[0]["allow_new"] = false;
  // Each entry pairs one region list with the zones tried on it. The zones jp-tyo1, "" and "uk"
  // matter most: the built-in table would give them us-1, which is on offer, and still they must
  // get no region.
  const std::vector<Case> cases = {
      {"default",
       sim::defaultScenario()["regions"],
       {
           // The built-in region where the API has it.
           {"fi-hel2", "europe-1"},
           {"fi-hel1", "europe-1"},
           {"de-fra1", "europe-2"},
           {"se-sto1", "europe-3"},
           {"uk-lon1", "europe-1"},
           {"dk-cph1", "europe-1"},
           {"nl-ams1", "europe-1"},
           // A region listing the zone.
           {"us-chi1", "us-1"},
           {"us-nyc1", "us-1"},
           {"sg-sin1", "apac-1"},
           {"au-syd1", "apac-1"},
           // No continent: the table's catch-all is no choice.
           {"jp-tyo1", ""},
           {"", ""},
           {"uk", ""},
       }},
      {"primary zones only",
       primaryZonesOnly(),
       {
           {"us-chi1", "us-1"},
           {"us-nyc1", "us-1"},  // same country prefix
           {"us-sjo1", "us-1"},
           {"sg-sin1", "apac-1"},
           {"au-syd1", "apac-1"},
       }},
      {"legacy",
       sim::defaultScenario(true)["regions"],
       {
           // The legacy names are offered too, but never the built-in ones.
           {"fi-hel2", "europe-1"},
           {"de-fra1", "europe-2"},
           {"us-chi1", "us-1"},
           {"us-nyc1", "us-1"},
           {"sg-sin1", "apac-1"},
           {"au-syd1", "apac-1"},
           {"uk-lon1", "europe-1"},
           {"jp-tyo1", ""},
       }},
      {"closed for new instances",
       europeOneClosed,
       {
           // The nearest on the same continent.
           {"fi-hel2", "europe-3"},  // Stockholm is nearer than Frankfurt
           {"fi-hel1", "europe-3"},
           {"dk-cph1", "europe-3"},
           {"uk-lon1", "europe-2"},
           {"de-fra1", "europe-2"},
       }},
      {"two regions in one country, neither of them built in",
       Json::array({region("us-a", "us-chi1", {"us-chi1"}), region("us-b", "us-sjo1", {"us-sjo1"}),
                    region("mystery-1", "us-xyz1", {"us-xyz1"})}),
       {
           {"us-nyc1", "us-a"},
           {"us-sea1", "us-a"},  // location unknown: the first in API order
           {"us-sjo1", "us-b"},
       }},
      {"none", Json::array(), {{"fi-hel2", ""}}},
  };
  for (const auto& c : cases) {
    // One read of the list serves all zones of the case, since choosing a region only looks at the
    // list.
    const auto regions = offered(c.Regions);
    for (const auto& [zone, want] : c.ZoneRegion) {
      // The trace names both list and zone, because the same zone appears under several lists with
      // different answers.
      SCOPED_TRACE(c.List + ": " + zone);
      auto got = cloud::chooseObjectStorageRegion(zone, regions);
      // An empty expected region stands for an error result. The stream after the assertion prints
      // the region that was wrongly chosen, and the continue keeps the checks below from reading a
      // value that is not there.
      if (want.empty()) {
        ASSERT_FALSE(got) << *got;
        continue;
      }
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    }
  }
}

TEST_F(ChooseRegionTest, NoRegionNamesTheZoneAndTheRegionsOffered) {
  Json list = sim::defaultScenario()["regions"];
  // Index 2 is europe-3. Once closed, it has to be missing from the message, which lists only
  // regions that accept new instances and keeps them in API order.
  list[2]["allow_new"] = false;
  auto got = cloud::chooseObjectStorageRegion("jp-tyo1", offered(list));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "no object-storage region serves zone jp-tyo1 (regions offered: europe-1, europe-2, "
            "apac-1, us-1)");
  // With nothing on offer the message says "none" instead of leaving the brackets empty. The zone
  // fi-hel2 has a built-in region, which shows that the table alone is not enough to choose one.
  auto none = cloud::chooseObjectStorageRegion("fi-hel2", offered(Json::array()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no object-storage region serves zone fi-hel2 (regions offered: none)");
}

// ---- provisionObjectStorage ----

class ObjectStorageTest : public ResourceTest {
 protected:
  // The default catalogue and the legacy values: the built-in regions and
  // the "admin" policy are all offered.
  void withLegacyValues() {
    auto st = simulator().loadScenarioFile(sim::scenarioPath("legacy-values.json"));
    ASSERT_TRUE(st) << st.error().message();
  }
  void withAdminPolicy() {
    // The default policies are kept and "admin" is added at the end. Picking "admin" then shows a
    // preference over the full-access policy and not just the lack of another choice.
    Json policies = sim::defaultScenario()["policies"];
    policies.push_back("admin");
    scenario(Json{{"policies", policies}});
  }

  // The reporter's text is kept next to the result, so a test can check what the user saw when
  // provisioning failed as well as when it succeeded.
  struct Run {
    Result<cloud::ProvisionedObjectStorage> Got;
    std::string Out;
  };
  // Provisions without naming an owner. The default name suits expectUsable, which looks for a
  // user and a bucket called "quillon"; a test that passes another name cannot use that helper.
  Run provision(const std::string& zone, const std::string& name = "quillon") {
    ui::RecordingReporter rec;
    auto got = provisionObjectStorage(ctx, *svc, rec, zone, name);
    return Run{std::move(got), rec.out()};
  }

  // The instance is in `region`, and its user can work with the bucket: it
  // holds `policy` and an active key, and the bucket exists. The result
  // matches the account.
  void expectUsable(const cloud::ProvisionedObjectStorage& got, const std::string& region,
                    const std::string& policy) {
    // Reads the simulator's own account, so the result is compared with what was really created
    // and not with itself.
    Json all = resources()["object_storages"];
    // A failed ASSERT in a helper leaves only the helper, and the calling test runs on. The size
    // checks come before each index so that a missing user, key or bucket is reported and not
    // read.
    ASSERT_EQ(all.size(), 1u);
    const Json& os = all[0];
    EXPECT_EQ(os["region"], region);
    ASSERT_EQ(os["users"].size(), 1u);
    const Json& user = os["users"][0];
    EXPECT_EQ(user["username"], "quillon");
    // Exactly one policy is allowed: a second one attached along the way would fail here even if
    // the right one were present.
    ASSERT_EQ(user["policies"].size(), 1u);
    EXPECT_EQ(user["policies"][0]["name"], policy);
    ASSERT_EQ(user["access_keys"].size(), 1u);
    const Json& key = user["access_keys"][0];
    EXPECT_EQ(key["status"], "Active");
    ASSERT_EQ(os["buckets"].size(), 1u);
    EXPECT_EQ(os["buckets"][0]["name"], "quillon");

    EXPECT_EQ(got.State.UUID, os["uuid"]);
    EXPECT_EQ(got.State.Endpoint,
              "https://" + os["endpoints"][0]["domain_name"].get<std::string>());
    EXPECT_EQ(got.State.Region, region);
    EXPECT_EQ(got.State.Bucket, "quillon");
    EXPECT_EQ(got.State.AccessKeyID, key["access_key_id"]);
    EXPECT_EQ(got.SecretKey, key["secret_access_key"]);
    // The comparison above would also hold if both secrets were empty, so this line is what proves
    // that a secret was handed over.
    EXPECT_FALSE(got.SecretKey.empty());
    EXPECT_EQ(got.Policy, policy);
  }
};

TEST_F(ObjectStorageTest, EveryZoneGetsAUsableStorageFromTheRegionsOffered) {
  struct Case {
    bool Legacy;
    std::string Zone, Region, Policy;
  };
  const std::vector<Case> cases = {
      {false, "fi-hel2", "europe-1", "ECSS3FullAccess"},
      {false, "de-fra1", "europe-2", "ECSS3FullAccess"},
      {false, "us-chi1", "us-1", "ECSS3FullAccess"},
      {false, "sg-sin1", "apac-1", "ECSS3FullAccess"},
      {false, "au-syd1", "apac-1", "ECSS3FullAccess"},
      // Where the instance lists "admin", it is attached; the legacy regions
      // are not chosen over the real ones.
      {true, "fi-hel2", "europe-1", "admin"},
      {true, "us-chi1", "us-1", "admin"},
      {true, "sg-sin1", "apac-1", "admin"},
      {true, "au-syd1", "apac-1", "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Zone + (c.Legacy ? " with legacy values" : ""));
    // expectUsable wants exactly one instance in the account, so what the previous case created
    // has to go first. The legacy values are loaded after the reset, as a reset following them
    // would undo them.
    simulator().reset();
    if (c.Legacy) withLegacyValues();
    auto run = provision(c.Zone);
    ASSERT_TRUE(run.Got) << run.Got.error().message();
    expectUsable(*run.Got, c.Region, c.Policy);
    // The secret is shown as soon as its key exists.
    EXPECT_EQ(run.Out, "  Created: " + run.Got->State.UUID + " (region: " + c.Region +
                           ")\n  User policy: " + c.Policy +
                           "\n  S3 Secret Key: " + run.Got->SecretKey + "\n");
  }
}

// Fixes the full conversation of a successful run: seven requests, in order and with their bodies.
// The policy list is read after the user is created and before the attach, because its content
// decides which policy is sent.
TEST_F(ObjectStorageTest, WithTheBuiltInValuesOfferedTheRequestsAreAsBefore) {
  withLegacyValues();
  auto run = provision("fi-hel2");
  ASSERT_TRUE(run.Got) << run.Got.error().message();

  const std::string base = "/1.3/object-storage-2/" + run.Got->State.UUID;
  Json entries = log();
  // A null body stands for a request that sends none, as the GETs do. That differs from the access
  // key request, which has to send an empty JSON object.
  const std::vector<std::tuple<std::string, std::string, Json>> want = {
      {"GET", "/1.3/object-storage-2/regions", nullptr},
      {"POST", "/1.3/object-storage-2", Json::parse(R"({"name": "quillon", "region": "europe-1",
        "configured_status": "started",
        "networks": [{"family": "IPv4", "name": "public", "type": "public"}]})")},
      {"POST", base + "/users", Json{{"username", "quillon"}}},
      {"GET", base + "/policies", nullptr},
      {"POST", base + "/users/quillon/policies", Json{{"name", "admin"}}},
      {"POST", base + "/users/quillon/access-keys", Json::object()},
      {"POST", base + "/buckets", Json{{"name", "quillon"}}},
  };
  // Has to stop the test on a mismatch, since the loop below indexes the log by the length of the
  // expected list. The dump shows the whole log, which makes an extra or missing request easy to
  // spot.
  ASSERT_EQ(entries.size(), want.size()) << entries.dump(1);
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [method, path, body] = want[i];
    EXPECT_EQ(entries[i]["method"], method) << i;
    EXPECT_EQ(entries[i]["path"], path) << i;
    EXPECT_TRUE(sameJson(entries[i]["body"], body)) << i;
  }
  expectUsable(*run.Got, "europe-1", "admin");
}

TEST_F(ObjectStorageTest, AdminWhenOfferedElseFullS3Access) {
  struct Case {
    bool AdminOffered;
    // The last entry is also the policy the user must end up with, which is why back() is used in
    // the checks below.
    std::vector<std::string> Attaches;  // policy names sent, in order
    std::vector<int> Statuses;
  };
  // The policy list decides: "admin" is never sent to an instance that
  // does not list it.
  const std::vector<Case> cases = {
      {true, {"admin"}, {204}},
      {false, {"ECSS3FullAccess"}, {204}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.AdminOffered ? "admin offered" : "admin not offered");
    simulator().reset();
    if (c.AdminOffered) withAdminPolicy();
    auto run = provision("fi-hel2");
    ASSERT_TRUE(run.Got) << run.Got.error().message();
    expectUsable(*run.Got, "europe-1", c.Attaches.back());
    // Collects every attach sent for this user. The size check then shows that no other policy was
    // tried before or after the expected one.
    Json attaches = requestsTo(
        "POST", "/1.3/object-storage-2/" + run.Got->State.UUID + "/users/quillon/policies");
    ASSERT_EQ(attaches.size(), c.Attaches.size());
    for (size_t i = 0; i < attaches.size(); ++i) {
      EXPECT_TRUE(sameJson(attaches[i]["body"], Json{{"name", c.Attaches[i]}})) << i;
      EXPECT_EQ(attaches[i]["status"], c.Statuses[i]) << i;
    }
    // Searching with the line breaks on both sides matches the complete line, so a longer policy
    // name that merely starts the same would not pass.
    EXPECT_NE(run.Out.find("\n  User policy: " + c.Attaches.back() + "\n"), std::string::npos)
        << run.Out;
  }
}

// The region is settled before the first POST. A zone without a region therefore leaves one GET in
// the log, nothing in the account and no output, so there is nothing to clean up.
TEST_F(ObjectStorageTest, AZoneNoRegionServesFailsBeforeAnythingIsCreated) {
  auto run = provision("jp-tyo1");
  ASSERT_FALSE(run.Got);
  EXPECT_EQ(run.Got.error().message(),
            "choose region: no object-storage region serves zone jp-tyo1 (regions offered: "
            "europe-1, europe-2, europe-3, apac-1, us-1)");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /1.3/object-storage-2/regions"}));
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(simulator().counts()["object_storages"], 0);
}

TEST_F(ObjectStorageTest, AnUnreadableRegionListFallsBackToTheBuiltInRegion) {
  // A times value of 0 keeps the fault in place for every matching request, so the client's
  // retries fail too and the fallback is really reached.
  fault(Json{
      {"method", "GET"}, {"path", "/1.3/object-storage-2/regions"}, {"status", 500}, {"times", 0}});
  auto run = provision("fi-hel2");
  ASSERT_TRUE(run.Got) << run.Got.error().message();
  expectUsable(*run.Got, "europe-1", "ECSS3FullAccess");
  // rfind with position 0 is a prefix test: it gives 0 only if the text starts that way. The
  // notice has to come before the "Created" line, and the rest of the output is left open.
  EXPECT_EQ(run.Out.rfind("  Region list unavailable (SERVICE_ERROR: Simulated failure. (500)); "
                          "using the built-in region europe-1\n  Created: ",
                          0),
            0u)
      << run.Out;
}

TEST_F(ObjectStorageTest, StopsAtTheFirstFailingStep) {
  struct Case {
    bool Legacy;
    std::string PathGlob;
    int Skip;
    std::string WantPrefix;
    // The number is the position of the failing request in a full run. For the attach it is 5:
    // region list, instance, user, policy list, attach. A higher count would mean that the refused
    // request was repeated or that a later step still ran.
    size_t WantRequests;  // the region list included
  };
  const std::vector<Case> cases = {
      {true, "/1.3/object-storage-2", 0, "create storage: ", 2},
      {true, "/1.3/object-storage-2/*/users", 0, "create user: ", 3},
      {true, "/1.3/object-storage-2/*/users/quillon/policies", 0, "attach policy: ", 5},
      {true, "/1.3/object-storage-2/*/users/quillon/access-keys", 0, "create access key: ", 6},
      {true, "/1.3/object-storage-2/*/buckets", 0, "create bucket: ", 7},
      // "admin" not listed: the full-access policy is refused.
      {false, "/1.3/object-storage-2/*/users/quillon/policies", 0, "attach policy: ", 5},
  };
  // A refusal (here a 403) stops at its step; an unknown outcome is looked up
  // (below).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.PathGlob);
    simulator().reset();
    if (c.Legacy) withLegacyValues();
    // A 403 is a definite answer, so the request is not sent again and one fault is enough to end
    // the run.
    fault(Json{{"method", "POST"}, {"path", c.PathGlob}, {"status", 403}, {"skip", c.Skip}});
    auto run = provision("de-fra1");
    ASSERT_FALSE(run.Got);
    EXPECT_EQ(run.Got.error().message(), c.WantPrefix + "SERVICE_ERROR: Simulated failure. (403)");
    EXPECT_TRUE(run.Got.error().is(ErrorKind::Api));
    EXPECT_EQ(log().size(), c.WantRequests);
    // The progress line appears once the instance exists.
    EXPECT_EQ(run.Out.empty(), c.WantRequests == 2) << run.Out;
  }
}

// Each of the five POSTs with each way its outcome can be lost: the part is
// looked up before it is sent again, so there is one of everything, and the
// access key whose reply was lost (its secret with it) is replaced.
TEST_F(ObjectStorageTest, AnUnknownOutcomeIsLookedUpBeforeThePartIsSentAgain) {
  const std::vector<const char*> paths = {"/1.3/object-storage-2", "/1.3/object-storage-2/*/users",
                                          "/1.3/object-storage-2/*/users/quillon/policies",
                                          "/1.3/object-storage-2/*/users/quillon/access-keys",
                                          "/1.3/object-storage-2/*/buckets"};
  // The three effects leave the caller equally unsure but the account in different states. After a
  // lost reply the part exists, and sending the request again blindly would make a second one.
  const std::vector<std::pair<const char*, Json>> outcomes = {
      {"500", Json{{"status", 500}}},
      {"dropped", Json{{"action", "drop"}}},
      {"reply lost", Json{{"action", "lose_reply"}}}};
  for (const char* path : paths) {
    for (const auto& [how, effect] : outcomes) {
      SCOPED_TRACE(std::string(path) + ", " + how);
      // There is no reset() in this loop: loading the scenario starts each of the 15 rounds
      // afresh. The counts of one below depend on that.
      withAdminPolicy();
      // The effect is a const entry of the table shared by all paths, so method and path are added
      // to a copy.
      Json f = effect;
      f["method"] = "POST";
      f["path"] = path;
      fault(f);
      ui::RecordingReporter out;
      // Called directly and not through provision(), because an Owner has to be passed here.
      auto got = provisionObjectStorage(ctx, *svc, out, "fi-hel2", "quillon",
                                        cloud::Owner{"0123456789abcdef", "quillon"});
      ASSERT_TRUE(got) << got.error().message();
      Json counts = simulator().counts();
      EXPECT_EQ(counts["object_storages"], 1);
      EXPECT_EQ(counts["users"], 1);
      // With the reply of the key request lost, a key already exists whose secret nobody has. A
      // count of one means that this key was removed and not just joined by a new one.
      EXPECT_EQ(counts["access_keys"], 1);
      EXPECT_EQ(counts["buckets"], 1);
      Json os = resources()["object_storages"][0];
      EXPECT_EQ(got->State.UUID, os["uuid"]);
      // The returned ID and secret must both belong to the key that is left. Returning the ID of
      // the replaced key would still pass the counts above, but the credentials would not work.
      EXPECT_EQ(got->State.AccessKeyID, os["users"][0]["access_keys"][0]["access_key_id"]);
      EXPECT_EQ(got->SecretKey, os["users"][0]["access_keys"][0]["secret_access_key"]);
      EXPECT_EQ(os["users"][0]["policies"].size(), 1u);
    }
  }
}

TEST_F(ObjectStorageTest, ApiRefusalsSurfaceWithTheirStep) {
  // An invalid name is refused by the creation itself.
  auto badName = provision("fi-hel2", "Quillon");
  ASSERT_FALSE(badName.Got);
  // Only the start of the message is compared, up to the name of the offending field; the wording
  // of the validation detail is left open.
  EXPECT_EQ(badName.Got.error().message().rfind(
                "create storage: INVALID_REQUEST: Validation error. (400) [name: ", 0),
            0u)
      << badName.Got.error().message();

  // A refused attach is no reason to attach another policy.
  simulator().reset();
  fault(Json{{"method", "POST"},
             {"path", "/1.3/object-storage-2/*/users/quillon/policies"},
             {"status", 403}});
  auto forbidden = provision("fi-hel2");
  ASSERT_FALSE(forbidden.Got);
  EXPECT_EQ(forbidden.Got.error().message().rfind("attach policy: ", 0), 0u)
      << forbidden.Got.error().message();
  // The failed result carries no instance UUID, so it is read from the account: the instance
  // created before the refused attach is still there.
  EXPECT_EQ(requestsTo("POST", "/1.3/object-storage-2/" +
                                   resources()["object_storages"][0]["uuid"].get<std::string>() +
                                   "/users/quillon/policies")
                .size(),
            1u);

  // Without the policy list no policy is guessed.
  simulator().reset();
  // If the policies cannot be listed, the step fails under two prefixes, "attach policy" and "list
  // policies", and no attach is sent. This differs from an unreadable region list, where the
  // built-in region takes over.
  fault(Json{{"method", "GET"},
             {"path", "/1.3/object-storage-2/*/policies"},
             {"status", 403},
             {"times", 0}});
  auto unlisted = provision("fi-hel2");
  ASSERT_FALSE(unlisted.Got);
  EXPECT_EQ(unlisted.Got.error().message(),
            "attach policy: list policies: SERVICE_ERROR: Simulated failure. (403)");
  EXPECT_EQ(requestsTo("POST", "/1.3/object-storage-2/" +
                                   resources()["object_storages"][0]["uuid"].get<std::string>() +
                                   "/users/quillon/policies")
                .size(),
            0u);
}

// A key reply without its secret is not an error: the ID is kept, the secret stays empty and the
// bucket step still runs. Callers must be ready for an empty SecretKey in a successful result.
TEST_F(ObjectStorageTest, KeyReplyWithoutSecretGivesEmptySecret) {
  fault(Json{{"method", "POST"},
             {"path", "/1.3/object-storage-2/*/users/quillon/access-keys"},
             {"status", 201},
             {"body", Json{{"access_key_id", "AKIA0000000000000001"}, {"status", "Active"}}}});
  auto run = provision("fi-hel2");
  ASSERT_TRUE(run.Got) << run.Got.error().message();
  EXPECT_EQ(run.Got->State.AccessKeyID, "AKIA0000000000000001");
  EXPECT_EQ(run.Got->SecretKey, "");
  EXPECT_EQ(run.Got->State.Bucket, "quillon");
}

// ---- lookupObjectStorage ----

struct LookupCase {
  // Becomes the suffix of the test's name, for which gtest accepts only unique names made of
  // letters, digits and underscores.
  std::string Name;
  Json Endpoints, Buckets, Users;
  std::string WantEndpoint, WantBucket, WantKey;
};

// gtest finds this function by argument type and uses it to describe the parameter. Without it a
// struct like this is printed as raw bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.Name; }

Json key(const std::string& id, const std::string& status) {
  // No secret is included, and lookupObjectStorage is not expected to return one: it finds the ID
  // of a key only.
  return Json{{"access_key_id", id}, {"status", status}};
}

Json user(const std::string& name, Json keys) {
  return Json{{"username", name}, {"access_keys", std::move(keys)}, {"policies", Json::array()}};
}

Json bucket(const std::string& name, bool deleted) {
  return Json{{"name", name}, {"deleted", deleted}, {"total_objects", 0}};
}

Json endpoint(const std::string& domain) {
  return Json{{"type", "public"}, {"domain_name", domain}};
}

const std::string kStorageUUID = "12cccccc-0000-4000-8000-000000000001";

// Kept free of parameters so that plain TEST_F cases and the parameterised suite can share
// preload().
class LookupBase : public ResourceTest {
 protected:
  // One running instance; buckets marked deleted stay listed.
  void preload(const LookupCase& c) {
    // The instance is put straight into the account without provisioning, which allows states that
    // a normal run would not leave behind, such as no endpoint, no users or only deleted buckets.
    scenario(Json{{"object_storages", Json::array({Json{{"uuid", kStorageUUID},
                                                        {"name", "quillon"},
                                                        {"region", "europe-2"},
                                                        {"operational_state", "running"},
                                                        {"endpoints", c.Endpoints},
                                                        {"users", c.Users},
                                                        {"buckets", c.Buckets}}})}});
  }
};

// WithParamInterface and not TestWithParam, because the fixture already inherits gtest's Test
// class through ResourceTest and must not inherit it twice.
class LookupTest : public LookupBase, public ::testing::WithParamInterface<LookupCase> {};

// Missing parts give empty fields in a successful result: an instance with no endpoint, live
// bucket or active key is still found. Each field is the first usable entry in API order, and the
// key status must match "Active" exactly. In OnlyExactlyActiveKeys the three keys of user a are
// passed over and the first of user b is taken.
TEST_P(LookupTest, Discovers) {
  const auto& c = GetParam();
  preload(c);
  auto got = lookupObjectStorage(ctx, *svc, kStorageUUID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->UUID, kStorageUUID);
  EXPECT_EQ(got->Region, "europe-2");  // as the API reports it, not derived
  EXPECT_EQ(got->Endpoint, c.WantEndpoint);
  EXPECT_EQ(got->Bucket, c.WantBucket);
  EXPECT_EQ(got->AccessKeyID, c.WantKey);
}

const Json kOneEndpoint = Json::array({endpoint("abcde.upcloudobjects.com")});
const Json kOneBucket = Json::array({bucket("quillon", false)});
const Json kOneUser = Json::array({user("quillon", Json::array({key("AKIA1", "Active")}))});

INSTANTIATE_TEST_SUITE_P(
    Cases, LookupTest,
    ::testing::Values(
        LookupCase{"Plain", kOneEndpoint, kOneBucket, kOneUser, "https://abcde.upcloudobjects.com",
                   "quillon", "AKIA1"},
        LookupCase{"FirstEndpointWithoutDomain",
                   Json::array({endpoint(""), endpoint("second.upcloudobjects.com"),
                                endpoint("third.upcloudobjects.com")}),
                   kOneBucket, kOneUser, "https://second.upcloudobjects.com", "quillon", "AKIA1"},
        LookupCase{"NoEndpoints", Json::array(), kOneBucket, kOneUser, "", "quillon", "AKIA1"},
        LookupCase{
            "DeletedBucketSkipped", kOneEndpoint,
            Json::array({bucket("old", true), bucket("second", false), bucket("third", false)}),
            kOneUser, "https://abcde.upcloudobjects.com", "second", "AKIA1"},
        LookupCase{"AllBucketsDeleted", kOneEndpoint, Json::array({bucket("old", true)}), kOneUser,
                   "https://abcde.upcloudobjects.com", "", "AKIA1"},
        LookupCase{"NoBuckets", kOneEndpoint, Json::array(), kOneUser,
                   "https://abcde.upcloudobjects.com", "", "AKIA1"},
        LookupCase{
            "OnlyExactlyActiveKeys", kOneEndpoint, kOneBucket,
            Json::array(
                {user("a", Json::array({key("AKIA-IN", "Inactive"), key("AKIA-LC", "active"),
                                        key("AKIA-UC", "ACTIVE")})),
                 user("b", Json::array({key("AKIA-OK", "Active"), key("AKIA-LATER", "Active")}))}),
            "https://abcde.upcloudobjects.com", "quillon", "AKIA-OK"},
        LookupCase{"UsersInOrder", kOneEndpoint, kOneBucket,
                   Json::array({user("first", Json::array()),
                                user("second", Json::array({key("AKIA2", "Active")})),
                                user("third", Json::array({key("AKIA3", "Active")}))}),
                   "https://abcde.upcloudobjects.com", "quillon", "AKIA2"},
        LookupCase{"NoActiveKey", kOneEndpoint, kOneBucket,
                   Json::array({user("a", Json::array({key("AKIA-IN", "Inactive")}))}),
                   "https://abcde.upcloudobjects.com", "quillon", ""},
        LookupCase{"NoUsers", kOneEndpoint, kOneBucket, Json::array(),
                   "https://abcde.upcloudobjects.com", "quillon", ""}),
    [](const auto& p) { return p.param.Name; });

// The bucket and user listings fail independently: losing one empties only its own field, while
// the endpoint and region come from the instance itself and stay filled.
TEST_F(LookupBase, ListingFailuresAreQuiet) {
  for (const char* failing : {"buckets", "users"}) {
    // Loading the scenario again also clears the log and the lasting fault of the previous round.
    // Otherwise the bucket listing would still fail in the second round and the request count
    // would be too high.
    preload(LookupCase{"", kOneEndpoint, kOneBucket, kOneUser, "", "", ""});
    fault(Json{{"method", "GET"},
               {"path", std::string("/1.3/object-storage-2/*/") + failing},
               {"status", 500},
               {"times", 0}});
    auto got = lookupObjectStorage(ctx, *svc, kStorageUUID);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Endpoint, "https://abcde.upcloudobjects.com") << failing;
    EXPECT_EQ(got->Region, "europe-2") << failing;
    EXPECT_EQ(got->Bucket, std::string(failing) == "buckets" ? "" : "quillon");
    EXPECT_EQ(got->AccessKeyID, std::string(failing) == "users" ? "" : "AKIA1");
    // The instance, the failing listing with its retries, the other listing.
    EXPECT_EQ(log().size(), 3u + kTestRetries.MaxRetries);
  }
}

// Only the instance request can make the lookup fail. A 404 is final, so the log holds one entry:
// no retry, and neither listing is asked for.
TEST_F(LookupBase, UnknownInstance) {
  const std::string missing = "12cccccc-0000-4000-8000-00000000dead";
  auto got = lookupObjectStorage(ctx, *svc, missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "get object storage " + missing + ": RESOURCE_NOT_FOUND: Service not found. (404)");
  EXPECT_EQ(log().size(), 1u);
}

// The API's reads show a key's creation time as its last use until the key
// signs a request: such a key was never used, and one whose secret was lost
// is replaced.
TEST(AccessKeyUse, AtOrBeforeCreationIsNeverUsed) {
  // Times are compared as instants and not as text. 12:00 at +02:00 equals 10:00Z, so that key is
  // unused, while 11:00 at +00:30 is 10:30Z, half an hour after creation, and counts as a use.
  // Fractions matter too: .250 equals .25, but .251 is later. An empty last use means never used,
  // whereas an empty creation time is unreadable.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"2025-03-01T10:00:00Z", "", true},
      {"2025-03-01T10:00:00Z", "0001-01-01T00:00:00Z", true},
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z", true},
      {"2025-03-01T10:00:00.250Z", "2025-03-01T10:00:00.25Z", true},
      {"2025-03-01T12:00:00+02:00", "2025-03-01T10:00:00Z", true},
      {"2025-03-01T10:00:00Z", "2025-03-01T09:59:59Z", true},
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:01Z", false},
      {"2025-03-01T10:00:00.250Z", "2025-03-01T10:00:00.251Z", false},
      {"2025-03-01T10:00:00Z", "2025-03-01T11:00:00+00:30", false},
      {"2025-03-01T10:00:00Z", "2026-01-01T00:00:00Z", false},
      // Unreadable times count as a use: such a key is kept.
      {"", "2025-03-01T10:00:00Z", false},
      {"2025-03-01T10:00:00Z", "yesterday", false},
  };
  for (const auto& [created, lastUsed, never] : cases) {
    cloud::AccessKey k;
    k.CreatedAt = created;
    k.LastUsedAt = lastUsed;
    // Both times are printed on failure, since most entries differ from their neighbours in only
    // one of them.
    EXPECT_EQ(cloud::neverUsed(k), never) << created << " / " << lastUsed;
  }
}

}  // namespace
}  // namespace upcloud::test
