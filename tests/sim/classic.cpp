// The classic 1.3 endpoints: zones, plans, templates, servers, firewall
// rules and networks. Legacy error bodies throughout. HTTP statuses of most
// validation codes are not confirmed by any source; 400 is the API's
// documented rule for invalid attributes.
#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>
#include <stdexcept>

#include "state.h"

namespace upcloud::sim {

namespace {

Reply notFound() { return legacyError(404, "NOT_FOUND", "The requested resource does not exist."); }
Reply badMethod() {
  return legacyError(405, "METHOD_NOT_ALLOWED", "The HTTP method is not allowed.");
}
Reply malformedBody() {
  // The code for an unparsable body is not confirmed.
  return legacyError(400, "JSON_MALFORMED", "The request body is not valid JSON.");
}

Reply serverUUIDInvalid() {
  return legacyError(400, "SERVER_INVALID", "The server UUID is invalid.");
}
Reply serverNotFound(const std::string& uuid) {
  // Wording by analogy with the recorded STORAGE_NOT_FOUND message.
  return legacyError(404, "SERVER_NOT_FOUND", "The server " + uuid + " does not exist.");
}
Reply stateIllegal(const std::string& uuid, const std::string& state) {
  // 409 follows the API's general rule for conflicts; not seen in a recording.
  return legacyError(
      409, "SERVER_STATE_ILLEGAL",
      "The operation is not allowed while the server " + uuid + " is in state '" + state + "'.");
}

// A wrapped list: obj[outer][inner] must be an array when present.
const Json* wrappedList(const Json& obj, const char* outer, const char* inner, bool* bad) {
  const Json* o = get(obj, outer);
  if (o == nullptr) return nullptr;
  if (!o->is_object()) {
    *bad = true;
    return nullptr;
  }
  const Json* i = get(*o, inner);
  if (i == nullptr || !i->is_array()) {
    *bad = true;
    return nullptr;
  }
  return i;
}

// A number sent as a JSON number or a decimal string.
std::optional<long long> numeric(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty() || s.size() > 12 || !std::all_of(s.begin(), s.end(), ::isdigit))
      return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

bool isSSHKey(const std::string& k) {
  static const std::vector<std::string> types = {"ssh-ed25519 ",
                                                 "ssh-rsa ",
                                                 "ecdsa-sha2-nistp256 ",
                                                 "ecdsa-sha2-nistp384 ",
                                                 "ecdsa-sha2-nistp521 ",
                                                 "sk-ssh-ed25519@openssh.com ",
                                                 "sk-ecdsa-sha2-nistp256@openssh.com "};
  for (const auto& t : types) {
    if (k.rfind(t, 0) != 0) continue;
    std::string rest = k.substr(t.size());
    std::string blob = rest.substr(0, rest.find(' '));
    return blob.size() >= 16 && std::all_of(blob.begin(), blob.end(), [](char c) {
             return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
           });
  }
  return false;
}

std::string mac(int n) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "ee:1b:db:ca:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
  return buf;
}

}  // namespace

Reply State::classic(const ApiRequest& req) {
  const auto& s = req.Segs;
  const std::string& m = req.Method;
  if (s.size() == 1 && s[0] == "zone") {
    if (m != "GET") return badMethod();
    return ok(200, Json{{"zones", Json{{"zone", Zones}}}});
  }
  if (s.size() == 1 && s[0] == "plan") {
    if (m != "GET") return badMethod();
    return ok(200, Json{{"plans", Json{{"plan", Plans}}}});
  }
  if (s.size() == 1 && s[0] == "price") {
    if (m != "GET") return badMethod();
    // The newer document adds the currency beside the zones.
    return ok(200, Json{{"prices", Json{{"currency", "EUR"}, {"zone", Prices}}}});
  }
  if (s.size() == 2 && s[0] == "storage" && s[1] == "template") {
    if (m != "GET") return badMethod();
    return ok(200, Json{{"storages", Json{{"storage", Templates}}}});
  }
  if (s[0] == "server") {
    if (s.size() == 1) {
      if (m == "GET") return listServers(req);
      if (m == "POST") return createServer(req);
      return badMethod();
    }
    const std::string& uuid = s[1];
    if (s.size() == 2) {
      if (m == "GET") return getServer(uuid);
      if (m == "PUT") return putServer(uuid, req);
      if (m == "DELETE") return deleteServer(uuid, req);
      return badMethod();
    }
    if (s.size() == 3 && s[2] == "stop") {
      if (m != "POST") return badMethod();
      return stopServer(uuid, req);
    }
    if (s.size() == 3 && s[2] == "firewall_rule") {
      if (m == "PUT") return putFirewall(uuid, req);
      if (m == "GET") return getFirewall(uuid);
      return badMethod();
    }
    return notFound();
  }
  if (s[0] == "storage" && s.size() == 2) {
    if (m == "PUT") return putStorage(s[1], req);
    return badMethod();
  }
  if (s[0] == "network") {
    if (s.size() == 1) {
      if (m == "GET") return listNetworks(req);
      if (m == "POST") return createNetwork(req);
      return badMethod();
    }
    if (s.size() == 2) {
      if (m == "GET") return getNetwork(s[1]);
      if (m == "PUT") return putNetwork(s[1], req);
      if (m == "DELETE") return deleteNetwork(s[1]);
      return badMethod();
    }
  }
  return notFound();
}

// ---- Servers ----

Reply State::createServer(const ApiRequest& req) {
  if (req.BodyMalformed) return malformedBody();
  const Json* server = req.Body ? get(*req.Body, "server") : nullptr;
  if (server == nullptr || !server->is_object()) {
    return legacyError(400, "SERVER_MISSING", "The server object is missing from the request.");
  }
  const Json& r = *server;

  std::string zone = str(r, "zone");
  if (get(r, "zone") == nullptr) return legacyError(400, "ZONE_MISSING", "The zone is missing.");
  if (!zoneExists(zone)) return legacyError(400, "ZONE_INVALID", "The zone is invalid.");

  std::string title = str(r, "title");
  if (get(r, "title") == nullptr) return legacyError(400, "TITLE_MISSING", "The title is missing.");
  if (title.empty() || title.size() > 255) {
    return legacyError(400, "SERVER_TITLE_INVALID", "The server title is invalid.");
  }
  if (get(r, "hostname") == nullptr) {
    return legacyError(400, "HOSTNAME_MISSING", "The hostname is missing.");
  }
  std::string hostname = str(r, "hostname");
  if (!isHostname(hostname))
    return legacyError(400, "HOSTNAME_INVALID", "The hostname is invalid.");

  // The plan: a catalogue name, or "custom" with core_number and memory_amount.
  std::string planName = str(r, "plan");
  const Json* planObj = nullptr;
  long long cores = 0, memory = 0;
  if (get(r, "plan") == nullptr || planName == "custom") {
    const long long c = get(r, "core_number") ? numeric(r["core_number"]).value_or(0) : 0;
    const long long mem = get(r, "memory_amount") ? numeric(r["memory_amount"]).value_or(0) : 0;
    if (c < 1 || c > 32)
      return legacyError(400, "CORE_NUMBER_INVALID", "The number of cores is invalid.");
    if (mem < 1024 || mem % 1024 != 0) {
      return legacyError(400, "MEMORY_AMOUNT_INVALID", "The memory amount is invalid.");
    }
    planName = "custom";
    cores = c;
    memory = mem;
  } else {
    for (const auto& p : Plans) {
      if (str(p, "name") == planName) planObj = &p;
    }
    if (planObj == nullptr)
      return legacyError(400, "PLAN_INVALID", "The plan " + planName + " is invalid.");
    cores = planObj->value("core_number", 0);
    memory = planObj->value("memory_amount", 0);
  }

  for (const char* key : {"metadata", "remote_access_enabled", "simple_backup_enabled"}) {
    if (get(r, key) != nullptr && !isYesNo(r[key])) {
      std::string code = key;
      std::transform(code.begin(), code.end(), code.begin(), ::toupper);
      return legacyError(400, code + "_INVALID", std::string("The ") + key + " value is invalid.");
    }
  }
  bool metadata = str(r, "metadata") == "yes";
  if (get(r, "user_data") != nullptr && !r["user_data"].is_string()) {
    return legacyError(400, "USER_DATA_INVALID", "The user data is invalid.");
  }
  if (get(r, "firewall") != nullptr && r["firewall"] != "on" && r["firewall"] != "off") {
    return legacyError(400, "FIREWALL_INVALID", "The firewall value is invalid.");
  }
  if (get(r, "password_delivery") != nullptr) {
    std::string pd = str(r, "password_delivery");
    if (pd != "none" && pd != "email" && pd != "sms") {
      return legacyError(400, "PASSWORD_DELIVERY_INVALID",
                         "The password delivery method is invalid.");
    }
  }

  // Storage devices.
  bool bad = false;
  const Json* devices = wrappedList(r, "storage_devices", "storage_device", &bad);
  if (bad) return legacyError(400, "STORAGE_DEVICES_INVALID", "The storage devices are invalid.");
  if (devices == nullptr || devices->empty()) {
    return legacyError(400, "STORAGE_DEVICES_MISSING", "The storage devices are missing.");
  }
  bool cloudInitTemplate = false;
  Json deviceReplies = Json::array();
  std::vector<StorageRec> newStorages;
  int address = 0;
  for (const auto& d : *devices) {
    if (!d.is_object())
      return legacyError(400, "STORAGE_DEVICE_INVALID", "A storage device is invalid.");
    std::string action = str(d, "action");
    if (action != "clone" && action != "create" && action != "attach") {
      return legacyError(400, "STORAGE_ACTION_INVALID", "The storage action is invalid.");
    }
    std::string tier = get(d, "tier") ? str(d, "tier") : "maxiops";
    if (tier != "maxiops" && tier != "standard" && tier != "hdd") {
      return legacyError(400, "STORAGE_TIER_INVALID", "The storage tier is invalid.");
    }
    // Developer plans come with standard storage only (not confirmed by a
    // recording; it is why the tool picks "standard" for DEV- plans).
    // So do plans whose listed storage tier is standard (not confirmed
    // either).
    const bool standardOnly = planName.rfind("DEV-", 0) == 0 ||
                              (planObj != nullptr && str(*planObj, "storage_tier") == "standard");
    if (standardOnly && tier == "maxiops") {
      return legacyError(400, "STORAGE_TIER_INVALID",
                         "The storage tier maxiops is not available with plan " + planName + ".");
    }
    long long size = 0;
    if (get(d, "size") != nullptr) {
      auto n = numeric(d["size"]);
      if (!n || *n < 1 || *n > 4096)
        return legacyError(400, "SIZE_INVALID", "The storage size is invalid.");
      size = *n;
    }
    std::string sourceUUID = str(d, "storage");
    if (action == "clone" || action == "attach") {
      if (!isUUID(sourceUUID))
        return legacyError(400, "STORAGE_INVALID", "The storage UUID is invalid.");
      const Json* source = nullptr;
      for (const auto& t : Templates) {
        if (str(t, "uuid") == sourceUUID) source = &t;
      }
      if (source == nullptr) {
        return legacyError(404, "STORAGE_NOT_FOUND",
                           "The storage " + sourceUUID + " does not exist.");
      }
      if (str(*source, "template_type") == "cloud-init") cloudInitTemplate = true;
      long long minimum = source->value("size", 1);
      if (size == 0) size = minimum;
      if (size < minimum)
        return legacyError(400, "SIZE_INVALID", "The storage size is too small for the template.");
    } else if (size == 0) {
      return legacyError(400, "SIZE_MISSING", "The storage size is missing.");
    }
    // The code for a malformed disk title is not confirmed.
    if (get(d, "title") != nullptr &&
        (!d["title"].is_string() || str(d, "title").empty() || str(d, "title").size() > 255)) {
      return legacyError(400, "STORAGE_TITLE_INVALID", "The storage title is invalid.");
    }
    std::string storageTitle = get(d, "title") ? str(d, "title") : title + " disk";
    std::string storageUUID = newUUID("01");
    Json dev = Json::object();
    dev["address"] = "virtio:" + std::to_string(address++);
    dev["boot_disk"] = "0";
    dev["labels"] = Json::array();
    dev["storage"] = storageUUID;
    dev["storage_encrypted"] = "no";
    dev["storage_size"] = size;
    dev["storage_tier"] = tier;
    dev["storage_title"] = storageTitle;
    dev["type"] = "disk";
    deviceReplies.push_back(dev);
    newStorages.push_back(StorageRec{Json{{"uuid", storageUUID},
                                          {"title", storageTitle},
                                          {"size", size},
                                          {"tier", tier},
                                          {"type", "normal"},
                                          {"state", "online"},
                                          {"zone", zone}}});
  }
  if (cloudInitTemplate && !metadata) {
    // Status not confirmed; the code exists in the API's list.
    return legacyError(400, "METADATA_DISABLED_ON_CLOUD-INIT",
                       "The metadata service must be enabled for cloud-init templates.");
  }

  // Network interfaces; without any, a public and a utility interface.
  Json requested = Json::array();
  const Json* networking = get(r, "networking");
  if (networking != nullptr) {
    bad = false;
    const Json* list = wrappedList(*networking, "interfaces", "interface", &bad);
    if (bad || list == nullptr)
      return legacyError(400, "INTERFACES_INVALID", "The network interfaces are invalid.");
    requested = *list;
  } else {
    requested = Json::array(
        {Json{{"type", "public"},
              {"ip_addresses", Json{{"ip_address", Json::array({Json{{"family", "IPv4"}}})}}}},
         Json{{"type", "utility"},
              {"ip_addresses", Json{{"ip_address", Json::array({Json{{"family", "IPv4"}}})}}}}});
  }
  Json interfaces = Json::array();
  Json topAddresses = Json::array();
  std::set<long long> indexes;
  long long nextIndex = 1;
  std::vector<std::string> taken;  // private addresses handed out in this request
  for (const auto& i : requested) {
    if (!i.is_object())
      return legacyError(400, "INTERFACE_INVALID", "A network interface is invalid.");
    std::string type = str(i, "type");
    if (type != "public" && type != "private" && type != "utility") {
      return legacyError(400, "INTERFACE_TYPE_INVALID", "The interface type is invalid.");
    }
    long long index = nextIndex;
    if (get(i, "index") != nullptr) {
      auto n = numeric(i["index"]);
      if (!n || *n < 1 || *n > 10)
        return legacyError(400, "INTERFACE_INDEX_INVALID", "The interface index is invalid.");
      index = *n;
    }
    if (!indexes.insert(index).second) {
      return legacyError(400, "INTERFACE_INDEX_INVALID", "The interface index is used twice.");
    }
    nextIndex = index + 1;
    std::string networkUUID = str(i, "network");
    NetworkRec* net = nullptr;
    if (type == "private") {
      if (networkUUID.empty())
        return legacyError(400, "NETWORK_MISSING", "A private interface needs a network.");
      if (!isUUID(networkUUID))
        return legacyError(400, "NETWORK_INVALID", "The network UUID is invalid.");
      net = findNetwork(networkUUID);
      if (net == nullptr) {
        return legacyError(404, "NETWORK_NOT_FOUND",
                           "The network " + networkUUID + " does not exist.");
      }
      if (str(net->Obj, "zone") != zone) {
        return legacyError(400, "ZONE_MISMATCH",
                           "The network " + networkUUID + " is in another zone.");
      }
    } else if (type == "public") {
      networkUUID = "03000000-0000-4000-8044-000000000000";
    } else {
      networkUUID = "03000000-0000-4000-8045-000000000000";
    }
    bad = false;
    const Json* addrs = wrappedList(i, "ip_addresses", "ip_address", &bad);
    if (bad) return legacyError(400, "IP_ADDRESSES_INVALID", "The IP addresses are invalid.");
    Json replyAddrs = Json::array();
    Json wanted = addrs != nullptr ? *addrs : Json::array({Json{{"family", "IPv4"}}});
    for (const auto& a : wanted) {
      std::string family = str(a, "family");
      if (family != "IPv4" && family != "IPv6") {
        return legacyError(400, "IP_ADDRESS_FAMILY_INVALID", "The IP address family is invalid.");
      }
      std::string addr;
      if (type == "private") {
        if (family != "IPv4") {
          return legacyError(400, "IP_ADDRESS_FAMILY_INVALID",
                             "Private interfaces take IPv4 addresses.");
        }
        if (get(a, "address") != nullptr) {
          addr = str(a, "address");
          if (!isIPv4(addr))
            return legacyError(400, "IP_ADDRESS_INVALID", "The IP address is invalid.");
        } else {
          std::string error;
          auto next = nextPrivateIPv4(net->Obj, taken, &error);
          if (!next) return legacyError(409, "IP_ADDRESS_RESOURCES_UNAVAILABLE", error);
          addr = *next;
        }
        taken.push_back(addr);
      } else if (get(a, "address") != nullptr) {
        return legacyError(400, "IP_ADDRESS_INVALID",
                           "Only private interfaces take an explicit address.");
      } else if (family == "IPv6") {
        addr = "2001:db8::" + std::to_string(++UtilityCount);
      } else {
        addr = type == "public" ? nextPublicIPv4() : nextUtilityIPv4();
      }
      Json ra = Json::object();
      ra["address"] = addr;
      ra["dhcp_provided"] = "no";
      ra["family"] = family;
      ra["floating"] = "no";
      replyAddrs.push_back(ra);
      if (type != "private")
        topAddresses.push_back(Json{{"access", type}, {"address", addr}, {"family", family}});
    }
    Json in = Json::object();
    in["index"] = index;
    in["ip_addresses"] = Json{{"ip_address", replyAddrs}};
    in["mac"] = mac(++MacCount);
    in["network"] = networkUUID;
    in["type"] = type;
    in["source_ip_filtering"] = "yes";
    in["bootable"] = "no";
    interfaces.push_back(in);
  }

  // Login user.
  std::string username = "root";
  const Json* login = get(r, "login_user");
  if (login != nullptr) {
    if (!login->is_object())
      return legacyError(400, "LOGIN_USER_INVALID", "The login user is invalid.");
    if (get(*login, "username") != nullptr) username = str(*login, "username");
    if (get(*login, "create_password") != nullptr && !isYesNo((*login)["create_password"])) {
      return legacyError(400, "CREATE_PASSWORD_INVALID", "The create_password value is invalid.");
    }
    bad = false;
    const Json* keys = wrappedList(*login, "ssh_keys", "ssh_key", &bad);
    if (bad) return legacyError(400, "SSH_KEYS_INVALID", "The SSH keys are invalid.");
    if (keys != nullptr) {
      for (const auto& k : *keys) {
        if (!k.is_string() || !isSSHKey(k.get<std::string>())) {
          return legacyError(400, "SSH_KEY_INVALID", "The SSH key is invalid.");
        }
      }
    }
  }

  ServerRec rec;
  std::string uuid = newUUID("00");
  Json o = Json::object();
  o["boot_order"] = "disk";
  o["core_number"] = std::to_string(cores);
  o["created"] = static_cast<long long>(std::time(nullptr));
  o["firewall"] = get(r, "firewall") ? str(r, "firewall") : "off";
  o["host"] = 7653311107;
  o["hostname"] = hostname;
  o["ip_addresses"] = Json{{"ip_address", topAddresses}};
  Json labels = Json::array();
  if (const Json* l = get(r, "labels")) {
    const Json* list = l->is_object() ? get(*l, "label") : nullptr;
    if (list == nullptr || labelProblem(*list) != "") {
      return legacyError(400, "LABELS_INVALID", "The labels are invalid.");  // not confirmed
    }
    labels = *list;
  }
  o["labels"] = Json{{"label", labels}};
  o["license"] = 0;
  o["memory_amount"] = std::to_string(memory);
  o["metadata"] = metadata ? "yes" : "no";
  o["networking"] = Json{{"interfaces", Json{{"interface", interfaces}}}};
  o["nic_model"] = "virtio";
  o["plan"] = planName;
  o["plan_ipv4_bytes"] = "0";
  o["plan_ipv6_bytes"] = "0";
  o["progress"] = "0";
  o["remote_access_enabled"] = "no";
  o["simple_backup"] = "no";
  o["state"] = "maintenance";
  o["storage_devices"] = Json{{"storage_device", deviceReplies}};
  o["tags"] = Json{{"tag", Json::array()}};
  o["timezone"] = "UTC";
  o["title"] = title;
  o["username"] = username;
  o["uuid"] = uuid;
  o["video_model"] = "cirrus";
  o["zone"] = zone;
  if (get(r, "user_data") != nullptr) o["user_data"] = r["user_data"];
  rec.Obj = o;
  rec.PendingState = "started";
  rec.PollsLeft = Settings.StartPolls;
  if (Settings.StartAfterMs > 0) {
    rec.PollsLeft = 0;
    rec.PendingAt =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Settings.StartAfterMs);
  }
  for (auto& st : newStorages) {
    st.Obj["server"] = uuid;
    Storages.push_back(std::move(st));
  }
  Json reply = o;
  reply.erase("user_data");
  Servers.push_back(std::move(rec));
  return ok(202, Json{{"server", reply}});
}

Reply State::listServers(const ApiRequest& req) {
  const std::optional<std::string> filter = labelFilterOf(req);
  Json list = Json::array();
  for (const auto& s : Servers) {
    if (filter && !labelsMatch(s.Obj["labels"], *filter)) continue;
    Json brief = Json::object();
    for (const char* k : {"uuid", "title", "hostname", "zone", "plan", "state", "progress",
                          "core_number", "memory_amount", "license", "created", "labels", "tags"}) {
      if (s.Obj.contains(k)) brief[k] = s.Obj[k];
    }
    list.push_back(brief);
  }
  return ok(200, Json{{"servers", Json{{"server", list}}}});
}

// PUT /server/{uuid}: only the labels are changed here; an update replaces
// the whole list.
Reply State::putServer(const std::string& uuid, const ApiRequest& req) {
  if (!isUUID(uuid)) return serverUUIDInvalid();
  ServerRec* s = findServer(uuid);
  if (s == nullptr) {
    return legacyError(404, "SERVER_NOT_FOUND", "The server " + uuid + " does not exist.");
  }
  if (req.BodyMalformed) return malformedBody();
  const Json* server = req.Body ? get(*req.Body, "server") : nullptr;
  if (server == nullptr || !server->is_object()) {
    return legacyError(400, "SERVER_MISSING", "The server object is missing from the request.");
  }
  if (const Json* l = get(*server, "labels")) {
    const Json* list = l->is_object() ? get(*l, "label") : nullptr;
    if (list == nullptr || labelProblem(*list) != "") {
      return legacyError(400, "LABELS_INVALID", "The labels are invalid.");  // not confirmed
    }
    s->Obj["labels"] = Json{{"label", *list}};
  }
  Json reply = s->Obj;
  reply.erase("user_data");
  return ok(202, Json{{"server", reply}});
}

Reply State::putStorage(const std::string& uuid, const ApiRequest& req) {
  StorageRec* st = nullptr;
  for (auto& s : Storages) {
    if (str(s.Obj, "uuid") == uuid) st = &s;
  }
  if (st == nullptr) {
    return legacyError(404, "STORAGE_NOT_FOUND", "The storage " + uuid + " does not exist.");
  }
  if (req.BodyMalformed) return malformedBody();
  const Json* storage = req.Body ? get(*req.Body, "storage") : nullptr;
  if (storage == nullptr || !storage->is_object()) {
    return legacyError(400, "STORAGE_MISSING", "The storage object is missing.");  // not confirmed
  }
  if (const Json* l = get(*storage, "labels")) {
    if (labelProblem(*l) != "") {
      return legacyError(400, "LABELS_INVALID", "The labels are invalid.");  // not confirmed
    }
    st->Obj["labels"] = *l;
  }
  return ok(202, Json{{"storage", st->Obj}});
}

Reply State::putNetwork(const std::string& uuid, const ApiRequest& req) {
  NetworkRec* n = findNetwork(uuid);
  if (n == nullptr) {
    return legacyError(404, "NETWORK_NOT_FOUND", "The network " + uuid + " does not exist.");
  }
  if (req.BodyMalformed) return malformedBody();
  const Json* network = req.Body ? get(*req.Body, "network") : nullptr;
  if (network == nullptr || !network->is_object()) {
    return legacyError(400, "NETWORK_MISSING", "The network object is missing.");  // not confirmed
  }
  if (const Json* l = get(*network, "labels")) {
    if (labelProblem(*l) != "") {
      return legacyError(400, "LABELS_INVALID", "The labels are invalid.");  // not confirmed
    }
    n->Obj["labels"] = *l;
  }
  return ok(202, Json{{"network", n->Obj}});
}

Reply State::getServer(const std::string& uuid) {
  if (!isUUID(uuid)) return serverUUIDInvalid();
  ServerRec* s = findServer(uuid);
  if (s == nullptr) return serverNotFound(uuid);
  if (!s->PendingState.empty()) {
    const bool early = s->PendingAt && std::chrono::steady_clock::now() < *s->PendingAt;
    if (s->PollsLeft > 0 || early) {
      if (s->PollsLeft > 0) --s->PollsLeft;
      if (s->Obj.value("state", "") == "maintenance") {
        int progress = std::min(95, std::stoi(s->Obj.value("progress", "0")) + 40);
        s->Obj["progress"] = std::to_string(progress);
      }
    } else {
      s->Obj["state"] = s->PendingState;
      s->Obj.erase("progress");
      s->PendingState.clear();
      s->PendingAt.reset();
    }
  }
  Json reply = s->Obj;
  reply.erase("user_data");
  return ok(200, Json{{"server", reply}});
}

Reply State::stopServer(const std::string& uuid, const ApiRequest& req) {
  if (!isUUID(uuid)) return serverUUIDInvalid();
  ServerRec* s = findServer(uuid);
  if (s == nullptr) return serverNotFound(uuid);
  if (req.BodyMalformed) return malformedBody();
  const Json* stop = req.Body ? get(*req.Body, "stop_server") : nullptr;
  if (stop == nullptr || !stop->is_object()) {
    return legacyError(400, "STOP_SERVER_MISSING", "The stop_server object is missing.");
  }
  // A hard stop is at once; a soft one (the default) waits for the guest.
  bool hard = false;
  if (get(*stop, "stop_type") != nullptr) {
    std::string t = str(*stop, "stop_type");
    if (t != "soft" && t != "hard")
      return legacyError(400, "STOP_TYPE_INVALID", "The stop type is invalid.");
    hard = t == "hard";
  }
  if (get(*stop, "timeout") != nullptr) {
    // Seconds as a string in the SDK; the accepted range is not confirmed
    // (a recorded 900 was accepted).
    const Json& t = (*stop)["timeout"];
    auto n = t.is_string() ? numeric(t) : std::nullopt;
    if (!n || *n < 1 || *n > 3600)
      return legacyError(400, "TIMEOUT_INVALID", "The timeout is invalid.");
  }
  std::string state = s->Obj.value("state", "");
  if (state != "started") return stateIllegal(uuid, state);
  Json reply = s->Obj;
  reply.erase("user_data");
  s->PendingState = "stopped";
  s->PollsLeft = Settings.StopPolls + (hard ? 0 : Settings.SoftStopPolls);
  return ok(200, Json{{"server", reply}});
}

Reply State::deleteServer(const std::string& uuid, const ApiRequest& req) {
  if (!isUUID(uuid)) return serverUUIDInvalid();
  ServerRec* s = findServer(uuid);
  if (s == nullptr) return serverNotFound(uuid);
  bool withStorages = false;
  if (auto it = req.Query.find("storages"); it != req.Query.end()) {
    if (it->second == "1" || it->second == "true") {
      withStorages = true;
    } else if (it->second != "0" && it->second != "false") {
      return legacyError(400, "STORAGES_INVALID", "The storages parameter is invalid.");
    }
  }
  if (auto it = req.Query.find("backups"); it != req.Query.end()) {
    if (it->second != "keep" && it->second != "keep_latest" && it->second != "delete") {
      return legacyError(400, "BACKUPS_INVALID", "The backups parameter is invalid.");
    }
  }
  std::string state = s->Obj.value("state", "");
  if (state != "stopped") return stateIllegal(uuid, state);
  for (auto it = Storages.begin(); it != Storages.end();) {
    if (str(it->Obj, "server") == uuid) {
      if (withStorages) {
        it = Storages.erase(it);
        continue;
      }
      it->Obj.erase("server");
    }
    ++it;
  }
  Servers.erase(Servers.begin() + (s - Servers.data()));
  return noContent();
}

// ---- Firewall ----

Reply State::putFirewall(const std::string& uuid, const ApiRequest& req) {
  if (!isUUID(uuid)) return serverUUIDInvalid();
  ServerRec* s = findServer(uuid);
  if (s == nullptr) return serverNotFound(uuid);
  if (req.BodyMalformed) return malformedBody();
  bool bad = false;
  const Json* list =
      req.Body ? wrappedList(*req.Body, "firewall_rules", "firewall_rule", &bad) : nullptr;
  if (bad || list == nullptr) {
    return legacyError(400, "FIREWALL_RULES_MISSING", "The firewall_rules object is missing.");
  }
  if (list->size() > 1000) {
    return legacyError(400, "FIREWALL_RULE_LIMIT_REACHED",
                       "At most 1000 firewall rules are allowed.");
  }
  static const std::vector<std::string> keys = {"position",
                                                "direction",
                                                "action",
                                                "family",
                                                "protocol",
                                                "icmp_type",
                                                "source_address_start",
                                                "source_address_end",
                                                "source_port_start",
                                                "source_port_end",
                                                "destination_address_start",
                                                "destination_address_end",
                                                "destination_port_start",
                                                "destination_port_end",
                                                "comment"};
  Json stored = Json::array();
  int position = 0;
  for (const auto& rule : *list) {
    ++position;
    if (!rule.is_object())
      return legacyError(400, "FIREWALL_RULE_INVALID", "A firewall rule is invalid.");
    // Every value is a string; numbers as decimal strings.
    for (const auto& [k, v] : rule.items()) {
      std::string code = k;
      std::transform(code.begin(), code.end(), code.begin(), ::toupper);
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) {
        return legacyError(400, "FIREWALL_RULE_INVALID",
                           "Unknown firewall rule attribute " + k + ".");
      }
      if (!v.is_string())
        return legacyError(400, code + "_INVALID", "The " + k + " must be a string.");
    }
    auto val = [&](const char* k) { return str(rule, k); };
    if (val("direction").empty())
      return legacyError(400, "DIRECTION_MISSING", "The direction is missing.");
    if (val("direction") != "in" && val("direction") != "out") {
      return legacyError(400, "DIRECTION_INVALID", "The direction is invalid.");
    }
    if (val("action").empty()) return legacyError(400, "ACTION_MISSING", "The action is missing.");
    if (val("action") != "accept" && val("action") != "drop" && val("action") != "reject") {
      return legacyError(400, "ACTION_INVALID", "The action is invalid.");
    }
    std::string family = val("family");
    if (!family.empty() && family != "IPv4" && family != "IPv6") {
      return legacyError(400, "FAMILY_INVALID", "The family is invalid.");
    }
    std::string protocol = val("protocol");
    if (!protocol.empty() && protocol != "tcp" && protocol != "udp" && protocol != "icmp") {
      return legacyError(400, "PROTOCOL_INVALID", "The protocol is invalid.");
    }
    if (!protocol.empty() && family.empty()) {
      return legacyError(400, "FAMILY_MISSING", "A protocol needs a family.");
    }
    if (rule.contains("position")) {
      auto n = numeric(rule["position"]);
      if (!n || *n < 1 || *n > 1000)
        return legacyError(400, "POSITION_INVALID", "The position is invalid.");
    }
    for (const char* side : {"source", "destination"}) {
      std::string ps = std::string(side) + "_port_start", pe = std::string(side) + "_port_end";
      long long start = -1, end = -1;
      for (auto [key, out] : {std::pair{ps, &start}, std::pair{pe, &end}}) {
        if (!rule.contains(key)) continue;
        auto n = numeric(rule[key]);
        std::string code = key;
        std::transform(code.begin(), code.end(), code.begin(), ::toupper);
        if (!n || *n < 1 || *n > 65535)
          return legacyError(400, code + "_INVALID", "The " + key + " is invalid.");
        *out = *n;
      }
      if ((start >= 0 || end >= 0) && protocol != "tcp" && protocol != "udp") {
        return legacyError(400, "PORT_PROTOCOL_MISMATCH", "Ports need protocol tcp or udp.");
      }
      if (start >= 0 && end >= 0 && start > end) {
        std::string code = std::string(side) == "source" ? "SOURCE_PORT_ORDER_ILLEGAL"
                                                         : "DESTINATION_PORT_ORDER_ILLEGAL";
        return legacyError(400, code, "The port range is in the wrong order.");
      }
      std::string as = std::string(side) + "_address_start",
                  ae = std::string(side) + "_address_end";
      for (const auto& key : {as, ae}) {
        if (!rule.contains(key)) continue;
        std::string a = str(rule, key.c_str());
        bool valid = family == "IPv4" ? isIPv4(a) : family == "IPv6" ? isIPv6(a) : false;
        std::string code = key;
        std::transform(code.begin(), code.end(), code.begin(), ::toupper);
        if (!valid) return legacyError(400, code + "_INVALID", "The " + key + " is invalid.");
      }
    }
    if (rule.contains("icmp_type") && protocol != "icmp") {
      return legacyError(400, "ICMP_TYPE_INVALID", "An ICMP type needs protocol icmp.");
    }
    if (val("comment").size() > 250)
      return legacyError(400, "COMMENT_INVALID", "The comment is too long.");
    // Stored with every field, unset ones as "", positions renumbered in
    // list order (whether explicit positions are honoured is not confirmed).
    Json full = Json::object();
    for (const auto& k : keys) full[k] = rule.contains(k) ? rule[k] : Json("");
    full["position"] = std::to_string(position);
    stored.push_back(full);
  }
  s->FirewallRules = stored;
  return noContent();
}

Reply State::getFirewall(const std::string& uuid) {
  if (!isUUID(uuid)) return serverUUIDInvalid();
  ServerRec* s = findServer(uuid);
  if (s == nullptr) return serverNotFound(uuid);
  return ok(200, Json{{"firewall_rules", Json{{"firewall_rule", s->FirewallRules}}}});
}

// ---- Networks ----

Reply State::createNetwork(const ApiRequest& req) {
  if (req.BodyMalformed) return malformedBody();
  const Json* net = req.Body ? get(*req.Body, "network") : nullptr;
  if (net == nullptr || !net->is_object()) {
    return legacyError(400, "NETWORK_MISSING", "The network object is missing from the request.");
  }
  const Json& r = *net;
  if (get(r, "name") == nullptr)
    return legacyError(400, "NETWORK_NAME_MISSING", "The network name is missing.");
  std::string name = str(r, "name");
  if (name.empty() || name.size() > 64)
    return legacyError(400, "NETWORK_NAME_INVALID", "The network name is invalid.");
  if (get(r, "zone") == nullptr) return legacyError(400, "ZONE_MISSING", "The zone is missing.");
  std::string zone = str(r, "zone");
  if (!zoneExists(zone)) return legacyError(400, "ZONE_INVALID", "The zone is invalid.");
  if (get(r, "type") != nullptr && str(r, "type") != "private") {
    return legacyError(400, "NETWORK_TYPE_INVALID", "The network type is invalid.");
  }
  bool bad = false;
  const Json* ipns = wrappedList(r, "ip_networks", "ip_network", &bad);
  if (bad || ipns == nullptr || ipns->empty()) {
    return legacyError(400, "IP_NETWORKS_MISSING", "The IP networks are missing.");
  }
  Json stored = Json::array();
  for (const auto& ipn : *ipns) {
    if (!ipn.is_object())
      return legacyError(400, "IP_NETWORK_INVALID", "An IP network is invalid.");
    std::string family = str(ipn, "family");
    if (family != "IPv4" && family != "IPv6") {
      return legacyError(400, "FAMILY_INVALID", "The IP network family is invalid.");
    }
    std::string cidr = str(ipn, "address");
    size_t slash = cidr.find('/');
    bool cidrOK = slash != std::string::npos;
    int prefix = 0;
    if (cidrOK) {
      std::string p = cidr.substr(slash + 1);
      cidrOK = !p.empty() && p.size() <= 3 && std::all_of(p.begin(), p.end(), ::isdigit);
      if (cidrOK) prefix = std::stoi(p);
      std::string host = cidr.substr(0, slash);
      cidrOK = cidrOK && (family == "IPv4" ? isIPv4(host) && prefix >= 8 && prefix <= 29
                                           : isIPv6(host) && prefix >= 48 && prefix <= 64);
    }
    // The code for a bad CIDR is not confirmed.
    if (!cidrOK) return legacyError(400, "ADDRESS_INVALID", "The network address is invalid.");
    for (const char* key : {"dhcp", "dhcp_default_route"}) {
      if (get(ipn, key) != nullptr && !isYesNo(ipn[key])) {
        std::string code = key;
        std::transform(code.begin(), code.end(), code.begin(), ::toupper);
        return legacyError(400, code + "_INVALID",
                           std::string("The ") + key + " value is invalid.");
      }
    }
    // dhcp_dns and dhcp_routes are plain arrays of strings, not wrapped lists.
    for (const char* key : {"dhcp_dns", "dhcp_routes"}) {
      if (!ipn.contains(key)) continue;
      const Json& v = ipn[key];
      bool valid = v.is_array();
      if (valid) {
        for (const auto& e : v)
          valid = valid && e.is_string() &&
                  (std::string(key) == "dhcp_routes" || isIPv4(e.get<std::string>()) ||
                   isIPv6(e.get<std::string>()));
      }
      std::string code = key;
      std::transform(code.begin(), code.end(), code.begin(), ::toupper);
      if (!valid)
        return legacyError(400, code + "_INVALID",
                           std::string("The ") + key + " value is invalid.");
    }
    std::string gateway = str(ipn, "gateway");
    if (gateway.empty() && family == "IPv4") {
      in_addr a{};
      inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &a);
      a.s_addr = htonl((ntohl(a.s_addr) & (prefix == 0 ? 0 : ~0u << (32 - prefix))) + 1);
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a, buf, sizeof(buf));
      gateway = buf;
    } else if (!gateway.empty() && !(family == "IPv4" ? isIPv4(gateway) : isIPv6(gateway))) {
      return legacyError(400, "GATEWAY_INVALID", "The gateway is invalid.");
    }
    Json o = Json::object();
    o["address"] = cidr;
    o["dhcp"] = get(ipn, "dhcp") ? str(ipn, "dhcp") : "yes";
    o["dhcp_default_route"] =
        get(ipn, "dhcp_default_route") ? str(ipn, "dhcp_default_route") : "no";
    if (ipn.contains("dhcp_dns")) o["dhcp_dns"] = ipn["dhcp_dns"];
    if (ipn.contains("dhcp_routes")) o["dhcp_routes"] = ipn["dhcp_routes"];
    o["family"] = family;
    o["gateway"] = gateway;
    stored.push_back(o);
  }
  NetworkRec rec;
  rec.Obj = Json::object();
  rec.Obj["name"] = name;
  rec.Obj["type"] = "private";
  rec.Obj["uuid"] = newUUID("03");
  rec.Obj["zone"] = zone;
  if (r.contains("labels") && labelProblem(r["labels"]) != "") {
    return legacyError(400, "LABELS_INVALID", "The labels are invalid.");  // not confirmed
  }
  rec.Obj["labels"] = r.contains("labels") ? r["labels"] : Json::array();
  rec.Obj["ip_networks"] = Json{{"ip_network", stored}};
  if (get(r, "router") != nullptr) rec.Obj["router"] = r["router"];
  Networks.push_back(rec);
  return ok(201, Json{{"network", rec.Obj}});
}

Reply State::getNetwork(const std::string& uuid) {
  if (!isUUID(uuid)) return legacyError(400, "NETWORK_INVALID", "The network UUID is invalid.");
  NetworkRec* n = findNetwork(uuid);
  if (n == nullptr)
    return legacyError(404, "NETWORK_NOT_FOUND", "The network " + uuid + " does not exist.");
  Json reply = n->Obj;
  Json attached = Json::array();
  for (const auto& s : Servers) {
    for (const auto& u : networkUsers(uuid)) {
      if (u == str(s.Obj, "uuid"))
        attached.push_back(Json{{"uuid", u}, {"title", s.Obj.value("title", "")}});
    }
  }
  // A network without servers has no "servers" key at all.
  if (!attached.empty()) reply["servers"] = Json{{"server", attached}};
  return ok(200, Json{{"network", reply}});
}

// ?zone= narrows the list to one zone; an unknown zone gives an empty list
// (what the real API answers for one is not confirmed).
Reply State::listNetworks(const ApiRequest& req) {
  auto zone = req.Query.find("zone");
  Json list = Json::array();
  for (const auto& n : Networks) {
    if (zone == req.Query.end() || str(n.Obj, "zone") == zone->second) list.push_back(n.Obj);
  }
  return ok(200, Json{{"networks", Json{{"network", list}}}});
}

Reply State::deleteNetwork(const std::string& uuid) {
  if (!isUUID(uuid)) return legacyError(400, "NETWORK_INVALID", "The network UUID is invalid.");
  NetworkRec* n = findNetwork(uuid);
  if (n == nullptr)
    return legacyError(404, "NETWORK_NOT_FOUND", "The network " + uuid + " does not exist.");
  // The real refusal's code and status are not confirmed; both are settings.
  if (!networkUsers(uuid).empty()) {
    return legacyError(Settings.NetworkNotEmptyStatus, Settings.NetworkNotEmptyCode,
                       "The network " + uuid + " has attached resources and cannot be deleted.");
  }
  Networks.erase(Networks.begin() + (n - Networks.data()));
  return noContent();
}

// ---- The firewall as a packet meets it ----

namespace {

// An address as bytes that compare in address order (IPv4 in 4, IPv6 in
// 16), or nothing when it is not one of the family.
std::optional<std::vector<unsigned char>> addressBytes(const std::string& family,
                                                       const std::string& text) {
  if (family == "IPv6") {
    in6_addr a{};
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
    return std::vector<unsigned char>(a.s6_addr, a.s6_addr + 16);
  }
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  return std::vector<unsigned char>(b, b + 4);
}

// A stored rule's number ("" when unset).
std::optional<long long> ruleNumber(const Json& rule, const char* key) {
  const std::string v = str(rule, key);
  if (v.empty()) return std::nullopt;
  return std::stoll(v);
}

}  // namespace

Json State::firewallVerdict(const Json& packet) const {
  if (!packet.is_object()) throw std::runtime_error("a packet is a JSON object");
  const ServerRec* server = nullptr;
  for (const auto& s : Servers) {
    if (str(s.Obj, "uuid") == str(packet, "server")) server = &s;
  }
  if (server == nullptr)
    throw std::runtime_error("unknown server \"" + str(packet, "server") + "\"");
  const std::string iface = packet.value("interface", "public");
  if (iface != "public" && iface != "utility" && iface != "private") {
    throw std::runtime_error("interface: one of public, utility, private");
  }
  const std::string direction = packet.value("direction", "in");
  const std::string protocol = str(packet, "protocol");
  if (protocol != "tcp" && protocol != "udp" && protocol != "icmp") {
    throw std::runtime_error("protocol: one of tcp, udp, icmp");
  }
  const std::string source = str(packet, "source_address");
  const std::string destination = str(packet, "destination_address");
  std::string family = str(packet, "family");
  if (family.empty()) family = source.find(':') != std::string::npos ? "IPv6" : "IPv4";
  auto port = [&](const char* key) -> std::optional<long long> {
    if (!packet.contains(key)) return std::nullopt;
    if (!packet[key].is_number_integer()) throw std::runtime_error(std::string(key) + ": a number");
    return packet[key].get<long long>();
  };
  const auto sourcePort = port("source_port");
  const auto destinationPort = port("destination_port");
  if (protocol != "icmp" && (!sourcePort || !destinationPort)) {
    throw std::runtime_error("source_port and destination_port are needed for tcp and udp");
  }

  auto verdict = [](const std::string& action, Json rule, const std::string& reason) {
    return Json{{"action", action}, {"rule", std::move(rule)}, {"reason", reason}};
  };
  // Filtered are the public and utility interfaces, when the server's
  // firewall is on; SDN private networks are not (docs).
  if (str(server->Obj, "firewall") != "on") {
    return verdict("accept", nullptr, "the server's firewall is off");
  }
  if (iface == "private") return verdict("accept", nullptr, "private networks are not filtered");

  auto inRange = [](std::optional<long long> value, std::optional<long long> start,
                    std::optional<long long> end) {
    if (!start && !end) return true;
    if (!value) return false;
    return *value >= start.value_or(*end) && *value <= end.value_or(*start);
  };
  auto addressIn = [&](const std::string& address, const Json& rule, const char* side) {
    const std::string start = str(rule, (std::string(side) + "_address_start").c_str());
    const std::string end = str(rule, (std::string(side) + "_address_end").c_str());
    if (start.empty() && end.empty()) return true;
    auto a = addressBytes(family, address);
    auto lo = addressBytes(family, start.empty() ? end : start);
    auto hi = addressBytes(family, end.empty() ? start : end);
    return a && lo && hi && *a >= *lo && *a <= *hi;
  };
  // Stateless and in order: the first rule that matches the packet decides.
  for (const auto& rule : server->FirewallRules) {
    if (str(rule, "direction") != direction) continue;
    if (!str(rule, "family").empty() && str(rule, "family") != family) continue;
    if (!str(rule, "protocol").empty() && str(rule, "protocol") != protocol) continue;
    if (!addressIn(source, rule, "source") || !addressIn(destination, rule, "destination"))
      continue;
    if (!inRange(sourcePort, ruleNumber(rule, "source_port_start"),
                 ruleNumber(rule, "source_port_end")) ||
        !inRange(destinationPort, ruleNumber(rule, "destination_port_start"),
                 ruleNumber(rule, "destination_port_end"))) {
      continue;
    }
    if (!str(rule, "icmp_type").empty() &&
        std::to_string(packet.value("icmp_type", -1)) != str(rule, "icmp_type")) {
      continue;
    }
    const std::string action = str(rule, "action") == "accept" ? "accept" : "drop";
    return verdict(action, std::stoi(str(rule, "position")), str(rule, "comment"));
  }
  // What passes when no rule matches is not confirmed: UpCloud tells to end
  // the list with a default rule; without one, the packet is taken to pass.
  return verdict("accept", nullptr, "no rule matched");
}

}  // namespace upcloud::sim
