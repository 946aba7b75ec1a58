#include "commands/provision.h"

#include "commands/preflight.h"

#include <algorithm>

#include "commands/recorded.h"

namespace upcloud {

namespace provision {

bool Run::created(Host host) const {
  return std::find(Created.begin(), Created.end(), host) != Created.end();
}

namespace {

// clang-format off
constexpr Step<Run> kSteps[] = {
    {"lock",               lockRun<Run>},
    {"load",               load},
    {"preflight",          preflight},
    {"recover",            recoverState},
    {"deployment id",      giveDeploymentID},
    {"pick zone and plan", pickZoneAndPlan},
    {"switch services on", switchServices},
    {"announce",           announce},
    {"confirm recorded",   confirmRecorded},
    {"build first",        buildFirst},
    {"claim names",        claimDeployment},
    {"decide",             decide},
    {"object storage",     ensureObjectStorage},
    {"network",            ensureNetwork},
    {"servers",            ensureServers},
    {"firewall",           configureFirewall},
    {"load balancer",      ensureLoadBalancer},
    {"build",              buildBinaries},
    {"wait",               waitForServers},
    {"upload",             uploadBinaries},
    {"companions",         rollOutCompanions},
    {"summary",            printSummary},
    {"document",           reportDocument},
};
// clang-format on

}  // namespace

}  // namespace provision

Status cmdProvision(const ProvisionOptions& options, ui::Reporter& out) {
  DeploymentHostKeys hostKeys;
  forgetStateOnDisk();
  provision::Run run(options, out);
  auto st = runSteps<provision::Run>(run, provision::kSteps);
  // An interrupted run says so, and what exists now, by itself.
  if (interruptRequested() && (!st || run.Done)) return finishInterrupted(run);
  // A run that stopped once it had begun to create says what exists now;
  // one that stopped before (settings, pickers, preflight) changed nothing.
  if (!st && run.Creating) {
    // What the file holds: a creation whose save failed is not in it.
    return fail(withRecordedResources(st.error(), stateOnDisk().value_or(run.State)));
  }
  return st;
}

}  // namespace upcloud
