// Several deployments in one account: each resource carries its
// deployment's id, so a second checkout with the same client name never
// adopts, changes or deletes the first one's resources; a state that records
// nothing deletes nothing; a deployment stays in its zone.
#include <filesystem>
#include <set>

#include "cloud/api.h"
#include "core/state.h"
#include "core/strings.h"
#include "e2e/world.h"
#include "support/tool.h"

namespace upcloud::test {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class DeploymentsTest : public WorldTest {
 protected:
  // The second checkout's state file, beside the default one.
  std::string otherState() const {
    return (std::filesystem::path(e2eStatePath()).parent_path() / "other-state.json").string();
  }
  void SetUp() override {
    WorldTest::SetUp();
    std::filesystem::remove(otherState());
    std::filesystem::remove(otherState() + ".lock");
  }
  void TearDown() override {
    std::filesystem::remove(otherState());
    std::filesystem::remove(otherState() + ".lock");
  }
  ToolResult provisionIn(const std::string& zone, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"provision", "--ssh-key", world().sshKeyPath(), "--zone",
                                     zone,        "--plan",    "1xCPU-2GB"};
    args.insert(args.end(), extra.begin(), extra.end());
    return world().run(args);
  }
  // The requests that change anything in the account.
  size_t writes() {
    size_t n = 0;
    for (const auto& r : world().sim().requests()) {
      const std::string m = r.value("method", "");
      if (m != "GET") ++n;
    }
    return n;
  }
  // Every uuid, key and bucket the simulator holds, as one set of strings.
  std::set<std::string> inventory() {
    std::set<std::string> out;
    sim::Json res = world().sim().resources();
    for (const char* kind : {"servers", "networks", "load_balancers", "certificate_bundles"}) {
      for (const auto& r : res[kind]) {
        if (r.contains("uuid")) out.insert(std::string(kind) + " " + r["uuid"].get<std::string>());
      }
    }
    for (const auto& os : res["object_storages"]) {
      const std::string uuid = os.value("uuid", "");
      out.insert("object storage " + uuid);
      for (const auto& u : os["users"]) {
        out.insert("user " + uuid + " " + u.value("username", ""));
        for (const auto& k : u["access_keys"]) {
          out.insert("key " + uuid + " " + k.value("access_key_id", ""));
        }
      }
      for (const auto& b : os["buckets"]) {
        if (!b.value("deleted", false)) out.insert("bucket " + uuid + " " + b.value("name", ""));
      }
    }
    return out;
  }
};

TEST_F(DeploymentsTest, EveryResourceCarriesTheDeploymentsLabels) {
  ToolResult first = provisionIn("fi-hel2");
  ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  const InfraState s = world().state();
  ASSERT_FALSE(s.DeploymentID.empty());
  const sim::Json mine =
      sim::Json::array({sim::Json{{"key", "registry-deployment"}, {"value", s.DeploymentID}},
                        sim::Json{{"key", "registry-client"}, {"value", "quillon"}}});
  sim::Json res = world().sim().resources();
  for (const auto& srv : res["servers"]) EXPECT_EQ(srv["labels"]["label"], mine) << srv.dump();
  for (const char* kind : {"networks", "load_balancers", "object_storages"}) {
    for (const auto& r : res[kind]) EXPECT_EQ(r["labels"], mine) << kind;
  }
  // The bundles take no labels: the state records them as they are made.
  EXPECT_EQ(s.CertificateBundles.size(), res["certificate_bundles"].size());
  EXPECT_FALSE(s.CertificateBundles.empty());
}

// Two checkouts with the same client name, in one zone and in two: the
// second sees the first one's labelled resources and stops before it writes
// anything, naming the deployment; its teardown deletes nothing. Once the
// first one's resources carry no labels (as an older version left them),
// the second is refused by name all the same.
TEST_F(DeploymentsTest, ASecondDeploymentOfOneClientNameIsRefused) {
  ToolResult first = provisionIn("fi-hel2");
  ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  const InfraState firstState = world().state();
  const std::set<std::string> firstOnly = inventory();
  const size_t before = writes();

  const std::string listed =
      "records no resources, but the account holds resources labelled "
      "with client name quillon:\n  deployment " +
      firstState.DeploymentID + ": server quillon-appview (";
  ToolResult sameZone = provisionIn("fi-hel2", {"--state", otherState()});
  EXPECT_EQ(sameZone.ExitCode, 1) << sameZone.Out;
  EXPECT_EQ(sameZone.Out.rfind("State file: " + otherState() + "\n", 0), 0u) << sameZone.Out;
  EXPECT_TRUE(contains(sameZone.Err, listed)) << sameZone.Err;
  EXPECT_TRUE(contains(sameZone.Err, "or choose another client name")) << sameZone.Err;

  ToolResult otherZone = world().run(
      {"provision", "--ssh-key", world().sshKeyPath(), "--zone", "de-fra1", "--plan", "1xCPU-2GB"},
      "", {{"UPCLOUD_STATE", otherState()}});
  EXPECT_EQ(otherZone.ExitCode, 1) << otherZone.Out;
  EXPECT_TRUE(contains(otherZone.Err, listed)) << otherZone.Err;

  ToolResult down = world().run({"teardown", "--yes", "--delete-storage", "--state", otherState()});
  EXPECT_EQ(down.ExitCode, 1) << down.Out;
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(inventory(), firstOnly);
  // A dry run plans for the state file it is given, never the default one's
  // deployment.
  ToolResult plan = world().run({"teardown", "--dry-run", "--state", otherState()});
  EXPECT_EQ(plan.ExitCode, 1) << plan.Out;
  EXPECT_EQ(plan.Out.rfind("State file: " + otherState() + "\n", 0), 0u) << plan.Out;
  EXPECT_FALSE(contains(plan.Out, firstState.LB.UUID)) << plan.Out;
  EXPECT_TRUE(contains(plan.Err, otherState())) << plan.Err;

  // Without labels the name alone does not make them the second one's.
  setenv("UPCLOUD_DEBUG_API_BASE_URL", world().sim().baseURL().c_str(), 1);
  auto api = cloud::newService("test-token");
  unsetenv("UPCLOUD_DEBUG_API_BASE_URL");
  ASSERT_TRUE(api) << api.error().message();
  const auto ctx = cloud::Context::background();
  ASSERT_TRUE(api->setServerLabels(ctx, firstState.Appview.UUID, {}));
  ASSERT_TRUE(api->setServerLabels(ctx, firstState.Hold.UUID, {}));
  ASSERT_TRUE(api->setNetworkLabels(ctx, firstState.Network.UUID, {}));
  ASSERT_TRUE(api->setLoadBalancerLabels(ctx, firstState.LB.UUID, {}));
  ASSERT_TRUE(api->setObjectStorageLabels(ctx, firstState.ObjectStorage.UUID, {}));
  const size_t unlabelled = writes();
  ToolResult byName = provisionIn("fi-hel2", {"--state", otherState()});
  EXPECT_EQ(byName.ExitCode, 1) << byName.Out;
  EXPECT_TRUE(contains(byName.Err, "object storage quillon (" + firstState.ObjectStorage.UUID +
                                       ") carries no deployment id, so it is not this "
                                       "deployment's; choose another client name or remove it"))
      << byName.Err;
  EXPECT_FALSE(contains(byName.Out, "adopted")) << byName.Out;
  EXPECT_EQ(writes(), unlabelled);
  EXPECT_EQ(inventory(), firstOnly);
  // The first deployment's record is as it was.
  EXPECT_EQ(readTextFile(e2eStatePath()), *encodeState(firstState));
}

TEST_F(DeploymentsTest, AStateThatRecordsNothingDeletesNothing) {
  ToolResult first = provisionIn("fi-hel2");
  ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  const std::string id = world().state().DeploymentID;
  const std::set<std::string> live = inventory();
  ASSERT_TRUE(saveStateTo(otherState(), InfraState{}));
  const size_t before = writes();
  // The account holds a deployment of the client name: it is named.
  ToolResult down = world().run({"teardown", "--yes", "--state", otherState()});
  EXPECT_EQ(down.ExitCode, 1) << down.Out << down.Err;
  EXPECT_TRUE(contains(down.Err, "  deployment " + id + ": ")) << down.Err;
  EXPECT_TRUE(contains(down.Err, "Nothing was deleted.")) << down.Err;
  EXPECT_FALSE(contains(down.Out, "destroyed")) << down.Out;
  // The status of a missing state names it as well.
  ToolResult status = world().run({"status", "--state", otherState() + ".missing"});
  EXPECT_EQ(status.ExitCode, 1);
  EXPECT_TRUE(contains(status.Err,
                       "The account holds resources labelled with client name "
                       "quillon:\n  deployment " +
                           id + ": "))
      << status.Err;
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(inventory(), live);

  // Without any labelled deployment, there is nothing to tear down.
  ASSERT_TRUE(world().run({"teardown", "--yes", "--delete-storage"}).ExitCode == 0);
  ToolResult empty = world().run({"teardown", "--yes", "--state", otherState()});
  EXPECT_EQ(empty.ExitCode, 0) << empty.Out << empty.Err;
  EXPECT_TRUE(contains(empty.Out, "Nothing to tear down")) << empty.Out;
  EXPECT_FALSE(contains(empty.Out, "destroyed")) << empty.Out;
}

TEST_F(DeploymentsTest, AnotherZoneIsRefusedBeforeAnyWrite) {
  ToolResult first = provisionIn("fi-hel2");
  ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  const size_t before = writes();
  ToolResult moved = provisionIn("de-fra1");
  EXPECT_EQ(moved.ExitCode, 1);
  EXPECT_TRUE(contains(moved.Err, "this deployment is in fi-hel2;")) << moved.Err;
  EXPECT_EQ(writes(), before);

  // --plan on existing servers says once that it does not resize them, and
  // the document reports the plan they run.
  ToolResult again = provisionIn("fi-hel2", {"--plan", "2xCPU-4GB", "-o", "json"});
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_EQ(countOf(again.Err, "existing servers are not resized"), 1u) << again.Err;
  auto doc = sim::Json::parse(again.Out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << again.Out;
  EXPECT_EQ(doc["plan"], "1xCPU-2GB");
}

// A state file of an earlier version (no deployment id) gets one on its
// next run, and its recorded resources get the labels.
TEST_F(DeploymentsTest, AnOlderStateIsGivenAnIdAndItsResourcesLabelled) {
  ToolResult first = provisionIn("fi-hel2");
  ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  InfraState old = world().state();
  old.DeploymentID.clear();
  old.CertificateBundles.clear();
  world().seedState(old);
  // The resources as an older version left them: without labels.
  setenv("UPCLOUD_DEBUG_API_BASE_URL", world().sim().baseURL().c_str(), 1);
  auto api = cloud::newService("test-token");
  unsetenv("UPCLOUD_DEBUG_API_BASE_URL");
  ASSERT_TRUE(api) << api.error().message();
  const auto ctx = cloud::Context::background();
  ASSERT_TRUE(api->setServerLabels(ctx, old.Appview.UUID, {}));
  ASSERT_TRUE(api->setServerLabels(ctx, old.Hold.UUID, {}));
  ASSERT_TRUE(api->setNetworkLabels(ctx, old.Network.UUID, {}));
  ASSERT_TRUE(api->setLoadBalancerLabels(ctx, old.LB.UUID, {}));
  ASSERT_TRUE(api->setObjectStorageLabels(ctx, old.ObjectStorage.UUID, {}));

  ToolResult again = provisionIn("fi-hel2");
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_EQ(countOf(again.Out, "Recorded resources labelled with deployment"), 1u) << again.Out;
  const InfraState now = world().state();
  ASSERT_FALSE(now.DeploymentID.empty());
  EXPECT_FALSE(now.LabelsPending);
  const sim::Json mine =
      sim::Json::array({sim::Json{{"key", "registry-deployment"}, {"value", now.DeploymentID}},
                        sim::Json{{"key", "registry-client"}, {"value", "quillon"}}});
  sim::Json res = world().sim().resources();
  for (const auto& srv : res["servers"]) EXPECT_EQ(srv["labels"]["label"], mine);
  for (const char* kind : {"networks", "load_balancers", "object_storages"}) {
    for (const auto& r : res[kind]) EXPECT_EQ(r["labels"], mine) << kind;
  }
  for (const auto& st : res["storages"]) {
    if (st.contains("server")) {
      EXPECT_EQ(st["labels"], mine) << st.dump();
    }
  }
  // A second re-run has nothing left to label.
  ToolResult third = provisionIn("fi-hel2");
  ASSERT_EQ(third.ExitCode, 0) << third.Out << third.Err;
  EXPECT_FALSE(contains(third.Out, "labelled")) << third.Out;
}

// A lost state file recovered without naming the id: the only labelled
// deployment is shown and, once confirmed, recorded again and converged as
// a re-run; no answer, or any answer but yes, writes nothing at all.
TEST_F(DeploymentsTest, TheOnlyDeploymentIsRecoveredOnceConfirmed) {
  ToolResult first = provisionIn("fi-hel2");
  ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  const InfraState before = world().state();
  const std::string id = before.DeploymentID;
  const std::string question = "Recover deployment " + id + "? [y/N] ";
  auto made = [&] {
    std::vector<size_t> n;
    for (const char* kind : {"servers", "networks", "load_balancers", "object_storages"}) {
      n.push_back(world().count(kind));
    }
    return n;
  };
  const std::vector<size_t> resources = made();
  const std::string statePath = e2eStatePath();

  struct Refused {
    const char* Input;
    const char* Said;
  };
  for (const Refused& c : {Refused{"",
                                   "Error: --recover: no answer on standard input; nothing "
                                   "was written: pass --yes to recover deployment "},
                           Refused{"\n", "Error: --recover: deployment "},
                           Refused{"no\n", "Error: --recover: deployment "}}) {
    std::filesystem::remove(statePath);
    const size_t writesBefore = writes();
    ToolResult r =
        world().run({"provision", "--ssh-key", world().sshKeyPath(), "--recover"}, c.Input);
    EXPECT_EQ(r.ExitCode, 1) << c.Input << r.Out << r.Err;
    EXPECT_TRUE(contains(r.Out,
                         "The account holds one deployment of client name quillon:\n"
                         "  deployment " +
                             id + ": server quillon-appview ("))
        << r.Out;
    EXPECT_TRUE(contains(r.Out, question)) << r.Out;
    EXPECT_TRUE(contains(r.Err, c.Said)) << r.Err;
    EXPECT_FALSE(std::filesystem::exists(statePath)) << c.Input;
    EXPECT_EQ(writes(), writesBefore) << c.Input;
  }

  // A piped "y" recovers; --yes recovers without the question.
  for (const std::vector<std::string>& how :
       {std::vector<std::string>{"y\n"}, std::vector<std::string>{"", "--yes"}}) {
    std::filesystem::remove(statePath);
    const size_t serversMade = world().requests("POST", "server").size();
    const size_t networksMade = world().requests("POST", "network").size();
    const size_t lbsMade = world().requests("POST", "load-balancer").size();
    std::vector<std::string> args = {"provision", "--ssh-key", world().sshKeyPath(), "--recover"};
    args.insert(args.end(), how.begin() + 1, how.end());
    ToolResult r = world().run(args, how[0]);
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(contains(r.Out, question), how.size() == 1) << r.Out;
    EXPECT_EQ(contains(r.Out, "Confirmed with --yes."), how.size() == 2) << r.Out;
    EXPECT_TRUE(contains(r.Out, "Recovered deployment " + id + " into " + statePath + "\n"))
        << r.Out;
    const InfraState after = world().state();
    EXPECT_EQ(after.DeploymentID, id);
    EXPECT_EQ(after.Zone, before.Zone);
    EXPECT_EQ(after.Appview.UUID, before.Appview.UUID);
    EXPECT_EQ(after.Hold.UUID, before.Hold.UUID);
    EXPECT_EQ(after.Network.UUID, before.Network.UUID);
    EXPECT_EQ(after.LB.UUID, before.LB.UUID);
    EXPECT_EQ(after.ObjectStorage.UUID, before.ObjectStorage.UUID);
    EXPECT_EQ(made(), resources);
    EXPECT_EQ(world().requests("POST", "server").size(), serversMade);
    EXPECT_EQ(world().requests("POST", "network").size(), networksMade);
    EXPECT_EQ(world().requests("POST", "load-balancer").size(), lbsMade);
  }
  // Recovered once, the state is there: --recover again is refused.
  ToolResult twice =
      world().run({"provision", "--ssh-key", world().sshKeyPath(), "--recover", "--yes"});
  EXPECT_EQ(twice.ExitCode, 1);
  EXPECT_TRUE(contains(twice.Err, "records a deployment already (id " + id + ")")) << twice.Err;
  ToolResult rerun = provisionIn("fi-hel2");
  ASSERT_EQ(rerun.ExitCode, 0) << rerun.Out << rerun.Err;
  EXPECT_EQ(made(), resources);
}

// With several labelled deployments of the client name, --recover without an
// id lists them and asks for the id; --yes does not pick one.
TEST_F(DeploymentsTest, SeveralDeploymentsAreListedAndNothingIsRecovered) {
  ToolResult first = provisionIn("fi-hel2");
  ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  const InfraState s = world().state();
  // The hold server as another deployment of the same client name left it.
  const std::string other = "fedcba9876543210";
  setenv("UPCLOUD_DEBUG_API_BASE_URL", world().sim().baseURL().c_str(), 1);
  auto api = cloud::newService("test-token");
  unsetenv("UPCLOUD_DEBUG_API_BASE_URL");
  ASSERT_TRUE(api) << api.error().message();
  ASSERT_TRUE(
      api->setServerLabels(cloud::Context::background(), s.Hold.UUID,
                           {{"registry-deployment", other}, {"registry-client", "quillon"}}));
  std::filesystem::remove(e2eStatePath());
  const size_t before = writes();
  const std::set<std::string> live = inventory();
  for (const std::string& input : {std::string("y\n"), std::string()}) {
    ToolResult r =
        world().run({"provision", "--ssh-key", world().sshKeyPath(), "--recover", "--yes"}, input);
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    EXPECT_TRUE(contains(r.Err,
                         "--recover: the account holds 2 deployments of client name "
                         "quillon:\n"))
        << r.Err;
    EXPECT_TRUE(contains(r.Err, "  deployment " + s.DeploymentID + ": ")) << r.Err;
    EXPECT_TRUE(contains(r.Err, "  deployment " + other + ": server quillon-hold (")) << r.Err;
    EXPECT_TRUE(contains(r.Err, "Say which one: `upcloud provision --recover <id>`")) << r.Err;
    EXPECT_FALSE(contains(r.Out, "Recover deployment")) << r.Out;
    EXPECT_FALSE(std::filesystem::exists(e2eStatePath()));
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(inventory(), live);
  }
}

}  // namespace
}  // namespace upcloud::test
