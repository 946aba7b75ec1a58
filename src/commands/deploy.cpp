/*
 * Carries one catalogue row through its deployment: build, upload, record, and the sync of its
 * configuration and unit. buildService writes the binary to the path localBinary gives and
 * uploadService reads it from there, so the build has to come first. The digest uploadService
 * returns is what recordDeployed then stores in the state. The row supplies the names, paths and
 * template, so no step here is written for a particular service.
 */
#include "commands/deploy.h"

#include "core/fsutil.h"
#include "core/strings.h"
#include "gobuild/build.h"
#include "proc/process.h"
#include "remote/ssh.h"
#include "remote/sync.h"
#include "render/render.h"

namespace upcloud {

std::string localBinary(const std::string& root, const ServiceRow& row) {
  // For root /work and build output hold this gives /work/bin/hold.
  return joinPath(joinPath(root, "bin"), row.BuildOutput);
}

Status buildService(ui::Reporter& out, const std::string& root, const ServiceRow& row) {
  if (auto st =
          buildLocal(out, joinPath(root, row.BuildDir), localBinary(root, row), row.BuildPackage);
      !st) {
    return failWrap(st.error(), "build {}: {}", row.Name);
  }
  return {};
}

Result<FileDigest> uploadService(Remote& remote, ui::Reporter& out, const std::string& root,
                                 const ServiceRow& row, const Naming& n, const std::string& ip,
                                 Stream stream) {
  auto up = remote.uploadFile(out, localBinary(root, row), ip, row.binaryPath(n), stream);
  if (!up) return failWrap(up.error(), "upload {}: {}", row.Name);
  return up->Digest;
}

void recordDeployed(InfraState& state, const ServiceRow& row, const Naming& n,
                    const FileDigest& digest) {
  // The key is the binary's path on the server, so a later deployment of the same service replaces
  // the old digest. Only the state in memory changes; the caller has to save it.
  serverOf(state, row.On).Deployed[row.binaryPath(n)] = digest.Sha256;
}

std::vector<DerivedValue> derivedValues(const ServiceRow& row, const ConfigValues& vals) {
  std::vector<DerivedValue> out;
  for (const DerivedKey& k : row.Derived) {
    DerivedValue d;
    for (const char* step : k.Path) {
      // Null entries of the key's path are left out: {"a", "b", nullptr} becomes the two steps a
      // and b.
      if (step != nullptr) d.Path.emplace_back(step);
    }
    d.Value = vals.*k.Field;
    out.push_back(std::move(d));
  }
  return out;
}

Status syncServiceConfig(Remote& remote, ui::Reporter& out, const ServiceRow& row, const Naming& n,
                         const ConfigValues& vals, const std::string& ip, const RemoteRead* read) {
  auto rendered = renderConfig(*row.ConfigTmpl, vals);
  if (!rendered) return failWrap(rendered.error(), "render {} config: {}", row.Name);
  const std::string path = row.configPath(n);
  // A read passed in has to come from this same server and path, as nothing here compares them.
  if (auto st = read != nullptr ? syncConfigFileFrom(remote, out, row.Name, ip, path, *rendered,
                                                     *read, derivedValues(row, vals))
                                : syncConfigFile(remote, out, row.Name, ip, path, *rendered,
                                                 derivedValues(row, vals));
      !st) {
    return failWrap(st.error(), "{} config sync: {}", row.Name);
  }
  return {};
}

Result<bool> syncServiceUnitOf(Remote& remote, ui::Reporter& out, const ServiceRow& row,
                               const Naming& n, const std::string& ip) {
  auto unit = renderUnit(row, n);
  if (!unit) return failWrap(unit.error(), "render {} service unit: {}", row.Name);
  auto changed = syncServiceUnit(remote, out, row.Name, ip, row.serviceName(n), *unit);
  // Tests for an error, not for the answer: a unit that needed no replacing is a successful Result
  // holding false.
  if (!changed) return failWrap(changed.error(), "{} service unit sync: {}", row.Name);
  return changed;
}

}  // namespace upcloud
