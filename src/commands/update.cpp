#include "commands/update.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/common.h"
#include "commands/deploy.h"
#include "commands/preflight.h"
#include "core/strings.h"
#include "gobuild/build.h"
#include "remote/ssh.h"
#include "settings/settings.h"

namespace upcloud {

std::string healthReport(const std::string& ip, const HealthCheck& main,
                         const std::vector<HealthCheck>& companions, const std::string& output) {
  // A companion's markers contain the main ones, so only whole lines count.
  auto marked = [&](const std::string& marker) {
    for (const auto& line : splitLines(output)) {
      if (trimSpace(line) == marker) return true;
    }
    return false;
  };
  auto failed = [&](const HealthCheck& c) {
    return fmt::format("  {}: updated but health check failed!\n", c.Name) +
           fmt::format("  Check: ssh root@{} journalctl -u {} -n 50\n", ip, c.ServiceName);
  };
  std::string out;
  if (marked(main.Marker + "_OK")) {
    out += fmt::format("  {}: updated and healthy\n", main.Name);
  } else if (marked(main.Marker + "_FAIL")) {
    out += failed(main);
  } else {
    out += fmt::format("  {}: updated (health check inconclusive)\n", main.Name);
  }
  for (const HealthCheck& c : companions) {
    if (marked(c.Marker + "_OK")) {
      out += fmt::format("  {}: updated and healthy\n", c.Name);
    } else if (marked(c.Marker + "_FAIL")) {
      out += failed(c);
    }
  }
  return out;
}

ConfigValues configValsFromState(const InfraState& state) {
  std::string baseDomain;
  if (auto settings = extractFromAppviewTemplate()) baseDomain = settings->BaseDomain;
  return makeConfigValues(state.ObjectStorage, "", state.Zone, baseDomain, state.Naming(),
                          state.ScannerSecret);
}

namespace update {

namespace {

// The lines of the restart script that check one service's health.
std::string healthCheckLines(const ServiceSpec& spec) {
  return fmt::format("\nsleep 2\ncurl -sf {} > /dev/null && echo \"{}_OK\" || echo \"{}_FAIL\"\n",
                     spec.healthURL(), spec.HealthMarker, spec.HealthMarker);
}

// Restarts the services of a server (reloading systemd first when a unit
// changed) and checks the health of those that have a health URL.
std::string restartScript(const Run& r, const ServiceSpec& main,
                          const std::vector<const ServiceSpec*>& companions, bool reload) {
  std::string script =
      fmt::format("set -euo pipefail\n{}\nsystemctl restart {}",
                  reload ? "systemctl daemon-reload" : "", main.serviceName(r.Names));
  for (const ServiceSpec* c : companions)
    script += "\nsystemctl restart " + c->serviceName(r.Names);
  script += healthCheckLines(main);
  for (const ServiceSpec* c : companions) {
    if (c->HealthPath != nullptr) script += healthCheckLines(*c);
  }
  return script;
}

HealthCheck healthCheckOf(const Run& r, const ServiceSpec& spec) {
  return {spec.Name, spec.serviceName(r.Names), spec.HealthMarker};
}

// A service's configuration and unit brought up to date and its binary
// uploaded; true when its unit changed.
Result<bool> deployService(Run& r, const ServiceSpec& spec, const std::string& ip) {
  UC_TRY(syncServiceConfig(r.Out, spec, r.Names, r.Values, ip));
  UC_TRY_ASSIGN(bool unitChanged, syncServiceUnitOf(r.Out, spec, r.Names, ip));
  UC_TRY(uploadService(r.Out, r.Root, spec, r.Names, ip));
  return unitChanged;
}

}  // namespace

bool Run::targeted(Host host) const {
  return std::find(Targets.begin(), Targets.end(), host) != Targets.end();
}

Status load(Run& r) {
  UC_TRY_ASSIGN(r.State, loadState());
  r.Loaded = true;
  r.Root = projectRoot();
  r.Names = r.State.Naming();
  return {};
}

Status switchServices(Run& r) {
  for (const ServiceSpec* spec :
       requestedCompanions(r.Options.WithScanner, r.Options.WithLabeler)) {
    if (!spec->enabledIn(r.State)) UC_TRY(switchOn(r, *spec));
  }
  return {};
}

Status selectTargets(Run& r) {
  r.Values = configValsFromState(r.State);
  const std::string& target = r.Options.Target;
  if (target == "all") {
    r.Targets.assign(kHosts.begin(), kHosts.end());
  } else if (const ServiceSpec* main = findMainService(target)) {
    r.Targets = {main->On};
  } else {
    return fail(fmt::format("unknown target: {} (use: all, appview, hold)", target));
  }
  return {};
}

Status buildBinaries(Run& r) {
  if (auto st = runGenerate(r.Out, r.Root); !st) return failWrap(st.error(), "go generate: {}");
  r.Out.step("Building locally (GOOS=linux GOARCH=amd64)...");
  for (Host host : r.Targets) UC_TRY(buildService(r.Out, r.Root, mainServiceOn(host)));
  for (const ServiceSpec* spec : kServiceCatalogue) {
    if (!spec->isMain() && r.targeted(spec->On) && spec->enabledIn(r.State)) {
      UC_TRY(buildService(r.Out, r.Root, *spec));
    }
  }
  return {};
}

Status deployTargets(Run& r) {
  for (Host host : r.Targets) UC_TRY(deployTarget(r, host));
  return {};
}

Status deployTarget(Run& r, Host host) {
  const ServiceSpec& main = mainServiceOn(host);
  const std::string ip = serverOf(r.State, host).PublicIP;
  r.Out.blank();
  r.Out.step("Deploying {} ({})...", main.Name, ip);

  UC_TRY_ASSIGN(bool reload, deployService(r, main, ip));
  const std::vector<const ServiceSpec*> companions = companionsOn(host, r.State);
  std::vector<HealthCheck> checks;
  for (const ServiceSpec* c : companions) {
    UC_TRY_ASSIGN(bool unitChanged, deployService(r, *c, ip));
    reload = reload || unitChanged;
    SSHResult mk = runSSH(ip, dataDirCommands(*c, r.Names), Stream::Off);
    if (!mk.ok()) return failWrap(mk.status.error(), "{} dir setup: {}", c->Name);
    if (c->HealthPath != nullptr) checks.push_back(healthCheckOf(r, *c));
  }

  SSHResult restarted = runSSH(ip, restartScript(r, main, companions, reload), Stream::On);
  if (!restarted.ok()) {
    r.Out.detail("  ERROR: {}", restarted.status.error().message());
    r.Out.detail("  Output: {}", restarted.output);
    return fail(fmt::format("restart {} failed", main.Name));
  }
  r.Out.text(healthReport(ip, healthCheckOf(r, main), checks, restarted.output));
  return {};
}

namespace {

// clang-format off
constexpr Step<Run> kSteps[] = {
    {"lock",               lockRun<Run>},
    {"load",               load},
    {"preflight",          preflight},
    {"switch services on", switchServices},
    {"targets",            selectTargets},
    {"build",              buildBinaries},
    {"deploy",             deployTargets},
};
// clang-format on

}  // namespace

}  // namespace update

Status cmdUpdate(const UpdateOptions& options, ui::Reporter& out) {
  return runCommand<update::Run>(options, out, update::kSteps);
}

}  // namespace upcloud
