#include "commands/commands.h"

namespace upcloud {

// Placeholder until the command is built.
Status cmdProvision(const std::string&, const std::string&, const std::string&, const std::string&,
                    const std::string&, Scanner, Labeler) {
  return fail("the provision command is not available yet");
}

}  // namespace upcloud
