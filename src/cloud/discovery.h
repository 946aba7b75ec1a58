// The deployments of a client name that the account holds, found by their
// labels: for a state file that is lost (or records nothing), so that the
// tool neither makes a second deployment beside them nor forgets them, and
// can rebuild the state from what it finds.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/context.h"
#include "core/error.h"
#include "core/state.h"

namespace upcloud::cloud {

// What one deployment id labels.
struct FoundDeployment {
  std::vector<ServerDetails> Servers;
  std::vector<Network> Networks;
  std::vector<LoadBalancer> LoadBalancers;
  std::vector<ObjectStorage> ObjectStorages;
};

// The resources labelled with the client name, grouped by deployment id
// (in id order). Servers and load balancers are listed by label; networks
// (of the servers' zones) and object storages are read from their lists.
// Errors: "look for labelled deployments: <cause>".
[[nodiscard]] Result<std::map<std::string, FoundDeployment>> findDeployments(
    const Context& ctx, Service& svc, const std::string& clientName);

// One line per deployment: "  deployment <id>: <kind> <name> (<uuid>), ...".
std::string describeDeployments(const std::map<std::string, FoundDeployment>& found);

// The state of a found deployment: its id, zone and client name, the
// servers (with their addresses, read from the API), the network, the load
// balancer and the object storage with its endpoint, region and bucket (the
// access key is left out: its secret is not known). Errors: "recover
// deployment <id>: <cause>".
[[nodiscard]] Result<InfraState> stateOf(const Context& ctx, Service& svc, const std::string& id,
                                         const FoundDeployment& found,
                                         const std::string& clientName,
                                         const std::string& appviewTitle,
                                         const std::string& holdTitle);

}  // namespace upcloud::cloud
