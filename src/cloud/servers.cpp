#include "cloud/servers.h"
#include "core/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace upcloud::cloud {

namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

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

// Reads the whole list before deciding, so Debian 13 wins wherever it stands; among several titles
// for one release the last one listed is taken. Titles are compared in lower case: "Debian
// GNU/Linux 12 (Bookworm)" fills debian12, while a title for release 11 fills neither. Falling
// back to 12 is reported to the operator.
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
  // The plan name is upper-cased first, so "dev-1xCPU-1GB" also gets "standard"; "1xCPU-2GB" gets
  // "maxiops".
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
                                  const std::string& userData, const Owner& owner) {
  // A plan list that cannot be read (after the client's retries) only costs
  // the exact disk size; the operator is told which size the disk gets.
  int64_t diskSize = kFallbackDiskSizeGB;
  std::string tier = storageTierFor(cfg.Plan);
  if (auto plans = svc.getPlans(ctx)) {
    for (const auto& p : *plans) {
      if (p.Name == cfg.Plan) {
        diskSize = p.StorageSize;
        // The plan's own tier where the list gives one; the name rule
        // otherwise.
        if (!p.StorageTier.empty()) tier = p.StorageTier;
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
  disk.Tier = tier;
  req.StorageDevices = {disk};
  req.Interfaces = {interfaceOf(1, "public", ""), interfaceOf(2, "private", networkUUID)};
  req.HasLoginUser = true;
  req.LoginUser.CreatePassword = "no";
  req.LoginUser.SSHKeys = {cfg.SSHPublicKey};
  if (!owner.DeploymentID.empty()) req.Labels = deploymentLabels(owner);

  UC_TRY_ASSIGN(ServerDetails created, svc.createServer(ctx, req));
  // Without its UUID the server cannot be recorded or awaited: stop at once
  // (the next run finds it by its name).
  if (created.UUID.empty()) return fail("create server: reply has no uuid", ErrorKind::Invalid);
  return serverStateFrom(created);
}

Result<ServerState> waitForServerStarted(const Context& ctx, Service& svc, ui::Reporter& out,
                                         const std::string& uuid,
                                         std::chrono::milliseconds pollInterval) {
  // Held in a named variable so that it lasts through the blocking call below and ends when the
  // function returns.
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
  // Only the UUID is used from this first state; the result comes from the wait. If the wait
  // fails, the server exists but its UUID is not returned, so a caller that must record it first
  // calls the two parts itself.
  UC_TRY_ASSIGN(ServerState created,
                requestServer(ctx, svc, out, cfg, templateUUID, networkUUID, title, userData));
  return waitForServerStarted(ctx, svc, out, created.UUID, pollInterval);
}

std::vector<FirewallRule> firewallRules() {
  std::vector<FirewallRule> rules;
  auto add = [&rules](FirewallRule r) {
    r.Position = static_cast<int64_t>(rules.size()) + 1;
    rules.push_back(std::move(r));
  };
  FirewallRule ssh = inbound(0, "accept", "Allow SSH");
  ssh.Family = "IPv4";
  ssh.Protocol = "tcp";
  ssh.DestinationPortStart = ssh.DestinationPortEnd = 22;
  add(ssh);
  // The firewall keeps no connection state: the replies to the server's own
  // requests come in as packets of their own, from the service's port to
  // the client port the kernel chose.
  struct Reply {
    const char* Protocol;
    int64_t Port;
    const char* Comment;
  };
  static constexpr Reply kReplies[] = {
      {"udp", 53, "Allow DNS replies (UDP)"}, {"tcp", 53, "Allow DNS replies (TCP)"},
      {"tcp", 80, "Allow HTTP replies"},      {"tcp", 443, "Allow HTTPS replies"},
      {"udp", 123, "Allow NTP replies"},
  };
  for (const Reply& reply : kReplies) {
    FirewallRule r = inbound(0, "accept", reply.Comment);
    r.Family = "IPv4";
    r.Protocol = reply.Protocol;
    r.SourcePortStart = r.SourcePortEnd = reply.Port;
    r.DestinationPortStart = kClientPortFirst;
    r.DestinationPortEnd = kClientPortLast;
    add(r);
  }
  add(inbound(0, "drop", "Drop all other inbound"));
  return rules;
}

bool sameFirewallRules(const std::vector<FirewallRule>& a, const std::vector<FirewallRule>& b) {
  auto fields = [](const FirewallRule& r) {
    return std::tie(r.Direction, r.Action, r.Family, r.Protocol, r.SourceAddressStart,
                    r.SourceAddressEnd, r.SourcePortStart, r.SourcePortEnd,
                    r.DestinationAddressStart, r.DestinationAddressEnd, r.DestinationPortStart,
                    r.DestinationPortEnd, r.ICMPType, r.Comment);
  };
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [&](const FirewallRule& x, const FirewallRule& y) { return fields(x) == fields(y); });
}

Result<FirewallChange> createFirewallRules(const Context& ctx, Service& svc,
                                           const std::string& serverUUID) {
  const std::vector<FirewallRule> wanted = firewallRules();
  // What the server has decides only what is said about it: a list that
  // cannot be read is replaced all the same.
  FirewallChange change = FirewallChange::Set;
  if (auto now = svc.getFirewallRules(ctx, serverUUID); now && !now->empty()) {
    change = sameFirewallRules(*now, wanted) ? FirewallChange::Unchanged : FirewallChange::Replaced;
  }
  UC_TRY(svc.replaceFirewallRules(ctx, serverUUID, wanted));
  return change;
}

}  // namespace upcloud::cloud
