/*
 * Turns the API's zone and plan lists into sorted choices and fills the empty fields of the
 * configuration with the answers. The zone comes first because the plan labels show that zone's
 * prices. resolveMissing puts checks of the input around resolveInteractive, so an unattended run
 * gets an error naming the missing flag. Both picks ask through a SelectFn, and each hands its
 * fetched list to shell completion before it asks.
 */
#include "cloud/picker.h"
#include "cloud/pricing.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/completioncache.h"

namespace upcloud::cloud {

namespace {

void sortByValue(std::vector<ui::Option>& options) {
  // std::string compares as unsigned bytes, which is the order wanted.
  std::stable_sort(options.begin(), options.end(),
                   [](const ui::Option& a, const ui::Option& b) { return a.Value < b.Value; });
}

}  // namespace

std::vector<ui::Option> zoneOptions(const std::vector<Zone>& zones) {
  std::vector<ui::Option> options;
  for (const auto& z : zones) {
    if (!z.Public) continue;
    options.push_back({fmt::format("{} — {}", z.ID, z.Description), z.ID});
  }
  sortByValue(options);
  return options;
}

std::vector<ui::Option> planOptions(const std::vector<Plan>& plans, const ZonePrices* prices) {
  std::vector<ui::Option> options;
  for (const auto& p : plans) {
    if (p.GPUAmount > 0) continue;
    std::string label = fmt::format("{} — {} CPU, {} GB RAM, {} GB disk", p.Name, p.CoreNumber,
                                    p.MemoryAmount / 1024, p.StorageSize);
    // Without a price list the label has no price part at all; with one, an item missing from it
    // still shows as not listed. A price of 0 for a positive amount counts as a price and shows as
    // 0.00.
    if (prices != nullptr) {
      auto cents = monthlyCents(*prices, planPriceItem(p.Name));
      label += ", " + (cents ? monthlyText(*cents, prices->Currency) : kPriceNotListed);
    }
    options.push_back({std::move(label), p.Name});
  }
  sortByValue(options);
  return options;
}

void rememberZones(const std::vector<Zone>& zones) {
  std::vector<std::string> words;
  // Going through zoneOptions gives completion the same filter and order as the prompt, so zones
  // that are not public stay out.
  for (const auto& option : zoneOptions(zones)) words.push_back(option.Value);
  rememberCompletionWords("zones", words);
}

void rememberPlans(const std::vector<Plan>& plans) {
  std::vector<std::string> words;
  for (const auto& option : planOptions(plans)) words.push_back(option.Value);
  rememberCompletionWords("plans", words);
}

Result<std::string> pickZone(const Context& ctx, Service& svc, const SelectFn& select) {
  auto zones = svc.getZones(ctx);
  if (!zones) return failWrap(zones.error(), "fetch zones: {}");
  auto options = zoneOptions(*zones);
  rememberZones(*zones);
  if (options.empty()) return fail("no public zones available");
  return select("Select a zone", options);
}

Result<std::string> pickPlan(const Context& ctx, Service& svc, const SelectFn& select,
                             const std::string& zone) {
  auto plans = svc.getPlans(ctx);
  if (!plans) return failWrap(plans.error(), "fetch plans: {}");
  std::string title = "Select a plan";
  std::optional<ZonePrices> prices;
  if (!zone.empty()) {
    // Neither kind of failure stops the pick. After an error other than NotFound, prices stays
    // empty, so the labels carry no price and the title says why.
    auto read = readZonePrices(ctx, svc, zone);
    if (read) {
      prices = std::move(*read);
    } else if (read.error().is(ErrorKind::NotFound)) {
      // A list without the zone prices none of its plans.
      prices = ZonePrices{zone, "", {}};
    } else {
      title += fmt::format(" (prices unavailable: {})", read.error().message());
    }
  }
  auto options = planOptions(*plans, prices ? &*prices : nullptr);
  rememberPlans(*plans);
  if (options.empty()) return fail("no plans available");
  return select(title, options);
}

Status resolveInteractive(const Context& ctx, Service& svc, InfraConfig& cfg,
                          const SelectFn& select) {
  if (cfg.Zone.empty()) {
    auto zone = pickZone(ctx, svc, select);
    if (!zone) return failWrap(zone.error(), "zone picker: {}");
    cfg.Zone = *zone;
  }
  if (cfg.Plan.empty()) {
    // When the zone was empty, this is the one picked just above, so the prices shown belong to
    // it.
    auto plan = pickPlan(ctx, svc, select, cfg.Zone);
    if (!plan) return failWrap(plan.error(), "plan picker: {}");
    cfg.Plan = *plan;
  }
  return {};
}

Error unanswerablePick(const std::string& flag, const std::string& example) {
  return Error(fmt::format("no {} given and standard input is not a terminal: pass {} (for "
                           "example {})",
                           flag, flag, example),
               ErrorKind::Invalid);
}

namespace {

// The first pick that is still to be made.
std::optional<Error> firstMissing(const InfraConfig& cfg) {
  if (cfg.Zone.empty()) return unanswerablePick("--zone", "fi-hel2");
  if (cfg.Plan.empty()) return unanswerablePick("--plan", "1xCPU-2GB");
  return std::nullopt;
}

}  // namespace

Status resolveMissing(const Context& ctx, Service& svc, InfraConfig& cfg, int in) {
  // With both fields set firstMissing finds nothing, and resolveInteractive then succeeds without
  // fetching, so a complete configuration passes even at the end of input.
  if (ui::inputAtEnd(in)) {
    if (auto e = firstMissing(cfg)) return fail(std::move(*e));
  }
  auto st = resolveInteractive(ctx, svc, cfg);
  // Input that ended while a list was waiting for its answer: the same.
  if (!st && st.error().is(ErrorKind::EndOfInput) && ::isatty(in) != 1) {
    // cfg is looked at again because the first pick may have succeeded: if the zone was answered
    // and the input ended at the plan, the error names --plan.
    if (auto e = firstMissing(cfg)) return fail(std::move(*e));
  }
  return st;
}

}  // namespace upcloud::cloud
