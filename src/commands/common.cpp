/*
 * Vets recorded servers against the API, saves the run's state and gathers the values the
 * templates are rendered with. confirmServers asks the API for each server and passes the answer
 * through checkServerAnswer to confirmServerAddress. saveOrStop takes over learned host keys,
 * writes the state and then looks for an interrupt. switchOn ends in it, so a companion's switch
 * and the scanner's secret reach the state file in one save.
 */
#include "commands/common.h"

#include <fmt/format.h>

#include "cloud/deletion.h"
#include "cloud/servers.h"
#include "remote/knownhosts.h"

#include "core/interrupt.h"
#include "render/render.h"

namespace upcloud {

Status confirmServerAddress(const ServerState& recorded, const cloud::ServerDetails& details,
                            Host host) {
  const ServerState now = cloud::serverStateFrom(details);
  // A record without an address has nothing to compare and passes. Once one is recorded, an answer
  // without a public address is a mismatch too and shows as "(none)".
  if (recorded.PublicIP.empty() || now.PublicIP == recorded.PublicIP) return {};
  return fail(fmt::format(
      "{} server {} has the public address {} now, state.json records {}: check the server in "
      "the UpCloud console before running again",
      hostName(host), recorded.UUID, now.PublicIP.empty() ? "(none)" : now.PublicIP,
      recorded.PublicIP));
}

Status checkServerAnswer(const ServerState& recorded, const Result<cloud::ServerDetails>& answer,
                         Host host) {
  if (answer) return confirmServerAddress(recorded, *answer, host);
  // Only a server that is gone fails here; a request that timed out, say, gives success, so a
  // caller that needs a definite answer has to look at the error itself.
  if (!cloud::isGone(answer.error())) return {};
  return fail(
      fmt::format("{} server {} no longer exists (deleted outside this tool): run "
                  "`upcloud provision` to make it again",
                  hostName(host), recorded.UUID));
}

Status confirmServers(const cloud::Context& ctx, cloud::Service& api, const InfraState& state,
                      const std::vector<Host>& hosts) {
  for (Host host : hosts) {
    const ServerState& server = serverOf(state, host);
    if (server.UUID.empty()) continue;
    auto details = api.getServerDetails(ctx, server.UUID);
    UC_TRY(checkServerAnswer(server, details, host));
    // checkServerAnswer let this failure pass, but here an unanswered question must stop the run
    // before it connects.
    if (!details) return failWrap(details.error(), "confirm {} server: {}", hostName(host));
  }
  return {};
}

void recordLearnedHostKeys(InfraState& state) {
  const auto learned = learnedHostKeys();
  for (ServerState* s : {&state.Appview, &state.Hold}) {
    // A fingerprint already recorded stays as it is, and without an address there is nothing to
    // look up: the learned keys are found by public IP.
    if (!s->HostKey.empty() || s->PublicIP.empty()) continue;
    auto it = learned.find(s->PublicIP);
    if (it != learned.end()) s->HostKey = it->second;
  }
}

Status saveOrStop(ui::Reporter& out, InfraState& state, const std::string& created) {
  // Has to come before saveState, or keys learned since the last save would miss this one.
  recordLearnedHostKeys(state);
  auto st = saveState(state);
  // A save is the safe point at which an interrupted run stops: what was
  // created is recorded, nothing new is started.
  if (st) return checkInterrupt();
  if (!created.empty()) {
    out.warning("  WARNING: {} was created but could not be recorded in state.json", created);
  }
  return failWrap(st.error(), "save state: {}");
}

Status ensureScannerSecret(ui::Reporter& out, InfraState& state) {
  // A secret already in the state is kept. A new one is only set in memory here; the caller has to
  // save it.
  if (!state.ScannerSecret.empty()) return {};
  auto secret = generateScannerSecret();
  if (!secret) return failWrap(secret.error(), "generate scanner secret: {}");
  state.ScannerSecret = *secret;
  out.step("Generated scanner shared secret");
  return {};
}

std::vector<const ServiceRow*> requestedCompanions(Scanner withScanner, Labeler withLabeler) {
  std::vector<const ServiceRow*> out;
  if (withScanner == Scanner::On) out.push_back(&kScannerService);
  if (withLabeler == Labeler::On) out.push_back(&kLabelerService);
  return out;
}

Status switchOn(RunContext& run, const ServiceRow& row) {
  run.State.*row.Switch = true;
  // Compares addresses, not names: row must be the catalogue's own kScannerService, as
  // requestedCompanions hands it out. A copy would be switched on without a secret.
  if (&row == &kScannerService) UC_TRY(ensureScannerSecret(run.Out, run.State));
  return saveOrStop(run.Out, run.State);
}

ConfigValues makeConfigValues(const ObjectStorageState& storage, const std::string& s3SecretKey,
                              const std::string& zone, const std::string& baseDomain,
                              const Naming& n, const std::string& scannerSecret) {
  ConfigValues v;
  v.S3Endpoint = storage.Endpoint;
  v.S3Region = storage.Region;
  v.S3Bucket = storage.Bucket;
  v.S3AccessKey = storage.AccessKeyID;
  v.S3SecretKey = s3SecretKey;
  v.Zone = zone;
  v.HoldDomain = holdDomainFor(zone, baseDomain);
  // Derived from HoldDomain, so it is set after it: hold.example gives did:web:hold.example.
  v.HoldDid = "did:web:" + v.HoldDomain;
  v.BasePath = n.BasePath();
  v.ScannerSecret = scannerSecret;
  // Whatever a debug line may come to hold, these never show.
  ui::hideInDebug(s3SecretKey);
  ui::hideInDebug(scannerSecret);
  return v;
}

}  // namespace upcloud
