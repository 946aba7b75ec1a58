// The update command as named steps over one run record (cmdUpdate in
// update.cpp lists them), and the pieces of it that stand on their own.
#pragma once

#include <map>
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

// The output of a remote script without the marker lines the tool judges it
// by (HEALTH_OK, SCANNER_HEALTH_FAIL, NO_PREVIOUS ...): what the operator is
// shown of it. Every other line is kept, each ending in a newline.
std::string withoutMarkerLines(const std::string& output);

// The restart script of a server: systemd reloaded first when reload is set,
// the main service restarted, then each companion, then the health check of
// the main service ("HEALTH_OK" / "HEALTH_FAIL") and of each companion that
// has a health URL ("SCANNER_HEALTH_OK" ...). Any failing command but the
// probes ends it with a non-zero status.
std::string restartScript(const Naming& n, const ServiceRow& main,
                          const std::vector<const ServiceRow*>& companions, bool reload);

// The script that starts (or restarts) the given companions of a server
// alone, then checks the health of each that has a health URL, like the
// restart script; the main service is not touched.
std::string startCompanionsScript(const Naming& n,
                                  const std::vector<const ServiceRow*>& companions);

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

// What one service of a target went through, for the JSON document.
struct ServiceReport {
  const ServiceRow* Row = nullptr;
  bool Uploaded = false;
  // "ok", "fail", "inconclusive"; empty when it has no health check or the
  // run stopped before it.
  std::string Health;
  // After a failed check: "healthy" (rolled back and healthy), "failed" (the
  // rollback failed too), "no previous binary", "kept" (--no-rollback);
  // empty when there was nothing to roll back.
  std::string Rollback;
};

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
  // Set by build: the services whose binaries were built. Set by deploy:
  // each target's services, in the order they were deployed.
  std::vector<const ServiceRow*> Built;
  std::map<Host, std::vector<ServiceReport>> Reports;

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
// The targets one after the other, in server order: companions switched on
// later set up on the server, configurations and units synced, the running
// binaries kept as <binary>.previous and the new ones uploaded, services
// restarted and their health checked; a service that fails its check is
// rolled back to its previous binary (unless --no-rollback). A target is
// deployed only when every target before it ended healthy: the first failure
// (an error, or a service not healthy) leaves the later servers untouched,
// each with one line saying so.
[[nodiscard]] Status deployTargets(Run& r);
// The JSON document (--output json) of what the deploy did, per target and
// service; given also when a service failed its check, before the health
// step fails the run.
[[nodiscard]] Status reportDocument(Run& r);
// The JSON document (--output json) of what the deploy did, per target and
// service; given also when a service failed its check, before the health
// step fails the run.
[[nodiscard]] Status reportDocument(Run& r);
// Fails when any service did not end healthy on its new binary:
// "update: hold failed its health check (rolled back)", the phrases joined
// with "; ".
[[nodiscard]] Status reportHealth(Run& r);

// One target of deploy.
[[nodiscard]] Status deployTarget(Run& r, Host host);

}  // namespace update

}  // namespace upcloud
