// The deployments a missing or empty state file may have lost: what the
// account holds labelled with the client name, for the commands to mention
// before they would do anything else.
#pragma once

#include <string>

#include "cloud/api.h"
#include "cloud/context.h"
#include "core/error.h"

namespace upcloud {

// The lines listing the deployments of clientName that svc can see, by id
// ("  deployment <id>: ..."), or empty when there are none or the API
// cannot tell.
std::string labelledDeployments(const cloud::Context& ctx, cloud::Service& svc,
                                const std::string& clientName);

// missing (the error of a state file that is not there) with the listing
// and how to recover, when the account holds labelled deployments of the
// client name of the built-in templates; missing itself otherwise (also
// when no API client can be made from token). Kind and cause stay those of
// missing.
Error withLabelledDeployments(const std::string& token, const Error& missing);

}  // namespace upcloud
