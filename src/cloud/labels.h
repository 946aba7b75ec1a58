// The labels that tie a resource to its deployment.
//
// Every resource the tool creates where the API takes labels carries two:
// the deployment's random id and its client name. A name alone cannot tell
// two deployments apart (two checkouts on one account easily share a client
// name); the id can. A resource of our name that lacks our id is someone
// else's, and nothing of it is adopted, changed or deleted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cloud/api.h"

namespace upcloud::cloud {

// The label keys (2 to 32 printable characters, not starting with "_").
inline constexpr std::string_view kDeploymentLabel = "registry-deployment";
inline constexpr std::string_view kClientLabel = "registry-client";

// Which deployment the run works for.
struct Owner {
  std::string DeploymentID;
  std::string ClientName;
};

// The two labels of the owner: deployment id, then client name.
std::vector<Label> deploymentLabels(const Owner& owner);

// The value of key among labels, or empty.
std::string labelValue(const std::vector<Label>& labels, std::string_view key);

// Whether labels hold the owner's deployment id.
bool carriesOwner(const std::vector<Label>& labels, const Owner& owner);

// labels with the owner's two set (replacing those keys' values) and every
// other label kept in its place: an update replaces the whole list.
std::vector<Label> withOwnerLabels(std::vector<Label> labels, const Owner& owner);

// The list filter of a label: "key=value".
std::string labelFilter(std::string_view key, const std::string& value);

// The error for a resource of our name that is not ours: "<kind> <name>
// (<uuid>) belongs to another deployment (id <id>); choose another client
// name or remove it", or, for one without an id, "... carries no deployment
// id, so it is not this deployment's; choose another client name or remove
// it".
Error notOurs(const std::string& kind, const std::string& name, const std::string& uuid,
              const std::vector<Label>& labels);

}  // namespace upcloud::cloud
