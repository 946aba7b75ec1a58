// What happens to a deployment behind the tool's back or halfway through a
// run: a run stopped mid-upload, a server deleted in the console, a server
// that answers with another host key, API answers that say more than they
// should. The real binary, the simulator and the sandboxed servers.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>

#include "cloud/api.h"
#include "core/fsutil.h"
#include "core/strings.h"
#include "e2e/world.h"

namespace upcloud::test {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const char* kHoldBinary = "/opt/quillon/bin/quillon-hold";

class TamperTest : public WorldTest {
 protected:
  std::vector<std::string> provisionArgs() {
    return {"provision", "--ssh-key", world().sshKeyPath(), "--zone",
            "fi-hel2",   "--plan",    "1xCPU-2GB"};
  }
  void provisioned() {
    auto r = world().run(provisionArgs());
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    state_ = world().state();
  }
  std::string serverFile(const std::string& ip, const std::string& path) {
    return world().harness().serverFile(ip, path);
  }
  std::string bytesOf(const std::string& ip, const std::string& path) {
    std::string file = serverFile(ip, path);
    return std::filesystem::exists(file) ? readTextFile(file) : "<none>";
  }
  std::string digestOf(const std::string& ip, const std::string& path) {
    auto d = digestFile(serverFile(ip, path));
    return d ? d->Sha256 : "<none>";
  }
  // An scp first on PATH that copies only the first 64 KiB of the first
  // upload and then hangs up on the tool, as a closed terminal does in the
  // middle of a copy; every later call is the harness's own.
  std::map<std::string, std::optional<std::string>> cutFirstUpload() {
    const std::string bin = dir_.file("cut-bin");
    std::filesystem::create_directories(bin);
    const std::string harnessBin = world().harness().binDir();
    writeTextFile(bin + "/scp",
                  "#!/bin/bash\n"
                  "if ! mkdir '" +
                      dir_.file("cut-once") +
                      "' 2>/dev/null; then\n"
                      "  exec '" +
                      harnessBin +
                      "/scp' \"$@\"\n"
                      "fi\n"
                      "args=(\"$@\")\n"
                      "n=${#args[@]}\n"
                      "local_file=${args[n-2]}\n"
                      "head -c 65536 \"$local_file\" > '" +
                      dir_.file("partial") +
                      "'\n"
                      "chmod 755 '" +
                      dir_.file("partial") +
                      "'\n"
                      "'" +
                      harnessBin + "/scp' \"${args[@]:0:n-2}\" '" + dir_.file("partial") +
                      "' \"${args[n-1]}\"\n"
                      "kill -HUP $PPID\n"
                      "exit 1\n");
    ::chmod((bin + "/scp").c_str(), 0755);
    return {{"PATH", bin + ":" + world().harness().pathWithWrappers()}};
  }

  // Nothing reaches the hold server's recorded address while the API says
  // what says: every command that would connect names the server and what
  // to do, status shows it in the hold's lines (and --check fails for it),
  // and no session reaches the sandbox there.
  void expectHoldNotConnected(const std::string& says) {
    const std::string hold = state_.Hold.PublicIP;
    const size_t before = world().harness().sessionConnections(hold).size();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"ssh", "hold"},
                                                 {"ssh", "hold", "--", "true"},
                                                 {"logs", "hold"},
                                                 {"update", "hold"}}) {
      SCOPED_TRACE(args[0] + " " + args.back());
      auto r = world().run(args, "echo connected\n");
      EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
      EXPECT_TRUE(contains(r.Err, says)) << r.Err;
      EXPECT_FALSE(contains(r.Out, "connected")) << r.Out;
    }
    auto status = world().run({"status"});
    EXPECT_EQ(status.ExitCode, 0) << status.Out << status.Err;
    const size_t at = status.Out.find("Hold      UUID:");
    ASSERT_NE(at, std::string::npos) << status.Out;
    const std::string holdLines = status.Out.substr(at);
    EXPECT_TRUE(contains(holdLines, "          Service: not probed (" + says)) << status.Out;
    EXPECT_FALSE(contains(holdLines.substr(0, holdLines.find("\n\n")), "Health:")) << status.Out;
    auto check = world().run({"status", "--check", "-o", "json"});
    EXPECT_EQ(check.ExitCode, 1) << check.Out << check.Err;
    EXPECT_TRUE(contains(check.Err, "hold service: not probed (" + says)) << check.Err;
    EXPECT_TRUE(contains(check.Out, "\"not_probed_reason\": \"" + says)) << check.Out;
    EXPECT_EQ(world().harness().sessionConnections(hold).size(), before)
        << "no session on the hold server's address";
  }

  TempDir dir_{"tamper"};
  InfraState state_;
};

TEST_F(TamperTest, AnUpdateCutMidUploadLeavesTheOldBinaryServing) {
  provisioned();
  const std::string hold = state_.Hold.PublicIP;
  const std::string serving = bytesOf(hold, kHoldBinary);
  ASSERT_EQ(world().state().Hold.Deployed.at(kHoldBinary), digestOf(hold, kHoldBinary));

  auto cut = world().run({"update", "hold"}, "", cutFirstUpload());
  EXPECT_EQ(cut.ExitCode, 130) << cut.Out << cut.Err;
  EXPECT_TRUE(contains(cut.Out, "Recorded in state.json: ")) << cut.Out;
  // The binary in place is the whole old one; the part that arrived is beside it.
  EXPECT_TRUE(bytesOf(hold, kHoldBinary) == serving);
  EXPECT_EQ(std::filesystem::file_size(serverFile(hold, std::string(kHoldBinary) + ".upload")),
            65536u);

  auto again = world().run({"update", "hold"});
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_TRUE(contains(again.Out, "  hold: updated and healthy\n")) << again.Out;
  EXPECT_TRUE(bytesOf(hold, std::string(kHoldBinary) + ".previous") == serving);
  EXPECT_EQ(world().state().Hold.Deployed.at(kHoldBinary), digestOf(hold, kHoldBinary));
  EXPECT_FALSE(std::filesystem::exists(serverFile(hold, std::string(kHoldBinary) + ".upload")));
}

TEST_F(TamperTest, AFirstProvisionCutMidUploadIsCompletedByTheNextRun) {
  world().reset();
  auto cut = world().run(provisionArgs(), "", cutFirstUpload());
  EXPECT_EQ(cut.ExitCode, 130) << cut.Out << cut.Err;
  EXPECT_FALSE(contains(cut.Out, "Provisioning Complete")) << cut.Out;
  InfraState s = world().state();
  for (const ServerState* server : {&s.Appview, &s.Hold}) {
    for (const auto& [path, digest] : server->Deployed) {
      EXPECT_EQ(digest, digestOf(server->PublicIP, path)) << path << " is recorded as it is";
    }
  }

  auto again = world().run(provisionArgs());
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_TRUE(contains(again.Out, "=== Provisioning Complete ===")) << again.Out;
  s = world().state();
  // Every binary is whole (the part cut off at 64 KiB never reached its
  // place), and what is recorded as installed is what is there.
  for (const auto& [ip, path] : {std::pair{s.Appview.PublicIP, "/opt/quillon/bin/quillon-appview"},
                                 std::pair{s.Hold.PublicIP, kHoldBinary}}) {
    ASSERT_TRUE(std::filesystem::exists(serverFile(ip, path))) << path << "\n" << again.Out;
    EXPECT_GT(std::filesystem::file_size(serverFile(ip, path)), 65536u) << path;
  }
  for (const ServerState* server : {&s.Appview, &s.Hold}) {
    for (const auto& [path, digest] : server->Deployed) {
      EXPECT_EQ(digest, digestOf(server->PublicIP, path)) << path;
    }
  }
  // A binary cut short in place (as an older tool left it) is not taken
  // for the one installed: the next provision replaces it.
  const std::string hold = s.Hold.PublicIP;
  ASSERT_EQ(world().run({"update", "hold"}).ExitCode, 0);
  ASSERT_EQ(world().state().Hold.Deployed.count(kHoldBinary), 1u);
  const std::string whole = bytesOf(hold, kHoldBinary);
  writeTextFile(serverFile(hold, kHoldBinary), whole.substr(0, 4096));
  auto repaired = world().run(provisionArgs());
  ASSERT_EQ(repaired.ExitCode, 0) << repaired.Out << repaired.Err;
  EXPECT_TRUE(contains(repaired.Out, "Binaries deployed to servers of an earlier run:\n  hold: "))
      << repaired.Out;
  EXPECT_TRUE(bytesOf(hold, kHoldBinary) == whole);
}

TEST_F(TamperTest, AServerDeletedOutsideTheToolIsMadeAgain) {
  world().reset();
  provisioned();
  ::setenv("UPCLOUD_DEBUG_API_BASE_URL", world().sim().baseURL().c_str(), 1);
  auto svc = cloud::newService("test-token");
  ASSERT_TRUE(svc);
  auto ctx = cloud::Context::withTimeout(std::chrono::seconds(30));
  ASSERT_TRUE(svc->stopServer(ctx, state_.Hold.UUID));
  ASSERT_TRUE(
      svc->waitForServerState(ctx, state_.Hold.UUID, "stopped", std::chrono::milliseconds(1)));
  ASSERT_TRUE(svc->deleteServerAndStorages(ctx, state_.Hold.UUID));

  // Neither update, status, ssh nor logs reaches a server that no longer
  // exists.
  expectHoldNotConnected("hold server " + state_.Hold.UUID +
                         " no longer exists (deleted outside this tool): run `upcloud "
                         "provision` to make it again");

  auto r = world().run(provisionArgs());
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const std::string line = "  hold server " + state_.Hold.UUID +
                           " no longer exists (deleted outside this tool): removed from "
                           "state.json\n";
  EXPECT_TRUE(contains(r.Out, line)) << r.Out;
  EXPECT_EQ(r.Out.find(line), r.Out.rfind(line)) << "said once";
  InfraState now = world().state();
  EXPECT_FALSE(now.Hold.UUID.empty());
  EXPECT_NE(now.Hold.UUID, state_.Hold.UUID);
  EXPECT_EQ(now.Appview.UUID, state_.Appview.UUID);
  EXPECT_EQ(world().count("servers"), 2u);
}

// The API has the server at another address now: whatever answers at the
// recorded one is not the deployment's server.
TEST_F(TamperTest, AServerAtAnotherAddressIsNotConnectedTo) {
  world().reset();
  provisioned();
  world().answerServerWith(state_.Hold.UUID, {{state_.Hold.PublicIP, "127.0.1.99"}});
  expectHoldNotConnected("hold server " + state_.Hold.UUID +
                         " has the public address 127.0.1.99 now, state.json records " +
                         state_.Hold.PublicIP + ": check the server in the UpCloud console");
  // The appview, which has not moved, is reached as ever.
  auto r = world().run({"ssh", "appview", "--", "echo", "reached"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "reached\n");
}

TEST_F(TamperTest, AChangedHostKeyStopsTheRunBeforeAnyScriptIsSent) {
  world().reset();
  provisioned();
  const std::string hold = state_.Hold.PublicIP;
  ASSERT_TRUE(state_.Hold.HostKey.rfind("SHA256:", 0) == 0) << state_.Hold.HostKey;
  // Another machine now answers at the hold server's address: its key is
  // not the one the deployment's known_hosts holds.
  const std::string knownHosts = joinPath(e2eSourceDir(), "known_hosts");
  const std::string stranger = dir_.file("stranger");
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + stranger).c_str()), 0);
  std::string kept;
  for (const auto& line : splitLines(readTextFile(knownHosts))) {
    if (line.rfind(hold + " ", 0) != 0) kept += line + "\n";
  }
  const std::string pub = readTextFile(stranger + ".pub");
  writeTextFile(knownHosts, kept + hold + " " + pub.substr(0, pub.rfind(' ')) + "\n");

  const size_t before = world().harness().sessionConnections(hold).size();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"update", "hold"},
                                               provisionArgs(),
                                               {"ssh", "hold"},
                                               {"ssh", "hold", "--", "true"},
                                               {"logs", "hold"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    auto r = world().run(args, "echo connected\n");
    EXPECT_NE(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_TRUE(contains(r.Out + r.Err, "host key of " + hold +
                                            " is not the one recorded for this deployment (" +
                                            state_.Hold.HostKey + "): nothing was sent to it"))
        << r.Out << r.Err;
  }
  EXPECT_EQ(world().harness().sessionConnections(hold).size(), before)
      << "no session on the hold server";
}

// A reply that says more than "done" is not taken for a deletion, and what
// the API writes reaches the terminal with its control characters visible.
TEST_F(TamperTest, ADeleteAnsweredWithAnErrorBodyKeepsTheRecord) {
  world().reset();
  provisioned();
  const std::string hostile =
      "\x1b[2J\x1b[31mrefused\r\nCNAME registry.example.com \u2192 attacker";
  ASSERT_TRUE(world().sim().addFault(sim::Json{
      {"method", "DELETE"},
      {"path", "/1.3/network/*"},
      {"status", 200},
      {"times", 0},
      {"body", {{"error", {{"error_code", "NETWORK_BUSY"}, {"error_message", hostile}}}}}}));
  auto r = world().run({"teardown", "--yes"});
  const std::string shown = r.Out + r.Err;
  EXPECT_FALSE(contains(shown, "All infrastructure destroyed")) << shown;
  EXPECT_EQ(world().state().Network.UUID, state_.Network.UUID) << "the network stays recorded";
  EXPECT_EQ(world().count("networks"), 1u);
  EXPECT_TRUE(contains(shown, "not deleted: HTTP 200 with a reply body")) << shown;
  EXPECT_FALSE(contains(shown, "\x1b")) << "no escape sequence reaches the terminal";
}

TEST_F(TamperTest, HostileAPITextReachesTheTerminalAsVisibleEscapes) {
  world().reset();
  const std::string hostile =
      "\x1b[2J\x1b[31mrefused\r\nCNAME registry.example.com \u2192 attacker";
  ASSERT_TRUE(world().sim().addFault(
      sim::Json{{"path", "/1.3/zone"},
                {"status", 403},
                {"times", 0},
                {"body", {{"error", {{"error_code", "FORBIDDEN"}, {"error_message", hostile}}}}}}));
  auto r = world().run(provisionArgs());
  EXPECT_NE(r.ExitCode, 0);
  const std::string shown = r.Out + r.Err;
  EXPECT_TRUE(contains(shown, "\\x1b[2J\\x1b[31mrefused\\r\\nCNAME")) << shown;
  EXPECT_FALSE(contains(shown, "\x1b")) << shown;
  EXPECT_FALSE(contains(shown, "\r")) << shown;
  EXPECT_FALSE(contains(shown, "\nCNAME registry.example.com")) << "no forged line";
}

}  // namespace
}  // namespace upcloud::test
