// The managed load balancer, the deployment's only public web entry: HTTPS
// for every public domain, the hold's domain routed to the hold server and
// everything else to the appview server over the private network, forwarded
// headers set, plain HTTP redirected to HTTPS. Created in one request;
// its forwarded-headers rule and its certificates are ensured on every run.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/api.h"
#include "cloud/context.h"
#include "core/error.h"
#include "core/naming.h"
#include "ui/reporter.h"

namespace upcloud::cloud {

// The plan the load balancer is created with. Not among the plans recorded
// from the API (development, production-small); the API's account limits
// name it, so it is taken to exist (not confirmed). It is checked against
// GET /load-balancer/plans before a creation, and never swapped for another
// plan: that would change the price.
inline constexpr const char* kLBPlan = "essentials";
inline constexpr const char* kHTTPSFrontend = "https";
inline constexpr const char* kHTTPRedirectFrontend = "http-redirect";
inline constexpr const char* kForwardedHeadersRule = "set-forwarded-headers";

// "tls-" followed by the domain with every "." replaced by "-": the name of
// both the certificate bundle and the TLS configuration of that domain.
std::string lbCertificateName(const std::string& domain);

// The "set-forwarded-headers" rule: priority 1, no matchers, one
// set_forwarded_headers action.
nlohmann::ordered_json forwardedHeadersRule();

// The whole create request: both frontends ("https" on 443 with the
// forwarded-headers and route-hold rules, "http-redirect" on 80 with the
// redirect), the backends "appview" (appviewIP:5000, /health) and "hold"
// (holdIP:8080, /xrpc/_health), public and private networks, no resolvers.
nlohmann::ordered_json loadBalancerRequest(const InfraConfig& cfg, const Naming& naming,
                                           const std::string& networkUUID,
                                           const std::string& appviewIP, const std::string& holdIP,
                                           const std::string& holdDomain);

// Reads the plans the API offers (GET /load-balancer/plans) and fails when
// `plan` is not among them: "load-balancer plan \"<plan>\" is not offered
// (plans offered: <names>)". A list that cannot be read decides nothing: the
// line "  Load-balancer plans unavailable (<cause>); creating with plan
// <plan>" is printed and the creation request is left to judge the plan.
[[nodiscard]] Status checkLBPlan(const Context& ctx, Service& svc, ui::Reporter& out,
                                 const std::string& plan);

// Checks kLBPlan (checkLBPlan; its error unchanged, nothing is created),
// then sends loadBalancerRequest(...) and returns the load balancer as the
// API replies; there is no wait for it to come up. When the reply is lost,
// the load balancer of that name in the zone (it is sent again only when
// there is none). The API's error unchanged; "reply has no uuid".
[[nodiscard]] Result<LoadBalancer> createLoadBalancer(
    const Context& ctx, Service& svc, ui::Reporter& out, const InfraConfig& cfg,
    const Naming& naming, const std::string& networkUUID, const std::string& appviewIP,
    const std::string& holdIP, const std::string& holdDomain);

// Makes sure the "https" frontend has a rule named exactly
// "set-forwarded-headers", showing "  Forwarded headers rule: exists" or,
// after creating it, "  Forwarded headers rule: created" (a creation whose
// reply is lost is followed by a look at the rules, not by a second rule).
// Errors: "get frontend rules: <cause>", "create forwarded headers rule:
// <cause>".
[[nodiscard]] Status ensureLBForwardedHeaders(const Context& ctx, Service& svc, ui::Reporter& out,
                                              const std::string& lbUUID);

// For each domain in order: when the "https" frontend (as read once at the
// start) has a TLS configuration of the domain's certificate name, shows
// "  TLS certificate: <domain> (exists)"; otherwise attaches the bundle of
// that name to the "https" frontend and shows "  TLS certificate: <domain>".
// The bundle is the account's one of that name when there is one (left by an
// earlier run whose attachment failed: "  certificate bundle <name>: <uuid>
// (found by name, adopted)"; the bundles are listed once, when the first
// domain needs one), else a new dynamic ECDSA bundle for the domain. A
// domain listed twice is handled twice, with one bundle. A creation or
// attachment whose reply is lost is looked up before it is sent again. Stops
// at the first failure. Errors: "get load balancer: <cause>", "create TLS
// cert for <domain>: <cause>" (two bundles of the name: ambiguousName),
// "attach TLS cert <domain> to frontend: <cause>".
[[nodiscard]] Status ensureLBCertificates(const Context& ctx, Service& svc, ui::Reporter& out,
                                          const std::string& lbUUID,
                                          const std::vector<std::string>& tlsDomains);

// The dns_name of the load balancer's network of type "public" (the last one
// when there are several), or empty; also empty when that value is not a
// host name (isDNSName), since it is shown as the target of DNS records.
std::string lbPublicDNSName(const LoadBalancer& lb);

// Labels of letters, digits, hyphens and underscores (1 to 63 each) joined
// by dots, 253 bytes at most, a final dot allowed.
bool isDNSName(std::string_view name);

// Reads the load balancer and returns lbPublicDNSName of it; the read's
// error unchanged.
[[nodiscard]] Result<std::string> readLBDNSName(const Context& ctx, Service& svc,
                                                const std::string& lbUUID);

}  // namespace upcloud::cloud
