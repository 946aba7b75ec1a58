// The provision steps that tie the run to its deployment: the deployment id,
// the refusal of resources of our names that are someone else's, and the
// labels of resources recorded before the deployment had an id.
#include <fmt/format.h>
#include <unistd.h>

#include <optional>

#include "cloud/deletion.h"
#include "cloud/discovery.h"
#include "cloud/labels.h"
#include "cloud/lookup.h"
#include "cloud/objectstorage.h"
#include "commands/common.h"
#include "commands/provision.h"
#include "core/beside.h"
#include "core/interrupt.h"
#include "core/state.h"
#include "core/strings.h"
#include "ui/prompt.h"

namespace upcloud::provision {

cloud::Owner owner(const Run& r) { return cloud::Owner{r.State.DeploymentID, r.Names.ClientName}; }

namespace {

// An id as the API gave it, safe on the terminal: quoted unless it is one as
// we make them.
std::string shownID(const std::string& id) { return isDeploymentID(id) ? id : goQuote(id); }

// The question before the only deployment found is recovered. Only an
// explicit "y" or "yes" recovers; on a terminal anything else is no, and
// read from a pipe or a file the end of input is no answer at all (a script
// that forgot --yes must not read as one that was told no). Either way
// nothing is written.
Status confirmRecovery(Run& r, const std::string& id) {
  if (r.Options.Yes) {
    r.Out.step("Confirmed with --yes.");
    return {};
  }
  r.Out.prompt("Recover deployment {}? [y/N] ", shownID(id));
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  const std::optional<std::string> line = ui::readLine();
  if (interruptRequested()) {
    r.Out.blank();
    return fail(Error("--recover: interrupted at the question; nothing was written",
                      ErrorKind::Interrupted));
  }
  if (!terminal) r.Out.blank();
  if (!line && !terminal) {
    return fail(fmt::format("--recover: no answer on standard input; nothing was written: pass "
                            "--yes to recover deployment {}",
                            shownID(id)),
                ErrorKind::Aborted);
  }
  const std::string answer = line ? toLower(trimSpace(*line)) : std::string();
  if (answer == "y" || answer == "yes") return {};
  return fail(
      fmt::format("--recover: deployment {} not recovered; nothing was written", shownID(id)),
      ErrorKind::Aborted);
}

}  // namespace

Status recoverState(Run& r) {
  const bool asked = r.Options.RecoverAsked || !r.Options.Recover.empty();
  // Without an id, the only deployment found, once confirmed.
  const bool onlyOne = asked && r.Options.Recover.empty();
  const std::string flag = onlyOne ? "--recover" : "--recover " + r.Options.Recover;
  if (r.State.recordsAnything()) {
    if (!asked) return {};
    return fail(fmt::format("{}: {} records a deployment already (id {}); recover into "
                            "another state file (--state)",
                            flag, statePath(),
                            r.State.DeploymentID.empty() ? "none" : r.State.DeploymentID),
                ErrorKind::Invalid);
  }
  UC_TRY_ASSIGN(auto found, cloud::findDeployments(r.Deadline, r.api(), r.Names.ClientName));
  // What carries the id this state records is its own (a run that stopped
  // before it could record them): adopted by the steps that make them.
  if (!r.State.DeploymentID.empty()) found.erase(r.State.DeploymentID);
  if (found.empty()) {
    if (!asked) return {};
    return fail(fmt::format("{}: the account holds no resources of client name {}", flag,
                            r.Names.ClientName),
                ErrorKind::NotFound);
  }
  const std::string listing = cloud::describeDeployments(found);
  if (!asked) {
    return fail(fmt::format(
        "{} records no resources, but the account holds resources labelled with client name "
        "{}:\n{}Run `upcloud provision --recover <id>` to rebuild the state file from one of "
        "them, or choose another client name for a new deployment",
        statePath(), r.Names.ClientName, listing));
  }
  if (onlyOne && found.size() > 1) {
    return fail(fmt::format("--recover: the account holds {} deployments of client name {}:\n{}"
                            "Nothing was written. Say which one: `upcloud provision --recover "
                            "<id>`",
                            found.size(), r.Names.ClientName, listing),
                ErrorKind::Invalid);
  }
  auto it = onlyOne ? found.begin() : found.find(r.Options.Recover);
  if (it == found.end()) {
    return fail(fmt::format("{}: no resources of client name {} carry that id; the "
                            "account holds:\n{}",
                            flag, r.Names.ClientName, listing),
                ErrorKind::NotFound);
  }
  const std::string id = it->first;
  UC_TRY_ASSIGN(InfraState recovered,
                cloud::stateOf(r.Deadline, r.api(), id, it->second, r.Names.ClientName,
                               mainServiceOn(Host::Appview).serviceName(r.Names),
                               mainServiceOn(Host::Hold).serviceName(r.Names)));
  if (!r.Settings.Zone.empty() && !recovered.Zone.empty() && r.Settings.Zone != recovered.Zone) {
    return fail(fmt::format("this deployment is in {}; run without --zone (or with --zone {})",
                            recovered.Zone, recovered.Zone),
                ErrorKind::Invalid);
  }
  // A dry run asks nothing and writes nothing: its plan says what a run
  // would recover.
  if (onlyOne && !r.Planning) {
    r.Out.step("The account holds one deployment of client name {}:", r.Names.ClientName);
    r.Out.text(listing);
    UC_TRY(confirmRecovery(r, id));
  }
  recovered.ScannerEnabled = r.State.ScannerEnabled;
  recovered.LabelerEnabled = r.State.LabelerEnabled;
  recovered.RepoBranch = r.State.RepoBranch;
  r.State = std::move(recovered);
  if (r.Settings.Zone.empty()) r.Settings.Zone = r.State.Zone;
  r.RecoveredID = shownID(id);
  if (!r.Planning) UC_TRY(saveOrStop(r.Out, r.State));
  r.NeedsServers = r.State.Appview.UUID.empty() || r.State.Hold.UUID.empty();
  r.Out.step("Recovered deployment {} into {}", shownID(id), statePath());
  return {};
}

Status giveDeploymentID(Run& r) {
  if (!r.State.DeploymentID.empty()) return {};
  UC_TRY_ASSIGN(r.State.DeploymentID, newDeploymentID());
  // A state of an earlier version records resources without labels: the id
  // is recorded before anything else changes, with the note that those
  // resources still need it.
  if (r.State.recordsAnything()) {
    r.State.LabelsPending = true;
    UC_TRY(saveOrStop(r.Out, r.State));
  }
  return {};
}

namespace {

// The look-ups of lookUpNames, each one listing (or the region list).
enum class NameLookup { Region, Storages, Network, Servers, LB };

// What one look-up got: the member of its kind.
struct NamesFound {
  Result<std::string> Region;
  Result<std::vector<cloud::ObjectStorage>> Storages;
  Result<std::optional<std::string>> Network;
  Result<std::vector<cloud::ServerDetails>> Servers;
  Result<std::optional<cloud::LoadBalancer>> LB;
};

}  // namespace

Status lookUpNames(Run& r) {
  const cloud::Owner me = owner(r);
  Run::Claimed& c = r.Claims.emplace();
  const std::string& zone = r.Settings.Zone;
  std::vector<NameLookup> lookups;
  if (r.State.ObjectStorage.UUID.empty()) {
    lookups.push_back(NameLookup::Region);
    lookups.push_back(NameLookup::Storages);
  }
  if (r.State.Network.UUID.empty()) lookups.push_back(NameLookup::Network);
  if (r.State.Appview.UUID.empty() || r.State.Hold.UUID.empty()) {
    lookups.push_back(NameLookup::Servers);
  }
  if (r.State.LB.UUID.empty()) lookups.push_back(NameLookup::LB);

  auto lookUp = [&](size_t i, ui::Reporter& out) {
    NamesFound got;
    switch (lookups[i]) {
      case NameLookup::Region:
        got.Region = cloud::chooseStorageRegion(r.Deadline, r.api(), out, zone);
        break;
      case NameLookup::Storages:
        got.Storages = r.api().listObjectStorages(r.Deadline);
        break;
      case NameLookup::Network:
        got.Network =
            cloud::findPrivateNetworkByName(r.Deadline, r.api(), zone, r.Names.NetworkName(), me);
        break;
      case NameLookup::Servers:
        got.Servers = r.api().listServers(r.Deadline);
        break;
      case NameLookup::LB:
        got.LB = cloud::findLoadBalancerByName(r.Deadline, r.api(), zone, r.Names.LBName(), me);
        break;
    }
    return got;
  };
  auto judge = [&](NameLookup what, NamesFound& got) -> Status {
    switch (what) {
      case NameLookup::Region:
        if (!got.Region) return failWrap(got.Region.error(), "object storage: {}");
        c.StorageRegion = std::move(*got.Region);
        return {};
      case NameLookup::Storages: {
        auto found = cloud::pickObjectStorage(got.Storages, c.StorageRegion, r.Names.S3Name(), me);
        if (!found) return failWrap(found.error(), "object storage: {}");
        c.Storage = std::move(*found);
        return {};
      }
      case NameLookup::Network:
        if (!got.Network) return failWrap(got.Network.error(), "create network: {}");
        c.Network = std::move(*got.Network);
        return {};
      case NameLookup::Servers:
        for (Host host : kHosts) {
          if (!serverOf(r.State, host).UUID.empty()) continue;
          const std::string title = mainServiceOn(host).serviceName(r.Names);
          auto found = cloud::pickServer(got.Servers, zone, title, me);
          if (!found) return failWrap(found.error(), "create {}: {}", hostName(host));
          (host == Host::Appview ? c.Appview : c.Hold) = std::move(*found);
        }
        return {};
      case NameLookup::LB:
        if (!got.LB) return failWrap(got.LB.error(), "create LB: {}");
        c.LB = std::move(*got.LB);
        return {};
    }
    return {};
  };
  // The first look-up that fails stops the run; the later ones are not
  // judged.
  bool stopped = false;
  return sideBySide<ui::DeferredReporter>(r.Out, lookups.size(), lookUp,
                                          [&](size_t i, NamesFound got) -> Status {
                                            if (stopped) return {};
                                            Status st = judge(lookups[i], got);
                                            if (!st) stopped = true;
                                            return st;
                                          });
}

namespace {

std::string nameOf(const cloud::ServerDetails& s) { return s.Title; }
template <typename T>
std::string nameOf(const T& resource) {
  return resource.Name;
}

// One recorded resource given the deployment's labels, keeping the labels
// it has: read (get), then, when it lacks our id, updated (set). One that
// carries another deployment's id is not touched: the run stops. One the API
// no longer knows is skipped; any other failure is a warning, and the labels
// are tried again on the next run. True when it carries our labels now (or
// is gone).
template <typename T, typename Get, typename Set>
Result<bool> labelOne(Run& r, const char* kind, const std::string& uuid, Get get, Set set) {
  if (uuid.empty()) return true;
  const cloud::Owner me = owner(r);
  auto warn = [&](const Error& e) {
    r.Out.warning("  Warning: could not label {} {}: {} (tried again on the next run)", kind, uuid,
                  e.message());
    return false;
  };
  Result<T> got = get(uuid);
  if (!got) return cloud::isGone(got.error()) || warn(got.error());
  if (cloud::carriesOwner(got->Labels, me)) return true;
  if (!cloud::labelValue(got->Labels, cloud::kDeploymentLabel).empty()) {
    return fail(cloud::notOurs(kind, nameOf(*got), uuid, got->Labels));
  }
  Status st = set(*got, cloud::withOwnerLabels(got->Labels, me));
  if (!st) return warn(st.error());
  return true;
}

// Each recorded resource given the deployment's labels; the servers' disks
// too (made with their server, they carry no labels of their own).
Status labelRecorded(Run& r) {
  cloud::Service& api = r.api();
  const cloud::Context& ctx = r.Deadline;
  const cloud::Owner me = owner(r);
  bool all = true;
  for (Host host : kHosts) {
    UC_TRY_ASSIGN(
        bool done,
        labelOne<cloud::ServerDetails>(
            r, "server", serverOf(r.State, host).UUID,
            [&](const std::string& uuid) { return api.getServerDetails(ctx, uuid); },
            [&](const cloud::ServerDetails& s, const std::vector<cloud::Label>& labels) -> Status {
              UC_TRY(api.setServerLabels(ctx, s.UUID, labels));
              for (const auto& disk : s.StorageDevices) {
                if (!disk.Storage.empty()) {
                  UC_TRY(api.setStorageLabels(ctx, disk.Storage, cloud::deploymentLabels(me)));
                }
              }
              return {};
            }));
    all = all && done;
  }
  UC_TRY_ASSIGN(bool network,
                labelOne<cloud::Network>(
                    r, "network", r.State.Network.UUID,
                    [&](const std::string& uuid) { return api.getNetwork(ctx, uuid); },
                    [&](const cloud::Network& n, const std::vector<cloud::Label>& labels) {
                      return api.setNetworkLabels(ctx, n.UUID, labels);
                    }));
  UC_TRY_ASSIGN(bool lb,
                labelOne<cloud::LoadBalancer>(
                    r, "load balancer", r.State.LB.UUID,
                    [&](const std::string& uuid) { return api.getLoadBalancer(ctx, uuid); },
                    [&](const cloud::LoadBalancer& l, const std::vector<cloud::Label>& labels) {
                      return api.setLoadBalancerLabels(ctx, l.UUID, labels);
                    }));
  UC_TRY_ASSIGN(bool storage,
                labelOne<cloud::ObjectStorage>(
                    r, "object storage", r.State.ObjectStorage.UUID,
                    [&](const std::string& uuid) { return api.getObjectStorage(ctx, uuid); },
                    [&](const cloud::ObjectStorage& o, const std::vector<cloud::Label>& labels) {
                      return api.setObjectStorageLabels(ctx, o.UUID, labels);
                    }));
  if (!(all && network && lb && storage)) return {};
  r.State.LabelsPending = false;
  UC_TRY(saveOrStop(r.Out, r.State));
  r.Out.detail("  Recorded resources labelled with deployment {}", r.State.DeploymentID);
  return {};
}

}  // namespace

Status claimDeployment(Run& r) {
  // Recorded before the first create.
  UC_TRY(saveOrStop(r.Out, r.State));
  UC_TRY(lookUpNames(r));
  if (r.State.LabelsPending) UC_TRY(labelRecorded(r));
  return {};
}

}  // namespace upcloud::provision
