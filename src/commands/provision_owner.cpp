// The provision steps that tie the run to its deployment: the deployment id,
// the refusal of resources of our names that are someone else's, and the
// labels of resources recorded before the deployment had an id.
#include <fmt/format.h>

#include "cloud/labels.h"
#include "cloud/lookup.h"
#include "cloud/objectstorage.h"
#include "commands/common.h"
#include "commands/provision.h"

namespace upcloud::provision {

cloud::Owner owner(const Run& r) { return cloud::Owner{r.State.DeploymentID, r.Names.ClientName}; }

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

// The resources of our names that the state does not record, each checked
// against the deployment's id: one of another deployment (or none) stops
// the run here, before anything is created. What is ours is kept for the
// steps that adopt it.
Status checkNames(Run& r) {
  const cloud::Owner me = owner(r);
  Run::Claimed& c = r.Claims.emplace();
  const std::string& zone = r.Settings.Zone;
  if (r.State.ObjectStorage.UUID.empty()) {
    auto region = cloud::chooseStorageRegion(r.Deadline, r.api(), r.Out, zone);
    if (!region) return failWrap(region.error(), "object storage: {}");
    c.StorageRegion = *region;
    auto found = cloud::findObjectStorageByName(r.Deadline, r.api(), *region, r.Names.S3Name(), me);
    if (!found) return failWrap(found.error(), "object storage: {}");
    c.Storage = std::move(*found);
  }
  if (r.State.Network.UUID.empty()) {
    auto found =
        cloud::findPrivateNetworkByName(r.Deadline, r.api(), zone, r.Names.NetworkName(), me);
    if (!found) return failWrap(found.error(), "create network: {}");
    c.Network = std::move(*found);
  }
  if (r.State.Appview.UUID.empty() || r.State.Hold.UUID.empty()) {
    auto servers = r.api().listServers(r.Deadline);
    for (Host host : kHosts) {
      if (!serverOf(r.State, host).UUID.empty()) continue;
      const std::string title = mainServiceOn(host).serviceName(r.Names);
      auto found = cloud::pickServer(servers, zone, title, me);
      if (!found) return failWrap(found.error(), "create {}: {}", hostName(host));
      (host == Host::Appview ? c.Appview : c.Hold) = std::move(*found);
    }
  }
  if (r.State.LB.UUID.empty()) {
    auto found = cloud::findLoadBalancerByName(r.Deadline, r.api(), zone, r.Names.LBName(), me);
    if (!found) return failWrap(found.error(), "create LB: {}");
    c.LB = std::move(*found);
  }
  return {};
}

// Each recorded resource given the deployment's labels, keeping the labels
// it has. One labelled with another deployment's id is not touched: the run
// stops.
Status labelRecorded(Run& r) {
  const cloud::Owner me = owner(r);
  auto check = [&](const char* kind, const std::string& name, const std::string& uuid,
                   const std::vector<cloud::Label>& labels) -> Result<bool> {
    if (cloud::carriesOwner(labels, me)) return false;
    if (!cloud::labelValue(labels, cloud::kDeploymentLabel).empty()) {
      return fail(cloud::notOurs(kind, name, uuid, labels));
    }
    return true;
  };
  auto failed = [](const Error& e) { return failWrap(e, "label recorded resources: {}"); };
  for (Host host : kHosts) {
    const std::string& uuid = serverOf(r.State, host).UUID;
    if (uuid.empty()) continue;
    auto s = r.api().getServerDetails(r.Deadline, uuid);
    if (!s) return failed(s.error());
    auto needs = check("server", s->Title, uuid, s->Labels);
    if (!needs) return failed(needs.error());
    if (!*needs) continue;
    if (auto st = r.api().setServerLabels(r.Deadline, uuid, cloud::withOwnerLabels(s->Labels, me));
        !st) {
      return failed(st.error());
    }
    for (const auto& disk : s->StorageDevices) {
      if (disk.Storage.empty()) continue;
      // The disks were made with the server and carry no labels of their own.
      if (auto st = r.api().setStorageLabels(r.Deadline, disk.Storage, cloud::deploymentLabels(me));
          !st) {
        return failed(st.error());
      }
    }
  }
  if (const std::string& uuid = r.State.Network.UUID; !uuid.empty()) {
    auto n = r.api().getNetwork(r.Deadline, uuid);
    if (!n) return failed(n.error());
    auto needs = check("network", n->Name, uuid, n->Labels);
    if (!needs) return failed(needs.error());
    if (*needs) {
      if (auto st =
              r.api().setNetworkLabels(r.Deadline, uuid, cloud::withOwnerLabels(n->Labels, me));
          !st) {
        return failed(st.error());
      }
    }
  }
  if (const std::string& uuid = r.State.LB.UUID; !uuid.empty()) {
    auto lb = r.api().getLoadBalancer(r.Deadline, uuid);
    if (!lb) return failed(lb.error());
    auto needs = check("load balancer", lb->Name, uuid, lb->Labels);
    if (!needs) return failed(needs.error());
    if (*needs) {
      if (auto st = r.api().setLoadBalancerLabels(r.Deadline, uuid,
                                                  cloud::withOwnerLabels(lb->Labels, me));
          !st) {
        return failed(st.error());
      }
    }
  }
  if (const std::string& uuid = r.State.ObjectStorage.UUID; !uuid.empty()) {
    auto os = r.api().getObjectStorage(r.Deadline, uuid);
    if (!os) return failed(os.error());
    auto needs = check("object storage", os->Name, uuid, os->Labels);
    if (!needs) return failed(needs.error());
    if (*needs) {
      if (auto st = r.api().setObjectStorageLabels(r.Deadline, uuid,
                                                   cloud::withOwnerLabels(os->Labels, me));
          !st) {
        return failed(st.error());
      }
    }
  }
  r.State.LabelsPending = false;
  UC_TRY(saveOrStop(r.Out, r.State));
  r.Out.detail("  Labelled the recorded resources with deployment {}", r.State.DeploymentID);
  return {};
}

}  // namespace

Status claimDeployment(Run& r) {
  // Recorded before the first create.
  UC_TRY(saveOrStop(r.Out, r.State));
  UC_TRY(checkNames(r));
  if (r.State.LabelsPending) UC_TRY(labelRecorded(r));
  return {};
}

}  // namespace upcloud::provision
