#include <fmt/format.h>

#include "commands/commands.h"
#include "core/state.h"
#include "proc/process.h"
#include "render/catalogue.h"

namespace upcloud {

Status cmdSSH(const SSHOptions& options, ui::Reporter& out) {
  UC_TRY_ASSIGN(InfraState state, loadState());

  const ServiceRow* main = findMainService(options.Target);
  if (main == nullptr) {
    return fail(fmt::format("unknown target: {} (use: appview, hold)", options.Target),
                ErrorKind::Invalid);
  }
  const std::string& ip = serverOf(state, main->On).PublicIP;
  // A state without the server's address (a teardown that kept the object
  // storage, a first run that stopped early) has nothing to connect to: ssh
  // with an empty host would only fail in its own words.
  if (ip.empty()) return fail(fmt::format("{} is not provisioned", options.Target));

  out.step("Connecting to {} ({})...", options.Target, ip);
  // An interactive login: the client gets the terminal's own streams and
  // stays in the tool's process group, so it owns the terminal while it runs.
  proc::Launch launch;
  launch.program = "ssh";
  launch.args = {"-o", "StrictHostKeyChecking=accept-new", "root@" + ip};
  launch.env = proc::childEnvironment();
  launch.input = proc::Input::Inherit;
  launch.output = proc::Output::Inherit;
  launch.ownProcessGroup = false;
  return proc::runChecked(launch);
}

}  // namespace upcloud
