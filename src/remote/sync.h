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
#include "remote/ssh.h"
#include "ui/reporter.h"

namespace upcloud {

// What the read command prints instead of a file that cannot be read.
inline constexpr std::string_view kMissingMarker = "__MISSING__";

// The text of a remote read: the file's content without the ssh client's own
// notices and without leading and trailing white space, or the marker.
struct [[nodiscard]] RemoteRead {
  std::string text;
  // The runner's failure (the server could not be reached, the read did not
  // run); text is then whatever came back.
  Status status;

  bool ok() const { return status.has_value(); }
  bool missing() const { return ok() && text == kMissingMarker; }
};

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

// What a server has of a set of binaries.
struct BinaryCheck {
  // False when the server could not be asked (unreachable, or the check
  // did not run): then nothing is known about Missing.
  bool Known = false;
  // The paths of binaries that are not executable files there, or not the
  // ones last installed.
  std::vector<std::string> Missing;
};

// The marker lines of the binary check (one "<marker> <path>" line for each
// binary that is missing, then the end marker).
inline constexpr std::string_view kNoBinaryMarker = "__NO_BINARY__";
inline constexpr std::string_view kBinariesCheckedMarker = "__BINARIES_CHECKED__";

// syncConfigFile, with a `test -x` of each of binaries (absolute paths on the
// server) run first in the same ssh session: one connection tells both what
// the configuration lacks and which binaries the server has. Shows and fails
// as syncConfigFile; an unreachable server gives an unknown check.
[[nodiscard]] Result<BinaryCheck> syncConfigKeysCheckingBinaries(
    Remote& remote, ui::Reporter& out, const std::string& name, const std::string& ip,
    const std::string& configPath, const std::string& templateYAML,
    const std::vector<std::string>& binaries, const std::vector<DerivedValue>& derived = {},
    const std::map<std::string, std::string>& deployed = {});

// The script of that check and read, for a caller that runs it in a session
// together with other reads; and the sync with that script's output at hand
// (nothing is read again).
// A binary with a digest in deployed (path → sha256 of the last install
// that passed its check) counts as missing also when its content differs
// from it.
std::string binaryCheckScript(const std::string& configPath,
                              const std::vector<std::string>& binaries,
                              const std::map<std::string, std::string>& deployed = {});
[[nodiscard]] Result<BinaryCheck> syncConfigKeysFromCheck(
    Remote& remote, ui::Reporter& out, const std::string& name, const std::string& ip,
    const std::string& configPath, const std::string& templateYAML,
    const std::vector<DerivedValue>& derived, SSHResult prefetched);

// The output of binaryCheckScript split into what the binary check found
// and the read of the configuration after it.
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
};
// Errors: those of the merge ("parse template yaml: {}", "parse remote yaml:
// {}") and of the fill.
[[nodiscard]] Result<ConfigPreview> previewConfigKeys(const std::string& templateYAML,
                                                      const RemoteRead& read,
                                                      const std::vector<DerivedValue>& derived);

// syncConfigKeys, and then each derived value whose key the file holds with
// an empty value is written there (fillEmptyValues, remote/derived.h); a
// value the file holds is never changed. Shows, besides syncConfigKeys'
// lines, "  config sync: <name>: empty <key>[, <key>] filled in" (the keys'
// dotted paths; never the values). Errors: those of syncConfigKeys.
[[nodiscard]] Status syncConfigFile(Remote& remote, ui::Reporter& out, const std::string& name,
                                    const std::string& ip, const std::string& configPath,
                                    const std::string& templateYAML,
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

// The script that replaces path with text exactly: written to a temporary
// file beside it, given the old file's owner and mode, flushed, renamed over
// it. The whole script is one brace group, so bash runs nothing of it unless
// it arrived complete. Fails (kind Invalid) when a line of text equals the
// here-document's delimiter CFGEOF.
[[nodiscard]] Result<std::string> replaceFileScript(const std::string& path,
                                                    const std::string& text);

}  // namespace upcloud
