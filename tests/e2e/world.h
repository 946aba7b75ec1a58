// The whole test world for end-to-end runs of the real binary: the UpCloud
// simulator over HTTP, the sandboxed servers behind sshd, and the e2e build of
// the tool whose source directory (state.json) and project root (the Go
// fixture tree) live in the build tree.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/state.h"
#include "harness/harness.h"
#include "simulator.h"
#include "support/tool.h"

namespace upcloud::test {

class World {
 public:
  // Starts both stand-ins; fails with kind NotFound when the machine cannot
  // run the servers (the test then skips).
  [[nodiscard]] static Result<std::unique_ptr<World>> create();
  ~World();

  sim::Simulator& sim() { return sim_; }
  // Every regular file (not a link) below the given directories of the
  // server at ip, by its path on the server, with its content: what a test
  // compares before and after a run to see what the run wrote there.
  std::map<std::string, std::string> serverFiles(const std::string& ip,
                                                 const std::vector<std::string>& dirs);
  Harness& harness() { return *harness_; }

  // Fresh start: default scenario, no state file, every server wiped.
  void reset();

  // Runs the e2e binary against the simulator and the servers; stdinData is
  // what the operator types.
  ToolResult run(const std::vector<std::string>& args, const std::string& stdinData = "",
                 const std::map<std::string, std::optional<std::string>>& env = {});

  // Runs the e2e binary's arguments through another program (a shell that
  // sets limits first, for instance): program preArgs... args...
  ToolResult runThrough(const std::string& program, const std::vector<std::string>& preArgs,
                        const std::vector<std::string>& args);

  // The environment entries a run of the e2e binary gets on top of the
  // test's own (an empty value removes the variable), with env's on top.
  std::map<std::string, std::optional<std::string>> environment(
      const std::map<std::string, std::optional<std::string>>& env = {});

  // Also called, on the simulator's thread, for every server it creates,
  // before the create's reply goes out; an empty function removes it.
  using ServerHook = std::function<void(const std::string& publicIP, const std::string& userData)>;
  void alsoOnServerCreated(ServerHook hook);

  // The e2e binary's state file.
  InfraState state() const;
  bool hasState() const;
  void seedState(const InfraState& s) const;

  // A public key file for --ssh-key (its private half is the harness's own).
  std::string sshKeyPath() const { return keyPath_; }

  // The requests the simulator logged whose method and path (without the
  // "/1.3" prefix and a trailing slash) match; "*" in path matches within one
  // segment, a path of just "*" matches all.
  std::vector<sim::Json> requests(const std::string& method, const std::string& path) const;
  // How many resources of a kind ("servers", "networks", ...) the simulator holds.
  size_t count(const std::string& kind) const;

  // From now on every GET of the server answers with what the simulator holds
  // for it now, each text equal to from (an address, a state) replaced by to:
  // the API's word for a server changed in the console.
  void answerServerWith(const std::string& uuid, const std::map<std::string, std::string>& changes);

  // A change made outside the tool, as the console makes it: method and
  // path ("/server/<uuid>/firewall_rule", without "/1.3") with body, sent
  // straight to the simulator's API. Fails on a transport error or a status
  // of 300 and above.
  [[nodiscard]] Status changeOutside(const std::string& method, const std::string& path,
                                     const sim::Json& body);

 private:
  World() = default;
  ToolOptions options(const std::string& stdinData,
                      const std::map<std::string, std::optional<std::string>>& env);
  sim::Simulator sim_;
  std::unique_ptr<Harness> harness_;
  std::string keyPath_;
  std::mutex hookMu_;
  ServerHook extraHook_;
};

// A fixture holding one World for all tests of a suite.
class WorldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  World& world() { return *world_; }

  static inline World* world_ = nullptr;
  static inline std::optional<Error> startError_;
};

}  // namespace upcloud::test
