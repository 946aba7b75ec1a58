// The managed load balancer, the deployment's only public web entry: HTTPS
// for every public domain, the hold's domain routed to the hold server and
// everything else to the appview server over the private network, forwarded
// headers set, plain HTTP redirected to HTTPS. Created in one request;
// its forwarded-headers rule and its certificates are ensured on every run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/api.h"
#include "cloud/context.h"
#include "cloud/labels.h"
#include "core/error.h"
#include "core/naming.h"
#include "ui/reporter.h"

namespace upcloud::cloud {

// The plan the load balancer is created with unless --lb-plan names
// another. Not among the plans recorded from the API (development,
// production-small); the API's account limits name it, so it is taken to
// exist (not confirmed). The plan is checked against GET
// /load-balancer/plans before a creation, and never swapped for another
// plan: that would change the price.
inline constexpr const char* kDefaultLBPlan = "essentials";
inline constexpr const char* kHTTPSFrontend = "https";
inline constexpr const char* kHTTPRedirectFrontend = "http-redirect";
inline constexpr const char* kForwardedHeadersRule = "set-forwarded-headers";
inline constexpr const char* kRouteHoldRule = "route-hold";
inline constexpr const char* kRedirectRule = "redirect-https";

// cfg.LBPlan, or kDefaultLBPlan when it is empty.
std::string lbPlanOf(const InfraConfig& cfg);

// "tls-" followed by the domain with every "." replaced by "-": the name of
// both the certificate bundle and the TLS configuration of that domain.
std::string lbCertificateName(const std::string& domain);

// The rules of the two frontends. Matching stops at the first rule that
// matches, and the sources disagree on whether a lower or a higher priority
// goes first, so the two rules of "https" match disjoint requests and
// neither order changes what a request gets:
// - "route-hold" (priority 10): host is the hold domain; sets the forwarded
//   headers, then uses the backend "hold";
// - "set-forwarded-headers" (priority 1): host is not the hold domain
//   (the same matcher, inverse); sets the forwarded headers (the frontend's
//   default backend, appview, takes the request).
// "redirect-https" (priority 10) on "http-redirect" has no matcher: the
// frontend listens on port 80 only, and the API's src_port matcher is the
// client's source port, not the frontend's.
nlohmann::ordered_json routeHoldRule(const std::string& holdDomain);
nlohmann::ordered_json forwardedHeadersRule(const std::string& holdDomain);
nlohmann::ordered_json redirectRule();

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
// (plans offered: <names>); choose one with --lb-plan NAME". A list that cannot be read decides
// nothing: the line "  Load-balancer plans unavailable (<cause>); creating with plan <plan>" is
// printed and the creation request is left to judge the plan.
[[nodiscard]] Status checkLBPlan(const Context& ctx, Service& svc, ui::Reporter& out,
                                 const std::string& plan);
// The same for a plan list asked for already (beside other look-ups).
[[nodiscard]] Status checkLBPlan(const Result<std::vector<LBPlan>>& plans, ui::Reporter& out,
                                 const std::string& plan);

// Sends loadBalancerRequest(...) with lbPlanOf(cfg), which the caller's
// preflight has checked (checkLBPlan) before anything was created, and
// returns the load balancer as the API replies; there is no wait for it to
// come up. When the reply is lost,
// the load balancer of that name in the zone (it is sent again only when
// there is none). The API's error unchanged; "reply has no uuid".
[[nodiscard]] Result<LoadBalancer> createLoadBalancer(
    const Context& ctx, Service& svc, ui::Reporter& out, const InfraConfig& cfg,
    const Naming& naming, const std::string& networkUUID, const std::string& appviewIP,
    const std::string& holdIP, const std::string& holdDomain, const Owner& owner = {});

// How each rule ensureLBForwardedHeaders looks after compares with what the
// load balancer has, read only (for a plan). Error: "get frontend rules:
// <cause>".
struct LBRuleDiff {
  enum class Kind { Same, Differs, Missing };
  std::string Frontend;
  std::string Name;
  Kind What;
};
[[nodiscard]] Result<std::vector<LBRuleDiff>> lbRuleDiffs(const Context& ctx, Service& svc,
                                                          const std::string& lbUUID,
                                                          const std::string& holdDomain);

// Brings the rules of both frontends to the shape above, rule by rule and
// "route-hold" first: a rule of that name is created when the frontend has
// none (a creation whose reply is lost is followed by a look at the rules,
// not by a second rule), and replaced (PUT by name) when its priority,
// matchers or actions differ, as those of an older load balancer do. Rules
// of other names are left alone. Shows "  Forwarded headers rule: exists"
// (or "created", "updated"), and "  Load-balancer rule <name>: created" (or
// "updated") for the other rules only when they changed. Errors: "get
// frontend rules: <cause>", "create forwarded headers rule: <cause>",
// "create rule <name>: <cause>", "update rule <name>: <cause>".
[[nodiscard]] Status ensureLBForwardedHeaders(const Context& ctx, Service& svc, ui::Reporter& out,
                                              const std::string& lbUUID,
                                              const std::string& holdDomain);

// For each domain in order: when the "https" frontend (as read once at the
// start) has a TLS configuration of the domain's certificate name, shows
// "  TLS certificate: <domain> (exists)"; otherwise attaches the bundle of
// that name to the "https" frontend and shows "  TLS certificate: <domain>".
// The bundle is the deployment's one of that name when there is one: a uuid
// of book.Own (left by an earlier run whose attachment failed: "
// certificate bundle <name>: <uuid> (found by name, adopted)"; the bundles
// are listed once, when the first domain needs one); a bundle of the name
// that is not in book.Own is another deployment's and is left alone, unless
// the name is in book.Pending (a creation whose reply was lost before a
// stop): then the one bundle of the name that no load balancer uses is
// taken. Else a new dynamic ECDSA bundle for the domain: book.Sending is
// told before it is requested, book.Made as soon as it exists, before it is
// attached. A
// domain listed twice is handled twice, with one bundle. A creation or
// attachment whose reply is lost is looked up before it is sent again. Stops
// at the first failure. Errors: "get load balancer: <cause>", "create TLS
// cert for <domain>: <cause>" (two bundles of the name: ambiguousName),
// "attach TLS cert <domain> to frontend: <cause>".
struct BundleRecord {
  std::vector<std::string> Own;      // the uuids the deployment recorded
  std::vector<std::string> Pending;  // names whose creation was sent, uuid unknown
  // Called, when set, before a creation is sent and once the bundle exists.
  std::function<Status(const std::string& name)> Sending;
  std::function<Status(const std::string& name, const std::string& uuid)> Made;
};
[[nodiscard]] Status ensureLBCertificates(const Context& ctx, Service& svc, ui::Reporter& out,
                                          const std::string& lbUUID,
                                          const std::vector<std::string>& tlsDomains,
                                          const BundleRecord& book = {});

// The domains of tlsDomains, in order, whose certificate (lbCertificateName)
// the "https" frontend of lb has no TLS configuration for.
std::vector<std::string> missingCertificates(const LoadBalancer& lb,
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
