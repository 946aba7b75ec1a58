// What a provision run would do, worked out with read-only look-ups only:
// the steps up to the pickers (lock, load, preflight, zone and plan), then,
// for each resource, what the state records and the API or the server says
// about it. Nothing is saved, created, written or asked beyond the pickers.
#include <fmt/format.h>

#include <algorithm>

#include "cloud/loadbalancer.h"
#include "cloud/lookup.h"
#include "cloud/network.h"
#include "cloud/objectstorage.h"
#include "cloud/pricing.h"
#include "cloud/servers.h"
#include "commands/common.h"
#include "commands/companions.h"
#include "commands/deploy.h"
#include "commands/plan.h"
#include "commands/preflight.h"
#include "commands/provision.h"
#include "core/strings.h"
#include "remote/cloudinit.h"
#include "remote/sync.h"
#include "render/render.h"

namespace upcloud {

namespace provision {

namespace {

using plan::Change;
using plan::Section;

std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The services the state (as this run would leave it) switches on: the
// switches asked for are set in the run's record only.
void switchRequested(Run& r, plan::Plan& p) {
  for (const ServiceRow* row : requestedCompanions(r.Options.WithScanner, r.Options.WithLabeler)) {
    if (r.State.*row->Switch) continue;
    r.State.*row->Switch = true;
    Section& s = p.section(fmt::format("Service {}", row->Name));
    s.add(Change::Create, fmt::format("{} switched on (recorded in state.json)", row->Name));
    if (row == &kScannerService && r.State.ScannerSecret.empty()) {
      s.add(Change::Create, "scanner shared secret (generated, recorded in state.json)");
    }
  }
}

// The plan's estimate: the plan name from the flags or the picker, or the
// one the recorded appview server has.
void estimate(Run& r, plan::Plan& p, const std::string& recordedPlan) {
  const std::string planName = !r.Settings.Plan.empty() ? r.Settings.Plan : recordedPlan;
  if (planName.empty()) return;
  std::optional<cloud::Plan> info;
  if (auto plans = r.api().getPlans(r.Deadline)) {
    for (const auto& pl : *plans) {
      if (pl.Name == planName) info = pl;
    }
  }
  p.Price = cloud::estimateDeployment(cloud::readZonePrices(r.Deadline, r.api(), r.Settings.Zone),
                                      planName, info, cloud::lbPlanOf(r.Settings));
}

void planObjectStorage(Run& r, plan::Plan& p) {
  ObjectStorageState& os = r.State.ObjectStorage;
  const std::string name = r.Names.S3Name();
  Section& s = p.section("Object storage " + name);
  r.S3SecretKey = r.Settings.S3SecretKey;
  if (os.UUID.empty()) {
    auto region = cloud::chooseStorageRegion(r.Deadline, r.api(), r.Out, r.Settings.Zone);
    if (!region) {
      s.add(Change::Unknown, "region: " + region.error().message());
      return;
    }
    auto found = cloud::findObjectStorageByName(r.Deadline, r.api(), *region, name, owner(r));
    if (!found) {
      s.add(Change::Unknown, "look-up by name failed: " + found.error().message());
      return;
    }
    if (*found) {
      s.add(Change::Change,
            fmt::format("{} found by name: adopted and recorded; its user, access key and bucket "
                        "completed where missing",
                        (*found)->UUID));
      return;
    }
    s.add(Change::Create, fmt::format("object storage {} in region {} (its uuid comes with the "
                                      "API's reply)",
                                      name, *region));
    s.add(Change::Create, fmt::format("user {} with its policy", name));
    s.add(Change::Create, "access key (its secret is shown once)");
    s.add(Change::Create, fmt::format("bucket {}", name));
    return;
  }
  auto live = r.api().getObjectStorage(r.Deadline, os.UUID);
  if (live) {
    s.add(Change::Unchanged, fmt::format("{} (region {})", os.UUID, live->Region));
  } else {
    s.add(Change::Unknown, fmt::format("{}: {}", os.UUID, live.error().message()));
  }
  if (os.Endpoint.empty() || os.Bucket.empty()) {
    s.add(Change::Change, "endpoint, bucket and access key read from the API and recorded");
  }
  takeS3SecretFromHold(r);
  if (replacesAccessKey(r) && !os.AccessKeyID.empty()) {
    s.add(Change::Change, fmt::format("access key {} replaced: its secret is not known (no "
                                      "--s3-secret, no hold server); the new secret is shown once",
                                      os.AccessKeyID));
  } else if (os.AccessKeyID.empty()) {
    s.add(Change::Create, "access key (its secret is shown once)");
  }
  if (os.Bucket.empty()) s.add(Change::Create, fmt::format("bucket {}", name));
}

void planNetwork(Run& r, plan::Plan& p) {
  Section& s = p.section("Private network " + r.Names.NetworkName());
  const std::string& uuid = r.State.Network.UUID;
  if (!uuid.empty()) {
    auto live = r.api().getNetwork(r.Deadline, uuid);
    if (live) {
      s.add(Change::Unchanged, uuid);
    } else {
      s.add(Change::Unknown, fmt::format("{}: {}", uuid, live.error().message()));
    }
    return;
  }
  auto found = cloud::findPrivateNetworkByName(r.Deadline, r.api(), r.Settings.Zone,
                                               r.Names.NetworkName(), owner(r));
  if (!found) {
    s.add(Change::Unknown, "look-up by name failed: " + found.error().message());
  } else if (*found) {
    s.add(Change::Change, fmt::format("{} found by name: adopted and recorded", **found));
  } else {
    s.add(Change::Create,
          fmt::format("{} ({})", r.Names.NetworkName(), cloud::kPrivateNetworkCIDR));
  }
}

std::vector<std::string> outputsOf(const std::vector<const ServiceRow*>& rows) {
  std::vector<std::string> names;
  for (const ServiceRow* row : rows) names.push_back(row->BuildOutput);
  return names;
}

// A recorded server: its state at the API, then what the checks of a re-run
// read (first-boot reference copy, binaries, configurations), read now.
// Returns the recorded server's plan name, when the API gave it.
std::string planExistingServer(Run& r, Host host, Section& s) {
  const ServiceRow& main = mainServiceOn(host);
  ServerState& server = serverOf(r.State, host);
  std::string planName;
  auto details = r.api().getServerDetails(r.Deadline, server.UUID);
  if (!details) {
    s.add(Change::Unknown, fmt::format("{}: {}", server.UUID, details.error().message()));
  } else {
    planName = details->Plan;
    s.add(Change::Unchanged,
          fmt::format("{} ({}, plan {})", server.UUID, details->State, details->Plan));
  }
  if (server.PublicIP.empty() || server.PrivateIP.empty()) {
    s.add(Change::Change, "addresses read from the API and recorded");
  }
  if (server.PublicIP.empty()) {
    s.add(Change::Unknown, "first-boot script, configuration and binaries: no address to reach");
    return planName;
  }
  const std::string& ip = server.PublicIP;
  const std::vector<const ServiceRow*> services = servicesOn(host, r.State);
  // What the run's own check reads (a binary of another digest than the
  // recorded one counts as missing there too).
  ServerReads reads = readServer(r, host);
  const RemoteRead& reference = reads.Reference;
  SSHResult checked = std::move(reads.Check);

  // The first-boot script.
  auto script = generateServerCloudInit(host, r.Settings, r.Values, companionsOn(host, r.State));
  if (!comparesFirstBoot(r, host)) {
    s.add(Change::Unknown, fmt::format("first-boot script: not compared (S3 secret unknown: {})",
                                       r.S3SecretUnknown));
  } else if (!script) {
    s.add(Change::Unknown, "first-boot script: " + script.error().message());
  } else if (!reference.ok()) {
    s.add(Change::Unknown, fmt::format("first-boot script: server not reached ({})",
                                       reference.Status.error().message()));
  } else if (cloudInitAsks(reference, *script)) {
    s.add(Change::Change,
          fmt::format("first-boot script {} (the run asks whether to re-run it)",
                      reference.missing() ? "has no reference copy" : "differs from today's"));
  } else {
    s.add(Change::Unchanged, "first-boot script");
  }

  // The main service's configuration and the binaries.
  auto [binaryCheck, configRead] = splitBinaryCheck(std::move(checked));
  auto rendered = renderConfig(*main.ConfigTmpl, r.Values);
  if (!rendered) {
    s.add(Change::Unknown, fmt::format("{} config: {}", main.Name, rendered.error().message()));
  } else {
    plan::addConfigItems(s, main, main.configPath(r.Names), *rendered, configRead,
                         derivedValues(main, r.Values));
  }
  for (const ServiceRow* companion : companionsOn(host, r.State)) {
    CompanionPresence presence = probeCompanion(r.remote(), *companion, r.Names, ip);
    if (!presence.Reached) {
      s.add(Change::Unknown, fmt::format("{}: server not reached", companion->Name));
      continue;
    }
    if (!presence.Unit) {
      s.add(Change::Create,
            fmt::format("{} set up (user, data directory, configuration, unit)", companion->Name));
      continue;
    }
    auto companionRendered = renderConfig(*companion->ConfigTmpl, r.Values);
    if (!companionRendered) {
      s.add(Change::Unknown,
            fmt::format("{} config: {}", companion->Name, companionRendered.error().message()));
      continue;
    }
    const std::string path = companion->configPath(r.Names);
    plan::addConfigItems(s, *companion, path, *companionRendered,
                         readRemoteFile(r.remote(), ip, path), derivedValues(*companion, r.Values));
  }
  if (!binaryCheck.Known) {
    s.add(Change::Unknown,
          "binaries: not checked (server not reached); a run builds and uploads them");
    return planName;
  }
  std::vector<std::string> missing;
  for (const ServiceRow* row : services) {
    const std::string path = row->binaryPath(r.Names);
    if (std::find(binaryCheck.Missing.begin(), binaryCheck.Missing.end(), path) !=
        binaryCheck.Missing.end()) {
      missing.push_back(row->BuildOutput);
    }
  }
  if (missing.empty()) {
    s.add(Change::Unchanged, "binaries");
  } else {
    s.add(Change::Create, "binaries built and uploaded: " + joinedNames(missing));
  }
  return planName;
}

// Returns the plan name of a recorded appview server (for the estimate).
std::string planServers(Run& r, plan::Plan& p) {
  std::string recordedPlan;
  r.Values = makeConfigValues(r.State.ObjectStorage, r.S3SecretKey, r.Settings.Zone,
                              r.Settings.BaseDomain, r.Names, r.State.ScannerSecret);
  for (Host host : kHosts) {
    const ServiceRow& main = mainServiceOn(host);
    const std::string title = main.serviceName(r.Names);
    Section& s = p.section(fmt::format("{} server {}", main.Title, title));
    if (!serverOf(r.State, host).UUID.empty()) {
      std::string planName = planExistingServer(r, host, s);
      if (host == Host::Appview) recordedPlan = planName;
      continue;
    }
    auto found = cloud::findServerByName(r.Deadline, r.api(), r.Settings.Zone, title, owner(r));
    if (!found) {
      s.add(Change::Unknown, "look-up by name failed: " + found.error().message());
      continue;
    }
    const auto services = servicesOn(host, r.State);
    if (*found) {
      s.add(Change::Change, fmt::format("{} found by name: adopted and recorded; waited for, "
                                        "then its binaries built and uploaded",
                                        (*found)->UUID));
      continue;
    }
    auto tmpl = cloud::findDebianTemplate(r.Deadline, r.api(), r.Out);
    s.add(Change::Create,
          fmt::format("server {} (plan {}, Debian template {}; its uuid and addresses come with "
                      "the API's replies)",
                      title, r.Settings.Plan, tmpl ? *tmpl : "unknown: " + tmpl.error().message()));
    s.add(Change::Create, "first-boot script (the server's user data)");
    s.add(Change::Create, "binaries built and uploaded: " + joinedNames(outputsOf(services)));
  }
  return recordedPlan;
}

void planFirewall(Run& r, plan::Plan& p) {
  Section& s = p.section("Firewall rules");
  const auto wanted = cloud::firewallRules();
  for (Host host : kHosts) {
    const ServerState& server = serverOf(r.State, host);
    if (server.UUID.empty()) {
      s.add(Change::Create, fmt::format("{}: {} rules", hostName(host), wanted.size()));
      continue;
    }
    auto current = r.api().getFirewallRules(r.Deadline, server.UUID);
    if (!current) {
      s.add(Change::Unknown, fmt::format("{}: {}", hostName(host), current.error().message()));
    } else if (cloud::sameFirewallRules(*current, wanted)) {
      s.add(Change::Unchanged, fmt::format("{}: {} rules", hostName(host), wanted.size()));
    } else {
      s.add(Change::Change, fmt::format("{}: {} rules replaced by the {} wanted", hostName(host),
                                        current->size(), wanted.size()));
    }
  }
}

void planLoadBalancer(Run& r, plan::Plan& p) {
  Section& s = p.section("Load balancer " + r.Names.LBName());
  std::vector<std::string> domains = {r.Settings.BaseDomain};
  domains.insert(domains.end(), r.Settings.RegistryDomains.begin(),
                 r.Settings.RegistryDomains.end());
  domains.push_back(holdDomainFor(r.Settings.Zone, r.Settings.BaseDomain));
  auto created = [&](const std::string& how) {
    s.add(Change::Create, how);
    s.add(Change::Create, fmt::format("rules {}, {} ({}) and {} ({})", cloud::kRouteHoldRule,
                                      cloud::kForwardedHeadersRule, cloud::kHTTPSFrontend,
                                      cloud::kRedirectRule, cloud::kHTTPRedirectFrontend));
    for (const auto& d : domains) s.add(Change::Create, "TLS certificate " + d);
    s.add(Change::Unknown, "its DNS name (for the CNAME records): known once the API has made it");
  };
  const std::string& uuid = r.State.LB.UUID;
  if (uuid.empty()) {
    auto found = cloud::findLoadBalancerByName(r.Deadline, r.api(), r.Settings.Zone,
                                               r.Names.LBName(), owner(r));
    if (!found) {
      s.add(Change::Unknown, "look-up by name failed: " + found.error().message());
    } else if (*found) {
      s.add(Change::Change, fmt::format("{} found by name: adopted and recorded; its rule and "
                                        "certificates completed where missing",
                                        (*found)->UUID));
    } else {
      created(fmt::format("{} (plan {})", r.Names.LBName(), cloud::lbPlanOf(r.Settings)));
    }
    return;
  }
  auto lb = r.api().getLoadBalancer(r.Deadline, uuid);
  if (!lb) {
    s.add(Change::Unknown, fmt::format("{}: {}", uuid, lb.error().message()));
    return;
  }
  s.add(Change::Unchanged, fmt::format("{} ({})", uuid, lb->OperationalState));
  auto diffs = cloud::lbRuleDiffs(r.Deadline, r.api(), uuid,
                                  holdDomainFor(r.Settings.Zone, r.Settings.BaseDomain));
  if (!diffs) {
    s.add(Change::Unknown, "rules: " + diffs.error().message());
  } else {
    for (const cloud::LBRuleDiff& d : *diffs) {
      const std::string what = fmt::format("rule {} ({})", d.Name, d.Frontend);
      switch (d.What) {
        case cloud::LBRuleDiff::Kind::Same:
          s.add(Change::Unchanged, what);
          break;
        case cloud::LBRuleDiff::Kind::Differs:
          s.add(Change::Change, what + " replaced");
          break;
        case cloud::LBRuleDiff::Kind::Missing:
          s.add(Change::Create, what);
          break;
      }
    }
  }
  const cloud::LBFrontend* https = nullptr;
  for (const auto& fe : lb->Frontends) {
    if (fe.Name == cloud::kHTTPSFrontend) https = &fe;
  }
  for (const auto& d : domains) {
    const std::string name = cloud::lbCertificateName(d);
    bool has = https != nullptr &&
               std::any_of(https->TLSConfigs.begin(), https->TLSConfigs.end(),
                           [&](const cloud::LBTLSConfig& t) { return t.Name == name; });
    s.add(has ? Change::Unchanged : Change::Create, "TLS certificate " + d);
  }
}

}  // namespace

}  // namespace provision

Result<bool> planProvision(const ProvisionOptions& options, ui::Reporter& out) {
  // The steps' own lines are not the plan: they are kept out of sight.
  ui::DeferredReporter quiet(out);
  provision::Run r(options, quiet);
  // clang-format off
  static constexpr Step<provision::Run> kSteps[] = {
      {"lock",               lockRun<provision::Run>},
      {"load",               provision::load},
      {"preflight",          provision::preflight},
      {"pick zone and plan", provision::pickZoneAndPlan},
  };
  // clang-format on
  UC_TRY(runSteps<provision::Run>(r, kSteps));

  plan::Plan p;
  p.Command = "provision";
  provision::switchRequested(r, p);
  if (r.State.ScannerEnabled && r.State.ScannerSecret.empty()) {
    // A stand-in for the secret the run would generate: the plan compares
    // keys and scripts, and the hold's would differ from today's either way.
    r.State.ScannerSecret = std::string(64, '0');
  }
  provision::planObjectStorage(r, p);
  provision::planNetwork(r, p);
  std::string recordedPlan = provision::planServers(r, p);
  provision::planFirewall(r, p);
  provision::planLoadBalancer(r, p);
  provision::estimate(r, p, recordedPlan);
  plan::showPlan(out, p);
  return p.changes();
}

}  // namespace upcloud
