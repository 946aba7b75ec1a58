// The provision steps after the cloud resources: the servers created in this
// run get their binaries (built locally, uploaded once their first boot is
// done), and the run ends with its summary.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "cloud/servers.h"
#include "commands/common.h"
#include "commands/deploy.h"
#include "commands/provision.h"
#include "core/strings.h"
#include "gobuild/build.h"
#include "remote/cloudinit.h"
#include "remote/ssh.h"

namespace upcloud::provision {

namespace {

// A server that has just started usually takes its first ssh login within
// seconds: it is probed every 2 s rather than every 10 s, over the same span
// (the run's waits and the servers' overlap now, so the first probe often
// comes a moment before sshd is up).
constexpr std::chrono::milliseconds kNewServerProbePause = std::chrono::seconds(2);
constexpr int kNewServerProbes =
    static_cast<int>(kSetupProbes * (kSetupProbePause / kNewServerProbePause));

// What this run deploys: each server created in it with all its services,
// then each server of an earlier run with the ones it lacks.
std::vector<Run::Resumed> deployments(const Run& r) {
  std::vector<Run::Resumed> out;
  for (Host host : r.Created) out.push_back({host, servicesOn(host, r.State)});
  for (const auto& resumed : r.ResumedServers) out.push_back(resumed);
  return out;
}

// Every binary of the deployments, in their order.
std::vector<const ServiceRow*> binariesOf(const std::vector<Run::Resumed>& ds) {
  std::vector<const ServiceRow*> out;
  for (const auto& d : ds) out.insert(out.end(), d.Services.begin(), d.Services.end());
  return out;
}

// Code generation, then the build of each binary, with their lines.
Status buildAll(ui::Reporter& out, const std::string& root,
                const std::vector<const ServiceRow*>& services) {
  if (auto st = runGenerate(out, root); !st) return failWrap(st.error(), "go generate: {}");
  out.blank();
  out.step("Building locally (GOOS=linux GOARCH=amd64)...");
  for (const ServiceRow* row : services) UC_TRY(buildService(out, root, *row));
  return {};
}

std::string joinedWith(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// The services the operator still has to start, in catalogue order: those
// whose binaries this run deployed, and every other enabled one that its
// server does not report active (asked once per server; a server that
// cannot be asked counts as not active; one found unreachable earlier in
// the run is left out). Companions this run started are running already.
std::vector<std::string> servicesToStart(const Run& r) {
  const std::vector<Run::Resumed> ds = deployments(r);
  auto deployed = [&](const ServiceRow* row) {
    for (const auto& d : ds) {
      if (std::find(d.Services.begin(), d.Services.end(), row) != d.Services.end()) return true;
    }
    return false;
  };
  std::vector<const ServiceRow*> pending;
  for (Host host : kHosts) {
    std::vector<const ServiceRow*> ask;
    for (const ServiceRow* row : servicesOn(host, r.State)) {
      if (std::find(r.RollOut.begin(), r.RollOut.end(), row) != r.RollOut.end()) continue;
      (deployed(row) ? pending : ask).push_back(row);
    }
    const std::string& ip = serverOf(r.State, host).PublicIP;
    // A server that did not answer earlier in the run is not asked again:
    // nothing is known of its services.
    if (std::find(r.Unreached.begin(), r.Unreached.end(), host) != r.Unreached.end()) continue;
    if (ask.empty()) continue;
    if (ip.empty()) {
      pending.insert(pending.end(), ask.begin(), ask.end());
      continue;
    }
    std::string script = "systemctl is-active";
    for (const ServiceRow* row : ask) script += " " + row->serviceName(r.Names);
    script += " 2>/dev/null || true";
    SSHResult res = r.remote().runSSH(ip, script, Stream::Off);
    std::vector<std::string> states;
    for (const auto& line : splitLines(stripSSHNotices(res.Output))) {
      if (!trimSpace(line).empty()) states.push_back(trimSpace(line));
    }
    for (size_t i = 0; i < ask.size(); ++i) {
      const bool active = res.ok() && states.size() == ask.size() && states[i] == "active";
      if (!active) pending.push_back(ask[i]);
    }
  }
  std::vector<std::string> names;
  for (const ServiceRow* row : kServiceCatalogue) {
    if (std::find(pending.begin(), pending.end(), row) != pending.end()) {
      names.push_back(row->serviceName(r.Names));
    }
  }
  return names;
}

}  // namespace

void startBuild(Run& r, bool fresh) {
  if (r.Background) return;
  std::vector<const ServiceRow*> services;
  if (fresh) {
    for (Host host : kHosts) {
      for (const ServiceRow* row : servicesOn(host, r.State)) services.push_back(row);
    }
  } else {
    services = binariesOf(deployments(r));
  }
  if (services.empty()) return;
  BackgroundBuild& b = r.Background.emplace();
  b.Services = services;
  b.Root = projectRoot();
  b.Done = startLaterShown<ui::DeferredReporter>(
      r.Out,
      [root = b.Root, services](ui::Reporter& out) { return buildAll(out, root, services); });
}

Status buildFirst(Run& r) {
  // Only a run that records no server builds everything before it starts:
  // a re-run builds what its servers step finds missing.
  if (!r.State.Appview.UUID.empty() || !r.State.Hold.UUID.empty()) return {};
  std::vector<const ServiceRow*> services;
  for (Host host : kHosts) {
    for (const ServiceRow* row : servicesOn(host, r.State)) services.push_back(row);
  }
  r.Root = projectRoot();
  UC_TRY(buildAll(r.Out, r.Root, services));
  r.Out.blank();
  r.Built = std::move(services);
  return {};
}

Status buildBinaries(Run& r) {
  if (!r.deploys()) return {};
  const std::vector<const ServiceRow*> wanted = binariesOf(deployments(r));
  // Built before anything was created: its lines were shown then.
  if (!r.Built.empty() && std::all_of(wanted.begin(), wanted.end(), [&](const ServiceRow* row) {
        return std::find(r.Built.begin(), r.Built.end(), row) != r.Built.end();
      })) {
    return {};
  }
  if (r.Background) {
    BackgroundBuild& b = *r.Background;
    // Built for what the run deploys: its lines and outcome are this step's.
    if (b.Services == wanted) {
      r.Root = b.Root;
      return b.Done.take(r.Out);
    }
    (void)b.Done.drop();
  }
  r.Root = projectRoot();
  return buildAll(r.Out, r.Root, wanted);
}

Status waitForServers(Run& r) {
  if (!r.deploys()) return {};
  r.Out.blank();
  r.Out.step("Waiting for cloud-init to complete on new servers...");
  // What the waits read, taken on this thread before they start.
  struct Awaited {
    Host Server;
    bool Created;
    ServerState State;
  };
  std::vector<Awaited> awaited;
  const std::vector<Run::Resumed> ds = deployments(r);
  for (const auto& d : ds) {
    awaited.push_back({d.Server, r.created(d.Server), serverOf(r.State, d.Server)});
  }
  // Both at once, shown in their order; when the first fails, the others
  // are told to stop and their lines dropped (they were cut short).
  std::atomic<bool> stop{false};
  return sideBySide<ui::DeferredReporter>(
      r.Out, awaited.size(),
      [&](size_t i, ui::Reporter& out) -> Status {
        const Awaited& a = awaited[i];
        auto waited = [&]() -> Status {
          // A server of an earlier run may not have come up yet (that run
          // stopped while it started).
          if (!a.Created) {
            auto started = cloud::resumeServer(r.Deadline, r.api(), out, a.State.UUID);
            if (!started) return failWrap(started.error(), "{} server: {}", hostName(a.Server));
          }
          return waitForSetup(r.remote(), out, a.State.PublicIP, hostName(a.Server),
                              kNewServerProbePause, kNewServerProbes, r.Deadline.deadline(), &stop);
        };
        Status st = waited();
        if (!st && i == 0) stop.store(true);
        return st;
      },
      [](size_t, Status st) { return st; }, &stop);
}

Status uploadBinaries(Run& r) {
  if (!r.deploys()) return {};
  r.Out.blank();
  r.Out.step("Deploying binaries...");
  const std::vector<Run::Resumed> ds = deployments(r);
  std::vector<std::string> ips;
  for (const auto& d : ds) ips.push_back(serverOf(r.State, d.Server).PublicIP);
  // Both at once, shown in their order; what each server got is recorded on
  // this thread, also when another server's upload failed.
  using Installed = std::vector<std::pair<const ServiceRow*, FileDigest>>;
  struct Uploaded {
    Installed Done;
    Status Outcome;
  };
  Status uploaded = sideBySide<ui::DeferredReporter>(
      r.Out, ds.size(),
      [&](size_t i, ui::Reporter& out) -> Uploaded {
        // Only the upload shown as it goes may stream scp's output.
        const Stream stream = &out == &r.Out ? Stream::On : Stream::Off;
        Uploaded u;
        for (const ServiceRow* row : ds[i].Services) {
          auto digest = uploadService(r.remote(), out, r.Root, *row, r.Names, ips[i], stream);
          if (!digest) {
            u.Outcome = fail(digest.error());
            break;
          }
          u.Done.emplace_back(row, std::move(*digest));
        }
        return u;
      },
      [&](size_t i, Uploaded u) -> Status {
        for (const auto& [row, digest] : u.Done) recordDeployed(r.State, *row, r.Names, digest);
        // A server that got every binary is deployed from now on: a later
        // run that cannot reach it does not wait for it as for one still
        // coming up.
        if (u.Done.size() == ds[i].Services.size()) {
          serverOf(r.State, ds[i].Server).BinariesDeployed = true;
        }
        return u.Outcome;
      });
  Status saved = saveOrStop(r.Out, r.State);
  if (!uploaded) return uploaded;
  return saved;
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
      for (const ServiceRow* row : resumed.Services) {
        names += (names.empty() ? "" : ", ") + row->serviceName(r.Names);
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
  int step = 0;
  const std::vector<std::string> toStart = servicesToStart(r);
  if (!toStart.empty()) {
    if (r.deploys()) {
      out.summary("  {}. Edit configs if needed, then start services:", ++step);
    } else {
      out.summary("  {}. Start services:", ++step);
    }
    out.summary("     systemctl start {}", joinedWith(toStart, " / "));
  }
  // A companion started in this run: its server's main service runs on with
  // the configuration it had at its start, which may lack the settings it
  // shares with the companion.
  for (Host host : kHosts) {
    std::vector<std::string> names;
    for (const ServiceRow* row : r.RollOut) {
      if (row->On == host) names.push_back(row->Name);
    }
    if (names.empty()) continue;
    const std::string main = mainServiceOn(host).serviceName(r.Names);
    if (std::find(toStart.begin(), toStart.end(), main) != toStart.end()) continue;
    out.summary("  {}. When convenient, restart {} so it uses its {} settings:", ++step, main,
                joinedWith(names, " and "));
    out.summary("     systemctl restart {}", main);
  }
  out.summary("  {}. Configure DNS records above", ++step);
  return {};
}

}  // namespace upcloud::provision
