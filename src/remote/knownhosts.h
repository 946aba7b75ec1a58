// The host keys the operator's ssh client recorded for a server. Public
// addresses go back to the cloud when a server is deleted and come back with
// the next server, whose host key is new: the old entry would make every ssh
// and scp call to the new server fail. After a deletion the tool removes the
// address from the known-hosts files its own ssh calls use.
#pragma once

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

}  // namespace upcloud
