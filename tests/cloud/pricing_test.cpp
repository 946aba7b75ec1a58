// Monthly prices from the price list: the reply as the simulator serves it in
// the recorded shape, and the estimate's lines.
#include "cloud/pricing.h"

#include <gtest/gtest.h>

#include "resource_fixture.h"

namespace upcloud::test {
namespace {

// Prices are in cents, so 2600 is 26.00 EUR. They are compared with a tolerance because they are
// products of floating-point numbers.
TEST_F(ResourceTest, ZonePricesFromTheRecordedShape) {
  auto fra = cloud::readZonePrices(ctx, *svc, "de-fra1");
  ASSERT_TRUE(fra) << fra.error().message();
  EXPECT_EQ(fra->Currency, "EUR");
  auto plan = cloud::monthlyCents(*fra, cloud::planPriceItem("2xCPU-4GB"));
  ASSERT_TRUE(plan);
  EXPECT_NEAR(*plan, 2600, 1e-6);
  // Memory is priced per 256 MiB: 4096 MiB are 16 of those.
  auto memory = cloud::monthlyCents(*fra, "server_memory", 4096);
  ASSERT_TRUE(memory);
  // The price per unit is 0.15, times 16 units, times 672 for the month: 1612.8 cents.
  EXPECT_NEAR(*memory, 0.15 * 16 * 672, 1e-6);
  // An item without a price gives no value rather than zero, so it cannot pass for a free one.
  EXPECT_FALSE(cloud::monthlyCents(*fra, cloud::planPriceItem("DEV-1xCPU-1GB")));

  // A zone that is not in the list is an error of the read itself, unlike a missing item in a
  // listed zone.
  auto missing = cloud::readZonePrices(ctx, *svc, "xx-nowhere1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read price list: zone xx-nowhere1 is not listed");
}

TEST(Estimate, LinesPricedOrNotListed) {
  // The price is written as 1300.0 / 672 so that the month comes to 1300 cents: 13.00 EUR per
  // server, 26.00 for the two.
  cloud::ZonePrices zone{"fi-hel2", "EUR", {{"server_plan_1xCPU-2GB", {1, 1300.0 / 672}}}};
  cloud::Plan info;
  info.Name = "1xCPU-2GB";
  // The disk lines take their 50 GB from here, while the plan name in the lines comes from the
  // case, as the DEV- case shows.
  info.StorageSize = 50;
  struct Case {
    const char* Name;
    Result<cloud::ZonePrices> Prices;
    std::string Plan;
    std::vector<std::string> Lines;
  };
  // The amounts line up two spaces after the longest label, so the longer DEV- name shifts the
  // whole column. Without a price list there is no currency either, hence "0.00/month".
  const std::vector<Case> cases = {
      {"priced",
       zone,
       "1xCPU-2GB",
       {"appview server (1xCPU-2GB)    13.00 EUR/month",
        "appview disk (50 GB maxiops)  included in the plan",
        "hold server (1xCPU-2GB)       13.00 EUR/month",
        "hold disk (50 GB maxiops)     included in the plan",
        "load balancer (essentials)    price not listed",
        "object storage                price not listed",
        "total                         26.00 EUR/month + what is not listed"}},
      {"a DEV- plan, not listed",
       zone,
       "DEV-1xCPU-1GB",
       {"appview server (DEV-1xCPU-1GB)  price not listed",
        "appview disk (50 GB standard)   included in the plan",
        "hold server (DEV-1xCPU-1GB)     price not listed",
        "hold disk (50 GB standard)      included in the plan",
        "load balancer (essentials)      price not listed",
        "object storage                  price not listed",
        "total                           0.00 EUR/month + what is not listed"}},
      {"no price list",
       Result<cloud::ZonePrices>(fail(std::string("read price list: boom"))),
       "1xCPU-2GB",
       {"prices unavailable (read price list: boom)",
        "appview server (1xCPU-2GB)    price not listed",
        "appview disk (50 GB maxiops)  included in the plan",
        "hold server (1xCPU-2GB)       price not listed",
        "hold disk (50 GB maxiops)     included in the plan",
        "load balancer (essentials)    price not listed",
        "object storage                price not listed",
        "total                         0.00/month + what is not listed"}},
  };
  for (const auto& c : cases) {
    auto e = cloud::estimateDeployment(c.Prices, c.Plan, info, "essentials");
    EXPECT_EQ(cloud::estimateLines(e), c.Lines) << c.Name;
    // Holds even for the priced case, since the load balancer and the object storage have no price
    // in this zone.
    EXPECT_TRUE(e.partial()) << c.Name;
  }
}

}  // namespace
}  // namespace upcloud::test
