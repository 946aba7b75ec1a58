// Test support: the servers reached as outside a command's run, for tests of
// the remote operations themselves.
#pragma once

#include "remote/ssh.h"

namespace upcloud::test {

// An OpenSSHRemote whose every call connects on its own (no shared
// connection, no debug lines): it keeps nothing between calls, so the tests
// of one binary may all use this one.
inline OpenSSHRemote& directSSH() {
  static OpenSSHRemote remote(Sharing::None, nullptr);
  return remote;
}

}  // namespace upcloud::test
