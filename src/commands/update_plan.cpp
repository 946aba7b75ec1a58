// What an update run would do, from the state and reads of the servers'
// files: per target, the companions it would set up, the configuration keys
// it would add, the units it would replace, and the binaries it builds,
// uploads and restarts on every run.
#include <fmt/format.h>

#include "commands/common.h"
#include "commands/companions.h"
#include "commands/deploy.h"
#include "commands/plan.h"
#include "commands/preflight.h"
#include "commands/update.h"
#include "core/strings.h"
#include "remote/sync.h"
#include "render/render.h"

namespace upcloud {

namespace {

using plan::Change;
using plan::Section;

// One service on a reached server: its configuration, its unit, its binary.
void planService(const update::Run& r, Section& s, const ServiceRow& row, const std::string& ip) {
  auto rendered = renderConfig(*row.ConfigTmpl, r.Values);
  const std::string path = row.configPath(r.Names);
  if (!rendered) {
    s.add(Change::Unknown, fmt::format("{}: {}", path, rendered.error().message()));
  } else {
    plan::addConfigItems(s, row, path, *rendered, readRemoteFile(r.remote(), ip, path),
                         derivedValues(row, r.Values));
  }
  const std::string unitPath = "/etc/systemd/system/" + row.serviceName(r.Names) + ".service";
  auto unit = renderUnit(row, r.Names);
  RemoteRead current = readRemoteFile(r.remote(), ip, unitPath);
  if (!unit) {
    s.add(Change::Unknown, fmt::format("{}: {}", unitPath, unit.error().message()));
  } else if (!current.ok()) {
    s.add(Change::Unknown,
          fmt::format("{}: server not reached ({})", unitPath, current.status.error().message()));
  } else if (current.missing()) {
    s.add(Change::Unchanged, fmt::format("{}: not there (left to the service's set-up)", unitPath));
  } else if (current.text != trimSpace(*unit)) {
    s.add(Change::Change, fmt::format("{}: replaced (differs from today's)", unitPath));
  } else {
    s.add(Change::Unchanged, unitPath);
  }
  s.add(Change::Change,
        fmt::format("{}: new build of {} uploaded (the running one kept as {}.previous)",
                    row.binaryPath(r.Names), row.BuildOutput, row.binaryPath(r.Names)));
}

void planTarget(update::Run& r, plan::Plan& p, Host host) {
  const ServiceRow& main = mainServiceOn(host);
  const ServerState& server = serverOf(r.State, host);
  Section& s = p.section(fmt::format("{} server ({})", main.Title, server.PublicIP));
  const std::string& ip = server.PublicIP;
  if (server.UUID.empty() || ip.empty()) {
    s.add(Change::Unknown, "not recorded with an address: the run fails here (run provision)");
    return;
  }
  SSHResult reached = r.remote().runSSH(ip, "true", Stream::Off);
  if (!reached.ok()) {
    s.add(Change::Unknown,
          fmt::format("server not reached ({}): configuration, units and binaries unknown",
                      reached.status.error().message()));
    return;
  }
  planService(r, s, main, ip);
  for (const ServiceRow* c : companionsOn(host, r.State)) {
    CompanionPresence presence = probeCompanion(r.remote(), *c, r.Names, ip);
    if (presence.Reached && !presence.Unit) {
      s.add(Change::Create,
            fmt::format("{} set up (user, data directory, configuration, unit)", c->Name));
    }
    planService(r, s, *c, ip);
  }
  s.add(Change::Change, "services restarted and their health checked (a failed one rolled back)");
}

}  // namespace

Result<bool> planUpdate(const UpdateOptions& options, ui::Reporter& out) {
  ui::DeferredReporter quiet(out);
  update::Run r(options, quiet);
  // clang-format off
  static constexpr Step<update::Run> kSteps[] = {
      {"lock",      lockRun<update::Run>},
      {"load",      update::load},
      {"preflight", update::preflight},
  };
  // clang-format on
  UC_TRY(runSteps<update::Run>(r, kSteps));

  plan::Plan p;
  p.Command = "update";
  for (const ServiceRow* row : requestedCompanions(options.WithScanner, options.WithLabeler)) {
    if (row->enabledIn(r.State)) continue;
    r.State.*row->Switch = true;
    Section& s = p.section(fmt::format("Service {}", row->Name));
    s.add(Change::Create, fmt::format("{} switched on (recorded in state.json)", row->Name));
    if (row == &kScannerService && r.State.ScannerSecret.empty()) {
      s.add(Change::Create, "scanner shared secret (generated, recorded in state.json)");
      // A stand-in for the secret the run would generate.
      r.State.ScannerSecret = std::string(64, '0');
    }
  }
  UC_TRY(update::selectTargets(r));

  Section& build = p.section("Build");
  std::vector<std::string> outputs;
  for (Host host : r.Targets) outputs.push_back(mainServiceOn(host).BuildOutput);
  for (const ServiceRow* row : kServiceCatalogue) {
    if (!row->isMain() && r.targeted(row->On) && row->enabledIn(r.State)) {
      outputs.push_back(row->BuildOutput);
    }
  }
  for (const auto& o : outputs) build.add(Change::Create, o + " built locally");
  for (Host host : r.Targets) planTarget(r, p, host);
  plan::showPlan(out, p);
  return p.changes();
}

}  // namespace upcloud
