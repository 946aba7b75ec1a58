#include "commands/commands.h"

namespace upcloud {

// Placeholder until the command is built.
Status cmdSSH(const std::string&) { return fail("the ssh command is not available yet"); }

}  // namespace upcloud
