#include "render/render.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

#include "render/fieldtemplate.h"
#include "render/heredoc.h"
#include "render/templates.h"

namespace upcloud {

namespace {

std::vector<TemplateField> fieldsOf(const ConfigValues& v) {
  return {{"S3Endpoint", v.S3Endpoint},   {"S3Region", v.S3Region},
          {"S3Bucket", v.S3Bucket},       {"S3AccessKey", v.S3AccessKey},
          {"S3SecretKey", v.S3SecretKey}, {"Zone", v.Zone},
          {"HoldDomain", v.HoldDomain},   {"HoldDid", v.HoldDid},
          {"BasePath", v.BasePath},       {"ScannerSecret", v.ScannerSecret}};
}

template <typename P>
std::vector<TemplateField> unitFieldsOf(const P& p) {
  return {{"DisplayName", p.DisplayName}, {"User", p.User},       {"BinaryPath", p.BinaryPath},
          {"ConfigPath", p.ConfigPath},   {"DataDir", p.DataDir}, {"ServiceName", p.ServiceName}};
}

std::vector<TemplateField> fieldsOf(const serviceUnitParams& p) { return unitFieldsOf(p); }

std::vector<TemplateField> fieldsOf(const scannerServiceUnitParams& p) {
  auto f = unitFieldsOf(p);
  f.push_back({"HoldServiceName", p.HoldServiceName});
  return f;
}

std::vector<TemplateField> fieldsOf(const labelerServiceUnitParams& p) {
  auto f = unitFieldsOf(p);
  f.push_back({"AppviewServiceName", p.AppviewServiceName});
  return f;
}

std::vector<TemplateField> fieldsOf(const cloudInitParams& p) {
  return {
      {"BinaryName", p.BinaryName}, {"ServiceUnit", p.ServiceUnit}, {"ConfigYAML", p.ConfigYAML},
      {"ConfigPath", p.ConfigPath}, {"ServiceName", p.ServiceName}, {"DataDir", p.DataDir},
      {"InstallDir", p.InstallDir}, {"SystemUser", p.SystemUser},   {"ConfigDir", p.ConfigDir},
      {"LogFile", p.LogFile},       {"DisplayName", p.DisplayName}};
}

// Parses tmpl under name and executes it with the fields of a record; the
// two steps fail with their own prefixes ("parse <what> template: %w",
// "render <what> template: %w").
Result<std::string> render(std::string_view what, std::string_view name, std::string_view tmpl,
                           std::string_view recordType, const std::vector<TemplateField>& fields) {
  auto parsed = parseTemplate(name, tmpl);
  if (!parsed) return failWrap(parsed.error(), "parse {} template: {}", what);
  auto out = executeTemplate(*parsed, recordType, fields);
  if (!out) return failWrap(out.error(), "render {} template: {}", what);
  return out;
}

std::string binPath(const Naming& n, const std::string& service) {
  return n.InstallDir() + "/bin/" + service;
}

template <typename P>
P unitParams(const Naming& n, const std::string& service, const std::string& configPath) {
  P p;
  p.DisplayName = n.DisplayName();
  p.User = n.SystemUser();
  p.BinaryPath = binPath(n, service);
  p.ConfigPath = configPath;
  p.DataDir = n.BasePath();
  p.ServiceName = service;
  return p;
}

cloudInitParams mainScriptParams(const Naming& n, const std::string& service,
                                 const std::string& configPath, std::string unit,
                                 std::string config) {
  cloudInitParams p;
  p.BinaryName = service;
  p.ServiceUnit = std::move(unit);
  p.ConfigYAML = std::move(config);
  p.ConfigPath = configPath;
  p.ServiceName = service;
  p.DataDir = n.BasePath();
  p.InstallDir = n.InstallDir();
  p.SystemUser = n.SystemUser();
  p.ConfigDir = n.ConfigDir();
  p.LogFile = n.LogFile();
  p.DisplayName = n.DisplayName();
  return p;
}

// The part of a phase (labeler or scanner) that follows its directory step:
// its configuration (always rewritten, root-owned and readable by the service
// group only, since it may hold secrets) and its unit.
struct PhaseText {
  std::string Title;        // "Labeler", "Scanner"
  std::string DirCommands;  // the lines of the data-directory step
  std::string ConfigPath;
  std::string Config;
  std::string ServiceName;
  std::string Unit;
  std::string SystemUser;
};

std::string phaseScript(const PhaseText& t) {
  std::string s;
  s += "\n# === " + t.Title + " Setup ===\n\n";
  s += "# " + t.Title + " data dirs\n";
  s += t.DirCommands;
  s += "\n# " + t.Title + " config\n";
  s += "cat > " + t.ConfigPath + " << 'CFGEOF'\n";
  s += t.Config + "\n";
  s += "CFGEOF\n";
  s += "chmod 0640 " + t.ConfigPath + "\n";
  s += "chown root:" + t.SystemUser + " " + t.ConfigPath + "\n";
  s += "\n# " + t.Title + " systemd service\n";
  s += "cat > /etc/systemd/system/" + t.ServiceName + ".service << 'SVCEOF'\n";
  s += t.Unit + "\n";
  s += "SVCEOF\n";
  s += "systemctl daemon-reload\n";
  s += "systemctl enable " + t.ServiceName + "\n";
  s += "\necho \"=== " + t.Title + " setup complete ===\"\n";
  return s;
}

}  // namespace

serviceUnitParams makeAppviewUnitParams(const Naming& n) {
  return unitParams<serviceUnitParams>(n, n.Appview(), n.AppviewConfigPath());
}

serviceUnitParams makeHoldUnitParams(const Naming& n) {
  return unitParams<serviceUnitParams>(n, n.Hold(), n.HoldConfigPath());
}

scannerServiceUnitParams makeScannerUnitParams(const Naming& n) {
  auto p = unitParams<scannerServiceUnitParams>(n, n.Scanner(), n.ScannerConfigPath());
  p.HoldServiceName = n.Hold();
  return p;
}

labelerServiceUnitParams makeLabelerUnitParams(const Naming& n) {
  auto p = unitParams<labelerServiceUnitParams>(n, n.Labeler(), n.LabelerConfigPath());
  p.AppviewServiceName = n.Appview();
  return p;
}

Result<std::string> renderConfig(std::string_view tmplStr, const ConfigValues& vals) {
  return render("config", "config", tmplStr, "ConfigValues", fieldsOf(vals));
}

Result<std::string> renderServiceUnit(std::string_view tmplStr, const serviceUnitParams& p) {
  return render("service", "service", tmplStr, "serviceUnitParams", fieldsOf(p));
}

Result<std::string> renderScannerServiceUnit(const scannerServiceUnitParams& p) {
  return render("scanner service", "scanner-service", scannerServiceTmpl,
                "scannerServiceUnitParams", fieldsOf(p));
}

Result<std::string> renderLabelerServiceUnit(const labelerServiceUnitParams& p) {
  return render("labeler service", "labeler-service", labelerServiceTmpl,
                "labelerServiceUnitParams", fieldsOf(p));
}

Result<std::string> generateCloudInit(const cloudInitParams& p) {
  auto parsed = parseTemplate("cloudinit", cloudInitTmpl);
  if (!parsed) return failWrap(parsed.error(), "parse cloudinit template: {}");
  if (auto st = checkHeredocBody(p.ConfigYAML, kConfigDelimiter); !st) {
    return failWrap(st.error(), "render cloudinit template: config {}: {}", p.ConfigPath);
  }
  if (auto st = checkHeredocBody(p.ServiceUnit, kUnitDelimiter); !st) {
    return failWrap(st.error(), "render cloudinit template: service unit {}: {}", p.ServiceName);
  }
  auto out = executeTemplate(*parsed, "cloudInitParams", fieldsOf(p));
  if (!out) return failWrap(out.error(), "render cloudinit template: {}");
  return out;
}

Result<std::string> generateAppviewCloudInit(const InfraConfig& cfg, const ConfigValues& vals,
                                             bool withLabeler) {
  Naming n = cfg.Naming();
  auto config = renderConfig(appviewConfigTmpl, vals);
  if (!config) return failWrap(config.error(), "appview config: {}");
  auto unit = renderServiceUnit(appviewServiceTmpl, makeAppviewUnitParams(n));
  if (!unit) return failWrap(unit.error(), "appview service unit: {}");
  UC_TRY_ASSIGN(std::string script,
                generateCloudInit(mainScriptParams(n, n.Appview(), n.AppviewConfigPath(),
                                                   std::move(*unit), std::move(*config))));
  if (!withLabeler) return script;

  auto lconfig = renderConfig(labelerConfigTmpl, vals);
  if (!lconfig) return failWrap(lconfig.error(), "labeler config: {}");
  if (auto st = checkHeredocBody(*lconfig, kConfigDelimiter); !st) {
    return failWrap(st.error(), "labeler config: {}");
  }
  auto lunit = renderLabelerServiceUnit(makeLabelerUnitParams(n));
  if (!lunit) return failWrap(lunit.error(), "labeler service unit: {}");
  if (auto st = checkHeredocBody(*lunit, kUnitDelimiter); !st) {
    return failWrap(st.error(), "labeler service unit: {}");
  }
  PhaseText t;
  t.Title = "Labeler";
  t.DirCommands = "mkdir -p " + n.LabelerDataDir() + "\n" + "chown -R " + n.SystemUser() + ":" +
                  n.SystemUser() + " " + n.LabelerDataDir() + "\n";
  t.ConfigPath = n.LabelerConfigPath();
  t.Config = std::move(*lconfig);
  t.ServiceName = n.Labeler();
  t.Unit = std::move(*lunit);
  t.SystemUser = n.SystemUser();
  return script + phaseScript(t);
}

Result<std::string> generateHoldCloudInit(const InfraConfig& cfg, const ConfigValues& vals,
                                          bool withScanner) {
  Naming n = cfg.Naming();
  auto config = renderConfig(holdConfigTmpl, vals);
  if (!config) return failWrap(config.error(), "hold config: {}");
  auto unit = renderServiceUnit(holdServiceTmpl, makeHoldUnitParams(n));
  if (!unit) return failWrap(unit.error(), "hold service unit: {}");
  UC_TRY_ASSIGN(std::string script,
                generateCloudInit(mainScriptParams(n, n.Hold(), n.HoldConfigPath(),
                                                   std::move(*unit), std::move(*config))));
  if (!withScanner) return script;

  auto sconfig = renderConfig(scannerConfigTmpl, vals);
  if (!sconfig) return failWrap(sconfig.error(), "scanner config: {}");
  if (auto st = checkHeredocBody(*sconfig, kConfigDelimiter); !st) {
    return failWrap(st.error(), "scanner config: {}");
  }
  auto sunit = renderScannerServiceUnit(makeScannerUnitParams(n));
  if (!sunit) return failWrap(sunit.error(), "scanner service unit: {}");
  if (auto st = checkHeredocBody(*sunit, kUnitDelimiter); !st) {
    return failWrap(st.error(), "scanner service unit: {}");
  }
  std::string dir = n.ScannerDataDir();
  PhaseText t;
  t.Title = "Scanner";
  t.DirCommands = "mkdir -p " + dir + "/vulndb " + dir + "/tmp\n" + "chown -R " + n.SystemUser() +
                  ":" + n.SystemUser() + " " + dir + "\n";
  t.ConfigPath = n.ScannerConfigPath();
  t.Config = std::move(*sconfig);
  t.ServiceName = n.Scanner();
  t.Unit = std::move(*sunit);
  t.SystemUser = n.SystemUser();
  return script + phaseScript(t);
}

Result<std::string> generateScannerSecret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return fail(Error(std::string("read secure random bytes: ") + buf));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace upcloud
