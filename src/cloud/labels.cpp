/*
 * Writes and reads the two labels that mark a resource as a deployment's, and words the refusal
 * when they name another one or none. deploymentLabels is the one place that builds the pair,
 * withOwnerLabels merges it into an existing list, and the checks go through labelValue, where a
 * missing label and an empty value look the same.
 */
#include "cloud/labels.h"

#include <fmt/format.h>

#include "core/state.h"
#include "core/strings.h"

namespace upcloud::cloud {

std::vector<Label> deploymentLabels(const Owner& owner) {
  return {Label{std::string(kDeploymentLabel), owner.DeploymentID},
          Label{std::string(kClientLabel), owner.ClientName}};
}

std::string labelValue(const std::vector<Label>& labels, std::string_view key) {
  for (const auto& l : labels) {
    if (l.Key == key) return l.Value;
  }
  return "";
}

bool carriesOwner(const std::vector<Label>& labels, const Owner& owner) {
  // Without the first test an owner with no id would match a resource that has no deployment
  // label, both sides being empty.
  return !owner.DeploymentID.empty() && labelValue(labels, kDeploymentLabel) == owner.DeploymentID;
}

std::vector<Label> withOwnerLabels(std::vector<Label> labels, const Owner& owner) {
  for (const Label& ours : deploymentLabels(owner)) {
    bool set = false;
    for (auto& l : labels) {
      // No break here: if a key occurs twice, both entries get our value.
      if (l.Key == ours.Key) {
        l.Value = ours.Value;
        set = true;
      }
    }
    if (!set) labels.push_back(ours);
  }
  return labels;
}

std::string labelFilter(std::string_view key, const std::string& value) {
  return fmt::format("{}={}", key, value);
}

Error notOurs(const std::string& kind, const std::string& name, const std::string& uuid,
              const std::vector<Label>& labels) {
  std::string other = labelValue(labels, kDeploymentLabel);
  // The value is the API's: shown quoted unless it is an id as we make them.
  if (!other.empty() && !isDeploymentID(other)) other = goQuote(other);
  if (other.empty()) {
    return Error(
        fmt::format("{} {} ({}) carries no deployment id, so it is not this "
                    "deployment's; choose another client name or remove it",
                    kind, name, uuid));
  }
  return Error(
      fmt::format("{} {} ({}) belongs to another deployment (id {}); choose another "
                  "client name or remove it",
                  kind, name, uuid, other));
}

}  // namespace upcloud::cloud
