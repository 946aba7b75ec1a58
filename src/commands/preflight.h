// What the commands that change the deployment check before they change
// anything, and the run lock they hold. Each check fails with an error that
// names the value at fault and what to do; none of them creates anything
// (the state directory's probe file is removed again).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/context.h"
#include "commands/commands.h"
#include "commands/run.h"
#include "core/error.h"
#include "render/catalogue.h"

namespace upcloud {

// Takes the run lock of the state file (core/lock.h) into run.Lock and from
// then on handles SIGINT and SIGTERM (core/interrupt.h). Fails at once when
// another run holds the lock.
[[nodiscard]] Status takeRunLock(RunContext& run);

// The same as a step of any command's run record.
template <typename Run>
Status lockRun(Run& run) {
  return takeRunLock(run);
}

namespace preflight {

// The services a build for the servers of hosts needs: each one's main
// service, then its companions switched on in the state or asked for by the
// flags, in catalogue order.
std::vector<const ServiceRow*> servicesToBuild(const std::vector<Host>& hosts,
                                               const InfraState& state, Scanner withScanner,
                                               Labeler withLabeler);

// Creates a probe file in dir, writes kStateProbeBytes into it and syncs
// it, and removes it again, so that a full disk is found before anything is
// created. Errors: "state directory <dir> is not writable: <cause>",
// "state directory <dir> has no room: write 65536 bytes: <cause>".
inline constexpr size_t kStateProbeBytes = 64 * 1024;
[[nodiscard]] Status checkStateDirectory(const std::string& dir);

// The names of programs that are not an executable file in any directory of
// pathValue (a PATH value), in the order given.
std::vector<std::string> missingPrograms(const std::vector<std::string>& names,
                                         const std::string& pathValue);

// Checks that go, ssh and scp are on PATH. Errors: "not found on PATH: go,
// scp (...)", naming each one missing.
[[nodiscard]] Status checkBuildPrograms(const std::string& pathValue);

// The source tree the build needs under root: go.mod, the go.mod of each
// service's own build directory, and each service's package with its Go
// files. Errors: "project root <root> lacks what the build needs: go.mod,
// cmd/hold (...)", naming each one missing.
[[nodiscard]] Status checkBuildTree(const std::string& root,
                                    const std::vector<const ServiceRow*>& services);

// One cheap authenticated request, the zone list (which provision needs
// anyway). A refused login names where the credentials came from:
// "UpCloud rejected the API token from UPCLOUD_TOKEN: <cause>\n\n...", "...
// the API token from --token: ...", "... the username and password from
// UPCLOUD_USERNAME and UPCLOUD_PASSWORD: ..."; other failures: "check
// UpCloud credentials: <cause>".
[[nodiscard]] Result<std::vector<cloud::Zone>> checkCredentials(const cloud::Context& ctx,
                                                                cloud::Service& svc);
// The same for a zone list asked for already (beside other look-ups): the
// zones, or the errors above.
[[nodiscard]] Result<std::vector<cloud::Zone>> checkCredentials(
    const cloud::Service& svc, Result<std::vector<cloud::Zone>> zones);

// Checks a --zone value against the API's zones, or a --plan value against
// its plans. Errors: "--zone "fi-hell2" is not an UpCloud zone; did you mean
// "fi-hel2"?" for a near miss, "...; leave out --zone to choose one from the
// list" otherwise (the same for --plan).
[[nodiscard]] Status checkZone(const std::string& zone, const std::vector<cloud::Zone>& zones);
[[nodiscard]] Status checkPlan(const std::string& plan, const std::vector<cloud::Plan>& plans);

// The candidate closest to word when it is near enough to be a typo of it:
// the same but for case, or at most two edits away (one for words of four
// characters or fewer). Ties go to the first candidate in the list.
std::optional<std::string> nearMiss(const std::string& word,
                                    const std::vector<std::string>& candidates);

}  // namespace preflight

}  // namespace upcloud
