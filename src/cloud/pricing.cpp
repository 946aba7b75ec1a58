/*
 * Converts UpCloud's hourly prices into monthly ones, for single plans and for an estimate of the
 * whole deployment. readZonePrices takes one zone out of the list, monthlyCents does the
 * arithmetic, and estimateDeployment builds the lines that estimateLines aligns and sums. A
 * missing price travels as an empty optional with a note, not as a zero, so the text can tell
 * unpriced from free.
 */
#include "cloud/pricing.h"

#include <fmt/format.h>

namespace upcloud::cloud {

Result<ZonePrices> readZonePrices(const Context& ctx, Service& svc, const std::string& zone) {
  auto all = svc.getPrices(ctx);
  if (!all) return failWrap(all.error(), "read price list: {}");
  for (auto& z : *all) {
    if (z.Zone == zone) return std::move(z);
  }
  // pickPlan tells this kind apart from a failed read: the list was read but lacks the zone.
  return fail(fmt::format("read price list: zone {} is not listed", zone), ErrorKind::NotFound);
}

std::optional<double> monthlyCents(const ZonePrices& prices, const std::string& item,
                                   double units) {
  auto it = prices.Items.find(item);
  // An amount of 0 would divide by zero, so it counts as no price. Otherwise 30 cents for 10 units
  // give 3 cents an hour, and 3 * 672 = 2016 cents a month, shown as 20.16.
  if (it == prices.Items.end() || it->second.Amount <= 0) return std::nullopt;
  return it->second.Price / it->second.Amount * units * kBilledHoursPerMonth;
}

std::string planPriceItem(const std::string& plan) { return "server_plan_" + plan; }

std::string monthlyText(double cents, const std::string& currency) {
  if (currency.empty()) return fmt::format("{:.2f}/month", cents / 100);
  return fmt::format("{:.2f} {}/month", cents / 100, currency);
}

double Estimate::totalCents() const {
  double sum = 0;
  for (const auto& l : Lines) sum += l.MonthlyCents.value_or(0);
  return sum;
}

// The note decides, as the disk lines have no price either but are covered by the plan. The load
// balancer and object storage lines make every estimate from estimateDeployment partial.
bool Estimate::partial() const {
  for (const auto& l : Lines) {
    if (!l.MonthlyCents && l.Note == kPriceNotListed) return true;
  }
  return false;
}

Estimate estimateDeployment(const Result<ZonePrices>& prices, const std::string& plan,
                            const std::optional<Plan>& planInfo, const std::string& lbPlan) {
  Estimate e;
  if (prices) {
    e.Currency = prices->Currency;
  } else {
    e.Unavailable = prices.error().message();
  }
  auto priced = [&](const std::string& item) -> std::optional<double> {
    if (!prices) return std::nullopt;
    return monthlyCents(*prices, item);
  };
  // The disk a server gets: its plan's size, on the tier the servers step
  // gives it.
  std::string disk = "disk";
  if (planInfo && planInfo->StorageSize > 0) {
    const char* tier = plan.rfind("DEV-", 0) == 0 ? "standard" : "maxiops";
    disk = fmt::format("disk ({} GB {})", planInfo->StorageSize, tier);
  }
  for (const char* server : {"appview", "hold"}) {
    auto cents = priced(planPriceItem(plan));
    e.Lines.push_back(
        {fmt::format("{} server ({})", server, plan), cents, cents ? "" : kPriceNotListed});
    e.Lines.push_back({fmt::format("{} {}", server, disk), std::nullopt, "included in the plan"});
  }
  e.Lines.push_back({fmt::format("load balancer ({})", lbPlan), std::nullopt, kPriceNotListed});
  e.Lines.push_back({"object storage", std::nullopt, kPriceNotListed});
  return e;
}

std::vector<std::string> estimateLines(const Estimate& e) {
  std::vector<std::string> out;
  if (!e.Unavailable.empty()) out.push_back(fmt::format("prices unavailable ({})", e.Unavailable));
  size_t width = 0;
  for (const auto& l : e.Lines) width = std::max(width, l.What.size());
  for (const auto& l : e.Lines) {
    out.push_back(fmt::format("{:<{}}  {}", l.What, width,
                              l.MonthlyCents ? monthlyText(*l.MonthlyCents, e.Currency) : l.Note));
  }
  // With two servers at 2016 cents each in EUR, the total reads "40.32 EUR/month + what is not
  // listed".
  std::string total = monthlyText(e.totalCents(), e.Currency);
  if (e.partial()) total += " + what is not listed";
  out.push_back(fmt::format("{:<{}}  {}", "total", width, total));
  return out;
}

}  // namespace upcloud::cloud
