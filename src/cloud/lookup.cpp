#include "cloud/lookup.h"

#include <fmt/format.h>

namespace upcloud::cloud {

namespace {

// The one element of matches, none, or ambiguousName.
template <typename T>
Result<std::optional<T>> onlyOne(std::vector<T> matches, const std::string& kind,
                                 const std::string& name, const std::string& zone) {
  if (matches.empty()) return std::optional<T>();
  if (matches.size() == 1) return std::optional<T>(std::move(matches.front()));
  std::vector<std::string> uuids;
  for (const auto& m : matches) uuids.push_back(m.UUID);
  return tl::unexpected<Error>(ambiguousName(kind, name, zone, uuids));
}

Error lookupError(const Error& cause, const std::string& kind, const std::string& name) {
  return wrap(cause, "look up {} {}: {}", kind, name);
}

}  // namespace

Error ambiguousName(const std::string& kind, const std::string& name, const std::string& zone,
                    const std::vector<std::string>& uuids) {
  std::string list;
  for (const auto& u : uuids) list += (list.empty() ? "" : ", ") + u;
  return Error(fmt::format("{} {}s named {}{}: {} (delete all but one, then run again)",
                           uuids.size(), kind, name, zone.empty() ? "" : " in " + zone, list));
}

Result<std::optional<ServerDetails>> findServerByName(const Context& ctx, Service& svc,
                                                      const std::string& zone,
                                                      const std::string& title) {
  auto servers = svc.listServers(ctx);
  if (!servers) return tl::unexpected<Error>(lookupError(servers.error(), "server", title));
  std::vector<ServerDetails> matches;
  for (auto& s : *servers) {
    if (s.Zone == zone && (s.Title == title || s.Hostname == title))
      matches.push_back(std::move(s));
  }
  return onlyOne(std::move(matches), "server", title, zone);
}

Result<std::optional<std::string>> findPrivateNetworkByName(const Context& ctx, Service& svc,
                                                            const std::string& zone,
                                                            const std::string& name) {
  auto networks = svc.listNetworks(ctx, zone);
  if (!networks) {
    return tl::unexpected<Error>(lookupError(networks.error(), "network", name));
  }
  std::vector<Network> matches;
  for (auto& n : *networks) {
    // The zone filter of the listing is not relied on.
    if (n.Type == "private" && n.Name == name && n.Zone == zone) matches.push_back(std::move(n));
  }
  UC_TRY_ASSIGN(std::optional<Network> found, onlyOne(std::move(matches), "network", name, zone));
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(found->UUID);
}

Result<std::optional<ObjectStorage>> findObjectStorageByName(const Context& ctx, Service& svc,
                                                             const std::string& name) {
  auto storages = svc.listObjectStorages(ctx);
  if (!storages) {
    return tl::unexpected<Error>(lookupError(storages.error(), "object storage", name));
  }
  std::vector<ObjectStorage> matches;
  for (auto& o : *storages) {
    if (o.Name == name) matches.push_back(std::move(o));
  }
  return onlyOne(std::move(matches), "object storage", name, "");
}

Result<std::optional<LoadBalancer>> findLoadBalancerByName(const Context& ctx, Service& svc,
                                                           const std::string& zone,
                                                           const std::string& name) {
  auto lbs = svc.listLoadBalancers(ctx);
  if (!lbs) {
    return tl::unexpected<Error>(lookupError(lbs.error(), "load balancer", name));
  }
  std::vector<LoadBalancer> matches;
  for (auto& lb : *lbs) {
    // One that is being deleted (a teardown not yet done) is not taken over,
    // whichever of the deletion's states ("delete-dns", "delete-network",
    // "delete-server", "delete-service") it is in.
    if (lb.OperationalState.rfind("delete-", 0) == 0) continue;
    if (lb.Name == name && lb.Zone == zone) matches.push_back(std::move(lb));
  }
  return onlyOne(std::move(matches), "load balancer", name, zone);
}

Result<std::optional<CertificateBundle>> pickCertificateBundle(
    const std::vector<CertificateBundle>& bundles, const std::string& name) {
  std::vector<CertificateBundle> matches;
  for (const auto& b : bundles) {
    if (b.Name == name) matches.push_back(b);
  }
  return onlyOne(std::move(matches), "certificate bundle", name, "");
}

}  // namespace upcloud::cloud
