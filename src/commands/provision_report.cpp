// The provision run's JSON document (--output json): what the deployment
// consists of once the run is through, the DNS records to create, and the
// object storage's connection values. The secret key appears only in the run
// that created it, under a key that says so.
#include <nlohmann/json.hpp>

#include "cloud/network.h"
#include "commands/provision.h"

namespace upcloud::provision {

namespace {

using Json = nlohmann::ordered_json;

Json orNull(const std::string& value) { return value.empty() ? Json(nullptr) : Json(value); }

}  // namespace

Status reportDocument(Run& r) {
  if (!r.Out.json()) return {};
  Json doc;
  doc["zone"] = r.Settings.Zone;
  doc["plan"] = nullptr;  // filled in below, in this place
  // The plan the servers run: --plan only when this run created them
  // (existing servers are not resized); otherwise as the API says.
  std::string plan = r.NeedsServers ? r.Settings.Plan : "";
  Json servers = Json::object();
  for (Host host : kHosts) {
    const ServerState& s = serverOf(r.State, host);
    std::string serverPlan;
    if (!s.UUID.empty()) {
      if (auto details = r.api().getServerDetails(r.Deadline, s.UUID)) serverPlan = details->Plan;
    }
    if (plan.empty()) plan = serverPlan;
    servers[hostName(host)] = {{"uuid", orNull(s.UUID)},
                               {"public_ip", orNull(s.PublicIP)},
                               {"private_ip", orNull(s.PrivateIP)},
                               {"plan", orNull(serverPlan)},
                               {"created", r.created(host)}};
  }
  doc["plan"] = orNull(plan);
  doc["servers"] = std::move(servers);
  doc["network"] = {{"uuid", orNull(r.State.Network.UUID)}, {"cidr", cloud::kPrivateNetworkCIDR}};
  doc["load_balancer"] = {{"uuid", orNull(r.State.LB.UUID)}, {"dns_name", orNull(r.LBDNSName)}};

  Json records = Json::array();
  for (const auto& domain : r.TLSDomains) {
    records.push_back({{"type", "CNAME"}, {"name", domain}, {"target", orNull(r.LBDNSName)}});
  }
  doc["dns_records"] = std::move(records);

  const ObjectStorageState& os = r.State.ObjectStorage;
  Json storage = {{"uuid", orNull(os.UUID)},
                  {"endpoint", orNull(os.Endpoint)},
                  {"region", orNull(os.Region)},
                  {"bucket", orNull(os.Bucket)},
                  {"access_key_id", orNull(os.AccessKeyID)}};
  if (!r.NewS3SecretKey.empty()) storage["secret_access_key_shown_once"] = r.NewS3SecretKey;
  doc["object_storage"] = std::move(storage);

  Json services = Json::array();
  for (const ServiceRow* row : kServiceCatalogue) {
    if (row->enabledIn(r.State)) services.push_back(row->serviceName(r.Names));
  }
  doc["services"] = std::move(services);
  // What the run set out to do, as its dry run lists it (the "resources"
  // of `provision --dry-run -o json`).
  Json planned = Json::parse(plan::planDocument(planOf(r)), nullptr, false);
  doc["planned"] = planned.is_object() ? planned["resources"] : Json(nullptr);

  r.Out.document(doc.dump(2, ' ', false, Json::error_handler_t::replace));
  return {};
}

}  // namespace upcloud::provision
