/*
 * Finds what an account holds for one client name and turns a found deployment back into a state
 * record. findDeployments reads the listings in two rounds, servers, load balancers and object
 * storages first, then the networks of the zones the kept servers and load balancers are in, and
 * sorts each resource under the deployment id it is labelled with. describeDeployments prints that
 * map, and stateOf takes a single entry of it and reads the servers and the object storage again
 * for the details the state needs. An entry that holds two candidates for one place in the state
 * is refused, not guessed at.
 */
#include "cloud/discovery.h"

#include <fmt/format.h>

#include <set>

#include "cloud/labels.h"
#include "cloud/objectstorage.h"
#include "cloud/servers.h"
#include "core/beside.h"
#include "core/strings.h"

namespace upcloud::cloud {

namespace {

// The id a resource of the client carries, or "" for none.
std::string idOf(const std::vector<Label>& labels, const std::string& clientName) {
  // Both labels must be there: a resource with the right client name but no deployment label also
  // yields "", and the callers skip it.
  if (labelValue(labels, kClientLabel) != clientName) return "";
  return labelValue(labels, kDeploymentLabel);
}

}  // namespace

namespace {

// The listings findDeployments reads, side by side: the labelled servers and
// load balancers, every object storage, and then the networks of each zone
// those are in.
struct Listings {
  Result<std::vector<ServerDetails>> Servers;
  Result<std::vector<LoadBalancer>> LoadBalancers;
  Result<std::vector<ObjectStorage>> ObjectStorages;
  Result<std::vector<Network>> Networks;
};

}  // namespace

Result<std::map<std::string, FoundDeployment>> findDeployments(const Context& ctx, Service& svc,
                                                               const std::string& clientName) {
  auto failed = [](const Error& e) { return failWrap(e, "look for labelled deployments: {}"); };
  std::map<std::string, FoundDeployment> found;
  const std::string filter = labelFilter(kClientLabel, clientName);
  // Errors count in this order: servers, load balancers, networks, object
  // storages.
  Listings first;
  // Each job fills only its own field of its own Listings, and the second function moves that
  // field into first. A failed listing is stored there too, not returned at once, so that the
  // checks below can report the errors in the fixed order.
  UC_TRY(sideBySide(
      3,
      [&](size_t i) {
        Listings got;
        if (i == 0) got.Servers = svc.listServersWithLabel(ctx, filter);
        if (i == 1) got.LoadBalancers = svc.listLoadBalancersWithLabel(ctx, filter);
        if (i == 2) got.ObjectStorages = svc.listObjectStorages(ctx);
        return got;
      },
      [&](size_t i, Listings got) -> Status {
        if (i == 0) first.Servers = std::move(got.Servers);
        if (i == 1) first.LoadBalancers = std::move(got.LoadBalancers);
        if (i == 2) first.ObjectStorages = std::move(got.ObjectStorages);
        return {};
      }));
  if (!first.Servers) return failed(first.Servers.error());
  std::set<std::string> zones;
  for (auto& s : *first.Servers) {
    const std::string id = idOf(s.Labels, clientName);
    if (id.empty()) continue;
    // The zone is read before s is moved from. Only servers that passed the label check add a
    // zone, so an unrelated server causes no network listing.
    zones.insert(s.Zone);
    found[id].Servers.push_back(std::move(s));
  }
  if (!first.LoadBalancers) return failed(first.LoadBalancers.error());
  for (auto& lb : *first.LoadBalancers) {
    const std::string id = idOf(lb.Labels, clientName);
    // A load balancer in this state is left out altogether: neither it nor its zone counts for the
    // deployment.
    if (id.empty() || lb.OperationalState == "delete-server") continue;
    zones.insert(lb.Zone);
    found[id].LoadBalancers.push_back(std::move(lb));
  }
  const std::vector<std::string> zoneList(zones.begin(), zones.end());
  UC_TRY(sideBySide(
      zoneList.size(),
      [&](size_t i) {
        Listings got;
        got.Networks = svc.listNetworks(ctx, zoneList[i]);
        return got;
      },
      [&](size_t i, Listings got) -> Status {
        if (!got.Networks) return failed(got.Networks.error());
        for (auto& n : *got.Networks) {
          const std::string id = idOf(n.Labels, clientName);
          // The zone check ties a network to the one listing asked for its zone, so it cannot be
          // added twice when listings of two zones both return it.
          if (!id.empty() && n.Zone == zoneList[i]) found[id].Networks.push_back(std::move(n));
        }
        return {};
      }));
  if (!first.ObjectStorages) return failed(first.ObjectStorages.error());
  for (auto& o : *first.ObjectStorages) {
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
    // The title decides which server this is; one with neither title is ignored.
    ServerState* slot = srv.Title == appviewTitle ? &s.Appview
                        : srv.Title == holdTitle  ? &s.Hold
                                                  : nullptr;
    if (slot == nullptr) continue;
    // A filled slot means a second server of the same title; picking either could tie the state to
    // the wrong machine.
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
    // A server's zone goes first; the load balancer's fills in only when no server gave one.
    if (s.Zone.empty()) s.Zone = found.LoadBalancers[0].Zone;
  }
  if (found.ObjectStorages.size() > 1) {
    return several("object storage", found.ObjectStorages.size());
  }
  if (!found.ObjectStorages.empty()) {
    auto os = lookupObjectStorage(ctx, svc, found.ObjectStorages[0].UUID);
    if (!os) return failWrap(os.error(), "recover deployment {}: {}", id);
    s.ObjectStorage = *os;
    // Set after the assignment above, which replaces the whole record.
    s.ObjectStorage.UUID = found.ObjectStorages[0].UUID;
    // The key's secret is not known: the run replaces a key nobody uses, or
    // takes the active one with --s3-secret.
    s.ObjectStorage.AccessKeyID.clear();
  }
  // An empty zone passes: with an object storage alone there is nothing to take one from.
  if (!s.Zone.empty() && !isSafeName(s.Zone))
    return failed("the zone " + goQuote(s.Zone) + " is not a valid name");
  return s;
}

}  // namespace upcloud::cloud
