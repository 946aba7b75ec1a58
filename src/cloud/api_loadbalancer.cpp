// The load balancer family: load balancers, frontend rules, TLS configurations, certificate
// bundles.
#include "cloud/api.h"
#include "cloud/api_wire.h"

namespace upcloud::cloud {

using namespace wire;

namespace {

// Shared by listFrontendRules, createFrontendRule and the rules nested in a load balancer, so a
// rule looks the same whichever call it came from. Matchers and actions are taken over as arrays
// without decoding their elements, so their inner keys are not interpreted here.
LBRule decodeRule(const json& j) {
  LBRule r = decodeKeys<LBRule>(j, {{"name", &LBRule::Name},
                                    {"priority", &LBRule::Priority},
                                    {"matching_condition", &LBRule::MatchingCondition}});
  r.Matchers = array(j, "matchers");
  r.Actions = array(j, "actions");
  return r;
}

// The reply and the request use the same two keys, so the result of createFrontendTLSConfig can be
// compared with the config passed in.
LBTLSConfig decodeTLSConfig(const json& j) {
  return LBTLSConfig{text(j, "name"), text(j, "certificate_bundle_uuid")};
}

LoadBalancer decodeLoadBalancer(const json& j) {
  using L = LoadBalancer;
  L lb = decodeKeys<L>(j, {{"uuid", &L::UUID},
                           {"name", &L::Name},
                           {"zone", &L::Zone},
                           {"plan", &L::Plan},
                           {"configured_status", &L::ConfiguredStatus},
                           {"operational_state", &L::OperationalState},
                           {"dns_name", &L::DNSName}});
  for (const auto& n : array(j, "networks")) {
    lb.Networks.push_back(LBNetwork{text(n, "name"), text(n, "type"), text(n, "family"),
                                    text(n, "uuid"), text(n, "dns_name")});
  }
  for (const auto& f : array(j, "frontends")) {
    using F = LBFrontend;
    F fe = decodeKeys<F>(f, {{"name", &F::Name},
                             {"mode", &F::Mode},
                             {"port", &F::Port},
                             {"default_backend", &F::DefaultBackend}});
    for (const auto& n : array(f, "networks")) fe.Networks.push_back(text(n, "name"));
    for (const auto& r : array(f, "rules")) fe.Rules.push_back(decodeRule(r));
    for (const auto& t : array(f, "tls_configs")) fe.TLSConfigs.push_back(decodeTLSConfig(t));
    lb.Frontends.push_back(std::move(fe));
  }
  for (const auto& b : array(j, "backends")) {
    LBBackend be;
    be.Name = text(b, "name");
    for (const auto& m : array(b, "members")) {
      be.Members.push_back(LBMember{text(m, "name"), text(m, "type"), text(m, "ip"),
                                    number(m, "port"), number(m, "weight"),
                                    number(m, "max_sessions"), flag(m, "enabled")});
    }
    lb.Backends.push_back(std::move(be));
  }
  lb.Labels = labels(j);
  return lb;
}

// The classic family has a decodePlan with the same parameter but another result type. The unnamed
// namespace keeps each one private to its source file, so the two do not clash when linked.
LBPlan decodePlan(const json& j) {
  return LBPlan{text(j, "name"), number(j, "server_number"), number(j, "per_server_max_sessions")};
}

CertificateBundle decodeBundle(const json& j) {
  using B = CertificateBundle;
  B b = decodeKeys<B>(j, {{"uuid", &B::UUID},
                          {"name", &B::Name},
                          {"type", &B::Type},
                          {"key_type", &B::KeyType},
                          {"operational_state", &B::OperationalState}});
  b.Hostnames = strings(array(j, "hostnames"));
  b.Labels = labels(j);
  b.InUse = !array(j, "services").empty();
  return b;
}

}  // namespace

Result<std::vector<LBPlan>> Service::getLoadBalancerPlans(const Context& ctx) {
  UC_TRY_ASSIGN(json j, impl_->callAllPages(ctx, "/load-balancer/plans"));
  return decodeAll<LBPlan>(listReply(j), decodePlan);
}

// The body is built by the caller and forwarded as it is: no key is added or checked here, so a
// mistake in it shows up only as an error from the call.
Result<LoadBalancer> Service::createLoadBalancer(const Context& ctx,
                                                 const nlohmann::ordered_json& body) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST", "/load-balancer", body));
  return decodeLoadBalancer(j);
}

Result<LoadBalancer> Service::getLoadBalancer(const Context& ctx, const std::string& uuid) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/load-balancer/" + seg(uuid)));
  return decodeLoadBalancer(j);
}

Status Service::deleteLoadBalancer(const Context& ctx, const std::string& uuid) {
  UC_TRY(
      impl_->call(ctx, "DELETE", "/load-balancer/" + seg(uuid), std::nullopt, Impl::Reply::None));
  return {};
}

// A frontend is addressed by its load balancer and its own name together, and both pass through
// seg separately so that the slashes between them remain path separators.
Result<std::vector<LBRule>> Service::listFrontendRules(const Context& ctx, const std::string& lb,
                                                       const std::string& frontend) {
  UC_TRY_ASSIGN(
      json j, impl_->call(ctx, "GET",
                          "/load-balancer/" + seg(lb) + "/frontends/" + seg(frontend) + "/rules"));
  return decodeAll<LBRule>(listReply(j), decodeRule);
}

// As with createLoadBalancer, the caller supplies the finished JSON. The returned rule is decoded
// from the reply, not copied from the argument.
Result<LBRule> Service::createFrontendRule(const Context& ctx, const std::string& lb,
                                           const std::string& frontend,
                                           const nlohmann::ordered_json& rule) {
  UC_TRY_ASSIGN(
      json j,
      impl_->call(ctx, "POST",
                  "/load-balancer/" + seg(lb) + "/frontends/" + seg(frontend) + "/rules", rule));
  return decodeRule(j);
}

Result<LBRule> Service::replaceFrontendRule(const Context& ctx, const std::string& lb,
                                            const std::string& frontend, const std::string& name,
                                            const nlohmann::ordered_json& rule) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "PUT",
                                    "/load-balancer/" + seg(lb) + "/frontends/" + seg(frontend) +
                                        "/rules/" + seg(name),
                                    rule));
  return decodeRule(j);
}

Result<LBTLSConfig> Service::createFrontendTLSConfig(const Context& ctx, const std::string& lb,
                                                     const std::string& frontend,
                                                     const LBTLSConfig& config) {
  // Two key and value pairs in braces make a JSON object. Both keys are written even when a member
  // is empty, so the bundle must exist and its UUID be known before this call.
  ordered_json body = {{"name", config.Name},
                       {"certificate_bundle_uuid", config.CertificateBundleUUID}};
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST",
                                    "/load-balancer/" + seg(lb) + "/frontends/" + seg(frontend) +
                                        "/tls-configs",
                                    body));
  return decodeTLSConfig(j);
}

// Creates the bundle whose UUID createFrontendTLSConfig then refers to. The returned
// OperationalState is the one in the reply; nothing here waits for it to change.
Result<CertificateBundle> Service::createCertificateBundle(
    const Context& ctx, const CreateCertificateBundleRequest& request) {
  ordered_json body = ordered_json::object();
  body["type"] = request.Type;
  body["name"] = request.Name;
  putText(body, "key_type", request.KeyType);
  // Assigned directly, unlike key_type, so a request without hostnames still sends the key with an
  // empty array.
  body["hostnames"] = request.Hostnames;
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST", "/load-balancer/certificate-bundles", body));
  return decodeBundle(j);
}

Result<std::vector<LoadBalancer>> Service::listLoadBalancers(const Context& ctx) {
  UC_TRY_ASSIGN(json j, impl_->callAllPages(ctx, "/load-balancer"));
  return decodeAll<LoadBalancer>(listReply(j), decodeLoadBalancer);
}

Result<std::vector<LoadBalancer>> Service::listLoadBalancersWithLabel(const Context& ctx,
                                                                      const std::string& filter) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/load-balancer?label=" + seg(filter)));
  return decodeAll<LoadBalancer>(listReply(j), decodeLoadBalancer);
}

Status Service::setLoadBalancerLabels(const Context& ctx, const std::string& uuid,
                                      const std::vector<Label>& labels) {
  ordered_json body = {{"labels", encodeLabels(labels)}};
  UC_TRY(impl_->call(ctx, "PATCH", "/load-balancer/" + seg(uuid), body));
  return {};
}

Result<std::vector<CertificateBundle>> Service::listCertificateBundles(const Context& ctx) {
  UC_TRY_ASSIGN(json j, impl_->callAllPages(ctx, "/load-balancer/certificate-bundles"));
  return decodeAll<CertificateBundle>(listReply(j), decodeBundle);
}

// The path takes the bundle's UUID, not its name; a caller that knows only the name can look it up
// through listCertificateBundles.
Status Service::deleteCertificateBundle(const Context& ctx, const std::string& uuid) {
  UC_TRY(impl_->call(ctx, "DELETE", "/load-balancer/certificate-bundles/" + seg(uuid), std::nullopt,
                     Impl::Reply::None));
  return {};
}

}  // namespace upcloud::cloud
