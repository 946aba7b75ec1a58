// The classic API family: zones, plans, templates, servers and their firewall, private networks.
#include "cloud/api.h"
#include "cloud/api_wire.h"

#include <thread>

namespace upcloud::cloud {

using namespace wire;

namespace {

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

}  // namespace upcloud::cloud
