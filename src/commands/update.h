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

// Whether the output of a remote script holds marker as a whole line.
bool hasMarkerLine(const std::string& output, const std::string& marker);

// The restart script of a server: systemd reloaded first when reload is set,
// the main service restarted, then each companion, then the health check of
// the main service ("HEALTH_OK" / "HEALTH_FAIL") and of each companion that
// has a health URL ("SCANNER_HEALTH_OK" ...). Any failing command but the
// probes ends it with a non-zero status.
std::string restartScript(const Naming& n, const ServiceRow& main,
                          const std::vector<const ServiceRow*>& companions, bool reload);

// The script that keeps the binary of a service on the server as
// <binary>.previous before a new one is uploaded (nothing when there is no
// binary yet). With installed (the sha256 recorded for the binary's last
// install), only a binary of that digest is kept; another one prints
// kPreviousUncheckedMarker and leaves .previous as it was.
std::string keepPreviousScript(const ServiceRow& row, const Naming& n,
                               const std::string& installed = "");
inline constexpr std::string_view kPreviousUncheckedMarker = "__PREVIOUS_UNCHECKED__";

// The script that puts <binary>.previous back in place, restarts the service
// and checks its health like the restart script. It prints "NO_PREVIOUS" and
// changes nothing when there is no previous binary.
std::string rollbackScript(const ServiceRow& row, const Naming& n);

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
  // Set by deploy: a phrase for each service that did not end healthy on
  // its new binary ("hold failed its health check (rolled back)").
  std::vector<std::string> Unhealthy;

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
// Each target server asked for through the API (confirmServers): one that
// is gone or has another address stops the run before anything connects.
[[nodiscard]] Status confirmTargets(Run& r);
// The binaries of every service on the targets.
[[nodiscard]] Status buildBinaries(Run& r);
// Every target at once: companions switched on later set up on the server,
// configurations and units synced, the running binaries kept as
// <binary>.previous and the new ones uploaded, services restarted and their
// health checked; a service that fails its check is rolled back to its
// previous binary (unless --no-rollback). The first target's lines are shown
// as they come, each other target's after it, whole, in target order, up to
// the first target that failed (whose error the step returns).
[[nodiscard]] Status deployTargets(Run& r);
// Fails when any service did not end healthy on its new binary:
// "update: hold failed its health check (rolled back)", the phrases joined
// with "; ".
[[nodiscard]] Status reportHealth(Run& r);

// One target of deploy.
[[nodiscard]] Status deployTarget(Run& r, Host host);

}  // namespace update

}  // namespace upcloud
