/*
 * Describes the load balancer as JSON, creates it, and brings an existing one's rules and
 * certificates to the wanted state. The rule builders serve both the creation request and
 * wantedRules, so a new load balancer and a repaired one are held to the same rules; lbRuleDiffs
 * only reports the differences, while ensureLBForwardedHeaders acts on them. Creations go through
 * createOnce with a second function that looks for the resource, for the case that the reply is
 * lost. Certificates need two steps, first a bundle in the account and then a TLS configuration on
 * the "https" frontend that refers to it.
 */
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

// The name is also the key by which ensureRule and lbRuleDiffs find the rule again, so renaming
// one would leave the old rule in place beside the new.
ordered_json rule(const char* name, int priority, ordered_json matchers, ordered_json actions) {
  ordered_json r = ordered_json::object();
  r["name"] = name;
  r["priority"] = priority;
  r["matchers"] = std::move(matchers);
  r["actions"] = std::move(actions);
  return r;
}

// The inverse key is written only when true; ruleShape reads a missing one as false, so both
// spellings compare equal.
ordered_json hostMatcher(const std::string& domain, bool inverse) {
  ordered_json m = {{"type", "host"}, {"match_host", {{"value", domain}}}};
  if (inverse) m["inverse"] = true;
  return m;
}

ordered_json forwardedHeadersAction() {
  return {{"type", "set_forwarded_headers"},
          {"action_set_forwarded_headers", ordered_json::object()}};
}

// A rule as it decides a request: its matchers and actions with the
// defaults the API fills in made explicit, without names or timestamps.
nlohmann::json ruleShape(int64_t priority, const std::string& condition,
                         const nlohmann::json& matchers, const nlohmann::json& actions) {
  nlohmann::json ms = nlohmann::json::array();
  for (const auto& m : matchers) {
    // A null shape stands for an entry that cannot be read. The rules built here hold objects
    // only, so it never equals a wanted shape and the rule counts as different.
    if (!m.is_object()) return nullptr;
    const std::string type = m.value("type", "");
    // The body sits under a key made from the type: for type "host" it is "match_host". A missing
    // body reads as an empty object.
    ms.push_back({{"type", type},
                  {"body", m.value("match_" + type, nlohmann::json::object())},
                  {"inverse", m.value("inverse", false)}});
  }
  nlohmann::json as = nlohmann::json::array();
  for (const auto& a : actions) {
    if (!a.is_object()) return nullptr;
    const std::string type = a.value("type", "");
    as.push_back({{"type", type}, {"body", a.value("action_" + type, nlohmann::json::object())}});
  }
  return {{"priority", priority},
          {"condition", condition.empty() ? "and" : condition},
          {"matchers", ms},
          {"actions", as}};
}

bool sameRule(const LBRule& have, const ordered_json& want) {
  // The round trip through text turns ordered_json into plain json, which compares objects without
  // regard to key order, so the order in which either side lists its keys does not matter.
  const nlohmann::json w = nlohmann::json::parse(want.dump());
  // The wanted rules set no matching_condition, so their shape gets "and", the same as a rule from
  // the API with an empty one.
  return ruleShape(have.Priority, have.MatchingCondition, have.Matchers, have.Actions) ==
         ruleShape(w.value("priority", int64_t{0}), w.value("matching_condition", ""),
                   w["matchers"], w["actions"]);
}

ordered_json frontend(const char* name, int port, ordered_json rules) {
  ordered_json f = ordered_json::object();
  f["name"] = name;
  f["mode"] = "http";
  f["port"] = port;
  // Requests that no rule sends elsewhere go to the appview; the hold is reached only through
  // routeHoldRule.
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

std::string lbPlanOf(const InfraConfig& cfg) {
  return cfg.LBPlan.empty() ? std::string(kDefaultLBPlan) : cfg.LBPlan;
}

std::string lbCertificateName(const std::string& domain) {
  std::string name = "tls-" + domain;
  // Starts after the four characters of "tls-". Domain a.b.c gives tls-a-b-c. The name is how
  // later runs find the bundle and the TLS configuration, so a change here would make them look
  // missing.
  for (size_t i = 4; i < name.size(); ++i) {
    if (name[i] == '.') name[i] = '-';
  }
  return name;
}

// Matches the hold's domain and nothing else, the exact complement of forwardedHeadersRule, so a
// request never matches both. That is why it has to set the forwarded headers itself before it
// picks the backend.
ordered_json routeHoldRule(const std::string& holdDomain) {
  return rule(kRouteHoldRule, 10, ordered_json::array({hostMatcher(holdDomain, false)}),
              ordered_json::array(
                  {forwardedHeadersAction(),
                   {{"type", "use_backend"},
                    {"action_use_backend", {{"backend", mainServiceOn(Host::Hold).Name}}}}}));
}

ordered_json forwardedHeadersRule(const std::string& holdDomain) {
  // The inverse matcher covers every host but the hold's. With no use_backend action the request
  // falls to the frontend's default backend, the appview.
  return rule(kForwardedHeadersRule, 1, ordered_json::array({hostMatcher(holdDomain, true)}),
              ordered_json::array({forwardedHeadersAction()}));
}

ordered_json redirectRule() {
  return rule(kRedirectRule, 10, ordered_json::array(),
              ordered_json::array(
                  {{{"type", "http_redirect"}, {"action_http_redirect", {{"scheme", "https"}}}}}));
}

ordered_json loadBalancerRequest(const InfraConfig& cfg, const Naming& naming,
                                 const std::string& networkUUID, const std::string& appviewIP,
                                 const std::string& holdIP, const std::string& holdDomain) {
  ordered_json body = ordered_json::object();
  body["name"] = naming.LBName();
  body["plan"] = lbPlanOf(cfg);
  body["zone"] = cfg.Zone;
  body["configured_status"] = "started";
  ordered_json privateNet = network("private", "private");
  privateNet["uuid"] = networkUUID;
  body["networks"] = ordered_json::array({network("public", "public"), privateNet});
  body["frontends"] = ordered_json::array(
      {frontend(kHTTPSFrontend, 443,
                ordered_json::array({forwardedHeadersRule(holdDomain), routeHoldRule(holdDomain)})),
       frontend(kHTTPRedirectFrontend, 80, ordered_json::array({redirectRule()}))});
  ordered_json backends = ordered_json::array();
  // One backend per host, named by its service; frontend and routeHoldRule refer to these names,
  // so all three must take them from mainServiceOn.
  for (Host host : kHosts) {
    backends.push_back(backend(mainServiceOn(host), host == Host::Appview ? appviewIP : holdIP));
  }
  body["backends"] = std::move(backends);
  body["resolvers"] = ordered_json::array();
  return body;
}

// Reads the plans and leaves the decision to the overload below, which can also take a listing
// fetched earlier.
Status checkLBPlan(const Context& ctx, Service& svc, ui::Reporter& out, const std::string& plan) {
  return checkLBPlan(svc.getLoadBalancerPlans(ctx), out, plan);
}

Status checkLBPlan(const Result<std::vector<LBPlan>>& plans, ui::Reporter& out,
                   const std::string& plan) {
  // A failed listing does not stop the run; only a list that was read and lacks the plan does.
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
      fmt::format("load-balancer plan \"{}\" is not offered (plans offered: {}); choose one "
                  "with --lb-plan NAME",
                  plan,
                  names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ", "))),
      ErrorKind::Invalid);
}

Result<LoadBalancer> createLoadBalancer(const Context& ctx, Service& svc, ui::Reporter& /*out*/,
                                        const InfraConfig& cfg, const Naming& naming,
                                        const std::string& networkUUID,
                                        const std::string& appviewIP, const std::string& holdIP,
                                        const std::string& holdDomain, const Owner& owner) {
  ordered_json body = loadBalancerRequest(cfg, naming, networkUUID, appviewIP, holdIP, holdDomain);
  // An owner without an id gets no labels at all, since an empty deployment id would tie the
  // resource to nobody.
  if (!owner.DeploymentID.empty()) {
    ordered_json labels = ordered_json::array();
    for (const Label& l : deploymentLabels(owner)) {
      labels.push_back({{"key", l.Key}, {"value", l.Value}});
    }
    body["labels"] = std::move(labels);
  }
  // The lookup is given the owner as well as the name, because another deployment may use the same
  // name.
  auto made = createOnce<LoadBalancer>(
      ctx, [&] { return svc.createLoadBalancer(ctx, body); },
      [&] { return findLoadBalancerByName(ctx, svc, cfg.Zone, naming.LBName(), owner); });
  if (!made) return fail(made.error());
  // Later steps address the load balancer by its uuid, so a reply without one counts as failed.
  if (made->Value.UUID.empty()) return fail("reply has no uuid", ErrorKind::Invalid);
  return std::move(made->Value);
}

namespace {

// How ensureLBForwardedHeaders found a rule.
enum class RuleChange { Exists, Created, Updated };

// Makes the frontend's rule of want's name equal to want: created when the
// frontend has none of that name (a creation whose reply is lost is followed
// by a look at the rules), replaced when it decides requests otherwise.
Result<RuleChange> ensureRule(const Context& ctx, Service& svc, const std::string& lbUUID,
                              const char* frontendName, const std::vector<LBRule>& rules,
                              const ordered_json& want) {
  const std::string name = want["name"].get<std::string>();
  // This is the listing the caller took earlier; the first rule of the name decides, and it is
  // either kept or replaced, never joined by a second.
  for (const auto& r : rules) {
    if (r.Name != name) continue;
    if (sameRule(r, want)) return RuleChange::Exists;
    auto replaced = svc.replaceFrontendRule(ctx, lbUUID, frontendName, name, want);
    if (!replaced) return failWrap(replaced.error(), "update rule {}: {}", name);
    return RuleChange::Updated;
  }
  auto created = createOnce<LBRule>(
      ctx, [&] { return svc.createFrontendRule(ctx, lbUUID, frontendName, want); },
      [&]() -> Result<std::optional<LBRule>> {
        // Lists the rules afresh, as the caller's copy predates the creation. Finding none is an
        // empty optional, not an error.
        UC_TRY_ASSIGN(std::vector<LBRule> now, svc.listFrontendRules(ctx, lbUUID, frontendName));
        for (auto& r : now) {
          if (r.Name == name) return std::optional<LBRule>(std::move(r));
        }
        return std::optional<LBRule>();
      });
  if (!created) {
    if (name == kForwardedHeadersRule) {
      return failWrap(created.error(), "create forwarded headers rule: {}");
    }
    return failWrap(created.error(), "create rule {}: {}", name);
  }
  return RuleChange::Created;
}

const char* changeText(RuleChange change) {
  switch (change) {
    case RuleChange::Exists:
      return "exists";
    case RuleChange::Created:
      return "created";
    case RuleChange::Updated:
      return "updated";
  }
  return "";
}

// The rules each frontend must have, in the order they are brought to
// shape: "route-hold" before the rule for every other domain, so that while
// an older pair is being replaced no step sends the hold's requests anywhere
// worse than the older pair did.
struct WantedRules {
  const char* Name;
  std::vector<ordered_json> Rules;
};
std::vector<WantedRules> wantedRules(const std::string& holdDomain) {
  return {{kHTTPSFrontend, {routeHoldRule(holdDomain), forwardedHeadersRule(holdDomain)}},
          {kHTTPRedirectFrontend, {redirectRule()}}};
}

}  // namespace

Result<std::vector<LBRuleDiff>> lbRuleDiffs(const Context& ctx, Service& svc,
                                            const std::string& lbUUID,
                                            const std::string& holdDomain) {
  std::vector<LBRuleDiff> out;
  for (const WantedRules& fe : wantedRules(holdDomain)) {
    auto rules = svc.listFrontendRules(ctx, lbUUID, fe.Name);
    if (!rules) return failWrap(rules.error(), "get frontend rules: {}");
    for (const ordered_json& want : fe.Rules) {
      const std::string name = want["name"].get<std::string>();
      LBRuleDiff d{fe.Name, name, LBRuleDiff::Kind::Missing};
      for (const LBRule& have : *rules) {
        if (have.Name != name) continue;
        d.What = sameRule(have, want) ? LBRuleDiff::Kind::Same : LBRuleDiff::Kind::Differs;
      }
      out.push_back(std::move(d));
    }
  }
  return out;
}

Status ensureLBForwardedHeaders(const Context& ctx, Service& svc, ui::Reporter& out,
                                const std::string& lbUUID, const std::string& holdDomain) {
  const std::vector<WantedRules> frontends = wantedRules(holdDomain);
  for (const WantedRules& fe : frontends) {
    // One listing serves all rules of the frontend: their names differ, so a change to one leaves
    // the entry for another valid.
    auto rules = svc.listFrontendRules(ctx, lbUUID, fe.Name);
    if (!rules) return failWrap(rules.error(), "get frontend rules: {}");
    for (const ordered_json& want : fe.Rules) {
      auto change = ensureRule(ctx, svc, lbUUID, fe.Name, *rules, want);
      if (!change) return fail(change.error());
      const std::string name = want["name"].get<std::string>();
      // This rule is reported even when nothing changed; the others only when they were created or
      // updated.
      if (name == kForwardedHeadersRule) {
        out.detail("  Forwarded headers rule: {}", changeText(*change));
      } else if (*change != RuleChange::Exists) {
        out.detail("  Load-balancer rule {}: {}", name, changeText(*change));
      }
    }
  }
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

std::vector<std::string> missingCertificates(const LoadBalancer& lb,
                                             const std::vector<std::string>& tlsDomains) {
  std::set<std::string> attached;
  for (const auto& fe : lb.Frontends) {
    if (fe.Name != kHTTPSFrontend) continue;
    for (const auto& tls : fe.TLSConfigs) attached.insert(tls.Name);
  }
  std::vector<std::string> missing;
  for (const auto& domain : tlsDomains) {
    // Attachment is judged by the derived name alone, and the result keeps the order and the
    // repeats of tlsDomains.
    if (attached.count(lbCertificateName(domain)) == 0) missing.push_back(domain);
  }
  return missing;
}

// For each domain without a certificate, takes a bundle that counts as ours or makes one, then
// attaches it to the frontend. The first error ends the loop and nothing is undone; a later run
// goes on from what the book and the account hold.
Status ensureLBCertificates(const Context& ctx, Service& svc, ui::Reporter& out,
                            const std::string& lbUUID, const std::vector<std::string>& tlsDomains,
                            const BundleRecord& book) {
  auto lb = svc.getLoadBalancer(ctx, lbUUID);
  if (!lb) return failWrap(lb.error(), "get load balancer: {}");
  // Read once: a certificate attached in this loop does not count for a
  // domain that comes again later in the list.
  const std::vector<std::string> missing = missingCertificates(*lb, tlsDomains);
  // The account's bundles, listed when the first domain needs one: a bundle
  // whose attachment failed on an earlier run is there under its name and is
  // attached now instead of a second one being made. Bundles made in this
  // run are added as they come.
  std::optional<std::vector<CertificateBundle>> bundles;
  std::vector<std::string> made;
  // The bundles that are the deployment's: those it recorded, and those
  // made now.
  std::vector<std::string> own = book.Own;
  for (const auto& domain : tlsDomains) {
    const std::string name = lbCertificateName(domain);
    if (std::find(missing.begin(), missing.end(), domain) == missing.end()) {
      out.detail("  TLS certificate: {} (exists)", domain);
      continue;
    }
    if (!bundles) {
      auto listed = svc.listCertificateBundles(ctx);
      if (!listed) return failWrap(listed.error(), "create TLS cert for {}: {}", domain);
      bundles = std::move(*listed);
    }
    // A bundle of the right name may belong to someone else. Only recorded ones count, plus, for a
    // name the book lists as pending, those of that name not in use.
    std::vector<std::string> candidates = own;
    if (std::find(book.Pending.begin(), book.Pending.end(), name) != book.Pending.end()) {
      for (const auto& b : *bundles) {
        if (b.Name == name && !b.InUse) candidates.push_back(b.UUID);
      }
    }
    auto known = pickCertificateBundle(*bundles, name, candidates);
    if (!known) return failWrap(known.error(), "create TLS cert for {}: {}", domain);
    std::string bundleUUID;
    if (*known) {
      bundleUUID = (*known)->UUID;
      // A repeated domain finds the bundle made earlier in this run; the message about adoption
      // would be wrong for it.
      if (std::none_of(made.begin(), made.end(), [&](const std::string& m) { return m == name; })) {
        out.detail("  certificate bundle {}: {} (found by name, adopted)", name, bundleUUID);
      }
    } else {
      // Bundles of the name that exist before the creation are another
      // deployment's; after a lost reply only a new one is taken as ours.
      std::vector<std::string> before;
      for (const auto& b : *bundles) {
        if (b.Name == name) before.push_back(b.UUID);
      }
      // Gives the caller the name before the request goes out, as the uuid may never arrive; if
      // this fails, no bundle is created.
      if (book.Sending) UC_TRY(book.Sending(name));
      CreateCertificateBundleRequest bundleReq;
      bundleReq.Type = "dynamic";
      bundleReq.Name = name;
      bundleReq.KeyType = "ecdsa";
      bundleReq.Hostnames = {domain};
      auto bundle = createOnce<CertificateBundle>(
          ctx, [&] { return svc.createCertificateBundle(ctx, bundleReq); },
          [&]() -> Result<std::optional<CertificateBundle>> {
            UC_TRY_ASSIGN(std::vector<CertificateBundle> now, svc.listCertificateBundles(ctx));
            // If A and B had the name before and A, B and C have it now, only C is fresh.
            std::vector<std::string> fresh;
            for (const auto& b : now) {
              if (b.Name == name && std::find(before.begin(), before.end(), b.UUID) == before.end())
                fresh.push_back(b.UUID);
            }
            return pickCertificateBundle(now, name, fresh);
          });
      if (!bundle) return failWrap(bundle.error(), "create TLS cert for {}: {}", domain);
      if (bundle->Value.UUID.empty()) {
        return fail(fmt::format("create TLS cert for {}: reply has no uuid", domain),
                    ErrorKind::Invalid);
      }
      bundleUUID = bundle->Value.UUID;
      // Keeps the list, the names and our own uuids in step, so that the same domain later in
      // tlsDomains meets this bundle instead of a second creation.
      bundles->push_back(bundle->Value);
      made.push_back(name);
      own.push_back(bundleUUID);
      // Gives the caller the uuid before the attachment is tried, so a failure there does not lose
      // it.
      if (book.Made) UC_TRY(book.Made(name, bundleUUID));
    }
    // The configuration takes the bundle's name, which is what missingCertificates compares with
    // next time.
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
      // An empty label: the second dot of "a..b", or a leading dot.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // One closing dot is allowed: "a.b." ends with label at 0 but passes, while "." alone already
  // failed in the loop.
  return label > 0 || name.back() == '.';
}

std::string lbPublicDNSName(const LoadBalancer& lb) {
  std::string dns;
  for (const auto& n : lb.Networks) {
    // With several public networks the last one's name is taken; with none dns stays empty, which
    // isDNSName turns down.
    if (n.Type == "public") dns = n.DNSName;
  }
  // A name that is no host name is not offered as a CNAME target.
  return isDNSName(dns) ? dns : std::string();
}

Result<std::string> readLBDNSName(const Context& ctx, Service& svc, const std::string& lbUUID) {
  UC_TRY_ASSIGN(LoadBalancer lb, svc.getLoadBalancer(ctx, lbUUID));
  // An empty string is a success here: the load balancer was read but has no usable public name.
  return lbPublicDNSName(lb);
}

}  // namespace upcloud::cloud
