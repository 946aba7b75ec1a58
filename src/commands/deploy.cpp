#include "commands/deploy.h"

#include "core/fsutil.h"
#include "core/strings.h"
#include "gobuild/build.h"
#include "proc/process.h"
#include "remote/ssh.h"
#include "remote/steptrace.h"
#include "remote/sync.h"
#include "render/render.h"

namespace upcloud {

namespace {

// scpFile with scp's output collected instead of written to the terminal,
// and shown on out when it is done: the same line first, the same removal
// of the old file, the same client, the same failure.
Status scpFileCollected(ui::Reporter& out, const std::string& localPath, const std::string& ip,
                        const std::string& remotePath) {
  out.detail("  uploading {} \u2192 {}:{}", baseName(localPath), ip, remotePath);
  (void)runSSH(ip, "rm -f -- " + shellQuote(remotePath), Stream::Off);

  proc::Launch launch;
  launch.program = "scp";
  launch.args = scpArgs(localPath, ip, remotePath);
  launch.env = proc::childEnvironment();
  launch.input = proc::Input::Null;
  launch.output = proc::Output::Combined;
  // As scpFile: no limit, in the tool's process group, so an interrupt at
  // the terminal reaches it too.
  launch.ownProcessGroup = false;
  UC_TRY_ASSIGN(proc::Outcome o,
                runRemoteStep(launch, ip, "upload " + baseName(localPath) + " to " + remotePath));
  if (!o.output.empty()) out.text(o.output);
  if (o.timedOut) return fail(launch.program + " timed out", ErrorKind::Timeout);
  if (!o.success()) return fail(o.exitError());
  return {};
}

}  // namespace

std::string localBinary(const std::string& root, const ServiceSpec& spec) {
  return joinPath(joinPath(root, "bin"), spec.BuildOutput);
}

Status buildService(ui::Reporter& out, const std::string& root, const ServiceSpec& spec) {
  if (auto st = buildLocal(out, joinPath(root, spec.BuildDir), localBinary(root, spec),
                           spec.BuildPackage);
      !st) {
    return failWrap(st.error(), "build {}: {}", spec.Name);
  }
  return {};
}

Status uploadService(ui::Reporter& out, const std::string& root, const ServiceSpec& spec,
                     const Naming& n, const std::string& ip, Stream stream) {
  const std::string local = localBinary(root, spec);
  if (auto st = stream == Stream::On ? scpFile(out, local, ip, spec.binaryPath(n))
                                     : scpFileCollected(out, local, ip, spec.binaryPath(n));
      !st) {
    return failWrap(st.error(), "upload {}: {}", spec.Name);
  }
  return {};
}

std::vector<DerivedValue> derivedValues(const ServiceSpec& spec, const ConfigValues& vals) {
  std::vector<DerivedValue> out;
  for (const DerivedKey& k : spec.Derived) {
    DerivedValue d;
    for (const char* step : k.Path) {
      if (step != nullptr) d.Path.emplace_back(step);
    }
    d.Value = vals.*k.Field;
    out.push_back(std::move(d));
  }
  return out;
}

Status syncServiceConfig(ui::Reporter& out, const ServiceSpec& spec, const Naming& n,
                         const ConfigValues& vals, const std::string& ip) {
  auto rendered = renderConfig(*spec.ConfigTmpl, vals);
  if (!rendered) return failWrap(rendered.error(), "render {} config: {}", spec.Name);
  if (auto st = syncConfigFile(out, spec.Name, ip, spec.configPath(n), *rendered,
                               derivedValues(spec, vals));
      !st) {
    return failWrap(st.error(), "{} config sync: {}", spec.Name);
  }
  return {};
}

Result<bool> syncServiceUnitOf(ui::Reporter& out, const ServiceSpec& spec, const Naming& n,
                               const std::string& ip) {
  auto unit = renderUnit(spec, n);
  if (!unit) return failWrap(unit.error(), "render {} service unit: {}", spec.Name);
  auto changed = syncServiceUnit(out, spec.Name, ip, spec.serviceName(n), *unit);
  if (!changed) return failWrap(changed.error(), "{} service unit sync: {}", spec.Name);
  return changed;
}

}  // namespace upcloud
