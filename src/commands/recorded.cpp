/*
 * Turns the UUIDs held in the state into text for the operator, either as a reported step or
 * appended to an error. One table feeds both the yes/no check and the lists, so a resource counts
 * as recorded once its UUID is not empty.
 */
#include "commands/recorded.h"

#include <utility>
#include <vector>

namespace upcloud {

namespace {

constexpr const char* kContinue = "Run `upcloud provision` again to continue.";

// The pointers refer into s, so the result must not outlive it; the order here is the order
// printed.
std::vector<std::pair<const char*, const std::string*>> resources(const InfraState& s) {
  return {{"object storage", &s.ObjectStorage.UUID},
          {"network", &s.Network.UUID},
          {"appview", &s.Appview.UUID},
          {"hold", &s.Hold.UUID},
          {"load balancer", &s.LB.UUID}};
}

}  // namespace

bool recordsAnyResource(const InfraState& state) {
  for (const auto& [kind, uuid] : resources(state)) {
    if (!uuid->empty()) return true;
  }
  return false;
}

namespace {

std::string recordedList(const InfraState& state) {
  std::string list;
  for (const auto& [kind, uuid] : resources(state)) {
    if (uuid->empty()) continue;
    // A network n1 and a hold h1 alone give "network n1, hold h1".
    list += (list.empty() ? "" : ", ") + std::string(kind) + " " + *uuid;
  }
  return list;
}

}  // namespace

void reportRecorded(ui::Reporter& out, const InfraState& state) {
  const std::string list = recordedList(state);
  out.step("Recorded in state.json: {}", list.empty() ? "nothing" : list);
}

std::string recordedResourcesLine(const InfraState& state) {
  const std::string list = recordedList(state);
  if (list.empty()) return std::string("Nothing is recorded in state.json yet. ") + kContinue;
  return "Recorded in state.json: " + list + ". " + kContinue;
}

Error withRecordedResources(const Error& cause, const InfraState& state) {
  Error e(cause.message() + "\n\n" + recordedResourcesLine(state), cause.kind());
  // The new error keeps the cause's kind, status and code; its message gains the list.
  e.withStatus(cause.status()).withCode(cause.code());
  e.withCause(cause);
  return e;
}

}  // namespace upcloud
