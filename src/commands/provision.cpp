#include "commands/provision.h"

#include <algorithm>

namespace upcloud {

namespace provision {

bool Run::created(Host host) const {
  return std::find(Created.begin(), Created.end(), host) != Created.end();
}

namespace {

constexpr Step<Run> kSteps[] = {
    {"load", load},           {"pick zone and plan", pickZoneAndPlan},
    {"preflight", preflight}, {"switch services on", switchServices},
    {"announce", announce},   {"object storage", objectStorage},
    {"network", network},     {"servers", servers},
    {"firewall", firewall},   {"load balancer", loadBalancer},
    {"build", build},         {"wait", waitForServers},
    {"upload", upload},       {"summary", summary},
};

}  // namespace

}  // namespace provision

Status cmdProvision(const ProvisionOptions& options, ui::Reporter& out) {
  provision::Run run(options, out);
  return runSteps<provision::Run>(run, provision::kSteps);
}

}  // namespace upcloud
