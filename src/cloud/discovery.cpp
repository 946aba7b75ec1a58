#include "cloud/discovery.h"

#include <fmt/format.h>

#include <set>

#include "cloud/labels.h"
#include "cloud/objectstorage.h"
#include "cloud/servers.h"
#include "core/strings.h"

namespace upcloud::cloud {

namespace {

// The id a resource of the client carries, or "" for none.
std::string idOf(const std::vector<Label>& labels, const std::string& clientName) {
  if (labelValue(labels, kClientLabel) != clientName) return "";
  return labelValue(labels, kDeploymentLabel);
}

}  // namespace

Result<std::map<std::string, FoundDeployment>> findDeployments(const Context& ctx, Service& svc,
                                                               const std::string& clientName) {
  auto failed = [](const Error& e) { return failWrap(e, "look for labelled deployments: {}"); };
  std::map<std::string, FoundDeployment> found;
  const std::string filter = labelFilter(kClientLabel, clientName);
  auto servers = svc.listServersWithLabel(ctx, filter);
  if (!servers) return failed(servers.error());
  std::set<std::string> zones;
  for (auto& s : *servers) {
    const std::string id = idOf(s.Labels, clientName);
    if (id.empty()) continue;
    zones.insert(s.Zone);
    found[id].Servers.push_back(std::move(s));
  }
  auto lbs = svc.listLoadBalancersWithLabel(ctx, filter);
  if (!lbs) return failed(lbs.error());
  for (auto& lb : *lbs) {
    const std::string id = idOf(lb.Labels, clientName);
    if (id.empty() || lb.OperationalState == "delete-server") continue;
    zones.insert(lb.Zone);
    found[id].LoadBalancers.push_back(std::move(lb));
  }
  for (const auto& zone : zones) {
    auto networks = svc.listNetworks(ctx, zone);
    if (!networks) return failed(networks.error());
    for (auto& n : *networks) {
      const std::string id = idOf(n.Labels, clientName);
      if (!id.empty() && n.Zone == zone) found[id].Networks.push_back(std::move(n));
    }
  }
  auto storages = svc.listObjectStorages(ctx);
  if (!storages) return failed(storages.error());
  for (auto& o : *storages) {
    const std::string id = idOf(o.Labels, clientName);
    if (!id.empty()) found[id].ObjectStorages.push_back(std::move(o));
  }
  return found;
}

std::string describeDeployments(const std::map<std::string, FoundDeployment>& found) {
  std::string out;
  for (const auto& [id, d] : found) {
    std::vector<std::string> parts;
    for (const auto& s : d.Servers) {
      parts.push_back(fmt::format("server {} ({}, {})", s.Title, s.UUID, s.Zone));
    }
    for (const auto& n : d.Networks)
      parts.push_back(fmt::format("network {} ({})", n.Name, n.UUID));
    for (const auto& l : d.LoadBalancers) {
      parts.push_back(fmt::format("load balancer {} ({})", l.Name, l.UUID));
    }
    for (const auto& o : d.ObjectStorages) {
      parts.push_back(fmt::format("object storage {} ({}, {})", o.Name, o.UUID, o.Region));
    }
    std::string line;
    for (const auto& p : parts) line += (line.empty() ? "" : ", ") + p;
    // The id comes from the API: quoted unless it is one as we make them.
    out += fmt::format("  deployment {}: {}\n", isDeploymentID(id) ? id : goQuote(id), line);
  }
  return out;
}

Result<InfraState> stateOf(const Context& ctx, Service& svc, const std::string& id,
                           const FoundDeployment& found, const std::string& clientName,
                           const std::string& appviewTitle, const std::string& holdTitle) {
  auto failed = [&](const std::string& cause) {
    return fail(fmt::format("recover deployment {}: {}", id, cause), ErrorKind::Invalid);
  };
  auto several = [&](const char* kind, size_t n) {
    return failed(fmt::format("{} {}s carry its id (delete all but one, then run again)", n, kind));
  };
  InfraState s;
  s.DeploymentID = id;
  s.ClientName = clientName;
  for (const auto& srv : found.Servers) {
    ServerState* slot = srv.Title == appviewTitle ? &s.Appview
                        : srv.Title == holdTitle  ? &s.Hold
                                                  : nullptr;
    if (slot == nullptr) continue;
    if (!slot->UUID.empty()) return several("server", 2);
    auto details = svc.getServerDetails(ctx, srv.UUID);
    if (!details) return failWrap(details.error(), "recover deployment {}: {}", id);
    *slot = serverStateFrom(*details);
    s.Zone = srv.Zone;
  }
  if (found.Networks.size() > 1) return several("network", found.Networks.size());
  if (!found.Networks.empty()) s.Network.UUID = found.Networks[0].UUID;
  if (found.LoadBalancers.size() > 1) return several("load balancer", found.LoadBalancers.size());
  if (!found.LoadBalancers.empty()) {
    s.LB.UUID = found.LoadBalancers[0].UUID;
    if (s.Zone.empty()) s.Zone = found.LoadBalancers[0].Zone;
  }
  if (found.ObjectStorages.size() > 1) {
    return several("object storage", found.ObjectStorages.size());
  }
  if (!found.ObjectStorages.empty()) {
    auto os = lookupObjectStorage(ctx, svc, found.ObjectStorages[0].UUID);
    if (!os) return failWrap(os.error(), "recover deployment {}: {}", id);
    s.ObjectStorage = *os;
    s.ObjectStorage.UUID = found.ObjectStorages[0].UUID;
    // The key's secret is not known: the run replaces a key nobody uses, or
    // takes the active one with --s3-secret.
    s.ObjectStorage.AccessKeyID.clear();
  }
  if (!s.Zone.empty() && !isSafeName(s.Zone))
    return failed("the zone " + goQuote(s.Zone) + " is not a valid name");
  return s;
}

}  // namespace upcloud::cloud
