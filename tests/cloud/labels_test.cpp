// The deployment's labels: merged into a resource's own, and the error that
// names a resource of our name that is someone else's.
#include "cloud/labels.h"

#include <gtest/gtest.h>

namespace upcloud::cloud {
namespace {

TEST(Labels, OursAreSetAndOthersKept) {
  const Owner me{"0123456789abcdef", "quillon"};
  struct Case {
    const char* Name;
    std::vector<Label> Before;
    std::vector<Label> After;
  } cases[] = {
      {"none", {}, {{"registry-deployment", me.DeploymentID}, {"registry-client", "quillon"}}},
      {"others kept in place",
       {{"team", "ops"}},
       {{"team", "ops"}, {"registry-deployment", me.DeploymentID}, {"registry-client", "quillon"}}},
      {"a stale value replaced",
       {{"registry-client", "old"}, {"registry-deployment", me.DeploymentID}},
       {{"registry-client", "quillon"}, {"registry-deployment", me.DeploymentID}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = withOwnerLabels(c.Before, me);
    ASSERT_EQ(got.size(), c.After.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Key, c.After[i].Key);
      EXPECT_EQ(got[i].Value, c.After[i].Value);
    }
    EXPECT_TRUE(carriesOwner(got, me));
  }
  // No id is nobody's: an owner without one never matches.
  EXPECT_FALSE(carriesOwner({{"registry-deployment", ""}}, Owner{"", "quillon"}));
}

TEST(Labels, AResourceThatIsNotOursIsNamed) {
  EXPECT_EQ(notOurs("load balancer", "quillon-lb", "0a00", {{"registry-deployment", "fedcba98"}})
                .message(),
            "load balancer quillon-lb (0a00) belongs to another deployment (id fedcba98); choose "
            "another client name or remove it");
  EXPECT_EQ(notOurs("network", "quillon-private", "0300", {}).message(),
            "network quillon-private (0300) carries no deployment id, so it is not this "
            "deployment's; choose another client name or remove it");
  // A value from the API that is not an id as the tool makes them is quoted.
  EXPECT_EQ(notOurs("server", "quillon-hold", "00", {{"registry-deployment", "x\ny"}}).message(),
            "server quillon-hold (00) belongs to another deployment (id \"x\\ny\"); choose another "
            "client name or remove it");
}

}  // namespace
}  // namespace upcloud::cloud
