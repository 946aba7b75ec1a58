// The teardown command as named steps: what the deployment consists of (the
// state, and the certificate bundles the API lists under the names the tool
// gives them), the confirmation, then every resource, load balancer first
// and network last (the network cannot go while anything is attached to
// it). The object storage holds the registry's data: it stays, recorded,
// unless the operator asks for it to go too. Every deletion is recorded at
// once, so an interrupted teardown never forgets what still exists nor
// remembers what is gone.
#include <algorithm>
#include <chrono>
#include <optional>

#include "cloud/deletion.h"
#include "commands/commands.h"
#include "commands/preflight.h"
#include "commands/run.h"
#include "core/strings.h"
#include "remote/knownhosts.h"
#include "render/catalogue.h"
#include "settings/settings.h"
#include "ui/prompt.h"

namespace upcloud {

namespace {

namespace teardown {

// The bound of the credentials check before the confirmation.
constexpr auto kPreflightDeadline = std::chrono::seconds(60);
// The look at the account before the confirmation has a deadline of its own:
// the command's starts once the operator has confirmed.
constexpr auto kSurveyDeadline = std::chrono::seconds(30);

struct Run : RunContext {
  Run(const TeardownOptions& options, ui::Reporter& out) : RunContext(out), Options(options) {}
  TeardownOptions Options;
  // Resources that could not be deleted.
  int Left = 0;
  // Set by survey: the names the tool gives this deployment's certificate
  // bundles, the bundles of those names (when the listing worked) and, with
  // --delete-storage, what the object storage holds (when the API told).
  std::vector<std::string> BundleNames;
  std::optional<std::vector<cloud::CertificateBundle>> Bundles;
  std::optional<cloud::StorageUsage> Usage;
  // Set by deleteLoadBalancer: the API took the deletion (or no longer knew
  // the load balancer), so the wait for it to be gone follows.
  bool LBDeleting = false;
};

// A resource the API no longer knows counts as deleted.
bool deletedOrGone(const Status& st) { return st || cloud::isGone(st.error()); }

void saveOrWarn(Run& r) {
  if (auto st = saveState(r.State); !st) r.Out.warning("  Warning: {}", st.error().message());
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
  saveOrWarn(r);
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// The names of the deployment's certificate bundles: those of the domains
// provision gives certificates (the base domain, the registry domains, the
// hold's domain in the zone), and those of the TLS configurations the
// recorded load balancer still has (named like their bundles).
std::vector<std::string> bundleNames(Run& r, const cloud::Context& ctx) {
  std::vector<std::string> domains;
  if (auto settings = extractFromAppviewTemplate()) {
    domains.push_back(settings->BaseDomain);
    domains.insert(domains.end(), settings->RegistryDomains.begin(),
                   settings->RegistryDomains.end());
    if (!r.State.Zone.empty()) domains.push_back(holdDomainFor(r.State.Zone, settings->BaseDomain));
  }
  std::vector<std::string> names = cloud::certificateBundleNames(domains);
  if (!r.State.LB.UUID.empty()) {
    if (auto lb = r.api().getLoadBalancer(ctx, r.State.LB.UUID)) {
      for (const auto& fe : lb->Frontends) {
        for (const auto& tls : fe.TLSConfigs) {
          if (tls.Name.rfind("tls-", 0) != 0) continue;
          if (std::find(names.begin(), names.end(), tls.Name) == names.end())
            names.push_back(tls.Name);
        }
      }
    }
  }
  return names;
}

Result<std::vector<cloud::CertificateBundle>> listBundles(Run& r, const cloud::Context& ctx) {
  UC_TRY_ASSIGN(auto all, r.api().listCertificateBundles(ctx));
  return cloud::bundlesNamed(all, r.BundleNames);
}

Status load(Run& r) {
  UC_TRY_ASSIGN(r.State, loadState());
  r.Loaded = true;
  r.Names = r.State.Naming();
  return {};
}

// Before the operator is asked: the state directory (the state is saved
// after every deletion, then removed) and the credentials.
Status preflight(Run& r) {
  UC_TRY(preflight::checkStateDirectory(sourceDir()));
  UC_TRY_ASSIGN(cloud::Service api, cloud::newService(r.Options.Token));
  r.Api.emplace(std::move(api));
  UC_TRY(preflight::checkCredentials(cloud::Context::withTimeout(kPreflightDeadline), r.api()));
  return {};
}

// What the confirmation lists beyond the state: read-only requests with a
// short deadline of their own.
Status survey(Run& r) {
  auto ctx = cloud::Context::withTimeout(kSurveyDeadline);
  r.BundleNames = bundleNames(r, ctx);
  if (auto bundles = listBundles(r, ctx)) r.Bundles = std::move(*bundles);
  const std::string& storage = r.State.ObjectStorage.UUID;
  if (r.Options.DeleteStorage && !storage.empty()) {
    if (auto usage = cloud::objectStorageUsage(ctx, r.api(), storage)) r.Usage = std::move(*usage);
  }
  return {};
}

// "  Storage:  <uuid> (...)": kept, or what its deletion takes with it.
std::string storageLine(const Run& r) {
  const std::string& uuid = r.State.ObjectStorage.UUID;
  if (!r.Options.DeleteStorage) return fmt::format("  Storage:  {} (kept: registry data)", uuid);
  if (!r.Usage) return fmt::format("  Storage:  {}", uuid);
  const auto& buckets = r.Usage->Buckets;
  if (buckets.size() == 1) {
    return fmt::format("  Storage:  {} (bucket {}: {})", uuid, buckets[0].Name,
                       cloud::usageText(buckets[0].TotalObjects, buckets[0].TotalSizeBytes));
  }
  return fmt::format("  Storage:  {} ({} buckets: {})", uuid, buckets.size(),
                     cloud::usageText(r.Usage->objects(), r.Usage->bytes()));
}

Status confirm(Run& r) {
  const InfraState& s = r.State;
  r.Out.step("This will DESTROY all {} infrastructure:", r.Names.DisplayName());
  r.Out.detail("  Zone:     {}", s.Zone);
  r.Out.detail("  Appview:  {} ({})", s.Appview.UUID, s.Appview.PublicIP);
  r.Out.detail("  Hold:     {} ({})", s.Hold.UUID, s.Hold.PublicIP);
  r.Out.detail("  Network:  {}", s.Network.UUID);
  r.Out.detail("  LB:       {}", s.LB.UUID);
  if (r.Bundles && !r.Bundles->empty()) {
    std::vector<std::string> names;
    for (const auto& b : *r.Bundles) names.push_back(b.Name);
    r.Out.detail("  TLS certs: {} ({})", names.size(), joined(names, ", "));
  }
  if (!s.ObjectStorage.UUID.empty()) r.Out.detail(storageLine(r));
  r.Out.blank();
  if (r.Options.Yes) {
    r.Out.step("Confirmed with --yes.");
    return {};
  }
  r.Out.prompt("Type 'yes' to confirm: ");
  auto answer = ui::readLine();
  if (!answer || trimSpace(*answer) != "yes") {
    r.Out.step("Aborted.");
    r.Done = true;
  }
  return {};
}

Status connect(Run& r) {
  r.Deadline = cloud::Context::withTimeout(r.Options.Timeout);
  return {};
}

// The deletion request only: the load balancer stays recorded until the API
// no longer knows it (waitForLoadBalancer).
Status deleteLoadBalancer(Run& r) {
  if (r.State.LB.UUID.empty()) return {};
  r.Out.step("Deleting load balancer {}...", r.State.LB.UUID);
  auto deleted = r.api().deleteLoadBalancer(r.Deadline, r.State.LB.UUID);
  if (!deletedOrGone(deleted)) {
    r.Out.warning("  Warning: {}", deleted.error().message());
    ++r.Left;
    return {};
  }
  r.LBDeleting = true;
  return {};
}

// A deleted server's public address goes back to the cloud and comes again
// with another host key.
void forgetHostKeyOf(Run& r, const ServerState& server) {
  if (server.PublicIP.empty()) return;
  if (auto st = forgetHostKey(server.PublicIP); !st) {
    r.Out.warning("  Warning (known hosts): {}", st.error().message());
  }
}

// A server counts as deleted once the API no longer knows it.
Status confirmGoneServer(Run& r, const std::string& uuid) {
  return cloud::confirmGone(r.Deadline, "server " + uuid, [&]() -> Status {
    UC_TRY(r.api().getServerDetails(r.Deadline, uuid));
    return {};
  });
}

Status deleteServers(Run& r) {
  for (Host host : kHosts) {
    ServerState& server = serverOf(r.State, host);
    if (server.UUID.empty()) continue;
    // After an interrupt nothing further is deleted.
    UC_TRY(checkInterrupt());
    const std::string uuid = server.UUID;
    auto clear = [&] {
      forgetHostKeyOf(r, server);
      server = {};
    };
    auto details = r.api().getServerDetails(r.Deadline, uuid);
    const bool stopped = details && details->State == "stopped";
    const bool gone = !details && cloud::isGone(details.error());
    if (!stopped && !gone) {
      auto stopping = r.Out.wait("Stopping server {} ({})...", hostName(host), uuid);
      auto stop = r.api().stopServer(r.Deadline, uuid);
      if (!stop) {
        r.Out.warning("  Warning (stop): {}", stop.error().message());
      } else {
        // Whatever the wait ends with, the delete request follows.
        (void)r.api().waitForServerState(r.Deadline, uuid, "stopped");
      }
      stopping.done();
    }
    UC_TRY(checkInterrupt());
    r.Out.step("Deleting server {}...", hostName(host));
    if (gone) {
      record(r, {}, "", clear);
      continue;
    }
    Status deleted = r.api().deleteServerAndStorages(r.Deadline, uuid);
    if (deleted) deleted = confirmGoneServer(r, uuid);
    record(r, deleted, " (delete)", clear);
  }
  return {};
}

Status waitForLoadBalancer(Run& r) {
  if (!r.LBDeleting) return {};
  const std::string uuid = r.State.LB.UUID;
  const auto start = std::chrono::steady_clock::now();
  auto waiting = r.Out.wait("Waiting for load balancer {} to be gone...", uuid);
  auto gone = cloud::waitForLoadBalancerGone(r.Deadline, r.api(), uuid);
  waiting.done();
  if (!gone && gone.error().is(ErrorKind::Interrupted)) return fail(gone.error());
  if (!gone) {
    r.Out.warning("  Warning: {}", gone.error().message());
    ++r.Left;
    return {};
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  r.Out.detail("  Load balancer gone after {}s", elapsed.count());
  r.State.LB = {};
  saveOrWarn(r);
  return {};
}

// The bundles go once no load balancer of this deployment uses them; one
// that another load balancer uses is left alone.
Status deleteCertificates(Run& r) {
  if (!r.State.LB.UUID.empty()) {
    if (r.Bundles && !r.Bundles->empty()) {
      r.Out.warning("  Warning: TLS certs kept while the load balancer {} exists", r.State.LB.UUID);
    }
    return {};
  }
  if (!r.Bundles) {
    auto listed = listBundles(r, r.Deadline);
    if (!listed) {
      r.Out.warning("  Warning: list TLS certs: {}", listed.error().message());
      ++r.Left;
      return {};
    }
    r.Bundles = std::move(*listed);
  }
  for (const auto& b : *r.Bundles) {
    UC_TRY(checkInterrupt());
    r.Out.step("Deleting TLS cert {}...", b.Name);
    auto deleted = r.api().deleteCertificateBundle(r.Deadline, b.UUID);
    if (!deleted && cloud::isInUse(deleted.error())) {
      r.Out.warning("  Warning: {} is used by another load balancer, left alone ({})", b.Name,
                    deleted.error().message());
      continue;
    }
    if (!deletedOrGone(deleted)) {
      r.Out.warning("  Warning: {}", deleted.error().message());
      ++r.Left;
    }
  }
  return {};
}

Status deleteNetwork(Run& r) {
  if (r.State.Network.UUID.empty()) return {};
  const std::string uuid = r.State.Network.UUID;
  if (!r.State.LB.UUID.empty()) {
    r.Out.warning("  Warning: network {} kept while the load balancer {} exists", uuid,
                  r.State.LB.UUID);
    ++r.Left;
    return {};
  }
  r.Out.step("Deleting network {}...", uuid);
  // Asking again helps only while nothing of ours is attached any more.
  const bool serversLeft = !r.State.Appview.UUID.empty() || !r.State.Hold.UUID.empty();
  auto deleted = serversLeft ? r.api().deleteNetwork(r.Deadline, uuid)
                             : cloud::deleteNetworkWhenFree(r.Deadline, r.api(), uuid);
  if (deleted) {
    deleted = cloud::confirmGone(r.Deadline, "network " + uuid, [&]() -> Status {
      UC_TRY(r.api().getNetwork(r.Deadline, uuid));
      return {};
    });
  }
  if (!deleted && deleted.error().is(ErrorKind::Interrupted)) return fail(deleted.error());
  record(r, deleted, "", [&] { r.State.Network = {}; });
  return {};
}

Status deleteObjectStorage(Run& r) {
  const std::string uuid = r.State.ObjectStorage.UUID;
  if (!r.Options.DeleteStorage || uuid.empty()) return {};
  r.Out.step("Deleting object storage {}...", uuid);
  record(r, cloud::deleteObjectStorageAndContents(r.Deadline, r.api(), uuid), "",
         [&] { r.State.ObjectStorage = {}; });
  return {};
}

Status finish(Run& r) {
  if (r.Left > 0) {
    // The file keeps what could not be deleted, and the object storage.
    if (auto st = saveState(r.State); !st) return failWrap(st.error(), "save state: {}");
    return fail(
        fmt::format("teardown incomplete: {} resource(s) could not be deleted and are "
                    "still recorded in state.json (run `upcloud teardown` again)",
                    r.Left));
  }
  const ObjectStorageState storage = r.State.ObjectStorage;
  if (!storage.UUID.empty()) {
    // Only what a later provision reuses, and the deployment's name.
    InfraState kept;
    kept.Zone = r.State.Zone;
    kept.ClientName = r.State.ClientName;
    kept.ObjectStorage = storage;
    if (auto st = saveState(kept); !st) return failWrap(st.error(), "save state: {}");
    r.State = std::move(kept);
    r.Out.blank();
    r.Out.step(
        "Teardown complete. Kept: object storage {} (registry data). Run `upcloud teardown "
        "--delete-storage` to delete it too.",
        storage.UUID);
    return {};
  }
  UC_TRY(deleteState());
  r.Out.blank();
  r.Out.step("Teardown complete. All infrastructure destroyed.");
  return {};
}

// clang-format off
constexpr Step<Run> kSteps[] = {
    {"lock",               lockRun<Run>},
    {"load",               load},
    {"preflight",          preflight},
    {"survey",             survey},
    {"confirm",            confirm},
    {"API client",         connect},
    {"load balancer",      deleteLoadBalancer},
    {"servers",            deleteServers},
    {"load balancer gone", waitForLoadBalancer},
    {"TLS certificates",   deleteCertificates},
    {"network",            deleteNetwork},
    {"object storage",     deleteObjectStorage},
    {"finish",             finish},
};
// clang-format on

}  // namespace teardown

}  // namespace

Status cmdTeardown(const TeardownOptions& options, ui::Reporter& out) {
  return runCommand<teardown::Run>(options, out, teardown::kSteps);
}

}  // namespace upcloud
