/*
 * Adds a recovery hint to the error of a missing state file, using the account's labelled
 * resources. Failures on the way are not reported: withLabelledDeployments falls back to the error
 * it was given, so the hint never hides the real cause.
 */
#include "commands/labelled.h"

#include <fmt/format.h>

#include <chrono>

#include "cloud/discovery.h"
#include "core/naming.h"
#include "settings/settings.h"

namespace upcloud {

namespace {

// The look at the account has a short deadline of its own.
constexpr auto kLookDeadline = std::chrono::seconds(30);

}  // namespace

std::string labelledDeployments(const cloud::Context& ctx, cloud::Service& svc,
                                const std::string& clientName) {
  auto found = cloud::findDeployments(ctx, svc, clientName);
  if (!found || found->empty()) return "";
  return cloud::describeDeployments(*found);
}

Error withLabelledDeployments(const std::string& token, const Error& missing) {
  auto api = cloud::newService(token);
  if (!api) return missing;
  std::string client(kDefaultClientName);
  // Settings that cannot be read, or that name no client, leave the default client name in place.
  if (auto settings = extractFromAppviewTemplate(); settings && !settings->ClientName.empty()) {
    client = settings->ClientName;
  }
  const std::string listing =
      labelledDeployments(cloud::Context::withTimeout(kLookDeadline), *api, client);
  if (listing.empty()) return missing;
  // "Run" follows the listing directly, so the listing has to bring its own final line break.
  Error e(fmt::format("{}\n\nThe account holds resources labelled with client name {}:\n{}Run "
                      "`upcloud provision --recover <id>` to rebuild the state file from them.",
                      missing.message(), client, listing),
          missing.kind());
  e.withCause(missing);
  return e;
}

}  // namespace upcloud
