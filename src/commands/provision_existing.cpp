// What a provision run does for servers that exist already beyond the
// configuration sync: the S3 secret taken from the hold when the operator
// gave none, the first-boot drift check, and the companion services switched
// on after the server was made (set up, built, uploaded, started).
#include <fmt/format.h>

#include "commands/common.h"
#include "commands/companions.h"
#include "commands/deploy.h"
#include "commands/provision.h"
#include "commands/update.h"
#include "core/strings.h"
#include "gobuild/build.h"
#include "remote/cloudinit.h"
#include "remote/derived.h"
#include "remote/ssh.h"
#include "remote/sync.h"
#include "yamltree/merge.h"

namespace upcloud::provision {

namespace {

// The text of a scalar at path below root, or nullptr when there is none.
const std::string* scalarAt(const YamlNode& root, const std::vector<std::string>& path) {
  const YamlNode* n = findPath(root, path);
  return n != nullptr && n->isScalar() ? &n->Value : nullptr;
}

// The S3 secret in the hold's configuration, or why there is none to use.
Result<std::string> readS3SecretFromHold(const Run& r) {
  const ServerState& hold = r.State.Hold;
  RemoteRead read = readRemoteFile(r.remote(), hold.PublicIP, r.Names.HoldConfigPath());
  if (!read.ok()) {
    return fail(fmt::format("could not reach hold ({})", read.Status.error().message()));
  }
  if (read.missing()) return fail(std::string("the hold has no configuration yet"));
  auto doc = parseYAML(read.Text);
  if (!doc) return fail(std::string("the hold's configuration is not valid YAML"));
  const YamlNode* root = unwrapDocNode(*doc);
  const std::string* secret = root ? scalarAt(*root, {"storage", "secret_key"}) : nullptr;
  if (secret == nullptr || secret->empty()) {
    return fail(std::string("the hold's configuration has no storage.secret_key"));
  }
  // A secret of another access key (the object storage's user was given a
  // new one) would only make the hold fail to reach its bucket.
  const std::string* key = scalarAt(*root, {"storage", "access_key"});
  const std::string& recorded = r.State.ObjectStorage.AccessKeyID;
  if (key != nullptr && !recorded.empty() && *key != recorded) {
    return fail(std::string("the hold's configuration is for another access key"));
  }
  return *secret;
}

}  // namespace

void readS3Secret(Run& r) {
  if (!r.S3SecretKey.empty()) return;
  if (r.State.Hold.UUID.empty() || r.State.Hold.PublicIP.empty()) return;
  auto secret = readS3SecretFromHold(r);
  if (!secret) {
    r.S3SecretUnknown = secret.error().message();
    return;
  }
  r.S3SecretKey = std::move(*secret);
  r.S3SecretFromHold = true;
}

void showS3Secret(const Run& r, ui::Reporter& out) {
  if (!r.S3SecretUnknown.empty()) {
    out.detail("  S3 secret: unknown ({}); give it with --s3-secret", r.S3SecretUnknown);
  } else if (r.S3SecretFromHold) {
    out.detail("  S3 secret: taken from hold");
  }
}

void takeS3SecretFromHold(Run& r) {
  readS3Secret(r);
  showS3Secret(r, r.Out);
}

namespace {

// The server's state as the API gave it this run when that is not
// "started"; empty when started or not known.
std::string notStarted(const Run& r, Host host) {
  auto state = r.ServerStates.find(host);
  if (state == r.ServerStates.end() || state->second == "started") return "";
  return state->second.empty() ? std::string("unknown") : visibleText(state->second);
}

}  // namespace

bool comparesFirstBoot(const Run& r, Host host) {
  if (!notStarted(r, host).empty()) return false;
  return host != Host::Hold || r.S3SecretUnknown.empty();
}

Status compareFirstBoot(const Run& r, Host host, const std::string& script,
                        const RemoteRead& reference, ui::Reporter& out) {
  if (const std::string state = notStarted(r, host); !state.empty()) {
    out.detail("  cloud-init: not compared (server state: {}, not started)", state);
    return {};
  }
  if (!comparesFirstBoot(r, host)) {
    out.detail("  cloud-init: not compared (S3 secret unknown: {})", r.S3SecretUnknown);
    return {};
  }
  return syncCloudInit(r.remote(), out, hostName(host), serverOf(r.State, host).PublicIP, script,
                       reference);
}

Result<bool> prepareCompanion(const Run& r, const ServiceRow& row, ui::Reporter& out,
                              const CompanionPresence* known) {
  const std::string& ip = serverOf(r.State, row.On).PublicIP;
  CompanionPresence presence =
      known != nullptr ? *known : probeCompanion(r.remote(), row, r.Names, ip);
  UC_TRY_ASSIGN(bool setUp,
                setUpCompanionIfAbsent(r.remote(), out, row, r.Names, r.Values, ip, presence));
  return presence.Reached && (setUp || !presence.Binary);
}

Status rollOutCompanions(Run& r) {
  if (r.RollOut.empty()) return {};
  if (r.Root.empty()) {
    // No server was created in this run, so nothing has been built yet.
    r.Root = projectRoot();
    if (auto st = runGenerate(r.Out, r.Root); !st) return failWrap(st.error(), "go generate: {}");
  }
  r.Out.blank();
  r.Out.step("Building locally (GOOS=linux GOARCH=amd64)...");
  for (const ServiceRow* row : r.RollOut) UC_TRY(buildService(r.Out, r.Root, *row));

  for (Host host : kHosts) {
    std::vector<const ServiceRow*> here;
    for (const ServiceRow* row : r.RollOut) {
      if (row->On == host) here.push_back(row);
    }
    if (here.empty()) continue;
    const ServiceRow& main = mainServiceOn(host);
    const std::string& ip = serverOf(r.State, host).PublicIP;
    r.Out.blank();
    r.Out.step("Starting the services switched on for {} ({})...", main.Name, ip);
    for (const ServiceRow* row : here) {
      UC_TRY_ASSIGN(FileDigest digest, uploadService(r.remote(), r.Out, r.Root, *row, r.Names, ip));
      recordDeployed(r.State, *row, r.Names, digest);
      UC_TRY(saveOrStop(r.Out, r.State));
    }

    // The companions alone: the main service keeps running (provision never
    // restarts it); the summary says when it should be restarted.
    SSHResult started = r.remote().runSSH(ip, startCompanionsScript(r.Names, here), Stream::Off);
    const std::string output = stripSSHNotices(started.Output);
    if (!started.ok()) {
      r.Out.detail("  ERROR: {}", started.Status.error().message());
      r.Out.detail("  Output: {}", withoutMarkerLines(output));
      return fail(fmt::format("start {} failed", here.front()->Name));
    }
    if (const std::string shown = withoutMarkerLines(output); !shown.empty()) r.Out.text(shown);
    for (const ServiceRow* c : here) {
      if (c->HealthPath == nullptr) {
        r.Out.detail("  {}: started", c->Name);
      } else if (hasMarkerLine(output, std::string(c->HealthMarker) + "_OK")) {
        r.Out.detail("  {}: started and healthy", c->Name);
      } else {
        r.Out.detail("  {}: started but health check failed!", c->Name);
        r.Out.detail("  Check: ssh root@{} journalctl -u {} -n 50", ip, c->serviceName(r.Names));
      }
    }
  }
  return {};
}

}  // namespace upcloud::provision
