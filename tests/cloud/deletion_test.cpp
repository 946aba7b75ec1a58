// Taking a deployment apart: the wait for a deleted load balancer to be gone,
// the network deleted once it is free, the object storage emptied and
// deleted, the bundles found by name, the usage text.
#include "cloud/deletion.h"

#include <gtest/gtest.h>

#include "resource_fixture.h"

namespace upcloud::test {
namespace {

using namespace std::chrono_literals;

// The load balancer's id is also spelled out in the expected message of the "never gone" case
// below. Change both together.
const std::string kLB = "0adddddd-0000-4000-8000-00000000d001";
const std::string kNet = "03dddddd-0000-4000-8000-00000000d002";
const std::string kOS = "12dddddd-0000-4000-8000-00000000d003";

Json loadBalancer() {
  return Json{{"uuid", kLB},
              {"name", "quillon-lb"},
              {"zone", "fi-hel2"},
              {"plan", "development"},
              {"configured_status", "started"},
              {"networks", Json::array()},
              {"frontends", Json::array()},
              {"backends", Json::array()}};
}

// Nothing here marks the network as in use, so a delete succeeds unless a test adds a fault.
Json network() {
  return Json{{"uuid", kNet},
              {"name", "quillon-private"},
              {"type", "private"},
              {"zone", "fi-hel2"},
              {"ip_networks", Json{{"ip_network", Json::array({Json{{"address", "10.0.1.0/24"},
                                                                    {"family", "IPv4"},
                                                                    {"dhcp", "yes"}}})}}}};
}

// An instance with two users (keys and a policy), a bucket with objects and
// one that is already being deleted.
Json objectStorage() {
  // Builds one user with a single access key and one attached policy. A user is therefore not bare
  // when its delete is sent.
  auto user = [](const std::string& name, const std::string& key) {
    return Json{{"username", name},
                {"access_keys", Json::array({Json{{"access_key_id", key}, {"status", "Active"}}})},
                {"policies", Json::array({Json{{"name", "ECSS3FullAccess"}}})}};
  };
  // The order of the users matters: the tests below expect "quillon" to be deleted before
  // "backup". Only the first bucket counts towards usage, which gives the 12 objects and 3400000
  // bytes expected there.
  return Json{{"uuid", kOS},
              {"name", "quillon"},
              {"region", "europe-1"},
              {"operational_state", "running"},
              {"users", Json::array({user("quillon", "AKIA0000000000000001"),
                                     user("backup", "AKIA0000000000000002")})},
              {"buckets", Json::array({Json{{"name", "quillon"},
                                            {"deleted", false},
                                            {"total_objects", 12},
                                            {"total_size_bytes", 3400000}},
                                       Json{{"name", "old"},
                                            {"deleted", true},
                                            {"total_objects", 0},
                                            {"total_size_bytes", 0}}})}};
}

class Deletion : public ResourceTest {
 protected:
  // A failed ASSERT leaves only this helper. The calling test is marked as failed but runs on.
  void settings(const Json& s) {
    auto st = simulator().updateSettings(s);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Reads what the simulator still holds, so a test can check the effect of a call as well as its
  // returned status.
  size_t count(const char* kind) const { return simulator().counts()[kind].get<size_t>(); }
};

// How the wait for a deleted load balancer ends: when the API answers 404,
// through a few server errors, at the deadline, or at another error.
TEST_F(Deletion, LoadBalancerWaitEnds) {
  struct Case {
    const char* Name;
    int Lingering;  // lb_delete_polls
    Json Faults;
    std::chrono::milliseconds Deadline;
    const char* Error;  // empty: the wait succeeds
    size_t Gets;        // GETs sent (0: not checked)
  };
  const Case cases[] = {
      {"gone at the first poll", 0, Json::array(), 10s, "", 1},
      {"lingers for two polls", 2, Json::array(), 10s, "", 3},
      {"server errors between the polls", 1,
       Json::array({Json{
           {"method", "GET"}, {"path", "/1.3/load-balancer/*"}, {"status", 503}, {"times", 2}}}),
       10s, "", 0},
      // The deadline may end a poll's request or the pause between two:
      // either way the error is the deadline's.
      {"never gone", -1, Json::array(), 300ms,
       "load balancer 0adddddd-0000-4000-8000-00000000d001 is still being deleted "
       "(delete-server): ",
       0},
      {"refused", 2,
       Json::array({Json{{"method", "GET"}, {"path", "/1.3/load-balancer/*"}, {"status", 403}}}),
       10s, "(403)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    scenario(Json{{"load_balancers", Json::array({loadBalancer()})}});
    settings(Json{{"lb_delete_polls", c.Lingering}});
    ASSERT_TRUE(svc->deleteLoadBalancer(ctx, kLB));
    for (const auto& f : c.Faults) fault(f);
    auto deadline = cloud::Context::withTimeout(c.Deadline);
    auto st = cloud::waitForLoadBalancerGone(deadline, *svc, kLB, {1ms, 20ms});
    if (*c.Error == '\0') {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(count("load_balancers"), 0u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.Error), std::string::npos) << st.error().message();
      EXPECT_EQ(st.error().is(ErrorKind::DeadlineExceeded), c.Lingering == -1);
    }
    if (c.Gets > 0) {
      EXPECT_EQ(requestsTo("GET", "/1.3/load-balancer/" + kLB).size(), c.Gets);
    }
  }
}

// The network is asked again while the API says it is in use, and only then.
TEST_F(Deletion, NetworkIsDeletedOnceFree) {
  const Json notEmpty =
      Json{{"error", Json{{"error_code", "NETWORK_NOT_EMPTY"}, {"error_message", "In use."}}}};
  struct Case {
    const char* Name;
    Json Fault;
    bool Deleted;
    size_t Attempts;
  };
  const Case cases[] = {
      {"free at once", Json(nullptr), true, 1},
      {"in use twice",
       Json{{"method", "DELETE"}, {"status", 409}, {"body", notEmpty}, {"times", 2}}, true, 3},
      {"in use for good",
       Json{{"method", "DELETE"}, {"status", 409}, {"body", notEmpty}, {"times", 0}}, false,
       static_cast<size_t>(cloud::kNetworkDeleteAttempts)},
      {"forbidden", Json{{"method", "DELETE"}, {"status", 403}, {"times", 0}}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    scenario(Json{{"networks", Json::array({network()})}});
    if (!c.Fault.is_null()) {
      Json f = c.Fault;
      f["path"] = "/1.3/network/" + kNet;
      fault(f);
    }
    auto st = cloud::deleteNetworkWhenFree(ctx, *svc, kNet, 1ms);
    EXPECT_EQ(static_cast<bool>(st), c.Deleted);
    EXPECT_EQ(requestsTo("DELETE", "/1.3/network/" + kNet).size(), c.Attempts);
    EXPECT_EQ(count("networks"), c.Deleted ? 0u : 1u);
  }
}

TEST_F(Deletion, ObjectStorageGoesWithItsBucketsAndUsers) {
  scenario(Json{{"object_storages", Json::array({objectStorage()})}});
  auto usage = cloud::objectStorageUsage(ctx, *svc, kOS);
  ASSERT_TRUE(usage) << usage.error().message();
  ASSERT_EQ(usage->Buckets.size(), 1u) << "a bucket being deleted is not counted";
  EXPECT_EQ(usage->objects(), 12);
  EXPECT_EQ(usage->bytes(), 3400000);

  ASSERT_TRUE(cloud::deleteObjectStorageAndContents(ctx, *svc, kOS, {1ms, 4ms}));
  const std::string os = "/1.3/object-storage-2/" + kOS;
  EXPECT_EQ(deletes(), (std::vector<std::string>{
                           "DELETE " + os + "/buckets/quillon", "DELETE " + os + "/users/quillon",
                           "DELETE " + os + "/users/backup", "DELETE " + os}));
  EXPECT_EQ(count("object_storages"), 0u);

  // Gone already: nothing more to do.
  simulator().clearRequests();
  EXPECT_TRUE(cloud::deleteObjectStorageAndContents(ctx, *svc, kOS, {1ms, 4ms}));
  EXPECT_EQ(calls().size(), 1u);
}

// Deleted buckets stay listed for a while and hold the instance back: its
// deletion is sent only once the list is empty, never to be refused; a list
// that does not empty by the deadline leaves the instance, saying what is
// still listed.
TEST_F(Deletion, ObjectStorageWaitsForItsDeletedBucketsToLeaveTheList) {
  struct Case {
    const char* Name;
    int LingerPolls;
    std::chrono::milliseconds Deadline;
    std::string Error;         // empty: deleted
    std::string OddName = "";  // a further deleted bucket of this name
  };
  const Case cases[] = {
      {"gone at once", 0, 10s, ""},
      {"lingering for several polls", 4, 10s, ""},
      {"still listed at the deadline", 100000, 300ms,
       "wait for deleted buckets: object storage " + kOS +
           " still lists 2 bucket(s) (quillon (deleted), old (deleted)): context deadline "
           "exceeded"},
      // What the API calls a bucket reaches the terminal only escaped.
      {"a name that is no bucket name", 100000, 300ms,
       "wait for deleted buckets: object storage " + kOS +
           " still lists 3 bucket(s) (quillon (deleted), old (deleted), \"x\\x1b[2J\" "
           "(deleted)): context deadline exceeded",
       "x\x1b[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Json os = objectStorage();
    if (!c.OddName.empty()) os["buckets"].push_back(Json{{"name", c.OddName}, {"deleted", true}});
    scenario(Json{{"object_storages", Json::array({os})},
                  {"settings", Json{{"bucket_linger_polls", c.LingerPolls}}}});
    auto deadline = cloud::Context::withTimeout(c.Deadline);
    auto st = cloud::deleteObjectStorageAndContents(deadline, *svc, kOS, {1ms, 20ms});
    const Json instanceDeletes = requestsTo("DELETE", "/1.3/object-storage-2/" + kOS);
    if (!c.Error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.Error);
      EXPECT_TRUE(st.error().is(ErrorKind::DeadlineExceeded));
      EXPECT_EQ(instanceDeletes.size(), 0u);
      EXPECT_EQ(count("object_storages"), 1u);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(instanceDeletes.size(), 1u);
    EXPECT_EQ(instanceDeletes[0]["status"], 204);
    // The deletion follows the listing that found the list empty.
    const std::vector<std::string> sent = calls();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], "GET /1.3/object-storage-2/" + kOS + "/buckets");
    EXPECT_EQ(sent.back(), "DELETE /1.3/object-storage-2/" + kOS);
    EXPECT_EQ(count("object_storages"), 0u);
  }
}

// Deleted with what a look before found in it: exactly those buckets and
// users go; a bucket made since the look is no part of it, so the instance
// stays whole around it at once, instead of being waited for until the
// deadline.
TEST_F(Deletion, ObjectStorageGoesWithWhatTheLookFoundAndNothingMore) {
  scenario(Json{{"object_storages", Json::array({objectStorage()})}});
  auto usage = cloud::objectStorageUsage(ctx, *svc, kOS);
  ASSERT_TRUE(usage) << usage.error().message();
  auto users = svc->listUsers(ctx, kOS);
  ASSERT_TRUE(users) << users.error().message();
  const cloud::StorageContents seen{usage->Buckets, *users};
  ASSERT_TRUE(svc->createBucket(ctx, kOS, "late"));
  simulator().clearRequests();

  auto st = cloud::deleteObjectStorageWith(ctx, *svc, kOS, seen, {1ms, 4ms});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "wait for deleted buckets: object storage " + kOS +
                                      " holds bucket late, which was not there to be deleted");
  const std::string os = "/1.3/object-storage-2/" + kOS;
  EXPECT_EQ(deletes(), (std::vector<std::string>{"DELETE " + os + "/buckets/quillon",
                                                 "DELETE " + os + "/users/quillon",
                                                 "DELETE " + os + "/users/backup"}));
  EXPECT_EQ(count("object_storages"), 1u);

  // Once that bucket is part of what goes, the instance goes.
  auto again = cloud::deleteObjectStorageAndContents(ctx, *svc, kOS, {1ms, 4ms});
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(count("object_storages"), 0u);
}

TEST_F(Deletion, ObjectStorageThatRefusesAPartStaysWhole) {
  scenario(Json{{"object_storages", Json::array({objectStorage()})}});
  fault(Json{{"method", "DELETE"},
             {"path", "/1.3/object-storage-2/*/users/backup"},
             {"status", 403},
             {"times", 0}});
  auto st = cloud::deleteObjectStorageAndContents(ctx, *svc, kOS, {1ms, 4ms});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("delete user backup: ", 0), 0u) << st.error().message();
  EXPECT_EQ(count("object_storages"), 1u);
  EXPECT_EQ(count("users"), 1u);
}

// Names are derived by putting "tls-" in front and turning dots into dashes: "cr.example.com"
// becomes "tls-cr-example-com". A repeated domain gives one name, at the place where it first
// appeared.
TEST(DeletionNames, BundlesAreFoundByTheNamesOfTheirDomains) {
  auto names = cloud::certificateBundleNames(
      {"registry.example.com", "cr.example.com", "registry.example.com"});
  EXPECT_EQ(names, (std::vector<std::string>{"tls-registry-example-com", "tls-cr-example-com"}));
  // Two listed bundles share a name and both must be found, since a name does not identify a
  // single bundle. The result follows the order of the listing, not that of the names, and
  // "someone-elses" is left alone.
  std::vector<cloud::CertificateBundle> listed(4);
  listed[0].Name = "tls-cr-example-com";
  listed[1].Name = "someone-elses";
  listed[2].Name = "tls-registry-example-com";
  listed[3].Name = "tls-cr-example-com";
  std::vector<std::string> found;
  for (const auto& b : cloud::bundlesNamed(listed, names)) found.push_back(b.Name);
  EXPECT_EQ(found, (std::vector<std::string>{"tls-cr-example-com", "tls-registry-example-com",
                                             "tls-cr-example-com"}));
}

// Units step by 1000, not 1024: 999 stays in plain bytes and 1000 becomes "1.0 kB". Larger sizes
// get one rounded decimal, so 5'260'000'000 reads "5.3 GB". PB is the last unit, so
// 2'000'000'000'000'000'000 bytes show as "2000.0 PB". Only a count of exactly 1 takes the
// singular "object"; 0 takes the plural.
TEST(DeletionNames, UsageText) {
  const std::tuple<int64_t, int64_t, const char*> cases[] = {
      {0, 0, "0 objects, 0 B"},
      {1, 999, "1 object, 999 B"},
      {2, 1000, "2 objects, 1.0 kB"},
      {12, 3400000, "12 objects, 3.4 MB"},
      {7, 5'260'000'000, "7 objects, 5.3 GB"},
      {1, 2'000'000'000'000'000'000, "1 object, 2000.0 PB"},
  };
  for (const auto& [objects, bytes, want] : cases) {
    EXPECT_EQ(cloud::usageText(objects, bytes), want);
  }
}

}  // namespace
}  // namespace upcloud::test
