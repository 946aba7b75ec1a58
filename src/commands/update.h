// The update command as named steps over one run record (cmdUpdate in
// update.cpp lists them), and the pieces of it that stand on their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/plan.h"
#include "commands/run.h"
#include "core/naming.h"
#include "core/state.h"
#include "remote/scripts.h"
#include "remote/sync.h"
#include "render/catalogue.h"

namespace upcloud {

// The configuration values an update renders with, from the state alone: the
// S3 secret key stays empty (only provision knows it) and the base domain
// comes from the built-in appview template (empty when it cannot be read).
ConfigValues configValsFromState(const InfraState& state);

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

// What update does to one service of a target, worked out from the one read
// session of its server before anything there is written.
struct ServicePlan {
  const ServiceRow* Row = nullptr;
  // A companion whose unit is not on the server yet is set up first, as its
  // first-boot phase would have done (keeping a configuration that is there).
  bool SetUp = false;
  bool SetUpKeepsConfig = false;
  // Its configuration (with Changes, the file written) and its unit (with
  // Replace, the unit written), as they will be once it is set up.
  ConfigPreview Config;
  UnitPreview Unit;
  // The binary in place and the digest recorded for its last install
  // (empty: none recorded). It is kept as <binary>.previous unless it is
  // not the one last installed (PreviousUnchecked).
  bool BinaryThere = false;
  std::string Installed;
  bool PreviousUnchecked = false;
  // What stops the target before anything on its server changes: a
  // template that does not render, a server file that does not parse
  // (ConfigError, UnitError: the causes, as the dry run shows them).
  std::optional<Error> Stop;
  std::optional<Error> ConfigError;
  std::optional<Error> UnitError;
};

// What update does to one server: its services in order (the main service
// first), each uploaded, installed and restarted; systemd reloaded when a
// unit is replaced. Whether the services end healthy is known only by
// acting.
struct TargetPlan {
  Host On = Host::Appview;
  std::string IP;
  // The read session did not run: why. Nothing below is known then.
  std::optional<Error> Unreached;
  std::vector<ServicePlan> Services;
  bool Reload = false;
};

// What an update run does, decided before it does any of it: the companions
// it switches on, the binaries it builds, and each target's plan. --dry-run
// shows it; the run carries it out.
struct Plan {
  std::vector<const ServiceRow*> SwitchOn;
  bool GeneratesSecret = false;
  std::vector<const ServiceRow*> Build;
  std::vector<TargetPlan> Targets;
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
  // Set by switch services on: the companions it switched on. Set by plan:
  // what the later steps carry out.
  std::vector<const ServiceRow*> SwitchedOn;
  bool SecretGenerated = false;
  Plan Decided;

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
// What the run will do (Run::Decided): the targets' servers read side by
// side, one session each (decideTarget).
[[nodiscard]] Status decide(Run& r);
// The binaries the plan names.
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
// Fails when any service did not end healthy on its new binary:
// "update: hold failed its health check (rolled back)", the phrases joined
// with "; ".
[[nodiscard]] Status reportHealth(Run& r);

// One target of deploy: the plan carried out in two sessions after its
// read, the upload (uploadBinaries) and one script (deployScript) for the
// set-ups, writes, keeping of the previous binaries, installs, restart and
// health checks; a rollback only after a failed check.
[[nodiscard]] Status deployTarget(Run& r, const TargetPlan& plan);

// The services an update of the targets builds, in build order.
std::vector<const ServiceRow*> servicesToBuild(const Run& r);
// The plan of one target from its read session (serviceReadScript): one
// session on its server. Only the run's fixed values are read (it may run beside
// another target's).
TargetPlan decideTarget(const Run& r, Host host);
// The plan as the dry run shows it (and the JSON document of a real run
// carries): one section per companion switched on, the build, each target.
plan::Plan planOf(const Run& r, const Plan& p);

}  // namespace update

}  // namespace upcloud
