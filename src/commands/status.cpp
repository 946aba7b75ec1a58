// The status command as named steps: each part of the deployment the state
// records, as the API and the servers report it now. Nothing is changed.
#include <chrono>
#include <future>
#include <map>
#include <system_error>

#include "commands/commands.h"
#include "commands/run.h"
#include "core/strings.h"
#include "remote/ssh.h"
#include "render/catalogue.h"

namespace upcloud {

namespace {

namespace status {

constexpr auto kStatusDeadline = std::chrono::seconds(30);
constexpr const char* kIndent = "          ";

struct Run : RunContext {
  Run(const StatusOptions& options, ui::Reporter& out) : RunContext(out), Options(options) {}
  StatusOptions Options;
  // The services' probes, all started before anything is shown (startProbes)
  // and each shown where its lines belong, in order.
  std::map<const ServiceSpec*, std::future<SSHResult>> Probes;
};

// The probe of a service on the server at ip, from the start: its state as
// systemd has it, then "health:ok" or "health:fail".
SSHResult runProbe(const std::string& ip, const std::string& serviceName,
                   const std::string& healthURL) {
  return runSSH(ip,
                fmt::format("systemctl is-active {} 2>/dev/null || echo 'inactive'; curl -sf {} > "
                            "/dev/null 2>&1 && echo 'health:ok' || echo 'health:fail'",
                            serviceName, healthURL),
                Stream::Off);
}

void startProbe(Run& r, const ServiceSpec& spec, const std::string& ip) {
  if (ip.empty() || r.Probes.count(&spec) != 0) return;
  try {
    r.Probes.emplace(&spec, std::async(std::launch::async, runProbe, ip, spec.serviceName(r.Names),
                                       spec.healthURL()));
  } catch (const std::system_error&) {
    // No thread to be had: this probe runs when its lines are due.
  }
}

// The result of the service's probe: the one started, or one run now.
SSHResult awaitProbe(Run& r, const ServiceSpec& spec, const std::string& ip) {
  auto it = r.Probes.find(&spec);
  if (it == r.Probes.end()) return runProbe(ip, spec.serviceName(r.Names), spec.healthURL());
  SSHResult result = it->second.get();
  r.Probes.erase(it);
  return result;
}

// Shows the Service and Health lines of a service's probe on the server at
// ip: "          Service: active", "          Health:  ok"; or "Service:
// unreachable" when the probe did not run.
void probe(Run& r, const ServiceSpec& spec, const std::string& ip) {
  SSHResult result = awaitProbe(r, spec, ip);
  if (!result.ok()) {
    r.Out.detail("{}Service: unreachable", kIndent);
    return;
  }
  for (const auto& line : splitLines(stripSSHNotices(result.output))) {
    std::string piece = trimSpace(line);
    if (piece == "active" || piece == "inactive") {
      r.Out.detail("{}Service: {}", kIndent, piece);
    } else if (piece.rfind("health:", 0) == 0) {
      r.Out.detail("{}Health:  {}", kIndent, piece.substr(7));
    }
  }
}

Status load(Run& r) {
  UC_TRY_ASSIGN(r.State, loadState());
  UC_TRY_ASSIGN(cloud::Service api, cloud::newService(r.Options.Token));
  r.Api.emplace(std::move(api));
  r.Deadline = cloud::Context::withTimeout(kStatusDeadline);
  r.Names = r.State.Naming();
  r.Out.step("Zone: {}", r.State.Zone);
  r.Out.blank();
  return {};
}

// Each companion service that status shows: switched on, with a health URL.
bool shownCompanion(const Run& r, const ServiceSpec& spec) {
  return !spec.isMain() && spec.HealthPath != nullptr && spec.enabledIn(r.State);
}

// Starts the probes of every service the later steps show, all at once: the
// servers are reached together, so a silent one costs one connection
// timeout, not one per probe. Their lines come in order where they belong.
Status startProbes(Run& r) {
  for (Host host : kHosts) startProbe(r, mainServiceOn(host), serverOf(r.State, host).PublicIP);
  for (const ServiceSpec* spec : kServiceCatalogue) {
    if (shownCompanion(r, *spec)) startProbe(r, *spec, serverOf(r.State, spec->On).PublicIP);
  }
  return {};
}

// Each server: its record, its state in the API, its main service.
Status showServers(Run& r) {
  for (Host host : kHosts) {
    const ServiceSpec& main = mainServiceOn(host);
    const ServerState& server = serverOf(r.State, host);
    r.Out.step("{:<8}  UUID: {}", main.Title, server.UUID);
    r.Out.detail("{}Public:  {}", kIndent, server.PublicIP);
    r.Out.detail("{}Private: {}", kIndent, server.PrivateIP);
    if (!server.UUID.empty()) {
      auto details = r.api().getServerDetails(r.Deadline, server.UUID);
      if (details) {
        r.Out.detail("{}State:   {}", kIndent, details->State);
      } else {
        r.Out.detail("{}State:   error ({})", kIndent, details.error().message());
      }
    }
    if (!server.PublicIP.empty()) probe(r, main, server.PublicIP);
    r.Out.blank();
  }
  return {};
}

// Each companion service that is switched on and has a health URL.
Status showCompanions(Run& r) {
  for (const ServiceSpec* spec : kServiceCatalogue) {
    if (!shownCompanion(r, *spec)) continue;
    r.Out.step("{}  (on {} server)", spec->Title, hostName(spec->On));
    const ServerState& server = serverOf(r.State, spec->On);
    if (!server.PublicIP.empty()) probe(r, *spec, server.PublicIP);
    r.Out.blank();
  }
  return {};
}

Status showLoadBalancer(Run& r) {
  if (r.State.LB.UUID.empty()) return {};
  r.Out.step("Load Balancer: {}", r.State.LB.UUID);
  auto lb = r.api().getLoadBalancer(r.Deadline, r.State.LB.UUID);
  if (!lb) {
    r.Out.detail("  State: error ({})", lb.error().message());
    return {};
  }
  r.Out.detail("  State: {}", lb->OperationalState);
  for (const auto& n : lb->Networks) r.Out.detail("  Network ({}): {}", n.Type, n.DNSName);
  return {};
}

Status showNetworkAndStorage(Run& r) {
  r.Out.blank();
  r.Out.step("Network: {}", r.State.Network.UUID);
  const ObjectStorageState& os = r.State.ObjectStorage;
  if (os.UUID.empty()) return {};
  r.Out.blank();
  r.Out.step("Object Storage: {}", os.UUID);
  r.Out.detail("  Endpoint:   {}", os.Endpoint);
  r.Out.detail("  Region:     {}", os.Region);
  r.Out.detail("  Bucket:     {}", os.Bucket);
  r.Out.detail("  Access Key: {}", os.AccessKeyID);
  return {};
}

// clang-format off
constexpr Step<Run> kSteps[] = {
    {"load",                       load},
    {"probes",                     startProbes},
    {"servers",                    showServers},
    {"companion services",         showCompanions},
    {"load balancer",              showLoadBalancer},
    {"network and object storage", showNetworkAndStorage},
};
// clang-format on

}  // namespace status

}  // namespace

Status cmdStatus(const StatusOptions& options, ui::Reporter& out) {
  return runCommand<status::Run>(options, out, status::kSteps);
}

}  // namespace upcloud
