// The update run's checks before it changes anything.
#include <cstdlib>

#include "commands/preflight.h"
#include "commands/update.h"

namespace upcloud::update {

Status preflight(Run& r) {
  UC_TRY(preflight::checkStateDirectory(stateDirectory()));
  // An unknown target needs nothing built; the targets step refuses it.
  std::vector<Host> hosts;
  if (r.Options.Target == "all") {
    hosts.assign(kHosts.begin(), kHosts.end());
  } else if (const ServiceRow* main = findMainService(r.Options.Target)) {
    hosts = {main->On};
  }
  UC_TRY(preflight::checkBuildTree(
      r.Root,
      preflight::servicesToBuild(hosts, r.State, r.Options.WithScanner, r.Options.WithLabeler)));
  const char* path = std::getenv("PATH");
  return preflight::checkBuildPrograms(path != nullptr ? path : "");
}

}  // namespace upcloud::update
