// The host keys the operator's ssh client recorded for a server. Public
// addresses go back to the cloud when a server is deleted and come back with
// the next server, whose host key is new: the old entry would make every ssh
// and scp call to the new server fail. After a deletion the tool removes the
// address from the known-hosts files its own ssh calls use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace upcloud {

// Where ssh keeps and looks up the host key of root@ip, as `ssh -G` reports
// the client's effective configuration for it.
struct KnownHostsEntry {
  // The name the key is recorded under: the configured host key alias, else
  // the address, as "[address]:port" for a port other than 22.
  std::string Name;
  // The user known-hosts files, in the client's order.
  std::vector<std::string> Files;
};

// Reads `ssh -G` output (one "keyword value..." line each).
KnownHostsEntry parseKnownHostsEntry(std::string_view sshConfig, const std::string& ip);

// Asks the client which entry root@ip has (`ssh -G root@<ip>`, the same ssh
// from PATH that the tool's remote calls run) and removes it with
// `ssh-keygen -R <name> -f <file>` from each of those files that exists.
// An address that is not an IPv4 or IPv6 address is refused. Errors:
// "forget host key of <ip>: <cause>".
[[nodiscard]] Status forgetHostKey(const std::string& ip);

// ---- The deployment's own host keys ----
//
// While a DeploymentHostKeys lives (a command's run), every ssh and scp to a
// server uses the deployment's known-hosts file beside state.json, never the
// operator's: a server whose fingerprint state.json records (host_key) is
// reached with strict checking, after the key in the file was found to have
// that fingerprint; one whose key is not recorded yet (created in this run,
// or recorded by an older tool) has any old entry for its address removed
// and its key accepted at the first contact, which the next save records
// (hostKeysToRecord). A key that is not the recorded one stops the call
// before anything is sent.
//
// During a run no ssh writes the deployment's file: a key met for the first
// time goes to a learning file of its address's own beside it (private,
// "<file>.learning-<ip>", listed first to the client, the deployment's file
// second), and noteHostKeyContact moves it over. Every rewrite of the
// deployment's file is the tool's, one at a time and an atomic replace, so
// servers met side by side cannot lose each other's keys. Learning files
// left at the end of the run are removed.

// deploymentKnownHostsPath(): "known_hosts" beside statePath().
std::string deploymentKnownHostsPath();

// The SHA256 fingerprint of the key recorded for name in file ("SHA256:..."),
// empty when the file has none (or does not exist). Errors: "read host key of
// <name>: <cause>".
[[nodiscard]] Result<std::string> fingerprintIn(const std::string& file, const std::string& name);

class DeploymentHostKeys {
 public:
  explicit DeploymentHostKeys(std::string file = deploymentKnownHostsPath());
  ~DeploymentHostKeys();
  DeploymentHostKeys(const DeploymentHostKeys&) = delete;
  DeploymentHostKeys& operator=(const DeploymentHostKeys&) = delete;

 private:
  bool owner_ = false;
};

// What a call to ip must do about its host key: the client options, or the
// refusal to connect at all ("host key of <ip> ...: nothing was sent").
// Without a DeploymentHostKeys: the operator's own files, keys accepted on
// first contact, as the client is set up.
struct HostKeyUse {
  std::vector<std::string> Options;
  Status Allowed;
};
HostKeyUse hostKeyUseFor(const std::string& ip);

// After a call to ip that reached the server: a key accepted at first
// contact is read from the address's learning file, moved into the
// deployment's file (in place of any entry the address still has there) and
// kept for the next save.
void noteHostKeyContact(const std::string& ip);

// The fingerprints learned in this run, by address.
std::map<std::string, std::string> learnedHostKeys();

// The error of a call whose client refused the server's key (its code
// kHostKeyRefusedCode): no caller takes it for a server that is not up yet.
inline constexpr const char* kHostKeyRefusedCode = "HOST_KEY_NOT_RECORDED";
Error hostKeyRefused(const std::string& ip);
// Whether e, or an error of its chain, is that refusal.
bool isHostKeyRefusal(const Error& e);

}  // namespace upcloud
