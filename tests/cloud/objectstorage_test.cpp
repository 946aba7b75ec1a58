// Region mapping, the five creation requests, and the rediscovery of an
// existing instance's endpoint, bucket and access key.
#include "cloud/objectstorage.h"

#include <gtest/gtest.h>

#include "resource_fixture.h"

namespace upcloud::test {
namespace {

using cloud::lookupObjectStorage;
using cloud::objectStorageRegion;
using cloud::provisionObjectStorage;

TEST(ObjectStorageRegion, ByZonePrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"us-chi1", "us-east-1"},   {"us-nyc1", "us-east-1"},   {"de-fra1", "europe-1"},
      {"fi-hel1", "europe-1"},    {"fi-hel2", "europe-1"},    {"nl-ams1", "europe-1"},
      {"es-mad1", "europe-1"},    {"pl-waw1", "europe-1"},    {"se-sto1", "europe-1"},
      {"au-syd1", "australia-1"}, {"sg-sin1", "singapore-1"}, {"uk-lon1", "us-east-1"},
      {"dk-cph1", "us-east-1"},   {"", "us-east-1"},          {"de", "us-east-1"},
      {"de-", "europe-1"},        {"DE-fra1", "us-east-1"},   {"defra1", "us-east-1"},
  };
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

class ObjectStorageTest : public ResourceTest {
 protected:
  // The recorded system policies do not include "admin"; these tests run
  // against an account where a policy of that name can be attached.
  // The default scenario accepts the "admin" policy the tool attaches; these
  // tests also pin what happens with only the recorded system policies.
  void withAdminPolicy() { scenario(Json{{"policies", sim::defaultScenario()["policies"]}}); }
  void withRecordedPoliciesOnly() {
    const Json all = sim::defaultScenario()["policies"];
    Json policies = Json::array();
    for (const auto& p : all)
      if (p != "admin") policies.push_back(p);
    scenario(Json{{"policies", policies}});
  }
};

TEST_F(ObjectStorageTest, CreatesInstanceUserPolicyKeyAndBucketInOrder) {
  withAdminPolicy();
  ui::RecordingReporter rec1;
  auto got = provisionObjectStorage(ctx, *svc, rec1, "fi-hel2", "quillon");
  std::string out = rec1.out();
  ASSERT_TRUE(got) << got.error().message();

  Json os = resources()["object_storages"][0];
  const std::string uuid = os["uuid"];
  const std::string base = "/1.3/object-storage-2/" + uuid;
  Json entries = log();
  const std::vector<std::tuple<std::string, std::string, Json>> want = {
      {"POST", "/1.3/object-storage-2", Json::parse(R"({"name": "quillon", "region": "europe-1",
        "configured_status": "started",
        "networks": [{"family": "IPv4", "name": "public", "type": "public"}]})")},
      {"POST", base + "/users", Json{{"username", "quillon"}}},
      {"POST", base + "/users/quillon/policies", Json{{"name", "admin"}}},
      {"POST", base + "/users/quillon/access-keys", Json::object()},
      {"POST", base + "/buckets", Json{{"name", "quillon"}}},
  };
  ASSERT_EQ(entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [method, path, body] = want[i];
    EXPECT_EQ(entries[i]["method"], method) << i;
    EXPECT_EQ(entries[i]["path"], path) << i;
    EXPECT_TRUE(sameJson(entries[i]["body"], body)) << i;
  }

  const Json& key = os["users"][0]["access_keys"][0];
  EXPECT_EQ(got->State.UUID, uuid);
  EXPECT_EQ(got->State.Endpoint, "https://" + os["endpoints"][0]["domain_name"].get<std::string>());
  EXPECT_EQ(got->State.Region, "europe-1");
  EXPECT_EQ(got->State.Bucket, "quillon");
  EXPECT_EQ(got->State.AccessKeyID, key["access_key_id"]);
  EXPECT_EQ(got->SecretKey, key["secret_access_key"]);
  EXPECT_FALSE(got->SecretKey.empty());
  // The secret is shown as soon as its key exists.
  EXPECT_EQ(out, "  Created: " + uuid + " (region: europe-1)\n  S3 Secret Key: " +
                     key["secret_access_key"].get<std::string>() + "\n");
  EXPECT_EQ(os["buckets"][0]["name"], "quillon");
  EXPECT_EQ(os["users"][0]["policies"][0]["name"], "admin");
}

TEST_F(ObjectStorageTest, StopsAtTheFirstFailingStep) {
  struct Case {
    std::string pathGlob;
    std::string wantPrefix;
    size_t wantRequests;
  };
  const std::vector<Case> cases = {
      {"/1.3/object-storage-2", "create storage: ", 1},
      {"/1.3/object-storage-2/*/users", "create user: ", 2},
      {"/1.3/object-storage-2/*/users/quillon/policies", "attach policy: ", 3},
      {"/1.3/object-storage-2/*/users/quillon/access-keys", "create access key: ", 4},
      {"/1.3/object-storage-2/*/buckets", "create bucket: ", 5},
  };
  for (const auto& c : cases) {
    withAdminPolicy();
    fault(Json{{"method", "POST"}, {"path", c.pathGlob}, {"status", 500}});
    ui::RecordingReporter rec2;
    auto got = provisionObjectStorage(ctx, *svc, rec2, "de-fra1", "quillon");
    std::string out = rec2.out();
    ASSERT_FALSE(got) << c.pathGlob;
    EXPECT_EQ(got.error().message(), c.wantPrefix + "SERVICE_ERROR: Simulated failure. (500)");
    EXPECT_TRUE(got.error().is(ErrorKind::Api));
    EXPECT_EQ(log().size(), c.wantRequests) << c.pathGlob;
    // The progress line appears once the instance exists.
    EXPECT_EQ(out.empty(), c.wantRequests == 1) << out;
  }
}

TEST_F(ObjectStorageTest, ApiRefusalsSurfaceWithTheirStep) {
  // With only the recorded system policies, "admin" cannot be attached.
  withRecordedPoliciesOnly();
  ui::RecordingReporter rec3;
  auto noAdmin = provisionObjectStorage(ctx, *svc, rec3, "fi-hel2", "quillon");
  ASSERT_FALSE(noAdmin);
  EXPECT_EQ(noAdmin.error().message(),
            "attach policy: RESOURCE_NOT_FOUND: Policy not found. (404)");

  // An invalid name is refused by the creation itself.
  withAdminPolicy();
  auto badName = provisionObjectStorage(ctx, *svc, ui::Reporter::standard(), "fi-hel2", "Quillon");
  ASSERT_FALSE(badName);
  EXPECT_EQ(badName.error().message().rfind("create storage: INVALID_REQUEST: Validation error. "
                                            "(400) [name: ",
                                            0),
            0u)
      << badName.error().message();
}

TEST_F(ObjectStorageTest, KeyReplyWithoutSecretGivesEmptySecret) {
  withAdminPolicy();
  fault(Json{{"method", "POST"},
             {"path", "/1.3/object-storage-2/*/users/quillon/access-keys"},
             {"status", 201},
             {"body", Json{{"access_key_id", "AKIA0000000000000001"}, {"status", "Active"}}}});
  ui::RecordingReporter rec4;
  auto got = provisionObjectStorage(ctx, *svc, rec4, "fi-hel2", "quillon");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->State.AccessKeyID, "AKIA0000000000000001");
  EXPECT_EQ(got->SecretKey, "");
  EXPECT_EQ(got->State.Bucket, "quillon");
}

// ---- lookupObjectStorage ----

struct LookupCase {
  std::string name;
  Json endpoints, buckets, users;
  std::string wantEndpoint, wantBucket, wantKey;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

Json key(const std::string& id, const std::string& status) {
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

class LookupBase : public ResourceTest {
 protected:
  // One running instance; buckets marked deleted stay listed.
  void preload(const LookupCase& c) {
    scenario(Json{{"object_storages", Json::array({Json{{"uuid", kStorageUUID},
                                                        {"name", "quillon"},
                                                        {"region", "europe-2"},
                                                        {"operational_state", "running"},
                                                        {"endpoints", c.endpoints},
                                                        {"users", c.users},
                                                        {"buckets", c.buckets}}})}});
  }
};

class LookupTest : public LookupBase, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupTest, Discovers) {
  const auto& c = GetParam();
  preload(c);
  auto got = lookupObjectStorage(ctx, *svc, kStorageUUID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->UUID, kStorageUUID);
  EXPECT_EQ(got->Region, "europe-2");  // as the API reports it, not derived
  EXPECT_EQ(got->Endpoint, c.wantEndpoint);
  EXPECT_EQ(got->Bucket, c.wantBucket);
  EXPECT_EQ(got->AccessKeyID, c.wantKey);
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
    [](const auto& p) { return p.param.name; });

TEST_F(LookupBase, ListingFailuresAreQuiet) {
  for (const char* failing : {"buckets", "users"}) {
    preload(LookupCase{"", kOneEndpoint, kOneBucket, kOneUser, "", "", ""});
    fault(Json{{"method", "GET"},
               {"path", std::string("/1.3/object-storage-2/*/") + failing},
               {"status", 500}});
    auto got = lookupObjectStorage(ctx, *svc, kStorageUUID);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Endpoint, "https://abcde.upcloudobjects.com") << failing;
    EXPECT_EQ(got->Region, "europe-2") << failing;
    EXPECT_EQ(got->Bucket, std::string(failing) == "buckets" ? "" : "quillon");
    EXPECT_EQ(got->AccessKeyID, std::string(failing) == "users" ? "" : "AKIA1");
    EXPECT_EQ(log().size(), 3u);  // the instance, the buckets, the users
  }
}

TEST_F(LookupBase, UnknownInstance) {
  const std::string missing = "12cccccc-0000-4000-8000-00000000dead";
  auto got = lookupObjectStorage(ctx, *svc, missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "get object storage " + missing + ": RESOURCE_NOT_FOUND: Service not found. (404)");
  EXPECT_EQ(log().size(), 1u);
}

}  // namespace
}  // namespace upcloud::test
