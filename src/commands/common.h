// Steps that more than one command takes.
#pragma once

#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/run.h"
#include "core/error.h"
#include "core/naming.h"
#include "core/state.h"
#include "render/catalogue.h"
#include "ui/reporter.h"

namespace upcloud {

// Saves the state, or fails with "save state: {}". When the save follows the
// creation of a resource (created names it, with its UUID), that resource is
// named first: nothing else records it. After an interrupt a successful save
// fails with interruptedError(): the run stops at this safe point.
// The host keys met at the first contact with a server (remote/knownhosts.h)
// go into the record first.
[[nodiscard]] Status saveOrStop(ui::Reporter& out, InfraState& state,
                                const std::string& created = "");

// A recorded server as the API has it now: its public address must be the
// recorded one ("<host> server <uuid> has the public address <a> now,
// state.json records <b>: ...").
[[nodiscard]] Status confirmServerAddress(const ServerState& recorded,
                                          const cloud::ServerDetails& details, Host host);

// What the API's answer for a recorded server says against connecting to
// it: one the API no longer knows (a 404) fails with "<host> server <uuid>
// no longer exists (deleted outside this tool): run `upcloud provision` to
// make it again"; one with another address as confirmServerAddress. A
// request that failed otherwise tells nothing about the server: success.
[[nodiscard]] Status checkServerAnswer(const ServerState& recorded,
                                       const Result<cloud::ServerDetails>& answer, Host host);

// Each server of hosts, asked for before anything connects to it: refused as
// checkServerAnswer; a request that fails otherwise fails with "confirm
// <host> server: {}".
[[nodiscard]] Status confirmServers(const cloud::Context& ctx, cloud::Service& api,
                                    const InfraState& state, const std::vector<Host>& hosts);

// Gives each server whose key the run learned its fingerprint (host_key).
void recordLearnedHostKeys(InfraState& state);

// Gives the state a scanner secret when it has none, showing "Generated
// scanner shared secret". Fails with "generate scanner secret: {}".
[[nodiscard]] Status ensureScannerSecret(ui::Reporter& out, InfraState& state);

// The companion services the command line asks for (--with-scanner,
// --with-labeler), in catalogue order.
std::vector<const ServiceRow*> requestedCompanions(Scanner withScanner, Labeler withLabeler);

// Turns a companion service on in the run's state and saves it; the scanner
// first gets its shared secret (ensureScannerSecret).
[[nodiscard]] Status switchOn(RunContext& run, const ServiceRow& row);

// The values the configuration templates are rendered with: the object
// storage's connection values and secret key, the zone and the hold's domain
// in it, the base path of n and the scanner's shared secret.
ConfigValues makeConfigValues(const ObjectStorageState& storage, const std::string& s3SecretKey,
                              const std::string& zone, const std::string& baseDomain,
                              const Naming& n, const std::string& scannerSecret);

}  // namespace upcloud
