// The teardown command as named steps: what the deployment consists of (the
// state, and the certificate bundles it records or its load balancer uses;
// never a bundle found by its name alone), the confirmation, then every resource, load balancer
// first and network last (the network cannot go while anything is attached to it). The object
// storage holds the registry's data: it stays, recorded, unless the operator asks for it to go too.
// Every deletion is recorded at once, so an interrupted teardown never forgets what still exists
// nor remembers what is gone.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include <unistd.h>

#include "cloud/deletion.h"
#include "commands/commands.h"
#include "commands/labelled.h"
#include "commands/plan.h"
#include "commands/preflight.h"
#include "commands/run.h"
#include "core/beside.h"
#include "core/strings.h"
#include "remote/knownhosts.h"
#include "render/catalogue.h"
#include "settings/settings.h"
#include "ui/prompt.h"

namespace upcloud {

namespace {

namespace teardown {

using Json = nlohmann::ordered_json;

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
  // Set by survey: the uuids of this deployment's certificate bundles (those
  // the state records and those the recorded load balancer uses), the
  // bundles of the account among them (when the listing worked) and, with
  // --delete-storage, what the object storage holds (when the API told).
  std::vector<std::string> BundleUUIDs;
  std::optional<std::vector<cloud::CertificateBundle>> Bundles;
  std::optional<cloud::StorageUsage> Usage;
  // Set by deleteLoadBalancer: the API took the deletion (or no longer knew
  // the load balancer), so the wait for it to be gone follows.
  bool LBDeleting = false;
  // The wait for the load balancer to be gone, started beside the servers'
  // deletions (startLoadBalancerWait): its lines, kept until its step shows
  // them, and its outcome with the time it took. LBGone is declared after
  // LBOut, so its destructor (which waits for the thread) runs first.
  struct LoadBalancerWait {
    Status Gone;
    std::chrono::steady_clock::duration Took{};
  };
  std::unique_ptr<ui::DeferredReporter> LBOut;
  std::future<LoadBalancerWait> LBGone;
  // A dry run: where the plan is shown (the steps' own lines are not), and
  // whether it would change anything.
  ui::Reporter* Shown = nullptr;
  bool Changes = false;
  // The JSON document's lists (--output json): what was deleted, what was
  // kept on purpose, and what could not be deleted, in the order of the run.
  Json Deleted = Json::array();
  Json Kept = Json::array();
  Json Failed = Json::array();

  void deleted(const char* kind, const std::string& name, const std::string& uuid) {
    Deleted.push_back({{"kind", kind}, {"name", name}, {"uuid", uuid}});
  }
  void kept(const char* kind, const std::string& name, const std::string& uuid,
            const std::string& reason) {
    Kept.push_back({{"kind", kind}, {"name", name}, {"uuid", uuid}, {"reason", reason}});
  }
  void failed(const char* kind, const std::string& name, const std::string& uuid,
              const std::string& error) {
    Failed.push_back({{"kind", kind}, {"name", name}, {"uuid", uuid}, {"error", error}});
  }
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
void record(Run& r, const Status& deleted, const char* label, const char* kind,
            const std::string& name, const std::string& uuid, Clear clear) {
  if (!deletedOrGone(deleted)) {
    r.Out.warning("  Warning{}: {}", label, deleted.error().message());
    r.failed(kind, name, uuid, deleted.error().message());
    ++r.Left;
    return;
  }
  r.deleted(kind, name, uuid);
  clear();
  saveOrWarn(r);
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// The uuids of the deployment's certificate bundles: those the state
// records as made, and those the recorded load balancer's TLS
// configurations name (a state of an earlier version records none). Bundles
// carry no labels and their names derive from the domains, which another
// deployment may share: a name alone never makes a bundle ours.
std::vector<std::string> bundleUUIDs(Run& r, const cloud::Context& ctx) {
  std::vector<std::string> uuids = r.State.CertificateBundles;
  if (!r.State.LB.UUID.empty()) {
    if (auto lb = r.api().getLoadBalancer(ctx, r.State.LB.UUID)) {
      for (const auto& fe : lb->Frontends) {
        for (const auto& tls : fe.TLSConfigs) {
          const std::string& uuid = tls.CertificateBundleUUID;
          if (uuid.empty()) continue;
          if (std::find(uuids.begin(), uuids.end(), uuid) == uuids.end()) uuids.push_back(uuid);
        }
      }
    }
  }
  return uuids;
}

Result<std::vector<cloud::CertificateBundle>> listBundles(Run& r, const cloud::Context& ctx) {
  UC_TRY_ASSIGN(auto all, r.api().listCertificateBundles(ctx));
  std::vector<cloud::CertificateBundle> ours;
  for (auto& b : all) {
    if (std::find(r.BundleUUIDs.begin(), r.BundleUUIDs.end(), b.UUID) != r.BundleUUIDs.end()) {
      ours.push_back(std::move(b));
    }
  }
  return ours;
}

Status load(Run& r) {
  auto loaded = loadState();
  if (!loaded && loaded.error().is(ErrorKind::NotFound)) {
    return fail(withLabelledDeployments(r.Options.Token, loaded.error()));
  }
  UC_TRY_ASSIGN(r.State, std::move(loaded));
  r.Loaded = true;
  r.Names = r.State.Naming();
  return {};
}

// Before the operator is asked: the state directory (the state is saved
// after every deletion, then removed) and the credentials.
Status preflight(Run& r) {
  UC_TRY(preflight::checkStateDirectory(stateDirectory()));
  UC_TRY_ASSIGN(cloud::Service api, cloud::newService(r.Options.Token));
  r.Api.emplace(std::move(api));
  UC_TRY(preflight::checkCredentials(cloud::Context::withTimeout(kPreflightDeadline), r.api()));
  // A state that records nothing has nothing to delete: nothing is looked
  // for by name. Deployments the account holds under the client name are
  // named, for a state that may have been lost.
  if (!r.State.recordsAnything()) {
    const std::string listing = labelledDeployments(cloud::Context::withTimeout(kSurveyDeadline),
                                                    r.api(), r.Names.ClientName);
    if (!listing.empty()) {
      return fail(fmt::format(
          "{} records no resources, but the account holds resources labelled with client name "
          "{}:\n{}Nothing was deleted. Run `upcloud provision --recover <id>` to rebuild the "
          "state file, then `upcloud teardown`",
          statePath(), r.Names.ClientName, listing));
    }
    r.Out.step("Nothing to tear down: {} records no resource.", statePath());
    r.Done = true;
  }
  return {};
}

// What the confirmation lists beyond the state: read-only requests with a
// short deadline of their own.
Status survey(Run& r) {
  auto ctx = cloud::Context::withTimeout(kSurveyDeadline);
  r.BundleUUIDs = bundleUUIDs(r, ctx);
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
  // A server the state no longer records (a teardown that kept the object
  // storage) shows as such, not as an empty pair of brackets.
  auto server = [](const ServerState& ss) {
    if (ss.UUID.empty() && ss.PublicIP.empty()) return std::string("(none)");
    return fmt::format("{} ({})", ss.UUID, ss.PublicIP);
  };
  r.Out.detail("  Appview:  {}", server(s.Appview));
  r.Out.detail("  Hold:     {}", server(s.Hold));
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
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  auto answer = ui::readLine();
  // Ctrl-C at the question: nothing was asked of the cloud, so there is
  // nothing to continue; the run ends with the interrupt's status alone.
  if (interruptRequested()) {
    r.Out.blank();
    r.StoppedUnchanged = true;
    return fail(
        Error("interrupted at the confirmation; nothing was deleted", ErrorKind::Interrupted));
  }
  // A pipe or file that ends without any line has not answered at all: a
  // script that forgot --yes must not read as one that was told no.
  if (!answer && !terminal) {
    r.Out.blank();
    return fail(std::string("no answer on standard input: pass --yes to confirm"));
  }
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
    r.failed("load_balancer", r.Names.LBName(), r.State.LB.UUID, deleted.error().message());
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

// What the deletion of one server found: whether it was gone already, and
// the outcome of its delete request (with the check that it is gone). Only
// the command's thread records it.
struct ServerDeletion {
  bool Skipped = false;  // no server recorded, or an interrupt came first
  bool Gone = false;
  Status Deleted;
};

// Stops one server (hard: its disks go with it, nothing needs the guest's
// orderly shutdown), awaits the stop and deletes it with its disks. Reads
// nothing of the run but the uuid and the API, and prints into `out` only, so
// both servers go at once.
ServerDeletion deleteServer(Run& r, Host host, const std::string& uuid, ui::Reporter& out) {
  ServerDeletion result;
  // After an interrupt nothing further is deleted.
  if (uuid.empty() || interruptRequested()) {
    result.Skipped = true;
    return result;
  }
  auto details = r.api().getServerDetails(r.Deadline, uuid);
  const bool stopped = details && details->State == "stopped";
  result.Gone = !details && cloud::isGone(details.error());
  if (!stopped && !result.Gone) {
    auto stopping = out.wait("Stopping server {} ({})...", hostName(host), uuid);
    auto stop = r.api().stopServer(r.Deadline, uuid, cloud::StopServerRequest{"hard", 0});
    if (!stop) {
      out.warning("  Warning (stop): {}", stop.error().message());
    } else {
      // Whatever the wait ends with, the delete request follows.
      (void)r.api().waitForServerState(r.Deadline, uuid, "stopped");
    }
    stopping.done();
  }
  if (interruptRequested()) {
    result.Skipped = true;
    return result;
  }
  out.step("Deleting server {}...", hostName(host));
  if (result.Gone) return result;
  result.Deleted = r.api().deleteServerAndStorages(r.Deadline, uuid);
  if (result.Deleted) result.Deleted = confirmGoneServer(r, uuid);
  return result;
}

// The load balancer's deletion is awaited beside the servers' (its own
// lines kept for its step). Without a thread to be had, its step waits.
void startLoadBalancerWait(Run& r) {
  if (!r.LBDeleting) return;
  r.LBOut = std::make_unique<ui::DeferredReporter>(r.Out);
  try {
    r.LBGone = startBeside([&r, out = r.LBOut.get(), uuid = r.State.LB.UUID] {
      const auto start = std::chrono::steady_clock::now();
      auto waiting = out->wait("Waiting for load balancer {} to be gone...", uuid);
      Run::LoadBalancerWait w{cloud::waitForLoadBalancerGone(r.Deadline, r.api(), uuid), {}};
      waiting.done();
      w.Took = std::chrono::steady_clock::now() - start;
      return w;
    });
  } catch (const std::system_error&) {
    r.LBOut.reset();
  }
}

// Both servers at once, each shown in server order (the second's lines
// after the first's), each deletion recorded as it is taken in.
Status deleteServers(Run& r) {
  UC_TRY(checkInterrupt());
  startLoadBalancerWait(r);
  const std::string uuids[] = {serverOf(r.State, kHosts[0]).UUID,
                               serverOf(r.State, kHosts[1]).UUID};
  UC_TRY(sideBySide<ui::DeferredReporter>(
      r.Out, kHosts.size(),
      [&](size_t i, ui::Reporter& out) { return deleteServer(r, kHosts[i], uuids[i], out); },
      [&](size_t i, ServerDeletion d) -> Status {
        if (d.Skipped) return {};
        const Host host = kHosts[i];
        ServerState& server = serverOf(r.State, host);
        auto clear = [&] {
          forgetHostKeyOf(r, server);
          server = {};
        };
        const std::string name = hostName(host);
        if (d.Gone) {
          record(r, {}, "", "server", name, uuids[i], clear);
        } else {
          record(r, d.Deleted, " (delete)", "server", name, uuids[i], clear);
        }
        return {};
      }));
  return checkInterrupt();
}

Status waitForLoadBalancer(Run& r) {
  if (!r.LBDeleting) return {};
  const std::string uuid = r.State.LB.UUID;
  Run::LoadBalancerWait w;
  if (r.LBGone.valid()) {
    w = r.LBGone.get();
    r.LBOut->replay(r.Out);
  } else {
    const auto start = std::chrono::steady_clock::now();
    auto waiting = r.Out.wait("Waiting for load balancer {} to be gone...", uuid);
    w.Gone = cloud::waitForLoadBalancerGone(r.Deadline, r.api(), uuid);
    waiting.done();
    w.Took = std::chrono::steady_clock::now() - start;
  }
  const Status& gone = w.Gone;
  if (!gone && gone.error().is(ErrorKind::Interrupted)) return fail(gone.error());
  if (!gone) {
    r.Out.warning("  Warning: {}", gone.error().message());
    r.failed("load_balancer", r.Names.LBName(), uuid, gone.error().message());
    ++r.Left;
    return {};
  }
  r.deleted("load_balancer", r.Names.LBName(), uuid);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(w.Took);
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
      for (const auto& b : *r.Bundles) {
        r.kept("tls_certificate", b.Name, b.UUID, "the load balancer still exists");
      }
    }
    return {};
  }
  if (!r.Bundles) {
    auto listed = listBundles(r, r.Deadline);
    if (!listed) {
      r.Out.warning("  Warning: list TLS certs: {}", listed.error().message());
      r.failed("tls_certificate", "", "", "list TLS certs: " + listed.error().message());
      ++r.Left;
      return {};
    }
    r.Bundles = std::move(*listed);
  }
  // Every bundle at once, each shown and recorded in list order. After an
  // interrupt nothing further is deleted.
  const std::vector<cloud::CertificateBundle> bundles = *r.Bundles;
  return sideBySide<ui::DeferredReporter>(
      r.Out, bundles.size(),
      [&](size_t i, ui::Reporter& out) -> std::optional<Status> {
        if (interruptRequested()) return std::nullopt;
        out.step("Deleting TLS cert {}...", bundles[i].Name);
        return r.api().deleteCertificateBundle(r.Deadline, bundles[i].UUID);
      },
      [&](size_t i, std::optional<Status> outcome) -> Status {
        const cloud::CertificateBundle& b = bundles[i];
        if (!outcome) return checkInterrupt();
        const Status& deleted = *outcome;
        if (!deleted && cloud::isInUse(deleted.error())) {
          r.Out.warning("  Warning: {} is used by another load balancer, left alone ({})", b.Name,
                        deleted.error().message());
          r.kept("tls_certificate", b.Name, b.UUID, "used by another load balancer");
          return {};
        }
        if (!deletedOrGone(deleted)) {
          r.Out.warning("  Warning: {}", deleted.error().message());
          r.failed("tls_certificate", b.Name, b.UUID, deleted.error().message());
          ++r.Left;
          return {};
        }
        r.deleted("tls_certificate", b.Name, b.UUID);
        auto& recorded = r.State.CertificateBundles;
        if (std::find(recorded.begin(), recorded.end(), b.UUID) != recorded.end()) {
          recorded.erase(std::remove(recorded.begin(), recorded.end(), b.UUID), recorded.end());
          saveOrWarn(r);
        }
        return {};
      });
}

Status deleteNetwork(Run& r) {
  if (r.State.Network.UUID.empty()) return {};
  const std::string uuid = r.State.Network.UUID;
  if (!r.State.LB.UUID.empty()) {
    r.Out.warning("  Warning: network {} kept while the load balancer {} exists", uuid,
                  r.State.LB.UUID);
    r.failed("network", r.Names.NetworkName(), uuid, "kept while the load balancer exists");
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
  record(r, deleted, "", "network", r.Names.NetworkName(), uuid, [&] { r.State.Network = {}; });
  return {};
}

Status deleteObjectStorage(Run& r) {
  const std::string uuid = r.State.ObjectStorage.UUID;
  if (!r.Options.DeleteStorage || uuid.empty()) return {};
  // Deleted buckets linger in the list for minutes and hold the instance
  // back: the wait shows its progress.
  auto deleting = r.Out.wait("Deleting object storage {}...", uuid);
  auto deleted = cloud::deleteObjectStorageAndContents(r.Deadline, r.api(), uuid);
  deleting.done();
  if (!deleted && deleted.error().is(ErrorKind::Interrupted)) return fail(deleted.error());
  record(r, deleted, "", "object_storage", r.State.ObjectStorage.Bucket, uuid,
         [&] { r.State.ObjectStorage = {}; });
  return {};
}

// The JSON document of the run: deleted, kept and failed, and whether the
// teardown is complete. Given before finish's verdict, so a pipeline sees
// what is left also when the run fails.
void reportDocument(Run& r, bool complete) {
  if (!r.Out.json()) return;
  Json doc = {{"complete", complete},
              {"deleted", r.Deleted},
              {"kept", r.Kept},
              {"failed", r.Failed},
              {"state_file", complete && r.State.ObjectStorage.UUID.empty() ? "deleted" : "kept"}};
  r.Out.document(doc.dump(2, ' ', false, Json::error_handler_t::replace));
}

Status finish(Run& r) {
  if (r.Left == 0 && !r.State.ObjectStorage.UUID.empty()) {
    r.kept("object_storage", r.State.ObjectStorage.Bucket, r.State.ObjectStorage.UUID,
           "registry data (--delete-storage deletes it)");
  }
  reportDocument(r, r.Left == 0);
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
    kept.DeploymentID = r.State.DeploymentID;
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

// What the steps after the confirmation would delete, from the state and
// the survey, as a plan.
plan::Plan deletionPlan(const Run& r) {
  using plan::Change;
  const InfraState& s = r.State;
  plan::Plan p;
  p.Command = "teardown";
  if (!s.LB.UUID.empty()) {
    p.section("Load balancer " + r.Names.LBName()).add(Change::Delete, s.LB.UUID);
  }
  for (Host host : kHosts) {
    const ServerState& server = serverOf(s, host);
    if (server.UUID.empty()) continue;
    p.section(fmt::format("{} server {}", mainServiceOn(host).Title,
                          mainServiceOn(host).serviceName(r.Names)))
        .add(Change::Delete,
             fmt::format("{} ({}) with its disks, stopped first", server.UUID, server.PublicIP));
  }
  plan::Section& certs = p.section("TLS certificates");
  if (!r.Bundles) {
    certs.add(Change::Unknown, "the certificate bundles could not be listed");
  } else if (r.Bundles->empty()) {
    certs.add(Change::Unchanged, "none recorded for this deployment");
  } else {
    for (const auto& b : *r.Bundles) {
      certs.add(Change::Delete, fmt::format("{} ({})", b.Name, b.UUID));
    }
  }
  if (!s.Network.UUID.empty()) {
    p.section("Private network " + r.Names.NetworkName()).add(Change::Delete, s.Network.UUID);
  }
  const bool storage = !s.ObjectStorage.UUID.empty();
  if (storage) {
    plan::Section& os = p.section("Object storage " + r.Names.S3Name());
    if (r.Options.DeleteStorage) {
      os.add(Change::Delete, trimSpace(storageLine(r).substr(std::string("  Storage:").size())));
    } else {
      os.add(Change::Unchanged, s.ObjectStorage.UUID +
                                    " kept (registry data; --delete-storage "
                                    "deletes it)");
    }
  }
  plan::Section& file = p.section("State file");
  if (storage && !r.Options.DeleteStorage) {
    file.add(Change::Change, "state.json keeps only the object storage");
  } else {
    file.add(Change::Delete, "state.json");
  }
  return p;
}

Status showDeletionPlan(Run& r) {
  plan::Plan p = deletionPlan(r);
  plan::showPlan(*r.Shown, p);
  r.Changes = p.changes();
  r.Done = true;
  return {};
}

// clang-format off
constexpr Step<Run> kPlanSteps[] = {
    {"lock",               lockRun<Run>},
    {"load",               load},
    {"preflight",          preflight},
    {"survey",             survey},
    {"plan",               showDeletionPlan},
};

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

Result<bool> planTeardown(const TeardownOptions& options, ui::Reporter& out) {
  ui::DeferredReporter quiet(out);
  teardown::Run r(options, quiet);
  r.Shown = &out;
  UC_TRY(runSteps<teardown::Run>(r, teardown::kPlanSteps));
  return r.Changes;
}

}  // namespace upcloud
