// The provision command as named steps over one run record. cmdProvision
// (provision.cpp) lists them in order; the cloud steps are in
// provision_cloud.cpp, the build, wait, upload and summary steps in
// provision_deploy.cpp. Each step reads what the steps before it left in the
// record and saves the state itself whenever it creates something.
#pragma once

#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/run.h"
#include "core/naming.h"
#include "render/catalogue.h"

namespace upcloud::provision {

struct Run : RunContext {
  Run(const ProvisionOptions& options, ui::Reporter& out) : RunContext(out), Options(options) {}

  ProvisionOptions Options;
  // Set by load: whether a server is still missing (the plan is needed).
  bool NeedsServers = false;
  // Set by objectStorage: the S3 secret key (from the flag, or the one the
  // new object storage came with) and the values every template is rendered
  // with, fixed for the rest of the run.
  std::string S3SecretKey;
  ConfigValues Values;
  // Set by servers: the template they are cloned from and the servers
  // created in this run (server order). Only these are built for, waited
  // for and deployed to.
  std::string TemplateUUID;
  std::vector<Host> Created;
  // Set by loadBalancer: the domains with a TLS certificate (the DNS records
  // of the summary) and the load balancer's public DNS name (empty when the
  // API has none yet).
  std::vector<std::string> TLSDomains;
  std::string LBDNSName;
  // Set by build: the project root the binaries were built in.
  std::string Root;
  // Set by objectStorage when it created the object storage: the secret key
  // that came with it (the one run that may show it).
  std::string NewS3SecretKey;

  bool created(Host host) const;
};

// The steps, in the order cmdProvision runs them.
// Settings from the flags and templates, the state, the API client.
[[nodiscard]] Status load(Run& r);
// The zone (and the plan, when a server is missing) from the pickers when
// the flags left them out.
[[nodiscard]] Status pickZoneAndPlan(Run& r);
// Checks made before anything is created.
[[nodiscard]] Status preflight(Run& r);
// --with-scanner, --with-labeler: the switches recorded in the state.
[[nodiscard]] Status switchServices(Run& r);
// "Provisioning ... in zone ...", the plan.
[[nodiscard]] Status announce(Run& r);
[[nodiscard]] Status ensureObjectStorage(Run& r);
[[nodiscard]] Status ensureNetwork(Run& r);
// Both servers in server order: created, or their first-boot script and
// configurations brought up to date.
[[nodiscard]] Status ensureServers(Run& r);
[[nodiscard]] Status configureFirewall(Run& r);
[[nodiscard]] Status ensureLoadBalancer(Run& r);
// For the servers created in this run: the build of their binaries, the wait
// for their first boot, the upload.
[[nodiscard]] Status buildBinaries(Run& r);
[[nodiscard]] Status waitForServers(Run& r);
[[nodiscard]] Status uploadBinaries(Run& r);
[[nodiscard]] Status printSummary(Run& r);
// In the JSON mode: the document of what exists (provision_report.cpp).
[[nodiscard]] Status reportDocument(Run& r);

}  // namespace upcloud::provision
