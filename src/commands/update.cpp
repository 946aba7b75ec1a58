#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "commands/update.h"

#include "commands/commands.h"
#include "commands/common.h"
#include "core/fsutil.h"
#include "core/state.h"
#include "core/strings.h"
#include "gobuild/build.h"
#include "remote/ssh.h"
#include "remote/sync.h"
#include "render/render.h"
#include "render/templates.h"
#include "settings/settings.h"

namespace upcloud {

namespace {

struct deployTarget {
  std::string ip;
  std::string binaryName;
  std::string buildCmd;
  std::string localBinary;
  std::string serviceName;
  std::string healthURL;
  std::string_view configTmpl;
  std::string configPath;
  std::string_view unitTmpl;
};

}  // namespace

std::string healthReport(const std::string& name, const std::string& ip,
                         const std::string& serviceName, const std::string& scannerService,
                         const std::string& output) {
  // The scanner's markers contain the main ones, so only whole lines count.
  bool ok = false, bad = false, scannerOk = false, scannerBad = false;
  for (const auto& line : splitLines(output)) {
    std::string l = trimSpace(line);
    ok = ok || l == "HEALTH_OK";
    bad = bad || l == "HEALTH_FAIL";
    scannerOk = scannerOk || l == "SCANNER_HEALTH_OK";
    scannerBad = scannerBad || l == "SCANNER_HEALTH_FAIL";
  }
  std::string out;
  if (ok) {
    out += fmt::format("  {}: updated and healthy\n", name);
  } else if (bad) {
    out += fmt::format("  {}: updated but health check failed!\n", name);
    out += fmt::format("  Check: ssh root@{} journalctl -u {} -n 50\n", ip, serviceName);
  } else {
    out += fmt::format("  {}: updated (health check inconclusive)\n", name);
  }
  if (!scannerService.empty()) {
    if (scannerOk) {
      out += "  scanner: updated and healthy\n";
    } else if (scannerBad) {
      out += "  scanner: updated but health check failed!\n";
      out += fmt::format("  Check: ssh root@{} journalctl -u {} -n 50\n", ip, scannerService);
    }
  }
  return out;
}

ConfigValues configValsFromState(const InfraState& state) {
  std::string baseDomain;
  if (auto settings = extractFromAppviewTemplate()) baseDomain = settings->BaseDomain;
  ConfigValues v;
  v.S3Endpoint = state.ObjectStorage.Endpoint;
  v.S3Region = state.ObjectStorage.Region;
  v.S3Bucket = state.ObjectStorage.Bucket;
  v.S3AccessKey = state.ObjectStorage.AccessKeyID;
  v.Zone = state.Zone;
  v.HoldDomain = holdDomainFor(state.Zone, baseDomain);
  v.HoldDid = "did:web:" + v.HoldDomain;
  v.BasePath = state.Naming().BasePath();
  v.ScannerSecret = state.ScannerSecret;
  return v;
}

Status cmdUpdate(const std::string& target, Scanner withScanner, Labeler withLabeler) {
  UC_TRY_ASSIGN(InfraState state, loadState());
  const std::string root = projectRoot();
  const Naming naming = state.Naming();

  if (withScanner == Scanner::On && !state.ScannerEnabled) {
    state.ScannerEnabled = true;
    UC_TRY(ensureScannerSecret(state));
    UC_TRY(saveOrStop(state));
  }
  if (withLabeler == Labeler::On && !state.LabelerEnabled) {
    state.LabelerEnabled = true;
    UC_TRY(saveOrStop(state));
  }

  const ConfigValues vals = configValsFromState(state);
  const std::string bin = naming.InstallDir() + "/bin/";
  std::map<std::string, deployTarget> targets;
  targets["appview"] = {
      state.Appview.PublicIP, naming.Appview(),           "appview",
      "tarn-appview",         naming.Appview(),           "http://localhost:5000/health",
      appviewConfigTmpl,      naming.AppviewConfigPath(), appviewServiceTmpl};
  targets["hold"] = {
      state.Hold.PublicIP, naming.Hold(),           "hold",
      "tarn-hold",         naming.Hold(),           "http://localhost:8080/xrpc/_health",
      holdConfigTmpl,      naming.HoldConfigPath(), holdServiceTmpl};

  std::vector<std::string> toUpdate;
  if (target == "all") {
    toUpdate = {"appview", "hold"};
  } else if (target == "appview" || target == "hold") {
    toUpdate = {target};
  } else {
    return fail(fmt::format("unknown target: {} (use: all, appview, hold)", target));
  }
  auto selected = [&](const char* name) {
    return std::find(toUpdate.begin(), toUpdate.end(), name) != toUpdate.end();
  };

  if (auto st = runGenerate(root); !st) return failWrap(st.error(), "go generate: {}");
  fmt::print("Building locally (GOOS=linux GOARCH=amd64)...\n");
  for (const auto& name : toUpdate) {
    const auto& t = targets[name];
    auto st = buildLocal(root, joinPath(root, "bin/" + t.localBinary), "./cmd/" + t.buildCmd);
    if (!st) return failWrap(st.error(), "build {}: {}", name);
  }
  if (selected("hold") && state.ScannerEnabled) {
    auto st =
        buildLocal(joinPath(root, "scanner"), joinPath(root, "bin/tarn-scanner"), "./cmd/scanner");
    if (!st) return failWrap(st.error(), "build scanner: {}");
  }
  if (selected("appview") && state.LabelerEnabled) {
    auto st = buildLocal(root, joinPath(root, "bin/tarn-labeler"), "./cmd/labeler");
    if (!st) return failWrap(st.error(), "build labeler: {}");
  }

  for (const auto& name : toUpdate) {
    const deployTarget& t = targets[name];
    fmt::print("\nDeploying {} ({})...\n", name, t.ip);

    auto config = renderConfig(t.configTmpl, vals);
    if (!config) return failWrap(config.error(), "render {} config: {}", name);
    if (auto st = syncConfigKeys(name, t.ip, t.configPath, *config); !st) {
      return failWrap(st.error(), "{} config sync: {}", name);
    }

    serviceUnitParams up{naming.DisplayName(), naming.SystemUser(), bin + t.binaryName,
                         t.configPath,         naming.BasePath(),   t.serviceName};
    auto unit = renderServiceUnit(t.unitTmpl, up);
    if (!unit) return failWrap(unit.error(), "render {} service unit: {}", name);
    auto unitChanged = syncServiceUnit(name, t.ip, t.serviceName, *unit);
    if (!unitChanged) return failWrap(unitChanged.error(), "{} service unit sync: {}", name);

    if (auto st = scpFile(joinPath(root, "bin/" + t.localBinary), t.ip, bin + t.binaryName); !st) {
      return failWrap(st.error(), "upload {}: {}", name);
    }
    bool reload = *unitChanged;
    std::string scannerRestart, scannerHealth, labelerRestart;

    if (name == "hold" && state.ScannerEnabled) {
      auto cfg = renderConfig(scannerConfigTmpl, vals);
      if (!cfg) return failWrap(cfg.error(), "render scanner config: {}");
      if (auto st = syncConfigKeys("scanner", t.ip, naming.ScannerConfigPath(), *cfg); !st) {
        return failWrap(st.error(), "scanner config sync: {}");
      }
      auto u = renderUnit(kScannerService, naming);
      if (!u) return failWrap(u.error(), "render scanner service unit: {}");
      auto changed = syncServiceUnit("scanner", t.ip, naming.Scanner(), *u);
      if (!changed) return failWrap(changed.error(), "scanner service unit sync: {}");
      reload = reload || *changed;
      if (auto st = scpFile(joinPath(root, "bin/tarn-scanner"), t.ip, bin + naming.Scanner());
          !st) {
        return failWrap(st.error(), "upload scanner: {}");
      }
      const std::string dir = naming.ScannerDataDir();
      auto mk = runSSH(t.ip,
                       fmt::format("mkdir -p {}/vulndb {}/tmp\nchown -R {}:{} {}", dir, dir,
                                   naming.SystemUser(), naming.SystemUser(), dir),
                       Stream::Off);
      if (!mk.ok()) return failWrap(mk.status.error(), "scanner dir setup: {}");
      scannerRestart = "\nsystemctl restart " + naming.Scanner();
      scannerHealth =
          "\nsleep 2\ncurl -sf http://localhost:9090/healthz > /dev/null && echo "
          "\"SCANNER_HEALTH_OK\" || echo \"SCANNER_HEALTH_FAIL\"\n";
    }

    if (name == "appview" && state.LabelerEnabled) {
      auto cfg = renderConfig(labelerConfigTmpl, vals);
      if (!cfg) return failWrap(cfg.error(), "render labeler config: {}");
      if (auto st = syncConfigKeys("labeler", t.ip, naming.LabelerConfigPath(), *cfg); !st) {
        return failWrap(st.error(), "labeler config sync: {}");
      }
      auto u = renderUnit(kLabelerService, naming);
      if (!u) return failWrap(u.error(), "render labeler service unit: {}");
      auto changed = syncServiceUnit("labeler", t.ip, naming.Labeler(), *u);
      if (!changed) return failWrap(changed.error(), "labeler service unit sync: {}");
      reload = reload || *changed;
      if (auto st = scpFile(joinPath(root, "bin/tarn-labeler"), t.ip, bin + naming.Labeler());
          !st) {
        return failWrap(st.error(), "upload labeler: {}");
      }
      const std::string dir = naming.LabelerDataDir();
      auto mk = runSSH(t.ip,
                       fmt::format("mkdir -p {}\nchown -R {}:{} {}", dir, naming.SystemUser(),
                                   naming.SystemUser(), dir),
                       Stream::Off);
      if (!mk.ok()) return failWrap(mk.status.error(), "labeler dir setup: {}");
      labelerRestart = "\nsystemctl restart " + naming.Labeler();
    }

    const std::string script = fmt::format(
        "set -euo pipefail\n{}\nsystemctl restart {}{}{}\nsleep 2\ncurl -sf {} > /dev/null && echo "
        "\"HEALTH_OK\" || echo \"HEALTH_FAIL\"\n{}",
        reload ? "systemctl daemon-reload" : "", t.serviceName, scannerRestart, labelerRestart,
        t.healthURL, scannerHealth);
    std::fflush(stdout);
    SSHResult r = runSSH(t.ip, script, Stream::On);
    if (!r.ok()) {
      fmt::print("  ERROR: {}\n", r.status.error().message());
      fmt::print("  Output: {}\n", r.output);
      return fail(fmt::format("restart {} failed", name));
    }
    const std::string scanner =
        name == "hold" && state.ScannerEnabled ? naming.Scanner() : std::string();
    std::fputs(healthReport(name, t.ip, t.serviceName, scanner, r.output).c_str(), stdout);
  }
  return {};
}

}  // namespace upcloud
