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
  if (auto st = scpFile(out, localBinary(root, spec), ip, spec.binaryPath(n), stream); !st) {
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
