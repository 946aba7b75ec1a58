// The provision run's checks before anything is created: what would make it
// fail half-way is found while nothing exists yet.
#include <cstdlib>

#include "cloud/loadbalancer.h"
#include "commands/preflight.h"
#include "commands/provision.h"
#include "core/beside.h"

#include "cloud/picker.h"
#include "gobuild/build.h"

namespace upcloud::provision {

namespace {

// The API's lists the checks need, each one look-up.
enum class Ask { Zones, Plans, LBPlans };

// What one look-up got: the member of its kind.
struct Lists {
  Result<std::vector<cloud::Zone>> Zones;
  Result<std::vector<cloud::Plan>> Plans;
  Result<std::vector<cloud::LBPlan>> LBPlans;
};

Lists lookUp(Run& r, Ask what) {
  Lists got;
  switch (what) {
    case Ask::Zones:
      got.Zones = r.api().getZones(r.Deadline);
      break;
    case Ask::Plans:
      got.Plans = r.api().getPlans(r.Deadline);
      break;
    case Ask::LBPlans:
      got.LBPlans = r.api().getLoadBalancerPlans(r.Deadline);
      break;
  }
  return got;
}

// The check of one list, on the command's thread.
Status judge(Run& r, Ask what, Lists& got) {
  switch (what) {
    case Ask::Zones: {
      UC_TRY_ASSIGN(std::vector<cloud::Zone> zones,
                    preflight::checkCredentials(r.api(), std::move(got.Zones)));
      if (!r.Options.Zone.empty()) UC_TRY(preflight::checkZone(r.Options.Zone, zones));
      return {};
    }
    case Ask::Plans:
      if (!got.Plans) return failWrap(got.Plans.error(), "fetch plans: {}");
      cloud::rememberPlans(*got.Plans);
      return preflight::checkPlan(r.Options.Plan, *got.Plans);
    case Ask::LBPlans:
      return cloud::checkLBPlan(got.LBPlans, r.Out, cloud::lbPlanOf(r.Settings));
  }
  return {};
}

}  // namespace

Status preflight(Run& r) {
  UC_TRY(preflight::checkStateDirectory(stateDirectory()));
  if (r.NeedsServers) {
    // The servers this run creates get their binaries built here.
    std::vector<Host> missing;
    for (Host host : kHosts) {
      if (serverOf(r.State, host).UUID.empty()) missing.push_back(host);
    }
    UC_TRY(preflight::checkBuildTree(
        projectRoot(), preflight::servicesToBuild(missing, r.State, r.Options.WithScanner,
                                                  r.Options.WithLabeler)));
    const char* path = std::getenv("PATH");
    UC_TRY(preflight::checkBuildPrograms(path != nullptr ? path : ""));
  }
  // The lists are asked for side by side and judged in this order: the
  // zones (the credentials' check, then --zone), the plans when --plan is to
  // be checked, the load balancer's plans while none is recorded (a plan the
  // account is not offered stops the run before anything exists).
  std::vector<Ask> asks = {Ask::Zones};
  if (!r.Options.Plan.empty() && r.NeedsServers) asks.push_back(Ask::Plans);
  if (r.State.LB.UUID.empty()) asks.push_back(Ask::LBPlans);
  // Once a check failed the later ones are not judged, nor their lines
  // shown: the run stops at the first.
  bool stopped = false;
  return sideBySide(
      asks.size(), [&](size_t i) { return lookUp(r, asks[i]); },
      [&](size_t i, Lists got) -> Status {
        if (stopped) return {};
        Status st = judge(r, asks[i], got);
        if (!st) stopped = true;
        return st;
      });
}

}  // namespace upcloud::provision
