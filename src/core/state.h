// The state file: the one record of what the deployment consists of. A
// resource exists for the tool exactly when its identifier here is non-empty.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/naming.h"

namespace upcloud {

struct StateRef {
  std::string UUID;
};

struct ServerState {
  std::string UUID;
  std::string PublicIP;
  std::string PrivateIP;
  // Whether the server has received the binaries of its services (uploaded,
  // or found there by a later run). A server that has them and cannot be
  // reached is left alone; one that never had them is still coming up.
  // Written only when true ("binaries_deployed"), so older files load as
  // false.
  bool BinariesDeployed = false;
  // The SHA256 fingerprint of the server's host key ("SHA256:..."), recorded
  // at the first contact of the run that created the server; the key itself
  // is in the deployment's known-hosts file beside the state file.
  std::string HostKey = {};
  // The sha256 (64 hex digits) of each binary the tool installed there, by
  // its absolute path on the server, as of the last upload that passed its
  // check.
  std::map<std::string, std::string> Deployed = {};
};

struct ObjectStorageState {
  std::string UUID;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string AccessKeyID;
};

struct InfraState {
  std::string Zone;
  std::string ClientName;
  std::string RepoBranch;
  StateRef Network;
  ServerState Appview;
  ServerState Hold;
  StateRef LB;
  ObjectStorageState ObjectStorage;
  bool ScannerEnabled = false;
  std::string ScannerSecret;
  bool LabelerEnabled = false;
  // The random id of this deployment, recorded before its first resource is
  // created and carried as a label by every resource the API labels. Empty
  // in a state file written before deployments had ids.
  std::string DeploymentID;
  // Set with a DeploymentID given to a state that records resources already:
  // those resources still lack the deployment's labels. Cleared once every
  // recorded resource carries them.
  bool LabelsPending = false;
  // The certificate bundles made for the load balancer, by uuid, as they are
  // created: bundles carry no labels, so this record (and the load
  // balancer's TLS configurations) is what makes one the deployment's.
  std::vector<std::string> CertificateBundles;
  // The names of bundles whose creation was sent but whose uuid is not
  // recorded yet: after a lost reply and a stop, the next run takes the one
  // bundle of the name that no load balancer uses.
  std::vector<std::string> CertificateBundlesPending;

  // Whether the state records any resource at all.
  bool recordsAnything() const;

  // The Naming of the recorded client name, or of "quillon" when none is recorded.
  upcloud::Naming Naming() const;
};

// Whether name may be used as a client name or a zone, which the tool puts
// into resource names, paths and the scripts it runs on the servers: 1 to 32
// lower-case ASCII letters, digits and hyphens, not starting with a hyphen.
bool isSafeName(std::string_view name);

// The directory that held the tool's sources when it was compiled; the state
// file lives there and the project root is two levels above it.
const std::string& sourceDir();

// The state file of this run: the one setStatePath() selected, otherwise
// sourceDir() + "/state.json", whatever the working directory.
std::string statePath();
// The compiled-in state file, sourceDir() + "/state.json".
std::string defaultStatePath();
// The directory that holds statePath().
std::string stateDirectory();
// Selects another state file for the rest of the process (--state,
// UPCLOUD_STATE); an empty path selects the default again. The lock and
// everything else that lives beside the state file follow it.
void setStatePath(const std::string& path);

// Whether id may be a deployment id: 8 to 32 lower-case hex digits.
bool isDeploymentID(std::string_view id);
// A new random deployment id (16 hex digits). Errors when the system's
// random source fails.
[[nodiscard]] Result<std::string> newDeploymentID();

// The exact bytes of the state file for a record: two-space indented JSON,
// keys in their fixed order, no line end after the final brace.
[[nodiscard]] Result<std::string> encodeState(const InfraState& state);
// Decodes state file bytes; unknown keys are ignored, missing keys stay empty.
// A file holding JSON null, or anything but an object, is refused; so are a
// client name or zone that isSafeName() refuses and addresses that are not
// IP literals, resource identifiers that are not UUID-shaped (letters,
// digits and hyphens), host-key fingerprints and digests of another form
// (all kind Invalid): the values reach request paths and scripts run as root.
[[nodiscard]] Result<InfraState> decodeState(std::string_view bytes);

// Whether id may be a resource's identifier in a request path: 1 to 64
// ASCII letters, digits and hyphens (never "." or "..", never a slash).
bool isResourceID(std::string_view id);

// Whether s is an IPv4 or IPv6 address literal.
bool isIPLiteral(const std::string& s);

// Reads statePath(). A missing file gives an error whose chain has kind
// NotFound: "read state.json: <cause> (run 'provision' first)". A file that
// cannot be read or decoded says that it must be kept: "read state.json:
// <cause> (it is the only record of resources you pay for: fix or restore
// it, do not delete it)", "parse state.json: <path>: <cause with the line and
// column or the key> (it is the only record ...)".
[[nodiscard]] Result<InfraState> loadState();
// Replaces statePath() atomically (mode 0600); a failed save leaves the
// previous file as it was. A state.json that is a symbolic link is written
// through to the file it names, which stays a link's target.
[[nodiscard]] Status saveState(const InfraState& state);
// Removes statePath(); a file that is already gone is no error.
[[nodiscard]] Status deleteState();

// What the state file holds as far as this process knows: the record of its
// last successful load or save, or nothing when it has done neither since
// forgetStateOnDisk(). A run's closing line of what is recorded comes from
// here, so a save that failed is never shown as recorded.
std::optional<InfraState> stateOnDisk();
void forgetStateOnDisk();

// The same operations on an explicit path, for tests and tools.
[[nodiscard]] Result<InfraState> loadStateFrom(const std::string& path);
[[nodiscard]] Status saveStateTo(const std::string& path, const InfraState& state);
[[nodiscard]] Status deleteStateAt(const std::string& path);

}  // namespace upcloud
