// The simulator's catalogue, scenario loading, settings, shared helpers and
// the dispatch of API paths to handlers.
#include "state.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <stdexcept>

namespace upcloud::sim {

// ---- Reply builders and checks ----

Reply legacyError(int status, const std::string& code, const std::string& message) {
  // The classic error nests its two fields under "error", whereas problem() puts its fields at the
  // top level. A handler has to pick the builder that matches the family of endpoint it serves.
  Reply r;
  r.Status = status;
  r.Body = Json{{"error", Json{{"error_code", code}, {"error_message", message}}}};
  r.ContentType = "application/json; charset=UTF-8";
  return r;
}

// Builds the newer services' error around a fresh correlation id. `type` comes without the
// "ERROR_" prefix, which is added here, and `invalid` lists pairs of field name and reason.
Reply problem(int status, const std::string& type, const std::string& title,
              const std::vector<std::pair<std::string, std::string>>& invalid) {
  // One generator per thread, seeded on that thread's first call, so concurrent replies need no
  // lock. It is separate from State::Rng because this is a free function with no State at hand.
  thread_local std::mt19937_64 ids{std::random_device{}()};
  static const char* alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string correlation;
  // 26 characters from an alphabet of 32. The alphabet must keep exactly 32 entries, since the
  // modulus indexes straight into it.
  for (int i = 0; i < 26; ++i) correlation += alphabet[ids() % 32];
  Json body = Json::object();
  body["type"] = "https://developers.upcloud.com/1.3/errors#ERROR_" + type;
  body["title"] = title;
  body["status"] = status;
  body["correlation_id"] = correlation;
  // The key is left out altogether when no field is to blame, so a client does not see an empty
  // "invalid_params" list.
  if (!invalid.empty()) {
    Json params = Json::array();
    for (const auto& [name, reason] : invalid)
      params.push_back(Json{{"name", name}, {"reason", reason}});
    body["invalid_params"] = params;
  }
  Reply r;
  r.Status = status;
  r.Body = body;
  r.ContentType = "application/problem+json";
  return r;
}

// `body` is taken by value and moved, so a caller can hand over a temporary without a copy.
// ContentType stays empty here, unlike in the two error builders, which set their own.
Reply ok(int status, Json body) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

// Body stays unset, which is different from a body holding JSON null: the first means no body at
// all.
Reply noContent() {
  Reply r;
  r.Status = 204;
  return r;
}

// Stops at the first problem in list order and returns either a plain sentence, when the shape is
// wrong, or a code such as INVALID_LABEL_KEY. Callers must compare with "" to learn whether the
// labels passed.
std::string labelProblem(const Json& labels) {
  if (!labels.is_array()) return "labels must be a list";
  std::vector<std::string> keys;
  for (const auto& l : labels) {
    // Each contains() has to come before its lookup: `l` is const, and operator[] on a const
    // object with a missing key is undefined behaviour in the JSON library.
    if (!l.is_object() || !l.contains("key") || !l["key"].is_string() || !l.contains("value") ||
        !l["value"].is_string()) {
      return "each label needs a key and a value";
    }
    const std::string key = l["key"].get<std::string>();
    if (key.size() < 2 || key.size() > 32 || key[0] == '_') return "INVALID_LABEL_KEY";
    for (char c : key) {
      // The range excludes the space (0x20) and control characters. Bytes of multi-byte UTF-8 text
      // fail too, whether char is signed (they are negative) or unsigned (they exceed 0x7e).
      if (c < 0x21 || c > 0x7e) return "INVALID_LABEL_KEY";
    }
    if (l["value"].get<std::string>().size() > 255) return "INVALID_LABEL_VALUE";
    // Compares with the keys accepted so far. The value is checked earlier, so a repeated key with
    // an overlong value is reported as INVALID_LABEL_VALUE, not as a duplicate.
    for (const auto& k : keys) {
      if (k == key) return "DUPLICATE_LABEL_KEYS";
    }
    keys.push_back(key);
  }
  return "";
}

// Takes both label shapes, so handlers of either API family can filter their stored objects with
// it. Anything that is not a list in the end matches nothing.
bool labelsMatch(const Json& labels, const std::string& filter) {
  const Json* list = &labels;
  if (labels.is_object() && labels.contains("label")) list = &labels["label"];
  if (!list->is_array()) return false;
  // Splits at the first "=": "env=prod" gives the key "env" and the value "prod", and "a=b=c"
  // gives "a" and "b=c". Without "=", find() returns npos and substr(0, npos) keeps the whole
  // filter as the key.
  const size_t eq = filter.find('=');
  const std::string key = filter.substr(0, eq);
  for (const auto& l : *list) {
    if (!l.is_object() || l.value("key", "") != key) continue;
    // The npos test must come first, because eq + 1 is only a meaningful start when there is an
    // "=". A label with the right key but another value does not end the search.
    if (eq == std::string::npos || l.value("value", "") == filter.substr(eq + 1)) return true;
  }
  return false;
}

std::optional<std::string> labelFilterOf(const ApiRequest& req) {
  auto it = req.Query.find("label");
  // nullopt means no filter was asked for, which is not the same as a filter that is present but
  // empty.
  if (it == req.Query.end()) return std::nullopt;
  return it->second;
}

// Checks the form only: 36 characters in groups of 8-4-4-4-12, with hex digits in either case. The
// version and variant digits are not examined.
bool isUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

bool isIPv4(const std::string& s) {
  in_addr a{};
  // inet_pton returns 1 only for a full dotted quad, so shortened forms such as "10.1" are
  // refused.
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool isHostname(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  // Counts the characters of the current dot-separated label. It returns to 0 at each dot, so 0
  // also means that a label is about to start.
  size_t label = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      // A dot may not follow an empty label or a hyphen, which rules out "a..b" and "a-.b". The
      // label test comes first and keeps s[i - 1] from being read at i = 0.
      if (label == 0 || s[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (!alnum && c != '-') return false;
    if (label == 0 && c == '-') return false;
    // The 64th character of a label fails here; 63 are allowed.
    if (++label > 63) return false;
  }
  // The last label has no dot after it, so its end is checked here. A trailing dot leaves label at
  // 0, and so "example." is refused.
  return label > 0 && s.back() != '-';
}

// JSON booleans do not count: true is refused while "yes" is accepted.
bool isYesNo(const Json& v) { return v.is_string() && (v == "yes" || v == "no"); }

// Lets callers read a field without checking first: a missing key, a value of another type and an
// `obj` that is no object all give "". load() relies on this to treat an empty uuid like a missing
// one.
std::string str(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Treats an explicit null like an absent key. The pointer leads into `obj`, so it must not be used
// after `obj` is changed or destroyed.
const Json* get(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// ---- Catalogue ----

// Values the recorded API does not offer that a deployment tool may still
// ask for: region names derived from a zone by a fixed table (us-east-1,
// australia-1, singapore-1; not in the recorded region listing) and the
// "admin" policy (not among the system policies). The scenario
// scenarios/legacy-values.json offers exactly these on top of the default
// catalogue.
Json legacyValues() {
  // The region objects need the same four keys as those in defaultScenario, because they are
  // appended to the same list there.
  Json regions = Json::array();
  auto region = [&](const char* name, const char* primary, std::vector<const char*> zs) {
    Json zl = Json::array();
    for (const char* z : zs) zl.push_back(Json{{"name", z}});
    regions.push_back(
        Json{{"name", name}, {"primary_zone", primary}, {"zones", zl}, {"allow_new", true}});
  };
  region("us-east-1", "us-nyc1", {"us-nyc1", "us-chi1", "us-sjo1"});
  region("australia-1", "au-syd1", {"au-syd1"});
  region("singapore-1", "sg-sin1", {"sg-sin1"});
  // The three keys are the ones defaultScenario reads back, so "lb_plans" is present even though
  // it adds nothing.
  return Json{
      {"regions", regions}, {"lb_plans", Json::array()}, {"policies", Json::array({"admin"})}};
}

// Builds the full catalogue afresh on each call. It holds no servers, networks or other resources;
// load() falls back to empty lists for those.
Json defaultScenario(bool legacy) {
  Json zones = Json::array();
  // Not in id order, as a real account's list need not be.
  const std::vector<std::array<const char*, 3>> zoneRows = {
      {"fi-hel1", "Helsinki #1", "yes"},  {"de-fra1", "Frankfurt #1", "yes"},
      {"fi-hel2", "Helsinki #2", "yes"},  {"uk-lon1", "London #1", "yes"},
      {"nl-ams1", "Amsterdam #1", "yes"}, {"us-chi1", "Chicago #1", "yes"},
      {"us-nyc1", "New York #1", "yes"},  {"us-sjo1", "San Jose #1", "yes"},
      {"sg-sin1", "Singapore #1", "yes"}, {"es-mad1", "Madrid #1", "yes"},
      {"pl-waw1", "Warsaw #1", "yes"},    {"se-sto1", "Stockholm #1", "yes"},
      {"au-syd1", "Sydney #1", "yes"},    {"uk-tst1", "Test Cloud #1", "no"},
  };
  for (const auto& z : zoneRows) {
    zones.push_back(Json{{"id", z[0]}, {"description", z[1]}, {"public", z[2]}});
  }

  Json plans = Json::array();
  auto plan = [&](const char* name, int cores, int mem, int disk, const char* tier, int traffic,
                  const char* family) {
    Json p = Json::object();
    p["name"] = name;
    p["core_number"] = cores;
    p["memory_amount"] = mem;
    p["storage_size"] = disk;
    // A null tier must become JSON null explicitly, since building a JSON string from a null char
    // pointer is undefined behaviour. A null family instead leaves the key out.
    p["storage_tier"] = tier == nullptr ? Json(nullptr) : Json(tier);
    p["public_traffic_out"] = traffic;
    if (family != nullptr) p["family"] = family;
    plans.push_back(std::move(p));
  };
  plan("1xCPU-1GB", 1, 1024, 25, "maxiops", 1024, "general_purpose");
  plan("1xCPU-2GB", 1, 2048, 50, "maxiops", 2048, "general_purpose");
  plan("2xCPU-4GB", 2, 4096, 80, "maxiops", 4096, "general_purpose");
  plan("4xCPU-8GB", 4, 8192, 160, "maxiops", 5120, "general_purpose");
  plan("6xCPU-16GB", 6, 16384, 320, "maxiops", 6144, "general_purpose");
  plan("HIMEM-2xCPU-8GB", 2, 8192, 100, "maxiops", 2048, "premium");
  plan("DEV-1xCPU-1GB", 1, 1024, 20, "standard", 1024, "developer");
  plan("DEV-1xCPU-1GB-10GB", 1, 1024, 10, "standard", 512, "developer");
  plan("DEV-2xCPU-4GB", 2, 4096, 60, "standard", 3072, "developer");
  plan("GPU-8xCPU-64GB-1xL40S", 8, 65536, 0, nullptr, 12, "gpu");
  // plans.back() is the plan just added, so these extra fields must directly follow their plan()
  // call.
  plans.back()["gpu_amount"] = 1;
  plans.back()["gpu_model"] = "NVIDIA L40S";
  plan("GPU-12xCPU-128GB-1xL40S", 12, 131072, 0, nullptr, 12, "gpu");
  plans.back()["gpu_amount"] = 1;
  plans.back()["gpu_model"] = "NVIDIA L40S";

  Json templates = Json::array();
  auto tmpl = [&](const char* uuid, const char* title, const char* type, int size, int license) {
    templates.push_back(Json{{"uuid", uuid},
                             {"title", title},
                             {"access", "public"},
                             {"type", "template"},
                             {"template_type", type},
                             {"state", "online"},
                             {"size", size},
                             {"license", license}});
  };
  tmpl("01000000-0000-4000-8000-000020060100", "Debian GNU/Linux 11 (Bullseye)", "cloud-init", 4,
       0);
  tmpl("01000000-0000-4000-8000-000020070100", "Debian GNU/Linux 12 (Bookworm)", "cloud-init", 4,
       0);
  // The Debian 13 template's title and UUID are not confirmed by any source.
  tmpl("01000000-0000-4000-8000-000020080100", "Debian GNU/Linux 13 (Trixie)", "cloud-init", 4, 0);
  tmpl("01000000-0000-4000-8000-000030220200", "Ubuntu Server 22.04 LTS (Jammy Jellyfish)",
       "cloud-init", 4, 0);
  tmpl("01000000-0000-4000-8000-000030240200", "Ubuntu Server 24.04 LTS (Noble Numbat)",
       "cloud-init", 4, 0);
  tmpl("01000000-0000-4000-8000-000150010100", "Rocky Linux 9", "cloud-init", 4, 0);
  tmpl("01000000-0000-4000-8000-000010080300", "Windows Server 2022 Standard", "native", 30, 1);

  // Object-storage regions as recorded, with their primary zones. The other
  // member zones are not confirmed (only the primary zones are recorded).
  Json regions = Json::array();
  auto region = [&](const char* name, const char* primary, std::vector<const char*> zs) {
    Json zl = Json::array();
    for (const char* z : zs) zl.push_back(Json{{"name", z}});
    regions.push_back(
        Json{{"name", name}, {"primary_zone", primary}, {"zones", zl}, {"allow_new", true}});
  };
  region("europe-1", "fi-hel2", {"fi-hel1", "fi-hel2"});
  region("europe-2", "de-fra1", {"de-fra1", "nl-ams1"});
  region("europe-3", "se-sto1", {"se-sto1"});
  region("apac-1", "sg-sin1", {"sg-sin1"});
  region("us-1", "us-chi1", {"us-chi1", "us-nyc1", "us-sjo1"});

  // The load-balancer plans recorded by GET /load-balancer/plans (2023), and
  // "essentials", not confirmed: no recording lists it, but the API's
  // current account limits include one named after it. Its figures are a
  // guess.
  Json lbPlans = Json::array();
  lbPlans.push_back(
      Json{{"name", "development"}, {"server_number", 1}, {"per_server_max_sessions", 1000}});
  lbPlans.push_back(
      Json{{"name", "production-small"}, {"server_number", 2}, {"per_server_max_sessions", 50000}});
  lbPlans.push_back(
      Json{{"name", "essentials"}, {"server_number", 1}, {"per_server_max_sessions", 10000}});

  // The system policies every service has.
  Json policies = Json::array({"ECSS3FullAccess", "ECSS3ReadOnlyAccess", "ECSDenyAll",
                               "IAMFullAccess", "IAMReadOnlyAccess"});

  // The price list in the shape recorded in 2020: per zone, each item's
  // price in cents per hour for `amount` units. The figures are the same in
  // every zone here and made up; DEV- and GPU plans are not listed, as they
  // are missing from the recorded list.
  Json prices = Json::array();
  for (const auto& z : zoneRows) {
    // Zones that are not public get no price entry, so uk-tst1 is in the zone list but not in the
    // price list.
    if (std::string(z[2]) != "yes") continue;
    Json zone = Json{{"name", z[0]}};
    auto item = [&](const std::string& name, double amount, double cents) {
      zone[name] = Json{{"amount", amount}, {"price", cents}};
    };
    // Monthly euros of each plan at 672 billed hours.
    const std::vector<std::pair<const char*, double>> monthly = {
        {"1xCPU-1GB", 7},  {"1xCPU-2GB", 13},  {"2xCPU-4GB", 26},
        {"4xCPU-8GB", 52}, {"6xCPU-16GB", 96}, {"HIMEM-2xCPU-8GB", 45}};
    for (const auto& [planName, euros] : monthly) {
      // Turns monthly euros into cents per hour: 7 euros give 7 * 100 / 672, about 1.04 cents.
      // Because euros is a double, the division keeps its fraction.
      item(std::string("server_plan_") + planName, 1, euros * 100 / 672);
    }
    item("server_core", 1, 0.6);
    // The price covers 256 units at a time, so 1024 units cost 4 * 0.15 = 0.6 cents.
    item("server_memory", 256, 0.15);
    item("storage_maxiops", 1, 0.031);
    item("storage_standard", 1, 0.0164);
    item("storage_hdd", 1, 0.0082);
    item("ipv4_address", 1, 0.3);
    item("network_private_vlan", 1, 0);
    item("firewall", 1, 0);
    prices.push_back(std::move(zone));
  }

  // The extra values are appended, so the default entries stay in the lists and keep their places
  // ahead of them.
  if (legacy) {
    Json extra = legacyValues();
    for (const auto& r : extra["regions"]) regions.push_back(r);
    for (const auto& p : extra["lb_plans"]) lbPlans.push_back(p);
    for (const auto& p : extra["policies"]) policies.push_back(p);
  }

  return Json{{"zones", zones},         {"plans", plans},
              {"templates", templates}, {"regions", regions},
              {"lb_plans", lbPlans},    {"policies", policies},
              {"prices", prices},       {"settings", Json::object()}};
}

// Loading an empty scenario gives the default catalogue and no resources. Rng is seeded before the
// body runs, as load() may need it for new UUIDs.
State::State() : Rng(std::random_device{}()) { load(Json::object()); }

void State::load(const Json& scenario) {
  if (!scenario.is_object()) throw std::runtime_error("a scenario is a JSON object");
  Json defaults = defaultScenario();
  // A list given by the scenario replaces the default one as a whole; the two are not merged. An
  // empty "zones" list therefore means no zones, while a missing key means the default zones.
  // Resource kinds have no default and come out empty.
  auto part = [&](const char* key) -> Json {
    if (scenario.contains(key)) {
      if (!scenario[key].is_array()) throw std::runtime_error(std::string(key) + ": not an array");
      return scenario[key];
    }
    return defaults.contains(key) ? defaults[key] : Json::array();
  };
  Zones = part("zones");
  Plans = part("plans");
  Templates = part("templates");
  Regions = part("regions");
  LBPlans = part("lb_plans");
  Policies = part("policies");
  Prices = part("prices");
  // Settings must be applied before the records are built, because deleted buckets and load
  // balancers copy their poll counts from them below.
  if (scenario.contains("settings")) applySettings(scenario["settings"]);

  for (const auto& s : part("servers")) {
    ServerRec rec;
    rec.Obj = s;
    // The tests read the scenario's object and the fixes go into the copy, so an empty uuid or
    // state is filled in just like a missing one.
    if (str(s, "uuid").empty()) rec.Obj["uuid"] = newUUID("00");
    if (str(s, "state").empty()) rec.Obj["state"] = "started";
    if (s.contains("firewall_rules")) {
      rec.FirewallRules = s["firewall_rules"];
      // The rules live in FirewallRules alone. If they also stayed in Obj, they would show up in
      // the server object itself and could drift from the kept copy.
      rec.Obj.erase("firewall_rules");
    }
    Servers.push_back(std::move(rec));
  }
  for (const auto& n : part("networks")) {
    NetworkRec rec;
    rec.Obj = n;
    if (str(n, "uuid").empty()) rec.Obj["uuid"] = newUUID("03");
    if (str(n, "type").empty()) rec.Obj["type"] = "private";
    Networks.push_back(std::move(rec));
  }
  for (const auto& o : part("object_storages")) {
    ObjectStorageRec rec;
    rec.Obj = o;
    if (str(o, "uuid").empty()) rec.Obj["uuid"] = newUUID("12");
    if (o.contains("users")) {
      for (const auto& u : o["users"]) rec.Users.push_back(u);
      rec.Obj.erase("users");
    }
    if (o.contains("buckets")) {
      // A bucket that is deleted already lingers like one deleted now.
      for (const auto& b : o["buckets"]) {
        // Only a boolean true marks a bucket as deleted; a string such as "true" leaves it live,
        // with LingerLeft at -1.
        const bool deleted = b.is_object() && b.contains("deleted") && b["deleted"] == true;
        rec.Buckets.push_back(BucketRec{b, deleted ? Settings.BucketLingerPolls : -1});
      }
      rec.Obj.erase("buckets");
    }
    ObjectStorages.push_back(std::move(rec));
  }
  for (const auto& l : part("load_balancers")) {
    LoadBalancerRec rec;
    rec.Obj = l;
    if (str(l, "uuid").empty()) rec.Obj["uuid"] = newUUID("0a");
    if (str(l, "operational_state").empty()) rec.Obj["operational_state"] = "running";
    // One that a scenario shows being deleted goes on as one deleted now.
    if (str(rec.Obj, "operational_state").rfind("delete-", 0) == 0) {
      rec.Deleting = true;
      // Takes the setting as it stands now; a later applySettings does not change the count of a
      // record already loaded.
      rec.DeletePollsLeft = Settings.LBDeletePolls;
    }
    LoadBalancers.push_back(std::move(rec));
  }
  for (const auto& b : part("certificate_bundles")) {
    Json bundle = b;
    if (str(b, "uuid").empty()) bundle["uuid"] = newUUID("0a");
    Bundles.push_back(std::move(bundle));
  }
}

void State::applySettings(const Json& s) {
  if (!s.is_object()) throw std::runtime_error("settings: not an object");
  // A key that is absent leaves its setting alone, so a caller may send just the settings it wants
  // to change.
  auto intSetting = [&](const char* key, int& target, int min) {
    if (!s.contains(key)) return;
    // The type is tested before get<int>() reads the value. A number written as 2.0 is a float to
    // the JSON library and is refused.
    if (!s[key].is_number_integer() || s[key].get<int>() < min) {
      throw std::runtime_error(std::string("settings.") + key +
                               ": an integer >= " + std::to_string(min));
    }
    target = s[key].get<int>();
  };
  intSetting("start_polls", Settings.StartPolls, 0);
  intSetting("start_after_ms", Settings.StartAfterMs, 0);
  intSetting("stop_polls", Settings.StopPolls, 0);
  intSetting("soft_stop_polls", Settings.SoftStopPolls, 0);
  intSetting("lb_running_polls", Settings.LBRunningPolls, 0);
  // The one setting with a minimum of -1, the value that keeps a deleted load balancer visible
  // forever.
  intSetting("lb_delete_polls", Settings.LBDeletePolls, -1);
  intSetting("os_running_polls", Settings.OSRunningPolls, 0);
  intSetting("bucket_linger_polls", Settings.BucketLingerPolls, 0);
  intSetting("page_size", Settings.PageSize, 1);
  intSetting("lb_plan_page_size", Settings.LBPlanPageSize, 1);
  intSetting("network_not_empty_status", Settings.NetworkNotEmptyStatus, 400);
  intSetting("delay_ms", Settings.DelayMs, 0);
  if (s.contains("lb_priority_order")) {
    // A value that is not a string becomes "", which then fails the same check as an unknown word.
    std::string order =
        s["lb_priority_order"].is_string() ? s["lb_priority_order"].get<std::string>() : "";
    if (order != "higher_first" && order != "lower_first") {
      throw std::runtime_error("settings.lb_priority_order: \"higher_first\" or \"lower_first\"");
    }
    Settings.LBPriorityOrder = order;
  }
  if (s.contains("public_ip_base")) {
    std::string base =
        s["public_ip_base"].is_string() ? s["public_ip_base"].get<std::string>() : "";
    in_addr a{};
    if (inet_pton(AF_INET, base.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
      throw std::runtime_error("settings.public_ip_base: an IPv4 loopback address (127.x.y.z)");
    }
    Settings.PublicIPBase = base;
    // Starting again at 0 makes the new base itself the next address tried by nextPublicIPv4.
    PublicCount = 0;
  }
  if (s.contains("network_not_empty_code")) {
    if (!s["network_not_empty_code"].is_string()) {
      throw std::runtime_error("settings.network_not_empty_code: a string");
    }
    Settings.NetworkNotEmptyCode = s["network_not_empty_code"].get<std::string>();
  }
}

// Uses the same key names that applySettings accepts, so the result can be sent back to restore
// the settings. A new setting has to be added in both places.
Json State::settingsJson() const {
  return Json{{"start_polls", Settings.StartPolls},
              {"start_after_ms", Settings.StartAfterMs},
              {"stop_polls", Settings.StopPolls},
              {"soft_stop_polls", Settings.SoftStopPolls},
              {"lb_running_polls", Settings.LBRunningPolls},
              {"lb_delete_polls", Settings.LBDeletePolls},
              {"os_running_polls", Settings.OSRunningPolls},
              {"bucket_linger_polls", Settings.BucketLingerPolls},
              {"page_size", Settings.PageSize},
              {"lb_plan_page_size", Settings.LBPlanPageSize},
              {"public_ip_base", Settings.PublicIPBase},
              {"network_not_empty_status", Settings.NetworkNotEmptyStatus},
              {"network_not_empty_code", Settings.NetworkNotEmptyCode},
              {"delay_ms", Settings.DelayMs},
              {"lb_priority_order", Settings.LBPriorityOrder}};
}

Json State::resources() const {
  Json out = Json::object();
  Json srv = Json::array();
  Json fw = Json::object();
  for (const auto& s : Servers) {
    srv.push_back(s.Obj);
    // Rules are keyed by the server's uuid, because they are stored outside the server object.
    fw[str(s.Obj, "uuid")] = s.FirewallRules;
  }
  out["servers"] = srv;
  out["firewall_rules"] = fw;
  Json st = Json::array();
  for (const auto& s : Storages) st.push_back(s.Obj);
  out["storages"] = st;
  Json nets = Json::array();
  for (const auto& n : Networks) nets.push_back(n.Obj);
  out["networks"] = nets;
  Json os = Json::array();
  for (const auto& o : ObjectStorages) {
    // Works on a copy and puts back the users and buckets that load() took out, so the stored
    // record keeps them apart. Buckets that are deleted but still lingering are included.
    Json j = o.Obj;
    j["users"] = o.Users;
    Json buckets = Json::array();
    for (const auto& b : o.Buckets) buckets.push_back(b.Obj);
    j["buckets"] = buckets;
    os.push_back(std::move(j));
  }
  out["object_storages"] = os;
  Json lbs = Json::array();
  for (const auto& l : LoadBalancers) lbs.push_back(l.Obj);
  out["load_balancers"] = lbs;
  out["certificate_bundles"] = Bundles;
  return out;
}

// What a test checks after a teardown: how many of each kind are left.
// Load balancers still being deleted count; buckets listed as deleted do not.
Json State::counts() const {
  size_t users = 0, keys = 0, buckets = 0, deleting = 0;
  for (const auto& o : ObjectStorages) {
    users += o.Users.size();
    // A user without an "access_keys" list counts as having none.
    for (const auto& u : o.Users) keys += u.value("access_keys", Json::array()).size();
    for (const auto& b : o.Buckets) buckets += b.LingerLeft < 0 ? 1 : 0;
  }
  // These are also part of "load_balancers", so the two numbers overlap and must not be added
  // together.
  for (const auto& l : LoadBalancers) deleting += l.Deleting ? 1 : 0;
  return Json{{"servers", Servers.size()},
              {"storages", Storages.size()},
              {"networks", Networks.size()},
              {"load_balancers", LoadBalancers.size()},
              {"load_balancers_deleting", deleting},
              {"certificate_bundles", Bundles.size()},
              {"object_storages", ObjectStorages.size()},
              {"users", users},
              {"access_keys", keys},
              {"buckets", buckets}};
}

// ---- Helpers ----

std::string State::newUUID(const char* prefix) {
  static const char* hex = "0123456789abcdef";
  // Fills up to 32 hex digits, without dashes for now. The prefix stays at the front, so "03"
  // leaves the other 30 digits to be drawn.
  std::string u = prefix;
  while (u.size() < 32) u += hex[Rng() % 16];
  // Position 12 without dashes opens the third group, where a version 4 UUID has its "4".
  u[12] = '4';
  // Position 16 opens the fourth group and holds the variant: 8 plus 0 to 3 picks one of 8, 9, a
  // or b.
  u[16] = hex[8 + Rng() % 4];
  return u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" + u.substr(16, 4) +
         "-" + u.substr(20, 12);
}

std::string State::now() const {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r gives UTC, which the literal "Z" in the format promises, and fills the caller's own
  // struct instead of a shared static one.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The pointer leads into the Servers vector, so adding or erasing a server can invalidate it. The
// same holds for the other find methods and their vectors; nullptr means no match.
ServerRec* State::findServer(const std::string& uuid) {
  for (auto& s : Servers) {
    if (str(s.Obj, "uuid") == uuid) return &s;
  }
  return nullptr;
}

NetworkRec* State::findNetwork(const std::string& uuid) {
  for (auto& n : Networks) {
    if (str(n.Obj, "uuid") == uuid) return &n;
  }
  return nullptr;
}

LoadBalancerRec* State::findLoadBalancer(const std::string& uuid) {
  for (auto& l : LoadBalancers) {
    if (str(l.Obj, "uuid") == uuid) return &l;
  }
  return nullptr;
}

ObjectStorageRec* State::findObjectStorage(const std::string& uuid) {
  for (auto& o : ObjectStorages) {
    if (str(o.Obj, "uuid") == uuid) return &o;
  }
  return nullptr;
}

Json* State::findBundle(const std::string& uuid) {
  for (auto& b : Bundles) {
    if (str(b, "uuid") == uuid) return &b;
  }
  return nullptr;
}

void State::eraseLoadBalancer(LoadBalancerRec* lb) {
  // The uuid is copied first, because the erase below shifts or destroys the element `lb` points
  // to.
  const std::string uuid = str(lb->Obj, "uuid");
  // The pointer is turned into an index, so `lb` must point into LoadBalancers, as one from
  // findLoadBalancer does. It must not be used after this call.
  LoadBalancers.erase(LoadBalancers.begin() + (lb - LoadBalancers.data()));
  for (auto& b : Bundles) {
    if (!b.contains("services") || !b["services"].is_array()) continue;
    Json kept = Json::array();
    for (const auto& s : b["services"]) {
      if (s != uuid) kept.push_back(s);
    }
    b["services"] = kept;
  }
}

std::vector<std::string> State::bundleUsers(const std::string& bundleUUID) const {
  std::vector<std::string> users;
  for (const auto& l : LoadBalancers) {
    // One flag for the whole load balancer, so it is listed once however many of its TLS
    // configurations name the bundle.
    bool uses = false;
    for (const char* part : {"frontends", "backends"}) {
      for (const auto& f : l.Obj.value(part, Json::array())) {
        for (const auto& t : f.value("tls_configs", Json::array())) {
          uses = uses || str(t, "certificate_bundle_uuid") == bundleUUID;
        }
      }
    }
    if (uses) users.push_back(str(l.Obj, "uuid"));
  }
  return users;
}

bool State::zoneExists(const std::string& zone) const {
  for (const auto& z : Zones) {
    if (str(z, "id") == zone) return true;
  }
  return false;
}

// Servers, load balancers and object storages attached to a network.
std::vector<std::string> State::networkUsers(const std::string& networkUUID) const {
  std::vector<std::string> users;
  for (const auto& s : Servers) {
    const Json* networking = get(s.Obj, "networking");
    if (networking == nullptr) continue;
    // value() returns copies, so the chain ends in a list of its own that the loop keeps alive.
    // Missing levels turn into empty ones and the loop simply does not run.
    for (const auto& i :
         networking->value("interfaces", Json::object()).value("interface", Json::array())) {
      if (str(i, "network") == networkUUID) {
        users.push_back(str(s.Obj, "uuid"));
        // A server with two interfaces on the network is still listed once.
        break;
      }
    }
  }
  for (const auto& l : LoadBalancers) {
    for (const auto& n : l.Obj.value("networks", Json::array())) {
      // Load balancers and object storages name the network under "uuid", whereas a server's
      // interface uses "network".
      if (str(n, "uuid") == networkUUID) {
        users.push_back(str(l.Obj, "uuid"));
        break;
      }
    }
  }
  for (const auto& o : ObjectStorages) {
    for (const auto& n : o.Obj.value("networks", Json::array())) {
      if (str(n, "uuid") == networkUUID) {
        users.push_back(str(o.Obj, "uuid"));
        break;
      }
    }
  }
  return users;
}

namespace {

bool addressInUse(const std::vector<ServerRec>& servers, const std::string& address) {
  for (const auto& s : servers) {
    if (s.Obj.dump().find("\"" + address + "\"") != std::string::npos) return true;
  }
  return false;
}

std::string ipv4Plus(const std::string& base, uint32_t n) {
  in_addr a{};
  inet_pton(AF_INET, base.c_str(), &a);
  a.s_addr = htonl(ntohl(a.s_addr) + n);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

}  // namespace

std::string State::nextPublicIPv4() {
  for (;;) {
    std::string a = ipv4Plus(Settings.PublicIPBase, static_cast<uint32_t>(PublicCount++));
    if (!addressInUse(Servers, a)) return a;
  }
}

std::string State::nextUtilityIPv4() {
  // Utility addresses are only recorded; nothing connects to them.
  return ipv4Plus("10.3.0.2", static_cast<uint32_t>(UtilityCount++));
}

// The lowest free host address of the network's IPv4 range from .2 upwards
// (the gateway keeps .1).
std::optional<std::string> State::nextPrivateIPv4(const Json& network,
                                                  const std::vector<std::string>& exclude,
                                                  std::string* error) {
  for (const auto& ipn :
       network.value("ip_networks", Json::object()).value("ip_network", Json::array())) {
    // Other families and entries without a prefix length are passed over. When an IPv4 range is
    // full, the search goes on with the next one.
    if (str(ipn, "family") != "IPv4") continue;
    std::string cidr = str(ipn, "address");
    size_t slash = cidr.find('/');
    if (slash == std::string::npos) continue;
    std::string base = cidr.substr(0, slash);
    int prefix = std::atoi(cidr.substr(slash + 1).c_str());
    // The highest host offset, leaving out the broadcast address: a /24 gives 256 - 2 = 254, so .2
    // to .254 are tried, and a /30 gives 2, so .2 alone. A /31 or /32 gives 0 and the loop below
    // does not run.
    uint32_t hosts = prefix >= 31 ? 0 : (1u << (32 - prefix)) - 2;
    std::string gateway = str(ipn, "gateway");
    for (uint32_t n = 2; n <= hosts; ++n) {
      std::string a = ipv4Plus(base, n);
      // The gateway is skipped by its recorded address too, as it need not be at .1.
      if (a == gateway) continue;
      // Addresses chosen earlier for the same request are not in Servers yet; without this check
      // one server could get the same address twice.
      bool used = std::find(exclude.begin(), exclude.end(), a) != exclude.end();
      for (const auto& s : Servers) {
        const Json* networking = get(s.Obj, "networking");
        if (networking == nullptr) continue;
        for (const auto& i :
             networking->value("interfaces", Json::object()).value("interface", Json::array())) {
          // Only interfaces on this same network count, so two private networks with equal ranges
          // can use the same addresses.
          if (str(i, "network") != str(network, "uuid")) continue;
          for (const auto& ip :
               i.value("ip_addresses", Json::object()).value("ip_address", Json::array())) {
            if (str(ip, "address") == a) used = true;
          }
        }
      }
      if (!used) return a;
    }
  }
  *error = "The network has no free IPv4 address.";
  // `error` must not be null. It is written only on this path, so callers should look at it only
  // when nothing was returned.
  return std::nullopt;
}

// ---- Dispatch ----

Reply State::handle(const ApiRequest& req) {
  // Routing looks at the path alone; the method and the body are left to the handlers.
  const auto& segs = req.Segs;
  // An empty path has to be answered first, because the tests below read segs[0].
  if (segs.empty()) return legacyError(404, "NOT_FOUND", "The requested resource does not exist.");
  if (segs[0] == "object-storage-2") return objectStorage(req);
  if (segs[0] == "load-balancer") {
    // Certificate bundles share the load balancers' first segment, so they must be picked out
    // before the general handler gets the request. The size test guards segs[1].
    if (segs.size() >= 2 && segs[1] == "certificate-bundles") return certificateBundles(req);
    return loadBalancer(req);
  }
  // Every other first segment goes to the classic API, so a new service needs its own test above
  // this line.
  return classic(req);
}

}  // namespace upcloud::sim
