// What the step tests of provision and update share: a deployment of two
// servers that exist (their addresses recorded) and binaries built under a
// temporary project root, for a run record whose remote is the double.
#pragma once

#include <sys/stat.h>

#include <string>

#include "commands/deploy.h"
#include "commands/remote_double.h"
#include "core/fsutil.h"
#include "support/tool.h"

namespace upcloud::test {

inline constexpr const char* kAppviewIP = "192.0.2.10";
inline constexpr const char* kHoldIP = "192.0.2.20";

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The record of deployment "acme" with both servers; deployed says whether
// they have their binaries already (a re-run) or not (just created).
inline InfraState twoServers(bool deployed) {
  InfraState s;
  s.ClientName = "acme";
  s.Zone = "de-fra1";
  s.Appview = {"uuid-a", kAppviewIP, "", deployed, "", {}};
  s.Hold = {"uuid-h", kHoldIP, "", deployed, "", {}};
  return s;
}

// A project root whose bin/ holds a small "build" of every service.
class BuiltBinaries {
 public:
  BuiltBinaries() {
    ::mkdir(dir_.file("bin").c_str(), 0755);
    for (const ServiceRow* row : kServiceCatalogue) {
      writeTextFile(localBinary(root(), *row), std::string("binary of ") + row->Name + "\n");
    }
  }
  const std::string& root() const { return dir_.path(); }
  std::string sha256Of(const ServiceRow& row) const {
    auto d = digestFile(localBinary(root(), row));
    return d ? d->Sha256 : "";
  }

 private:
  TempDir dir_{"steps"};
};

// The run record's servers as the tests set them up: the state and names
// of the deployment, the built binaries, and a fresh double in place of
// the remote.
template <typename Run>
RemoteDouble& prepare(Run& run, const InfraState& state, const BuiltBinaries& built) {
  run.State = state;
  run.Names = state.Naming();
  run.Root = built.root();
  return useRemoteDouble(run);
}

}  // namespace upcloud::test
