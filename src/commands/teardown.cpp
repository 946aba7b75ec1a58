#include <fmt/format.h>

#include <chrono>

#include "cloud/api.h"
#include "cloud/context.h"
#include "commands/commands.h"
#include "core/state.h"
#include "core/strings.h"
#include "ui/prompt.h"

namespace upcloud {

namespace {

constexpr auto kTeardownDeadline = std::chrono::minutes(10);

// A resource the API no longer knows counts as deleted.
bool deletedOrGone(const Status& st) {
  if (st) return true;
  const Error* api = st.error().find(ErrorKind::Api);
  return api != nullptr && api->status() == 404;
}

}  // namespace

Status cmdTeardown(const std::string& token) {
  UC_TRY_ASSIGN(InfraState state, loadState());

  fmt::print("This will DESTROY all {} infrastructure:\n", state.Naming().DisplayName());
  fmt::print("  Zone:     {}\n", state.Zone);
  fmt::print("  Appview:  {} ({})\n", state.Appview.UUID, state.Appview.PublicIP);
  fmt::print("  Hold:     {} ({})\n", state.Hold.UUID, state.Hold.PublicIP);
  fmt::print("  Network:  {}\n", state.Network.UUID);
  fmt::print("  LB:       {}\n", state.LB.UUID);
  fmt::print("\nType 'yes' to confirm: ");
  std::fflush(stdout);
  auto answer = ui::readLine();
  if (!answer || trimSpace(*answer) != "yes") {
    fmt::print("Aborted.\n");
    return {};
  }

  UC_TRY_ASSIGN(cloud::Service svc, cloud::newService(token));
  const auto ctx = cloud::Context::withTimeout(kTeardownDeadline);

  int left = 0;
  // Every deletion is recorded at once, so an interrupted teardown never
  // forgets what still exists nor remembers what is gone.
  auto record = [&](bool deleted, auto clear) {
    if (!deleted) {
      ++left;
      return;
    }
    clear();
    if (auto st = saveState(state); !st) {
      fmt::print("  Warning: {}\n", st.error().message());
    }
  };

  if (!state.LB.UUID.empty()) {
    fmt::print("Deleting load balancer {}...\n", state.LB.UUID);
    auto st = svc.deleteLoadBalancer(ctx, state.LB.UUID);
    if (!deletedOrGone(st)) fmt::print("  Warning: {}\n", st.error().message());
    record(deletedOrGone(st), [&] { state.LB = {}; });
  }

  struct Server {
    const char* role;
    ServerState& ss;
  };
  for (Server server : {Server{"appview", state.Appview}, Server{"hold", state.Hold}}) {
    if (server.ss.UUID.empty()) continue;
    const std::string uuid = server.ss.UUID;
    fmt::print("Stopping server {} ({})...\n", server.role, uuid);
    std::fflush(stdout);
    auto stopped = svc.stopServer(ctx, uuid);
    if (!stopped) {
      fmt::print("  Warning (stop): {}\n", stopped.error().message());
    } else {
      // Whatever the wait ends with, the delete request follows.
      (void)svc.waitForServerState(ctx, uuid, "stopped");
    }
    fmt::print("Deleting server {}...\n", server.role);
    auto st = svc.deleteServerAndStorages(ctx, uuid);
    if (!deletedOrGone(st)) fmt::print("  Warning (delete): {}\n", st.error().message());
    record(deletedOrGone(st), [&] { server.ss = {}; });
  }

  if (!state.Network.UUID.empty()) {
    fmt::print("Deleting network {}...\n", state.Network.UUID);
    auto st = svc.deleteNetwork(ctx, state.Network.UUID);
    if (!deletedOrGone(st)) fmt::print("  Warning: {}\n", st.error().message());
    record(deletedOrGone(st), [&] { state.Network = {}; });
  }

  if (left > 0) {
    // The file keeps only what could not be deleted; the object storage is
    // not touched by teardown and is forgotten as on a complete run.
    state.ObjectStorage = {};
    UC_TRY(saveState(state).map_error([](Error e) { return wrap(e, "save state: {}"); }));
    return fail(
        fmt::format("teardown incomplete: {} resource(s) could not be deleted and are "
                    "still recorded in state.json",
                    left));
  }
  UC_TRY(deleteState());
  fmt::print("\nTeardown complete. All infrastructure destroyed.\n");
  return {};
}

}  // namespace upcloud
