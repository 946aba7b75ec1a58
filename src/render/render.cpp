#include "render/render.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

#include "core/strings.h"
#include "render/fieldtemplate.h"
#include "render/heredoc.h"
#include "render/templates.h"

namespace upcloud {

namespace {

// The names here must match the references in the configuration templates. One that is missing
// from the list makes rendering fail instead of leaving a blank.
std::vector<TemplateField> fieldsOf(const ConfigValues& v) {
  return {{"S3Endpoint", v.S3Endpoint},   {"S3Region", v.S3Region},
          {"S3Bucket", v.S3Bucket},       {"S3AccessKey", v.S3AccessKey},
          {"S3SecretKey", v.S3SecretKey}, {"Zone", v.Zone},
          {"HoldDomain", v.HoldDomain},   {"HoldDid", v.HoldDid},
          {"BasePath", v.BasePath},       {"ScannerSecret", v.ScannerSecret}};
}

std::vector<TemplateField> fieldsOf(const serviceUnitParams& p) {
  return {{"DisplayName", p.DisplayName}, {"User", p.User},       {"BinaryPath", p.BinaryPath},
          {"ConfigPath", p.ConfigPath},   {"DataDir", p.DataDir}, {"ServiceName", p.ServiceName}};
}

// ServiceUnit and ConfigYAML are whole rendered files. They are inserted as values, so a "{{" in
// them is not taken for a reference.
std::vector<TemplateField> fieldsOf(const cloudInitParams& p) {
  return {
      {"BinaryName", p.BinaryName}, {"ServiceUnit", p.ServiceUnit}, {"ConfigYAML", p.ConfigYAML},
      {"ConfigPath", p.ConfigPath}, {"ServiceName", p.ServiceName}, {"DataDir", p.DataDir},
      {"InstallDir", p.InstallDir}, {"SystemUser", p.SystemUser},   {"ConfigDir", p.ConfigDir},
      {"LogFile", p.LogFile},       {"DisplayName", p.DisplayName}};
}

// Parses tmpl under name and executes it with the fields of a record; the
// two steps fail with their own prefixes ("parse <what> template: {}",
// "render <what> template: {}").
Result<std::string> render(std::string_view what, std::string_view name, std::string_view tmpl,
                           std::string_view recordType, const std::vector<TemplateField>& fields) {
  auto parsed = parseTemplate(name, tmpl);
  if (!parsed) return failWrap(parsed.error(), "parse {} template: {}", what);
  auto out = executeTemplate(*parsed, recordType, fields);
  if (!out) return failWrap(out.error(), "render {} template: {}", what);
  return out;
}

serviceUnitParams unitParams(const ServiceRow& row, const Naming& n) {
  serviceUnitParams p;
  p.DisplayName = n.DisplayName();
  p.User = n.SystemUser();
  p.BinaryPath = row.binaryPath(n);
  p.ConfigPath = row.configPath(n);
  // This is the base path for every row, companions included; the row's own DataDir is not
  // consulted.
  p.DataDir = n.BasePath();
  p.ServiceName = row.serviceName(n);
  return p;
}

// One service name fills both BinaryName and ServiceName, since the unit and its binary share it.
// The two texts are taken by value so that a caller can move them in.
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

// How a companion's phase treats a configuration file that is there
// already: a first boot writes it in any case; setting the service up on a
// server that runs already keeps the operator's file. That set-up also
// writes each file beside its place first ("<path>.new") and renames it
// into place once whole: a session cut short leaves no half-written
// configuration (which the next set-up would keep) and no half-written unit
// (whose presence says the service is set up).
enum class ConfigWrite { Always, IfAbsent };

// A companion's phase of the first-boot script: its data directories, its
// configuration (root-owned and readable by the service group only, since it
// may hold secrets) and its unit. Errors: "<name> config: {}", "<name>
// service unit: {}".
Result<std::string> phaseScript(const ServiceRow& row, const Naming& n, const ConfigValues& vals,
                                ConfigWrite mode = ConfigWrite::Always) {
  auto config = renderConfig(*row.ConfigTmpl, vals);
  if (!config) return failWrap(config.error(), "{} config: {}", row.Name);
  const bool keep = mode == ConfigWrite::IfAbsent;
  const std::string configPath = row.configPath(n);
  const std::string service = row.serviceName(n);
  const std::string unitPath = "/etc/systemd/system/" + service + ".service";
  // Where each file is written: its place, or beside it (see ConfigWrite).
  const std::string configAt = keep ? configPath + ".new" : configPath;
  const std::string unitAt = keep ? unitPath + ".new" : unitPath;
  auto writeConfig =
      privateHeredocWriteCommand(shellQuote(configAt), kConfigDelimiter, *config + "\n");
  if (!writeConfig) return failWrap(writeConfig.error(), "{} config: {}", row.Name);
  auto unit = renderUnit(row, n);
  if (!unit) return failWrap(unit.error(), "{} service unit: {}", row.Name);
  auto writeUnit = heredocWriteCommand(shellQuote(unitAt), kUnitDelimiter, *unit + "\n");
  if (!writeUnit) return failWrap(writeUnit.error(), "{} service unit: {}", row.Name);
  auto intoPlace = [](const std::string& from, const std::string& to) {
    return "mv -f " + shellQuote(from) + " " + shellQuote(to) + "\n";
  };

  const std::string title = row.Title;
  std::string s;
  s += "\n# === " + title + " Setup ===\n\n";
  s += "# " + title + " data dirs\n";
  s += dataDirCommands(row, n) + "\n";
  s += "\n# " + title + " config\n";
  if (keep) s += "if [ ! -f " + shellQuote(configPath) + " ]; then\n";
  s += *writeConfig + "\n";
  s += "chmod 0640 " + shellQuote(configAt) + "\n";
  s += "chown " + shellQuote("root:" + n.SystemUser()) + " " + shellQuote(configAt) + "\n";
  if (keep) {
    s += intoPlace(configAt, configPath);
    s += "else\n";
    s += "    echo " + shellQuote(std::string(kConfigKeptMarker) + " " + configPath) + "\n";
    s += "fi\n";
  }
  s += "\n# " + title + " systemd service\n";
  s += *writeUnit + "\n";
  if (keep) s += intoPlace(unitAt, unitPath);
  s += "systemctl daemon-reload\n";
  s += "systemctl enable " + shellQuote(service) + "\n";
  s += "\necho \"=== " + title + " setup complete ===\"\n";
  return s;
}

// The line of the first-boot script that makes the service user, filled for
// n: the one way the tool makes that user.
Result<std::string> serviceUserCommand(const Naming& n) {
  std::string_view rest = cloudInitTmpl;
  std::string_view line;
  // Walks the raw template line by line; a last line without a line break is handled by emptying
  // rest.
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view l = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The command must start in the first column, and the first such line is taken. A match is
    // never empty, so an empty line below means that none was found.
    if (l.starts_with("useradd ")) {
      line = l;
      break;
    }
  }
  if (line.empty()) {
    return fail("parse cloudinit template: no line that makes the service user",
                ErrorKind::Invalid);
  }
  // Only the names from n carry values here. A reference in that line to the service, its paths or
  // its texts would become empty text, not an error.
  cloudInitParams p = mainScriptParams(n, "", "", "", "");
  return render("cloudinit", "cloudinit", line, "cloudInitParams", fieldsOf(p));
}

}  // namespace

Result<std::string> renderConfig(std::string_view tmplStr, const ConfigValues& vals) {
  return render("config", "config", tmplStr, "ConfigValues", fieldsOf(vals));
}

Result<std::string> renderServiceUnit(std::string_view tmplStr, const serviceUnitParams& p) {
  return render("service", "service", tmplStr, "serviceUnitParams", fieldsOf(p));
}

Result<std::string> renderUnit(const ServiceRow& row, const Naming& n) {
  // The fields point into these two.
  const serviceUnitParams params = unitParams(row, n);
  // For a main service this is its own name, and it goes unused because UnitMainField is nullptr.
  // For the scanner it is the hold's name, passed as HoldServiceName.
  const std::string mainService = mainServiceOn(row.On).serviceName(n);
  std::vector<TemplateField> fields = fieldsOf(params);
  if (row.UnitMainField != nullptr) fields.push_back({row.UnitMainField, mainService});
  return render(row.UnitWhat, row.UnitTmplName, *row.UnitTmpl, row.UnitRecord, fields);
}

Result<std::string> generateCloudInit(const cloudInitParams& p) {
  auto parsed = parseTemplate("cloudinit", cloudInitTmpl);
  if (!parsed) return failWrap(parsed.error(), "parse cloudinit template: {}");
  // The template holds these here-documents itself, so the bodies are checked directly and not
  // through heredocWriteCommand. Only an exact match is refused: "CFGEOF" with a trailing blank
  // passes, and the shell would not end the document there either.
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

Result<std::string> generateServerCloudInit(Host host, const InfraConfig& cfg,
                                            const ConfigValues& vals,
                                            const std::vector<const ServiceRow*>& companions) {
  const Naming n = cfg.Naming();
  const ServiceRow& main = mainServiceOn(host);
  auto config = renderConfig(*main.ConfigTmpl, vals);
  if (!config) return failWrap(config.error(), "{} config: {}", main.Name);
  auto unit = renderUnit(main, n);
  if (!unit) return failWrap(unit.error(), "{} service unit: {}", main.Name);
  UC_TRY_ASSIGN(std::string script,
                generateCloudInit(mainScriptParams(n, main.serviceName(n), main.configPath(n),
                                                   std::move(*unit), std::move(*config))));
  // The list is taken as given: neither the companions' server nor their switches are checked
  // here. Each phase uses the default mode, which writes the configuration unconditionally.
  for (const ServiceRow* companion : companions) {
    UC_TRY_ASSIGN(std::string phase, phaseScript(*companion, n, vals));
    script += phase;
  }
  return script;
}

Result<std::string> generateCompanionSetup(const ServiceRow& row, const Naming& n,
                                           const ConfigValues& vals) {
  // The user line goes ahead of the phase, whose chown commands name that user.
  UC_TRY_ASSIGN(std::string user, serviceUserCommand(n));
  UC_TRY_ASSIGN(std::string phase, phaseScript(row, n, vals, ConfigWrite::IfAbsent));
  // The configuration may hold secrets: nothing this script makes is readable
  // by others, even before its chmod.
  return "set -euo pipefail\numask 027\n\n# Service user\n" + user + "\n" + phase;
}

Result<std::string> generateScannerSecret() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes returns 1 on success; any other result leaves the bytes unusable.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    // Code 0 means that OpenSSL queued no error, and the preset text is then reported.
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return fail(Error(std::string("read secure random bytes: ") + buf));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Two digits per byte, high half first, with leading zeros kept: 0x05 gives "05".
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace upcloud
