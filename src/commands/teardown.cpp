// The teardown command as named steps: what the deployment consists of (the
// state, and the certificate bundles it records or its load balancer uses;
// never a bundle found by its name alone), decided once as the deletions to
// make, the confirmation, then every resource of that decision, load balancer
// first and network last (the network cannot go while anything is attached to it). The object
// storage holds the registry's data: it stays, recorded, unless the operator asks for it to go too.
// Every deletion is recorded at once, so an interrupted teardown never forgets what still exists
// nor remembers what is gone. A dry run shows the same decision.
#include <algorithm>
#include <array>
#include <chrono>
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

// What the teardown deletes, decided by the survey before anything is
// deleted, from the state and read-only requests: the dry run shows it and
// the steps after the confirmation carry it out, each deletion as decided,
// so that `teardown --dry-run` lists what `teardown` then deletes. What a
// look could not tell stays open (nullopt, or Found::Unread), and the step
// that comes to it does what it did before there was a look: it asks then.
struct Deletions {
  // How a recorded server was found: in any state but stopped (stopped
  // first), stopped already, gone (only its record and host keys go), or
  // not known (stopped first).
  enum class Found { Running, Stopped, Gone, Unread };
  struct Server {
    std::string UUID;      // empty: none recorded, nothing to do
    std::string PublicIP;  // its known-hosts entries go with the server
    Found State = Found::Unread;
    std::string Unread;  // why its state is not known
  };
  std::string LB;  // empty: none recorded
  std::array<Server, kHosts.size()> Servers;
  // The uuids of this deployment's certificate bundles (those the state
  // records and those the recorded load balancer uses), and the bundles of
  // the account among them (nullopt: the list could not be read, and the
  // TLS step reads it again).
  std::vector<std::string> BundleUUIDs;
  std::optional<std::vector<cloud::CertificateBundle>> Bundles;
  std::string BundlesUnlisted;
  std::string Network;  // empty: none recorded
  struct Storage {
    std::string UUID;     // empty: none recorded
    bool Delete = false;  // --delete-storage
    bool Gone = false;    // the API no longer knows it: only its record goes
    // Its buckets not marked deleted and its users, read only with
    // --delete-storage (nullopt: not read, and the deletion lists them).
    std::optional<std::vector<cloud::Bucket>> Buckets;
    std::optional<std::vector<cloud::ObjectStorageUser>> Users;
    std::string Unlisted;
  } ObjectStorage;
};

struct Run : RunContext {
  Run(const TeardownOptions& options, ui::Reporter& out) : RunContext(out), Options(options) {}
  TeardownOptions Options;
  // Resources that could not be deleted.
  int Left = 0;
  // Set by survey: what the run deletes.
  Deletions Plan;
  // Set by deleteLoadBalancer: the API took the deletion (or no longer knew
  // the load balancer), so the wait for it to be gone follows.
  bool LBDeleting = false;
  // The wait for the load balancer to be gone, started beside the servers'
  // deletions (startLoadBalancerWait): its lines, kept until its step shows
  // them, and its outcome with the time it took.
  struct LoadBalancerWait {
    Status Gone;
    std::chrono::steady_clock::duration Took{};
  };
  LaterShown<ui::DeferredReporter, LoadBalancerWait> LBGone;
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
  const std::vector<std::string>& uuids = r.Plan.BundleUUIDs;
  for (auto& b : all) {
    if (std::find(uuids.begin(), uuids.end(), b.UUID) != uuids.end()) {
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

// How a recorded server is found: one GET.
struct ServerLook {
  Deletions::Found State = Deletions::Found::Unread;
  std::string Unread;
};
ServerLook lookAtServer(Run& r, const cloud::Context& ctx, const std::string& uuid) {
  using Found = Deletions::Found;
  if (uuid.empty()) return {};
  auto details = r.api().getServerDetails(ctx, uuid);
  if (details) return {details->State == "stopped" ? Found::Stopped : Found::Running, ""};
  if (cloud::isGone(details.error())) return {Found::Gone, ""};
  return {Found::Unread, details.error().message()};
}

// With --delete-storage: what the object storage holds, all of which goes
// with it.
void lookAtStorage(Run& r, const cloud::Context& ctx) {
  Deletions::Storage& os = r.Plan.ObjectStorage;
  if (!os.Delete || os.UUID.empty()) return;
  auto unlisted = [&](const Error& e) {
    os.Gone = cloud::isGone(e);
    if (!os.Gone) os.Unlisted = e.message();
  };
  auto usage = cloud::objectStorageUsage(ctx, r.api(), os.UUID);
  if (!usage) return unlisted(usage.error());
  auto users = r.api().listUsers(ctx, os.UUID);
  if (!users) return unlisted(users.error());
  os.Buckets = std::move(usage->Buckets);
  os.Users = std::move(*users);
}

// Decides what the run deletes: the state's records, and read-only
// requests with a short deadline of their own for what the state does not
// tell (each server's state, the certificate bundles, with --delete-storage
// the object storage's contents).
Status survey(Run& r) {
  auto ctx = cloud::Context::withTimeout(kSurveyDeadline);
  const InfraState& s = r.State;
  Deletions& d = r.Plan;
  d.LB = s.LB.UUID;
  d.Network = s.Network.UUID;
  d.ObjectStorage.UUID = s.ObjectStorage.UUID;
  d.ObjectStorage.Delete = r.Options.DeleteStorage;
  for (size_t i = 0; i < kHosts.size(); ++i) {
    d.Servers[i].UUID = serverOf(s, kHosts[i]).UUID;
    d.Servers[i].PublicIP = serverOf(s, kHosts[i]).PublicIP;
  }
  // Both servers at once, then the bundles and the object storage.
  UC_TRY(sideBySide(
      kHosts.size(), [&](size_t i) { return lookAtServer(r, ctx, d.Servers[i].UUID); },
      [&](size_t i, ServerLook look) -> Status {
        d.Servers[i].State = look.State;
        d.Servers[i].Unread = std::move(look.Unread);
        return {};
      }));
  d.BundleUUIDs = bundleUUIDs(r, ctx);
  if (auto bundles = listBundles(r, ctx)) {
    d.Bundles = std::move(*bundles);
  } else {
    d.BundlesUnlisted = bundles.error().message();
  }
  lookAtStorage(r, ctx);
  return {};
}

// "  Storage:  <uuid> (...)": kept, or what its deletion takes with it.
std::string storageLine(const Run& r) {
  const std::string& uuid = r.State.ObjectStorage.UUID;
  const Deletions::Storage& os = r.Plan.ObjectStorage;
  if (!r.Options.DeleteStorage) return fmt::format("  Storage:  {} (kept: registry data)", uuid);
  if (!os.Buckets) return fmt::format("  Storage:  {}", uuid);
  const cloud::StorageUsage usage{*os.Buckets};
  const auto& buckets = usage.Buckets;
  if (buckets.size() == 1) {
    return fmt::format("  Storage:  {} (bucket {}: {})", uuid, buckets[0].Name,
                       cloud::usageText(buckets[0].TotalObjects, buckets[0].TotalSizeBytes));
  }
  return fmt::format("  Storage:  {} ({} buckets: {})", uuid, buckets.size(),
                     cloud::usageText(usage.objects(), usage.bytes()));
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
  if (r.Plan.Bundles && !r.Plan.Bundles->empty()) {
    std::vector<std::string> names;
    for (const auto& b : *r.Plan.Bundles) names.push_back(b.Name);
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
  const std::string& uuid = r.Plan.LB;
  if (uuid.empty()) return {};
  r.Out.step("Deleting load balancer {}...", uuid);
  auto deleted = r.api().deleteLoadBalancer(r.Deadline, uuid);
  if (!deletedOrGone(deleted)) {
    r.Out.warning("  Warning: {}", deleted.error().message());
    r.failed("load_balancer", r.Names.LBName(), uuid, deleted.error().message());
    ++r.Left;
    return {};
  }
  r.LBDeleting = true;
  return {};
}

// A deleted server's public address goes back to the cloud and comes again
// with another host key.
void forgetHostKeyOf(Run& r, const std::string& ip) {
  if (ip.empty()) return;
  if (auto st = forgetHostKey(ip); !st) {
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

// Stops one server as the survey found it (hard: its disks go with it,
// nothing needs the guest's orderly shutdown), awaits the stop and deletes it
// with its disks. Reads nothing of the run but its decision and the API, and
// prints into `out` only, so both servers go at once.
ServerDeletion deleteServer(Run& r, Host host, const Deletions::Server& server, ui::Reporter& out) {
  using Found = Deletions::Found;
  ServerDeletion result;
  const std::string& uuid = server.UUID;
  // After an interrupt nothing further is deleted.
  if (uuid.empty() || interruptRequested()) {
    result.Skipped = true;
    return result;
  }
  result.Gone = server.State == Found::Gone;
  if (server.State == Found::Running || server.State == Found::Unread) {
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
  r.LBGone =
      startLaterShown<ui::DeferredReporter>(r.Out, [&r, uuid = r.State.LB.UUID](ui::Reporter& out) {
        const auto start = std::chrono::steady_clock::now();
        auto waiting = out.wait("Waiting for load balancer {} to be gone...", uuid);
        Run::LoadBalancerWait w{cloud::waitForLoadBalancerGone(r.Deadline, r.api(), uuid), {}};
        waiting.done();
        w.Took = std::chrono::steady_clock::now() - start;
        return w;
      });
}

// Both servers at once, each shown in server order (the second's lines
// after the first's), each deletion recorded as it is taken in.
Status deleteServers(Run& r) {
  UC_TRY(checkInterrupt());
  startLoadBalancerWait(r);
  const auto& servers = r.Plan.Servers;
  UC_TRY(sideBySide<ui::DeferredReporter>(
      r.Out, kHosts.size(),
      [&](size_t i, ui::Reporter& out) { return deleteServer(r, kHosts[i], servers[i], out); },
      [&](size_t i, ServerDeletion d) -> Status {
        if (d.Skipped) return {};
        const Host host = kHosts[i];
        auto clear = [&] {
          forgetHostKeyOf(r, servers[i].PublicIP);
          serverOf(r.State, host) = {};
        };
        const std::string name = hostName(host);
        const std::string& uuid = servers[i].UUID;
        if (d.Gone) {
          record(r, {}, "", "server", name, uuid, clear);
        } else {
          record(r, d.Deleted, " (delete)", "server", name, uuid, clear);
        }
        return {};
      }));
  return checkInterrupt();
}

Status waitForLoadBalancer(Run& r) {
  if (!r.LBDeleting) return {};
  const std::string uuid = r.State.LB.UUID;
  if (!r.LBGone.pending()) startLoadBalancerWait(r);
  Run::LoadBalancerWait w = r.LBGone.take(r.Out);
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
  std::optional<std::vector<cloud::CertificateBundle>>& planned = r.Plan.Bundles;
  if (!r.State.LB.UUID.empty()) {
    if (planned && !planned->empty()) {
      r.Out.warning("  Warning: TLS certs kept while the load balancer {} exists", r.State.LB.UUID);
      for (const auto& b : *planned) {
        r.kept("tls_certificate", b.Name, b.UUID, "the load balancer still exists");
      }
    }
    return {};
  }
  if (!planned) {
    auto listed = listBundles(r, r.Deadline);
    if (!listed) {
      r.Out.warning("  Warning: list TLS certs: {}", listed.error().message());
      r.failed("tls_certificate", "", "", "list TLS certs: " + listed.error().message());
      ++r.Left;
      return {};
    }
    planned = std::move(*listed);
  }
  // Every bundle at once, each shown and recorded in list order. After an
  // interrupt nothing further is deleted.
  const std::vector<cloud::CertificateBundle> bundles = *planned;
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
  const std::string uuid = r.Plan.Network;
  if (uuid.empty()) return {};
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

// The instance with what the survey found in it; what it could not list is
// listed now.
Status deleteStorageAsPlanned(Run& r) {
  const Deletions::Storage& os = r.Plan.ObjectStorage;
  if (os.Gone) return {};
  if (os.Buckets && os.Users) {
    return cloud::deleteObjectStorageWith(r.Deadline, r.api(), os.UUID, {*os.Buckets, *os.Users});
  }
  return cloud::deleteObjectStorageAndContents(r.Deadline, r.api(), os.UUID);
}

Status deleteObjectStorage(Run& r) {
  const std::string uuid = r.Plan.ObjectStorage.UUID;
  if (!r.Plan.ObjectStorage.Delete || uuid.empty()) return {};
  // Deleted buckets linger in the list for minutes and hold the instance
  // back: the wait shows its progress.
  auto deleting = r.Out.wait("Deleting object storage {}...", uuid);
  auto deleted = deleteStorageAsPlanned(r);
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

// The plan's lines for what the run deletes: the decision the steps after
// the confirmation carry out, each item with the kind and name the run's
// own document gives the resource.
using plan::Change;
using plan::Target;

void planServers(const Run& r, plan::Plan& p) {
  using Found = Deletions::Found;
  for (size_t i = 0; i < kHosts.size(); ++i) {
    const Deletions::Server& server = r.Plan.Servers[i];
    if (server.UUID.empty()) continue;
    const ServiceRow& row = mainServiceOn(kHosts[i]);
    plan::Section& sec =
        p.section(fmt::format("{} server {}", row.Title, row.serviceName(r.Names)));
    const std::string what = fmt::format("{} ({})", server.UUID, server.PublicIP);
    const Target target{"server", hostName(kHosts[i]), server.UUID};
    switch (server.State) {
      case Found::Running:
        sec.add(Change::Delete, what + " with its disks, stopped first", target);
        break;
      case Found::Stopped:
        sec.add(Change::Delete, what + " with its disks (stopped already)", target);
        break;
      case Found::Unread:
        sec.add(Change::Delete,
                fmt::format("{} with its disks, stopped first (its state could not be read: {})",
                            what, server.Unread),
                target);
        break;
      case Found::Gone:
        sec.add(Change::Change, what + " is gone already: only its record is dropped", target);
        break;
    }
    if (!server.PublicIP.empty()) {
      sec.add(Change::Delete, "known-hosts entries of " + server.PublicIP,
              Target{"known_hosts", server.PublicIP, ""});
    }
  }
}

void planCertificates(const Run& r, plan::Plan& p) {
  plan::Section& certs = p.section("TLS certificates");
  const auto& bundles = r.Plan.Bundles;
  if (!bundles) {
    certs.add(Change::Unknown, "the certificate bundles could not be listed (" +
                                   r.Plan.BundlesUnlisted + "); the run lists them again");
  } else if (bundles->empty()) {
    certs.add(Change::Unchanged, "none recorded for this deployment");
  } else {
    for (const auto& b : *bundles) {
      certs.add(Change::Delete, fmt::format("{} ({})", b.Name, b.UUID),
                Target{"tls_certificate", b.Name, b.UUID});
    }
  }
}

void planStorage(const Run& r, plan::Plan& p) {
  const Deletions::Storage& os = r.Plan.ObjectStorage;
  if (os.UUID.empty()) return;
  plan::Section& sec = p.section("Object storage " + r.Names.S3Name());
  const Target target{"object_storage", r.State.ObjectStorage.Bucket, os.UUID};
  if (!os.Delete) {
    sec.add(Change::Unchanged, os.UUID + " kept (registry data; --delete-storage deletes it)");
    return;
  }
  if (os.Gone) {
    sec.add(Change::Change, os.UUID + " is gone already: only its record is dropped", target);
    return;
  }
  if (!os.Buckets || !os.Users) {
    sec.add(Change::Unknown,
            "its buckets and users could not be listed (" + os.Unlisted + "); the run lists them");
  } else {
    for (const auto& b : *os.Buckets) {
      sec.add(
          Change::Delete,
          fmt::format("bucket {} ({})", b.Name, cloud::usageText(b.TotalObjects, b.TotalSizeBytes)),
          Target{"bucket", b.Name, ""});
    }
    for (const auto& u : *os.Users) {
      std::vector<std::string> keys;
      for (const auto& k : u.AccessKeys) keys.push_back(k.AccessKeyID);
      sec.add(Change::Delete,
              keys.empty() ? "user " + u.Username
                           : fmt::format("user {} with its access key{} {}", u.Username,
                                         keys.size() == 1 ? "" : "s", joined(keys, ", ")),
              Target{"user", u.Username, ""});
    }
  }
  sec.add(Change::Delete, trimSpace(storageLine(r).substr(std::string("  Storage:").size())),
          target);
}

// What the steps after the confirmation delete, as a plan.
plan::Plan deletionPlan(const Run& r) {
  const Deletions& d = r.Plan;
  plan::Plan p;
  p.Command = "teardown";
  if (!d.LB.empty()) {
    p.section("Load balancer " + r.Names.LBName())
        .add(Change::Delete, d.LB, Target{"load_balancer", r.Names.LBName(), d.LB});
  }
  planServers(r, p);
  planCertificates(r, p);
  if (!d.Network.empty()) {
    p.section("Private network " + r.Names.NetworkName())
        .add(Change::Delete, d.Network, Target{"network", r.Names.NetworkName(), d.Network});
  }
  planStorage(r, p);
  plan::Section& file = p.section("State file");
  const Target state{"state_file", statePath(), ""};
  if (!d.ObjectStorage.UUID.empty() && !d.ObjectStorage.Delete) {
    file.add(Change::Change, "state.json keeps only the object storage", state);
  } else {
    file.add(Change::Delete, "state.json", state);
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
