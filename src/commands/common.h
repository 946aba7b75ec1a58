// Steps that more than one command takes.
#pragma once

#include <string>

#include "core/error.h"
#include "core/state.h"

namespace upcloud {

// Saves the state, or fails with "save state: %w". When the save follows the
// creation of a resource (created names it, with its UUID), that resource is
// named first: nothing else records it.
[[nodiscard]] Status saveOrStop(const InfraState& state, const std::string& created = "");

// Gives the state a scanner secret when it has none, printing "Generated
// scanner shared secret". Fails with "generate scanner secret: %w".
[[nodiscard]] Status ensureScannerSecret(InfraState& state);

}  // namespace upcloud
