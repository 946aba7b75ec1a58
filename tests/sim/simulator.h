// A stateful stand-in for the UpCloud API over real HTTP on loopback, for
// tests and demos: the endpoints the tool uses, with the API's validation,
// status codes, reply shapes and error bodies, plus a control path under
// /__sim/ (see README.md). Usable in-process (start() serves from a thread)
// or through the upcloud-sim binary.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.h"

namespace upcloud::sim {

using Json = nlohmann::ordered_json;

// The credentials the simulator accepts. An empty token accepts no bearer
// token; an empty username accepts no basic authentication.
struct Credentials {
  std::string Token = "test-token";
  std::string Username;
  std::string Password;
};

class Simulator {
 public:
  explicit Simulator(Credentials credentials = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds host:port (0: any free port) and serves from a background thread.
  [[nodiscard]] Status start(const std::string& host = "127.0.0.1", int port = 0);
  // Stops serving and joins the thread; also done by the destructor.
  void stop();
  // Blocks until the server stops.
  void wait();
  // "http://HOST:PORT": the value UPCLOUD_DEBUG_API_BASE_URL takes.
  std::string baseURL() const;

  // Back to the default scenario: no resources, no faults, an empty log.
  void reset();
  // reset(), then the scenario's parts replace the defaults (README.md).
  [[nodiscard]] Status loadScenario(const Json& scenario);
  // loadScenario() with a JSON file, e.g. scenarioPath("legacy-values.json").
  [[nodiscard]] Status loadScenarioFile(const std::string& path);
  // Merges settings (poll counts, address base, ...) into the current ones.
  [[nodiscard]] Status updateSettings(const Json& settings);
  Json settings() const;

  // Adds one fault (README.md) or an array of them.
  [[nodiscard]] Status addFault(const Json& fault);
  void clearFaults();

  // The request log, in the order the requests arrived, each logged once it
  // is done: {method, path, query, body, status, user_agent, nth}.
  Json requests() const;
  void clearRequests();
  // How many API requests have arrived since the last reset, those still in
  // flight included (the count `nth` faults go by).
  int arrivals() const;

  // Every resource as the simulator holds it (secrets included).
  Json resources() const;
  // How many of each kind are left: {"servers": n, "storages", "networks",
  // "load_balancers" (those being deleted included), "load_balancers_deleting",
  // "certificate_bundles", "object_storages", "users", "access_keys",
  // "buckets" (those listed as deleted excluded)}.
  Json counts() const;

  // Whether a server's firewall lets one packet through, e.g. {"server":
  // uuid, "protocol": "udp", "source_address": "94.237.127.9",
  // "source_port": 53, "destination_port": 41000} (README.md): {"action":
  // "accept"/"drop", "rule": the deciding rule's position or null,
  // "reason"}. A malformed question: {"error": "..."}.
  Json firewallVerdict(const Json& packet) const;
  // What a load balancer's frontend does with one request, e.g.
  // {"load_balancer": uuid, "frontend": "https", "host": "example.com",
  // "src_port": 51000} (README.md): {"rule": the rule that matched or null,
  // "backend", "forwarded_headers", "redirect"}. A malformed question:
  // {"error": "..."}.
  Json lbRoute(const Json& request) const;

  // Called, before the reply is sent, for every server the API creates, with
  // its public IPv4 address and its user data (the first-boot script). Set it
  // before start().
  void onServerCreated(
      std::function<void(const std::string& publicIP, const std::string& userData)> hook);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The path of one of the scenario files kept in tests/sim/scenarios.
std::string scenarioPath(const std::string& name);

// Whether the default scenario also offers legacyValues(). It does not: the
// default follows the API reference (a scenario such as
// scenarios/legacy-values.json adds them back).
inline constexpr bool kDefaultOffersLegacyValues = false;

// The scenario a fresh simulator starts from: zones, plans, templates,
// object-storage regions, load-balancer plans (the recorded ones and
// "essentials", not confirmed), system policies, settings; with `legacy`,
// legacyValues() too.
Json defaultScenario(bool legacy = kDefaultOffersLegacyValues);

// The values beyond the recorded API that a fixed table may still ask for:
// {"regions": [...], "lb_plans": [], "policies": [...]}.
Json legacyValues();

}  // namespace upcloud::sim
