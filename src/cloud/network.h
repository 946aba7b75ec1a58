// The deployment's private network, which joins the two servers and the
// load balancer.
#pragma once

#include <string>

#include "cloud/api.h"
#include "cloud/context.h"
#include "cloud/labels.h"
#include "core/error.h"

namespace upcloud::cloud {

// The private network's one IPv4 range.
inline constexpr const char* kPrivateNetworkCIDR = "10.0.1.0/24";
// The DNS servers its DHCP hands out, in this order.
inline constexpr const char* kPrivateNetworkDNS[] = {"8.8.8.8", "1.1.1.1"};

// The create request: `name` in `zone` with one IPv4 network
// kPrivateNetworkCIDR, DHCP on, no DHCP default route, the two DNS servers;
// no router, gateway or labels.
CreateNetworkRequest privateNetworkRequest(const std::string& name, const std::string& zone);

// Creates that network (POST /network/) and returns its UUID; when the reply
// is lost, the network of that name that the zone then has (it is sent again
// only when there is none). The API's error unchanged; "reply has no uuid".
// The network carries the owner's labels; the look-up after a lost reply
// adopts only the owner's (findPrivateNetworkByName).
[[nodiscard]] Result<std::string> createPrivateNetwork(const Context& ctx, Service& svc,
                                                       const std::string& name,
                                                       const std::string& zone,
                                                       const Owner& owner = {});

}  // namespace upcloud::cloud
