// The update command as named steps over one run record (cmdUpdate in
// update.cpp lists them), and the pieces of it that stand on their own.
#pragma once

#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/run.h"
#include "core/naming.h"
#include "core/state.h"
#include "render/catalogue.h"

namespace upcloud {

// The configuration values an update renders with, from the state alone: the
// S3 secret key stays empty (only provision knows it) and the base domain
// comes from the built-in appview template (empty when it cannot be read).
ConfigValues configValsFromState(const InfraState& state);

// One service's health verdict in the output of update's restart script.
struct HealthCheck {
  std::string Name;         // "hold", "scanner": the word in the verdict
  std::string ServiceName;  // the unit the journal hint names
  std::string Marker;       // "HEALTH": the script prints HEALTH_OK or HEALTH_FAIL
};

// The verdict lines for one target from the output of its restart script:
// healthy, failed (with the journal hint) or inconclusive for the main
// service, then for each companion whose marker is there, healthy or failed.
// Only whole marker lines count, so a companion's markers (SCANNER_HEALTH_OK)
// never decide for the main service.
std::string healthReport(const std::string& ip, const HealthCheck& main,
                         const std::vector<HealthCheck>& companions, const std::string& output);

namespace update {

struct Run : RunContext {
  Run(const UpdateOptions& options, ui::Reporter& out) : RunContext(out), Options(options) {}

  UpdateOptions Options;
  // Set by load.
  std::string Root;
  // Set by targets: the servers to update, in server order, and the values
  // the configurations are rendered with.
  std::vector<Host> Targets;
  ConfigValues Values;

  bool targeted(Host host) const;
};

// The steps, in the order cmdUpdate runs them (after the run lock).
// The state, the project root.
[[nodiscard]] Status load(Run& r);
// Checks made before anything is changed (update_preflight.cpp): the state
// directory is writable, the source tree has what the targets' build needs,
// and go, ssh and scp are on PATH.
[[nodiscard]] Status preflight(Run& r);
// --with-scanner, --with-labeler: a companion not on yet is switched on.
[[nodiscard]] Status switchServices(Run& r);
// The target argument: all servers, or one.
[[nodiscard]] Status selectTargets(Run& r);
// The binaries of every service on the targets.
[[nodiscard]] Status buildBinaries(Run& r);
// Each target in turn: configurations and units synced, binaries uploaded,
// services restarted and their health checked.
[[nodiscard]] Status deployTargets(Run& r);

// One target of deploy.
[[nodiscard]] Status deployTarget(Run& r, Host host);

}  // namespace update

}  // namespace upcloud
