#include "commands/recorded.h"

#include <string>
#include <utility>
#include <vector>

namespace upcloud {

namespace {

std::vector<std::pair<const char*, const std::string*>> resources(const InfraState& s) {
  return {{"object storage", &s.ObjectStorage.UUID},
          {"network", &s.Network.UUID},
          {"appview server", &s.Appview.UUID},
          {"hold server", &s.Hold.UUID},
          {"load balancer", &s.LB.UUID}};
}

}  // namespace

bool recordsAnything(const InfraState& state) {
  for (const auto& [what, uuid] : resources(state)) {
    if (!uuid->empty()) return true;
  }
  return false;
}

void reportRecorded(ui::Reporter& out, const InfraState& state) {
  std::string list;
  for (const auto& [what, uuid] : resources(state)) {
    if (uuid->empty()) continue;
    list += (list.empty() ? "" : ", ") + std::string(what) + " " + *uuid;
  }
  out.step("Recorded in state.json: {}", list.empty() ? "nothing" : list);
}

}  // namespace upcloud
