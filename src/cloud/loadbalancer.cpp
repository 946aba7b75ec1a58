#include "cloud/loadbalancer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <set>

#include "cloud/lookup.h"

#include "render/catalogue.h"

namespace upcloud::cloud {

using nlohmann::ordered_json;

namespace {

ordered_json rule(const char* name, int priority, ordered_json matchers, ordered_json action) {
  ordered_json r = ordered_json::object();
  r["name"] = name;
  r["priority"] = priority;
  r["matchers"] = std::move(matchers);
  r["actions"] = ordered_json::array({std::move(action)});
  return r;
}

ordered_json frontend(const char* name, int port, ordered_json rules) {
  ordered_json f = ordered_json::object();
  f["name"] = name;
  f["mode"] = "http";
  f["port"] = port;
  f["default_backend"] = mainServiceOn(Host::Appview).Name;
  f["networks"] = ordered_json::array({{{"name", "public"}}});
  f["rules"] = std::move(rules);
  return f;
}

// The backend of a server's main service: one static member, the service's
// port on the server's private address, and its health path.
ordered_json backend(const ServiceRow& service, const std::string& ip) {
  ordered_json m = ordered_json::object();
  m["name"] = std::string(service.Name) + "-1";
  m["type"] = "static";
  m["ip"] = ip;
  m["port"] = service.Port;
  m["weight"] = 100;
  m["max_sessions"] = 1000;
  m["enabled"] = true;
  ordered_json props = ordered_json::object();
  props["health_check_type"] = "http";
  props["health_check_url"] = service.HealthPath;
  ordered_json b = ordered_json::object();
  b["name"] = service.Name;
  b["members"] = ordered_json::array({std::move(m)});
  b["properties"] = std::move(props);
  return b;
}

ordered_json network(const char* name, const char* type) {
  ordered_json n = ordered_json::object();
  n["name"] = name;
  n["type"] = type;
  n["family"] = "IPv4";
  return n;
}

}  // namespace

std::string lbCertificateName(const std::string& domain) {
  std::string name = "tls-" + domain;
  for (size_t i = 4; i < name.size(); ++i) {
    if (name[i] == '.') name[i] = '-';
  }
  return name;
}

ordered_json forwardedHeadersRule() {
  return rule(kForwardedHeadersRule, 1, ordered_json::array(),
              {{"type", "set_forwarded_headers"},
               {"action_set_forwarded_headers", ordered_json::object()}});
}

ordered_json loadBalancerRequest(const InfraConfig& cfg, const Naming& naming,
                                 const std::string& networkUUID, const std::string& appviewIP,
                                 const std::string& holdIP, const std::string& holdDomain) {
  ordered_json routeHold =
      rule("route-hold", 10,
           ordered_json::array({{{"type", "host"}, {"match_host", {{"value", holdDomain}}}}}),
           {{"type", "use_backend"},
            {"action_use_backend", {{"backend", mainServiceOn(Host::Hold).Name}}}});
  ordered_json redirect =
      rule("redirect-https", 10,
           ordered_json::array(
               {{{"type", "src_port"}, {"match_src_port", {{"method", "equal"}, {"value", 80}}}}}),
           {{"type", "http_redirect"}, {"action_http_redirect", {{"scheme", "https"}}}});

  ordered_json body = ordered_json::object();
  body["name"] = naming.LBName();
  body["plan"] = kLBPlan;
  body["zone"] = cfg.Zone;
  body["configured_status"] = "started";
  ordered_json privateNet = network("private", "private");
  privateNet["uuid"] = networkUUID;
  body["networks"] = ordered_json::array({network("public", "public"), privateNet});
  body["frontends"] = ordered_json::array(
      {frontend(kHTTPSFrontend, 443, ordered_json::array({forwardedHeadersRule(), routeHold})),
       frontend(kHTTPRedirectFrontend, 80, ordered_json::array({redirect}))});
  ordered_json backends = ordered_json::array();
  for (Host host : kHosts) {
    backends.push_back(backend(mainServiceOn(host), host == Host::Appview ? appviewIP : holdIP));
  }
  body["backends"] = std::move(backends);
  body["resolvers"] = ordered_json::array();
  return body;
}

Status checkLBPlan(const Context& ctx, Service& svc, ui::Reporter& out, const std::string& plan) {
  auto plans = svc.getLoadBalancerPlans(ctx);
  if (!plans) {
    out.detail("  Load-balancer plans unavailable ({}); creating with plan {}",
               plans.error().message(), plan);
    return {};
  }
  std::vector<std::string> names;
  for (const auto& p : *plans) {
    if (p.Name == plan) return {};
    names.push_back(p.Name);
  }
  return fail(
      fmt::format("load-balancer plan \"{}\" is not offered (plans offered: {})", plan,
                  names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ", "))));
}

Result<LoadBalancer> createLoadBalancer(const Context& ctx, Service& svc, ui::Reporter& out,
                                        const InfraConfig& cfg, const Naming& naming,
                                        const std::string& networkUUID,
                                        const std::string& appviewIP, const std::string& holdIP,
                                        const std::string& holdDomain) {
  UC_TRY(checkLBPlan(ctx, svc, out, kLBPlan));
  const ordered_json body =
      loadBalancerRequest(cfg, naming, networkUUID, appviewIP, holdIP, holdDomain);
  auto made = createOnce<LoadBalancer>(
      ctx, [&] { return svc.createLoadBalancer(ctx, body); },
      [&] { return findLoadBalancerByName(ctx, svc, cfg.Zone, naming.LBName()); });
  if (!made) return fail(made.error());
  if (made->Value.UUID.empty()) return fail("reply has no uuid", ErrorKind::Invalid);
  return std::move(made->Value);
}

Status ensureLBForwardedHeaders(const Context& ctx, Service& svc, ui::Reporter& out,
                                const std::string& lbUUID) {
  auto rules = svc.listFrontendRules(ctx, lbUUID, kHTTPSFrontend);
  if (!rules) return failWrap(rules.error(), "get frontend rules: {}");
  for (const auto& r : *rules) {
    if (r.Name == kForwardedHeadersRule) {
      out.detail("  Forwarded headers rule: exists");
      return {};
    }
  }
  auto created = createOnce<LBRule>(
      ctx,
      [&] { return svc.createFrontendRule(ctx, lbUUID, kHTTPSFrontend, forwardedHeadersRule()); },
      [&]() -> Result<std::optional<LBRule>> {
        UC_TRY_ASSIGN(std::vector<LBRule> now, svc.listFrontendRules(ctx, lbUUID, kHTTPSFrontend));
        for (auto& r : now) {
          if (r.Name == kForwardedHeadersRule) return std::optional<LBRule>(std::move(r));
        }
        return std::optional<LBRule>();
      });
  if (!created) return failWrap(created.error(), "create forwarded headers rule: {}");
  out.detail("  Forwarded headers rule: created");
  return {};
}

namespace {

// Whether the "https" frontend of the load balancer now has a TLS
// configuration called name.
Result<std::optional<LBTLSConfig>> findTLSConfig(const Context& ctx, Service& svc,
                                                 const std::string& lbUUID,
                                                 const std::string& name) {
  UC_TRY_ASSIGN(LoadBalancer lb, svc.getLoadBalancer(ctx, lbUUID));
  for (const auto& fe : lb.Frontends) {
    if (fe.Name != kHTTPSFrontend) continue;
    for (const auto& tls : fe.TLSConfigs) {
      if (tls.Name == name) return std::optional<LBTLSConfig>(tls);
    }
  }
  return std::optional<LBTLSConfig>();
}

}  // namespace

Status ensureLBCertificates(const Context& ctx, Service& svc, ui::Reporter& out,
                            const std::string& lbUUID, const std::vector<std::string>& tlsDomains) {
  auto lb = svc.getLoadBalancer(ctx, lbUUID);
  if (!lb) return failWrap(lb.error(), "get load balancer: {}");
  // Read once: a certificate attached in this loop does not count for a
  // domain that comes again later in the list.
  std::set<std::string> attached;
  for (const auto& fe : lb->Frontends) {
    if (fe.Name != kHTTPSFrontend) continue;
    for (const auto& tls : fe.TLSConfigs) attached.insert(tls.Name);
  }
  // The account's bundles, listed when the first domain needs one: a bundle
  // whose attachment failed on an earlier run is there under its name and is
  // attached now instead of a second one being made. Bundles made in this
  // run are added as they come.
  std::optional<std::vector<CertificateBundle>> bundles;
  std::vector<std::string> made;
  for (const auto& domain : tlsDomains) {
    const std::string name = lbCertificateName(domain);
    if (attached.count(name) != 0) {
      out.detail("  TLS certificate: {} (exists)", domain);
      continue;
    }
    if (!bundles) {
      auto listed = svc.listCertificateBundles(ctx);
      if (!listed) return failWrap(listed.error(), "create TLS cert for {}: {}", domain);
      bundles = std::move(*listed);
    }
    auto known = pickCertificateBundle(*bundles, name);
    if (!known) return failWrap(known.error(), "create TLS cert for {}: {}", domain);
    std::string bundleUUID;
    if (*known) {
      bundleUUID = (*known)->UUID;
      if (std::none_of(made.begin(), made.end(), [&](const std::string& m) { return m == name; })) {
        out.detail("  certificate bundle {}: {} (found by name, adopted)", name, bundleUUID);
      }
    } else {
      CreateCertificateBundleRequest bundleReq;
      bundleReq.Type = "dynamic";
      bundleReq.Name = name;
      bundleReq.KeyType = "ecdsa";
      bundleReq.Hostnames = {domain};
      auto bundle = createOnce<CertificateBundle>(
          ctx, [&] { return svc.createCertificateBundle(ctx, bundleReq); },
          [&]() -> Result<std::optional<CertificateBundle>> {
            UC_TRY_ASSIGN(std::vector<CertificateBundle> now, svc.listCertificateBundles(ctx));
            return pickCertificateBundle(now, name);
          });
      if (!bundle) return failWrap(bundle.error(), "create TLS cert for {}: {}", domain);
      if (bundle->Value.UUID.empty()) {
        return fail(fmt::format("create TLS cert for {}: reply has no uuid", domain),
                    ErrorKind::Invalid);
      }
      bundleUUID = bundle->Value.UUID;
      bundles->push_back(bundle->Value);
      made.push_back(name);
    }
    auto tls = createOnce<LBTLSConfig>(
        ctx,
        [&] {
          return svc.createFrontendTLSConfig(ctx, lbUUID, kHTTPSFrontend,
                                             LBTLSConfig{name, bundleUUID});
        },
        [&] { return findTLSConfig(ctx, svc, lbUUID, name); });
    if (!tls) return failWrap(tls.error(), "attach TLS cert {} to frontend: {}", domain);
    out.detail("  TLS certificate: {}", domain);
  }
  return {};
}

bool isDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0 || name.back() == '.';
}

std::string lbPublicDNSName(const LoadBalancer& lb) {
  std::string dns;
  for (const auto& n : lb.Networks) {
    if (n.Type == "public") dns = n.DNSName;
  }
  // A name that is no host name is not offered as a CNAME target.
  return isDNSName(dns) ? dns : std::string();
}

Result<std::string> readLBDNSName(const Context& ctx, Service& svc, const std::string& lbUUID) {
  UC_TRY_ASSIGN(LoadBalancer lb, svc.getLoadBalancer(ctx, lbUUID));
  return lbPublicDNSName(lb);
}

}  // namespace upcloud::cloud
