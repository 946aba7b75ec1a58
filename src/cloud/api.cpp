#include "cloud/api.h"
#include "core/strings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <thread>

#include "cloud/http.h"
#include "core/version.h"

namespace upcloud::cloud {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---- Tolerant readers: a missing key, a null or a value of another type
// gives the empty value. The classic API sends several numbers as strings
// and booleans as "yes"/"no". ----

const json* field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (v == nullptr) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_float()) return v->dump();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return "";
}

int64_t number(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (!s.empty() && end != nullptr && *end == '\0') return n;
  }
  return 0;
}

// The API's booleans: true, "true", "yes", 1 and "1" are true, all else false.
bool flag(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() == 1;
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    return s == "true" || s == "yes" || s == "1";
  }
  return false;
}

const json& emptyArray() {
  static const json empty = json::array();
  return empty;
}

// A bare array under key, or an empty one.
const json& array(const json& obj, const char* key) {
  const json* v = field(obj, key);
  return v != nullptr && v->is_array() ? *v : emptyArray();
}

// The classic API's double wrapping: {"zones": {"zone": [...]}}. An absent
// wrapper, or one holding a single object instead of a list, is tolerated.
json wrapped(const json& obj, const char* outer, const char* inner) {
  const json* o = field(obj, outer);
  if (o == nullptr) return json::array();
  if (o->is_array()) return *o;
  const json* i = field(*o, inner);
  if (i == nullptr) return json::array();
  if (i->is_array()) return *i;
  if (i->is_object()) return json::array({*i});
  return json::array();
}

std::vector<std::string> strings(const json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The object under its type name ({"server": {...}}), or the reply itself
// when it is not wrapped.
const json& unwrap(const json& reply, const char* key) {
  const json* v = field(reply, key);
  return v != nullptr && v->is_object() ? *v : reply;
}

Zone decodeZone(const json& j) {
  return Zone{text(j, "id"), text(j, "description"), flag(j, "public"), text(j, "parent_zone")};
}

Plan decodePlan(const json& j) {
  Plan p;
  p.Name = text(j, "name");
  p.CoreNumber = number(j, "core_number");
  p.MemoryAmount = number(j, "memory_amount");
  p.StorageSize = number(j, "storage_size");
  p.StorageTier = text(j, "storage_tier");
  p.PublicTrafficOut = number(j, "public_traffic_out");
  p.GPUAmount = number(j, "gpu_amount");
  p.GPUModel = text(j, "gpu_model");
  return p;
}

Storage decodeStorage(const json& j) {
  Storage s;
  s.UUID = text(j, "uuid");
  s.Title = text(j, "title");
  s.Access = text(j, "access");
  s.Type = text(j, "type");
  s.TemplateType = text(j, "template_type");
  s.State = text(j, "state");
  s.Zone = text(j, "zone");
  s.Size = number(j, "size");
  return s;
}

IPAddress decodeIPAddress(const json& j) {
  return IPAddress{text(j, "access"), text(j, "address"), text(j, "family"), flag(j, "floating")};
}

std::vector<IPAddress> decodeIPAddresses(const json& obj) {
  std::vector<IPAddress> out;
  for (const auto& a : wrapped(obj, "ip_addresses", "ip_address"))
    out.push_back(decodeIPAddress(a));
  return out;
}

ServerDetails decodeServer(const json& reply) {
  const json& j = unwrap(reply, "server");
  ServerDetails s;
  s.UUID = text(j, "uuid");
  s.Title = text(j, "title");
  s.Hostname = text(j, "hostname");
  s.Zone = text(j, "zone");
  s.Plan = text(j, "plan");
  s.State = text(j, "state");
  s.Progress = text(j, "progress");
  s.Firewall = text(j, "firewall");
  s.Metadata = flag(j, "metadata");
  s.CoreNumber = number(j, "core_number");
  s.MemoryAmount = number(j, "memory_amount");
  s.IPAddresses = decodeIPAddresses(j);
  const json* networking = field(j, "networking");
  if (networking != nullptr) {
    // GET /server/{uuid}/networking wraps it once more; accept both forms.
    const json& n = unwrap(*networking, "networking");
    for (const auto& i : wrapped(n, "interfaces", "interface")) {
      Interface in;
      in.Index = number(i, "index");
      in.Type = text(i, "type");
      in.Network = text(i, "network");
      in.MAC = text(i, "mac");
      in.IPAddresses = decodeIPAddresses(i);
      s.Interfaces.push_back(std::move(in));
    }
  }
  for (const auto& d : wrapped(j, "storage_devices", "storage_device")) {
    StorageDevice sd;
    sd.Address = text(d, "address");
    sd.Storage = text(d, "storage");
    sd.Title = text(d, "storage_title");
    sd.Tier = text(d, "storage_tier");
    sd.Type = text(d, "type");
    sd.Size = number(d, "storage_size");
    s.StorageDevices.push_back(std::move(sd));
  }
  return s;
}

Network decodeNetwork(const json& reply) {
  const json& j = unwrap(reply, "network");
  Network n;
  n.UUID = text(j, "uuid");
  n.Name = text(j, "name");
  n.Type = text(j, "type");
  n.Zone = text(j, "zone");
  for (const auto& ipn : wrapped(j, "ip_networks", "ip_network")) {
    IPNetwork i;
    i.Address = text(ipn, "address");
    i.Family = text(ipn, "family");
    i.Gateway = text(ipn, "gateway");
    i.DHCP = flag(ipn, "dhcp");
    i.DHCPDefaultRoute = flag(ipn, "dhcp_default_route");
    i.DHCPDNS = strings(array(ipn, "dhcp_dns"));
    n.IPNetworks.push_back(std::move(i));
  }
  for (const auto& srv : wrapped(j, "servers", "server"))
    n.ServerUUIDs.push_back(text(srv, "uuid"));
  return n;
}

ObjectStorage decodeObjectStorage(const json& j) {
  ObjectStorage o;
  o.UUID = text(j, "uuid");
  o.Name = text(j, "name");
  o.Region = text(j, "region");
  o.ConfiguredStatus = text(j, "configured_status");
  o.OperationalState = text(j, "operational_state");
  for (const auto& e : array(j, "endpoints")) {
    o.Endpoints.push_back(ObjectStorageEndpoint{text(e, "type"), text(e, "domain_name"),
                                                text(e, "iam_url"), text(e, "sts_url")});
  }
  for (const auto& n : array(j, "networks")) {
    o.Networks.push_back(
        ObjectStorageNetwork{text(n, "family"), text(n, "name"), text(n, "type"), text(n, "uuid")});
  }
  return o;
}

Bucket decodeBucket(const json& j) {
  return Bucket{text(j, "name"), flag(j, "deleted"), number(j, "total_objects"),
                number(j, "total_size_bytes")};
}

AccessKey decodeAccessKey(const json& j) {
  return AccessKey{text(j, "access_key_id"), text(j, "secret_access_key"), text(j, "status"),
                   text(j, "created_at"), text(j, "last_used_at")};
}

ObjectStorageUser decodeUser(const json& j) {
  ObjectStorageUser u;
  u.Username = text(j, "username");
  u.ARN = text(j, "arn");
  for (const auto& k : array(j, "access_keys")) u.AccessKeys.push_back(decodeAccessKey(k));
  for (const auto& p : array(j, "policies")) {
    if (p.is_string()) {
      u.Policies.push_back(p.get<std::string>());
    } else {
      u.Policies.push_back(text(p, "name"));
    }
  }
  return u;
}

LBRule decodeRule(const json& j) {
  LBRule r;
  r.Name = text(j, "name");
  r.Priority = number(j, "priority");
  r.MatchingCondition = text(j, "matching_condition");
  r.Matchers = array(j, "matchers");
  r.Actions = array(j, "actions");
  return r;
}

LBTLSConfig decodeTLSConfig(const json& j) {
  return LBTLSConfig{text(j, "name"), text(j, "certificate_bundle_uuid")};
}

LoadBalancer decodeLoadBalancer(const json& j) {
  LoadBalancer lb;
  lb.UUID = text(j, "uuid");
  lb.Name = text(j, "name");
  lb.Zone = text(j, "zone");
  lb.Plan = text(j, "plan");
  lb.ConfiguredStatus = text(j, "configured_status");
  lb.OperationalState = text(j, "operational_state");
  lb.DNSName = text(j, "dns_name");
  for (const auto& n : array(j, "networks")) {
    lb.Networks.push_back(LBNetwork{text(n, "name"), text(n, "type"), text(n, "family"),
                                    text(n, "uuid"), text(n, "dns_name")});
  }
  for (const auto& f : array(j, "frontends")) {
    LBFrontend fe;
    fe.Name = text(f, "name");
    fe.Mode = text(f, "mode");
    fe.Port = number(f, "port");
    fe.DefaultBackend = text(f, "default_backend");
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
  return lb;
}

CertificateBundle decodeBundle(const json& j) {
  CertificateBundle b;
  b.UUID = text(j, "uuid");
  b.Name = text(j, "name");
  b.Type = text(j, "type");
  b.KeyType = text(j, "key_type");
  b.OperationalState = text(j, "operational_state");
  b.Hostnames = strings(array(j, "hostnames"));
  return b;
}

template <typename T, typename F>
std::vector<T> decodeAll(const json& list, F decode) {
  std::vector<T> out;
  for (const auto& item : list) out.push_back(decode(item));
  return out;
}

// ---- Request bodies ----

void putText(ordered_json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

void putNumberText(ordered_json& obj, const char* key, int64_t value) {
  if (value != 0) obj[key] = std::to_string(value);
}

ordered_json encodeServer(const CreateServerRequest& r) {
  ordered_json s = ordered_json::object();
  putText(s, "zone", r.Zone);
  putText(s, "title", r.Title);
  putText(s, "hostname", r.Hostname);
  putText(s, "plan", r.Plan);
  putText(s, "metadata", r.Metadata);
  putText(s, "user_data", r.UserData);
  putText(s, "firewall", r.Firewall);
  putText(s, "password_delivery", r.PasswordDelivery);
  if (!r.StorageDevices.empty()) {
    ordered_json devices = ordered_json::array();
    for (const auto& d : r.StorageDevices) {
      ordered_json dev = ordered_json::object();
      putText(dev, "action", d.Action);
      putText(dev, "storage", d.Storage);
      putText(dev, "title", d.Title);
      if (d.Size != 0) dev["size"] = d.Size;
      putText(dev, "tier", d.Tier);
      devices.push_back(std::move(dev));
    }
    s["storage_devices"] = {{"storage_device", std::move(devices)}};
  }
  if (!r.Interfaces.empty()) {
    ordered_json interfaces = ordered_json::array();
    for (const auto& i : r.Interfaces) {
      ordered_json in = ordered_json::object();
      if (i.Index != 0) in["index"] = i.Index;
      putText(in, "type", i.Type);
      putText(in, "network", i.Network);
      ordered_json addresses = ordered_json::array();
      for (const auto& a : i.IPAddresses) {
        ordered_json addr = ordered_json::object();
        putText(addr, "family", a.Family);
        putText(addr, "address", a.Address);
        addresses.push_back(std::move(addr));
      }
      in["ip_addresses"] = {{"ip_address", std::move(addresses)}};
      interfaces.push_back(std::move(in));
    }
    s["networking"] = {{"interfaces", {{"interface", std::move(interfaces)}}}};
  }
  if (r.HasLoginUser) {
    ordered_json login = ordered_json::object();
    putText(login, "username", r.LoginUser.Username);
    putText(login, "create_password", r.LoginUser.CreatePassword);
    ordered_json keys = ordered_json::array();
    for (const auto& k : r.LoginUser.SSHKeys) keys.push_back(k);
    login["ssh_keys"] = {{"ssh_key", std::move(keys)}};
    s["login_user"] = std::move(login);
  }
  return {{"server", std::move(s)}};
}

ordered_json encodeFirewallRules(const std::vector<FirewallRule>& rules) {
  ordered_json list = ordered_json::array();
  for (const auto& r : rules) {
    ordered_json o = ordered_json::object();
    putNumberText(o, "position", r.Position);
    putText(o, "direction", r.Direction);
    putText(o, "action", r.Action);
    putText(o, "family", r.Family);
    putText(o, "protocol", r.Protocol);
    putText(o, "source_address_start", r.SourceAddressStart);
    putText(o, "source_address_end", r.SourceAddressEnd);
    putNumberText(o, "source_port_start", r.SourcePortStart);
    putNumberText(o, "source_port_end", r.SourcePortEnd);
    putText(o, "destination_address_start", r.DestinationAddressStart);
    putText(o, "destination_address_end", r.DestinationAddressEnd);
    putNumberText(o, "destination_port_start", r.DestinationPortStart);
    putNumberText(o, "destination_port_end", r.DestinationPortEnd);
    putText(o, "icmp_type", r.ICMPType);
    putText(o, "comment", r.Comment);
    list.push_back(std::move(o));
  }
  return {{"firewall_rules", {{"firewall_rule", std::move(list)}}}};
}

ordered_json encodeNetwork(const CreateNetworkRequest& r) {
  ordered_json nets = ordered_json::array();
  for (const auto& n : r.IPNetworks) {
    ordered_json o = ordered_json::object();
    o["address"] = n.Address;
    o["dhcp"] = n.DHCP ? "yes" : "no";
    o["dhcp_default_route"] = n.DHCPDefaultRoute ? "yes" : "no";
    if (!n.DHCPDNS.empty()) o["dhcp_dns"] = n.DHCPDNS;
    putText(o, "family", n.Family);
    putText(o, "gateway", n.Gateway);
    nets.push_back(std::move(o));
  }
  ordered_json net = ordered_json::object();
  net["name"] = r.Name;
  net["zone"] = r.Zone;
  net["ip_networks"] = {{"ip_network", std::move(nets)}};
  return {{"network", std::move(net)}};
}

ordered_json encodeObjectStorage(const CreateObjectStorageRequest& r) {
  ordered_json o = ordered_json::object();
  o["name"] = r.Name;
  o["region"] = r.Region;
  o["configured_status"] = r.ConfiguredStatus;
  ordered_json nets = ordered_json::array();
  for (const auto& n : r.Networks) {
    ordered_json net = ordered_json::object();
    net["family"] = n.Family;
    net["name"] = n.Name;
    net["type"] = n.Type;
    putText(net, "uuid", n.UUID);
    nets.push_back(std::move(net));
  }
  o["networks"] = std::move(nets);
  return o;
}

bool isLoopbackHost(const std::string& host) {
  if (toLower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

// ---- Errors ----

Error apiError(long status, const std::string& contentType, const std::string& body) {
  auto make = [&](const std::string& code, const std::string& message) {
    std::string t = code.empty() ? message : (message.empty() ? code : code + ": " + message);
    Error e(fmt::format("{} ({})", t, status), ErrorKind::Api);
    e.withStatus(static_cast<int>(status)).withCode(code);
    return e;
  };
  auto malformed = [&] {
    std::string shown = trimSpace(body);
    if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
    Error e(
        shown.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {}: {}", status, shown),
        ErrorKind::Api);
    e.withStatus(static_cast<int>(status));
    return e;
  };
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return malformed();

  std::string media = toLower(trimSpace(contentType.substr(0, contentType.find(';'))));
  if (media == "application/problem+json") {
    std::string type = text(j, "type");
    std::string title = text(j, "title");
    if (type.empty() && title.empty()) return malformed();
    // "https://.../errors#ERROR_RESOURCE_NOT_FOUND" -> "RESOURCE_NOT_FOUND"
    std::string code = type;
    size_t hash = type.find('#');
    if (type.find("://") != std::string::npos)
      code = hash == std::string::npos ? "" : type.substr(hash + 1);
    if (code.rfind("ERROR_", 0) == 0) code = code.substr(6);
    std::string message = title;
    std::vector<std::string> params;
    for (const auto& p : array(j, "invalid_params")) {
      params.push_back(text(p, "name") + ": " + text(p, "reason"));
    }
    Error e = make(code, message);
    if (!params.empty()) {
      std::string joined;
      for (const auto& p : params) joined += (joined.empty() ? "" : "; ") + p;
      Error withParams(e.message() + " [" + joined + "]", ErrorKind::Api);
      withParams.withStatus(e.status()).withCode(e.code());
      return withParams;
    }
    return e;
  }
  const json* err = field(j, "error");
  if (err == nullptr || !err->is_object()) return malformed();
  std::string code = text(*err, "error_code");
  std::string message = text(*err, "error_message");
  if (code.empty() && message.empty()) {
    code = text(*err, "code");
    message = text(*err, "message");
  }
  if (code.empty() && message.empty()) return malformed();
  return make(code, message);
}

Result<std::string> apiBaseURL(const std::string& override) {
  const std::string fallback = std::string(kDefaultAPIHost) + kAPIVersionPrefix;
  std::string v = trimSpace(override);
  size_t sep = v.find("://");
  if (v.empty() || sep == std::string::npos || sep == 0) return fallback;
  std::string scheme = toLower(v.substr(0, sep));
  std::string rest = v.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return fallback;
  if (scheme != "http" && scheme != "https") {
    return fail(fmt::format("UPCLOUD_DEBUG_API_BASE_URL: unsupported scheme \"{}\"", scheme),
                ErrorKind::Invalid);
  }
  if (authority.find('@') != std::string::npos) {
    return fail("UPCLOUD_DEBUG_API_BASE_URL: credentials in the URL are not supported",
                ErrorKind::Invalid);
  }
  std::string host;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) {
      return fail("UPCLOUD_DEBUG_API_BASE_URL: malformed host", ErrorKind::Invalid);
    }
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (scheme == "http" && !isLoopbackHost(host)) {
    return fail(fmt::format("UPCLOUD_DEBUG_API_BASE_URL: plain http is allowed only to a loopback "
                            "host, not \"{}\" (use https)",
                            host),
                ErrorKind::Invalid);
  }
  return scheme + "://" + authority + kAPIVersionPrefix;
}

// ---- The client ----

struct Service::Impl {
  http::Client client;
  std::string base;
  std::string authorization;  // the whole header
  // The token, or the password and the encoded credentials: kept out of
  // every error text, should a proxy or server echo them.
  std::vector<std::string> secrets;

  std::string redact(std::string s) const {
    for (const auto& secret : secrets) {
      if (secret.empty()) continue;
      for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at)) {
        s.replace(at, secret.size(), "[redacted]");
      }
    }
    return s;
  }

  // Sends one request; the parsed JSON reply. A reply without a body is null
  // for operations that expect none (Reply::None) and an error otherwise.
  enum class Reply { Body, None };
  Result<json> call(const Context& ctx, const char* method, const std::string& path,
                    const std::optional<ordered_json>& body = std::nullopt,
                    Reply expect = Reply::Body) {
    UC_TRY(ctx.check());
    http::Request req;
    req.method = method;
    req.url = base + path;
    req.headers = {"Accept: application/json", "Content-Type: application/json",
                   std::string("User-Agent: upcloud/") + kVersion, authorization};
    if (body) {
      try {
        req.body = body->dump();
      } catch (const std::exception& e) {
        return fail(fmt::format("encode {} {}: {}", method, path, e.what()), ErrorKind::Invalid);
      }
    }
    auto remaining = ctx.remaining();
    bool deadlineBound = remaining <= kRequestTimeout;
    req.timeout = deadlineBound ? std::chrono::ceil<std::chrono::milliseconds>(remaining)
                                : std::chrono::milliseconds(kRequestTimeout);
    auto res = client.perform(req);
    if (!res) {
      if (res.error().is(ErrorKind::Timeout) && deadlineBound) {
        Error e(fmt::format("{} {}: context deadline exceeded", method, req.url),
                ErrorKind::DeadlineExceeded);
        e.withCause(res.error());
        return fail(e);
      }
      return fail(Error(redact(res.error().message()), res.error().kind()));
    }
    if (res->status < 200 || res->status > 299) {
      return fail(apiError(res->status, res->contentType, redact(res->body)));
    }
    if (res->status == 204 || trimSpace(res->body).empty()) {
      if (expect == Reply::None) return json(nullptr);
      return fail(fmt::format("{} {}: empty reply (HTTP {})", method, req.url, res->status),
                  ErrorKind::Invalid);
    }
    json j = json::parse(res->body, nullptr, false);
    if (j.is_discarded()) {
      return fail(
          fmt::format("{} {}: malformed JSON in the reply (HTTP {})", method, req.url, res->status),
          ErrorKind::Invalid);
    }
    return j;
  }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::~Service() = default;
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;

const std::string& Service::baseURL() const { return impl_->base; }

Result<Service> newService(const std::string& token) {
  auto authFailure = [](const std::string& cause) {
    return fail(
        fmt::format("create UpCloud client: {}\n\nPass --token or set UPCLOUD_TOKEN", cause));
  };
  auto impl = std::make_unique<Service::Impl>();
  if (!token.empty()) {
    impl->authorization = "Authorization: Bearer " + token;
    impl->secrets = {token};
  } else {
    std::string envToken = envValue("UPCLOUD_TOKEN");
    std::string user = envValue("UPCLOUD_USERNAME");
    std::string password = envValue("UPCLOUD_PASSWORD");
    if (!envToken.empty() && (!user.empty() || !password.empty())) {
      return authFailure("only one authentication method (token or basic auth) can be provided");
    }
    if (envToken.empty() && (user.empty() || password.empty())) {
      return authFailure("authentication credentials must be provided via environment variables");
    }
    if (!envToken.empty()) {
      impl->authorization = "Authorization: Bearer " + envToken;
      impl->secrets = {envToken};
    } else {
      std::string encoded = base64Encode(user + ":" + password);
      impl->authorization = "Authorization: Basic " + encoded;
      impl->secrets = {password, encoded};
    }
  }
  auto base = apiBaseURL(envValue("UPCLOUD_DEBUG_API_BASE_URL"));
  if (!base) return failWrap(base.error(), "create UpCloud client: {}");
  impl->base = *base;
  return Service(std::move(impl));
}

// ---- Operations ----

namespace {
std::string seg(const std::string& s) { return http::escapeSegment(s); }
}  // namespace

Result<std::vector<Zone>> Service::getZones(const Context& ctx) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/zone"));
  return decodeAll<Zone>(wrapped(j, "zones", "zone"), decodeZone);
}

Result<std::vector<Plan>> Service::getPlans(const Context& ctx) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/plan"));
  return decodeAll<Plan>(wrapped(j, "plans", "plan"), decodePlan);
}

Result<std::vector<Storage>> Service::getTemplates(const Context& ctx) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/storage/template"));
  return decodeAll<Storage>(wrapped(j, "storages", "storage"), decodeStorage);
}

Result<ServerDetails> Service::createServer(const Context& ctx,
                                            const CreateServerRequest& request) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST", "/server", encodeServer(request)));
  return decodeServer(j);
}

Result<ServerDetails> Service::getServerDetails(const Context& ctx, const std::string& uuid) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/server/" + seg(uuid)));
  return decodeServer(j);
}

Status Service::replaceFirewallRules(const Context& ctx, const std::string& uuid,
                                     const std::vector<FirewallRule>& rules) {
  UC_TRY(impl_->call(ctx, "PUT", "/server/" + seg(uuid) + "/firewall_rule",
                     encodeFirewallRules(rules), Impl::Reply::None));
  return {};
}

Result<ServerDetails> Service::stopServer(const Context& ctx, const std::string& uuid,
                                          const StopServerRequest& request) {
  ordered_json stop = ordered_json::object();
  putText(stop, "stop_type", request.StopType);
  putNumberText(stop, "timeout", request.TimeoutSeconds);
  ordered_json body = {{"stop_server", std::move(stop)}};
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST", "/server/" + seg(uuid) + "/stop", body));
  return decodeServer(j);
}

Status Service::deleteServerAndStorages(const Context& ctx, const std::string& uuid) {
  UC_TRY(impl_->call(ctx, "DELETE", "/server/" + seg(uuid) + "/?storages=1", std::nullopt,
                     Impl::Reply::None));
  return {};
}

Result<ServerDetails> Service::waitForServerState(const Context& ctx, const std::string& uuid,
                                                  const std::string& state,
                                                  std::chrono::milliseconds interval) {
  int failures = 0;
  for (;;) {
    auto remaining = ctx.remaining();
    if (remaining <= interval) {
      std::this_thread::sleep_for(remaining);
      return fail(Context::deadlineError());
    }
    std::this_thread::sleep_for(interval);
    auto details = getServerDetails(ctx, uuid);
    if (details) {
      failures = 0;
      if (details->State == state) return details;
      continue;
    }
    const Error* api = details.error().find(ErrorKind::Api);
    if (api != nullptr && api->status() >= 500 && ++failures <= kWaitRetries) continue;
    return fail(details.error());
  }
}

Result<Network> Service::createNetwork(const Context& ctx, const CreateNetworkRequest& request) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST", "/network/", encodeNetwork(request)));
  return decodeNetwork(j);
}

Result<Network> Service::getNetwork(const Context& ctx, const std::string& uuid) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/network/" + seg(uuid)));
  return decodeNetwork(j);
}

Status Service::deleteNetwork(const Context& ctx, const std::string& uuid) {
  UC_TRY(impl_->call(ctx, "DELETE", "/network/" + seg(uuid), std::nullopt, Impl::Reply::None));
  return {};
}

Result<ObjectStorage> Service::createObjectStorage(const Context& ctx,
                                                   const CreateObjectStorageRequest& request) {
  UC_TRY_ASSIGN(json j,
                impl_->call(ctx, "POST", "/object-storage-2", encodeObjectStorage(request)));
  return decodeObjectStorage(j);
}

Result<ObjectStorage> Service::getObjectStorage(const Context& ctx, const std::string& os) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/object-storage-2/" + seg(os)));
  return decodeObjectStorage(j);
}

Result<std::vector<Bucket>> Service::listBuckets(const Context& ctx, const std::string& os) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/object-storage-2/" + seg(os) + "/buckets"));
  return decodeAll<Bucket>(j.is_array() ? j : json::array(), decodeBucket);
}

Result<Bucket> Service::createBucket(const Context& ctx, const std::string& os,
                                     const std::string& name) {
  ordered_json body = {{"name", name}};
  UC_TRY_ASSIGN(json j,
                impl_->call(ctx, "POST", "/object-storage-2/" + seg(os) + "/buckets", body));
  return decodeBucket(j);
}

Result<std::vector<ObjectStorageUser>> Service::listUsers(const Context& ctx,
                                                          const std::string& os) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/object-storage-2/" + seg(os) + "/users"));
  return decodeAll<ObjectStorageUser>(j.is_array() ? j : json::array(), decodeUser);
}

Result<ObjectStorageUser> Service::createUser(const Context& ctx, const std::string& os,
                                              const std::string& username) {
  ordered_json body = {{"username", username}};
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST", "/object-storage-2/" + seg(os) + "/users", body));
  return decodeUser(j);
}

Status Service::attachUserPolicy(const Context& ctx, const std::string& os,
                                 const std::string& username, const std::string& policy) {
  ordered_json body = {{"name", policy}};
  UC_TRY(impl_->call(ctx, "POST",
                     "/object-storage-2/" + seg(os) + "/users/" + seg(username) + "/policies", body,
                     Impl::Reply::None));
  return {};
}

Result<AccessKey> Service::createAccessKey(const Context& ctx, const std::string& os,
                                           const std::string& username) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST",
                                    "/object-storage-2/" + seg(os) + "/users/" + seg(username) +
                                        "/access-keys",
                                    ordered_json::object()));
  return decodeAccessKey(j);
}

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

Result<std::vector<LBRule>> Service::listFrontendRules(const Context& ctx, const std::string& lb,
                                                       const std::string& frontend) {
  UC_TRY_ASSIGN(
      json j, impl_->call(ctx, "GET",
                          "/load-balancer/" + seg(lb) + "/frontends/" + seg(frontend) + "/rules"));
  return decodeAll<LBRule>(j.is_array() ? j : json::array(), decodeRule);
}

Result<LBRule> Service::createFrontendRule(const Context& ctx, const std::string& lb,
                                           const std::string& frontend,
                                           const nlohmann::ordered_json& rule) {
  UC_TRY_ASSIGN(
      json j,
      impl_->call(ctx, "POST",
                  "/load-balancer/" + seg(lb) + "/frontends/" + seg(frontend) + "/rules", rule));
  return decodeRule(j);
}

Result<LBTLSConfig> Service::createFrontendTLSConfig(const Context& ctx, const std::string& lb,
                                                     const std::string& frontend,
                                                     const LBTLSConfig& config) {
  ordered_json body = {{"name", config.Name},
                       {"certificate_bundle_uuid", config.CertificateBundleUUID}};
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST",
                                    "/load-balancer/" + seg(lb) + "/frontends/" + seg(frontend) +
                                        "/tls-configs",
                                    body));
  return decodeTLSConfig(j);
}

Result<CertificateBundle> Service::createCertificateBundle(
    const Context& ctx, const CreateCertificateBundleRequest& request) {
  ordered_json body = ordered_json::object();
  body["type"] = request.Type;
  body["name"] = request.Name;
  putText(body, "key_type", request.KeyType);
  body["hostnames"] = request.Hostnames;
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST", "/load-balancer/certificate-bundles", body));
  return decodeBundle(j);
}

}  // namespace upcloud::cloud
