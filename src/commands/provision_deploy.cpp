// The provision steps after the cloud resources: the servers created in this
// run get their binaries (built locally, uploaded once their first boot is
// done), and the run ends with its summary.
#include <algorithm>
#include <atomic>
#include <future>
#include <string>

#include "cloud/servers.h"
#include "commands/common.h"
#include "commands/deploy.h"
#include "commands/provision.h"
#include "gobuild/build.h"
#include "remote/cloudinit.h"
#include "remote/ssh.h"

namespace upcloud::provision {

namespace {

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

// Runs each(deployment, reporter) for every deployment: the first on the
// command's thread with its lines shown as they come, the others one after
// another beside it with theirs kept, and shown after the first's once both
// are done. When the first fails, the run's error is the first's; with a
// stop flag, *stop is set, the others are waited for and their lines dropped
// (they were cut short); without one, their lines are shown as well.
template <typename Each>
Status eachAtOnce(Run& r, const std::vector<Run::Resumed>& ds, std::atomic<bool>* stop,
                  const Each& each) {
  if (ds.empty()) return {};
  if (ds.size() == 1) return each(ds[0], r.Out);
  ui::DeferredReporter later(r.Out);
  std::future<Status> rest = beside([&]() -> Status {
    for (size_t i = 1; i < ds.size(); ++i) UC_TRY(each(ds[i], later));
    return {};
  });
  Status first = each(ds[0], r.Out);
  if (!first && stop != nullptr) stop->store(true);
  Status others = rest.get();
  // What the others did is shown after the first's lines, also when the
  // first failed (they changed their servers all the same), unless they
  // were stopped short.
  if (first || stop == nullptr) later.replay(r.Out);
  if (!first) return first;
  return others;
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
  b.Out = std::make_unique<ui::DeferredReporter>(r.Out);
  b.Done = beside([out = b.Out.get(), root = b.Root, services]() -> Status {
    return buildAll(*out, root, services);
  });
}

Status buildBinaries(Run& r) {
  if (!r.deploys()) return {};
  const std::vector<const ServiceRow*> wanted = binariesOf(deployments(r));
  if (r.Background) {
    BackgroundBuild& b = *r.Background;
    Status built = b.Done.get();
    // Built for what the run deploys: its lines and outcome are this step's.
    if (b.Services == wanted) {
      r.Root = b.Root;
      b.Out->replay(r.Out);
      return built;
    }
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
  std::atomic<bool> stop{false};
  return eachAtOnce(r, ds, &stop, [&](const Run::Resumed& d, ui::Reporter& out) -> Status {
    const Awaited& a = *std::find_if(awaited.begin(), awaited.end(),
                                     [&](const Awaited& x) { return x.Server == d.Server; });
    // A server of an earlier run may not have come up yet (that run stopped
    // while it started).
    if (!a.Created) {
      auto started = cloud::resumeServer(r.Deadline, r.api(), out, a.State.UUID);
      if (!started) return failWrap(started.error(), "{} server: {}", hostName(d.Server));
    }
    return waitForSetup(out, a.State.PublicIP, hostName(d.Server), kSetupProbePause, kSetupProbes,
                        r.Deadline.deadline(), &stop);
  });
}

Status uploadBinaries(Run& r) {
  if (!r.deploys()) return {};
  r.Out.blank();
  r.Out.step("Deploying binaries...");
  const std::vector<Run::Resumed> ds = deployments(r);
  std::vector<std::string> ips;
  for (const auto& d : ds) ips.push_back(serverOf(r.State, d.Server).PublicIP);
  // What each server got, kept apart per server and recorded on this thread.
  std::vector<std::vector<std::pair<const ServiceRow*, FileDigest>>> installed(ds.size());
  Status uploaded =
      eachAtOnce(r, ds, nullptr, [&](const Run::Resumed& d, ui::Reporter& out) -> Status {
        const size_t i = static_cast<size_t>(&d - ds.data());
        // Only the upload shown as it goes may stream scp's output.
        const Stream stream = &out == &r.Out ? Stream::On : Stream::Off;
        for (const ServiceRow* row : d.Services) {
          UC_TRY_ASSIGN(FileDigest digest,
                        uploadService(out, r.Root, *row, r.Names, ips[i], stream));
          installed[i].emplace_back(row, std::move(digest));
        }
        return {};
      });
  for (const auto& server : installed) {
    for (const auto& [row, digest] : server) recordDeployed(r.State, *row, r.Names, digest);
  }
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
  out.summary(!r.deploys() ? "  1. Start services:"
                           : "  1. Edit configs if needed, then start services:");
  std::string services;
  for (const ServiceRow* row : kServiceCatalogue) {
    if (!row->enabledIn(r.State)) continue;
    services += (services.empty() ? "" : " / ") + row->serviceName(r.Names);
  }
  out.summary("     systemctl start {}", services);
  out.summary("  2. Configure DNS records above");
  return {};
}

}  // namespace upcloud::provision
