/*
 * Runs two scripts over SSH, one to look for a companion service and one to set it up. The caller
 * takes the result of probeCompanion and hands it to setUpCompanionIfAbsent, which relies on it
 * and does not look again.
 */
#include "commands/companions.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "remote/ssh.h"
#include "render/render.h"

namespace upcloud {

CompanionPresence probeCompanion(Remote& remote, const ServiceRow& row, const Naming& n,
                                 const std::string& ip) {
  SSHResult r = remote.runSSH(ip, companionProbeScript(row, n), Stream::Off);
  return parseCompanionProbe(r.Output, r.ok());
}

Result<bool> setUpCompanionIfAbsent(Remote& remote, ui::Reporter& out, const ServiceRow& row,
                                    const Naming& n, const ConfigValues& vals,
                                    const std::string& ip, const CompanionPresence& presence) {
  // A server that was not reached gives false, not an error, just like one that has the unit
  // already; only a successful setup gives true.
  if (!presence.Reached || presence.Unit) return false;
  auto script = generateCompanionSetup(row, n, vals);
  if (!script) return failWrap(script.error(), "set up {}: {}", row.Name);
  out.detail("  Setting up {} on {}...", row.Name, hostName(row.On));
  SSHResult r = remote.runSSH(ip, *script, Stream::Off);
  const std::string output = stripSSHNotices(r.Output);
  if (!r.ok()) {
    out.detail("  Output: {}", trimSpace(output));
    return failWrap(r.Status.error(), "set up {}: {}", row.Name);
  }
  bool kept = false;
  // The marker counts only at the start of a line, and it changes nothing but the wording of the
  // message below.
  for (const std::string& line : splitLines(output)) {
    if (line.starts_with(kConfigKeptMarker)) kept = true;
  }
  out.detail("  {}: set up (data directory, {}, unit enabled)", row.Name,
             kept ? "existing configuration kept" : "configuration");
  return true;
}

}  // namespace upcloud
