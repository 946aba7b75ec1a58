// The provision command as named steps over one run record. cmdProvision
// (provision.cpp) lists them in order; the cloud steps are in
// provision_cloud.cpp, the build, wait, upload and summary steps in
// provision_deploy.cpp. Each step reads what the steps before it left in the
// record and saves the state itself whenever it creates something.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/labels.h"
#include "cloud/loadbalancer.h"
#include "commands/commands.h"
#include "commands/plan.h"
#include "commands/run.h"
#include "core/beside.h"
#include "core/naming.h"
#include "remote/scripts.h"
#include "remote/sync.h"
#include "render/catalogue.h"
#include "ui/reporter.h"

namespace upcloud::provision {

// The build of the binaries that runs beside the cloud work: what it builds,
// where, and the build itself with its lines, kept until the build step
// shows them.
struct BackgroundBuild {
  std::vector<const ServiceRow*> Services;
  std::string Root;
  LaterShown<ui::DeferredReporter, Status> Done;
};

// What the firewall's part did for both servers: the first failure in
// server order (the servers after it are not asked), and the servers whose
// earlier rule set it replaced.
struct FirewallDone {
  Status Outcome;
  std::vector<Host> Replaced;
};

// What the load balancer's part found and made on a thread beside the
// command's, for the command's thread to take into the run (the domains with
// a certificate, the DNS name, the bundles made, which are recorded then).
struct LoadBalancerDone {
  Status Outcome;
  std::vector<std::string> TLSDomains;
  std::string DNSName;
  std::vector<std::string> MadeBundles;
};

// The firewall and load balancer steps run ahead of their places: on a
// re-run beside the servers' checks, on a fresh run beside the servers'
// waits (the load balancer on the command's thread once both create replies
// are in, each server's firewall on its wait's thread once it has started).
// Their steps show what they did, in the usual order.
struct CloudAhead {
  // Set once the firewall's part ran for both servers.
  std::optional<FirewallDone> Firewall;
  // The load balancer's lines, kept for its step, and its outcome once it ran.
  std::unique_ptr<ui::DeferredReporter> LoadBalancerOut;
  std::optional<Status> LoadBalancer;
  // On a re-run: both parts, still running beside the checks (the load
  // balancer's only when the firewall's succeeded).
  struct Both {
    FirewallDone Firewall;
    std::optional<LoadBalancerDone> LoadBalancer;
  };
  Later<Both> Running;
};

// What the check of an existing server reads before it changes anything,
// in one ssh session: the first-boot reference copy (when comparesFirstBoot)
// and the binary check (each binary present, and of the recorded digest)
// with the main service's configuration. The plan reads it (decide), and the
// servers step uses what it read.
struct ServerReads {
  RemoteRead Reference;
  SSHResult Check;
};

// What the run does to a resource the state may record.
enum class Act {
  Keep,   // recorded, and there
  Adopt,  // not recorded; the deployment's one of its name is taken over
  Create  // made by the run: its uuid comes with the API's reply
};

// What a provision run does, decided (decide) before anything is created or
// changed, from the state, the look-ups by name and reads that change
// nothing (API GETs, file reads over ssh). The dry run shows it (planOf);
// the steps carry it out. Where only acting tells (a new resource's uuid and
// addresses, what a first-boot script run again leaves behind), the plan
// says so and the step finds out.
struct Plan {
  struct Storage {
    Act What = Act::Keep;
    // Kept or adopted: its uuid; created: the region chosen for it.
    std::string UUID;
    std::string Region;
    // Kept: the access key recorded.
    std::string KeyID;
    // Kept: its endpoint, bucket and access key are read from the API and
    // recorded (an older state, or a run stopped before it recorded them).
    bool Completes = false;
    // The recorded access key is replaced (replacesAccessKey), or there is
    // none: a new key is made, its secret shown once.
    bool ReplacesKey = false;
    bool MakesKey = false;
    bool MakesBucket = false;
  };
  struct Network {
    Act What = Act::Keep;
    std::string UUID;
  };
  // A server's firewall rules: set on a server that has none of ours (a new
  // one, or one whose list could not be read: it is replaced all the same),
  // left as they are, or replaced.
  enum class Rules { Set, Same, Replace };
  // A companion on a kept server: whether its unit and binary are there, and
  // (with its unit) its configuration as the sync will find it.
  struct Companion {
    CompanionPresence Presence;
    std::optional<RemoteRead> ConfigRead;
    ConfigPreview Config;
    std::optional<Error> ConfigError;
  };
  struct FirstBoot {
    enum class Is { Same, Asks, NotCompared, Unknown };
    Is What = Is::Unknown;
    std::string Why;  // NotCompared, Unknown: why
  };
  struct Server {
    Host On = Host::Appview;
    Act What = Act::Keep;
    std::string UUID;
    // Kept: its state and plan as the API gave them (empty when not known).
    std::string State;
    std::string PlanName;
    // Kept, recorded from a creation reply without its addresses: they are
    // read from the API (waited for) before the server is checked.
    bool ReadsAddresses = false;
    // Kept with its addresses: what its check reads, read now. Not read (the
    // step reads it) when the addresses are not known yet, or when the
    // object storage is not kept as recorded (the configuration is rendered
    // with what the storage step finds).
    std::optional<ServerReads> Reads;
    FirstBoot Boot;
    // With Reads: the main service's configuration as its sync will find
    // it, the binaries missing (or not of the recorded digest; empty with
    // Known false: the check did not run), the companions' presence.
    ConfigPreview Config;
    std::optional<Error> ConfigError;
    BinaryCheck Binaries;
    // Not probed on a server that has had its binaries and does not answer.
    std::vector<std::pair<const ServiceRow*, Companion>> Companions;
    // Its firewall rules (RulesNow: how many it has; FirewallError: the
    // read failed, and the run sets them all the same).
    Rules Firewall = Rules::Set;
    size_t RulesNow = 0;
    std::optional<Error> FirewallError;
  };
  struct LoadBalancer {
    Act What = Act::Keep;
    std::string UUID;
    // Kept: as read, and how its rules compare (RulesError: why they could
    // not be read; the step then reads them itself).
    std::optional<cloud::LoadBalancer> Live;
    std::vector<cloud::LBRuleDiff> RuleDiffs;
    std::optional<Error> RulesError;
    // Every rule read and as wanted: the run leaves them alone.
    bool rulesSame() const;
  };
  Storage ObjectStorage;
  Network PrivateNetwork;
  std::array<Server, 2> Servers;
  LoadBalancer LB;
  // When a server is created: the Debian template it is cloned from, or why
  // none could be chosen, and the lines of the choice for the servers step.
  std::string TemplateUUID;
  std::optional<Error> TemplateError;
  std::string TemplateLines;
  // The domains with a TLS certificate, in the summary's order: the base
  // domain, the registry's, the hold's.
  std::vector<std::string> TLSDomains;

  // Whether the values the servers' files were compared with stay those of
  // the run: the object storage is kept as recorded. Otherwise the servers
  // step reads them afresh once the storage step has made or completed it.
  bool readsFinal() const;
  const Server& server(Host host) const { return Servers[host == Host::Appview ? 0 : 1]; }
};

struct Run : RunContext {
  Run(const ProvisionOptions& options, ui::Reporter& out) : RunContext(out), Options(options) {}

  ProvisionOptions Options;
  // A dry run's record: the steps it runs ask nothing and save nothing.
  bool Planning = false;
  // Set by recover: the deployment whose resources the state was rebuilt
  // from (its id as shown: quoted unless it is one of ours).
  std::string RecoveredID;
  // Set by load: whether a server is still missing (the plan is needed).
  bool NeedsServers = false;
  // Set by objectStorage: the S3 secret key (from the flag, or the one the
  // new object storage came with) and the values every template is rendered
  // with, fixed for the rest of the run.
  std::string S3SecretKey;
  ConfigValues Values;
  // Set by objectStorage when the run has no S3 secret and the hold's
  // configuration could not give it: why. The hold's first-boot script is
  // then not compared (it would differ in the secret alone).
  std::string S3SecretUnknown;
  // Set by servers: the template they are cloned from and the servers
  // created in this run (server order). Only these are built for, waited
  // for and deployed to.
  std::string TemplateUUID;
  std::vector<Host> Created;
  // Set by servers: the servers of an earlier run (recorded, or found by
  // name and adopted) whose binaries are not all there, each with the
  // services it lacks (all of them when its binaries could not be checked).
  // These are built for, waited for and deployed to like new ones.
  struct Resumed {
    Host Server;
    std::vector<const ServiceRow*> Services;
  };
  std::vector<Resumed> ResumedServers;
  // Set by confirm recorded: each recorded server's state as the API gave
  // it ("started", "maintenance", ...), cleared for one the run then waits
  // for; and its plan.
  std::map<Host, std::string> ServerStates;
  std::map<Host, std::string> ServerPlans;
  // Set by switch services on (the dry run: in its record only): the
  // companions switched on by this run, and whether the scanner's secret
  // was made for it.
  std::vector<const ServiceRow*> SwitchedOn;
  bool SecretGenerated = false;
  // Set by decide: what the run does, for the steps after it.
  Plan Decided;
  // Set by decide (readS3Secret): whether the S3 secret was taken from the
  // hold's configuration (S3SecretUnknown says why not, when it was asked).
  bool S3SecretFromHold = false;
  // Set by servers: the servers of an earlier run that have their binaries
  // and could not be reached; nothing more is asked of them in this run.
  std::vector<Host> Unreached;
  // Set by ensureObjectStorage: from here on the run creates resources, and
  // a failure ends with the closing line of what is recorded.
  bool Creating = false;
  // Set by servers: the companion services of servers that existed already
  // which this run set up, or whose binary is missing there. rollOutCompanions
  // builds, uploads and starts them.
  std::vector<const ServiceRow*> RollOut;
  // Set by loadBalancer: the domains with a TLS certificate (the DNS records
  // of the summary) and the load balancer's public DNS name (empty when the
  // API has none yet).
  std::vector<std::string> TLSDomains;
  std::string LBDNSName;
  // Set by build (or buildFirst): the project root the binaries were built in.
  std::string Root;
  // Set by buildFirst on a run that records no server: every binary of both
  // servers, built before anything billable was created.
  std::vector<const ServiceRow*> Built;
  // Set by startBuild: the build that runs while the cloud work goes on.
  // Last, so a run that ends early waits for it (and its go processes)
  // before anything else of the run goes away.
  std::optional<BackgroundBuild> Background;
  // Set by objectStorage when it created the object storage: the secret key
  // that came with it (the one run that may show it).
  std::string NewS3SecretKey;
  // Set by the servers step of a re-run: the firewall and load balancer
  // steps, run beside the checks of the servers (they need nothing of
  // them), their lines kept for their own steps. Last of all, so it is
  // waited for before anything it reads goes away.
  std::optional<CloudAhead> Ahead;

  // Set by claimDeployment: what the look-ups by name found of the
  // resources the state does not record (only the deployment's own; any
  // other stopped the run), for the steps that adopt them, and the region
  // chosen for a new object storage.
  struct Claimed {
    std::string StorageRegion;
    std::optional<cloud::ObjectStorage> Storage;
    std::optional<std::string> Network;
    std::optional<cloud::ServerDetails> Appview;
    std::optional<cloud::ServerDetails> Hold;
    std::optional<cloud::LoadBalancer> LB;
  };
  std::optional<Claimed> Claims;
  // Set by loadBalancer: the certificate bundles it made, in order.
  std::vector<std::string> MadeBundles;

  bool created(Host host) const;
  // Whether any server gets binaries in this run (created or resumed).
  bool deploys() const { return !Created.empty() || !ResumedServers.empty(); }
};

// The steps, in the order cmdProvision runs them (after the run lock).
// Settings from the flags and templates (the SSH key file checked), the
// state, the API client.
[[nodiscard]] Status load(Run& r);
// Checks made before anything is created or asked (provision_preflight.cpp):
// the state directory is writable; when a server is missing, the source tree
// and the programs of the build; the credentials; --zone and, when a server
// is missing, --plan against the API's lists.
[[nodiscard]] Status preflight(Run& r);
// The zone (and the plan, when a server is missing) from the pickers when
// the flags left them out.
[[nodiscard]] Status pickZoneAndPlan(Run& r);
// A state that records nothing, while the account holds resources labelled
// with the client name: the run stops and lists them by deployment id, or,
// with --recover <id>, the state is rebuilt from that deployment's
// resources and saved, and the run goes on as a re-run (provision_owner.cpp).
// --recover without an id takes the only deployment found, once the
// operator confirms it (or --yes); several are listed and nothing is written.
[[nodiscard]] Status recoverState(Run& r);
// A state without a deployment id gets one (provision_owner.cpp); a state
// that records resources already saves it at once, marked as still to be
// labelled.
[[nodiscard]] Status giveDeploymentID(Run& r);
// Before the first create: the deployment id recorded, every resource of
// our names that the state does not record checked (one that lacks our id
// stops the run), and recorded resources still without labels labelled.
[[nodiscard]] Status claimDeployment(Run& r);
// The part of claimDeployment that changes nothing (the dry run's): the
// resources of our names that the state does not record, each checked
// against the deployment's id: one of another deployment (or none) stops
// the run here, before anything is created. What is ours is kept in Claims
// for the plan. The listings are read side by side and judged in this
// order: object storage, network, servers, load balancer.
[[nodiscard]] Status lookUpNames(Run& r);
// The deployment's labels, for what the run creates and adopts.
cloud::Owner owner(const Run& r);
// --with-scanner, --with-labeler: the switches recorded in the state.
[[nodiscard]] Status switchServices(Run& r);
// "Provisioning ... in zone ...", the plan.
[[nodiscard]] Status announce(Run& r);
// Each resource the state records is asked for (a GET) before any step
// reports it "(exists)" or uses it: one the API answers 404 for is removed
// from the record with one line saying so, and its step looks it up by name
// or creates it.
[[nodiscard]] Status confirmRecorded(Run& r);
// On a run that records no server: go generate and every binary of both
// servers, with their lines, before anything is created, so a tree that
// does not build costs nothing.
[[nodiscard]] Status buildFirst(Run& r);
[[nodiscard]] Status ensureObjectStorage(Run& r);
[[nodiscard]] Status ensureNetwork(Run& r);
// What the run will do (Run::Decided), from the state, the claims and
// reads that change nothing: the S3 secret from the hold, both servers'
// checks read side by side, their firewall rules and the load balancer's
// rules compared (provision_decide.cpp). The dry run stops after it.
[[nodiscard]] Status decide(Run& r);
// The plan as the dry run shows it and the run's JSON document carries it.
plan::Plan planOf(const Run& r);
// Both servers in server order: created, or their first-boot script and
// configurations brought up to date.
[[nodiscard]] Status ensureServers(Run& r);
[[nodiscard]] Status configureFirewall(Run& r);
[[nodiscard]] Status ensureLoadBalancer(Run& r);
// Starts the build of the binaries beside the run's other work, once: on a
// fresh run (fresh: no server recorded) every service of both servers, as
// the switches stand; otherwise what the servers step found to deploy, if
// anything (a fresh run builds in buildFirst instead). buildBinaries shows its lines and its
// outcome.
void startBuild(Run& r, bool fresh);
// For the servers created in this run: the build of their binaries, the wait
// for their first boot, the upload.
[[nodiscard]] Status buildBinaries(Run& r);
[[nodiscard]] Status waitForServers(Run& r);
[[nodiscard]] Status uploadBinaries(Run& r);
// For the companions in RollOut: their build, upload, and the restart and
// health check of their servers.
[[nodiscard]] Status rollOutCompanions(Run& r);
[[nodiscard]] Status printSummary(Run& r);
// In the JSON mode: the document of what exists (provision_report.cpp).
[[nodiscard]] Status reportDocument(Run& r);

// Pieces of the steps above for servers that exist already
// (provision_existing.cpp).
// With no S3 secret from the flags, the one in the hold's configuration
// (storage.secret_key), when it belongs to the recorded access key
// (readS3Secret), then what became of it shown (showS3Secret): "  S3
// secret: taken from hold", or why it is unknown (S3SecretUnknown).
void takeS3SecretFromHold(Run& r);
void readS3Secret(Run& r);
void showS3Secret(const Run& r, ui::Reporter& out);
// Whether the drift check of host's first-boot script compares it: not on a
// server the API did not give as started (in maintenance, stopped: whatever
// it holds now is no answer, and no first-boot script runs there), nor the
// hold's while the S3 secret is unknown (it would differ in the secret
// alone).
bool comparesFirstBoot(const Run& r, Host host);
// The drift check of an existing server's first-boot script with its
// reference copy read already (syncCloudInit), or, when it is not compared,
// one line saying why ("  cloud-init: not compared (server state:
// maintenance, not started)").
[[nodiscard]] Status compareFirstBoot(const Run& r, Host host, const std::string& script,
                                      const RemoteRead& reference, ui::Reporter& out);
// Whether the run replaces the recorded access key of its object storage:
// the run does not know its secret (no --s3-secret, and no hold server whose
// configuration holds it, as after a teardown that kept the storage), so the
// hold about to be created would get an empty one. The dry run shows it.
bool replacesAccessKey(const Run& r);
[[nodiscard]] ServerReads readServer(const Run& r, Host host);
// A server that has had its binaries and does not answer now (check: its
// check's read): it is not still coming up, so nothing waits for it, builds
// for it or changes it.
bool unreachableWithBinaries(const Run& r, Host host, const SSHResult& check);
// A companion that is on for an existing server: set up there when its unit
// is missing (setUpCompanionIfAbsent). True when it belongs in RollOut: it
// was set up now or its binary is missing. known: what the plan's probe
// found (otherwise it is probed now).
[[nodiscard]] Result<bool> prepareCompanion(const Run& r, const ServiceRow& row, ui::Reporter& out,
                                            const CompanionPresence* known = nullptr);

}  // namespace upcloud::provision
