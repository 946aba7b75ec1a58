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
#include "core/beside.h"
#include "core/fsutil.h"
#include "core/strings.h"
#include "gobuild/build.h"
#include "remote/knownhosts.h"
#include "remote/scripts.h"
#include "remote/ssh.h"
#include "remote/upload.h"
#include "render/render.h"
#include "settings/settings.h"

namespace upcloud {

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

std::string unitPathOf(const Run& r, const ServiceRow& row) {
  return "/etc/systemd/system/" + row.serviceName(r.Names) + ".service";
}

// One target's deploy: its lines and what it found. Only the run's fixed
// values (state, names, configuration values, options) are read from the
// run record.
struct TargetRun {
  const Run& R;
  ui::Reporter& Out;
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

// Puts the previous binary of a service back, restarts it and checks it.
RollbackOutcome rollBack(TargetRun& t, const ServiceRow& row, const std::string& ip) {
  const std::string service = row.serviceName(t.R.Names);
  t.Out.detail("  Rolling back {} to the previous binary...", row.Name);
  SSHResult res = t.R.remote().runSSH(ip, rollbackScript(row, t.R.Names), Stream::Off);
  const RollbackOutcome outcome = rollbackOutcome(row, res.Output, res.ok());
  const auto hint = [&] {
    t.Out.detail("  Check: ssh root@{} journalctl -u {} -n 50", ip, service);
  };
  if (outcome == RollbackOutcome::NoPrevious) {
    t.Out.detail("  {}: no previous binary to roll back to", row.Name);
    hint();
    return outcome;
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
  if (outcome == RollbackOutcome::Healthy) {
    t.Out.detail("  {}: rolled back{}", row.Name, row.HealthPath != nullptr ? ", healthy" : "");
    return outcome;
  }
  t.Out.detail("  {}: rollback failed too", row.Name);
  hint();
  return outcome;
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

// The steps of a target's deploy script, in the order they run: per
// service its set-up (a companion not there yet), configuration and unit
// writes, the keeping of its binary as .previous, the install of the
// uploaded one, its data directories (a companion); then the restart with
// the health checks.
Result<std::vector<DeployStep>> stepsOf(const Run& r, const TargetPlan& plan,
                                        const std::vector<UploadedItem>& uploaded) {
  using K = DeployStep::Kind;
  std::vector<DeployStep> steps;
  std::vector<const ServiceRow*> companions;
  for (size_t i = 0; i < plan.Services.size(); ++i) {
    const ServicePlan& sp = plan.Services[i];
    const ServiceRow& row = *sp.Row;
    if (!row.isMain()) companions.push_back(&row);
    if (sp.SetUp) {
      auto script = generateCompanionSetup(row, r.Names, r.Values);
      if (!script) return failWrap(script.error(), "set up {}: {}", row.Name);
      steps.push_back({K::SetUp, &row, *script});
    }
    if (sp.Config.Verdict == ConfigPreview::Outcome::Changes) {
      auto script = replaceFileScript(row.configPath(r.Names), sp.Config.Text);
      if (!script) {
        return failWrap(script.error(), "{} config sync: write merged config: {}", row.Name);
      }
      steps.push_back({K::Config, &row, *script});
    }
    if (sp.Unit.Verdict == UnitPreview::Outcome::Replace) {
      auto script = replaceFileScript(unitPathOf(r, row), sp.Unit.Text);
      if (!script) {
        return failWrap(script.error(), "{} service unit sync: write service unit: {}", row.Name);
      }
      steps.push_back({K::Unit, &row, *script});
    }
    steps.push_back({K::KeepPrevious, &row, keepPreviousScript(row, r.Names, sp.Installed)});
    steps.push_back(
        {K::Install, &row,
         installUploadScript(row.binaryPath(r.Names), uploaded[i].Digest, uploaded[i].Mode)});
    if (!row.isMain()) steps.push_back({K::DataDirs, &row, dataDirCommands(row, r.Names)});
  }
  const ServiceRow& main = *plan.Services.front().Row;
  steps.push_back({K::Restart, &main, restartScript(r.Names, main, companions, plan.Reload)});
  return steps;
}

// How the two sessions after the read went.
struct Carried {
  std::vector<DeployStepRun> Runs;  // one per step; none began when the upload failed
  std::optional<Error> UploadFailed;
  std::string UploadOutput;
  std::vector<FileDigest> Digests;  // of each service's binary, in plan order
  Status Script;                    // the deploy script's session
};

// The lines of the deploy, in the order its steps ran, each shown once its
// step is known done; the first step that did not end is the target's
// error. Then the restart's output and the health verdicts.
Status showCarried(TargetRun& t, const TargetPlan& plan, const std::vector<DeployStep>& steps,
                   const Carried& c) {
  using K = DeployStep::Kind;
  const Run& r = t.R;
  const std::string& ip = plan.IP;
  const ServiceRow& main = *plan.Services.front().Row;
  auto servicePlan = [&](const ServiceRow* row) -> const ServicePlan& {
    for (const ServicePlan& sp : plan.Services)
      if (sp.Row == row) return sp;
    return plan.Services.front();
  };
  auto uploadingLine = [&](const ServiceRow& row) {
    t.Out.detail("  uploading {} \u2192 {}:{}", row.BuildOutput, ip, row.binaryPath(r.Names));
  };
  bool uploadShown = false;
  auto showUploadOutput = [&] {
    if (!uploadShown && !c.UploadOutput.empty()) t.Out.text(c.UploadOutput);
    uploadShown = true;
  };
  // The lines a service's read decided (nothing to write), each in its
  // place among the lines of the service's steps: the configuration's
  // after the set-up, the unit's after the configuration's.
  std::map<const ServiceRow*, int> placed;
  auto factsBefore = [&](size_t k) {
    const DeployStep& s = steps[k];
    if (s.What == K::Restart) return;
    const ServicePlan& sp = servicePlan(s.Row);
    const int rank = static_cast<int>(s.What);
    int& last = placed.try_emplace(s.Row, -1).first->second;
    for (int slot = last + 1; slot < rank; ++slot) {
      if (slot == static_cast<int>(K::Config)) {
        for (const auto& line : configSyncLines(sp.Row->Name, sp.Config)) {
          t.Out.detail("{}", line);
        }
      } else if (slot == static_cast<int>(K::Unit)) {
        t.Out.detail("{}", unitSyncLine(sp.Row->Name, sp.Unit));
      }
    }
    last = std::max(last, rank);
  };
  // A step that did not end: the session's failure (the script's status),
  // or, for output cut short of the step's end, that.
  auto stepError = [&](const DeployStepRun&) -> Error {
    return c.Script ? Error("the deploy script ended before this step") : c.Script.error();
  };

  for (size_t k = 0; k < steps.size(); ++k) {
    const DeployStep& s = steps[k];
    const DeployStepRun& run = c.Runs[k];
    const ServiceRow& row = *s.Row;
    factsBefore(k);
    if (c.UploadFailed && !run.Began) {
      for (const ServicePlan& sp : plan.Services) uploadingLine(*sp.Row);
      showUploadOutput();
      return failWrap(*c.UploadFailed, "upload {}: {}", main.Name);
    }
    switch (s.What) {
      case K::SetUp:
        t.Out.detail("  Setting up {} on {}...", row.Name, hostName(row.On));
        if (!run.Done) {
          t.Out.detail("  Output: {}", trimSpace(run.Output));
          return failWrap(stepError(run), "set up {}: {}", row.Name);
        } else {
          bool kept = false;
          for (const std::string& line : splitLines(run.Output)) {
            if (line.starts_with(kConfigKeptMarker)) kept = true;
          }
          t.Out.detail("  {}: set up (data directory, {}, unit enabled)", row.Name,
                       kept ? "existing configuration kept" : "configuration");
        }
        break;
      case K::Config:
        if (!run.Done) {
          return failWrap(stepError(run), "{} config sync: write merged config: {}", row.Name);
        }
        for (const auto& line : configSyncLines(row.Name, servicePlan(&row).Config)) {
          t.Out.detail("{}", line);
        }
        break;
      case K::Unit:
        if (!run.Done) {
          return failWrap(stepError(run), "{} service unit sync: write service unit: {}", row.Name);
        }
        t.Out.detail("{}", unitSyncLine(row.Name, servicePlan(&row).Unit));
        break;
      case K::KeepPrevious: {
        if (!run.Done) return failWrap(stepError(run), "keep previous {} binary: {}", row.Name);
        const std::string bin = row.binaryPath(r.Names);
        const std::string& installed = servicePlan(&row).Installed;
        if (previousUnchecked(run.Output)) {
          t.Out.detail(
              "  {}: the binary on the server is not the one last installed; {}.previous "
              "left as it was",
              row.Name, baseName(bin));
        } else if (!installed.empty()) {
          t.Previous[bin] = installed;
        }
        t.reportOf(row);
        break;
      }
      case K::Install: {
        uploadingLine(row);
        showUploadOutput();
        size_t i = 0;
        while (plan.Services[i].Row != &row) ++i;
        if (!run.Done) {
          const std::string local = row.BuildOutput;
          if (auto mismatch = uploadMismatchOf(run.Output, local, c.Digests[i])) {
            return failWrap(*mismatch, "upload {}: {}", row.Name);
          }
          return failWrap(stepError(run), "upload {}: install {}: {}", row.Name, local);
        }
        (*t.Deployed)[row.binaryPath(r.Names)] = c.Digests[i].Sha256;
        t.reportOf(row).Uploaded = true;
        break;
      }
      case K::DataDirs:
        if (!run.Done) return failWrap(stepError(run), "{} dir setup: {}", row.Name);
        break;
      case K::Restart:
        if (!run.Done) {
          t.Out.detail("  ERROR: {}", stepError(run).message());
          t.Out.detail("  Output: {}", withoutMarkerLines(run.Output));
          // Which restart failed is not known: every new binary goes back.
          if (r.Options.OnFailedHealth == Rollback::On) {
            for (const ServiceReport& rep : std::vector<ServiceReport>(t.Reports)) {
              if (rep.Uploaded) (void)rollBack(t, *rep.Row, ip);
            }
          }
          return fail(fmt::format("restart {} failed", main.Name));
        }
        break;
    }
  }

  const std::string& output = c.Runs.back().Output;
  if (const std::string shown = withoutMarkerLines(output); !shown.empty()) t.Out.text(shown);
  std::vector<HealthCheck> checks;
  for (const ServicePlan& sp : plan.Services) {
    if (!sp.Row->isMain() && sp.Row->HealthPath != nullptr)
      checks.push_back(healthCheckOf(r, *sp.Row));
  }
  t.Out.text(healthReport(ip, healthCheckOf(r, main), checks, output));
  for (const ServicePlan& sp : plan.Services) {
    const ServiceRow& row = *sp.Row;
    if (row.HealthPath == nullptr) continue;
    const std::string verdict = healthVerdict(output, row);
    t.reportOf(row).Health = verdict.empty() ? "inconclusive" : verdict;
    if (verdict == "fail") {
      handleFailedHealth(t, row, ip);
    } else if (verdict.empty() && row.isMain()) {
      // Neither verdict: nothing to roll back for, nothing known healthy.
      t.Unhealthy.push_back(fmt::format("{}: health check inconclusive", row.Name));
    }
  }
  return {};
}

Status deployOn(TargetRun& t, const TargetPlan& plan) {
  const Run& r = t.R;
  const ServiceRow& main = mainServiceOn(plan.On);
  const std::string& ip = plan.IP;
  t.Out.blank();
  t.Out.step("Deploying {} ({})...", main.Name, ip);
  if (plan.Unreached) {
    const Error& e = *plan.Unreached;
    if (isHostKeyRefusal(e)) return fail(e);
    ConfigPreview lost;
    lost.Verdict = ConfigPreview::Outcome::Unreachable;
    lost.Cause = e.message();
    for (const auto& line : configSyncLines(main.Name, lost)) t.Out.detail("{}", line);
    UnitPreview unit;
    unit.Verdict = UnitPreview::Outcome::Unreachable;
    unit.Cause = e.message();
    t.Out.detail("{}", unitSyncLine(main.Name, unit));
    return failWrap(e, "read {} server: {}", main.Name);
  }
  for (const ServicePlan& sp : plan.Services) {
    if (sp.Stop) return fail(*sp.Stop);
  }
  t.Deployed = serverOf(r.State, plan.On).Deployed;

  // The upload: every binary of the server in one session, each beside
  // the file it replaces.
  std::vector<UploadItem> items;
  for (const ServicePlan& sp : plan.Services) {
    items.push_back({localBinary(r.Root, *sp.Row), sp.Row->binaryPath(r.Names)});
  }
  Carried c;
  auto uploaded = r.remote().uploadToTemp(ip, items, c.UploadOutput);
  std::vector<UploadedItem> copied;
  if (uploaded) {
    copied = std::move(*uploaded);
  } else {
    c.UploadFailed = uploaded.error();
    for (const UploadItem& item : items) {
      auto digest = digestFile(item.Local);
      copied.push_back({digest ? *digest : FileDigest{}, 0644});
    }
  }
  for (const UploadedItem& u : copied) c.Digests.push_back(u.Digest);
  UC_TRY_ASSIGN(std::vector<DeployStep> steps, stepsOf(r, plan, copied));
  c.Runs.resize(steps.size());
  if (!c.UploadFailed) {
    // The one script for the rest: set-ups, writes, keeping the previous
    // binaries, installs, restart and health.
    SSHResult res = r.remote().runSSH(ip, deployScript(steps), Stream::Off);
    c.Runs = parseDeployScript(res.Output, steps);
    c.Script = std::move(res.Status);
  }
  return showCarried(t, plan, steps, c);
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

std::vector<const ServiceRow*> servicesToBuild(const Run& r) {
  std::vector<const ServiceRow*> out;
  for (Host host : r.Targets) out.push_back(&mainServiceOn(host));
  for (const ServiceRow* row : kServiceCatalogue) {
    if (!row->isMain() && r.targeted(row->On) && row->enabledIn(r.State)) out.push_back(row);
  }
  return out;
}

TargetPlan decideTarget(const Run& r, Host host) {
  TargetPlan t;
  t.On = host;
  const ServerState& server = serverOf(r.State, host);
  t.IP = server.PublicIP;
  const std::vector<const ServiceRow*> services = servicesOn(host, r.State);
  if (t.IP.empty()) {
    t.Unreached = Error("no public address recorded");
    return t;
  }
  SSHResult res = r.remote().runSSH(t.IP, serviceReadScript(r.Names, services), Stream::Off);
  if (!res.ok()) {
    t.Unreached = res.Status.error();
    return t;
  }
  const std::vector<ServiceRead> reads = parseServiceRead(res.Output, res.Status, services.size());
  for (size_t i = 0; i < services.size(); ++i) {
    const ServiceRow& row = *services[i];
    const ServiceRead& read = reads[i];
    ServicePlan sp;
    sp.Row = &row;
    auto rendered = renderConfig(*row.ConfigTmpl, r.Values);
    auto unit = renderUnit(row, r.Names);
    if (!rendered) {
      sp.ConfigError = rendered.error();
      sp.Stop = wrap(rendered.error(), "render {} config: {}", row.Name);
    }
    if (!unit) {
      sp.UnitError = unit.error();
      if (!sp.Stop) sp.Stop = wrap(unit.error(), "render {} service unit: {}", row.Name);
    }
    RemoteRead config{read.Config.Text, read.Config.Status};
    RemoteRead unitRead{read.Unit.Text, read.Unit.Status};
    if (!row.isMain() && read.Unit.missing()) {
      // Set up first, as its first-boot phase would: a configuration that
      // is there is kept, the rendered one written otherwise, the unit
      // installed as rendered.
      sp.SetUp = true;
      sp.SetUpKeepsConfig = !read.Config.missing();
      if (read.Config.missing() && rendered) config = RemoteRead{trimSpace(*rendered), {}};
      if (unit) unitRead = RemoteRead{trimSpace(*unit), {}};
    }
    if (rendered) {
      auto preview = previewConfigKeys(*rendered, config, derivedValues(row, r.Values));
      if (preview) {
        sp.Config = std::move(*preview);
      } else {
        sp.ConfigError = preview.error();
        if (!sp.Stop) {
          sp.Stop = wrap(preview.error(), "{} config sync: merge into {} (left unchanged): {}",
                         row.Name, row.configPath(r.Names));
        }
      }
    }
    if (unit) sp.Unit = previewServiceUnit(*unit, unitRead);
    if (sp.Unit.Verdict == UnitPreview::Outcome::Replace) t.Reload = true;
    const std::string bin = row.binaryPath(r.Names);
    sp.BinaryThere = read.BinaryThere;
    if (auto recorded = server.Deployed.find(bin); recorded != server.Deployed.end()) {
      sp.Installed = recorded->second;
    }
    sp.PreviousUnchecked =
        sp.BinaryThere && !sp.Installed.empty() && read.BinarySha256 != sp.Installed;
    t.Services.push_back(std::move(sp));
  }
  return t;
}

Status decide(Run& r) {
  Plan& p = r.Decided;
  p.SwitchOn = r.SwitchedOn;
  p.GeneratesSecret = r.SecretGenerated;
  p.Build = servicesToBuild(r);
  p.Targets.assign(r.Targets.size(), {});
  // The reads of every target at once; they change nothing.
  return sideBySide(
      r.Targets.size(), [&](size_t i) { return decideTarget(r, r.Targets[i]); },
      [&](size_t i, TargetPlan t) -> Status {
        p.Targets[i] = std::move(t);
        return {};
      });
}

plan::Plan planOf(const Run& r, const Plan& p) {
  using plan::Change;
  plan::Plan out;
  out.Command = "update";
  for (const ServiceRow* row : p.SwitchOn) {
    plan::Section& s = out.section(fmt::format("Service {}", row->Name));
    s.add(Change::Create, fmt::format("{} switched on (recorded in state.json)", row->Name));
    if (row == &kScannerService && p.GeneratesSecret) {
      s.add(Change::Create, "scanner shared secret (generated, recorded in state.json)");
    }
  }
  plan::Section& build = out.section("Build");
  for (const ServiceRow* row : p.Build)
    build.add(Change::Create, std::string(row->BuildOutput) + " built locally");
  for (const TargetPlan& t : p.Targets) {
    const ServiceRow& main = mainServiceOn(t.On);
    const ServerState& server = serverOf(r.State, t.On);
    plan::Section& s = out.section(fmt::format("{} server ({})", main.Title, t.IP));
    if (server.UUID.empty() || t.IP.empty()) {
      s.add(Change::Unknown, "not recorded with an address: the run fails here (run provision)");
      continue;
    }
    if (t.Unreached) {
      s.add(Change::Unknown,
            fmt::format("server not reached ({}): configuration, units and binaries unknown",
                        t.Unreached->message()));
      continue;
    }
    for (const ServicePlan& sp : t.Services) {
      const ServiceRow& row = *sp.Row;
      if (sp.SetUp) {
        s.add(Change::Create,
              fmt::format("{} set up (user, data directory, {}, unit)", row.Name,
                          sp.SetUpKeepsConfig ? "existing configuration kept" : "configuration"));
      }
      const std::string path = row.configPath(r.Names);
      if (sp.ConfigError) {
        s.add(Change::Unknown, fmt::format("{}: {}", path, sp.ConfigError->message()));
      } else {
        plan::addConfigPreviewItems(s, row, path, sp.Config);
      }
      const std::string unitPath = unitPathOf(r, row);
      if (sp.UnitError) {
        s.add(Change::Unknown, fmt::format("{}: {}", unitPath, sp.UnitError->message()));
      } else {
        switch (sp.Unit.Verdict) {
          case UnitPreview::Outcome::Unreachable:
            s.add(Change::Unknown,
                  fmt::format("{}: server not reached ({})", unitPath, sp.Unit.Cause));
            break;
          case UnitPreview::Outcome::NotFound:
            s.add(Change::Unchanged,
                  fmt::format("{}: not there (left to the service's set-up)", unitPath));
            break;
          case UnitPreview::Outcome::Replace:
            s.add(Change::Change, fmt::format("{}: replaced (differs from today's)", unitPath));
            break;
          case UnitPreview::Outcome::UpToDate:
            s.add(Change::Unchanged, unitPath);
            break;
        }
      }
      const std::string bin = row.binaryPath(r.Names);
      std::string kept = fmt::format("the running one kept as {}.previous", bin);
      if (!sp.BinaryThere) kept = "none there yet";
      if (sp.PreviousUnchecked) {
        kept = fmt::format(
            "the one there is not the one last installed: {}.previous left as it was", bin);
      }
      s.add(Change::Change,
            fmt::format("{}: new build of {} uploaded ({})", bin, row.BuildOutput, kept));
    }
    if (t.Reload) s.add(Change::Change, "systemd reloaded (a unit is replaced)");
    s.add(Change::Change,
          "services restarted and their health checked (a failed one rolled back; the health "
          "result is known only once they run)");
  }
  return out;
}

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
    if (row->enabledIn(r.State)) continue;
    const bool secretBefore = !r.State.ScannerSecret.empty();
    UC_TRY(switchOn(r, *row));
    r.SwitchedOn.push_back(row);
    if (row == &kScannerService && !secretBefore) r.SecretGenerated = true;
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
  for (const ServiceRow* row : r.Decided.Build) {
    UC_TRY(buildService(r.Out, r.Root, *row));
    r.Built.push_back(row);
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
    Status st = deployTarget(r, r.Decided.Targets[i]);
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

Status deployTarget(Run& r, const TargetPlan& plan) {
  TargetRun t{r, r.Out, {}, {}, {}, {}};
  Status st = deployOn(t, plan);
  recordVerdicts(r, t, plan.On);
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
  // The plan the run carried out, as a dry run shows it.
  Json planned = Json::parse(plan::planDocument(planOf(r, r.Decided)), nullptr, false);
  Json doc = {{"target", r.Options.Target},
              {"plan", planned.is_object() ? planned["resources"] : Json(nullptr)},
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
    {"plan",               decide},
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
