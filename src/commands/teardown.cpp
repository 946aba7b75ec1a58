#include "commands/commands.h"

namespace upcloud {

// Placeholder until the command is built.
Status cmdTeardown(const std::string&) { return fail("the teardown command is not available yet"); }

}  // namespace upcloud
