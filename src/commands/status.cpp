// The status command as named steps: each part of the deployment the state
// records, as the API and the servers report it now. Nothing is changed.
//
// Each step shows its part as text, or, in the JSON mode, adds it to the one
// document the last step hands to the reporter; either way it notes what
// would make `status --check` fail.
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/common.h"
#include "commands/labelled.h"
#include "commands/run.h"
#include "core/beside.h"
#include "core/strings.h"
#include "remote/scripts.h"
#include "remote/ssh.h"
#include "render/catalogue.h"
#include "settings/settings.h"

namespace upcloud {

namespace {

namespace status {

using Json = nlohmann::ordered_json;

constexpr auto kStatusDeadline = std::chrono::seconds(30);
constexpr const char* kIndent = "          ";

struct Run : RunContext {
  Run(const StatusOptions& options, ui::Reporter& out) : RunContext(out), Options(options) {}
  StatusOptions Options;
  // The JSON document, filled part by part.
  Json Doc = Json::object();
  // What --check fails for, in the order found.
  std::vector<std::string> Problems;

  // The services' probes, all run at once before anything is shown
  // (runProbes) and each shown where its lines belong, in order.
  std::map<const ServiceRow*, SSHResult> Probes;
  // The load balancer's state, asked for beside the probes (runProbes).
  Later<Result<cloud::LoadBalancer>> LoadBalancer;
  // Each recorded server's details, asked for before anything is shown or
  // probed (load).
  std::map<Host, Result<cloud::ServerDetails>> Details;
  // Why a server is not probed: the API says it no longer exists, or that it
  // has another address than the recorded one (checkServerAnswer).
  std::map<Host, std::string> NotProbed;

  bool text() const { return !Out.json(); }
};

// What a service's probe found. Reached false: the probe did not run.
struct Probe {
  bool Reached = false;
  std::string Service;   // the first "active"/"inactive" word, or empty
  std::string Health;    // "ok", "fail", or empty
  std::string Why;       // when not reached: why (unreachableReason, or NotProbed's)
  bool Skipped = false;  // not reached because the server was not connected to at all
};

// A text for JSON: the value, or null when it is empty.
Json orNull(const std::string& value) { return value.empty() ? Json(nullptr) : Json(value); }

// The probe of a service on the server at ip, from the start: its state as
// systemd has it, then "health:ok" or "health:fail".
SSHResult runProbe(Remote& remote, const std::string& ip, const std::string& serviceName,
                   const std::string& healthURL) {
  return remote.runSSH(ip, serviceProbeScript(serviceName, healthURL), Stream::Off);
}

// The result of the service's probe: the one run before, or one run now.
SSHResult awaitProbe(Run& r, const ServiceRow& row, const std::string& ip) {
  auto it = r.Probes.find(&row);
  if (it == r.Probes.end())
    return runProbe(r.remote(), ip, row.serviceName(r.Names), row.healthURL());
  SSHResult result = std::move(it->second);
  r.Probes.erase(it);
  return result;
}

// Text from the other side of a connection, safe to show: control bytes
// (escape sequences that would move the cursor or recolour the terminal)
// become '?'.
std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// Why a probe did not reach its server, in a few words from the ssh
// client's own: "connection timed out", "connection refused", "login
// refused", or the client's last line when it is none of these.
std::string unreachableReason(const SSHResult& result) {
  const std::string output = stripSSHNotices(result.Output);
  auto says = [&](const char* words) { return output.find(words) != std::string::npos; };
  if (result.Status.error().is(ErrorKind::Timeout) || says("timed out")) {
    return "connection timed out";
  }
  if (says("Connection refused")) return "connection refused";
  if (says("Permission denied") || says("Too many authentication failures")) {
    return "login refused";
  }
  if (says("Host key verification failed")) return "host key not accepted";
  if (says("No route to host")) return "no route to host";
  std::string last;
  for (const auto& line : splitLines(output)) {
    if (!trimSpace(line).empty()) last = trimSpace(line);
  }
  return printable(last.empty() ? result.Status.error().message() : last);
}

// Shows the Service and Health lines of a service's probe on the server at
// ip: "          Service: active", "          Health:  ok"; or "Service:
// unreachable" when the probe did not run, and "Service: not probed (<why>)"
// for a server the API says is gone or elsewhere (nothing connects to it).
// Returns what it found.
Probe probe(Run& r, const ServiceRow& row, const std::string& ip) {
  Probe found;
  if (auto skipped = r.NotProbed.find(row.On); skipped != r.NotProbed.end()) {
    found.Why = skipped->second;
    found.Skipped = true;
    if (r.text()) r.Out.detail("{}Service: not probed ({})", kIndent, found.Why);
    return found;
  }
  SSHResult result = awaitProbe(r, row, ip);
  if (!result.ok()) {
    found.Why = unreachableReason(result);
    if (r.text()) r.Out.detail("{}Service: unreachable ({})", kIndent, found.Why);
    return found;
  }
  found.Reached = true;
  ServiceProbe read = parseServiceProbe(result.Output);
  found.Service = read.Service;
  if (!read.Service.empty() && r.text()) r.Out.detail("{}Service: {}", kIndent, read.Service);
  if (!read.Health.empty()) found.Health = read.Health.front();
  for (const std::string& health : read.Health) {
    if (r.text()) r.Out.detail("{}Health:  {}", kIndent, health);
  }
  return found;
}

// The probe's fields of a JSON entry ("service", "health") and the problems
// it shows. A service without a probe (no public address) has null fields.
void noteProbe(Run& r, Json& entry, const std::string& name, const std::optional<Probe>& p,
               bool hasHealth = true) {
  if (!p) {
    entry["service"] = nullptr;
    entry["health"] = nullptr;
    r.Problems.push_back(name + " service: not probed (no public IP)");
    return;
  }
  if (p->Skipped) {
    entry["service"] = nullptr;
    entry["not_probed_reason"] = p->Why;
    entry["health"] = nullptr;
    r.Problems.push_back(name + " service: not probed (" + p->Why + ")");
    return;
  }
  if (!p->Reached) {
    entry["service"] = "unreachable";
    entry["unreachable_reason"] = p->Why;
    entry["health"] = nullptr;
    r.Problems.push_back(name + " service: unreachable (" + p->Why + ")");
    return;
  }
  entry["service"] = orNull(p->Service);
  entry["health"] = orNull(p->Health);
  if (p->Service != "active") {
    r.Problems.push_back(name + " service: " + (p->Service.empty() ? "unknown" : p->Service));
  }
  if (p->Health != "ok" && hasHealth) {
    r.Problems.push_back(name + " health: " + (p->Health.empty() ? "unknown" : p->Health));
  }
}

Status load(Run& r) {
  auto loaded = loadState();
  if (!loaded && loaded.error().is(ErrorKind::NotFound)) {
    return fail(withLabelledDeployments(r.Options.Token, loaded.error()));
  }
  UC_TRY_ASSIGN(r.State, std::move(loaded));
  UC_TRY_ASSIGN(cloud::Service api, cloud::newService(r.Options.Token));
  r.Api.emplace(std::move(api));
  r.Deadline = cloud::Context::withTimeout(kStatusDeadline);
  r.Names = r.State.Naming();
  // Credentials the API refuses would make every line below an error while
  // the services look fine: the requests are made before anything is shown,
  // and a refusal (401, 403) is the run's one error. They come before the
  // probes too: a server the API no longer knows, or that has another
  // address now, is not connected to. The servers are asked for side by
  // side, their answers taken in server order.
  std::vector<Host> recorded;
  for (Host host : kHosts) {
    if (!serverOf(r.State, host).UUID.empty()) recorded.push_back(host);
  }
  UC_TRY(sideBySide(
      recorded.size(),
      [&](size_t i) {
        return r.api().getServerDetails(r.Deadline, serverOf(r.State, recorded[i]).UUID);
      },
      [&](size_t i, Result<cloud::ServerDetails> details) -> Status {
        const Host host = recorded[i];
        if (!details) {
          const Error* reply = details.error().find(ErrorKind::Api);
          if (reply != nullptr && (reply->status() == 401 || reply->status() == 403)) {
            return fail(details.error());
          }
        }
        if (Status st = checkServerAnswer(serverOf(r.State, host), details, host); !st) {
          r.NotProbed.emplace(host, st.error().message());
        }
        r.Details.emplace(host, std::move(details));
        return {};
      }));
  r.Doc["zone"] = r.State.Zone;
  if (r.text()) {
    r.Out.step("Zone: {}", r.State.Zone);
    r.Out.blank();
  }
  return {};
}

// A state that holds nothing but the object storage (a teardown kept it):
// no server, load balancer or network to ask about. The JSON document is
// the usual one, with those parts null.
Status showKeptStorageOnly(Run& r) {
  const InfraState& s = r.State;
  if (!r.text() || s.ObjectStorage.UUID.empty() || !s.Appview.UUID.empty() ||
      !s.Hold.UUID.empty() || !s.LB.UUID.empty() || !s.Network.UUID.empty()) {
    return {};
  }
  for (Host host : kHosts) r.Out.step("{:<8}  not provisioned", mainServiceOn(host).Title);
  r.Out.blank();
  const ObjectStorageState& os = s.ObjectStorage;
  r.Out.step("Object Storage: {} (kept)", os.UUID);
  r.Out.detail("  Endpoint:   {}", os.Endpoint);
  r.Out.detail("  Region:     {}", os.Region);
  r.Out.detail("  Bucket:     {}", os.Bucket);
  r.Out.detail("  Access Key: {}", os.AccessKeyID);
  r.Out.blank();
  r.Out.step(
      "Only the object storage exists (kept with the registry data). `upcloud provision` "
      "deploys onto it; `upcloud teardown --delete-storage` deletes it.");
  r.Done = true;
  if (r.Options.Check) return fail("status check failed: only the kept object storage exists");
  return {};
}

// Each companion service that status shows: every one switched on (one
// without a health URL shows its state alone).
bool shownCompanion(const Run& r, const ServiceRow& row) {
  return !row.isMain() && row.enabledIn(r.State);
}

// Runs the probes of every service the later steps show, all at once: the
// servers are reached together, so a silent one costs one connection
// timeout, not one per probe. Their lines come in order where they belong.
Status runProbes(Run& r) {
  // The load balancer's state comes after the probes' lines: it is asked for
  // beside them.
  if (!r.State.LB.UUID.empty()) {
    r.LoadBalancer = startLater(
        [&r, uuid = r.State.LB.UUID] { return r.api().getLoadBalancer(r.Deadline, uuid); });
  }
  struct Wanted {
    const ServiceRow* Row;
    std::string IP, ServiceName, HealthURL;
  };
  std::vector<Wanted> wanted;
  auto want = [&](const ServiceRow& row, const std::string& ip) {
    if (ip.empty()) return;
    for (const auto& w : wanted) {
      if (w.Row == &row) return;
    }
    wanted.push_back({&row, ip, row.serviceName(r.Names), row.healthURL()});
  };
  auto probed = [&](Host host) {
    return r.NotProbed.count(host) != 0 ? std::string() : serverOf(r.State, host).PublicIP;
  };
  for (Host host : kHosts) want(mainServiceOn(host), probed(host));
  for (const ServiceRow* row : kServiceCatalogue) {
    if (shownCompanion(r, *row)) want(*row, probed(row->On));
  }
  return sideBySide(
      wanted.size(),
      [&wanted, &remote = r.remote()](size_t i) {
        const Wanted& w = wanted[i];
        return runProbe(remote, w.IP, w.ServiceName, w.HealthURL);
      },
      [&](size_t i, SSHResult result) -> Status {
        r.Probes.emplace(wanted[i].Row, std::move(result));
        return {};
      });
}

// Each server: its record, its state in the API, its main service.
Status showServers(Run& r) {
  Json servers = Json::object();
  for (Host host : kHosts) {
    const ServiceRow& main = mainServiceOn(host);
    const ServerState& server = serverOf(r.State, host);
    const std::string name = hostName(host);
    Json entry = {{"uuid", orNull(server.UUID)},
                  {"public_ip", orNull(server.PublicIP)},
                  {"private_ip", orNull(server.PrivateIP)},
                  {"state", nullptr}};
    if (r.text()) {
      r.Out.step("{:<8}  UUID: {}", main.Title, server.UUID);
      r.Out.detail("{}Public:  {}", kIndent, server.PublicIP);
      r.Out.detail("{}Private: {}", kIndent, server.PrivateIP);
    }
    if (server.UUID.empty()) {
      r.Problems.push_back(name + " server: not recorded");
    } else {
      auto asked = r.Details.find(host);
      auto details = asked != r.Details.end() ? std::move(asked->second)
                                              : r.api().getServerDetails(r.Deadline, server.UUID);
      if (details) {
        entry["state"] = details->State;
        if (r.text()) r.Out.detail("{}State:   {}", kIndent, details->State);
        if (details->State != "started") r.Problems.push_back(name + " server: " + details->State);
      } else {
        entry["state_error"] = details.error().message();
        if (r.text()) r.Out.detail("{}State:   error ({})", kIndent, details.error().message());
        r.Problems.push_back(name + " server: state unknown (" + details.error().message() + ")");
      }
    }
    std::optional<Probe> found;
    if (!server.PublicIP.empty()) found = probe(r, main, server.PublicIP);
    noteProbe(r, entry, main.Name, found);
    if (r.text()) r.Out.blank();
    servers[name] = std::move(entry);
  }
  r.Doc["servers"] = std::move(servers);
  return {};
}

// Each companion service that is switched on and has a health URL.
Status showCompanions(Run& r) {
  Json companions = Json::object();
  for (const ServiceRow* row : kServiceCatalogue) {
    if (!shownCompanion(r, *row)) continue;
    if (r.text()) r.Out.step("{}  (on {} server)", row->Title, hostName(row->On));
    const ServerState& server = serverOf(r.State, row->On);
    Json entry = {{"server", hostName(row->On)}};
    std::optional<Probe> found;
    if (!server.PublicIP.empty()) found = probe(r, *row, server.PublicIP);
    noteProbe(r, entry, row->Name, found, row->HealthPath != nullptr);
    if (r.text()) r.Out.blank();
    companions[row->Name] = std::move(entry);
  }
  r.Doc["companions"] = std::move(companions);
  return {};
}

Status showLoadBalancer(Run& r) {
  if (r.State.LB.UUID.empty()) {
    r.Doc["load_balancer"] = nullptr;
    r.Problems.push_back("load balancer: not recorded");
    return {};
  }
  Json entry = {{"uuid", r.State.LB.UUID}, {"state", nullptr}, {"networks", Json::array()}};
  if (r.text()) r.Out.step("Load Balancer: {}", r.State.LB.UUID);
  auto lb = r.LoadBalancer.pending() ? r.LoadBalancer.take()
                                     : r.api().getLoadBalancer(r.Deadline, r.State.LB.UUID);
  if (!lb) {
    entry["state_error"] = lb.error().message();
    if (r.text()) r.Out.detail("  State: error ({})", lb.error().message());
    r.Problems.push_back("load balancer: state unknown (" + lb.error().message() + ")");
    r.Doc["load_balancer"] = std::move(entry);
    return {};
  }
  entry["state"] = lb->OperationalState;
  if (r.text()) r.Out.detail("  State: {}", lb->OperationalState);
  for (const auto& n : lb->Networks) {
    entry["networks"].push_back({{"type", n.Type}, {"dns_name", n.DNSName}});
    if (r.text()) r.Out.detail("  Network ({}): {}", n.Type, n.DNSName);
  }
  if (lb->OperationalState != "running") {
    r.Problems.push_back("load balancer: " +
                         (lb->OperationalState.empty() ? "unknown" : lb->OperationalState));
  }
  r.Doc["load_balancer"] = std::move(entry);
  return {};
}

Status showNetworkAndStorage(Run& r) {
  const ObjectStorageState& os = r.State.ObjectStorage;
  r.Doc["network"] = {{"uuid", orNull(r.State.Network.UUID)}};
  // From the state alone; the secret key is never part of it.
  r.Doc["object_storage"] = os.UUID.empty() ? Json(nullptr)
                                            : Json{{"uuid", os.UUID},
                                                   {"endpoint", orNull(os.Endpoint)},
                                                   {"region", orNull(os.Region)},
                                                   {"bucket", orNull(os.Bucket)},
                                                   {"access_key_id", orNull(os.AccessKeyID)}};
  if (!r.text()) return {};
  r.Out.blank();
  r.Out.step("Network: {}", r.State.Network.UUID);
  if (os.UUID.empty()) return {};
  r.Out.blank();
  r.Out.step("Object Storage: {}", os.UUID);
  r.Out.detail("  Endpoint:   {}", os.Endpoint);
  r.Out.detail("  Region:     {}", os.Region);
  r.Out.detail("  Bucket:     {}", os.Bucket);
  r.Out.detail("  Access Key: {}", os.AccessKeyID);
  return {};
}

// The JSON document, then the verdict of --check.
Status report(Run& r) {
  r.Doc["check"] = {{"ok", r.Problems.empty()}, {"problems", r.Problems}};
  if (r.Out.json()) r.Out.document(r.Doc.dump(2, ' ', false, Json::error_handler_t::replace));
  if (!r.Options.Check || r.Problems.empty()) return {};
  std::string joined;
  for (const auto& p : r.Problems) joined += (joined.empty() ? "" : "; ") + p;
  return fail("status check failed: " + joined);
}

// clang-format off
constexpr Step<Run> kSteps[] = {
    {"load",                       load},
    {"kept object storage only",   showKeptStorageOnly},
    {"probes",                     runProbes},
    {"servers",                    showServers},
    {"companion services",         showCompanions},
    {"load balancer",              showLoadBalancer},
    {"network and object storage", showNetworkAndStorage},
    {"report",                     report},
};
// clang-format on

}  // namespace status

}  // namespace

Status cmdStatus(const StatusOptions& options, ui::Reporter& out) {
  return runCommand<status::Run>(options, out, status::kSteps);
}

}  // namespace upcloud
