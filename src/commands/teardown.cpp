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

// Records the outcome of one deletion: a deleted resource is cleared from the
// state, which is saved at once; one that is left is counted.
template <typename Clear>
void record(Run& r, bool deleted, Clear clear) {
  if (!deleted) {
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

Status loadBalancer(Run& r) {
  if (r.State.LB.UUID.empty()) return {};
  r.Out.step("Deleting load balancer {}...", r.State.LB.UUID);
  auto st = r.api().deleteLoadBalancer(r.Deadline, r.State.LB.UUID);
  if (!deletedOrGone(st)) r.Out.warning("  Warning: {}", st.error().message());
  record(r, deletedOrGone(st), [&] { r.State.LB = {}; });
  return {};
}

Status servers(Run& r) {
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
    auto st = r.api().deleteServerAndStorages(r.Deadline, uuid);
    if (!deletedOrGone(st)) r.Out.warning("  Warning (delete): {}", st.error().message());
    record(r, deletedOrGone(st), [&] { server = {}; });
  }
  return {};
}

Status network(Run& r) {
  if (r.State.Network.UUID.empty()) return {};
  r.Out.step("Deleting network {}...", r.State.Network.UUID);
  auto st = r.api().deleteNetwork(r.Deadline, r.State.Network.UUID);
  if (!deletedOrGone(st)) r.Out.warning("  Warning: {}", st.error().message());
  record(r, deletedOrGone(st), [&] { r.State.Network = {}; });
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
                    "still recorded in state.json",
                    r.Left));
  }
  UC_TRY(deleteState());
  r.Out.blank();
  r.Out.step("Teardown complete. All infrastructure destroyed.");
  return {};
}

constexpr Step<Run> kSteps[] = {
    {"load", load},          {"confirm", confirm},
    {"API client", connect}, {"load balancer", loadBalancer},
    {"servers", servers},    {"network", network},
    {"finish", finish},
};

}  // namespace teardown

}  // namespace

Status cmdTeardown(const TeardownOptions& options, ui::Reporter& out) {
  teardown::Run run(options, out);
  return runSteps<teardown::Run>(run, teardown::kSteps);
}

}  // namespace upcloud
