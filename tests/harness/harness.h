// Test support for the sandboxed servers (see tests/harness/harness): start
// them, find a server's files, put the ssh/scp wrappers first on PATH, wipe a
// server, stop them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace upcloud::test {

struct HarnessOptions {
  // Sleeps on the servers are cut to a fraction of a second unless this is set.
  bool RealSleep = false;
};

class Harness {
 public:
  // The servers of the CTest fixture when HARNESS_DIR is set (see
  // upcloud_use_harness), otherwise a private harness in a fresh directory
  // under the build tree, stopped on destruction. Fails with kind NotFound
  // when this machine cannot run them (no sshd or bwrap, not root): callers
  // GTEST_SKIP with the message.
  [[nodiscard]] static Result<std::unique_ptr<Harness>> start(const HarnessOptions& opts = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  const std::string& dir() const { return dir_; }
  // The wrapper directory, and PATH with it first: the environment the tool
  // under test is run with.
  std::string binDir() const { return dir_ + "/bin"; }
  std::string pathWithWrappers() const;
  // Prepends binDir() to this process's own PATH (for in-process calls of
  // an OpenSSHRemote); the destructor puts the old PATH back.
  void usePathInProcess();

  // The host directory that is the root of the server at ip (127.0.1.N).
  std::string serverRoot(const std::string& ip) const;
  // A file of that server, by its absolute path there.
  std::string serverFile(const std::string& ip, const std::string& path) const;

  // The server starts afresh at its next contact.
  [[nodiscard]] Status wipe(const std::string& ip);
  // script is the first-boot user data of the server when it is next created.
  [[nodiscard]] Status setUserData(const std::string& ip, const std::string& script);
  // The server ends its next n logins at once with exit status 255, as a
  // machine that is still booting; 0 lets every login through again.
  [[nodiscard]] Status refuseLogins(const std::string& ip, int n);
  // The servers at ips accept connections but never answer, as machines that
  // hang (a client waits until its connect timeout); every other server
  // answers. No address: all of them answer again.
  [[nodiscard]] Status silence(const std::vector<std::string>& ips);
  // Empties the known-hosts file: the next contact with any server is a first
  // contact (the client prints its "Permanently added" notice again).
  [[nodiscard]] Status forgetHostKeys();

  // The argument vectors the wrappers were called with, one line each:
  // "ssh [arg] [arg] ...".
  std::string clientLog() const;
  // How many sessions the sshd has run (logins, commands, sftp).
  int sessionCount() const;
  // The connection each session of the server at ip came over, oldest
  // first, as sshd describes it: "client-ip client-port server-ip port".
  std::vector<std::string> sessionConnections(const std::string& ip) const;

 private:
  Harness() = default;
  std::string dir_;
  bool owned_ = false;
  std::optional<std::string> savedPath_;
};

// The harness script.
std::string harnessScript();

}  // namespace upcloud::test
