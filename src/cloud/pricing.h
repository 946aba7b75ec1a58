// What the deployment costs a month, from UpCloud's price list (GET /price).
//
// The list gives, per zone, each item's price in cents per hour for an
// amount of units. UpCloud bills by the hour and charges at most 672 hours
// (28 days) in a month, so a month's price is 672 hours of the hourly one.
// The managed load balancer and object storage are not in the list: their
// lines say "price not listed".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/context.h"
#include "core/error.h"

namespace upcloud::cloud {

// The hours charged in a month at most.
inline constexpr int kBilledHoursPerMonth = 672;

// What a line shows when the price list has no price for it.
inline constexpr const char* kPriceNotListed = "price not listed";

// The prices of zone. Errors: "read price list: <cause>", "read price list:
// zone <zone> is not listed".
[[nodiscard]] Result<ZonePrices> readZonePrices(const Context& ctx, Service& svc,
                                                const std::string& zone);

// The monthly price in cents of `units` units of item, or none when the list
// does not have the item (or gives it for no units).
std::optional<double> monthlyCents(const ZonePrices& prices, const std::string& item,
                                   double units = 1);

// The item of a server plan: "server_plan_<plan>".
std::string planPriceItem(const std::string& plan);

// Cents as money: "26.00 EUR/month" ("26.00/month" without a currency).
std::string monthlyText(double cents, const std::string& currency);

// One line of an estimate: what it is, and its monthly price in cents, or
// instead of one a note ("price not listed", "included in the plan").
struct PriceLine {
  std::string What;
  std::optional<double> MonthlyCents;
  std::string Note;
};

// The estimated monthly cost of the whole deployment.
struct Estimate {
  // Empty when there is a price list; otherwise why it could not be read
  // (the lines are then all "price not listed").
  std::string Unavailable;
  std::string Currency;
  std::vector<PriceLine> Lines;

  // The sum of the priced lines, and whether any line has no price.
  double totalCents() const;
  bool partial() const;
};

// The estimate for two servers of plan (its disk of the plan's size is
// part of the plan's price), the load balancer of lbPlan and the object
// storage. prices is the zone's list or the error of its read; planInfo the
// plan as GET /plan lists it, when known.
Estimate estimateDeployment(const Result<ZonePrices>& prices, const std::string& plan,
                            const std::optional<Plan>& planInfo, const std::string& lbPlan);

// The estimate as text lines (without indentation): one per line, "total"
// last, or the one line saying why there are no prices, then the lines.
std::vector<std::string> estimateLines(const Estimate& e);

}  // namespace upcloud::cloud
