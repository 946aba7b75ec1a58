// The UpCloud API client: authentication, the base URL, one typed operation
// per call the tool makes, the API's error bodies turned into errors, and the
// wait for a server state. Every operation takes the command's Context; each
// HTTP request is bounded by min(120 s, time left on the deadline).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud/context.h"
#include "cloud/credentials.h"
#include "core/error.h"

namespace upcloud::cloud {

// The public API, used unless UPCLOUD_DEBUG_API_BASE_URL names another scheme
// and host (the "/1.3" prefix is appended either way).
inline constexpr const char* kDefaultAPIHost = "https://api.upcloud.com";
inline constexpr const char* kAPIVersionPrefix = "/1.3";
// The upper bound of every single HTTP request.
inline constexpr std::chrono::seconds kRequestTimeout{120};
// The requests a Service has in flight at most, each on a connection of its
// own; one more waits until one of them is done.
inline constexpr size_t kMaxConnections = 4;
// The poll interval of waitForServerState, and the pause before its first
// poll (then doubling until the polls fall on the interval's cadence: after
// 1, 3, 5, 10, 15 ... seconds).
inline constexpr std::chrono::milliseconds kServerPollInterval{5000};
inline constexpr std::chrono::milliseconds kServerFirstPoll{1000};
// Successive failed polls (HTTP status >= 500, 429 or 404) that a wait
// tolerates.
inline constexpr int kWaitRetries = 3;
// The page size the client asks for on the paged lists, the largest the API
// gives; without it a list answers its first page only (10 load-balancer
// plans, for one).
inline constexpr int kPageLimit = 100;

// How the client sends again a request that is safe to repeat: GET, PUT and
// DELETE after a 429, a status of 500 or above, or a transport failure; any
// method after a 429 (the API refused to act) or a failure to connect
// (nothing was sent). Never a POST whose outcome is unknown. Each pause is
// the exponential backoff of retryDelay, at least what a Retry-After header
// asks for, and the retries stop when the next pause would pass the
// command's deadline.
struct RetryPolicy {
  int MaxRetries = 5;
  std::chrono::milliseconds BaseDelay{1000};
  std::chrono::milliseconds MaxDelay{20000};
};

// The pause before retry number `retry` (0 for the first): BaseDelay doubled
// `retry` times, at most MaxDelay, of which `jitter` (0 to 1) keeps between
// half and all; never less than retryAfter.
std::chrono::milliseconds retryDelay(const RetryPolicy& policy, int retry,
                                     std::optional<std::chrono::milliseconds> retryAfter,
                                     double jitter);

// The pause a Retry-After header value asks for, seen at `now`: a number of
// seconds or an HTTP date (a date in the past: zero). None when the value is
// empty or unreadable.
std::optional<std::chrono::milliseconds> parseRetryAfter(const std::string& value, std::time_t now);

// Whether a request that failed with e may have acted all the same: a
// transport failure after the request was sent (the connection closed
// without a reply, the time limit fired) or a status of 500 or above. A
// create request that failed so must not be sent again as it is: look the
// resource up first. A reply that arrived but cannot be used (kind Invalid:
// malformed, or without the identifier it must carry) is not unknown: the
// run stops there.
bool outcomeUnknown(const Error& e);

// ---- Values read from the API (unknown fields are ignored, missing ones stay
// empty or zero) ----

// One label of a resource. An update of a resource's labels replaces the
// whole list.
struct Label {
  std::string Key;
  std::string Value;
};

struct Zone {
  std::string ID;
  std::string Description;
  bool Public = false;
  std::string ParentZone;
};

struct Plan {
  std::string Name;
  int64_t CoreNumber = 0;
  int64_t MemoryAmount = 0;  // MiB
  int64_t StorageSize = 0;   // GB
  std::string StorageTier;   // empty when the plan has no storage
  int64_t PublicTrafficOut = 0;
  int64_t GPUAmount = 0;  // 0 when the API leaves it out
  std::string GPUModel;
};

struct Storage {
  std::string UUID;
  std::string Title;
  std::string Access;
  std::string Type;
  std::string TemplateType;
  std::string State;
  std::string Zone;
  int64_t Size = 0;
  std::vector<Label> Labels;
};

struct IPAddress {
  std::string Access;  // only in the server's top-level list
  std::string Address;
  std::string Family;  // "IPv4" or "IPv6"
  bool Floating = false;
};

struct Interface {
  int64_t Index = 0;
  std::string Type;  // "public", "private", "utility"
  std::string Network;
  std::string MAC;
  std::vector<IPAddress> IPAddresses;
};

struct StorageDevice {
  std::string Address;
  std::string Storage;
  std::string Title;
  std::string Tier;
  std::string Type;
  int64_t Size = 0;
};

struct ServerDetails {
  std::string UUID;
  std::string Title;
  std::string Hostname;
  std::string Zone;
  std::string Plan;
  std::string State;  // "started", "stopped", "maintenance", "error"
  std::string Progress;
  std::string Firewall;  // "on" / "off"
  bool Metadata = false;
  int64_t CoreNumber = 0;
  int64_t MemoryAmount = 0;
  std::vector<IPAddress> IPAddresses;  // public and utility addresses only
  std::vector<Interface> Interfaces;   // networking.interfaces
  std::vector<StorageDevice> StorageDevices;
  std::vector<Label> Labels;
};

struct IPNetwork {
  std::string Address;  // CIDR, e.g. "10.0.1.0/24"
  std::string Family = "IPv4";
  std::string Gateway;  // empty: the API picks the first host
  bool DHCP = true;
  bool DHCPDefaultRoute = false;
  std::vector<std::string> DHCPDNS;  // sent as a plain array, left out when empty
};

struct Network {
  std::string UUID;
  std::string Name;
  std::string Type;
  std::string Zone;
  std::vector<IPNetwork> IPNetworks;
  std::vector<std::string> ServerUUIDs;  // servers attached (GET only)
  std::vector<Label> Labels;
};

// One entry of GET /object-storage-2/regions. The recorded listing names
// each region with its primary zone and its member zones.
struct ObjectStorageRegion {
  std::string Name;
  std::string PrimaryZone;
  std::vector<std::string> Zones;  // member zone names, in API order
  bool AllowNew = true;            // false only when the API says so
};

struct ObjectStorageNetwork {
  std::string Family = "IPv4";
  std::string Name;
  std::string Type;  // "public" / "private"
  std::string UUID;  // private networks only
};

struct ObjectStorageEndpoint {
  std::string Type;
  std::string DomainName;
  std::string IAMURL;
  std::string STSURL;
};

struct ObjectStorage {
  std::string UUID;
  std::string Name;
  std::string Region;
  std::string ConfiguredStatus;
  std::string OperationalState;
  std::vector<ObjectStorageEndpoint> Endpoints;
  std::vector<ObjectStorageNetwork> Networks;
  std::vector<Label> Labels;
};

struct Bucket {
  std::string Name;
  bool Deleted = false;
  int64_t TotalObjects = 0;
  int64_t TotalSizeBytes = 0;
};

struct AccessKey {
  std::string AccessKeyID;
  std::string SecretAccessKey;  // only in the reply that created the key
  std::string Status;           // "Active" / "Inactive"
  std::string CreatedAt;
  std::string LastUsedAt;
};

struct ObjectStorageUser {
  std::string Username;
  std::string ARN;
  std::vector<AccessKey> AccessKeys;
  std::vector<std::string> Policies;  // policy names
};

// One entry of GET /load-balancer/plans.
struct LBPlan {
  std::string Name;
  int64_t ServerNumber = 0;
  int64_t PerServerMaxSessions = 0;
};

struct LBNetwork {
  std::string Name;
  std::string Type;  // "public" / "private"
  std::string Family;
  std::string UUID;
  std::string DNSName;
};

struct LBRule {
  std::string Name;
  int64_t Priority = 0;
  std::string MatchingCondition;
  nlohmann::json Matchers = nlohmann::json::array();  // as the API sent them
  nlohmann::json Actions = nlohmann::json::array();
};

struct LBTLSConfig {
  std::string Name;
  std::string CertificateBundleUUID;
};

struct LBFrontend {
  std::string Name;
  std::string Mode;
  int64_t Port = 0;
  std::string DefaultBackend;
  std::vector<std::string> Networks;  // network names
  std::vector<LBRule> Rules;
  std::vector<LBTLSConfig> TLSConfigs;
};

struct LBMember {
  std::string Name;
  std::string Type;
  std::string IP;
  int64_t Port = 0;
  int64_t Weight = 0;
  int64_t MaxSessions = 0;
  bool Enabled = false;
};

struct LBBackend {
  std::string Name;
  std::vector<LBMember> Members;
};

struct LoadBalancer {
  std::string UUID;
  std::string Name;
  std::string Zone;
  std::string Plan;
  std::string ConfiguredStatus;
  std::string OperationalState;
  std::string DNSName;  // deprecated top-level name; prefer the public network's
  std::vector<LBNetwork> Networks;
  std::vector<LBFrontend> Frontends;
  std::vector<LBBackend> Backends;
  std::vector<Label> Labels;
};

struct CertificateBundle {
  std::string UUID;
  std::string Name;
  std::string Type;
  std::string KeyType;
  std::string OperationalState;
  std::vector<std::string> Hostnames;
  std::vector<Label> Labels;  // the API may keep none
  bool InUse = false;         // its "services" list names a load balancer
};

// ---- Requests (fields left empty or zero are not sent) ----

struct CreateServerStorageDevice {
  std::string Action = "clone";
  std::string Storage;  // the template (or storage) UUID
  std::string Title;
  int64_t Size = 0;  // GB
  std::string Tier;  // "maxiops", "standard", "hdd"
};

struct CreateServerIPAddress {
  std::string Family = "IPv4";
  std::string Address;  // only for private interfaces
};

struct CreateServerInterface {
  int64_t Index = 0;    // 0: numbered by the API in list order
  std::string Type;     // "public", "private", "utility"
  std::string Network;  // required for "private"
  std::vector<CreateServerIPAddress> IPAddresses;
};

struct CreateServerLoginUser {
  std::string Username;        // empty: the API's default user (root)
  std::string CreatePassword;  // "yes" / "no"
  std::vector<std::string> SSHKeys;
};

// Encoded in this key order: zone, title, hostname, plan, metadata,
// user_data, firewall, password_delivery, storage_devices, networking,
// login_user, labels.
struct CreateServerRequest {
  std::string Zone;
  std::string Title;
  std::string Hostname;
  std::string Plan;
  std::string Metadata;  // "yes" / "no"
  std::string UserData;
  std::string Firewall;  // "on" / "off"
  std::string PasswordDelivery;
  std::vector<CreateServerStorageDevice> StorageDevices;
  std::vector<CreateServerInterface> Interfaces;
  bool HasLoginUser = false;
  CreateServerLoginUser LoginUser;
  std::vector<Label> Labels;  // sent last, left out when empty
};

// One firewall rule. Numbers are sent as decimal strings, zero ones and empty
// strings are left out.
struct FirewallRule {
  int64_t Position = 0;
  std::string Direction;  // "in" / "out"
  std::string Action;     // "accept" / "drop"
  std::string Family;     // "IPv4" / "IPv6"
  std::string Protocol;   // "tcp" / "udp" / "icmp"
  std::string SourceAddressStart;
  std::string SourceAddressEnd;
  int64_t SourcePortStart = 0;
  int64_t SourcePortEnd = 0;
  std::string DestinationAddressStart;
  std::string DestinationAddressEnd;
  int64_t DestinationPortStart = 0;
  int64_t DestinationPortEnd = 0;
  std::string ICMPType;
  std::string Comment;
};

// One item of a zone's price list (GET /price): `Price` is in cents per
// hour for `Amount` units (one plan, 256 MiB of memory, one GiB of storage).
struct PriceItem {
  double Amount = 0;
  double Price = 0;
};

// The prices of one zone, by item name ("server_plan_2xCPU-4GB",
// "storage_maxiops", ...); Currency is the list's ISO 4217 code, empty when
// the list does not say.
struct ZonePrices {
  std::string Zone;
  std::string Currency;
  std::map<std::string, PriceItem> Items;
};

struct StopServerRequest {
  std::string StopType;        // "soft" / "hard"; empty: the API's default
  int64_t TimeoutSeconds = 0;  // 0: the API's default
};

struct CreateNetworkRequest {
  std::string Name;
  std::string Zone;
  std::vector<IPNetwork> IPNetworks;
  std::vector<Label> Labels;  // left out when empty
};

struct CreateObjectStorageRequest {
  std::string Name;
  std::string Region;
  std::string ConfiguredStatus = "started";
  std::vector<ObjectStorageNetwork> Networks;
  std::vector<Label> Labels;  // left out when empty
};

struct CreateCertificateBundleRequest {
  std::string Type = "dynamic";
  std::string Name;
  std::string KeyType;
  std::vector<std::string> Hostnames;
};

// The client, passed on as `svc`. Move-only. Its operations may be called
// from several threads at once: each request goes out on a free connection
// of its own (up to kMaxConnections in flight; one beyond them waits for a
// connection, within the deadline), and each call retries, keeps its
// deadline and writes its debug line on its own, as a lone call would.
// setRetryPolicy is not one of them: it comes before the calls.
class Service {
 public:
  ~Service();
  Service(Service&&) noexcept;
  Service& operator=(Service&&) noexcept;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Scheme, host and version prefix, e.g. "https://api.upcloud.com/1.3".
  const std::string& baseURL() const;
  // Where the credentials it sends came from.
  CredentialSource credentialSource() const;
  // What they are and where they came from: "the API token from --token".
  const std::string& credentialsDescription() const;

  // How requests are sent again (RetryPolicy{} unless set).
  void setRetryPolicy(const RetryPolicy& policy);

  // Every operation fails with the API's error (kind Api, status() the HTTP
  // status, code() the API's error code, text "CODE: message (status)"), a
  // transport error ("GET <url>: <cause>"), or, once the deadline has passed,
  // an error of kind DeadlineExceeded without sending anything.

  // GET /zone
  [[nodiscard]] Result<std::vector<Zone>> getZones(const Context& ctx);
  // GET /plan
  [[nodiscard]] Result<std::vector<Plan>> getPlans(const Context& ctx);
  // GET /storage/template
  [[nodiscard]] Result<std::vector<Storage>> getTemplates(const Context& ctx);
  // GET /price: every zone's prices, in API order.
  [[nodiscard]] Result<std::vector<ZonePrices>> getPrices(const Context& ctx);

  // POST /server (202); the server as the API replies (state "maintenance").
  [[nodiscard]] Result<ServerDetails> createServer(const Context& ctx,
                                                   const CreateServerRequest& request);
  // GET /server/{uuid}
  [[nodiscard]] Result<ServerDetails> getServerDetails(const Context& ctx, const std::string& uuid);
  // GET /server/{uuid}/firewall_rule, in the server's order (unset fields
  // come back empty or zero).
  [[nodiscard]] Result<std::vector<FirewallRule>> getFirewallRules(const Context& ctx,
                                                                   const std::string& uuid);
  // PUT /server/{uuid}/firewall_rule: replaces the server's whole rule list.
  [[nodiscard]] Status replaceFirewallRules(const Context& ctx, const std::string& uuid,
                                            const std::vector<FirewallRule>& rules);
  // POST /server/{uuid}/stop; the reply usually still says "started".
  [[nodiscard]] Result<ServerDetails> stopServer(const Context& ctx, const std::string& uuid,
                                                 const StopServerRequest& request = {});
  // DELETE /server/{uuid}/?storages=1: the server and its storages.
  [[nodiscard]] Status deleteServerAndStorages(const Context& ctx, const std::string& uuid);

  // Polls GET /server/{uuid}, the first poll min(interval, kServerFirstPoll)
  // after the call, each later pause twice the one before until the polls
  // fall on multiples of `interval` after the call, then every `interval`, until its state equals
  // `state`, and returns the details of that poll. Up to kWaitRetries successive polls that fail
  // with HTTP status
  // >= 500, 429 or 404 (after the client's own retries) are tolerated; any
  // other failure ends the wait with that error, and the deadline with a
  // DeadlineExceeded error.
  [[nodiscard]] Result<ServerDetails> waitForServerState(
      const Context& ctx, const std::string& uuid, const std::string& state,
      std::chrono::milliseconds interval = kServerPollInterval);

  // POST /network/ (201)
  [[nodiscard]] Result<Network> createNetwork(const Context& ctx,
                                              const CreateNetworkRequest& request);
  // GET /network/{uuid}
  [[nodiscard]] Result<Network> getNetwork(const Context& ctx, const std::string& uuid);
  // DELETE /network/{uuid}
  [[nodiscard]] Status deleteNetwork(const Context& ctx, const std::string& uuid);

  // GET /object-storage-2/regions, in API order
  [[nodiscard]] Result<std::vector<ObjectStorageRegion>> getObjectStorageRegions(
      const Context& ctx);
  // POST /object-storage-2 (201)
  [[nodiscard]] Result<ObjectStorage> createObjectStorage(
      const Context& ctx, const CreateObjectStorageRequest& request);
  // GET /object-storage-2/{os}
  [[nodiscard]] Result<ObjectStorage> getObjectStorage(const Context& ctx, const std::string& os);
  // DELETE /object-storage-2/{os} (204): the instance with everything in it.
  [[nodiscard]] Status deleteObjectStorage(const Context& ctx, const std::string& os);
  // GET /object-storage-2/{os}/buckets, every page, in API order (deleted
  // ones included)
  [[nodiscard]] Result<std::vector<Bucket>> listBuckets(const Context& ctx, const std::string& os);
  // POST /object-storage-2/{os}/buckets {"name"}
  [[nodiscard]] Result<Bucket> createBucket(const Context& ctx, const std::string& os,
                                            const std::string& name);
  // DELETE /object-storage-2/{os}/buckets/{name} (204); the bucket stays
  // listed as deleted for a while.
  [[nodiscard]] Status deleteBucket(const Context& ctx, const std::string& os,
                                    const std::string& name);
  // GET /object-storage-2/{os}/users, every page
  [[nodiscard]] Result<std::vector<ObjectStorageUser>> listUsers(const Context& ctx,
                                                                 const std::string& os);
  // POST /object-storage-2/{os}/users {"username"}
  [[nodiscard]] Result<ObjectStorageUser> createUser(const Context& ctx, const std::string& os,
                                                     const std::string& username);
  // DELETE /object-storage-2/{os}/users/{user} (204): the user with its
  // access keys and policies.
  [[nodiscard]] Status deleteUser(const Context& ctx, const std::string& os,
                                  const std::string& username);
  // GET /object-storage-2/{os}/policies: the names of the policies the
  // instance offers (the system ones and any made for it), in API order.
  [[nodiscard]] Result<std::vector<std::string>> listPolicies(const Context& ctx,
                                                              const std::string& os);
  // POST /object-storage-2/{os}/users/{user}/policies {"name"} (204)
  [[nodiscard]] Status attachUserPolicy(const Context& ctx, const std::string& os,
                                        const std::string& username, const std::string& policy);
  // POST /object-storage-2/{os}/users/{user}/access-keys {} (201); the one
  // reply that carries the secret key.
  [[nodiscard]] Result<AccessKey> createAccessKey(const Context& ctx, const std::string& os,
                                                  const std::string& username);

  // GET /load-balancer/plans, every page, in API order
  [[nodiscard]] Result<std::vector<LBPlan>> getLoadBalancerPlans(const Context& ctx);
  // POST /load-balancer (201) with the whole body built by the caller.
  [[nodiscard]] Result<LoadBalancer> createLoadBalancer(const Context& ctx,
                                                        const nlohmann::ordered_json& body);
  // GET /load-balancer/{uuid}
  [[nodiscard]] Result<LoadBalancer> getLoadBalancer(const Context& ctx, const std::string& uuid);
  // DELETE /load-balancer/{uuid} (204; the service stays visible for a while)
  [[nodiscard]] Status deleteLoadBalancer(const Context& ctx, const std::string& uuid);
  // GET /load-balancer/{uuid}/frontends/{fe}/rules
  [[nodiscard]] Result<std::vector<LBRule>> listFrontendRules(const Context& ctx,
                                                              const std::string& lb,
                                                              const std::string& frontend);
  // POST /load-balancer/{uuid}/frontends/{fe}/rules (201) with one rule object.
  [[nodiscard]] Result<LBRule> createFrontendRule(const Context& ctx, const std::string& lb,
                                                  const std::string& frontend,
                                                  const nlohmann::ordered_json& rule);
  // PUT /load-balancer/{uuid}/frontends/{fe}/rules/{name} with the whole
  // rule (200, the rule as stored): replaces the rule of that name.
  [[nodiscard]] Result<LBRule> replaceFrontendRule(const Context& ctx, const std::string& lb,
                                                   const std::string& frontend,
                                                   const std::string& name,
                                                   const nlohmann::ordered_json& rule);
  // POST /load-balancer/{uuid}/frontends/{fe}/tls-configs (201)
  [[nodiscard]] Result<LBTLSConfig> createFrontendTLSConfig(const Context& ctx,
                                                            const std::string& lb,
                                                            const std::string& frontend,
                                                            const LBTLSConfig& config);
  // POST /load-balancer/certificate-bundles (201)
  [[nodiscard]] Result<CertificateBundle> createCertificateBundle(
      const Context& ctx, const CreateCertificateBundleRequest& request);
  // DELETE /load-balancer/certificate-bundles/{uuid} (204); refused while a
  // load balancer's TLS configuration names the bundle.
  [[nodiscard]] Status deleteCertificateBundle(const Context& ctx, const std::string& uuid);

  // ---- Listings, for finding a resource by its name ----

  // GET /server: every server of the account, as the list shows them (uuid,
  // title, hostname, zone, plan, state; no addresses).
  [[nodiscard]] Result<std::vector<ServerDetails>> listServers(const Context& ctx);
  // GET /network/?zone={zone}: the networks of one zone (every type).
  [[nodiscard]] Result<std::vector<Network>> listNetworks(const Context& ctx,
                                                          const std::string& zone);
  // GET /object-storage-2, every page
  [[nodiscard]] Result<std::vector<ObjectStorage>> listObjectStorages(const Context& ctx);
  // GET /load-balancer, every page
  [[nodiscard]] Result<std::vector<LoadBalancer>> listLoadBalancers(const Context& ctx);
  // GET /load-balancer/certificate-bundles, every page
  [[nodiscard]] Result<std::vector<CertificateBundle>> listCertificateBundles(const Context& ctx);
  // DELETE /object-storage-2/{os}/users/{user}/access-keys/{id} (204)
  [[nodiscard]] Status deleteAccessKey(const Context& ctx, const std::string& os,
                                       const std::string& username, const std::string& accessKeyID);

  // ---- Labels (each call replaces the resource's whole list) ----

  // GET /server/?label={filter}: the servers carrying the label, as the list
  // shows them; filter is "key" or "key=value".
  [[nodiscard]] Result<std::vector<ServerDetails>> listServersWithLabel(const Context& ctx,
                                                                        const std::string& filter);
  // GET /load-balancer?label={filter}
  [[nodiscard]] Result<std::vector<LoadBalancer>> listLoadBalancersWithLabel(
      const Context& ctx, const std::string& filter);
  // PUT /server/{uuid} {"server": {"labels": {"label": [...]}}}
  [[nodiscard]] Status setServerLabels(const Context& ctx, const std::string& uuid,
                                       const std::vector<Label>& labels);
  // PUT /storage/{uuid} {"storage": {"labels": [...]}}: a server's disk.
  [[nodiscard]] Status setStorageLabels(const Context& ctx, const std::string& uuid,
                                        const std::vector<Label>& labels);
  // PUT /network/{uuid} {"network": {"labels": [...]}}
  [[nodiscard]] Status setNetworkLabels(const Context& ctx, const std::string& uuid,
                                        const std::vector<Label>& labels);
  // PATCH /load-balancer/{uuid} {"labels": [...]}
  [[nodiscard]] Status setLoadBalancerLabels(const Context& ctx, const std::string& uuid,
                                             const std::vector<Label>& labels);
  // PATCH /object-storage-2/{os} {"labels": [...]}
  [[nodiscard]] Status setObjectStorageLabels(const Context& ctx, const std::string& os,
                                              const std::vector<Label>& labels);

  struct Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  friend Result<Service> newService(const std::string& token);
  std::unique_ptr<Impl> impl_;
};

// Builds the client. A non-empty token authenticates with it as a bearer
// token; an empty one takes the credentials findCredentials() finds (the
// environment, then upctl's configuration file): a token, or a username and
// password for basic authentication. The base URL is apiBaseURL() of
// UPCLOUD_DEBUG_API_BASE_URL. Sends nothing. Errors: "create UpCloud client:
// <cause>", the cause findCredentials()' error (with the sources tried and
// its hint) or the base URL's.
[[nodiscard]] Result<Service> newService(const std::string& token);

// The base URL for a value of UPCLOUD_DEBUG_API_BASE_URL: its scheme and host
// (port included) followed by "/1.3" (a path of the value is not used); the
// public API only when the value is empty. Anything set that is not an
// absolute http or https URL with a host (and, if given, a port of 1 to
// 65535), credentials in the URL and plain http to a host that is not a
// loopback address are refused (kind Invalid) with an error that names the
// variable: "UPCLOUD_DEBUG_API_BASE_URL: <what is wrong>". A malformed value
// never falls back to the public API.
[[nodiscard]] Result<std::string> apiBaseURL(const std::string& override);

// API error texts longer than this are cut, ending in "…": a proxy's error
// page or an echoed request must not flood the operator's terminal.
inline constexpr size_t kMaxErrorTextBytes = 300;

// text cut to kMaxErrorTextBytes at a character boundary, with "…" added
// when anything was cut.
std::string capErrorText(std::string text);

// The error for a reply with a status outside 200-299 (kind Api): the
// problem+json body when the Content-Type says so, the classic
// {"error":{"error_code","error_message"}} body otherwise, and
// "HTTP <status>: <body>" for a body that is neither; the API's message (or
// the body) cut with capErrorText().
Error apiError(long status, const std::string& contentType, const std::string& body);

// The error of a 401 reply, naming the credentials that were refused and
// where they came from (see Service::Impl::credentials): "UpCloud rejected
// <credentials>: <the API's error>"; kind, status and code are the reply's.
Error credentialsRejected(const std::string& credentials, const Error& reply);

}  // namespace upcloud::cloud
