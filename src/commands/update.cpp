#include "commands/commands.h"

namespace upcloud {

// Placeholder until the command is built.
Status cmdUpdate(const std::string&, Scanner, Labeler) {
  return fail("the update command is not available yet");
}

}  // namespace upcloud
