#include "cloud/servers.h"
#include "core/strings.h"

#include <fmt/format.h>

namespace upcloud::cloud {

namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An interface with one IPv4 address the API assigns.
CreateServerInterface interfaceOf(int64_t index, const char* type, const std::string& network) {
  CreateServerInterface in;
  in.Index = index;
  in.Type = type;
  in.Network = network;
  in.IPAddresses = {CreateServerIPAddress{"IPv4", ""}};
  return in;
}

// An inbound rule at position with action ("accept", "drop").
FirewallRule inbound(int64_t position, const char* action, const char* comment) {
  FirewallRule r;
  r.Position = position;
  r.Direction = "in";
  r.Action = action;
  r.Comment = comment;
  return r;
}

}  // namespace

Result<std::string> findDebianTemplate(const Context& ctx, Service& svc, ui::Reporter& out) {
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
    out.detail("  Debian 13 not available, using Debian 12");
    return debian12;
  }
  return fail("no Debian template found — check UpCloud template list");
}

std::string storageTierFor(const std::string& plan) {
  return toUpper(plan).rfind("DEV-", 0) == 0 ? "standard" : "maxiops";
}

ServerState serverStateFrom(const ServerDetails& details) {
  ServerState st;
  if (isResourceID(details.UUID)) st.UUID = details.UUID;
  for (const auto& iface : details.Interfaces) {
    for (const auto& ip : iface.IPAddresses) {
      // What is saved must be an address: it reaches ssh and the scripts.
      if (ip.Family != "IPv4" || !isIPLiteral(ip.Address)) continue;
      if (iface.Type == "public") {
        st.PublicIP = ip.Address;
      } else if (iface.Type == "private") {
        st.PrivateIP = ip.Address;
      }
    }
  }
  return st;
}

Result<ServerState> requestServer(const Context& ctx, Service& svc, ui::Reporter& out,
                                  const InfraConfig& cfg, const std::string& templateUUID,
                                  const std::string& networkUUID, const std::string& title,
                                  const std::string& userData) {
  // A plan list that cannot be read (after the client's retries) only costs
  // the exact disk size; the operator is told which size the disk gets.
  int64_t diskSize = kFallbackDiskSizeGB;
  if (auto plans = svc.getPlans(ctx)) {
    for (const auto& p : *plans) {
      if (p.Name == cfg.Plan) {
        diskSize = p.StorageSize;
        break;
      }
    }
  } else {
    out.warning("  Warning: could not read the plan list ({}); the disk gets {} GB",
                plans.error().message(), kFallbackDiskSizeGB);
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
  req.StorageDevices = {disk};
  req.Interfaces = {interfaceOf(1, "public", ""), interfaceOf(2, "private", networkUUID)};
  req.HasLoginUser = true;
  req.LoginUser.CreatePassword = "no";
  req.LoginUser.SSHKeys = {cfg.SSHPublicKey};

  UC_TRY_ASSIGN(ServerDetails created, svc.createServer(ctx, req));
  // Without its UUID the server cannot be recorded or awaited: stop at once
  // (the next run finds it by its name).
  if (created.UUID.empty()) return fail("create server: reply has no uuid", ErrorKind::Invalid);
  return serverStateFrom(created);
}

Result<ServerState> waitForServerStarted(const Context& ctx, Service& svc, ui::Reporter& out,
                                         const std::string& uuid,
                                         std::chrono::milliseconds pollInterval) {
  auto wait = out.wait("  Waiting for server {} to start...", uuid);
  auto started = svc.waitForServerState(ctx, uuid, "started", pollInterval);
  if (!started) return failWrap(started.error(), "wait for server: {}");
  return serverStateFrom(*started);
}

Result<ServerState> resumeServer(const Context& ctx, Service& svc, ui::Reporter& out,
                                 const std::string& uuid, std::chrono::milliseconds pollInterval) {
  auto details = svc.getServerDetails(ctx, uuid);
  if (!details) return failWrap(details.error(), "read server {}: {}", uuid);
  // A stopped server is the operator's doing: it is not waited for.
  if (details->State == "started" || details->State == "stopped") return serverStateFrom(*details);
  return waitForServerStarted(ctx, svc, out, uuid, pollInterval);
}

Result<ServerState> createServer(const Context& ctx, Service& svc, ui::Reporter& out,
                                 const InfraConfig& cfg, const std::string& templateUUID,
                                 const std::string& networkUUID, const std::string& title,
                                 const std::string& userData,
                                 std::chrono::milliseconds pollInterval) {
  UC_TRY_ASSIGN(ServerState created,
                requestServer(ctx, svc, out, cfg, templateUUID, networkUUID, title, userData));
  return waitForServerStarted(ctx, svc, out, created.UUID, pollInterval);
}

std::vector<FirewallRule> firewallRulesFor(const std::string& privateCIDR) {
  std::string base = privateCIDR;
  if (endsWith(base, "/24")) base.resize(base.size() - 3);
  if (endsWith(base, ".0")) base.resize(base.size() - 2);

  FirewallRule ssh = inbound(1, "accept", "Allow SSH");
  ssh.Family = "IPv4";
  ssh.Protocol = "tcp";
  ssh.DestinationPortStart = ssh.DestinationPortEnd = 22;
  FirewallRule privateNet = inbound(2, "accept", "Allow private network");
  privateNet.Family = "IPv4";
  privateNet.SourceAddressStart = base + ".0";
  privateNet.SourceAddressEnd = base + ".255";
  FirewallRule ntp = inbound(3, "accept", "Allow NTP replies");
  ntp.Family = "IPv4";
  ntp.Protocol = "udp";
  ntp.SourcePortStart = ntp.SourcePortEnd = 123;
  return {ssh, privateNet, ntp, inbound(4, "drop", "Drop all other inbound")};
}

Status createFirewallRules(const Context& ctx, Service& svc, const std::string& serverUUID,
                           const std::string& privateCIDR) {
  return svc.replaceFirewallRules(ctx, serverUUID, firewallRulesFor(privateCIDR));
}

}  // namespace upcloud::cloud
