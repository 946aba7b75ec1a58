// A companion service (scanner, labeler) switched on for a server that runs
// already: the first-boot script set up only what was on when the server was
// made, so the run sets the companion up on the server itself, the way the
// first-boot script's phase of that companion does on a new server.
#pragma once

#include <string>

#include "core/error.h"
#include "core/naming.h"
#include "remote/scripts.h"
#include "remote/ssh.h"
#include "render/catalogue.h"
#include "ui/reporter.h"

namespace upcloud {

// Looks at the server at ip for the companion's unit and binary
// (companionProbeScript, remote/scripts.h). An
// unreachable server gives Reached false (nothing is shown: the steps after
// it report the server).
CompanionPresence probeCompanion(Remote& remote, const ServiceRow& row, const Naming& n,
                                 const std::string& ip);

// Sets the companion up on the server at ip when the probe found no unit for
// it: the service user, its data directory, its configuration written if
// absent (0640 root:<user>), its unit installed and enabled
// (generateCompanionSetup). Shows "  Setting up <name> on <server>..." and
// then "  <name>: set up (data directory, configuration, unit enabled)", or
// "(data directory, existing configuration kept, unit enabled)". Returns
// whether it set the companion up now. Errors: "set up <name>: {}" (the
// script's output is shown first).
[[nodiscard]] Result<bool> setUpCompanionIfAbsent(Remote& remote, ui::Reporter& out,
                                                  const ServiceRow& row, const Naming& n,
                                                  const ConfigValues& vals, const std::string& ip,
                                                  const CompanionPresence& presence);

}  // namespace upcloud
