// The classic API family: zones, plans, templates, servers and their firewall, private networks.
#include "cloud/api.h"
#include "cloud/api_wire.h"
#include "core/interrupt.h"

#include <algorithm>
#include <thread>

namespace upcloud::cloud {

using namespace wire;

namespace {

// Fields are filled by position, so the order here must match the declaration order of Zone.
// Swapping two of its text members would still compile and silently mix up their values.
Zone decodeZone(const json& j) {
  return Zone{text(j, "id"), text(j, "description"), flag(j, "public"), text(j, "parent_zone")};
}

// Each table entry ties a JSON key to the member that receives it, so reordering Plan is harmless
// here, unlike in decodeZone. A further plan attribute needs its member and one entry.
Plan decodePlan(const json& j) {
  return decodeKeys<Plan>(j, {{"name", &Plan::Name},
                              {"core_number", &Plan::CoreNumber},
                              {"memory_amount", &Plan::MemoryAmount},
                              {"storage_size", &Plan::StorageSize},
                              {"storage_tier", &Plan::StorageTier},
                              {"public_traffic_out", &Plan::PublicTrafficOut},
                              {"gpu_amount", &Plan::GPUAmount},
                              {"gpu_model", &Plan::GPUModel}});
}

// Decodes one entry of the template listing. The key "template_type" is separate from "type", and
// each has its own member.
Storage decodeStorage(const json& j) {
  return decodeKeys<Storage>(j, {{"uuid", &Storage::UUID},
                                 {"title", &Storage::Title},
                                 {"access", &Storage::Access},
                                 {"type", &Storage::Type},
                                 {"template_type", &Storage::TemplateType},
                                 {"state", &Storage::State},
                                 {"zone", &Storage::Zone},
                                 {"size", &Storage::Size}});
}

// Filled by position as in decodeZone: access, address and family come first, the floating flag
// last.
IPAddress decodeIPAddress(const json& j) {
  return IPAddress{text(j, "access"), text(j, "address"), text(j, "family"), flag(j, "floating")};
}

// Serves two levels of a server reply: decodeServer calls it for the server itself and again for
// each interface, since both hold their addresses under ip_addresses, then ip_address.
std::vector<IPAddress> decodeIPAddresses(const json& obj) {
  std::vector<IPAddress> out;
  for (const auto& a : wrapped(obj, "ip_addresses", "ip_address"))
    out.push_back(decodeIPAddress(a));
  return out;
}

// Takes a whole reply with the server under "server" as well as a bare entry of a server list,
// which is why listServers and listServersWithLabel can pass it straight to decodeAll. Code that
// changes the unwrapping has to keep both uses working.
ServerDetails decodeServer(const json& reply) {
  const json& j = unwrap(reply, "server");
  ServerDetails s = decodeKeys<ServerDetails>(j, {{"uuid", &ServerDetails::UUID},
                                                  {"title", &ServerDetails::Title},
                                                  {"hostname", &ServerDetails::Hostname},
                                                  {"zone", &ServerDetails::Zone},
                                                  {"plan", &ServerDetails::Plan},
                                                  {"state", &ServerDetails::State},
                                                  {"progress", &ServerDetails::Progress},
                                                  {"firewall", &ServerDetails::Firewall},
                                                  {"metadata", &ServerDetails::Metadata},
                                                  {"core_number", &ServerDetails::CoreNumber},
                                                  {"memory_amount", &ServerDetails::MemoryAmount}});
  // These are the addresses listed on the server itself. Those of a single interface are kept
  // apart, in that interface's own IPAddresses.
  s.IPAddresses = decodeIPAddresses(j);
  // A reply without "networking" is no error: Interfaces then stays empty, so an empty list can
  // also mean that the reply carried no such details.
  if (const json* networking = field(j, "networking")) {
    // GET /server/{uuid}/networking wraps it once more; accept both forms.
    const json& n = unwrap(*networking, "networking");
    for (const auto& i : wrapped(n, "interfaces", "interface")) {
      Interface in = decodeKeys<Interface>(i, {{"index", &Interface::Index},
                                               {"type", &Interface::Type},
                                               {"network", &Interface::Network},
                                               {"mac", &Interface::MAC}});
      in.IPAddresses = decodeIPAddresses(i);
      s.Interfaces.push_back(std::move(in));
    }
  }
  s.Labels = labels(j);
  // The member names are shorter than the keys here: "storage_title", "storage_tier" and
  // "storage_size" land in Title, Tier and Size, while "storage" fills Storage.
  for (const auto& d : wrapped(j, "storage_devices", "storage_device")) {
    s.StorageDevices.push_back(
        decodeKeys<StorageDevice>(d, {{"address", &StorageDevice::Address},
                                      {"storage", &StorageDevice::Storage},
                                      {"storage_title", &StorageDevice::Title},
                                      {"storage_tier", &StorageDevice::Tier},
                                      {"type", &StorageDevice::Type},
                                      {"storage_size", &StorageDevice::Size}}));
  }
  return s;
}

// Like decodeServer, used for single replies and for the bare entries of listNetworks, so the
// "network" wrapper has to remain optional.
Network decodeNetwork(const json& reply) {
  const json& j = unwrap(reply, "network");
  Network n = decodeKeys<Network>(j, {{"uuid", &Network::UUID},
                                      {"name", &Network::Name},
                                      {"type", &Network::Type},
                                      {"zone", &Network::Zone}});
  for (const auto& ipn : wrapped(j, "ip_networks", "ip_network")) {
    IPNetwork i =
        decodeKeys<IPNetwork>(ipn, {{"address", &IPNetwork::Address},
                                    {"family", &IPNetwork::Family},
                                    {"gateway", &IPNetwork::Gateway},
                                    {"dhcp", &IPNetwork::DHCP},
                                    {"dhcp_default_route", &IPNetwork::DHCPDefaultRoute}});
    // The DNS entries form a plain array of strings, which the key table does not cover, so they
    // are read in a separate step before the entry is moved into the list.
    i.DHCPDNS = strings(array(ipn, "dhcp_dns"));
    n.IPNetworks.push_back(std::move(i));
  }
  // Of each attached server only the UUID is kept; whoever needs more has to ask getServerDetails
  // for it.
  for (const auto& srv : wrapped(j, "servers", "server"))
    n.ServerUUIDs.push_back(text(srv, "uuid"));
  n.Labels = labels(j);
  return n;
}

// Builds the body for createServer. ordered_json keeps keys in the order they are inserted, so the
// order of the statements below is the order in the request. Storage devices, interfaces, the
// login user and labels are left out entirely when the request has none.
ordered_json encodeServer(const CreateServerRequest& r) {
  using R = CreateServerRequest;
  ordered_json s = ordered_json::object();
  encodeKeys<R>(s, r,
                {{"zone", &R::Zone},
                 {"title", &R::Title},
                 {"hostname", &R::Hostname},
                 {"plan", &R::Plan},
                 {"metadata", &R::Metadata},
                 {"user_data", &R::UserData},
                 {"firewall", &R::Firewall},
                 {"password_delivery", &R::PasswordDelivery}});
  if (!r.StorageDevices.empty()) {
    using D = CreateServerStorageDevice;
    ordered_json devices = ordered_json::array();
    for (const auto& d : r.StorageDevices) {
      ordered_json dev = ordered_json::object();
      encodeKeys<D>(dev, d,
                    {{"action", &D::Action},
                     {"storage", &D::Storage},
                     {"title", &D::Title},
                     {"size", &D::Size},
                     {"tier", &D::Tier}});
      devices.push_back(std::move(dev));
    }
    // The API wraps a list in an object named after one element, so two devices give
    // {"storage_devices": {"storage_device": [{...}, {...}]}}. decodeServer reads the same nesting
    // back.
    s["storage_devices"] = {{"storage_device", std::move(devices)}};
  }
  if (!r.Interfaces.empty()) {
    using I = CreateServerInterface;
    ordered_json interfaces = ordered_json::array();
    for (const auto& i : r.Interfaces) {
      ordered_json in = ordered_json::object();
      encodeKeys<I>(in, i, {{"index", &I::Index}, {"type", &I::Type}, {"network", &I::Network}});
      ordered_json addresses = ordered_json::array();
      for (const auto& a : i.IPAddresses) {
        ordered_json addr = ordered_json::object();
        putText(addr, "family", a.Family);
        putText(addr, "address", a.Address);
        addresses.push_back(std::move(addr));
      }
      // Written even when the interface names no address: it then holds {"ip_address": []},
      // whereas an empty interface list drops the whole networking key.
      in["ip_addresses"] = {{"ip_address", std::move(addresses)}};
      interfaces.push_back(std::move(in));
    }
    // Three levels, matching what decodeServer reads: networking, then interfaces, then the
    // interface array.
    s["networking"] = {{"interfaces", {{"interface", std::move(interfaces)}}}};
  }
  // The flag alone decides, not the content of LoginUser: filled in user data is ignored while
  // HasLoginUser is false, and with the flag set an empty key list is still sent as {"ssh_key":
  // []}.
  if (r.HasLoginUser) {
    ordered_json login = ordered_json::object();
    putText(login, "username", r.LoginUser.Username);
    putText(login, "create_password", r.LoginUser.CreatePassword);
    ordered_json keys = ordered_json::array();
    for (const auto& k : r.LoginUser.SSHKeys) keys.push_back(k);
    login["ssh_keys"] = {{"ssh_key", std::move(keys)}};
    s["login_user"] = std::move(login);
  }
  // Servers wrap their labels once more under "label"; encodeNetwork puts the encoded labels
  // directly under "labels". The two forms are not interchangeable, and the label setters at the
  // end keep the same difference.
  if (!r.Labels.empty()) s["labels"] = {{"label", encodeLabels(r.Labels)}};
  return {{"server", std::move(s)}};
}

// The keys of a firewall rule, as sent and as read back.
const std::initializer_list<Key<FirewallRule>> kFirewallRuleKeys = {
    {"position", &FirewallRule::Position},
    {"direction", &FirewallRule::Direction},
    {"action", &FirewallRule::Action},
    {"family", &FirewallRule::Family},
    {"protocol", &FirewallRule::Protocol},
    {"source_address_start", &FirewallRule::SourceAddressStart},
    {"source_address_end", &FirewallRule::SourceAddressEnd},
    {"source_port_start", &FirewallRule::SourcePortStart},
    {"source_port_end", &FirewallRule::SourcePortEnd},
    {"destination_address_start", &FirewallRule::DestinationAddressStart},
    {"destination_address_end", &FirewallRule::DestinationAddressEnd},
    {"destination_port_start", &FirewallRule::DestinationPortStart},
    {"destination_port_end", &FirewallRule::DestinationPortEnd},
    {"icmp_type", &FirewallRule::ICMPType},
    {"comment", &FirewallRule::Comment}};

// The rules keep the order of the vector. An empty vector still yields the full wrapper around an
// empty array, so replaceFirewallRules sends an explicit empty list instead of omitting it.
ordered_json encodeFirewallRules(const std::vector<FirewallRule>& rules) {
  ordered_json list = ordered_json::array();
  for (const auto& r : rules) {
    ordered_json o = ordered_json::object();
    // Shares its key table with getFirewallRules, so a key added there is both sent and read.
    // Numbers::AsText applies to sending only and asks for numeric members such as the ports to be
    // written as strings.
    encodeKeys<FirewallRule>(o, r, kFirewallRuleKeys, Numbers::AsText);
    list.push_back(std::move(o));
  }
  return {{"firewall_rules", {{"firewall_rule", std::move(list)}}}};
}

// Builds the body for createNetwork. Name, zone and the IP networks are written unconditionally,
// even if empty, while labels and DNS servers appear only when there are some.
ordered_json encodeNetwork(const CreateNetworkRequest& r) {
  ordered_json nets = ordered_json::array();
  for (const auto& n : r.IPNetworks) {
    ordered_json o = ordered_json::object();
    o["address"] = n.Address;
    // Both DHCP switches travel as the words "yes" and "no", not as JSON booleans, and false is
    // spelled out so that the request states the choice explicitly.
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
  if (!r.Labels.empty()) net["labels"] = encodeLabels(r.Labels);
  return {{"network", std::move(net)}};
}

}  // namespace

// The pattern of the read calls here: a failed request returns its error before anything is
// decoded, otherwise the wrapped list is turned into values one entry at a time.
Result<std::vector<Zone>> Service::getZones(const Context& ctx) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/zone"));
  return decodeAll<Zone>(wrapped(j, "zones", "zone"), decodeZone);
}

Result<std::vector<Plan>> Service::getPlans(const Context& ctx) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/plan"));
  return decodeAll<Plan>(wrapped(j, "plans", "plan"), decodePlan);
}

// Templates are storages to the API, so they arrive under "storages" and use the Storage type.
Result<std::vector<Storage>> Service::getTemplates(const Context& ctx) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/storage/template"));
  return decodeAll<Storage>(wrapped(j, "storages", "storage"), decodeStorage);
}

// Prices do not fit the list helpers: each zone is an object whose keys are the item names, so it
// is walked by hand. Entries of an unexpected shape are skipped and do not fail the call.
Result<std::vector<ZonePrices>> Service::getPrices(const Context& ctx) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/price"));
  std::vector<ZonePrices> zones;
  const json* prices = field(j, "prices");
  // A reply without a usable "prices" object gives an empty list, not an error, so callers can't
  // tell it from one that lists no zones.
  if (prices == nullptr || !prices->is_object()) return zones;
  // The currency is stated once for the whole reply and copied into every zone, which lets a
  // ZonePrices be used on its own.
  const std::string currency = text(*prices, "currency");
  for (const auto& z : array(*prices, "zone")) {
    if (!z.is_object()) continue;
    ZonePrices zp{text(z, "name"), currency, {}};
    for (const auto& [name, item] : z.items()) {
      // The zone's "name" sits among the items as a plain string, and this check drops it. From
      // {"name": "a", "x": {"amount": 10, "price": 2.5}} only "x" becomes an item, with amount 10
      // and price 2.5.
      if (!item.is_object()) continue;
      const json* amount = field(item, "amount");
      const json* price = field(item, "price");
      // Both numbers are needed because the price applies to the given amount. The type test also
      // comes before get<double>(), which throws on a value that is not numeric.
      if (amount == nullptr || price == nullptr || !amount->is_number() || !price->is_number()) {
        continue;
      }
      zp.Items[name] = PriceItem{amount->get<double>(), price->get<double>()};
    }
    zones.push_back(std::move(zp));
  }
  return zones;
}

// Returns the server as the reply describes it, without waiting for it to come up;
// waitForServerState does the waiting.
Result<ServerDetails> Service::createServer(const Context& ctx,
                                            const CreateServerRequest& request) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST", "/server", encodeServer(request)));
  return decodeServer(j);
}

Result<ServerDetails> Service::getServerDetails(const Context& ctx, const std::string& uuid) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/server/" + seg(uuid)));
  return decodeServer(j);
}

// Sends the whole rule set in one PUT, not a change to single rules, so the caller passes every
// rule that should be in it. Reply::None tells the call that no reply body is to be decoded.
Status Service::replaceFirewallRules(const Context& ctx, const std::string& uuid,
                                     const std::vector<FirewallRule>& rules) {
  UC_TRY(impl_->call(ctx, "PUT", "/server/" + seg(uuid) + "/firewall_rule",
                     encodeFirewallRules(rules), Impl::Reply::None));
  return {};
}

Result<std::vector<FirewallRule>> Service::getFirewallRules(const Context& ctx,
                                                            const std::string& uuid) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/server/" + seg(uuid) + "/firewall_rule"));
  return decodeAll<FirewallRule>(wrapped(j, "firewall_rules", "firewall_rule"), [](const json& r) {
    return decodeKeys<FirewallRule>(r, kFirewallRuleKeys);
  });
}

// The returned details are those of the reply to the stop request, so their state need not be the
// stopped one yet. To wait for that, follow up with waitForServerState. The timeout is sent as
// text.
Result<ServerDetails> Service::stopServer(const Context& ctx, const std::string& uuid,
                                          const StopServerRequest& request) {
  ordered_json stop = ordered_json::object();
  putText(stop, "stop_type", request.StopType);
  putNumberText(stop, "timeout", request.TimeoutSeconds);
  ordered_json body = {{"stop_server", std::move(stop)}};
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST", "/server/" + seg(uuid) + "/stop", body));
  return decodeServer(j);
}

// The storages=1 parameter extends the deletion to the attached storages, so their data goes with
// the server. The explicit nullopt means no request body; it is needed to reach the reply argument
// behind it.
Status Service::deleteServerAndStorages(const Context& ctx, const std::string& uuid) {
  UC_TRY(impl_->call(ctx, "DELETE", "/server/" + seg(uuid) + "/?storages=1", std::nullopt,
                     Impl::Reply::None));
  return {};
}

// Polls getServerDetails until the state equals the wanted text exactly. Any other state just
// continues the loop, so the wait ends by a match, an interruption, the context's deadline or an
// error that is not tolerated.
Result<ServerDetails> Service::waitForServerState(const Context& ctx, const std::string& uuid,
                                                  const std::string& state,
                                                  std::chrono::milliseconds interval) {
  int failures = 0;
  // An interval of zero would make the modulo below divide by zero, and a negative one would give
  // negative pauses, so 1 ms is the least.
  interval = std::max(interval, std::chrono::milliseconds(1));
  // A server is often ready soon after its request: the first poll comes
  // after kServerFirstPoll, the pauses then double until a poll falls on the
  // interval's cadence, which the wait keeps from there on (never a poll
  // later than a steady cadence would make it).
  std::chrono::milliseconds pause = std::min(interval, kServerFirstPoll);
  std::chrono::milliseconds since{0};
  for (;;) {
    auto remaining = ctx.remaining();
    // A pause that would use up the remaining time is not followed by a poll. The rest of the time
    // is slept out and the deadline error returned, unless an interruption comes first and is
    // reported instead.
    if (remaining <= pause) {
      if (!sleepUnlessInterrupted(remaining)) return fail(interruptedError());
      return fail(Context::deadlineError());
    }
    if (!sleepUnlessInterrupted(pause)) return fail(interruptedError());
    // Adds up the planned pauses only; the time the requests take is not counted, so the cadence
    // is one of sleeping time.
    since += pause;
    const auto offCadence = since % interval;
    // With an interval of 5000 ms and a first pause of, say, 1000 ms: after 1000 the next pause is
    // min(2000, 4000) = 2000, after 3000 it is min(4000, 2000) = 2000, and at 5000 the remainder
    // is 0, so each later pause is 5000. It is set before the request so that both continue paths
    // below use the new value.
    pause = offCadence.count() == 0 ? interval : std::min(pause * 2, interval - offCadence);
    auto details = getServerDetails(ctx, uuid);
    if (details) {
      // Only failures in a row count: one successful poll, even with the wrong state, restores the
      // full allowance.
      failures = 0;
      if (details->State == state) return details;
      continue;
    }
    const Error* api = details.error().find(ErrorKind::Api);
    // Each GET has been sent again already as far as the client does; a poll
    // that still fails with a server error, a 429 or a 404 (a server just
    // created may not be known everywhere yet) is tolerated a few times more.
    bool passing =
        api != nullptr && (api->status() >= 500 || api->status() == 429 || api->status() == 404);
    // The order matters: an error that is not passing skips the increment and is returned at once.
    // With an allowance of 3, three passing failures in a row are tolerated and the fourth is
    // returned.
    if (passing && ++failures <= kWaitRetries) continue;
    return fail(details.error());
  }
}

Result<Network> Service::createNetwork(const Context& ctx, const CreateNetworkRequest& request) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST", "/network/", encodeNetwork(request)));
  return decodeNetwork(j);
}

// Uses the same decoder as createNetwork, so both return a Network filled in the same way.
Result<Network> Service::getNetwork(const Context& ctx, const std::string& uuid) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/network/" + seg(uuid)));
  return decodeNetwork(j);
}

Status Service::deleteNetwork(const Context& ctx, const std::string& uuid) {
  UC_TRY(impl_->call(ctx, "DELETE", "/network/" + seg(uuid), std::nullopt, Impl::Reply::None));
  return {};
}

Result<std::vector<ServerDetails>> Service::listServers(const Context& ctx) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/server"));
  return decodeAll<ServerDetails>(wrapped(j, "servers", "server"), decodeServer);
}

// The zone filter is part of the query, so the selection is made by the API and nothing is
// filtered here.
Result<std::vector<Network>> Service::listNetworks(const Context& ctx, const std::string& zone) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/network/?zone=" + seg(zone)));
  return decodeAll<Network>(wrapped(j, "networks", "network"), decodeNetwork);
}

Result<std::vector<ServerDetails>> Service::listServersWithLabel(const Context& ctx,
                                                                 const std::string& filter) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/server/?label=" + seg(filter)));
  return decodeAll<ServerDetails>(wrapped(j, "servers", "server"), decodeServer);
}

// Labels are wrapped under "label" as in encodeServer. Unlike at creation, the key is sent for an
// empty vector too. The parameter hides the helper labels() that the decoders use, so that helper
// can't be called by its plain name here.
Status Service::setServerLabels(const Context& ctx, const std::string& uuid,
                                const std::vector<Label>& labels) {
  ordered_json body = {{"server", {{"labels", {{"label", encodeLabels(labels)}}}}}};
  UC_TRY(impl_->call(ctx, "PUT", "/server/" + seg(uuid), body));
  return {};
}

// Storages take the encoded labels directly under "labels", without the inner "label" object that
// setServerLabels needs.
Status Service::setStorageLabels(const Context& ctx, const std::string& uuid,
                                 const std::vector<Label>& labels) {
  ordered_json body = {{"storage", {{"labels", encodeLabels(labels)}}}};
  UC_TRY(impl_->call(ctx, "PUT", "/storage/" + seg(uuid), body));
  return {};
}

// Same flat form as for storages, and the same one encodeNetwork uses at creation. The reply is
// dropped, so a caller who wants the resulting labels has to read them with getNetwork.
Status Service::setNetworkLabels(const Context& ctx, const std::string& uuid,
                                 const std::vector<Label>& labels) {
  ordered_json body = {{"network", {{"labels", encodeLabels(labels)}}}};
  UC_TRY(impl_->call(ctx, "PUT", "/network/" + seg(uuid), body));
  return {};
}

}  // namespace upcloud::cloud
