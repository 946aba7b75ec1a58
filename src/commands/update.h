// The pieces of the update command that stand on their own.
#pragma once

#include <string>

#include "core/naming.h"
#include "core/state.h"

namespace upcloud {

// The configuration values an update renders with, from the state alone: the
// S3 secret key stays empty (only provision knows it) and the base domain
// comes from the built-in appview template (empty when it cannot be read).
ConfigValues configValsFromState(const InfraState& state);

// The verdict lines for one target from the output of its restart script:
// healthy, failed (with the journal hint) or inconclusive for the main
// service, then the scanner's when scannerService is not empty. Only whole
// marker lines count, so the scanner's markers never decide for the main
// service.
std::string healthReport(const std::string& name, const std::string& ip,
                         const std::string& serviceName, const std::string& scannerService,
                         const std::string& output);

}  // namespace upcloud
