#include "cloud/network.h"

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
                                         const std::string& zone) {
  UC_TRY_ASSIGN(Network net, svc.createNetwork(ctx, privateNetworkRequest(name, zone)));
  return net.UUID;
}

}  // namespace upcloud::cloud
