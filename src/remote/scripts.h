// The scripts the tool runs on the servers, each beside the parser of what
// it prints: the marker words and lines the tool judges a run by. A script
// here is text only; remote/ssh.h runs it (as one `{ : ... }` unit, so
// nothing of it runs before all of it arrived). Every path and name put into
// a script is one single-quoted shell word.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fsutil.h"
#include "core/naming.h"
#include "render/catalogue.h"

namespace upcloud {

// --- Marker lines ------------------------------------------------------------

// Whether output holds marker as a whole line (surrounding white space
// aside).
bool hasMarkerLine(const std::string& output, const std::string& marker);

// The output of a remote script without the marker lines the tool judges it
// by (HEALTH_OK, SCANNER_HEALTH_FAIL, NO_PREVIOUS, the deploy script's step
// lines ...): what the operator is shown of it. Every other line is kept,
// each ending in a newline.
std::string withoutMarkerLines(const std::string& output);

// --- Reading a file ----------------------------------------------------------

// What the read command prints instead of a file that cannot be read.
inline constexpr std::string_view kMissingMarker = "__MISSING__";

// The text of a remote read: the file's content without the ssh client's own
// notices and without leading and trailing white space, or the marker.
struct [[nodiscard]] RemoteRead {
  std::string Text;
  // The runner's failure (the server could not be reached, the read did not
  // run); text is then whatever came back.
  upcloud::Status Status;

  bool ok() const { return Status.has_value(); }
  bool missing() const { return ok() && Text == kMissingMarker; }
};

// "cat '<path>' 2>/dev/null || echo '__MISSING__'".
std::string readFileScript(const std::string& path);
// The read made from that script's output (the ssh client's notices are
// removed here) and the run's status.
RemoteRead remoteReadOf(std::string output, Status status);

// --- Several reads in one session ---------------------------------------------

// Scripts run one after the other in one session, each one's output after
// a line "__UPCLOUD_PART__ <i>" of its own (also after output without a
// final line end).
std::string partsScript(const std::vector<std::string>& parts);
// The output of partsScript split back into count parts, the ssh client's
// notices removed: a part whose line is not there (the session was cut
// before it) is nullopt, and so is every part when a marker line comes
// twice (a file read holds one).
std::vector<std::optional<std::string>> splitParts(const std::string& output, size_t count);

// --- The binaries a server has (provision) -------------------------------------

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

// A `test -x` of each of binaries (absolute paths on the server), then the
// read of the configuration at configPath. A binary with a digest in
// deployed (path → sha256 of the last install that passed its check) counts
// as missing also when its content differs from it.
std::string binaryCheckScript(const std::string& configPath,
                              const std::vector<std::string>& binaries,
                              const std::map<std::string, std::string>& deployed = {});
// Its output split into what the binary check found and the read of the
// configuration after it.
std::pair<BinaryCheck, RemoteRead> splitBinaryCheck(std::string output, Status status);

// --- Replacing a file --------------------------------------------------------

// The script that replaces path with text exactly: written to a temporary
// file beside it, given the old file's owner and mode, flushed, renamed over
// it. The whole script is one brace group, so bash runs nothing of it unless
// it arrived complete. Fails (kind Invalid) when a line of text equals the
// here-document's delimiter CFGEOF.
[[nodiscard]] Result<std::string> replaceFileScript(const std::string& path,
                                                    const std::string& text);

// --- A companion on a server -------------------------------------------------

// What the server at hand has of a companion.
struct CompanionPresence {
  bool Reached = false;  // the probe ran; the two below are known
  bool Unit = false;     // /etc/systemd/system/<service>.service is there
  bool Binary = false;   // <install dir>/bin/<service> is there and executable
};

// "unit:yes|no", "binary:yes|no".
std::string companionProbeScript(const ServiceRow& row, const Naming& n);
// Reached is the run's status; the words count only as whole lines.
CompanionPresence parseCompanionProbe(const std::string& output, bool reached);

// --- A service's state and health (status) ---------------------------------------

// systemd's word for the unit, "inactive" when it is not active, then
// "health:ok" or "health:fail" (no health line without a health URL).
std::string serviceProbeScript(const std::string& serviceName, const std::string& healthURL);

// A probe's output, line by line: the first "active"/"inactive" word, and
// each "health:" line's rest (normally ok or fail), in their order.
struct ServiceProbe {
  std::string Service;
  std::vector<std::string> Health;
};
ServiceProbe parseServiceProbe(const std::string& output);

// --- Restarts and health checks ------------------------------------------------

// One service's health verdict in the output of a restart script.
struct HealthCheck {
  std::string Name;         // "hold", "scanner": the word in the verdict
  std::string ServiceName;  // the unit the journal hint names
  std::string Marker;       // "HEALTH": the script prints HEALTH_OK or HEALTH_FAIL
};

// The lines that check the health of row (which has a health URL) and print
// "<marker>_OK" or "<marker>_FAIL": a first look 2 s after the restart,
// then four more a second apart.
std::string healthCheckLines(const ServiceRow& row);

// A service's verdict in such output: "ok", "fail", or "" when neither
// marker line is there.
std::string healthVerdict(const std::string& output, const ServiceRow& row);

// The verdict lines for one target from the output of its restart script:
// healthy, failed (with the journal hint) or inconclusive for the main
// service, then for each companion whose marker is there, healthy or failed.
// Only whole marker lines count, so a companion's markers (SCANNER_HEALTH_OK)
// never decide for the main service.
std::string healthReport(const std::string& ip, const HealthCheck& main,
                         const std::vector<HealthCheck>& companions, const std::string& output);

// The restart script of a server: systemd reloaded first when reload is set,
// the main service restarted, then each companion, then the health check of
// the main service ("HEALTH_OK" / "HEALTH_FAIL") and of each companion that
// has a health URL ("SCANNER_HEALTH_OK" ...). Any failing command but the
// probes ends it with a non-zero status.
std::string restartScript(const Naming& n, const ServiceRow& main,
                          const std::vector<const ServiceRow*>& companions, bool reload);

// The script that starts (or restarts) the given companions of a server
// alone, then checks the health of each that has a health URL, like the
// restart script; the main service is not touched.
std::string startCompanionsScript(const Naming& n,
                                  const std::vector<const ServiceRow*>& companions);

// --- Keeping the previous binary, and going back to it ---------------------------

// The script that keeps the binary of a service on the server as
// <binary>.previous before a new one is installed (nothing when there is no
// binary yet). With installed (the sha256 recorded for the binary's last
// install), only a binary of that digest is kept; another one prints
// kPreviousUncheckedMarker and leaves .previous as it was.
std::string keepPreviousScript(const ServiceRow& row, const Naming& n,
                               const std::string& installed = "");
inline constexpr std::string_view kPreviousUncheckedMarker = "__PREVIOUS_UNCHECKED__";
// Whether that script left .previous as it was (the binary was not the one
// last installed).
bool previousUnchecked(const std::string& output);

// The script that puts <binary>.previous back in place, restarts the service
// and checks its health like the restart script. It prints "NO_PREVIOUS" and
// changes nothing when there is no previous binary.
std::string rollbackScript(const ServiceRow& row, const Naming& n);

enum class RollbackOutcome { Healthy, Failed, NoPrevious };
// What the rollback script's run says: NoPrevious when it found nothing to
// go back to, Healthy when it ran through and the service (if it has a
// health check) answered, Failed otherwise.
RollbackOutcome rollbackOutcome(const ServiceRow& row, const std::string& output, bool ran);

// --- One update of a server in two scripts -----------------------------------

// What update reads of one service in its one read session: the
// configuration, the unit and the state of the binary in place.
struct ServiceRead {
  RemoteRead Config;
  RemoteRead Unit;
  // The sha256 of the binary in place; empty when there is none. Known only
  // when the session ran.
  std::string BinarySha256;
  bool BinaryThere = false;
};

// The read session of a server: for each service, its configuration, its
// unit and the digest of its binary, each in a part of its own.
std::string serviceReadScript(const Naming& n, const std::vector<const ServiceRow*>& services);
// Its output, one read per service in the same order. A session that failed
// gives every read its status; a part cut off reads as failed too.
std::vector<ServiceRead> parseServiceRead(const std::string& output, const Status& status,
                                          size_t services);

// One step of the deploy script, in the order the script runs them.
struct DeployStep {
  enum class Kind { SetUp, Config, Unit, KeepPrevious, Install, DataDirs, Restart };
  Kind What = Kind::Config;
  const ServiceRow* Row = nullptr;  // the main service for Restart
  // The step's shell text; it runs in a subshell of its own, so its
  // `set -e`, umask and exit stay inside it.
  std::string Script;
};
// "setup", "config", "unit", "keep", "install", "dirs", "restart".
const char* deployStepWord(DeployStep::Kind k);

// The one script that carries out an update of a server after its upload:
// each step between a line "__UPCLOUD_STEP__ <word> <service>" and, when it
// succeeded, "__UPCLOUD_DONE__ <word> <service>". The first step that fails
// ends the script with its status.
std::string deployScript(const std::vector<DeployStep>& steps);

// What the deploy script's output says of each step: whether it began and
// ended, and its own output (without the step lines).
struct DeployStepRun {
  bool Began = false;
  bool Done = false;
  std::string Output;
};
std::vector<DeployStepRun> parseDeployScript(const std::string& output,
                                             const std::vector<DeployStep>& steps);

// The step that installs an uploaded file (installUploadScript's check), and
// the error of one whose check failed: "uploaded <name> does not match the
// local file (<size> bytes, sha256 <hex> expected; <what arrived> arrived)",
// or nullopt when the output holds no mismatch line.
std::optional<Error> uploadMismatchOf(const std::string& output, const std::string& localName,
                                      const FileDigest& local);

}  // namespace upcloud
