// The provision run's checks before anything is created: what would make it
// fail half-way is found while nothing exists yet.
#include <cstdlib>

#include "cloud/loadbalancer.h"
#include "commands/preflight.h"
#include "commands/provision.h"

#include "cloud/picker.h"
#include "gobuild/build.h"

namespace upcloud::provision {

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
  UC_TRY_ASSIGN(std::vector<cloud::Zone> zones, preflight::checkCredentials(r.Deadline, r.api()));
  if (!r.Options.Zone.empty()) UC_TRY(preflight::checkZone(r.Options.Zone, zones));
  if (!r.Options.Plan.empty() && r.NeedsServers) {
    auto plans = r.api().getPlans(r.Deadline);
    if (!plans) return failWrap(plans.error(), "fetch plans: {}");
    cloud::rememberPlans(*plans);
    UC_TRY(preflight::checkPlan(r.Options.Plan, *plans));
  }
  // The load balancer's plan, while none is recorded: a plan the account is
  // not offered stops the run before anything exists.
  if (r.State.LB.UUID.empty()) {
    UC_TRY(cloud::checkLBPlan(r.Deadline, r.api(), r.Out, cloud::lbPlanOf(r.Settings)));
  }
  return {};
}

}  // namespace upcloud::provision
