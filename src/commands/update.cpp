#include "commands/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands/common.h"
#include "commands/companions.h"
#include "commands/deploy.h"
#include "commands/preflight.h"
#include "core/fsutil.h"
#include "core/strings.h"
#include "gobuild/build.h"
#include "remote/ssh.h"
#include "settings/settings.h"

namespace upcloud {

bool hasMarkerLine(const std::string& output, const std::string& marker) {
  for (const auto& line : splitLines(output)) {
    if (trimSpace(line) == marker) return true;
  }
  return false;
}

std::string withoutMarkerLines(const std::string& output) {
  auto isMarker = [](const std::string& line) {
    if (line == "NO_PREVIOUS") return true;
    for (const ServiceRow* row : kServiceCatalogue) {
      if (row->HealthMarker == nullptr) continue;
      const std::string marker = row->HealthMarker;
      if (line == marker + "_OK" || line == marker + "_FAIL") return true;
    }
    return false;
  };
  std::string kept;
  for (const auto& line : splitLines(output)) {
    if (isMarker(trimSpace(line))) continue;
    kept += line + "\n";
  }
  return kept;
}

namespace {

// The lines of a script that check one service's health.
// The first look comes 2 s after the restart, as ever; a service that is
// slower to listen (a loaded machine) gets four more looks a second apart
// before it counts as failed, since a failed check now rolls it back.
std::string healthCheckLines(const ServiceRow& row) {
  return fmt::format(
      "\nsleep 2\n"
      "for look in 1 2 3 4 5; do\n"
      "    if curl -sf {0} > /dev/null; then echo \"{1}_OK\"; break; fi\n"
      "    if [ \"$look\" = 5 ]; then echo \"{1}_FAIL\"; else sleep 1; fi\n"
      "done\n",
      row.healthURL(), row.HealthMarker);
}

}  // namespace

std::string restartScript(const Naming& n, const ServiceRow& main,
                          const std::vector<const ServiceRow*>& companions, bool reload) {
  std::string script = fmt::format("set -euo pipefail\n{}\nsystemctl restart {}",
                                   reload ? "systemctl daemon-reload" : "", main.serviceName(n));
  for (const ServiceRow* c : companions) script += "\nsystemctl restart " + c->serviceName(n);
  script += healthCheckLines(main);
  for (const ServiceRow* c : companions) {
    if (c->HealthPath != nullptr) script += healthCheckLines(*c);
  }
  return script;
}

std::string startCompanionsScript(const Naming& n,
                                  const std::vector<const ServiceRow*>& companions) {
  std::string script = "set -euo pipefail";
  for (const ServiceRow* c : companions) script += "\nsystemctl restart " + c->serviceName(n);
  bool checked = false;
  for (const ServiceRow* c : companions) {
    if (c->HealthPath == nullptr) continue;
    script += healthCheckLines(*c);
    checked = true;
  }
  if (!checked) script += "\n";
  return script;
}

std::string keepPreviousScript(const ServiceRow& row, const Naming& n,
                               const std::string& installed) {
  // Copied beside it and renamed, so that .previous is always a whole file;
  // the binary itself is not touched (it may be running). A binary that is
  // not the one last installed (its digest recorded) is no binary to go
  // back to: .previous stays as it is.
  const std::string bin = row.binaryPath(n);
  std::string check;
  if (!installed.empty()) {
    check = fmt::format(
        "    if [ \"$(sha256sum < {0} | cut -c1-64)\" != {1} ]; then echo '{2}'; exit 0; fi\n", bin,
        shellQuote(installed), kPreviousUncheckedMarker);
  }
  return fmt::format(
      "set -euo pipefail\n"
      "if [ -f {0} ]; then\n"
      "{1}"
      "    cp -p {0} {0}.previous.tmp\n"
      "    mv -f {0}.previous.tmp {0}.previous\n"
      "fi\n",
      bin, check);
}

std::string rollbackScript(const ServiceRow& row, const Naming& n) {
  // The failed binary may be running: the previous one is copied beside it
  // and renamed over it, never written into it. .previous stays.
  const std::string bin = row.binaryPath(n);
  std::string script = fmt::format(
      "set -euo pipefail\n"
      "if [ ! -f {0}.previous ]; then echo NO_PREVIOUS; exit 0; fi\n"
      "cp -p {0}.previous {0}.rollback.tmp\n"
      "mv -f {0}.rollback.tmp {0}\n"
      "systemctl restart {1}",
      bin, row.serviceName(n));
  if (row.HealthPath != nullptr) {
    script += healthCheckLines(row);
  } else {
    script += "\n";
  }
  return script;
}

std::string healthReport(const std::string& ip, const HealthCheck& main,
                         const std::vector<HealthCheck>& companions, const std::string& output) {
  // A companion's markers contain the main ones, so only whole lines count.
  auto marked = [&](const std::string& marker) { return hasMarkerLine(output, marker); };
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

HealthCheck healthCheckOf(const Run& r, const ServiceRow& row) {
  return {row.Name, row.serviceName(r.Names), row.HealthMarker};
}

// One target's deploy: where its lines go and what it found. The target in
// front shows its lines on the run's reporter and its remote output live; a
// target deployed beside it gets a deferred reporter and collects the output
// of its remote scripts and uploads (shown through that reporter), so its
// lines come whole after the front one's. Only the run's fixed values (state,
// names, configuration values, options) are read from the run record.
struct TargetRun {
  const Run& R;
  ui::Reporter& Out;
  // Whether child processes write to the terminal as they go (Stream::On) or
  // their output is collected (Stream::Off).
  Stream Live;
  // The phrases of the services that did not end healthy, for Run::Unhealthy.
  std::vector<std::string> Unhealthy;
  // What each service went through, for Run::Reports.
  std::vector<ServiceReport> Reports;

  ServiceReport& reportOf(const ServiceRow& row) {
    for (auto& rep : Reports)
      if (rep.Row == &row) return rep;
    Reports.push_back({&row, false, "", ""});
    return Reports.back();
  }
  // The server's record of installed binaries as this deploy leaves it
  // (path → sha256), taken into the state on the command's thread; and the
  // digest each binary's .previous copy has, where it is known.
  std::optional<std::map<std::string, std::string>> Deployed;
  std::map<std::string, std::string> Previous;
};

// A remote script whose output is shown once it has run, without the
// marker lines the tool judges it by (those are for the tool, not the
// operator).
SSHResult runShown(TargetRun& t, const std::string& ip, const std::string& script) {
  SSHResult res = t.R.remote().runSSH(ip, script, Stream::Off);
  const std::string shown = withoutMarkerLines(stripSSHNotices(res.output));
  if (res.ok() && !shown.empty()) t.Out.text(shown);
  return res;
}

// A service's configuration and unit brought up to date, the binary on the
// server kept as <binary>.previous and the new one uploaded; true when its
// unit changed. Errors: "keep previous <name> binary: {}" and those of the
// sync and the upload.
Result<bool> deployService(TargetRun& t, const ServiceRow& row, const std::string& ip) {
  const Run& r = t.R;
  UC_TRY(syncServiceConfig(r.remote(), t.Out, row, r.Names, r.Values, ip));
  UC_TRY_ASSIGN(bool unitChanged, syncServiceUnitOf(r.remote(), t.Out, row, r.Names, ip));
  if (!t.Deployed) t.Deployed = serverOf(r.State, row.On).Deployed;
  const std::string bin = row.binaryPath(r.Names);
  const auto recorded = t.Deployed->find(bin);
  const std::string installed = recorded == t.Deployed->end() ? "" : recorded->second;
  SSHResult kept = r.remote().runSSH(ip, keepPreviousScript(row, r.Names, installed), Stream::Off);
  if (!kept.ok()) return failWrap(kept.status.error(), "keep previous {} binary: {}", row.Name);
  if (hasMarkerLine(stripSSHNotices(kept.output), std::string(kPreviousUncheckedMarker))) {
    t.Out.detail(
        "  {}: the binary on the server is not the one last installed; {}.previous "
        "left as it was",
        row.Name, baseName(bin));
  } else if (!installed.empty()) {
    t.Previous[bin] = installed;
  }
  t.reportOf(row);
  UC_TRY_ASSIGN(FileDigest digest,
                uploadService(r.remote(), t.Out, r.Root, row, r.Names, ip, t.Live));
  (*t.Deployed)[bin] = digest.Sha256;
  t.reportOf(row).Uploaded = true;
  return unitChanged;
}

// A companion switched on for a server that has never run it gets set up
// there first, as its first-boot phase would have done.
Status setUpIfAbsent(TargetRun& t, const ServiceRow& row, const std::string& ip) {
  CompanionPresence presence = probeCompanion(t.R.remote(), row, t.R.Names, ip);
  UC_TRY(setUpCompanionIfAbsent(t.R.remote(), t.Out, row, t.R.Names, t.R.Values, ip, presence));
  return {};
}

enum class RollbackOutcome { Healthy, Failed, NoPrevious };

// Puts the previous binary of a service back, restarts it and checks it.
RollbackOutcome rollBack(TargetRun& t, const ServiceRow& row, const std::string& ip) {
  const std::string service = row.serviceName(t.R.Names);
  t.Out.detail("  Rolling back {} to the previous binary...", row.Name);
  SSHResult res = t.R.remote().runSSH(ip, rollbackScript(row, t.R.Names), Stream::Off);
  const std::string output = stripSSHNotices(res.output);
  const auto hint = [&] {
    t.Out.detail("  Check: ssh root@{} journalctl -u {} -n 50", ip, service);
  };
  if (res.ok() && hasMarkerLine(output, "NO_PREVIOUS")) {
    t.Out.detail("  {}: no previous binary to roll back to", row.Name);
    hint();
    return RollbackOutcome::NoPrevious;
  }
  // The script ran to its rename: the binary is the previous one now.
  if (res.ok() && t.Deployed) {
    const std::string bin = row.binaryPath(t.R.Names);
    auto previous = t.Previous.find(bin);
    if (previous != t.Previous.end()) {
      (*t.Deployed)[bin] = previous->second;
    } else {
      t.Deployed->erase(bin);
    }
  }
  const bool healthy = res.ok() && (row.HealthPath == nullptr ||
                                    hasMarkerLine(output, std::string(row.HealthMarker) + "_OK"));
  if (healthy) {
    t.Out.detail("  {}: rolled back{}", row.Name, row.HealthPath != nullptr ? ", healthy" : "");
    return RollbackOutcome::Healthy;
  }
  t.Out.detail("  {}: rollback failed too", row.Name);
  hint();
  return RollbackOutcome::Failed;
}

// After a failed health check: the service rolled back (or, with
// --no-rollback, left on its new binary), and the phrase of the run's last
// line recorded.
void handleFailedHealth(TargetRun& t, const ServiceRow& row, const std::string& ip) {
  const std::string failed = fmt::format("{} failed its health check", row.Name);
  ServiceReport& report = t.reportOf(row);
  if (t.R.Options.OnFailedHealth == Rollback::Off) {
    report.Rollback = "kept";
    t.Out.detail("  {}: new binary kept for debugging (--no-rollback)", row.Name);
    t.Unhealthy.push_back(failed + " (new binary kept: --no-rollback)");
    return;
  }
  switch (rollBack(t, row, ip)) {
    case RollbackOutcome::Healthy:
      report.Rollback = "healthy";
      t.Unhealthy.push_back(failed + " (rolled back)");
      break;
    case RollbackOutcome::Failed:
      report.Rollback = "failed";
      t.Unhealthy.push_back(failed + " (rollback failed too)");
      break;
    case RollbackOutcome::NoPrevious:
      report.Rollback = "no previous binary";
      t.Unhealthy.push_back(failed + " (no previous binary)");
      break;
  }
}

Status deployOn(TargetRun& t, Host host) {
  const Run& r = t.R;
  const ServiceRow& main = mainServiceOn(host);
  const std::string ip = serverOf(r.State, host).PublicIP;
  t.Out.blank();
  t.Out.step("Deploying {} ({})...", main.Name, ip);

  // Every service whose new binary this target got, main service first.
  std::vector<const ServiceRow*> deployed = {&main};
  UC_TRY_ASSIGN(bool reload, deployService(t, main, ip));
  const std::vector<const ServiceRow*> companions = companionsOn(host, r.State);
  std::vector<HealthCheck> checks;
  for (const ServiceRow* c : companions) {
    UC_TRY(setUpIfAbsent(t, *c, ip));
    UC_TRY_ASSIGN(bool unitChanged, deployService(t, *c, ip));
    deployed.push_back(c);
    reload = reload || unitChanged;
    SSHResult mk = r.remote().runSSH(ip, dataDirCommands(*c, r.Names), Stream::Off);
    if (!mk.ok()) return failWrap(mk.status.error(), "{} dir setup: {}", c->Name);
    if (c->HealthPath != nullptr) checks.push_back(healthCheckOf(r, *c));
  }

  SSHResult restarted = runShown(t, ip, restartScript(r.Names, main, companions, reload));
  if (!restarted.ok()) {
    t.Out.detail("  ERROR: {}", restarted.status.error().message());
    t.Out.detail("  Output: {}", withoutMarkerLines(stripSSHNotices(restarted.output)));
    // Which restart failed is not known: every new binary goes back.
    if (r.Options.OnFailedHealth == Rollback::On) {
      for (const ServiceRow* row : deployed) (void)rollBack(t, *row, ip);
    }
    return fail(fmt::format("restart {} failed", main.Name));
  }
  const std::string output = stripSSHNotices(restarted.output);
  t.Out.text(healthReport(ip, healthCheckOf(r, main), checks, output));

  for (const ServiceRow* row : deployed) {
    if (row->HealthPath == nullptr) continue;
    const std::string marker = row->HealthMarker;
    ServiceReport& report = t.reportOf(*row);
    report.Health = hasMarkerLine(output, marker + "_OK")     ? "ok"
                    : hasMarkerLine(output, marker + "_FAIL") ? "fail"
                                                              : "inconclusive";
    if (hasMarkerLine(output, marker + "_FAIL")) {
      handleFailedHealth(t, *row, ip);
    } else if (!hasMarkerLine(output, marker + "_OK") && row->isMain()) {
      // Neither verdict: nothing to roll back for, nothing known healthy.
      t.Unhealthy.push_back(fmt::format("{}: health check inconclusive", row->Name));
    }
  }
  return {};
}

void recordVerdicts(Run& r, TargetRun& t, Host host) {
  for (std::string& phrase : t.Unhealthy) r.Unhealthy.push_back(std::move(phrase));
  t.Unhealthy.clear();
  // A server that got a binary of every service it runs has its binaries
  // from now on (a later run that cannot reach it leaves it alone), whatever
  // their health check said.
  bool all = true;
  for (const ServiceRow* row : servicesOn(host, r.State)) {
    const auto got =
        std::find_if(t.Reports.begin(), t.Reports.end(),
                     [&](const ServiceReport& rep) { return rep.Row == row && rep.Uploaded; });
    all = all && got != t.Reports.end();
  }
  if (all) serverOf(r.State, host).BinariesDeployed = true;
  auto& reports = r.Reports[host];
  for (ServiceReport& rep : t.Reports) reports.push_back(std::move(rep));
  t.Reports.clear();
  if (t.Deployed) serverOf(r.State, host).Deployed = std::move(*t.Deployed);
  t.Deployed.reset();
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
  for (const ServiceRow* row : requestedCompanions(r.Options.WithScanner, r.Options.WithLabeler)) {
    if (!row->enabledIn(r.State)) UC_TRY(switchOn(r, *row));
  }
  return {};
}

Status selectTargets(Run& r) {
  r.Values = configValsFromState(r.State);
  const std::string& target = r.Options.Target;
  if (target == "all") {
    r.Targets.assign(kHosts.begin(), kHosts.end());
  } else if (const ServiceRow* main = findMainService(target)) {
    r.Targets = {main->On};
  } else {
    return fail(fmt::format("unknown target: {} (use: all, appview, hold)", target));
  }
  return {};
}

Status confirmTargets(Run& r) {
  UC_TRY_ASSIGN(cloud::Service api, cloud::newService(r.Options.Token));
  r.Api.emplace(std::move(api));
  r.Deadline = cloud::Context::withTimeout(std::chrono::minutes(2));
  return confirmServers(r.Deadline, r.api(), r.State, r.Targets);
}

Status buildBinaries(Run& r) {
  if (auto st = runGenerate(r.Out, r.Root); !st) return failWrap(st.error(), "go generate: {}");
  r.Out.step("Building locally (GOOS=linux GOARCH=amd64)...");
  for (Host host : r.Targets) {
    UC_TRY(buildService(r.Out, r.Root, mainServiceOn(host)));
    r.Built.push_back(&mainServiceOn(host));
  }
  for (const ServiceRow* row : kServiceCatalogue) {
    if (!row->isMain() && r.targeted(row->On) && row->enabledIn(r.State)) {
      UC_TRY(buildService(r.Out, r.Root, *row));
      r.Built.push_back(row);
    }
  }
  return {};
}

namespace {

// The digests of what the deploys installed, saved whatever their outcome;
// the deploys' own failure comes first.
Status saveDeployed(Run& r, Status deployed) {
  Status saved = saveOrStop(r.Out, r.State);
  if (!deployed) return deployed;
  return saved;
}

}  // namespace

Status deployTargets(Run& r) {
  // One server after the other, in server order: the first target is the
  // canary. A later one is touched only when every service of the ones
  // before ended healthy on its new binary; otherwise the run stops there
  // (the health step fails it) and the later servers keep what they run.
  // The digests of what was installed are saved whatever the outcome.
  for (size_t i = 0; i < r.Targets.size(); ++i) {
    Status st = deployTarget(r, r.Targets[i]);
    if (st && r.Unhealthy.empty()) continue;
    const ServiceRow& failed = mainServiceOn(r.Targets[i]);
    if (i + 1 < r.Targets.size()) r.Out.blank();
    for (size_t j = i + 1; j < r.Targets.size(); ++j) {
      r.Out.step("Not deploying {}: {} did not end healthy", mainServiceOn(r.Targets[j]).Name,
                 failed.Name);
    }
    return saveDeployed(r, std::move(st));
  }
  return saveDeployed(r, {});
}

Status deployTarget(Run& r, Host host) {
  TargetRun t{r, r.Out, Stream::On, {}, {}, {}, {}};
  Status st = deployOn(t, host);
  recordVerdicts(r, t, host);
  return st;
}

Status reportDocument(Run& r) {
  if (!r.Out.json()) return {};
  using Json = nlohmann::ordered_json;
  Json targets = Json::object();
  for (Host host : r.Targets) {
    Json services = Json::object();
    for (const ServiceReport& rep : r.Reports[host]) {
      const bool built = std::find(r.Built.begin(), r.Built.end(), rep.Row) != r.Built.end();
      services[rep.Row->Name] = {
          {"service", rep.Row->serviceName(r.Names)},
          {"built", built},
          {"uploaded", rep.Uploaded},
          {"health", rep.Health.empty() ? Json(nullptr) : Json(rep.Health)},
          {"rolled_back", rep.Rollback == "healthy" || rep.Rollback == "failed"},
          {"rollback", rep.Rollback.empty() ? Json(nullptr) : Json(rep.Rollback)}};
    }
    const std::string& ip = serverOf(r.State, host).PublicIP;
    targets[hostName(host)] = {{"public_ip", ip.empty() ? Json(nullptr) : Json(ip)},
                               {"services", std::move(services)}};
  }
  Json problems = Json::array();
  for (const std::string& phrase : r.Unhealthy) problems.push_back(phrase);
  Json doc = {{"target", r.Options.Target},
              {"targets", std::move(targets)},
              {"healthy", {{"ok", r.Unhealthy.empty()}, {"problems", std::move(problems)}}}};
  r.Out.document(doc.dump(2, ' ', false, Json::error_handler_t::replace));
  return {};
}

Status reportHealth(Run& r) {
  if (r.Unhealthy.empty()) return {};
  std::string all;
  for (const std::string& phrase : r.Unhealthy) all += (all.empty() ? "" : "; ") + phrase;
  return fail("update: " + all);
}

namespace {

// clang-format off
constexpr Step<Run> kSteps[] = {
    {"lock",               lockRun<Run>},
    {"load",               load},
    {"preflight",          preflight},
    {"switch services on", switchServices},
    {"targets",            selectTargets},
    {"confirm servers",    confirmTargets},
    {"build",              buildBinaries},
    {"deploy",             deployTargets},
    {"report",             reportDocument},
    {"health",             reportHealth},
};
// clang-format on

}  // namespace

}  // namespace update

Status cmdUpdate(const UpdateOptions& options, ui::Reporter& out) {
  return runCommand<update::Run>(options, out, update::kSteps);
}

}  // namespace upcloud
