// The status command as named steps: each part of the deployment the state
// records, as the API and the servers report it now. Nothing is changed.
#include <chrono>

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
};

// Shows the Service and Health lines of a service's probe on the server at
// ip: "          Service: active", "          Health:  ok"; or "Service:
// unreachable" when the probe did not run.
void probe(Run& r, const ServiceSpec& spec, const std::string& ip) {
  SSHResult result =
      runSSH(ip,
             fmt::format("systemctl is-active {} 2>/dev/null || echo 'inactive'; curl -sf {} > "
                         "/dev/null 2>&1 && echo 'health:ok' || echo 'health:fail'",
                         spec.serviceName(r.Names), spec.healthURL()),
             Stream::Off);
  if (!result.ok()) {
    r.Out.detail("{}Service: unreachable", kIndent);
    return;
  }
  // For a unit that is not active, is-active prints its state (inactive,
  // failed) and the probe then prints "inactive" as well: one Service line,
  // from the first of the two words.
  bool serviceShown = false;
  for (const auto& line : splitLines(stripSSHNotices(result.output))) {
    std::string piece = trimSpace(line);
    if ((piece == "active" || piece == "inactive") && !serviceShown) {
      serviceShown = true;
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

// A state that holds nothing but the object storage (a teardown kept it):
// no server, load balancer or network to ask about.
Status showKeptStorageOnly(Run& r) {
  const InfraState& s = r.State;
  if (s.ObjectStorage.UUID.empty() || !s.Appview.UUID.empty() || !s.Hold.UUID.empty() ||
      !s.LB.UUID.empty() || !s.Network.UUID.empty()) {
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
    if (spec->isMain() || spec->HealthPath == nullptr || !spec->enabledIn(r.State)) continue;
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
    {"kept object storage only",   showKeptStorageOnly},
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
