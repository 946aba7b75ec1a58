// Keeping the files of servers that already run in step with the templates,
// one file at a time over ssh: a service configuration gains the keys of the
// freshly rendered template that it lacks (never a value changed), a systemd
// unit is replaced when its content differs from the rendered one.
//
// Both show one detail line (two leading blanks) saying what they found or
// did. An unreachable server or a file that is not there yet is
// reported and counts as success, so the calling command goes on.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "remote/derived.h"
#include "remote/scripts.h"
#include "remote/ssh.h"
#include "ui/reporter.h"

namespace upcloud {

// Runs "cat <path> 2>/dev/null || echo '__MISSING__'" on root@ip.
RemoteRead readRemoteFile(Remote& remote, const std::string& ip, const std::string& path);

// The script readRemoteFile runs for path, and the read made from its output.
std::string readFileScript(const std::string& path);
RemoteRead remoteReadOf(SSHResult result);

// Two scripts in one ssh session (the first, a split marker, the second):
// each one's output apart, as if each had had a session of its own, both
// with the session's status. For reads that need no second connection.
std::pair<SSHResult, SSHResult> runSSHBoth(Remote& remote, const std::string& ip,
                                           const std::string& first, const std::string& second);

// Adds the keys of templateYAML that the configuration at configPath on the
// server lacks, at the end of their mapping, in the template's order; the
// server's values and its own keys stay. The file is only written when a key
// was added, and then replaced as a whole (written beside it, given its mode
// and owner, renamed over it), so a lost connection leaves the old file.
// Shows "  config sync: <name> ..." (could not reach / not yet created /
// skipped / up to date / updated with new keys).
// Errors: "parse template yaml: {}", "parse remote yaml: {}" (the file stays
// untouched), "marshal merged yaml: {}", "write merged config: {}".
[[nodiscard]] Status syncConfigKeys(Remote& remote, ui::Reporter& out, const std::string& name,
                                    const std::string& ip, const std::string& configPath,
                                    const std::string& templateYAML);

// syncConfigFile, with a `test -x` of each of binaries (absolute paths on the
// server) run first in the same ssh session: one connection tells both what
// the configuration lacks and which binaries the server has. Shows and fails
// as syncConfigFile; an unreachable server gives an unknown check.
[[nodiscard]] Result<BinaryCheck> syncConfigKeysCheckingBinaries(
    Remote& remote, ui::Reporter& out, const std::string& name, const std::string& ip,
    const std::string& configPath, const std::string& templateYAML,
    const std::vector<std::string>& binaries, const std::vector<DerivedValue>& derived = {},
    const std::map<std::string, std::string>& deployed = {});

// The sync with the output of binaryCheckScript (remote/scripts.h) at hand,
// for a caller that ran it in a session together with other reads (nothing
// is read again).
[[nodiscard]] Result<BinaryCheck> syncConfigKeysFromCheck(
    Remote& remote, ui::Reporter& out, const std::string& name, const std::string& ip,
    const std::string& configPath, const std::string& templateYAML,
    const std::vector<DerivedValue>& derived, SSHResult prefetched);

// splitBinaryCheck (remote/scripts.h) of a run's result.
std::pair<BinaryCheck, RemoteRead> splitBinaryCheck(SSHResult result);

// What syncConfigFile would do, given its read of the file, without writing
// anything: the keys it would add and the empty derived keys it would fill
// (dotted paths), or why it would do nothing.
struct ConfigPreview {
  enum class Outcome {
    Unreachable,  // the read failed: Cause says why
    NotCreated,   // the file is not there yet
    Skipped,      // no mapping to merge on
    UpToDate,
    Changes,
  };
  Outcome Verdict = Outcome::Skipped;
  std::string Cause;
  std::vector<std::string> AddedKeys;
  std::vector<std::string> FilledKeys;
  // With Changes: the whole file as the sync writes it.
  std::string Text;
};
// Errors: those of the merge ("parse template yaml: {}", "parse remote yaml:
// {}") and of the fill.
[[nodiscard]] Result<ConfigPreview> previewConfigKeys(const std::string& templateYAML,
                                                      const RemoteRead& read,
                                                      const std::vector<DerivedValue>& derived);

// The lines syncConfigFile shows for name when its read found what p says
// (for Changes: once the file was written).
std::vector<std::string> configSyncLines(const std::string& name, const ConfigPreview& p);

// What syncServiceUnit would do, given its read of the unit.
struct UnitPreview {
  enum class Outcome { Unreachable, NotFound, UpToDate, Replace };
  Outcome Verdict = Outcome::UpToDate;
  std::string Cause;  // with Unreachable
  std::string Text;   // the unit as written: trimmed, one line break at the end
};
UnitPreview previewServiceUnit(const std::string& renderedUnit, const RemoteRead& read);
// The line syncServiceUnit shows for name (for Replace: once it was written).
std::string unitSyncLine(const std::string& name, const UnitPreview& p);

// syncConfigKeys, and then each derived value whose key the file holds with
// an empty value is written there (fillEmptyValues, remote/derived.h); a
// value the file holds is never changed. Shows, besides syncConfigKeys'
// lines, "  config sync: <name>: empty <key>[, <key>] filled in" (the keys'
// dotted paths; never the values). Errors: those of syncConfigKeys.
[[nodiscard]] Status syncConfigFile(Remote& remote, ui::Reporter& out, const std::string& name,
                                    const std::string& ip, const std::string& configPath,
                                    const std::string& templateYAML,
                                    const std::vector<DerivedValue>& derived);
// The same with the file's read at hand (a plan read it, and nothing has
// changed the file since): nothing is read again.
[[nodiscard]] Status syncConfigFileFrom(Remote& remote, ui::Reporter& out, const std::string& name,
                                        const std::string& ip, const std::string& configPath,
                                        const std::string& templateYAML, const RemoteRead& read,
                                        const std::vector<DerivedValue>& derived);

// Replaces /etc/systemd/system/<serviceName>.service on the server with the
// rendered unit (leading and trailing white space removed, one line break at
// the end) when the two differ beyond that white space. Returns true only when
// the file was rewritten (replaceFileScript: beside it, then renamed over
// it); systemd is not reloaded here. Shows
// "  service unit sync: could not reach <name> (...)" or
// "  service unit: <name> not found / up to date / updated".
// Errors: "write service unit: {}".
[[nodiscard]] Result<bool> syncServiceUnit(Remote& remote, ui::Reporter& out,
                                           const std::string& name, const std::string& ip,
                                           const std::string& serviceName,
                                           const std::string& renderedUnit);

}  // namespace upcloud
