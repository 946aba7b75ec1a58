#include <fmt/format.h>

#include "commands/commands.h"
#include "core/state.h"
#include "proc/process.h"

namespace upcloud {

Status cmdSSH(const std::string& target) {
  UC_TRY_ASSIGN(InfraState state, loadState());

  std::string ip;
  if (target == "appview") {
    ip = state.Appview.PublicIP;
  } else if (target == "hold") {
    ip = state.Hold.PublicIP;
  } else {
    return fail(fmt::format("unknown target: {} (use: appview, hold)", target), ErrorKind::Invalid);
  }

  fmt::print("Connecting to {} ({})...\n", target, ip);
  // An interactive login: the client gets the terminal's own streams and
  // stays in the tool's process group, so it owns the terminal while it runs.
  proc::Launch launch;
  launch.program = "ssh";
  launch.args = {"-o", "StrictHostKeyChecking=accept-new", "root@" + ip};
  launch.input = proc::Input::Inherit;
  launch.output = proc::Output::Inherit;
  launch.ownProcessGroup = false;
  UC_TRY_ASSIGN(proc::Outcome outcome, proc::run(launch));
  if (!outcome.success()) return fail(outcome.exitError());
  return {};
}

}  // namespace upcloud
