// The private network's create request.
#include "cloud/network.h"

#include <gtest/gtest.h>

#include "resource_fixture.h"

namespace upcloud::test {
namespace {

// Creates a private network through the simulated API and checks both ends of the call: the one
// request sent and the network the account then holds, or the API's refusal, whose text and status
// reach the caller with no step name put in front.
TEST_F(ResourceTest, PrivateNetworkRequestAndUUID) {
  auto uuid = cloud::createPrivateNetwork(ctx, *svc, "quillon-private", "de-fra1");
  ASSERT_TRUE(uuid) << uuid.error().message();

  // Sent to /network/ with the trailing slash, exactly these fields.
  Json posts = requestsTo("POST", "/1.3/network/");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(log().size(), 1u);
  EXPECT_TRUE(sameJson(posts[0]["body"], Json::parse(R"({"network": {
    "name": "quillon-private", "zone": "de-fra1",
    "ip_networks": {"ip_network": [
      {"address": "10.0.1.0/24", "dhcp": "yes", "dhcp_default_route": "no",
       "dhcp_dns": ["8.8.8.8", "1.1.1.1"], "family": "IPv4"}]}}})")));

  Json nets = resources()["networks"];
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(*uuid, nets[0]["uuid"]);
  EXPECT_EQ(nets[0]["ip_networks"]["ip_network"][0]["gateway"], "10.0.1.1");
}

TEST_F(ResourceTest, PrivateNetworkErrorsUnchanged) {
  auto bad = cloud::createPrivateNetwork(ctx, *svc, "quillon-private", "xx-nowhere1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ZONE_INVALID: The zone is invalid. (400)");
  EXPECT_EQ(bad.error().status(), 400);
}

}  // namespace
}  // namespace upcloud::test
