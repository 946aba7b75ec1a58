#include <fmt/format.h>

#include <chrono>

#include "cloud/api.h"
#include "cloud/context.h"
#include "cloud/loadbalancer.h"
#include "cloud/network.h"
#include "cloud/objectstorage.h"
#include "cloud/picker.h"
#include "cloud/servers.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "core/fsutil.h"
#include "core/state.h"
#include "gobuild/build.h"
#include "remote/cloudinit.h"
#include "remote/ssh.h"
#include "remote/sync.h"
#include "render/render.h"
#include "render/templates.h"
#include "settings/settings.h"

namespace upcloud {

namespace {

constexpr auto kProvisionDeadline = std::chrono::seconds(900);
constexpr const char* kPrivateCIDR = "10.0.1.0/24";

// The sync of an existing server: drift check of its first-boot script, then
// the configuration files of its services.
struct ExistingServer {
  const char* name;  // "appview" or "hold"
  const ServerState& ss;
  std::string script;
  std::string_view configTmpl;
  std::string configPath;
  bool withSide;
  const char* sideName;  // "labeler" or "scanner"
  std::string_view sideTmpl;
  std::string sidePath;
};

Status syncExisting(const ExistingServer& s, const ConfigValues& vals) {
  UC_TRY(syncCloudInit(s.name, s.ss.PublicIP, s.script));
  auto rendered = renderConfig(s.configTmpl, vals);
  if (!rendered) return failWrap(rendered.error(), "render {} config: {}", s.name);
  if (auto st = syncConfigKeys(s.name, s.ss.PublicIP, s.configPath, *rendered); !st) {
    return failWrap(st.error(), "{} config sync: {}", s.name);
  }
  if (!s.withSide) return {};
  auto side = renderConfig(s.sideTmpl, vals);
  if (!side) return failWrap(side.error(), "render {} config: {}", s.sideName);
  if (auto st = syncConfigKeys(s.sideName, s.ss.PublicIP, s.sidePath, *side); !st) {
    return failWrap(st.error(), "{} config sync: {}", s.sideName);
  }
  return {};
}

std::string binPath(const std::string& root, const char* name) {
  return joinPath(joinPath(root, "bin"), name);
}

}  // namespace

Status cmdProvision(const std::string& token, const std::string& zone, const std::string& plan,
                    const std::string& sshKeyPath, const std::string& s3Secret, Scanner withScanner,
                    Labeler withLabeler) {
  UC_TRY_ASSIGN(InfraConfig cfg, loadConfig(zone, plan, sshKeyPath, s3Secret));
  const Naming naming = cfg.Naming();
  UC_TRY_ASSIGN(cloud::Service svc, cloud::newService(token));
  const auto ctx = cloud::Context::withTimeout(kProvisionDeadline);

  InfraState state;
  if (auto loaded = loadState()) {
    state = std::move(*loaded);
  } else if (!loaded.error().is(ErrorKind::NotFound)) {
    return fail(loaded.error());
  }

  if (cfg.Zone.empty() && !state.Zone.empty()) cfg.Zone = state.Zone;
  const bool needsServers = state.Appview.UUID.empty() || state.Hold.UUID.empty();
  if (cfg.Zone.empty() || (needsServers && cfg.Plan.empty())) {
    UC_TRY(cloud::resolveInteractive(ctx, svc, cfg));
  }
  if (state.Zone.empty()) state.Zone = cfg.Zone;
  state.ClientName = cfg.ClientName;
  state.RepoBranch = cfg.RepoBranch;

  if (withScanner == Scanner::On) {
    state.ScannerEnabled = true;
    UC_TRY(ensureScannerSecret(state));
    UC_TRY(saveOrStop(state));
  }
  if (withLabeler == Labeler::On) {
    state.LabelerEnabled = true;
    UC_TRY(saveOrStop(state));
  }

  fmt::print("Provisioning {} infrastructure in zone {}...\n", naming.DisplayName(), cfg.Zone);
  if (needsServers) fmt::print("Server plan: {}\n", cfg.Plan);
  fmt::print("\n");

  // Object storage.
  std::string s3SecretKey = cfg.S3SecretKey;
  if (!state.ObjectStorage.UUID.empty()) {
    fmt::print("Object storage: {} (exists)\n", state.ObjectStorage.UUID);
    if (state.ObjectStorage.Endpoint.empty() || state.ObjectStorage.Bucket.empty()) {
      fmt::print("  Discovering endpoint, bucket, access key...\n");
      std::fflush(stdout);
      UC_TRY_ASSIGN(ObjectStorageState found,
                    cloud::lookupObjectStorage(ctx, svc, state.ObjectStorage.UUID));
      state.ObjectStorage.Endpoint = found.Endpoint;
      state.ObjectStorage.Region = found.Region;
      if (!found.Bucket.empty()) state.ObjectStorage.Bucket = found.Bucket;
      if (!found.AccessKeyID.empty()) state.ObjectStorage.AccessKeyID = found.AccessKeyID;
      UC_TRY(saveOrStop(state));
    }
  } else {
    fmt::print("Creating object storage...\n");
    std::fflush(stdout);
    auto created = cloud::provisionObjectStorage(ctx, svc, cfg.Zone, naming.S3Name());
    if (!created) return failWrap(created.error(), "object storage: {}");
    state.ObjectStorage = created->State;
    UC_TRY(saveOrStop(state, "object storage " + state.ObjectStorage.UUID));
    s3SecretKey = created->SecretKey;
    fmt::print("  S3 Secret Key: {}\n", s3SecretKey);
  }
  fmt::print("  Endpoint:   {}\n", state.ObjectStorage.Endpoint);
  fmt::print("  Region:     {}\n", state.ObjectStorage.Region);
  fmt::print("  Bucket:     {}\n", state.ObjectStorage.Bucket);
  fmt::print("  Access Key: {}\n\n", state.ObjectStorage.AccessKeyID);

  // Configuration values, fixed for the rest of the run.
  const std::string holdDomain = holdDomainFor(cfg.Zone, cfg.BaseDomain);
  ConfigValues vals;
  vals.S3Endpoint = state.ObjectStorage.Endpoint;
  vals.S3Region = state.ObjectStorage.Region;
  vals.S3Bucket = state.ObjectStorage.Bucket;
  vals.S3AccessKey = state.ObjectStorage.AccessKeyID;
  vals.S3SecretKey = s3SecretKey;
  vals.Zone = cfg.Zone;
  vals.HoldDomain = holdDomain;
  vals.HoldDid = "did:web:" + holdDomain;
  vals.BasePath = naming.BasePath();
  vals.ScannerSecret = state.ScannerSecret;

  // Private network.
  if (!state.Network.UUID.empty()) {
    fmt::print("Network: {} (exists)\n", state.Network.UUID);
  } else {
    fmt::print("Creating private network...\n");
    std::fflush(stdout);
    auto uuid = cloud::createPrivateNetwork(ctx, svc, naming.NetworkName(), cfg.Zone);
    if (!uuid) return failWrap(uuid.error(), "create network: {}");
    state.Network.UUID = *uuid;
    UC_TRY(saveOrStop(state, "network " + state.Network.UUID));
    fmt::print("  Network: {} ({})\n", state.Network.UUID, kPrivateCIDR);
  }

  std::fflush(stdout);
  UC_TRY_ASSIGN(std::string templateUUID, cloud::findDebianTemplate(ctx, svc));

  // Appview server.
  const bool appviewCreated = state.Appview.UUID.empty();
  if (!appviewCreated) {
    fmt::print("Appview: {} (exists)\n", state.Appview.UUID);
    UC_TRY_ASSIGN(std::string script, generateServerCloudInit(Host::Appview, cfg, vals,
                                                              companionsOn(Host::Appview, state)));
    UC_TRY(syncExisting(
        {"appview", state.Appview, script, appviewConfigTmpl, naming.AppviewConfigPath(),
         state.LabelerEnabled, "labeler", labelerConfigTmpl, naming.LabelerConfigPath()},
        vals));
  } else {
    fmt::print("Creating appview server...\n");
    UC_TRY_ASSIGN(std::string script, generateServerCloudInit(Host::Appview, cfg, vals,
                                                              companionsOn(Host::Appview, state)));
    std::fflush(stdout);
    auto ss = cloud::createServer(ctx, svc, cfg, templateUUID, state.Network.UUID, naming.Appview(),
                                  script);
    if (!ss) return failWrap(ss.error(), "create appview: {}");
    state.Appview = *ss;
    UC_TRY(saveOrStop(state, "appview server " + state.Appview.UUID));
    fmt::print("  Appview: {} (public: {}, private: {})\n", state.Appview.UUID,
               state.Appview.PublicIP, state.Appview.PrivateIP);
  }

  // Hold server.
  const bool holdCreated = state.Hold.UUID.empty();
  if (!holdCreated) {
    fmt::print("Hold: {} (exists)\n", state.Hold.UUID);
    UC_TRY_ASSIGN(std::string script,
                  generateServerCloudInit(Host::Hold, cfg, vals, companionsOn(Host::Hold, state)));
    UC_TRY(syncExisting(
        {"hold", state.Hold, script, holdConfigTmpl, naming.HoldConfigPath(), state.ScannerEnabled,
         "scanner", scannerConfigTmpl, naming.ScannerConfigPath()},
        vals));
  } else {
    fmt::print("Creating hold server...\n");
    UC_TRY_ASSIGN(std::string script,
                  generateServerCloudInit(Host::Hold, cfg, vals, companionsOn(Host::Hold, state)));
    std::fflush(stdout);
    auto ss =
        cloud::createServer(ctx, svc, cfg, templateUUID, state.Network.UUID, naming.Hold(), script);
    if (!ss) return failWrap(ss.error(), "create hold: {}");
    state.Hold = *ss;
    UC_TRY(saveOrStop(state, "hold server " + state.Hold.UUID));
    fmt::print("  Hold: {} (public: {}, private: {})\n", state.Hold.UUID, state.Hold.PublicIP,
               state.Hold.PrivateIP);
  }

  // Firewall, on every run.
  fmt::print("Configuring firewall rules...\n");
  std::fflush(stdout);
  if (auto st = cloud::createFirewallRules(ctx, svc, state.Appview.UUID, kPrivateCIDR); !st) {
    return failWrap(st.error(), "firewall {}: {}", "appview");
  }
  if (auto st = cloud::createFirewallRules(ctx, svc, state.Hold.UUID, kPrivateCIDR); !st) {
    return failWrap(st.error(), "firewall {}: {}", "hold");
  }

  // Load balancer.
  if (!state.LB.UUID.empty()) {
    fmt::print("Load balancer: {} (exists)\n", state.LB.UUID);
  } else {
    fmt::print("Creating load balancer (Essentials tier)...\n");
    std::fflush(stdout);
    auto lb = cloud::createLoadBalancer(ctx, svc, cfg, naming, state.Network.UUID,
                                        state.Appview.PrivateIP, state.Hold.PrivateIP, holdDomain);
    if (!lb) return failWrap(lb.error(), "create LB: {}");
    state.LB.UUID = lb->UUID;
    UC_TRY(saveOrStop(state, "load balancer " + state.LB.UUID));
  }
  std::fflush(stdout);
  if (auto st = cloud::ensureLBForwardedHeaders(ctx, svc, state.LB.UUID); !st) {
    return failWrap(st.error(), "LB forwarded headers: {}");
  }
  std::vector<std::string> tlsDomains;
  tlsDomains.push_back(cfg.BaseDomain);
  tlsDomains.insert(tlsDomains.end(), cfg.RegistryDomains.begin(), cfg.RegistryDomains.end());
  tlsDomains.push_back(holdDomain);
  std::fflush(stdout);
  if (auto st = cloud::ensureLBCertificates(ctx, svc, state.LB.UUID, tlsDomains); !st) {
    return failWrap(st.error(), "LB certificates: {}");
  }
  std::string lbDNS;
  if (auto dns = cloud::readLBDNSName(ctx, svc, state.LB.UUID)) lbDNS = *dns;

  // Build, wait and deploy for the servers created in this run.
  if (appviewCreated || holdCreated) {
    const std::string root = projectRoot();
    std::fflush(stdout);
    if (auto st = runGenerate(root); !st) return failWrap(st.error(), "go generate: {}");
    fmt::print("\nBuilding locally (GOOS=linux GOARCH=amd64)...\n");
    std::fflush(stdout);
    auto build = [&](const std::string& dir, const char* out, const char* pkg,
                     const char* what) -> Status {
      if (auto st = buildLocal(dir, binPath(root, out), pkg); !st) {
        return failWrap(st.error(), "build {}: {}", what);
      }
      return {};
    };
    if (appviewCreated) {
      UC_TRY(build(root, "tarn-appview", "./cmd/appview", "appview"));
      if (state.LabelerEnabled) UC_TRY(build(root, "tarn-labeler", "./cmd/labeler", "labeler"));
    }
    if (holdCreated) {
      UC_TRY(build(root, "tarn-hold", "./cmd/hold", "hold"));
      if (state.ScannerEnabled) {
        UC_TRY(build(joinPath(root, "scanner"), "tarn-scanner", "./cmd/scanner", "scanner"));
      }
    }

    fmt::print("\nWaiting for cloud-init to complete on new servers...\n");
    std::fflush(stdout);
    if (appviewCreated) UC_TRY(waitForSetup(state.Appview.PublicIP, "appview"));
    if (holdCreated) UC_TRY(waitForSetup(state.Hold.PublicIP, "hold"));

    fmt::print("\nDeploying binaries...\n");
    std::fflush(stdout);
    const std::string bin = naming.InstallDir() + "/bin/";
    auto upload = [&](const char* local, const std::string& ip, const std::string& remote,
                      const char* what) -> Status {
      if (auto st = scpFile(binPath(root, local), ip, bin + remote); !st) {
        return failWrap(st.error(), "upload {}: {}", what);
      }
      return {};
    };
    if (appviewCreated) {
      UC_TRY(upload("tarn-appview", state.Appview.PublicIP, naming.Appview(), "appview"));
      if (state.LabelerEnabled) {
        UC_TRY(upload("tarn-labeler", state.Appview.PublicIP, naming.Labeler(), "labeler"));
      }
    }
    if (holdCreated) {
      UC_TRY(upload("tarn-hold", state.Hold.PublicIP, naming.Hold(), "hold"));
      if (state.ScannerEnabled) {
        UC_TRY(upload("tarn-scanner", state.Hold.PublicIP, naming.Scanner(), "scanner"));
      }
    }
  }

  // Summary.
  fmt::print("\n=== Provisioning Complete ===\n\nDNS records needed:\n");
  if (!lbDNS.empty()) {
    for (const auto& d : tlsDomains) fmt::print("  CNAME  {:<24} → {}\n", d, lbDNS);
  } else {
    fmt::print("  (LB DNS name not yet available — check 'status' in a few minutes)\n");
  }
  fmt::print("\nSSH access:\n");
  fmt::print("  ssh root@{}   # appview\n", state.Appview.PublicIP);
  fmt::print("  ssh root@{}   # hold\n", state.Hold.PublicIP);
  fmt::print("\nNext steps:\n");
  std::fputs(appviewCreated || holdCreated ? "  1. Edit configs if needed, then start services:\n"
                                           : "  1. Start services:\n",
             stdout);
  std::string services = naming.Appview() + " / " + naming.Hold();
  if (state.ScannerEnabled) services += " / " + naming.Scanner();
  if (state.LabelerEnabled) services += " / " + naming.Labeler();
  fmt::print("     systemctl start {}\n", services);
  fmt::print("  2. Configure DNS records above\n");
  std::fflush(stdout);
  return {};
}

}  // namespace upcloud
