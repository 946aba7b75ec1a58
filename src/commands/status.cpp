#include "commands/commands.h"

namespace upcloud {

// Placeholder until the command is built.
Status cmdStatus(const std::string&) { return fail("the status command is not available yet"); }

}  // namespace upcloud
