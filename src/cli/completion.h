#pragma once

#include <string>

#include "core/error.h"

namespace upcloud::cli {

// The completion script for "bash", "zsh" or "fish": sub-commands, their
// flags, and the valid arguments of update and ssh.
[[nodiscard]] Result<std::string> completionScript(const std::string& shell);

}  // namespace upcloud::cli
