// What a provision run will do, decided before it creates or changes
// anything: from the state (as confirm recorded left it), the look-ups by
// name (Claims) and reads that change nothing, side by side: the S3 secret
// from the hold, each recorded server's check read over ssh, both servers'
// firewall rules and the load balancer with its rules. The steps after it
// carry the plan out; the dry run shows it (planOf) and stops.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "cloud/loadbalancer.h"
#include "cloud/network.h"
#include "cloud/servers.h"
#include "commands/common.h"
#include "commands/companions.h"
#include "commands/deploy.h"
#include "commands/plan.h"
#include "commands/provision.h"
#include "remote/cloudinit.h"
#include "remote/derived.h"
#include "remote/sync.h"
#include "render/render.h"

namespace upcloud::provision {

namespace {

void decideStorage(Run& r, Plan::Storage& d) {
  const ObjectStorageState& os = r.State.ObjectStorage;
  r.S3SecretKey = r.Settings.S3SecretKey;
  if (!os.UUID.empty()) {
    d.What = Act::Keep;
    d.UUID = os.UUID;
    d.Region = os.Region;
    d.KeyID = os.AccessKeyID;
    d.Completes = os.Endpoint.empty() || os.Bucket.empty();
    readS3Secret(r);
    d.ReplacesKey = replacesAccessKey(r) && !os.AccessKeyID.empty();
    d.MakesKey = !d.ReplacesKey && os.AccessKeyID.empty();
    d.MakesBucket = os.Bucket.empty();
    return;
  }
  if (r.Claims && r.Claims->Storage) {
    d.What = Act::Adopt;
    d.UUID = r.Claims->Storage->UUID;
    d.Region = r.Claims->Storage->Region;
    return;
  }
  d.What = Act::Create;
  if (r.Claims) d.Region = r.Claims->StorageRegion;
  d.MakesKey = true;
  d.MakesBucket = true;
}

void decideNetwork(const Run& r, Plan::Network& d) {
  if (!r.State.Network.UUID.empty()) {
    d = {Act::Keep, r.State.Network.UUID};
  } else if (r.Claims && r.Claims->Network) {
    d = {Act::Adopt, *r.Claims->Network};
  } else {
    d = {Act::Create, ""};
  }
}

// A server's plan before anything is read: kept, adopted or created.
void decideServer(const Run& r, Host host, Plan::Server& d) {
  d.On = host;
  const ServerState& server = serverOf(r.State, host);
  if (!server.UUID.empty()) {
    d.What = Act::Keep;
    d.UUID = server.UUID;
    if (auto s = r.ServerStates.find(host); s != r.ServerStates.end()) d.State = s->second;
    if (auto p = r.ServerPlans.find(host); p != r.ServerPlans.end()) d.PlanName = p->second;
    d.ReadsAddresses = server.PublicIP.empty() || server.PrivateIP.empty();
    return;
  }
  const std::optional<cloud::ServerDetails>* claimed = nullptr;
  if (r.Claims) claimed = host == Host::Appview ? &r.Claims->Appview : &r.Claims->Hold;
  if (claimed != nullptr && *claimed) {
    d.What = Act::Adopt;
    d.UUID = (*claimed)->UUID;
  } else {
    d.What = Act::Create;
  }
}

// What a kept server's check will find, from its reads: the first-boot
// comparison, the main service's configuration, the binaries, each
// companion's unit and configuration. Reads nothing of the run but its fixed
// values, so both servers' run side by side.
Plan::Server readServerPlan(Run& r, Plan::Server d) {
  const Host host = d.On;
  const ServiceRow& main = mainServiceOn(host);
  const std::string& ip = serverOf(r.State, host).PublicIP;
  d.Reads = readServer(r, host);

  if (!comparesFirstBoot(r, host)) {
    d.Boot.What = Plan::FirstBoot::Is::NotCompared;
    d.Boot.Why = r.S3SecretUnknown.empty()
                     ? fmt::format("server state: {}, not started",
                                   d.State.empty() ? std::string("unknown") : d.State)
                     : "S3 secret unknown: " + r.S3SecretUnknown;
  } else if (auto script =
                 generateServerCloudInit(host, r.Settings, r.Values, companionsOn(host, r.State));
             !script) {
    d.Boot = {Plan::FirstBoot::Is::Unknown, script.error().message()};
  } else if (!d.Reads->Reference.ok()) {
    d.Boot = {Plan::FirstBoot::Is::Unknown,
              fmt::format("server not reached ({})", d.Reads->Reference.Status.error().message())};
  } else if (cloudInitAsks(d.Reads->Reference, *script)) {
    d.Boot = {Plan::FirstBoot::Is::Asks,
              d.Reads->Reference.missing() ? "has no reference copy" : "differs from today's"};
  } else {
    d.Boot = {Plan::FirstBoot::Is::Same, ""};
  }

  auto [binaries, configRead] = splitBinaryCheck(d.Reads->Check);
  d.Binaries = std::move(binaries);
  auto rendered = renderConfig(*main.ConfigTmpl, r.Values);
  if (!rendered) {
    d.ConfigError = wrap(rendered.error(), "{} config: {}", main.Name);
  } else if (auto preview = previewConfigKeys(*rendered, configRead, derivedValues(main, r.Values));
             !preview) {
    d.ConfigError = wrap(preview.error(), "{} config: {}", main.Name);
  } else {
    d.Config = std::move(*preview);
  }
  if (unreachableWithBinaries(r, host, d.Reads->Check)) return d;
  for (const ServiceRow* companion : companionsOn(host, r.State)) {
    Plan::Companion c;
    c.Presence = probeCompanion(r.remote(), *companion, r.Names, ip);
    if (c.Presence.Reached && c.Presence.Unit) {
      c.ConfigRead = readRemoteFile(r.remote(), ip, companion->configPath(r.Names));
      auto companionRendered = renderConfig(*companion->ConfigTmpl, r.Values);
      if (!companionRendered) {
        c.ConfigError = wrap(companionRendered.error(), "{} config: {}", companion->Name);
      } else if (auto preview = previewConfigKeys(*companionRendered, *c.ConfigRead,
                                                  derivedValues(*companion, r.Values));
                 !preview) {
        c.ConfigError = wrap(preview.error(), "{} config: {}", companion->Name);
      } else {
        c.Config = std::move(*preview);
      }
    }
    d.Companions.emplace_back(companion, std::move(c));
  }
  return d;
}

// How a kept server's firewall rules compare with the wanted ones.
struct FirewallSeen {
  Plan::Rules Rules = Plan::Rules::Set;
  size_t Now = 0;
  std::optional<Error> Failed;
};
FirewallSeen readFirewall(Run& r, const Plan::Server& d) {
  FirewallSeen seen;
  if (d.What != Act::Keep) return seen;
  auto now = r.api().getFirewallRules(r.Deadline, d.UUID);
  if (!now) {
    seen.Failed = now.error();
  } else if (!now->empty()) {
    seen.Now = now->size();
    seen.Rules = cloud::sameFirewallRules(*now, cloud::firewallRules()) ? Plan::Rules::Same
                                                                        : Plan::Rules::Replace;
  }
  return seen;
}

void decideLoadBalancer(const Run& r, Plan::LoadBalancer& d) {
  if (!r.State.LB.UUID.empty()) {
    d.What = Act::Keep;
    d.UUID = r.State.LB.UUID;
  } else if (r.Claims && r.Claims->LB) {
    d.What = Act::Adopt;
    d.UUID = r.Claims->LB->UUID;
  } else {
    d.What = Act::Create;
  }
}

void readLoadBalancer(Run& r, Plan::LoadBalancer& d, const std::string& holdDomain) {
  if (d.What != Act::Keep) return;
  auto lb = r.api().getLoadBalancer(r.Deadline, d.UUID);
  if (!lb) {
    d.RulesError = wrap(lb.error(), "get load balancer: {}");
    return;
  }
  d.Live = std::move(*lb);
  auto diffs = cloud::lbRuleDiffs(r.Deadline, r.api(), d.UUID, holdDomain);
  if (!diffs) {
    d.RulesError = diffs.error();
  } else {
    d.RuleDiffs = std::move(*diffs);
  }
}

}  // namespace

bool Plan::readsFinal() const {
  return ObjectStorage.What == Act::Keep && !ObjectStorage.Completes &&
         !ObjectStorage.ReplacesKey && !ObjectStorage.MakesKey && !ObjectStorage.MakesBucket;
}

bool Plan::LoadBalancer::rulesSame() const {
  return !RulesError && !RuleDiffs.empty() &&
         std::all_of(RuleDiffs.begin(), RuleDiffs.end(), [](const cloud::LBRuleDiff& d) {
           return d.What == cloud::LBRuleDiff::Kind::Same;
         });
}

Status decide(Run& r) {
  Plan& p = r.Decided;
  p = Plan{};
  decideStorage(r, p.ObjectStorage);
  decideNetwork(r, p.PrivateNetwork);
  for (size_t i = 0; i < kHosts.size(); ++i) decideServer(r, kHosts[i], p.Servers[i]);
  decideLoadBalancer(r, p.LB);
  if (p.Servers[0].What != Act::Keep || p.Servers[1].What != Act::Keep) {
    ui::DeferredReporter lines(r.Out);
    auto tmpl = cloud::findDebianTemplate(r.Deadline, r.api(), lines);
    if (tmpl) {
      p.TemplateUUID = *tmpl;
    } else {
      p.TemplateError = tmpl.error();
    }
    p.TemplateLines = lines.text();
  }
  const std::string holdDomain = holdDomainFor(r.Settings.Zone, r.Settings.BaseDomain);
  p.TLSDomains = {r.Settings.BaseDomain};
  p.TLSDomains.insert(p.TLSDomains.end(), r.Settings.RegistryDomains.begin(),
                      r.Settings.RegistryDomains.end());
  p.TLSDomains.push_back(holdDomain);

  // The values the servers' files are compared with: the recorded object
  // storage's (a storage step that makes or completes it changes them: the
  // servers step then reads afresh, see readsFinal).
  r.Values = makeConfigValues(r.State.ObjectStorage, r.S3SecretKey, r.Settings.Zone,
                              r.Settings.BaseDomain, r.Names, r.State.ScannerSecret);

  // Side by side: the reads of each kept server with its addresses, the
  // firewall rules of both, the load balancer. Each item fills its own
  // record; they are taken into the plan once all are in.
  enum class Item { Appview, Hold, Firewall, LB };
  std::vector<Item> items;
  for (size_t i = 0; i < kHosts.size(); ++i) {
    const Plan::Server& d = p.Servers[i];
    if (d.What == Act::Keep && !d.ReadsAddresses) {
      items.push_back(i == 0 ? Item::Appview : Item::Hold);
    }
  }
  items.push_back(Item::Firewall);
  items.push_back(Item::LB);
  std::array<Plan::Server, 2> servers = p.Servers;
  std::array<FirewallSeen, 2> firewalls;
  Plan::LoadBalancer lb = p.LB;
  UC_TRY(sideBySide(
      items.size(),
      [&](size_t i) -> bool {
        switch (items[i]) {
          case Item::Appview:
            servers[0] = readServerPlan(r, servers[0]);
            break;
          case Item::Hold:
            servers[1] = readServerPlan(r, servers[1]);
            break;
          case Item::Firewall:
            for (size_t h = 0; h < kHosts.size(); ++h) firewalls[h] = readFirewall(r, p.Servers[h]);
            break;
          case Item::LB:
            readLoadBalancer(r, lb, holdDomain);
            break;
        }
        return true;
      },
      [](size_t, bool) -> Status { return {}; }));
  for (size_t h = 0; h < kHosts.size(); ++h) {
    p.Servers[h] = std::move(servers[h]);
    p.Servers[h].Firewall = firewalls[h].Rules;
    p.Servers[h].RulesNow = firewalls[h].Now;
    p.Servers[h].FirewallError = std::move(firewalls[h].Failed);
  }
  p.LB = std::move(lb);
  return {};
}

}  // namespace upcloud::provision
