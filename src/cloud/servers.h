// The deployment's two Debian servers: the template they are cloned from,
// their creation (disk, public and private interface, first-boot script,
// SSH key) with the wait until they run, and their firewall rule list.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/context.h"
#include "cloud/labels.h"
#include "core/error.h"
#include "core/naming.h"
#include "core/state.h"
#include "ui/reporter.h"

namespace upcloud::cloud {

// The disk size when the plan list cannot be read or lacks the plan.
inline constexpr int64_t kFallbackDiskSizeGB = 25;

// Picks the template storage to clone from GET /storage/template: among the
// titles containing "debian" (any case), the last one in API order that
// names 13 or "trixie"; failing that, the last one naming 12 or "bookworm",
// after showing "  Debian 13 not available, using Debian 12". Errors:
// "list templates: <cause>", "no Debian template found — check UpCloud
// template list".
[[nodiscard]] Result<std::string> findDebianTemplate(const Context& ctx, Service& svc,
                                                     ui::Reporter& out);

// The storage tier for a plan by its name, for a plan whose tier the plan
// list does not give: "standard" when the upper-cased name begins with
// "DEV-", "maxiops" otherwise.
std::string storageTierFor(const std::string& plan);

// The addresses of a server as its details list them: the last IPv4 address
// of a "public" interface and the last IPv4 address of a "private" one
// (empty when there is none); other interface types and IPv6 addresses are
// ignored. UUID from the details.
ServerState serverStateFrom(const ServerDetails& details);

// Sends the creation of the server `title` (also its hostname) in cfg.Zone
// with cfg.Plan, cloned from templateUUID onto a disk of the plan's storage
// size and storage tier (storageTierFor when the list gives none), with a
// public interface and one on networkUUID, the first-boot script
// userData and cfg.SSHPublicKey for root, and returns the new server's UUID
// and addresses from the reply, at once: the caller records it before
// anything else happens. When the plan list cannot be read (after the
// client's retries) the disk gets kFallbackDiskSizeGB and the warning
// "  Warning: could not read the plan list (<cause>); the disk gets 25 GB";
// a plan the list lacks gets it silently. The server carries the owner's
// labels. Errors: the creation's error unchanged, "create server: reply has
// no uuid".
[[nodiscard]] Result<ServerState> requestServer(
    const Context& ctx, Service& svc, ui::Reporter& out, const InfraConfig& cfg,
    const std::string& templateUUID, const std::string& networkUUID, const std::string& title,
    const std::string& userData, const Owner& owner = {});

// Shows the wait "  Waiting for server <uuid> to start..." while it polls
// every pollInterval until the server is "started", and returns its
// addresses from that last poll. Errors: "wait for server: <cause>".
[[nodiscard]] Result<ServerState> waitForServerStarted(
    const Context& ctx, Service& svc, ui::Reporter& out, const std::string& uuid,
    std::chrono::milliseconds pollInterval = kServerPollInterval);

// A server made by an earlier request (recorded, or found by name): read at
// once, and awaited as by waitForServerStarted while it is still coming up
// (neither "started" nor "stopped").
// Errors: "read server <uuid>: <cause>", "wait for server: <cause>".
[[nodiscard]] Result<ServerState> resumeServer(
    const Context& ctx, Service& svc, ui::Reporter& out, const std::string& uuid,
    std::chrono::milliseconds pollInterval = kServerPollInterval);

// requestServer, then waitForServerStarted. A server whose wait fails is not
// returned (it stays in the account).
[[nodiscard]] Result<ServerState> createServer(
    const Context& ctx, Service& svc, ui::Reporter& out, const InfraConfig& cfg,
    const std::string& templateUUID, const std::string& networkUUID, const std::string& title,
    const std::string& userData, std::chrono::milliseconds pollInterval = kServerPollInterval);

// The client port range of Linux (net.ipv4.ip_local_port_range's default):
// where the replies to the server's own connections arrive.
inline constexpr int64_t kClientPortFirst = 32768;
inline constexpr int64_t kClientPortLast = 60999;

// The inbound rules of both servers, in order. UpCloud's firewall is
// stateless and filters only the public and utility interfaces (the private
// network is not filtered, so the load balancer and the other server reach
// the services there): SSH, then the replies to the server's own DNS (UDP
// and TCP from port 53), HTTP and HTTPS (TCP from 80 and 443; apt, the
// object storage) and NTP (UDP from 123) lookups, each only towards
// kClientPortFirst-kClientPortLast, and a final drop.
std::vector<FirewallRule> firewallRules();

// Whether two rule lists hold the same rules in the same order (positions
// aside: the API renumbers them).
bool sameFirewallRules(const std::vector<FirewallRule>& a, const std::vector<FirewallRule>& b);

// What createFirewallRules found on the server before it replaced the list.
enum class FirewallChange {
  Set,        // no rules (a new server), or a list that could not be read
  Unchanged,  // firewallRules() already
  Replaced,   // another rule set, now replaced
};

// Replaces the whole firewall rule list of serverUUID with firewallRules(),
// after reading the list it has to tell what changed. The replacement's
// error unchanged.
[[nodiscard]] Result<FirewallChange> createFirewallRules(const Context& ctx, Service& svc,
                                                         const std::string& serverUUID);

}  // namespace upcloud::cloud
