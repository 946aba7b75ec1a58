// The simulator's inside: its resources, settings and the handlers of the
// API's endpoints. Not for use outside tests/sim.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "simulator.h"

namespace upcloud::sim {

struct Settings {
  int StartPolls = 0;         // GETs that still see a new server in "maintenance"
  int StartAfterMs = 0;       // > 0: a new server starts this long after its create instead
  int StopPolls = 0;          // GETs that still see a stopped server "started"
  int SoftStopPolls = 1;      // more such GETs after a soft stop (the guest shuts down)
  int LBRunningPolls = 1;     // GETs that still see a new load balancer "pending"
  int LBDeletePolls = 2;      // GETs that still see a deleted load balancer; -1: forever
  int OSRunningPolls = 1;     // GETs that still see a new object storage "pending"
  int BucketLingerPolls = 3;  // bucket listings that still show a deleted bucket
  int PageSize = 2;           // default page of the paged lists (no limit asked)
  int LBPlanPageSize = 10;    // default page of the load-balancer plans
  std::string PublicIPBase = "127.0.1.1";
  int NetworkNotEmptyStatus = 409;
  std::string NetworkNotEmptyCode = "NETWORK_NOT_EMPTY";
  int DelayMs = 0;  // every API request waits this long before it is handled
  // Which way load-balancer rule priorities run: "higher_first" (what
  // UpCloud's Terraform provider's live test expects) or "lower_first" (the
  // OpenAPI text). Which one the API does is not confirmed.
  std::string LBPriorityOrder = "higher_first";
};

struct ServerRec {
  Json Obj;                  // the server object as GET returns it
  std::string PendingState;  // the state the server reaches after pollsLeft GETs
  int PollsLeft = 0;
  // A server started by time (start_after_ms) rather than by polls: the
  // first GET from this moment on sees pendingState.
  std::optional<std::chrono::steady_clock::time_point> PendingAt;
  Json FirewallRules = Json::array();
};

struct StorageRec {
  Json Obj;
};

struct NetworkRec {
  Json Obj;
};

struct BucketRec {
  Json Obj;
  int LingerLeft = -1;  // >= 0 once deleted
};

struct ObjectStorageRec {
  Json Obj;                 // without users (kept below) and buckets
  std::vector<Json> Users;  // with "access_keys" (secrets included) and "policies"
  std::vector<BucketRec> Buckets;
  int RunningPollsLeft = 0;
};

struct LoadBalancerRec {
  Json Obj;
  int RunningPollsLeft = 0;
  bool Deleting = false;
  int DeletePollsLeft = 0;  // -1: never gone
  int DeletePolls = 0;      // GETs seen since the deletion began
};

struct Reply {
  int Status = 200;
  std::optional<Json> Body;  // none: no body (204)
  std::string ContentType;   // empty: chosen by the family of the path
};

struct ApiRequest {
  std::string Method;
  std::vector<std::string> Segs;  // decoded path segments after /1.3
  std::map<std::string, std::string> Query;
  std::optional<Json> Body;  // the parsed body, when there is one
  bool BodyMalformed = false;
};

class State {
 public:
  State();
  void load(const Json& scenario);  // throws on malformed scenarios
  void applySettings(const Json& s);
  Json settingsJson() const;
  Json resources() const;
  Json counts() const;
  Reply handle(const ApiRequest& req);

  // Whether a server's firewall lets one packet through (README.md,
  // "/__sim/firewall"): {"action", "rule" (the deciding rule's position, or
  // null), "reason"}. Throws on a malformed question.
  Json firewallVerdict(const Json& packet) const;
  // What a load balancer's frontend does with one request (README.md,
  // "/__sim/lb-route"): {"rule", "backend", "forwarded_headers", "redirect"}.
  // Throws on a malformed question.
  Json lbRoute(const Json& request) const;

 private:
  // Classic 1.3 endpoints.
  Reply createServer(const ApiRequest& req);
  Reply getServer(const std::string& uuid);
  Reply listServers(const ApiRequest& req);
  Reply putServer(const std::string& uuid, const ApiRequest& req);
  Reply putStorage(const std::string& uuid, const ApiRequest& req);
  Reply putNetwork(const std::string& uuid, const ApiRequest& req);
  Reply stopServer(const std::string& uuid, const ApiRequest& req);
  Reply deleteServer(const std::string& uuid, const ApiRequest& req);
  Reply putFirewall(const std::string& uuid, const ApiRequest& req);
  Reply getFirewall(const std::string& uuid);
  Reply createNetwork(const ApiRequest& req);
  Reply getNetwork(const std::string& uuid);
  Reply listNetworks(const ApiRequest& req);

 public:
  // The labels of a PATCH body of the newer services ({"labels": [...]}):
  // stored in obj, or the 400 reply.
  std::optional<Reply> patchLabels(Json& obj, const ApiRequest& req);

 private:
  Reply deleteNetwork(const std::string& uuid);
  Reply classic(const ApiRequest& req);

  // Object storage.
  Reply objectStorage(const ApiRequest& req);
  Reply createObjectStorage(const ApiRequest& req);
  Json objectStorageJson(const ObjectStorageRec& rec) const;

  // Load balancers and certificate bundles.
  Reply loadBalancer(const ApiRequest& req);
  Reply createLoadBalancer(const ApiRequest& req);
  Reply certificateBundles(const ApiRequest& req);

 public:
  // Helpers shared by the handlers.
  std::string newUUID(const char* prefix);
  std::string now() const;
  ServerRec* findServer(const std::string& uuid);
  NetworkRec* findNetwork(const std::string& uuid);
  LoadBalancerRec* findLoadBalancer(const std::string& uuid);
  ObjectStorageRec* findObjectStorage(const std::string& uuid);
  Json* findBundle(const std::string& uuid);
  // Removes a load balancer for good, and its name from the bundles it used.
  void eraseLoadBalancer(LoadBalancerRec* lb);
  // The load balancers whose TLS configurations name the bundle.
  std::vector<std::string> bundleUsers(const std::string& bundleUUID) const;
  bool zoneExists(const std::string& zone) const;
  std::vector<std::string> networkUsers(const std::string& networkUUID) const;
  std::string nextPublicIPv4();
  std::string nextUtilityIPv4();
  // `exclude`: addresses already handed out but not yet recorded.
  std::optional<std::string> nextPrivateIPv4(const Json& network,
                                             const std::vector<std::string>& exclude,
                                             std::string* error);

  sim::Settings Settings;
  Json Zones = Json::array();
  Json Plans = Json::array();
  Json Templates = Json::array();
  Json Regions = Json::array();
  Json LBPlans = Json::array();
  Json Policies = Json::array();
  // GET /price: one object per zone, {"name": zone, "<item>": {"amount", "price"}}.
  Json Prices = Json::array();
  std::vector<ServerRec> Servers;
  std::vector<StorageRec> Storages;
  std::vector<NetworkRec> Networks;
  std::vector<ObjectStorageRec> ObjectStorages;
  std::vector<LoadBalancerRec> LoadBalancers;
  std::vector<Json> Bundles;
  int PublicCount = 0;
  int UtilityCount = 0;
  int MacCount = 0;
  std::mt19937_64 Rng;
};

// ---- Reply builders ----

// The classic API's error: {"error":{"error_code","error_message"}}.
Reply legacyError(int status, const std::string& code, const std::string& message);
// A newer service's problem+json error; `type` is the part after "ERROR_".
Reply problem(int status, const std::string& type, const std::string& title,
              const std::vector<std::pair<std::string, std::string>>& invalid = {});
Reply ok(int status, Json body);
Reply noContent();

// Labels: a flat array of {"key","value"} as a request sends them. The
// problem with them ("" when none): key 2 to 32 printable ASCII characters
// not starting with "_", value up to 255, no key twice.
std::string labelProblem(const Json& labels);
// Whether the labels (flat, or the server's {"label": [...]}) satisfy a
// list filter: "key" (the key exists) or "key=value".
bool labelsMatch(const Json& labels, const std::string& filter);
// The label filter of a listing, when it has one.
std::optional<std::string> labelFilterOf(const ApiRequest& req);

bool isUUID(const std::string& s);
bool isIPv4(const std::string& s);
bool isIPv6(const std::string& s);
bool isHostname(const std::string& s);
// A classic yes/no value as the API accepts it.
bool isYesNo(const Json& v);
std::string str(const Json& obj, const char* key);  // "" unless a string
const Json* get(const Json& obj, const char* key);  // nullptr unless present and not null

}  // namespace upcloud::sim
