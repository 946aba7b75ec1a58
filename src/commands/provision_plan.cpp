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
#include "commands/recorded.h"
#include "core/strings.h"
#include "remote/cloudinit.h"
#include "remote/sync.h"
#include "render/render.h"

namespace upcloud {

namespace provision {

namespace {

using plan::Change;
using plan::Section;

// The separator goes before a name once the text is non-empty, so no trailing comma has to be cut
// off: "a" and "b" give "a, b", and an empty list gives an empty string.
std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// confirm recorded, the record left unsaved.
Status confirmRecordedUnsaved(Run& r) {
  // Wrapped in a function that takes just the Run so that it fits the step table in planProvision.
  // Save::No is what keeps the confirmation from writing the state file; the server states and
  // plans go into the Run, where later steps such as decide can use them.
  return confirmRecordedResources(r.Deadline, r.api(), r.Out, r.State, r.ServerStates, Save::No,
                                  &r.ServerPlans);
}

// The companions this run switches on: the dry run sets them in its record
// only (switchRequested), a run records them (switchServices).
void showSwitchedOn(const Run& r, plan::Plan& p) {
  // SwitchedOn holds the companions that were off before this run, so one that was on already gets
  // no line here.
  for (const ServiceRow* row : r.SwitchedOn) {
    Section& s = p.section(fmt::format("Service {}", row->Name));
    s.add(Change::Create, fmt::format("{} switched on (recorded in state.json)", row->Name));
    // The secret belongs to the scanner's section alone, and is listed just when the record had
    // none; a recorded secret is kept and not mentioned.
    if (row == &kScannerService && r.SecretGenerated) {
      s.add(Change::Create, "scanner shared secret (generated, recorded in state.json)");
    }
  }
}

// The dry run's switches: set in the run's record only.
void switchRequested(Run& r) {
  // Must run before decide and the show functions: they are given r.State, and servicesOn picks a
  // host's services from it. With the switches set late, a newly requested companion would be
  // absent from the list of binaries.
  for (const ServiceRow* row : requestedCompanions(r.Options.WithScanner, r.Options.WithLabeler)) {
    // A companion already switched on is passed over, so asking for it again reports no change.
    if (r.State.*row->Switch) continue;
    r.State.*row->Switch = true;
    r.SwitchedOn.push_back(row);
    if (row == &kScannerService && r.State.ScannerSecret.empty()) {
      r.SecretGenerated = true;
      // A stand-in for the secret the run would generate: the plan compares
      // keys and scripts, and the hold's would differ from today's either way.
      r.State.ScannerSecret = std::string(64, '0');
    }
  }
}

// The plan's estimate: the plan name from the flags or the picker, or the
// one the recorded appview server has.
void estimate(Run& r, plan::Plan& p) {
  // When neither a flag nor the picker set a plan, for example because both servers are recorded,
  // the appview server's plan stands in for the deployment's.
  const std::string planName =
      !r.Settings.Plan.empty() ? r.Settings.Plan : r.Decided.server(Host::Appview).PlanName;
  // Without a plan name there is nothing to price; the plan is then shown with its Price as it
  // was, and the run does not fail.
  if (planName.empty()) return;
  // Stays empty when the plan list cannot be read or has no plan of that name. The estimate is
  // still made, with the name alone, so a failed look-up here does not stop the dry run.
  std::optional<cloud::Plan> info;
  if (auto plans = r.api().getPlans(r.Deadline)) {
    for (const auto& pl : *plans) {
      if (pl.Name == planName) info = pl;
    }
  }
  p.Price = cloud::estimateDeployment(cloud::readZonePrices(r.Deadline, r.api(), r.Settings.Zone),
                                      planName, info, cloud::lbPlanOf(r.Settings));
}

// Adopt and Create return from inside the switch; only Keep goes on to the lines after it.
// Completes, ReplacesKey, MakesKey and MakesBucket therefore show up for a recorded storage only,
// while an adopted one gets a single line that covers them all.
void showObjectStorage(const Run& r, plan::Plan& p) {
  const Plan::Storage& d = r.Decided.ObjectStorage;
  // One name serves the storage, its user and its bucket, which is why the same text appears in
  // each of their lines.
  const std::string name = r.Names.S3Name();
  Section& s = p.section("Object storage " + name);
  const plan::Target storage{"object_storage", name, d.UUID};
  switch (d.What) {
    case Act::Adopt:
      s.add(Change::Change,
            fmt::format("{} found by name: adopted and recorded; its user, access key and bucket "
                        "completed where missing",
                        d.UUID),
            storage);
      return;
    case Act::Create:
      s.add(Change::Create,
            fmt::format("object storage {} in region {} (its uuid comes with the API's reply)",
                        name, d.Region),
            storage);
      s.add(Change::Create, fmt::format("user {} with its policy", name));
      s.add(Change::Create, "access key (its secret is shown once)");
      s.add(Change::Create, fmt::format("bucket {}", name));
      return;
    case Act::Keep:
      break;
  }
  s.add(Change::Unchanged, fmt::format("{} (region {})", d.UUID, d.Region), storage);
  if (d.Completes) {
    s.add(Change::Change, "endpoint, bucket and access key read from the API and recorded");
  }
  // A replacement is tested first and excludes the plain creation: with both flags set, one line
  // about the key is shown, not two.
  if (d.ReplacesKey) {
    s.add(Change::Change, fmt::format("access key {} replaced: its secret is not known (no "
                                      "--s3-secret, no hold server); the new secret is shown once",
                                      d.KeyID));
  } else if (d.MakesKey) {
    s.add(Change::Create, "access key (its secret is shown once)");
  }
  if (d.MakesBucket) s.add(Change::Create, fmt::format("bucket {}", name));
}

void showNetwork(const Run& r, plan::Plan& p) {
  // Act::Adopt counts as a change although the network itself exists: what changes is the state
  // file, which gains its UUID.
  const Plan::Network& d = r.Decided.PrivateNetwork;
  Section& s = p.section("Private network " + r.Names.NetworkName());
  const plan::Target network{"network", r.Names.NetworkName(), d.UUID};
  switch (d.What) {
    case Act::Keep:
      s.add(Change::Unchanged, d.UUID, network);
      break;
    case Act::Adopt:
      s.add(Change::Change, fmt::format("{} found by name: adopted and recorded", d.UUID), network);
      break;
    case Act::Create:
      s.add(Change::Create,
            fmt::format("{} ({})", r.Names.NetworkName(), cloud::kPrivateNetworkCIDR), network);
      break;
  }
}

// Keeps the order of the rows. A server to be created lists its whole set this way; a kept one
// lists just what is missing, worked out in showKeptServer.
std::vector<std::string> outputsOf(const std::vector<const ServiceRow*>& rows) {
  std::vector<std::string> names;
  for (const ServiceRow* row : rows) names.push_back(row->BuildOutput);
  return names;
}

// A kept server: its state at the API, then what its check read.
void showKeptServer(const Run& r, const Plan::Server& d, Section& s) {
  const Host host = d.On;
  const ServiceRow& main = mainServiceOn(host);
  const plan::Target server{"server", main.serviceName(r.Names), d.UUID};
  // An empty state means there is no API answer to show for this server, so the line falls back to
  // the UUID and leaves out state and plan.
  if (d.State.empty()) {
    s.add(Change::Unchanged, d.UUID, server);
  } else {
    s.add(Change::Unchanged, fmt::format("{} ({}, plan {})", d.UUID, d.State, d.PlanName), server);
  }
  // Everything further down was read over the server's address. Without one there is nothing to
  // compare, so a single Unknown line replaces those items and the function ends here.
  if (d.ReadsAddresses) {
    s.add(Change::Change, "addresses read from the API and recorded");
    s.add(Change::Unknown,
          "first-boot script, configuration and binaries: read once its addresses are known");
    return;
  }
  // Nothing was read from the server, so the function stops rather than show the untouched
  // defaults of Boot, Config and Binaries as if they were findings.
  if (!d.Reads) return;
  switch (d.Boot.What) {
    case Plan::FirstBoot::Is::NotCompared:
      s.add(Change::Unknown, fmt::format("first-boot script: not compared ({})", d.Boot.Why));
      break;
    case Plan::FirstBoot::Is::Unknown:
      s.add(Change::Unknown, "first-boot script: " + d.Boot.Why);
      break;
    // Counted as a change even though the operator may still decline it when the run asks.
    case Plan::FirstBoot::Is::Asks:
      s.add(Change::Change,
            fmt::format("first-boot script {} (the run asks whether to re-run it)", d.Boot.Why));
      break;
    case Plan::FirstBoot::Is::Same:
      s.add(Change::Unchanged, "first-boot script");
      break;
  }
  // An unreadable configuration does not end the function: the companions and the binaries have
  // results of their own and are still shown.
  if (d.ConfigError) {
    s.add(Change::Unknown, d.ConfigError->message());
  } else {
    plan::addConfigPreviewItems(s, main, main.configPath(r.Names), d.Config);
  }
  for (const auto& [companion, c] : d.Companions) {
    // Reached has to be tested before Unit. On a server that did not answer, a false Unit says
    // nothing, and testing it first would announce a set-up that may not be needed.
    if (!c.Presence.Reached) {
      s.add(Change::Unknown, fmt::format("{}: server not reached", companion->Name));
    } else if (!c.Presence.Unit) {
      s.add(Change::Create,
            fmt::format("{} set up (user, data directory, configuration, unit)", companion->Name));
    } else if (c.ConfigError) {
      s.add(Change::Unknown, c.ConfigError->message());
    } else {
      plan::addConfigPreviewItems(s, *companion, companion->configPath(r.Names), c.Config);
    }
  }
  // Must come before Missing is looked at: an unchecked server could have an empty list there,
  // which would read as all binaries present.
  if (!d.Binaries.Known) {
    s.add(Change::Unknown,
          "binaries: not checked (server not reached); a run builds and uploads them");
    return;
  }
  // Binaries.Missing holds paths on the server, while the plan names build outputs, so each
  // service's path is looked up in it. If just a companion's path is listed, the line names that
  // companion's output and not the main service's.
  std::vector<std::string> missing;
  for (const ServiceRow* row : servicesOn(host, r.State)) {
    const std::string path = row->binaryPath(r.Names);
    if (std::find(d.Binaries.Missing.begin(), d.Binaries.Missing.end(), path) !=
        d.Binaries.Missing.end()) {
      missing.push_back(row->BuildOutput);
    }
  }
  if (missing.empty()) {
    s.add(Change::Unchanged, "binaries");
  } else {
    s.add(Change::Create, "binaries built and uploaded: " + joinedNames(missing));
  }
}

void showServers(const Run& r, plan::Plan& p) {
  for (const Plan::Server& d : r.Decided.Servers) {
    const ServiceRow& main = mainServiceOn(d.On);
    const std::string title = main.serviceName(r.Names);
    Section& s = p.section(fmt::format("{} server {}", main.Title, title));
    // Taken from the record after switchRequested, so a new server's list of binaries includes the
    // companions this run switches on.
    const auto services = servicesOn(d.On, r.State);
    switch (d.What) {
      case Act::Keep:
        showKeptServer(r, d, s);
        break;
      case Act::Adopt:
        s.add(Change::Change,
              fmt::format("{} found by name: adopted and recorded; waited for, then its binaries "
                          "built and uploaded",
                          d.UUID),
              plan::Target{"server", title, d.UUID});
        break;
      case Act::Create:
        // A template that could not be found does not fail the plan; the reason is put in place of
        // the template's UUID. The target has an empty UUID because the server does not exist yet.
        s.add(Change::Create,
              fmt::format("server {} (plan {}, Debian template {}; its uuid and addresses "
                          "come with the API's replies)",
                          title, r.Settings.Plan,
                          r.Decided.TemplateError ? "unknown: " + r.Decided.TemplateError->message()
                                                  : r.Decided.TemplateUUID),
              plan::Target{"server", title, ""});
        s.add(Change::Create, "first-boot script (the server's user data)");
        s.add(Change::Create, "binaries built and uploaded: " + joinedNames(outputsOf(services)));
        break;
    }
  }
}

void showFirewall(const Run& r, plan::Plan& p) {
  Section& s = p.section("Firewall rules");
  // The count comes from the same rule set for both hosts, so the text follows when a rule is
  // added to it.
  const size_t wanted = cloud::firewallRules().size();
  for (const Plan::Server& d : r.Decided.Servers) {
    const char* host = hostName(d.On);
    const plan::Target rules{"firewall", host, d.UUID};
    // Adopted servers land here together with new ones: their present rules are not consulted, and
    // the full set is listed as created.
    if (d.What != Act::Keep) {
      // The error is tested before the comparison, since d.Firewall means nothing when the rules
      // could not be read.
      s.add(Change::Create, fmt::format("{}: {} rules", host, wanted), rules);
    } else if (d.FirewallError) {
      s.add(Change::Unknown,
            fmt::format("{}: {} (the run sets the {} wanted)", host, d.FirewallError->message(),
                        wanted),
            rules);
    } else if (d.Firewall == Plan::Rules::Same) {
      s.add(Change::Unchanged, fmt::format("{}: {} rules", host, wanted), rules);
    } else if (d.Firewall == Plan::Rules::Replace) {
      s.add(Change::Change,
            fmt::format("{}: {} rules replaced by the {} wanted", host, d.RulesNow, wanted), rules);
    } else {
      // What remains after Same and Replace: a kept server that is given its rules with none
      // reported as replaced.
      s.add(Change::Create, fmt::format("{}: {} rules", host, wanted), rules);
    }
  }
}

void showLoadBalancer(const Run& r, plan::Plan& p) {
  const Plan::LoadBalancer& d = r.Decided.LB;
  Section& s = p.section("Load balancer " + r.Names.LBName());
  const plan::Target lb{"load_balancer", r.Names.LBName(), d.UUID};
  // Rules have no UUID of their own here; their targets carry the load balancer's, with the rule's
  // name to tell them apart.
  auto rule = [&](const std::string& name) {
    return plan::Target{"load_balancer_rule", name, d.UUID};
  };
  switch (d.What) {
    case Act::Adopt:
      s.add(Change::Change,
            fmt::format("{} found by name: adopted and recorded; its rule and certificates "
                        "completed where missing",
                        d.UUID),
            lb);
      return;
    case Act::Create:
      s.add(Change::Create,
            fmt::format("{} (plan {})", r.Names.LBName(), cloud::lbPlanOf(r.Settings)), lb);
      s.add(Change::Create, fmt::format("rules {}, {} ({}) and {} ({})", cloud::kRouteHoldRule,
                                        cloud::kForwardedHeadersRule, cloud::kHTTPSFrontend,
                                        cloud::kRedirectRule, cloud::kHTTPRedirectFrontend));
      for (const auto& domain : r.Decided.TLSDomains) {
        s.add(Change::Create, "TLS certificate " + domain);
      }
      s.add(Change::Unknown,
            "its DNS name (for the CNAME records): known once the API has made it");
      return;
    case Act::Keep:
      break;
  }
  // A kept load balancer without Live must come with RulesError set, as its message is the text
  // shown. The return is needed too: the lines below dereference Live.
  if (!d.Live) {
    s.add(Change::Unknown, fmt::format("{}: {}", d.UUID, d.RulesError->message()), lb);
    return;
  }
  s.add(Change::Unchanged, fmt::format("{} ({})", d.UUID, d.Live->OperationalState), lb);
  // Here the load balancer was read but its rules could not be compared. The certificates are
  // still listed, because they are worked out from Live and not from the rule differences.
  if (d.RulesError) {
    s.add(Change::Unknown, "rules: " + d.RulesError->message());
  } else {
    for (const cloud::LBRuleDiff& diff : d.RuleDiffs) {
      const std::string what = fmt::format("rule {} ({})", diff.Name, diff.Frontend);
      switch (diff.What) {
        case cloud::LBRuleDiff::Kind::Same:
          s.add(Change::Unchanged, what, rule(diff.Name));
          break;
        case cloud::LBRuleDiff::Kind::Differs:
          s.add(Change::Change, what + " replaced", rule(diff.Name));
          break;
        case cloud::LBRuleDiff::Kind::Missing:
          s.add(Change::Create, what, rule(diff.Name));
          break;
      }
    }
  }
  // The wanted domains are walked, not the missing ones, so those already served are listed as
  // well. With two domains and one of them in missing, the result is one Unchanged and one Create
  // line.
  const auto missing = cloud::missingCertificates(*d.Live, r.Decided.TLSDomains);
  for (const auto& domain : r.Decided.TLSDomains) {
    const bool has = std::find(missing.begin(), missing.end(), domain) == missing.end();
    s.add(has ? Change::Unchanged : Change::Create, "TLS certificate " + domain);
  }
}

}  // namespace

}  // namespace provision

plan::Plan provision::planOf(const provision::Run& r) {
  plan::Plan p;
  p.Command = "provision";
  if (!r.RecoveredID.empty()) {
    // RecoveredID is set by recoverState once a deployment was chosen. The remark about the
    // question is added just for a bare --recover without --yes; with an id given, or with --yes,
    // the sentence ends after the deployment.
    p.section("State file " + statePath())
        .add(plan::Change::Change,
             fmt::format("rebuilt from the resources of deployment {}{}", r.RecoveredID,
                         // --recover without an id asks before it recovers.
                         r.Options.Recover.empty() && !r.Options.Yes
                             ? " (the run asks first; --yes does not)"
                             : ""),
             plan::Target{"state_file", statePath(), ""});
  }
  provision::showSwitchedOn(r, p);
  provision::showObjectStorage(r, p);
  provision::showNetwork(r, p);
  provision::showServers(r, p);
  provision::showFirewall(r, p);
  provision::showLoadBalancer(r, p);
  return p;
}

// The names step calls lookUpNames directly and not claimDeployment, which would save the state
// first. It has to follow the confirmation, because it looks up just those resources whose
// recorded UUID is empty, including any dropped a step earlier.
Result<bool> planProvision(const ProvisionOptions& options, ui::Reporter& out) {
  // The steps' own lines are not the plan: they are kept out of sight.
  ui::DeferredReporter quiet(out);
  // The Run reports to quiet, whereas showPlan at the end is given out itself.
  provision::Run r(options, quiet);
  // Must be set before the steps run: recoverState checks it to skip both its question and its
  // save.
  r.Planning = true;
  // What a run does before its plan, without what it writes: --recover
  // rebuilds the record in memory only, the record is
  // confirmed (one that is gone is dropped here only) and the names are
  // looked up; the labels of a first run are not given.
  // clang-format off
  static constexpr Step<provision::Run> kSteps[] = {
      {"lock",               lockRun<provision::Run>},
      {"load",               provision::load},
      {"preflight",          provision::preflight},
      {"recover",            provision::recoverState},
      {"pick zone and plan", provision::pickZoneAndPlan},
      {"confirm recorded",   provision::confirmRecordedUnsaved},
      {"claim names",        provision::lookUpNames},
  };
  // clang-format on
  UC_TRY(runSteps<provision::Run>(r, kSteps));
  // Comes after the steps, since recoverState may replace the whole record and takes the companion
  // switches over from the old one.
  provision::switchRequested(r);
  UC_TRY(provision::decide(r));

  // The estimate is added between building and showing the plan, because it writes into p.Price
  // and makes API calls that planOf does not.
  plan::Plan p = provision::planOf(r);
  provision::estimate(r, p);
  plan::showPlan(out, p);
  return p.changes();
}

}  // namespace upcloud
