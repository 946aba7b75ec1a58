/*
 * Looks up existing cloud resources by name, so that a run can adopt what is already there instead
 * of creating it twice. A lookup narrows a listing to the entries with the wanted name and place,
 * then hands them to a shared decision that yields the one match, an empty optional or an error.
 * For servers, networks, object storages and load balancers that decision first checks the owner's
 * labels; certificate bundles are matched against recorded uuids instead. An empty optional is a
 * success meaning nothing was found, while a failed listing comes back as an error, so callers
 * must keep the two apart.
 */
#include "cloud/lookup.h"

#include <fmt/format.h>

#include <algorithm>

namespace upcloud::cloud {

namespace {

// The one element of matches, none, or ambiguousName.
template <typename T>
Result<std::optional<T>> onlyOne(std::vector<T> matches, const std::string& kind,
                                 const std::string& name, const std::string& zone) {
  if (matches.empty()) return std::optional<T>();
  if (matches.size() == 1) return std::optional<T>(std::move(matches.front()));
  // Two or more are left here. None is picked, since the choice would depend on the order of the
  // listing; all the uuids go into the error.
  std::vector<std::string> uuids;
  for (const auto& m : matches) uuids.push_back(m.UUID);
  return tl::unexpected<Error>(ambiguousName(kind, name, zone, uuids));
}

Error lookupError(const Error& cause, const std::string& kind, const std::string& name) {
  return wrap(cause, "look up {} {}: {}", kind, name);
}

// The adoption decision over the resources of one name: any that lacks the
// owner's id stops the run (notOurs); of the owner's, the one, none, or
// ambiguousName.
template <typename T>
Result<std::optional<T>> onlyOurs(std::vector<T> matches, const Owner& owner,
                                  const std::string& kind, const std::string& name,
                                  const std::string& zone) {
  // Ownership is checked before the count. One owned and one foreign match give notOurs, not the
  // owned one, and two foreign matches also give notOurs rather than ambiguousName, whose text
  // tells the user to delete resources.
  for (const auto& m : matches) {
    if (!carriesOwner(m.Labels, owner)) {
      return tl::unexpected<Error>(notOurs(kind, name, m.UUID, m.Labels));
    }
  }
  return onlyOne(std::move(matches), kind, name, zone);
}

}  // namespace

// The kind is made plural by adding an "s", so it must be passed in the singular. Kind "server",
// name "web", zone "z1" and uuids a and b give "2 servers named web in z1: a, b (delete all but
// one, then run again)". An empty zone leaves out the " in ..." part.
Error ambiguousName(const std::string& kind, const std::string& name, const std::string& zone,
                    const std::vector<std::string>& uuids) {
  std::string list;
  for (const auto& u : uuids) list += (list.empty() ? "" : ", ") + u;
  return Error(fmt::format("{} {}s named {}{}: {} (delete all but one, then run again)",
                           uuids.size(), kind, name, zone.empty() ? "" : " in " + zone, list));
}

namespace {}  // namespace

// Takes the listing as a Result, so one listing can serve several lookups and its failure is still
// reported here with the name that was sought. A server matches by title or by hostname.
Result<std::optional<ServerDetails>> pickServer(const Result<std::vector<ServerDetails>>& servers,
                                                const std::string& zone, const std::string& title,
                                                const Owner& owner) {
  if (!servers) return tl::unexpected<Error>(lookupError(servers.error(), "server", title));
  std::vector<ServerDetails> matches;
  for (const auto& s : *servers) {
    if (s.Zone == zone && (s.Title == title || s.Hostname == title)) matches.push_back(s);
  }
  return onlyOurs(std::move(matches), owner, "server", title, zone);
}

Result<std::optional<ServerDetails>> findServerByName(const Context& ctx, Service& svc,
                                                      const std::string& zone,
                                                      const std::string& title,
                                                      const Owner& owner) {
  return pickServer(svc.listServers(ctx), zone, title, owner);
}

Result<std::optional<ServerDetails>> findOwnServer(const Context& ctx, Service& svc,
                                                   const std::string& zone,
                                                   const std::string& title, const Owner& owner) {
  // The request asks only for servers with this deployment's label, so a same-named server of
  // another deployment should not stop the run as it does in findServerByName. What comes back
  // still passes the ownership check in pickServer.
  return pickServer(
      svc.listServersWithLabel(ctx, labelFilter(kDeploymentLabel, owner.DeploymentID)), zone, title,
      owner);
}

Result<std::optional<std::string>> findPrivateNetworkByName(const Context& ctx, Service& svc,
                                                            const std::string& zone,
                                                            const std::string& name,
                                                            const Owner& owner) {
  auto networks = svc.listNetworks(ctx, zone);
  if (!networks) {
    return tl::unexpected<Error>(lookupError(networks.error(), "network", name));
  }
  // The listing is local to this call, so matches are moved out of it; pickServer copies because
  // its list belongs to the caller.
  std::vector<Network> matches;
  for (auto& n : *networks) {
    // The zone filter of the listing is not relied on.
    if (n.Type == "private" && n.Name == name && n.Zone == zone) matches.push_back(std::move(n));
  }
  UC_TRY_ASSIGN(std::optional<Network> found,
                onlyOurs(std::move(matches), owner, "network", name, zone));
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(found->UUID);
}

Result<std::optional<ObjectStorage>> findObjectStorageByName(const Context& ctx, Service& svc,
                                                             const std::string& region,
                                                             const std::string& name,
                                                             const Owner& owner) {
  return pickObjectStorage(svc.listObjectStorages(ctx), region, name, owner);
}

Result<std::optional<ObjectStorage>> pickObjectStorage(
    const Result<std::vector<ObjectStorage>>& storages, const std::string& region,
    const std::string& name, const Owner& owner) {
  if (!storages) {
    return tl::unexpected<Error>(lookupError(storages.error(), "object storage", name));
  }
  std::vector<ObjectStorage> matches;
  for (const auto& o : *storages) {
    if (o.Name == name && o.Region == region) matches.push_back(o);
  }
  // The region takes the place of the zone, here only as text for the ambiguousName message.
  return onlyOurs(std::move(matches), owner, "object storage", name, region);
}

Result<std::optional<LoadBalancer>> findLoadBalancerByName(const Context& ctx, Service& svc,
                                                           const std::string& zone,
                                                           const std::string& name,
                                                           const Owner& owner) {
  auto lbs = svc.listLoadBalancers(ctx);
  if (!lbs) {
    return tl::unexpected<Error>(lookupError(lbs.error(), "load balancer", name));
  }
  // Entries under deletion are dropped before ownership and count are judged. One such entry
  // beside a live one gives the live one, not ambiguousName, and one alone gives an empty
  // optional, as if the name were free.
  std::vector<LoadBalancer> matches;
  for (auto& lb : *lbs) {
    // One that is being deleted (a teardown not yet done) is not taken over,
    // whichever of the deletion's states ("delete-dns", "delete-network",
    // "delete-server", "delete-service") it is in.
    if (lb.OperationalState.rfind("delete-", 0) == 0) continue;
    if (lb.Name == name && lb.Zone == zone) matches.push_back(std::move(lb));
  }
  return onlyOurs(std::move(matches), owner, "load balancer", name, zone);
}

// Ownership rests on the uuids in own, not on labels. A bundle of the same name with another uuid
// is passed over without an error, and an empty own finds nothing. The list comes already
// unwrapped, so the caller deals with a failed listing.
Result<std::optional<CertificateBundle>> pickCertificateBundle(
    const std::vector<CertificateBundle>& bundles, const std::string& name,
    const std::vector<std::string>& own) {
  std::vector<CertificateBundle> matches;
  for (const auto& b : bundles) {
    if (b.Name == name && std::find(own.begin(), own.end(), b.UUID) != own.end()) {
      matches.push_back(b);
    }
  }
  return onlyOne(std::move(matches), "certificate bundle", name, "");
}

}  // namespace upcloud::cloud
