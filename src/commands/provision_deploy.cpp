// The provision steps after the cloud resources: the servers created in this
// run get their binaries (built locally, uploaded once their first boot is
// done), and the run ends with its summary.
#include <string>

#include "cloud/servers.h"
#include "commands/deploy.h"
#include "commands/provision.h"
#include "gobuild/build.h"
#include "remote/cloudinit.h"

namespace upcloud::provision {

namespace {

// The services of a server that get a binary: its main service and the
// companions switched on.
std::vector<const ServiceSpec*> servicesOn(const Run& r, Host host) {
  std::vector<const ServiceSpec*> out = {&mainServiceOn(host)};
  for (const ServiceSpec* companion : companionsOn(host, r.State)) out.push_back(companion);
  return out;
}

// What this run deploys: each server created in it with all its services,
// then each server of an earlier run with the ones it lacks.
std::vector<Run::Resumed> deployments(const Run& r) {
  std::vector<Run::Resumed> out;
  for (Host host : r.Created) out.push_back({host, servicesOn(r, host)});
  for (const auto& resumed : r.ResumedServers) out.push_back(resumed);
  return out;
}

}  // namespace

Status buildBinaries(Run& r) {
  if (!r.deploys()) return {};
  r.Root = projectRoot();
  if (auto st = runGenerate(r.Out, r.Root); !st) return failWrap(st.error(), "go generate: {}");
  r.Out.blank();
  r.Out.step("Building locally (GOOS=linux GOARCH=amd64)...");
  for (const auto& d : deployments(r)) {
    for (const ServiceSpec* spec : d.Services) UC_TRY(buildService(r.Out, r.Root, *spec));
  }
  return {};
}

Status waitForServers(Run& r) {
  if (!r.deploys()) return {};
  r.Out.blank();
  r.Out.step("Waiting for cloud-init to complete on new servers...");
  for (const auto& d : deployments(r)) {
    const ServerState& server = serverOf(r.State, d.Server);
    // A server of an earlier run may not have come up yet (that run stopped
    // while it started).
    if (!r.created(d.Server)) {
      auto started = cloud::resumeServer(r.Deadline, r.api(), r.Out, server.UUID);
      if (!started) return failWrap(started.error(), "{} server: {}", hostName(d.Server));
    }
    UC_TRY(waitForSetup(r.Out, server.PublicIP, hostName(d.Server), kSetupProbePause, kSetupProbes,
                        r.Deadline.deadline()));
  }
  return {};
}

Status uploadBinaries(Run& r) {
  if (!r.deploys()) return {};
  r.Out.blank();
  r.Out.step("Deploying binaries...");
  for (const auto& d : deployments(r)) {
    const std::string& ip = serverOf(r.State, d.Server).PublicIP;
    for (const ServiceSpec* spec : d.Services) {
      UC_TRY(uploadService(r.Out, r.Root, *spec, r.Names, ip));
    }
  }
  return {};
}

Status printSummary(Run& r) {
  ui::Reporter& out = r.Out;
  out.blank();
  out.summary("=== Provisioning Complete ===");
  out.blank();
  // Binaries that a server of an earlier run lacked and got in this one.
  if (!r.ResumedServers.empty()) {
    out.summary("Binaries deployed to servers of an earlier run:");
    for (const auto& resumed : r.ResumedServers) {
      std::string names;
      for (const ServiceSpec* spec : resumed.Services) {
        names += (names.empty() ? "" : ", ") + spec->serviceName(r.Names);
      }
      out.summary("  {}: {}", hostName(resumed.Server), names);
    }
    out.blank();
  }
  out.summary("DNS records needed:");
  if (!r.LBDNSName.empty()) {
    for (const auto& d : r.TLSDomains) out.summary("  CNAME  {:<24} → {}", d, r.LBDNSName);
  } else {
    out.summary("  (LB DNS name not yet available — check 'status' in a few minutes)");
  }
  out.blank();
  out.summary("SSH access:");
  for (Host host : kHosts) {
    out.summary("  ssh root@{}   # {}", serverOf(r.State, host).PublicIP, hostName(host));
  }
  out.blank();
  out.summary("Next steps:");
  out.summary(!r.deploys() ? "  1. Start services:"
                           : "  1. Edit configs if needed, then start services:");
  std::string services;
  for (const ServiceSpec* spec : kServiceCatalogue) {
    if (!spec->enabledIn(r.State)) continue;
    services += (services.empty() ? "" : " / ") + spec->serviceName(r.Names);
  }
  out.summary("     systemctl start {}", services);
  out.summary("  2. Configure DNS records above");
  return {};
}

}  // namespace upcloud::provision
