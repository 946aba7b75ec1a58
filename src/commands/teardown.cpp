// The teardown command as named steps: the confirmation, then every resource
// the state records, load balancer first and network last (the network
// cannot go while anything is attached to it). Every deletion is recorded at
// once, so an interrupted teardown never forgets what still exists nor
// remembers what is gone.
#include <chrono>

#include "commands/commands.h"
#include "commands/run.h"
#include "core/strings.h"
#include "render/catalogue.h"
#include "ui/prompt.h"

namespace upcloud {

namespace {

namespace teardown {

constexpr auto kTeardownDeadline = std::chrono::minutes(10);

struct Run : RunContext {
  Run(const TeardownOptions& options, ui::Reporter& out) : RunContext(out), Options(options) {}
  TeardownOptions Options;
  // Resources that could not be deleted and stay recorded.
  int Left = 0;
};

// A resource the API no longer knows counts as deleted.
bool deletedOrGone(const Status& st) {
  if (st) return true;
  const Error* api = st.error().find(ErrorKind::Api);
  return api != nullptr && api->status() == 404;
}

// Records the outcome of one deletion: a resource that is left is shown
// ("  Warning<label>: <cause>") and counted; a deleted one is cleared from the
// state, which is saved at once.
template <typename Clear>
void record(Run& r, const Status& deleted, const char* label, Clear clear) {
  if (!deletedOrGone(deleted)) {
    r.Out.warning("  Warning{}: {}", label, deleted.error().message());
    ++r.Left;
    return;
  }
  clear();
  if (auto st = saveState(r.State); !st) r.Out.warning("  Warning: {}", st.error().message());
}

Status load(Run& r) {
  UC_TRY_ASSIGN(r.State, loadState());
  r.Names = r.State.Naming();
  return {};
}

Status confirm(Run& r) {
  const InfraState& s = r.State;
  r.Out.step("This will DESTROY all {} infrastructure:", r.Names.DisplayName());
  r.Out.detail("  Zone:     {}", s.Zone);
  r.Out.detail("  Appview:  {} ({})", s.Appview.UUID, s.Appview.PublicIP);
  r.Out.detail("  Hold:     {} ({})", s.Hold.UUID, s.Hold.PublicIP);
  r.Out.detail("  Network:  {}", s.Network.UUID);
  r.Out.detail("  LB:       {}", s.LB.UUID);
  r.Out.blank();
  r.Out.prompt("Type 'yes' to confirm: ");
  auto answer = ui::readLine();
  if (!answer || trimSpace(*answer) != "yes") {
    r.Out.step("Aborted.");
    r.Done = true;
  }
  return {};
}

Status connect(Run& r) {
  UC_TRY_ASSIGN(cloud::Service api, cloud::newService(r.Options.Token));
  r.Api.emplace(std::move(api));
  r.Deadline = cloud::Context::withTimeout(kTeardownDeadline);
  return {};
}

Status deleteLoadBalancer(Run& r) {
  if (r.State.LB.UUID.empty()) return {};
  r.Out.step("Deleting load balancer {}...", r.State.LB.UUID);
  record(r, r.api().deleteLoadBalancer(r.Deadline, r.State.LB.UUID), "", [&] { r.State.LB = {}; });
  return {};
}

Status deleteServers(Run& r) {
  for (Host host : kHosts) {
    ServerState& server = serverOf(r.State, host);
    if (server.UUID.empty()) continue;
    const std::string uuid = server.UUID;
    auto stopping = r.Out.wait("Stopping server {} ({})...", hostName(host), uuid);
    auto stopped = r.api().stopServer(r.Deadline, uuid);
    if (!stopped) {
      r.Out.warning("  Warning (stop): {}", stopped.error().message());
    } else {
      // Whatever the wait ends with, the delete request follows.
      (void)r.api().waitForServerState(r.Deadline, uuid, "stopped");
    }
    stopping.done();
    r.Out.step("Deleting server {}...", hostName(host));
    record(r, r.api().deleteServerAndStorages(r.Deadline, uuid), " (delete)", [&] { server = {}; });
  }
  return {};
}

Status deleteNetwork(Run& r) {
  if (r.State.Network.UUID.empty()) return {};
  r.Out.step("Deleting network {}...", r.State.Network.UUID);
  record(r, r.api().deleteNetwork(r.Deadline, r.State.Network.UUID), "",
         [&] { r.State.Network = {}; });
  return {};
}

Status finish(Run& r) {
  if (r.Left > 0) {
    // The file keeps only what could not be deleted; the object storage is
    // not touched by teardown and is forgotten as on a complete run.
    r.State.ObjectStorage = {};
    if (auto st = saveState(r.State); !st) return failWrap(st.error(), "save state: {}");
    return fail(
        fmt::format("teardown incomplete: {} resource(s) could not be deleted and are "
                    "still recorded in state.json (run `upcloud teardown` again)",
                    r.Left));
  }
  UC_TRY(deleteState());
  r.Out.blank();
  r.Out.step("Teardown complete. All infrastructure destroyed.");
  return {};
}

// clang-format off
constexpr Step<Run> kSteps[] = {
    {"load",          load},
    {"confirm",       confirm},
    {"API client",    connect},
    {"load balancer", deleteLoadBalancer},
    {"servers",       deleteServers},
    {"network",       deleteNetwork},
    {"finish",        finish},
};
// clang-format on

}  // namespace teardown

}  // namespace

Status cmdTeardown(const TeardownOptions& options, ui::Reporter& out) {
  return runCommand<teardown::Run>(options, out, teardown::kSteps);
}

}  // namespace upcloud
