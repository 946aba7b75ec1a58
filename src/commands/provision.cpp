#include "commands/provision.h"

#include <algorithm>

namespace upcloud {

namespace provision {

bool Run::created(Host host) const {
  return std::find(Created.begin(), Created.end(), host) != Created.end();
}

namespace {

// clang-format off
constexpr Step<Run> kSteps[] = {
    {"load",               load},
    {"pick zone and plan", pickZoneAndPlan},
    {"preflight",          preflight},
    {"switch services on", switchServices},
    {"announce",           announce},
    {"object storage",     ensureObjectStorage},
    {"network",            ensureNetwork},
    {"servers",            ensureServers},
    {"firewall",           configureFirewall},
    {"load balancer",      ensureLoadBalancer},
    {"build",              buildBinaries},
    {"wait",               waitForServers},
    {"upload",             uploadBinaries},
    {"summary",            printSummary},
    {"document",           reportDocument},
};
// clang-format on

}  // namespace

}  // namespace provision

Status cmdProvision(const ProvisionOptions& options, ui::Reporter& out) {
  return runCommand<provision::Run>(options, out, provision::kSteps);
}

}  // namespace upcloud
