// The provision steps up to the load balancer: what the run knows before it
// creates anything, then each cloud resource in the order the deployment
// needs them. A resource the state records is reused; a new one is saved the
// moment it exists.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>

#include "cloud/deletion.h"
#include "cloud/loadbalancer.h"
#include "cloud/lookup.h"
#include "cloud/network.h"
#include "cloud/objectstorage.h"
#include "cloud/picker.h"
#include "cloud/pricing.h"
#include "cloud/servers.h"
#include "commands/common.h"
#include "commands/deploy.h"
#include "commands/plan.h"
#include "commands/provision.h"
#include "commands/recorded.h"
#include "core/interrupt.h"
#include "remote/cloudinit.h"
#include "remote/knownhosts.h"
#include "remote/sync.h"
#include "render/render.h"
#include "settings/settings.h"

namespace upcloud::provision {

// The load balancer's step, its lines on out (defined with the steps).
Status loadBalancerOn(Run& r, ui::Reporter& out);

bool replacesAccessKey(const Run& r) { return r.S3SecretKey.empty() && r.State.Hold.UUID.empty(); }

ServerReads readServer(const Run& r, Host host) {
  const ServiceRow& main = mainServiceOn(host);
  const ServerState& server = serverOf(r.State, host);
  std::vector<std::string> binaries;
  for (const ServiceRow* row : servicesOn(host, r.State))
    binaries.push_back(row->binaryPath(r.Names));
  const std::string check = binaryCheckScript(main.configPath(r.Names), binaries, server.Deployed);
  if (!comparesFirstBoot(r, host))
    return {RemoteRead{}, r.remote().runSSH(server.PublicIP, check, Stream::Off)};
  auto [reference, checked] = runSSHBoth(
      r.remote(), server.PublicIP, readFileScript(std::string(kCloudInitReferencePath)), check);
  return {remoteReadOf(std::move(reference)), std::move(checked)};
}

namespace {

// The first-boot script a new server gets today, with the companions that
// are switched on.
Result<std::string> firstBootScript(const Run& r, Host host) {
  return generateServerCloudInit(host, r.Settings, r.Values, companionsOn(host, r.State));
}

// What the check of an existing server found for the rest of the run; the
// command's thread adds it to the run in server order (applyCheck).
struct ServerCheck {
  // Companions set up now, or whose binary is missing (for RollOut).
  std::vector<const ServiceRow*> RollOut;
  // The services whose binary the server lacks (for ResumedServers).
  Run::Resumed Missing;
  // The check saw every binary there (the server's BinariesDeployed).
  bool HasAll = false;
};

// The paths of the binaries a server's services run.
std::vector<std::string> binaryPaths(const Run& r, Host host) {
  std::vector<std::string> paths;
  for (const ServiceRow* row : servicesOn(host, r.State)) paths.push_back(row->binaryPath(r.Names));
  return paths;
}

// A server the state records: its first-boot script compared with today's
// (the reference copy read already), then the configuration of each of its
// services. The main service's sync also checks, in the same ssh session,
// which binaries the server has; a server that lacks one, or that could not
// be asked, gets them in this run. Changes nothing of the run but what it
// shows on out, so the checks of two servers may run at once.
Result<ServerCheck> checkExistingServer(const Run& r, Host host, const RemoteRead& reference,
                                        ui::Reporter& out,
                                        std::optional<SSHResult> checked = std::nullopt,
                                        const Plan::Server* planned = nullptr) {
  const ServiceRow& main = mainServiceOn(host);
  const ServerState& server = serverOf(r.State, host);
  out.step("{}: {} (exists)", main.Title, server.UUID);
  // Nothing is compared or sent to a server whose key is not the recorded one.
  const Status* reads[] = {&reference.Status, checked ? &checked->Status : nullptr};
  for (const Status* read : reads) {
    if (read != nullptr && !*read && isHostKeyRefusal(read->error())) return fail(read->error());
  }
  UC_TRY_ASSIGN(std::string script, firstBootScript(r, host));
  UC_TRY(compareFirstBoot(r, host, script, reference, out));

  const std::vector<const ServiceRow*> services = servicesOn(host, r.State);
  auto rendered = renderConfig(*main.ConfigTmpl, r.Values);
  if (!rendered) return failWrap(rendered.error(), "render {} config: {}", main.Name);
  auto check = checked ? syncConfigKeysFromCheck(r.remote(), out, main.Name, server.PublicIP,
                                                 main.configPath(r.Names), *rendered,
                                                 derivedValues(main, r.Values), std::move(*checked))
                       : syncConfigKeysCheckingBinaries(
                             r.remote(), out, main.Name, server.PublicIP, main.configPath(r.Names),
                             *rendered, binaryPaths(r, host), derivedValues(main, r.Values),
                             server.Deployed);
  if (!check) return failWrap(check.error(), "{} config sync: {}", main.Name);
  ServerCheck found{{}, {host, {}}};
  for (const ServiceRow* companion : companionsOn(host, r.State)) {
    // What the plan's probe and read found, while nothing has changed the
    // server since (a companion set up now has its configuration read anew).
    const Plan::Companion* known = nullptr;
    if (planned != nullptr) {
      for (const auto& [row, c] : planned->Companions) {
        if (row == companion) known = &c;
      }
    }
    UC_TRY_ASSIGN(bool rollOut,
                  prepareCompanion(r, *companion, out, known ? &known->Presence : nullptr));
    if (rollOut) found.RollOut.push_back(companion);
    const RemoteRead* read = known != nullptr && known->Presence.Unit && known->ConfigRead
                                 ? &*known->ConfigRead
                                 : nullptr;
    UC_TRY(
        syncServiceConfig(r.remote(), out, *companion, r.Names, r.Values, server.PublicIP, read));
  }

  for (const ServiceRow* row : services) {
    // A companion set up in this run is built and started by its own step.
    if (std::find(found.RollOut.begin(), found.RollOut.end(), row) != found.RollOut.end()) {
      continue;
    }
    const std::string path = row->binaryPath(r.Names);
    bool absent = !check->Known || std::find(check->Missing.begin(), check->Missing.end(), path) !=
                                       check->Missing.end();
    if (absent) found.Missing.Services.push_back(row);
  }
  found.HasAll = check->Known && check->Missing.empty();
  return found;
}

Status applyCheck(Run& r, ServerCheck found) {
  r.RollOut.insert(r.RollOut.end(), found.RollOut.begin(), found.RollOut.end());
  ServerState& server = serverOf(r.State, found.Missing.Server);
  if (!found.Missing.Services.empty()) r.ResumedServers.push_back(std::move(found.Missing));
  // A server of an older state file that has its binaries: recorded now.
  if (found.HasAll && !server.BinariesDeployed) {
    server.BinariesDeployed = true;
    return saveOrStop(r.Out, r.State);
  }
  return {};
}

}  // namespace

bool unreachableWithBinaries(const Run& r, Host host, const SSHResult& check) {
  if (!serverOf(r.State, host).BinariesDeployed || check.ok()) return false;
  const Error& e = check.Status.error();
  if (e.is(ErrorKind::Timeout)) return true;
  const Error* exit = e.find(ErrorKind::ExitStatus);
  return exit != nullptr && exit->status() == kSSHClientFailure;
}

namespace {

// The soft failure of a sync on such a server: one line, and the step goes
// on.
void reportUnreachable(Run& r, Host host, const SSHResult& check, ui::Reporter& out) {
  r.Unreached.push_back(host);
  const ServerState& server = serverOf(r.State, host);
  out.step("{}: {} (exists)", mainServiceOn(host).Title, server.UUID);
  out.detail("  {}: could not reach {} ({}); nothing checked or changed there", hostName(host),
             server.PublicIP, check.Status.error().message());
}

// The reads of a kept server's check: the plan's, while they still hold
// (readsFinal), or read now.
ServerReads readsOf(const Run& r, Host host) {
  const Plan::Server& d = r.Decided.server(host);
  if (d.Reads && r.Decided.readsFinal()) return *d.Reads;
  return readServer(r, host);
}

const Plan::Server* plannedReads(const Run& r, Host host) {
  const Plan::Server& d = r.Decided.server(host);
  return d.Reads && r.Decided.readsFinal() ? &d : nullptr;
}

Status syncExistingServer(Run& r, Host host) {
  ServerReads reads = readsOf(r, host);
  if (unreachableWithBinaries(r, host, reads.Check)) {
    reportUnreachable(r, host, reads.Check, r.Out);
    return {};
  }
  UC_TRY_ASSIGN(ServerCheck found,
                checkExistingServer(r, host, reads.Reference, r.Out, std::move(reads.Check),
                                    plannedReads(r, host)));
  return applyCheck(r, std::move(found));
}

// Both servers recorded with their addresses: what their checks read (read
// by the plan, on both at once, or now when it no longer holds); then,
// unless one of them would ask the operator, both checks run at once
// (appview's lines shown as they come, hold's after them); otherwise one
// after the other, so the questions come in their usual order and place.
Status checkBothServers(Run& r) {
  std::vector<ServerReads> reads(kHosts.size());
  UC_TRY(sideBySide(
      kHosts.size(), [&r](size_t i) { return readsOf(r, kHosts[i]); },
      [&](size_t i, ServerReads read) -> Status {
        reads[i] = std::move(read);
        return {};
      }));
  const RemoteRead& appviewRead = reads[0].Reference;
  const RemoteRead& holdReference = reads[1].Reference;

  auto asks = [&](Host host, const RemoteRead& reference) -> Result<bool> {
    if (!comparesFirstBoot(r, host)) return false;
    UC_TRY_ASSIGN(std::string script, firstBootScript(r, host));
    return cloudInitAsks(reference, script);
  };
  UC_TRY_ASSIGN(bool appviewAsks, asks(Host::Appview, appviewRead));
  UC_TRY_ASSIGN(bool holdAsks, asks(Host::Hold, holdReference));
  const bool appviewGone = unreachableWithBinaries(r, Host::Appview, reads[0].Check);
  const bool holdGone = unreachableWithBinaries(r, Host::Hold, reads[1].Check);
  if (appviewAsks || holdAsks || appviewGone || holdGone) {
    // A first-boot script that runs again may rewrite the configuration:
    // the syncs read it afresh. A server that has its binaries and does not
    // answer gets its one line.
    if (appviewGone) {
      reportUnreachable(r, Host::Appview, reads[0].Check, r.Out);
    } else {
      UC_TRY_ASSIGN(ServerCheck appview, checkExistingServer(r, Host::Appview, appviewRead, r.Out));
      UC_TRY(applyCheck(r, std::move(appview)));
    }
    if (holdGone) {
      reportUnreachable(r, Host::Hold, reads[1].Check, r.Out);
    } else {
      UC_TRY_ASSIGN(ServerCheck hold, checkExistingServer(r, Host::Hold, holdReference, r.Out));
      UC_TRY(applyCheck(r, std::move(hold)));
    }
    return {};
  }

  // Nothing changed either server since the reads: the syncs use them. Both
  // at once, appview's lines live, hold's after them; when appview's check
  // fails, hold's ran beside it and may have changed its server: its lines
  // are shown and its findings taken in before the error.
  return sideBySide<ui::DeferredReporter>(
      r.Out, kHosts.size(),
      [&](size_t i, ui::Reporter& out) {
        return checkExistingServer(r, kHosts[i], reads[i].Reference, out, std::move(reads[i].Check),
                                   plannedReads(r, kHosts[i]));
      },
      [&](size_t, Result<ServerCheck> found) -> Status {
        if (!found) return fail(found.error());
        return applyCheck(r, std::move(*found));
      });
}

// Records the server's addresses once they are known, when they differ.
Status recordAddresses(Run& r, Host host, const ServerState& now) {
  ServerState& server = serverOf(r.State, host);
  if (now.PublicIP == server.PublicIP && now.PrivateIP == server.PrivateIP) return {};
  server.PublicIP = now.PublicIP;
  server.PrivateIP = now.PrivateIP;
  return saveOrStop(r.Out, r.State);
}

// "Creating <name> server...", the look-up by name, and the creation when
// there is none; the server is recorded at once and counts as created in
// this run. True when it was found (by name, or after a lost reply) rather
// than made now.
Result<bool> requestNewServer(Run& r, Host host, ui::Reporter& out) {
  const ServiceRow& main = mainServiceOn(host);
  const std::string title = main.serviceName(r.Names);
  auto failed = [&](const Error& e) { return failWrap(e, "create {}: {}", main.Name); };
  out.step("Creating {} server...", main.Name);
  UC_TRY_ASSIGN(std::string script, firstBootScript(r, host));
  ServerState& server = serverOf(r.State, host);
  const cloud::Owner me = owner(r);
  // After a lost reply: the deployment's server of the title, by its label.
  auto find = [&]() -> Result<std::optional<ServerState>> {
    UC_TRY_ASSIGN(std::optional<cloud::ServerDetails> found,
                  cloud::findOwnServer(r.Deadline, r.api(), r.Settings.Zone, title, me));
    if (!found) return std::optional<ServerState>();
    return std::optional<ServerState>(ServerState{found->UUID, "", ""});
  };

  // One left by an earlier run whose reply was lost or that stopped before
  // recording it is taken over rather than made twice (the plan found it by
  // name; claimDeployment refused one of the name that is not ours).
  const Plan::Server& planned = r.Decided.server(host);
  bool adopted = planned.What == Act::Adopt;
  if (adopted) {
    server = ServerState{planned.UUID, "", ""};
    UC_TRY(saveOrStop(out, r.State, fmt::format("{} server {}", main.Name, server.UUID)));
    out.detail("  {} server: {} (found by name, adopted)", main.Name, server.UUID);
  } else {
    auto made = cloud::createOnce<ServerState>(
        r.Deadline,
        [&] {
          return cloud::requestServer(r.Deadline, r.api(), out, r.Settings, r.TemplateUUID,
                                      r.State.Network.UUID, title, script, me);
        },
        find);
    if (!made) return failed(made.error());
    // Recorded before the wait: a run that stops while the server comes up
    // leaves it in the state, and the next run waits for it.
    server = made->Value;
    adopted = made->Found;
    UC_TRY(saveOrStop(out, r.State, fmt::format("{} server {}", main.Name, server.UUID)));
  }
  r.Created.push_back(host);
  return adopted;
}

// The wait until a server just requested runs, and its addresses then.
// Reads nothing of the run but its settings, so it may run beside the
// command's thread.
Result<ServerState> awaitNewServer(Run& r, Host host, const ServerState& server, bool adopted,
                                   ui::Reporter& out) {
  auto started = adopted || server.PublicIP.empty() || server.PrivateIP.empty()
                     ? cloud::resumeServer(r.Deadline, r.api(), out, server.UUID)
                     : cloud::waitForServerStarted(r.Deadline, r.api(), out, server.UUID);
  if (!started) return failWrap(started.error(), "create {}: {}", mainServiceOn(host).Name);
  return *started;
}

// A new server's disks given the deployment's labels (a server's create
// body cannot label them). A failure costs only the labels: it is a warning.
void labelDisks(Run& r, const std::string& uuid) {
  auto warn = [&](const Error& e) {
    r.Out.warning("  Warning: could not label the disks of server {}: {}", uuid, e.message());
  };
  auto details = r.api().getServerDetails(r.Deadline, uuid);
  if (!details) return warn(details.error());
  for (const auto& disk : details->StorageDevices) {
    if (disk.Storage.empty()) continue;
    if (auto st =
            r.api().setStorageLabels(r.Deadline, disk.Storage, cloud::deploymentLabels(owner(r)));
        !st) {
      return warn(st.error());
    }
  }
}

// A new server's addresses recorded and shown, its disks labelled.
Status showNewServer(Run& r, Host host, const ServerState& now) {
  UC_TRY(recordAddresses(r, host, now));
  labelDisks(r, serverOf(r.State, host).UUID);
  const ServerState& server = serverOf(r.State, host);
  r.Out.detail("  {}: {} (public: {}, private: {})", mainServiceOn(host).Title, server.UUID,
               server.PublicIP, server.PrivateIP);
  return {};
}

Status createServer(Run& r, Host host) {
  UC_TRY_ASSIGN(bool adopted, requestNewServer(r, host, r.Out));
  const ServerState server = serverOf(r.State, host);
  UC_TRY_ASSIGN(ServerState now, awaitNewServer(r, host, server, adopted, r.Out));
  return showNewServer(r, host, now);
}

// One server's rule set as the plan has it: left alone when the server has
// the wanted rules already, replaced when it has others, set otherwise
// (createFirewallRules: a new server, or a list that could not be read).
// Reads nothing of the run but its client and plan, so it may run beside
// the command's thread.
Result<cloud::FirewallChange> firewallOf(Run& r, Host host, const std::string& uuid) {
  const Plan::Server& planned = r.Decided.server(host);
  const bool known = planned.What == Act::Keep && planned.UUID == uuid && !planned.FirewallError;
  if (known && planned.Firewall == Plan::Rules::Same) return cloud::FirewallChange::Unchanged;
  if (known && planned.Firewall == Plan::Rules::Replace) {
    if (auto st = r.api().replaceFirewallRules(r.Deadline, uuid, cloud::firewallRules()); !st) {
      return failWrap(st.error(), "firewall {}: {}", hostName(host));
    }
    return cloud::FirewallChange::Replaced;
  }
  auto change = cloud::createFirewallRules(r.Deadline, r.api(), uuid);
  if (!change) return failWrap(change.error(), "firewall {}: {}", hostName(host));
  return *change;
}

// What a new server's wait found: its addresses once started, and, when it
// came up, its firewall's outcome (made right away on the wait's thread).
struct NewServerUp {
  Result<ServerState> Up;
  std::optional<Result<cloud::FirewallChange>> Firewall;
};

// The wait for a server just requested, then its firewall rules. Works on
// copies of what it needs: it runs beside the command's thread.
NewServerUp awaitAndGuard(Run& r, Host host, const ServerState& server, bool adopted,
                          ui::Reporter& out) {
  NewServerUp done{awaitNewServer(r, host, server, adopted, out), std::nullopt};
  if (done.Up && !interruptRequested()) done.Firewall = firewallOf(r, host, server.UUID);
  return done;
}

// Once both create replies are in, with the servers' private addresses: the
// load balancer's step (it needs nothing more of them) on the command's
// thread, its lines kept for its step, while the waits go on beside it.
void loadBalancerEarly(Run& r) {
  if (interruptRequested() || r.State.Network.UUID.empty()) return;
  if (r.State.Appview.PrivateIP.empty() || r.State.Hold.PrivateIP.empty()) return;
  CloudAhead& a = r.Ahead ? *r.Ahead : r.Ahead.emplace();
  a.LoadBalancerOut = std::make_unique<ui::DeferredReporter>(r.Out);
  a.LoadBalancer = loadBalancerOn(r, *a.LoadBalancerOut);
}

// Both servers' firewall outcomes in server order, from their waits: the
// first failure wins; one that did not run (its server did not come up)
// leaves the firewall to its step.
void firewallFromWaits(Run& r, const NewServerUp& appview, const NewServerUp& hold) {
  if (!appview.Firewall || !hold.Firewall) return;
  FirewallDone done;
  for (const auto* up : {&appview, &hold}) {
    const Host host = up == &appview ? Host::Appview : Host::Hold;
    const Result<cloud::FirewallChange>& fw = *up->Firewall;
    if (!fw) {
      done.Outcome = fail(fw.error());
      break;
    }
    if (*fw == cloud::FirewallChange::Replaced) done.Replaced.push_back(host);
  }
  CloudAhead& a = r.Ahead ? *r.Ahead : r.Ahead.emplace();
  a.Firewall = std::move(done);
}

// Both servers new: appview is requested and recorded, then hold, back to
// back (the creations in server order), and both are waited for at once,
// each server's firewall made as soon as it has started, and the load
// balancer made meanwhile on this thread. Appview's lines are shown as they
// come, hold's (from "Creating hold server..." on) after them, the firewall's
// and the load balancer's at their steps. When appview fails to come up,
// hold exists all the same: it is still waited for and its addresses
// recorded, and the run ends with appview's error.
Status createBothServers(Run& r) {
  UC_TRY_ASSIGN(bool appviewAdopted, requestNewServer(r, Host::Appview, r.Out));
  const ServerState appview = r.State.Appview;
  Later<NewServerUp> appviewUp = startLater([&r, appview, appviewAdopted] {
    return awaitAndGuard(r, Host::Appview, appview, appviewAdopted, r.Out);
  });
  std::optional<NewServerUp> appviewDone;
  auto finishAppview = [&]() -> Status {
    appviewDone = appviewUp.take();
    if (!appviewDone->Up) return fail(appviewDone->Up.error());
    return showNewServer(r, Host::Appview, *appviewDone->Up);
  };
  if (interruptRequested()) {
    UC_TRY(finishAppview());
    return checkInterrupt();
  }

  ui::DeferredReporter later(r.Out);
  auto holdAdopted = requestNewServer(r, Host::Hold, later);
  if (!holdAdopted) {
    Status shown = finishAppview();
    later.replay(r.Out);
    if (!shown) return shown;
    return fail(holdAdopted.error());
  }
  const ServerState hold = r.State.Hold;
  Later<NewServerUp> holdUp = startLater([&r, &later, hold, adopted = *holdAdopted] {
    return awaitAndGuard(r, Host::Hold, hold, adopted, later);
  });
  loadBalancerEarly(r);
  Status shown = finishAppview();
  NewServerUp holdDone = holdUp.take();
  later.replay(r.Out);
  firewallFromWaits(r, *appviewDone, holdDone);
  if (!holdDone.Up) return shown ? fail(holdDone.Up.error()) : shown;
  Status holdShown = showNewServer(r, Host::Hold, *holdDone.Up);
  if (!shown) return shown;
  return holdShown;
}

// The servers in server order, each created or brought up to date before
// the next.
Status serversOneByOne(Run& r) {
  for (Host host : kHosts) {
    const ServerState& server = serverOf(r.State, host);
    if (server.UUID.empty()) {
      UC_TRY(createServer(r, host));
      continue;
    }
    // Recorded from a creation reply that lacked its addresses: read them.
    if (server.PublicIP.empty() || server.PrivateIP.empty()) {
      auto now = cloud::resumeServer(r.Deadline, r.api(), r.Out, server.UUID);
      if (!now) return failWrap(now.error(), "{} server: {}", hostName(host));
      // Waited for (or stopped): what the API gave before is no longer known.
      r.ServerStates.erase(host);
      UC_TRY(recordAddresses(r, host, *now));
    }
    UC_TRY(syncExistingServer(r, host));
  }
  return {};
}

}  // namespace

Status load(Run& r) {
  const ProvisionOptions& o = r.Options;
  UC_TRY_ASSIGN(r.Settings, loadConfig(o.Zone, o.Plan, o.SSHKeyPath, s3SecretFrom(o.S3Secret)));
  r.Settings.LBPlan = o.LBPlan;
  r.Names = r.Settings.Naming();
  UC_TRY_ASSIGN(cloud::Service api, cloud::newService(o.Token));
  r.Api.emplace(std::move(api));
  r.Deadline = cloud::Context::withTimeout(r.Options.Timeout);

  if (auto loaded = loadState()) {
    r.State = std::move(*loaded);
  } else if (!loaded.error().is(ErrorKind::NotFound)) {
    return fail(loaded.error());
  }
  r.Loaded = true;
  // A deployment stays in the zone it was made in: a run that asks for
  // another would make half of it elsewhere.
  if (!r.Settings.Zone.empty() && !r.State.Zone.empty() && r.Settings.Zone != r.State.Zone) {
    return fail(fmt::format("this deployment is in {}; run without --zone (or with --zone {}), "
                            "or use another state file (--state) for a deployment in {}",
                            r.State.Zone, r.State.Zone, r.Settings.Zone),
                ErrorKind::Invalid);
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

Status switchServices(Run& r) {
  // Recorded (and saved) on every run that asks, whether on already or not.
  for (const ServiceRow* row : requestedCompanions(r.Options.WithScanner, r.Options.WithLabeler)) {
    const bool was = r.State.*row->Switch;
    const bool hadSecret = !r.State.ScannerSecret.empty();
    UC_TRY(switchOn(r, *row));
    if (was) continue;
    r.SwitchedOn.push_back(row);
    if (row == &kScannerService && !hadSecret) r.SecretGenerated = true;
  }
  return {};
}

Status announce(Run& r) {
  r.Out.step("Provisioning {} infrastructure in zone {}...", r.Names.DisplayName(),
             r.Settings.Zone);
  if (r.NeedsServers) {
    r.Out.step("Server plan: {}", r.Settings.Plan);
  } else if (!r.Options.Plan.empty()) {
    r.Out.step("Server plan: --plan {} is not applied: existing servers are not resized",
               r.Options.Plan);
  }
  r.Out.blank();
  // A fresh deployment: what it will cost, before anything is created. A
  // price list that cannot be read is one line of the estimate.
  if (r.State.Appview.UUID.empty() && r.State.Hold.UUID.empty() && r.State.LB.UUID.empty()) {
    plan::showEstimate(r.Out, cloud::estimateDeployment(
                                  cloud::readZonePrices(r.Deadline, r.api(), r.Settings.Zone),
                                  r.Settings.Plan, std::nullopt, cloud::lbPlanOf(r.Settings)));
    r.Out.blank();
  }
  return {};
}

namespace {

// The instance of a run whose state records none: the one of its name, or a
// new one. Fresh: made by this run, so nothing in it needs looking up.
Status adoptOrCreateObjectStorage(Run& r, bool& fresh) {
  ObjectStorageState& os = r.State.ObjectStorage;
  auto failed = [](const Error& e) { return failWrap(e, "object storage: {}"); };
  // Looked up (in the region the run chose) by claimDeployment.
  const Run::Claimed& c = *r.Claims;
  const std::optional<cloud::ObjectStorage>* found = &c.Storage;
  if (r.Decided.ObjectStorage.What == Act::Adopt && *found) {
    os.UUID = (*found)->UUID;
    os.Endpoint = cloud::objectStorageEndpoint((*found)->Endpoints);
    os.Region = (*found)->Region;
    UC_TRY(saveOrStop(r.Out, r.State, "object storage " + os.UUID));
    r.Out.detail("  object storage: {} (found by name, adopted)", os.UUID);
    fresh = false;
    return {};
  }
  const std::string* region = &r.Decided.ObjectStorage.Region;
  auto created =
      cloud::requestObjectStorage(r.Deadline, r.api(), *region, r.Names.S3Name(), owner(r));
  if (!created) return failed(created.error());
  // Recorded before its user, key and bucket are made: a run that stops in
  // between leaves the instance in the state, and the next run completes it.
  os.UUID = created->UUID;
  os.Endpoint = cloud::objectStorageEndpoint(created->Endpoints);
  // The region asked for, as the reply confirms it.
  os.Region = created->Region.empty() ? *region : created->Region;
  UC_TRY(saveOrStop(r.Out, r.State, "object storage " + os.UUID));
  r.Out.detail("  Created: {} (region: {})", os.UUID, os.Region);
  fresh = true;
  return {};
}

// The user, its policy, the access key and the bucket, each made when the
// state does not show it (and, on an instance of an earlier run, the API
// does not have it), each recorded as it is made. A fresh instance shows
// nothing of this but the secret key; one of an earlier run shows what was
// made.
Status completeObjectStorage(Run& r, bool fresh) {
  ObjectStorageState& os = r.State.ObjectStorage;
  // The user and its policy come before the key: a recorded key and bucket
  // mean nothing is missing.
  if (!os.AccessKeyID.empty() && !os.Bucket.empty()) return {};
  auto failed = [](const Error& e) { return failWrap(e, "object storage: {}"); };
  const std::string name = r.Names.S3Name();

  auto user = cloud::ensureStorageUser(r.Deadline, r.api(), os.UUID, name, fresh);
  if (!user) return failed(user.error());
  if (user->Created && !fresh) r.Out.detail("  User {}: created", name);
  auto policy = cloud::ensureStoragePolicy(r.Deadline, r.api(), os.UUID, user->User);
  if (!policy) return failed(policy.error());
  if (policy->Attached) r.Out.detail("  User policy: {}", policy->Name);

  if (os.AccessKeyID.empty()) {
    // A key the state does not record is of use only with its secret, which
    // this run has only from --s3-secret. Without it, a key nothing has ever
    // used has a secret nobody knows (it is shown once, in a reply that was
    // lost or whose run stopped): it is deleted, and a new key made. A key
    // that is in use is someone's: it stays.
    const cloud::AccessKey* active = nullptr;
    for (const auto& k : user->User.AccessKeys) {
      if (k.Status == "Active" && active == nullptr) active = &k;
    }
    if (active != nullptr && !r.Settings.S3SecretKey.empty()) {
      os.AccessKeyID = active->AccessKeyID;
      UC_TRY(saveOrStop(r.Out, r.State));
    } else {
      for (const auto& k : user->User.AccessKeys) {
        if (!cloud::neverUsed(k)) {
          r.Out.warning(
              "  Warning: access key {} is in use but not recorded; it stays (pass "
              "--s3-secret with its secret to use it)",
              k.AccessKeyID);
          continue;
        }
        if (auto st = r.api().deleteAccessKey(r.Deadline, os.UUID, name, k.AccessKeyID); !st) {
          return failed(wrap(st.error(), "delete access key {}: {}", k.AccessKeyID));
        }
        r.Out.detail("  Access key {}: deleted (its secret is not known)", k.AccessKeyID);
      }
      auto key = cloud::createAccessKeyOnce(r.Deadline, r.api(), os.UUID, name, {});
      if (!key) return failed(key.error());
      // The only reply that ever holds the secret: shown at once, before a
      // save that could fail.
      r.S3SecretKey = key->SecretAccessKey;
      r.NewS3SecretKey = key->SecretAccessKey;
      if (!fresh) r.Out.detail("  Access key {}: created", key->AccessKeyID);
      r.Out.detail("  S3 Secret Key: {}", r.S3SecretKey);
      os.AccessKeyID = key->AccessKeyID;
      UC_TRY(saveOrStop(r.Out, r.State, "access key " + os.AccessKeyID));
    }
  }

  if (os.Bucket.empty()) {
    auto bucket = cloud::ensureBucket(r.Deadline, r.api(), os.UUID, name, fresh);
    if (!bucket) return failed(bucket.error());
    os.Bucket = name;
    UC_TRY(saveOrStop(r.Out, r.State));
    if (*bucket && !fresh) r.Out.detail("  Bucket {}: created", name);
  }
  return {};
}

}  // namespace

Status confirmRecorded(Run& r) {
  return confirmRecordedResources(r.Deadline, r.api(), r.Out, r.State, r.ServerStates, Save::Yes,
                                  &r.ServerPlans);
}

Status ensureObjectStorage(Run& r) {
  r.Creating = true;
  ObjectStorageState& os = r.State.ObjectStorage;
  const Plan::Storage& planned = r.Decided.ObjectStorage;
  bool fresh = false;
  if (planned.What == Act::Keep) {
    r.Out.step("Object storage: {} (exists)", os.UUID);
    if (planned.Completes) {
      r.Out.detail("  Discovering endpoint, bucket, access key...");
      UC_TRY_ASSIGN(ObjectStorageState found,
                    cloud::lookupObjectStorage(r.Deadline, r.api(), os.UUID));
      os.Endpoint = found.Endpoint;
      os.Region = found.Region;
      if (!found.Bucket.empty()) os.Bucket = found.Bucket;
      // See completeObjectStorage: a key is taken over only with its secret.
      if (!found.AccessKeyID.empty() && !r.Settings.S3SecretKey.empty()) {
        os.AccessKeyID = found.AccessKeyID;
      }
      UC_TRY(saveOrStop(r.Out, r.State));
    }
    // The S3 secret, as the plan found it (from the flag, or the hold's).
    showS3Secret(r, r.Out);
    // A recorded key whose secret is not known is forgotten, and
    // completeObjectStorage makes it again as one the state does not
    // record: a fresh key, whose secret is shown once.
    if (planned.ReplacesKey) os.AccessKeyID.clear();
  } else {
    r.Out.step("Creating object storage...");
    UC_TRY(adoptOrCreateObjectStorage(r, fresh));
  }
  UC_TRY(completeObjectStorage(r, fresh));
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
  const Plan::Network& planned = r.Decided.PrivateNetwork;
  if (planned.What == Act::Keep) {
    r.Out.step("Network: {} (exists)", r.State.Network.UUID);
    return {};
  }
  r.Out.step("Creating private network...");
  if (planned.What == Act::Adopt) {
    r.State.Network.UUID = planned.UUID;
    UC_TRY(saveOrStop(r.Out, r.State, "network " + r.State.Network.UUID));
    r.Out.detail("  network: {} (found by name, adopted)", r.State.Network.UUID);
    return {};
  }
  auto uuid = cloud::createPrivateNetwork(r.Deadline, r.api(), r.Names.NetworkName(),
                                          r.Settings.Zone, owner(r));
  if (!uuid) return failWrap(uuid.error(), "create network: {}");
  r.State.Network.UUID = *uuid;
  UC_TRY(saveOrStop(r.Out, r.State, "network " + r.State.Network.UUID));
  r.Out.detail("  Network: {} ({})", r.State.Network.UUID, cloud::kPrivateNetworkCIDR);
  return {};
}

// Both servers' rule sets in server order (the first failure stops it).
FirewallDone firewallOfBoth(Run& r, const std::string (&uuids)[2]) {
  FirewallDone done;
  for (size_t i = 0; i < kHosts.size(); ++i) {
    auto change = firewallOf(r, kHosts[i], uuids[i]);
    if (!change) {
      done.Outcome = fail(change.error());
      break;
    }
    if (*change == cloud::FirewallChange::Replaced) done.Replaced.push_back(kHosts[i]);
  }
  return done;
}

// A recorded load balancer's forwarded-headers rule and certificates (each
// bundle reported to book as it is made) and its DNS name: what every run
// ensures. Reads nothing of the run but its client.
LoadBalancerDone finishLoadBalancer(Run& r, ui::Reporter& out, const std::string& uuid,
                                    const std::string& holdDomain, std::vector<std::string> domains,
                                    const cloud::BundleRecord& book) {
  LoadBalancerDone done;
  done.TLSDomains = std::move(domains);
  cloud::Service& api = r.api();
  // What the plan read of a kept load balancer holds until the run changes
  // it: rules that are as wanted are left alone, certificates that are all
  // there are not read again.
  const Plan::LoadBalancer& planned = r.Decided.LB;
  const cloud::LoadBalancer* live =
      planned.What == Act::Keep && planned.UUID == uuid && planned.Live ? &*planned.Live : nullptr;
  if (live != nullptr && planned.rulesSame()) {
    out.detail("  Forwarded headers rule: exists");
  } else if (auto st = cloud::ensureLBForwardedHeaders(r.Deadline, api, out, uuid, holdDomain);
             !st) {
    done.Outcome = failWrap(st.error(), "LB forwarded headers: {}");
    return done;
  }
  if (live != nullptr && cloud::missingCertificates(*live, done.TLSDomains).empty()) {
    for (const auto& d : done.TLSDomains) out.detail("  TLS certificate: {} (exists)", d);
  } else if (auto st =
                 cloud::ensureLBCertificates(r.Deadline, api, out, uuid, done.TLSDomains, book);
             !st) {
    done.Outcome = failWrap(st.error(), "LB certificates: {}");
    return done;
  }
  // Read last: the API gives a new load balancer its name a while after.
  if (auto dns = cloud::readLBDNSName(r.Deadline, api, uuid)) done.DNSName = *dns;
  return done;
}

// On a re-run whose load balancer is recorded, the firewall and load
// balancer steps need nothing the servers' checks find: they start now,
// beside the checks, with copies of what they read, and their steps show
// what they did. The bundles they make are recorded by the load balancer's
// step (they carry no labels: a run that is killed before then leaves them
// to the next run's look-up by name).
void startCloudAhead(Run& r) {
  if (r.State.LB.UUID.empty() || r.State.Network.UUID.empty()) return;
  CloudAhead& a = r.Ahead.emplace();
  a.LoadBalancerOut = std::make_unique<ui::DeferredReporter>(r.Out);
  cloud::BundleRecord book;
  book.Own = r.State.CertificateBundles;
  book.Pending = r.State.CertificateBundlesPending;
  a.Running =
      startLater([&r, out = a.LoadBalancerOut.get(), book = std::move(book),
                  uuids = std::array<std::string, 2>{r.State.Appview.UUID, r.State.Hold.UUID},
                  lb = r.State.LB.UUID, holdDomain = r.Values.HoldDomain,
                  domains = r.Decided.TLSDomains]() mutable {
        CloudAhead::Both both;
        const std::string ids[2] = {uuids[0], uuids[1]};
        both.Firewall = firewallOfBoth(r, ids);
        if (!both.Firewall.Outcome) return both;
        out->step("Load balancer: {} (exists)", lb);
        std::vector<std::string> made;
        book.Made = [&made](const std::string&, const std::string& uuid) -> Status {
          made.push_back(uuid);
          return {};
        };
        both.LoadBalancer = finishLoadBalancer(r, *out, lb, holdDomain, domains, book);
        both.LoadBalancer->MadeBundles = std::move(made);
        return both;
      });
}

// What ran ahead and is still running, taken into the run: the firewall's
// outcome, the load balancer's findings and the bundles it made (recorded
// and saved here).
void settleAhead(Run& r) {
  if (!r.Ahead || !r.Ahead->Running.pending()) return;
  CloudAhead& a = *r.Ahead;
  CloudAhead::Both both = a.Running.take();
  a.Firewall = std::move(both.Firewall);
  // The firewall's part failed: the load balancer's never ran.
  if (!both.LoadBalancer) return;
  LoadBalancerDone& lb = *both.LoadBalancer;
  r.TLSDomains = std::move(lb.TLSDomains);
  r.LBDNSName = std::move(lb.DNSName);
  r.MadeBundles.insert(r.MadeBundles.end(), lb.MadeBundles.begin(), lb.MadeBundles.end());
  a.LoadBalancer = std::move(lb.Outcome);
  if (!lb.MadeBundles.empty()) {
    r.State.CertificateBundles.insert(r.State.CertificateBundles.end(), lb.MadeBundles.begin(),
                                      lb.MadeBundles.end());
    Status saved = saveOrStop(*a.LoadBalancerOut, r.State);
    if (!saved && *a.LoadBalancer) a.LoadBalancer = std::move(saved);
  }
}

// The firewall's lines from what it did.
Status showFirewall(Run& r, const FirewallDone& done) {
  r.Out.step("Configuring firewall rules...");
  if (!done.Outcome) return done.Outcome;
  // An earlier rule set dropped the replies to the servers' own DNS, apt and
  // object-storage requests; said once, on the run that replaces it.
  if (!done.Replaced.empty()) {
    std::vector<std::string> names;
    for (Host host : done.Replaced) names.emplace_back(hostName(host));
    r.Out.detail(
        "  Firewall: replaced the earlier rule set on {} (replies to DNS, HTTP(S) and "
        "NTP are let in now)",
        fmt::format("{}", fmt::join(names, " and ")));
  }
  return {};
}

// After a servers step that failed: what ran ahead of the firewall and load
// balancer steps has changed the account all the same; it is awaited, taken
// in and shown before the error.
void showAheadOnFailure(Run& r) {
  if (!r.Ahead) return;
  settleAhead(r);
  if (r.Ahead->Firewall) (void)showFirewall(r, *r.Ahead->Firewall);
  if (r.Ahead->LoadBalancerOut) r.Ahead->LoadBalancerOut->replay(r.Out);
  r.Ahead.reset();
}

Status ensureServers(Run& r) {
  // The template the plan chose, when a server is created.
  if (r.Decided.TemplateError) return fail(*r.Decided.TemplateError);
  if (!r.Decided.TemplateLines.empty()) r.Out.text(r.Decided.TemplateLines);
  r.TemplateUUID = r.Decided.TemplateUUID;
  if (r.Decided.server(Host::Appview).What != Act::Keep &&
      r.Decided.server(Host::Hold).What != Act::Keep) {
    if (Status created = createBothServers(r); !created) {
      showAheadOnFailure(r);
      return created;
    }
    return {};
  }
  const bool addressed = !r.State.Appview.PublicIP.empty() && !r.State.Appview.PrivateIP.empty() &&
                         !r.State.Hold.PublicIP.empty() && !r.State.Hold.PrivateIP.empty();
  if (!r.State.Appview.UUID.empty() && !r.State.Hold.UUID.empty() && addressed) {
    startCloudAhead(r);
    if (Status checked = checkBothServers(r); !checked) {
      showAheadOnFailure(r);
      return checked;
    }
  } else {
    UC_TRY(serversOneByOne(r));
  }
  // What the servers step found to deploy is built while the cloud work
  // goes on.
  if (r.deploys()) startBuild(r, false);
  return {};
}

Status loadBalancerOn(Run& r, ui::Reporter& out) {
  const Plan::LoadBalancer& planned = r.Decided.LB;
  if (planned.What == Act::Keep) {
    out.step("Load balancer: {} (exists)", r.State.LB.UUID);
  } else {
    // The tier's name as the plan is called, with a capital ("Essentials").
    std::string tier = cloud::lbPlanOf(r.Settings);
    if (!tier.empty())
      tier[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(tier[0])));
    out.step("Creating load balancer ({} tier)...", tier);
    if (planned.What == Act::Adopt) {
      r.State.LB.UUID = planned.UUID;
      UC_TRY(saveOrStop(out, r.State, "load balancer " + r.State.LB.UUID));
      out.detail("  load balancer: {} (found by name, adopted)", r.State.LB.UUID);
    } else {
      auto lb = cloud::createLoadBalancer(r.Deadline, r.api(), out, r.Settings, r.Names,
                                          r.State.Network.UUID, r.State.Appview.PrivateIP,
                                          r.State.Hold.PrivateIP, r.Values.HoldDomain, owner(r));
      if (!lb) return failWrap(lb.error(), "create LB: {}");
      // Recorded before its rule and certificates are ensured.
      r.State.LB.UUID = lb->UUID;
      UC_TRY(saveOrStop(out, r.State, "load balancer " + r.State.LB.UUID));
    }
  }
  // The forwarded-headers rule and the certificates, on every run. Bundles
  // carry no labels: each is recorded as it is sent and as it is made.
  cloud::BundleRecord book;
  book.Own = r.State.CertificateBundles;
  book.Pending = r.State.CertificateBundlesPending;
  auto& pending = r.State.CertificateBundlesPending;
  book.Sending = [&r, &out, &pending](const std::string& name) -> Status {
    if (std::find(pending.begin(), pending.end(), name) == pending.end()) pending.push_back(name);
    return saveOrStop(out, r.State);
  };
  book.Made = [&r, &out, &pending](const std::string& name, const std::string& uuid) -> Status {
    r.MadeBundles.push_back(uuid);
    r.State.CertificateBundles.push_back(uuid);
    pending.erase(std::remove(pending.begin(), pending.end(), name), pending.end());
    return saveOrStop(out, r.State, "certificate bundle " + uuid);
  };
  LoadBalancerDone done =
      finishLoadBalancer(r, out, r.State.LB.UUID, r.Values.HoldDomain, r.Decided.TLSDomains, book);
  r.TLSDomains = std::move(done.TLSDomains);
  r.LBDNSName = std::move(done.DNSName);
  return done.Outcome;
}

Status configureFirewall(Run& r) {
  settleAhead(r);
  if (r.Ahead && r.Ahead->Firewall) {
    Status st = showFirewall(r, *r.Ahead->Firewall);
    // The load balancer ran ahead all the same: its lines before the error.
    if (!st && r.Ahead->LoadBalancerOut) r.Ahead->LoadBalancerOut->replay(r.Out);
    return st;
  }
  const std::string uuids[2] = {r.State.Appview.UUID, r.State.Hold.UUID};
  return showFirewall(r, firewallOfBoth(r, uuids));
}

Status ensureLoadBalancer(Run& r) {
  settleAhead(r);
  if (!r.Ahead || !r.Ahead->LoadBalancer) return loadBalancerOn(r, r.Out);
  r.Ahead->LoadBalancerOut->replay(r.Out);
  return *r.Ahead->LoadBalancer;
}

}  // namespace upcloud::provision
