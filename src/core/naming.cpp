/*
 * Builds a deployment's display name and its hold domain from plain strings; an empty client name
 * gives an empty display name.
 */
#include "core/naming.h"

#include <cctype>

namespace upcloud {

std::string Naming::DisplayName() const {
  std::string out = ClientName;
  if (!out.empty()) {
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  }
  return out;
}

std::string holdDomainFor(const std::string& zone, const std::string& baseDomain) {
  return zone + ".cove." + baseDomain;
}

}  // namespace upcloud
