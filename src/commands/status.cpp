#include <fmt/format.h>

#include <chrono>

#include "cloud/api.h"
#include "cloud/context.h"
#include "commands/commands.h"
#include "core/state.h"
#include "core/strings.h"
#include "remote/ssh.h"

namespace upcloud {

namespace {

constexpr auto kStatusDeadline = std::chrono::seconds(30);
constexpr const char* kIndent = "          ";

// Prints the Service and Health lines that a probe's output holds, in order.
void printProbe(const std::string& output) {
  for (const auto& line : splitLines(stripSSHNotices(output))) {
    std::string piece = trimSpace(line);
    if (piece == "active" || piece == "inactive") {
      fmt::print("{}Service: {}\n", kIndent, piece);
    } else if (piece.rfind("health:", 0) == 0) {
      fmt::print("{}Health:  {}\n", kIndent, piece.substr(7));
    }
  }
}

void probe(const std::string& ip, const std::string& script) {
  std::fflush(stdout);
  SSHResult r = runSSH(ip, script, Stream::Off);
  if (!r.ok()) {
    fmt::print("{}Service: unreachable\n", kIndent);
    return;
  }
  printProbe(r.output);
}

}  // namespace

Status cmdStatus(const std::string& token) {
  UC_TRY_ASSIGN(InfraState state, loadState());
  UC_TRY_ASSIGN(cloud::Service svc, cloud::newService(token));
  const auto ctx = cloud::Context::withTimeout(kStatusDeadline);
  const Naming naming = state.Naming();

  fmt::print("Zone: {}\n\n", state.Zone);
  struct Row {
    const char* name;
    const ServerState& ss;
    std::string serviceName;
    const char* healthURL;
  };
  const Row rows[] = {
      {"Appview", state.Appview, naming.Appview(), "http://localhost:5000/health"},
      {"Hold", state.Hold, naming.Hold(), "http://localhost:8080/xrpc/_health"},
  };
  for (const Row& row : rows) {
    fmt::print("{:<8}  UUID: {}\n", row.name, row.ss.UUID);
    fmt::print("{}Public:  {}\n", kIndent, row.ss.PublicIP);
    fmt::print("{}Private: {}\n", kIndent, row.ss.PrivateIP);
    if (!row.ss.UUID.empty()) {
      auto details = svc.getServerDetails(ctx, row.ss.UUID);
      if (details) {
        fmt::print("{}State:   {}\n", kIndent, details->State);
      } else {
        fmt::print("{}State:   error ({})\n", kIndent, details.error().message());
      }
    }
    if (!row.ss.PublicIP.empty()) {
      probe(row.ss.PublicIP,
            fmt::format("systemctl is-active {} 2>/dev/null || echo 'inactive'; curl -sf {} > "
                        "/dev/null 2>&1 && echo 'health:ok' || echo 'health:fail'",
                        row.serviceName, row.healthURL));
    }
    fmt::print("\n");
  }

  if (state.ScannerEnabled) {
    fmt::print("Scanner  (on hold server)\n");
    if (!state.Hold.PublicIP.empty()) {
      probe(state.Hold.PublicIP,
            fmt::format("systemctl is-active {} 2>/dev/null || echo 'inactive'; curl -sf "
                        "http://localhost:9090/healthz > /dev/null 2>&1 && echo 'health:ok' || "
                        "echo 'health:fail'",
                        naming.Scanner()));
    }
    fmt::print("\n");
  }

  if (!state.LB.UUID.empty()) {
    fmt::print("Load Balancer: {}\n", state.LB.UUID);
    auto lb = svc.getLoadBalancer(ctx, state.LB.UUID);
    if (!lb) {
      fmt::print("  State: error ({})\n", lb.error().message());
    } else {
      fmt::print("  State: {}\n", lb->OperationalState);
      for (const auto& n : lb->Networks) fmt::print("  Network ({}): {}\n", n.Type, n.DNSName);
    }
  }

  fmt::print("\nNetwork: {}\n", state.Network.UUID);
  if (!state.ObjectStorage.UUID.empty()) {
    const auto& os = state.ObjectStorage;
    fmt::print("\nObject Storage: {}\n", os.UUID);
    fmt::print("  Endpoint:   {}\n", os.Endpoint);
    fmt::print("  Region:     {}\n", os.Region);
    fmt::print("  Bucket:     {}\n", os.Bucket);
    fmt::print("  Access Key: {}\n", os.AccessKeyID);
  }
  std::fflush(stdout);
  return {};
}

}  // namespace upcloud
