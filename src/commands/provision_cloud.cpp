// The provision steps up to the load balancer: what the run knows before it
// creates anything, then each cloud resource in the order the deployment
// needs them. A resource the state records is reused; a new one is saved the
// moment it exists.
#include <fmt/format.h>

#include <chrono>

#include "cloud/loadbalancer.h"
#include "cloud/network.h"
#include "cloud/objectstorage.h"
#include "cloud/picker.h"
#include "cloud/servers.h"
#include "commands/common.h"
#include "commands/deploy.h"
#include "commands/provision.h"
#include "remote/cloudinit.h"
#include "render/render.h"
#include "settings/settings.h"

namespace upcloud::provision {

namespace {

constexpr auto kProvisionDeadline = std::chrono::seconds(900);

// The first-boot script a new server gets today, with the companions that
// are switched on.
Result<std::string> firstBootScript(Run& r, Host host) {
  return generateServerCloudInit(host, r.Settings, r.Values, companionsOn(host, r.State));
}

// A server the state records: its first-boot script compared with today's,
// then the configuration of each of its services.
Status syncExistingServer(Run& r, Host host) {
  const ServiceSpec& main = mainServiceOn(host);
  const ServerState& server = serverOf(r.State, host);
  r.Out.step("{}: {} (exists)", main.Title, server.UUID);
  UC_TRY_ASSIGN(std::string script, firstBootScript(r, host));
  UC_TRY(syncCloudInit(r.Out, main.Name, server.PublicIP, script));
  UC_TRY(syncServiceConfig(r.Out, main, r.Names, r.Values, server.PublicIP));
  for (const ServiceSpec* companion : companionsOn(host, r.State)) {
    UC_TRY(syncServiceConfig(r.Out, *companion, r.Names, r.Values, server.PublicIP));
  }
  return {};
}

Status createServer(Run& r, Host host) {
  const ServiceSpec& main = mainServiceOn(host);
  r.Out.step("Creating {} server...", main.Name);
  UC_TRY_ASSIGN(std::string script, firstBootScript(r, host));
  auto created = cloud::createServer(r.Deadline, r.api(), r.Out, r.Settings, r.TemplateUUID,
                                     r.State.Network.UUID, main.serviceName(r.Names), script);
  if (!created) return failWrap(created.error(), "create {}: {}", main.Name);
  ServerState& server = serverOf(r.State, host);
  server = *created;
  r.Created.push_back(host);
  UC_TRY(saveOrStop(r.Out, r.State, fmt::format("{} server {}", main.Name, server.UUID)));
  r.Out.detail("  {}: {} (public: {}, private: {})", main.Title, server.UUID, server.PublicIP,
               server.PrivateIP);
  return {};
}

}  // namespace

Status load(Run& r) {
  const ProvisionOptions& o = r.Options;
  UC_TRY_ASSIGN(r.Settings, loadConfig(o.Zone, o.Plan, o.SSHKeyPath, o.S3Secret));
  r.Names = r.Settings.Naming();
  UC_TRY_ASSIGN(cloud::Service api, cloud::newService(o.Token));
  r.Api.emplace(std::move(api));
  r.Deadline = cloud::Context::withTimeout(kProvisionDeadline);

  if (auto loaded = loadState()) {
    r.State = std::move(*loaded);
  } else if (!loaded.error().is(ErrorKind::NotFound)) {
    return fail(loaded.error());
  }
  if (r.Settings.Zone.empty() && !r.State.Zone.empty()) r.Settings.Zone = r.State.Zone;
  r.NeedsServers = r.State.Appview.UUID.empty() || r.State.Hold.UUID.empty();
  return {};
}

Status pickZoneAndPlan(Run& r) {
  if (r.Settings.Zone.empty() || (r.NeedsServers && r.Settings.Plan.empty())) {
    UC_TRY(cloud::resolveMissing(r.Deadline, r.api(), r.Settings));
  }
  if (r.State.Zone.empty()) r.State.Zone = r.Settings.Zone;
  r.State.ClientName = r.Settings.ClientName;
  r.State.RepoBranch = r.Settings.RepoBranch;
  return {};
}

Status preflight(Run&) { return {}; }

Status switchServices(Run& r) {
  // Recorded (and saved) on every run that asks, whether on already or not.
  for (const ServiceSpec* spec :
       requestedCompanions(r.Options.WithScanner, r.Options.WithLabeler)) {
    UC_TRY(switchOn(r, *spec));
  }
  return {};
}

Status announce(Run& r) {
  r.Out.step("Provisioning {} infrastructure in zone {}...", r.Names.DisplayName(),
             r.Settings.Zone);
  if (r.NeedsServers) r.Out.step("Server plan: {}", r.Settings.Plan);
  r.Out.blank();
  return {};
}

Status ensureObjectStorage(Run& r) {
  ObjectStorageState& os = r.State.ObjectStorage;
  r.S3SecretKey = r.Settings.S3SecretKey;
  if (!os.UUID.empty()) {
    r.Out.step("Object storage: {} (exists)", os.UUID);
    if (os.Endpoint.empty() || os.Bucket.empty()) {
      r.Out.detail("  Discovering endpoint, bucket, access key...");
      UC_TRY_ASSIGN(ObjectStorageState found,
                    cloud::lookupObjectStorage(r.Deadline, r.api(), os.UUID));
      os.Endpoint = found.Endpoint;
      os.Region = found.Region;
      if (!found.Bucket.empty()) os.Bucket = found.Bucket;
      if (!found.AccessKeyID.empty()) os.AccessKeyID = found.AccessKeyID;
      UC_TRY(saveOrStop(r.Out, r.State));
    }
  } else {
    r.Out.step("Creating object storage...");
    auto created = cloud::provisionObjectStorage(r.Deadline, r.api(), r.Out, r.Settings.Zone,
                                                 r.Names.S3Name());
    if (!created) return failWrap(created.error(), "object storage: {}");
    os = created->State;
    UC_TRY(saveOrStop(r.Out, r.State, "object storage " + os.UUID));
    r.S3SecretKey = created->SecretKey;
    r.NewS3SecretKey = created->SecretKey;
    r.Out.detail("  S3 Secret Key: {}", r.S3SecretKey);
  }
  r.Out.detail("  Endpoint:   {}", os.Endpoint);
  r.Out.detail("  Region:     {}", os.Region);
  r.Out.detail("  Bucket:     {}", os.Bucket);
  r.Out.detail("  Access Key: {}", os.AccessKeyID);
  r.Out.blank();

  r.Values = makeConfigValues(os, r.S3SecretKey, r.Settings.Zone, r.Settings.BaseDomain, r.Names,
                              r.State.ScannerSecret);
  return {};
}

Status ensureNetwork(Run& r) {
  if (!r.State.Network.UUID.empty()) {
    r.Out.step("Network: {} (exists)", r.State.Network.UUID);
    return {};
  }
  r.Out.step("Creating private network...");
  auto uuid =
      cloud::createPrivateNetwork(r.Deadline, r.api(), r.Names.NetworkName(), r.Settings.Zone);
  if (!uuid) return failWrap(uuid.error(), "create network: {}");
  r.State.Network.UUID = *uuid;
  UC_TRY(saveOrStop(r.Out, r.State, "network " + r.State.Network.UUID));
  r.Out.detail("  Network: {} ({})", r.State.Network.UUID, cloud::kPrivateNetworkCIDR);
  return {};
}

Status ensureServers(Run& r) {
  UC_TRY_ASSIGN(r.TemplateUUID, cloud::findDebianTemplate(r.Deadline, r.api(), r.Out));
  for (Host host : kHosts) {
    if (serverOf(r.State, host).UUID.empty()) {
      UC_TRY(createServer(r, host));
    } else {
      UC_TRY(syncExistingServer(r, host));
    }
  }
  return {};
}

Status configureFirewall(Run& r) {
  // On every run: the rule list is replaced as a whole.
  r.Out.step("Configuring firewall rules...");
  for (Host host : kHosts) {
    if (auto st = cloud::createFirewallRules(r.Deadline, r.api(), serverOf(r.State, host).UUID,
                                             cloud::kPrivateNetworkCIDR);
        !st) {
      return failWrap(st.error(), "firewall {}: {}", hostName(host));
    }
  }
  return {};
}

Status ensureLoadBalancer(Run& r) {
  if (!r.State.LB.UUID.empty()) {
    r.Out.step("Load balancer: {} (exists)", r.State.LB.UUID);
  } else {
    r.Out.step("Creating load balancer (Essentials tier)...");
    auto lb = cloud::createLoadBalancer(r.Deadline, r.api(), r.Settings, r.Names,
                                        r.State.Network.UUID, r.State.Appview.PrivateIP,
                                        r.State.Hold.PrivateIP, r.Values.HoldDomain);
    if (!lb) return failWrap(lb.error(), "create LB: {}");
    r.State.LB.UUID = lb->UUID;
    UC_TRY(saveOrStop(r.Out, r.State, "load balancer " + r.State.LB.UUID));
  }
  // The forwarded-headers rule and the certificates, on every run.
  if (auto st = cloud::ensureLBForwardedHeaders(r.Deadline, r.api(), r.Out, r.State.LB.UUID); !st) {
    return failWrap(st.error(), "LB forwarded headers: {}");
  }
  r.TLSDomains.push_back(r.Settings.BaseDomain);
  r.TLSDomains.insert(r.TLSDomains.end(), r.Settings.RegistryDomains.begin(),
                      r.Settings.RegistryDomains.end());
  r.TLSDomains.push_back(r.Values.HoldDomain);
  if (auto st =
          cloud::ensureLBCertificates(r.Deadline, r.api(), r.Out, r.State.LB.UUID, r.TLSDomains);
      !st) {
    return failWrap(st.error(), "LB certificates: {}");
  }
  if (auto dns = cloud::readLBDNSName(r.Deadline, r.api(), r.State.LB.UUID)) r.LBDNSName = *dns;
  return {};
}

}  // namespace upcloud::provision
