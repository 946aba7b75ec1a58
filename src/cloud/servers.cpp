#include "cloud/servers.h"
#include "core/strings.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>

namespace upcloud::cloud {

namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Result<std::string> findDebianTemplate(const Context& ctx, Service& svc) {
  auto templates = svc.getTemplates(ctx);
  if (!templates) return failWrap(templates.error(), "list templates: {}");
  std::string debian13;
  std::string debian12;
  for (const auto& t : *templates) {
    const std::string title = toLower(t.Title);
    if (!contains(title, "debian")) continue;
    if (contains(title, "13") || contains(title, "trixie")) {
      debian13 = t.UUID;
    } else if (contains(title, "12") || contains(title, "bookworm")) {
      debian12 = t.UUID;
    }
  }
  if (!debian13.empty()) return debian13;
  if (!debian12.empty()) {
    std::fputs("  Debian 13 not available, using Debian 12\n", stdout);
    return debian12;
  }
  return fail("no Debian template found — check UpCloud template list");
}

std::string storageTierFor(const std::string& plan) {
  return toUpper(plan).rfind("DEV-", 0) == 0 ? "standard" : "maxiops";
}

ServerState serverStateFrom(const ServerDetails& details) {
  ServerState st;
  st.UUID = details.UUID;
  for (const auto& iface : details.Interfaces) {
    for (const auto& ip : iface.IPAddresses) {
      if (ip.Family != "IPv4") continue;
      if (iface.Type == "public") {
        st.PublicIP = ip.Address;
      } else if (iface.Type == "private") {
        st.PrivateIP = ip.Address;
      }
    }
  }
  return st;
}

Result<ServerState> createServer(const Context& ctx, Service& svc, const InfraConfig& cfg,
                                 const std::string& templateUUID, const std::string& networkUUID,
                                 const std::string& title, const std::string& userData,
                                 std::chrono::milliseconds pollInterval) {
  // A failed plan lookup only costs the exact disk size.
  int64_t diskSize = kFallbackDiskSizeGB;
  if (auto plans = svc.getPlans(ctx)) {
    for (const auto& p : *plans) {
      if (p.Name == cfg.Plan) {
        diskSize = p.StorageSize;
        break;
      }
    }
  }

  CreateServerRequest req;
  req.Zone = cfg.Zone;
  req.Title = title;
  req.Hostname = title;
  req.Plan = cfg.Plan;
  req.Metadata = "yes";
  req.UserData = userData;
  req.Firewall = "on";
  req.PasswordDelivery = "none";
  CreateServerStorageDevice disk;
  disk.Action = "clone";
  disk.Storage = templateUUID;
  disk.Title = title + "-disk";
  disk.Size = diskSize;
  disk.Tier = storageTierFor(cfg.Plan);
  req.StorageDevices.push_back(disk);
  CreateServerInterface publicIface;
  publicIface.Index = 1;
  publicIface.Type = "public";
  publicIface.IPAddresses.push_back(CreateServerIPAddress{"IPv4", ""});
  CreateServerInterface privateIface;
  privateIface.Index = 2;
  privateIface.Type = "private";
  privateIface.Network = networkUUID;
  privateIface.IPAddresses.push_back(CreateServerIPAddress{"IPv4", ""});
  req.Interfaces = {publicIface, privateIface};
  req.HasLoginUser = true;
  req.LoginUser.CreatePassword = "no";
  req.LoginUser.SSHKeys = {cfg.SSHPublicKey};

  UC_TRY_ASSIGN(ServerDetails created, svc.createServer(ctx, req));
  fmt::print(stdout, "  Waiting for server {} to start...\n", created.UUID);
  std::fflush(stdout);
  auto started = svc.waitForServerState(ctx, created.UUID, "started", pollInterval);
  if (!started) return failWrap(started.error(), "wait for server: {}");
  return serverStateFrom(*started);
}

std::vector<FirewallRule> firewallRulesFor(const std::string& privateCIDR) {
  std::string base = privateCIDR;
  if (endsWith(base, "/24")) base.resize(base.size() - 3);
  if (endsWith(base, ".0")) base.resize(base.size() - 2);

  FirewallRule ssh;
  ssh.Position = 1;
  ssh.Direction = "in";
  ssh.Action = "accept";
  ssh.Family = "IPv4";
  ssh.Protocol = "tcp";
  ssh.DestinationPortStart = 22;
  ssh.DestinationPortEnd = 22;
  ssh.Comment = "Allow SSH";

  FirewallRule privateNet;
  privateNet.Position = 2;
  privateNet.Direction = "in";
  privateNet.Action = "accept";
  privateNet.Family = "IPv4";
  privateNet.SourceAddressStart = base + ".0";
  privateNet.SourceAddressEnd = base + ".255";
  privateNet.Comment = "Allow private network";

  FirewallRule ntp;
  ntp.Position = 3;
  ntp.Direction = "in";
  ntp.Action = "accept";
  ntp.Family = "IPv4";
  ntp.Protocol = "udp";
  ntp.SourcePortStart = 123;
  ntp.SourcePortEnd = 123;
  ntp.Comment = "Allow NTP replies";

  FirewallRule drop;
  drop.Position = 4;
  drop.Direction = "in";
  drop.Action = "drop";
  drop.Comment = "Drop all other inbound";

  return {ssh, privateNet, ntp, drop};
}

Status createFirewallRules(const Context& ctx, Service& svc, const std::string& serverUUID,
                           const std::string& privateCIDR) {
  return svc.replaceFirewallRules(ctx, serverUUID, firewallRulesFor(privateCIDR));
}

}  // namespace upcloud::cloud
