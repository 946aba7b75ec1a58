// What provision and update do to one service of the catalogue: build its
// binary, sync its configuration and unit on its server, upload the binary.
// Each fails with its own step ("build hold: ...").
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/naming.h"
#include "remote/derived.h"
#include "remote/scripts.h"
#include "remote/ssh.h"
#include "render/catalogue.h"
#include "ui/reporter.h"

namespace upcloud {

// Where the local build puts a service's binary: <root>/bin/<output>.
std::string localBinary(const std::string& root, const ServiceRow& row);

// Builds the binary from its package. Errors: "build <name>: {}".
[[nodiscard]] Status buildService(ui::Reporter& out, const std::string& root,
                                  const ServiceRow& row);

// Uploads the built binary to its place on the server at ip. With
// Stream::On, scp writes to the terminal as it goes; with Stream::Off (work
// that runs beside other work) what it writes is collected and shown on out
// once it is done, the same lines in the same place. The binary replaces
// the one there only once it arrived whole and matches the local build
// (uploadFile); returns the digest installed, for the server's record of
// deployed binaries (recordDeployed). Errors: "upload <name>: {}".
[[nodiscard]] Result<FileDigest> uploadService(Remote& remote, ui::Reporter& out,
                                               const std::string& root, const ServiceRow& row,
                                               const Naming& n, const std::string& ip,
                                               Stream stream = Stream::On);

// Records in the state that the server of row runs the binary of digest at
// row's binary path.
void recordDeployed(InfraState& state, const ServiceRow& row, const Naming& n,
                    const FileDigest& digest);

// The derived values of a service's configuration (its row's Derived keys)
// as vals has them.
std::vector<DerivedValue> derivedValues(const ServiceRow& row, const ConfigValues& vals);

// Renders the configuration and adds its new keys to the server's copy; the
// derived values that the server's copy holds empty are filled in. read:
// the server's copy as read already (otherwise it is read now).
// Errors: "render <name> config: {}", "<name> config sync: {}".
[[nodiscard]] Status syncServiceConfig(Remote& remote, ui::Reporter& out, const ServiceRow& row,
                                       const Naming& n, const ConfigValues& vals,
                                       const std::string& ip, const RemoteRead* read = nullptr);

// Renders the unit and replaces the server's when it differs; true when it
// was replaced. Errors: "render <name> service unit: {}", "<name> service
// unit sync: {}".
[[nodiscard]] Result<bool> syncServiceUnitOf(Remote& remote, ui::Reporter& out,
                                             const ServiceRow& row, const Naming& n,
                                             const std::string& ip);

}  // namespace upcloud
