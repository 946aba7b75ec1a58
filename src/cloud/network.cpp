/*
 * Builds the request for a private network and sends it through createOnce, paired with a look-up
 * by name, so that a lost reply need not lead to a second network.
 */
#include "cloud/network.h"

#include "cloud/lookup.h"

namespace upcloud::cloud {

CreateNetworkRequest privateNetworkRequest(const std::string& name, const std::string& zone) {
  IPNetwork ipn;
  ipn.Address = kPrivateNetworkCIDR;
  ipn.Family = "IPv4";
  ipn.DHCP = true;
  ipn.DHCPDefaultRoute = false;
  ipn.DHCPDNS.assign(std::begin(kPrivateNetworkDNS), std::end(kPrivateNetworkDNS));
  CreateNetworkRequest req;
  req.Name = name;
  req.Zone = zone;
  req.IPNetworks = {ipn};
  return req;
}

Result<std::string> createPrivateNetwork(const Context& ctx, Service& svc, const std::string& name,
                                         const std::string& zone, const Owner& owner) {
  CreateNetworkRequest req = privateNetworkRequest(name, zone);
  if (!owner.DeploymentID.empty()) req.Labels = deploymentLabels(owner);
  // Up to three sends share the one req, labels included; a failed look-up returns the create's
  // error, not its own.
  auto made = createOnce<std::string>(
      ctx,
      [&]() -> Result<std::string> {
        UC_TRY_ASSIGN(Network net, svc.createNetwork(ctx, req));
        return net.UUID;
      },
      [&] { return findPrivateNetworkByName(ctx, svc, zone, name, owner); });
  if (!made) return fail(made.error());
  // createOnce takes a reply without a UUID as success and does not send again, so it is caught
  // here.
  if (made->Value.empty()) return fail("reply has no uuid", ErrorKind::Invalid);
  return std::move(made->Value);
}

}  // namespace upcloud::cloud
