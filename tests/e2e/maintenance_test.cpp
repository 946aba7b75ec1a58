// `update`, `status` and `teardown` on a deployment that `provision` really
// made: the real binary, the simulator and the sandboxed servers.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include "cloud/api.h"
#include "cloud/loadbalancer.h"
#include "core/strings.h"
#include "e2e/world.h"
#include "remote/derived.h"
#include "yamltree/merge.h"

namespace upcloud::test {
namespace {

// Exact, case-sensitive substring test; an empty part matches any text. It yields a bare bool, so
// an assertion that should show the searched output on failure has to stream it itself.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class MaintenanceTest : public WorldTest {
 protected:
  void provisioned(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"provision", "--ssh-key", world().sshKeyPath(), "--zone",
                                     "fi-hel2",   "--plan",    "1xCPU-2GB"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = world().run(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    state_ = world().state();
  }
  // A deployment in the simulator and the state file, for tests of what
  // the API and the record go through (not the servers): the first call
  // provisions it, later ones put back what that provision made.
  void deployedInTheCloud() {
    static std::optional<std::pair<sim::Json, InfraState>> made;
    if (!made) {
      provisioned();
      const sim::Json held = world().sim().resources();
      sim::Json scenario = sim::Json::object();
      for (const char* kind :
           {"servers", "networks", "load_balancers", "certificate_bundles", "object_storages"}) {
        scenario[kind] = held[kind];
      }
      made.emplace(scenario, state_);
      return;
    }
    ASSERT_TRUE(world().sim().loadScenario(made->first));
    world().seedState(made->second);
    state_ = made->second;
  }
  std::string serverFile(const std::string& ip, const std::string& path) {
    return world().harness().serverFile(ip, path);
  }
  std::string systemctlLog(const std::string& ip) {
    return readTextFile(serverFile(ip, "/var/lib/harness/systemctl.log"));
  }
  void clearSystemctlLog(const std::string& ip) {
    writeTextFile(serverFile(ip, "/var/lib/harness/systemctl.log"), "");
  }
  void appendTo(const std::string& ip, const std::string& path, const std::string& text) {
    writeTextFile(serverFile(ip, path), readTextFile(serverFile(ip, path)) + text);
  }
  // A scalar of a YAML file on a server, by its key path; "<none>" when the
  // file or the key is not there.
  std::string yamlValue(const std::string& ip, const std::string& path,
                        const std::vector<std::string>& keys) {
    std::string file = serverFile(ip, path);
    if (!std::filesystem::exists(file)) return "<none>";
    auto doc = parseYAML(readTextFile(file));
    if (!doc) return "<invalid>";
    const YamlNode* root = unwrapDocNode(*doc);
    const YamlNode* n = root != nullptr ? findPath(*root, keys) : nullptr;
    return n != nullptr && n->isScalar() ? n->Value : "<none>";
  }
  // What the server's systemd knows of a unit: its state and whether it is
  // enabled (linked into multi-user.target.wants).
  std::string unitState(const std::string& ip, const std::string& unit) {
    std::string state = serverFile(ip, "/var/lib/harness/systemd/state/" + unit + ".service");
    return std::filesystem::exists(state) ? trimSpace(readTextFile(state)) : "inactive";
  }
  bool unitEnabled(const std::string& ip, const std::string& unit) {
    return std::filesystem::is_symlink(
        serverFile(ip, "/etc/systemd/system/multi-user.target.wants/" + unit + ".service"));
  }
  // The mode bits and group name of a server's file ("" for a group the
  // server's /etc/group does not name).
  mode_t modeOf(const std::string& ip, const std::string& path) {
    struct stat st {};
    if (::stat(serverFile(ip, path).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  std::string groupOf(const std::string& ip, const std::string& path) {
    struct stat st {};
    if (::stat(serverFile(ip, path).c_str(), &st) != 0) return "";
    for (const auto& line : splitLines(readTextFile(serverFile(ip, "/etc/group")))) {
      auto fields = line.substr(0, line.find(':'));
      auto gid = line.substr(line.find(':', line.find(':') + 1) + 1);
      gid = gid.substr(0, gid.find(':'));
      if (gid == std::to_string(st.st_gid)) return fields;
    }
    return "";
  }
  std::string bytesOf(const std::string& ip, const std::string& path) {
    std::string file = serverFile(ip, path);
    return std::filesystem::exists(file) ? readTextFile(file) : "<none>";
  }
  // The update run with the new binary of one service built to fail its
  // health check.
  ToolResult updateWithBrokenBuild(const std::string& service, std::vector<std::string> args) {
    args.insert(args.begin(), "update");
    return world().run(args, "", {{"GOFLAGS", "-tags=harness_unhealthy_" + service}});
  }
  static std::string lastLine(const std::string& text) {
    auto lines = splitLines(text);
    return lines.empty() ? "" : lines.back();
  }

  // The API as the test sees it, for changes behind the tool's back.
  cloud::Service api() {
    ::setenv("UPCLOUD_DEBUG_API_BASE_URL", world().sim().baseURL().c_str(), 1);
    // The base URL has to be in the environment before the client is made. The overwrite flag in
    // the setenv call replaces a value left by an earlier test in this process.
    auto svc = cloud::newService("test-token");
    // EXPECT rather than ASSERT, because a function that returns a value cannot use gtest's fatal
    // assertions.
    EXPECT_TRUE(svc);
    return std::move(*svc);
  }

  // The record as provision left it. Later runs do not change it, so tests use it as the "before"
  // side; what a run wrote is read with world().state().
  InfraState state_;
};

TEST_F(MaintenanceTest, UpdateRestartsBothTargetsHealthy) {
  provisioned();
  const std::string av = state_.Appview.PublicIP, hold = state_.Hold.PublicIP;
  const std::string avBinary = bytesOf(av, "/opt/quillon/bin/quillon-appview");
  const std::string holdBinary = bytesOf(hold, "/opt/quillon/bin/quillon-hold");
  clearSystemctlLog(state_.Appview.PublicIP);
  auto r = world().run({"update"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Err, "");
  // The binaries that were there are kept beside the new ones.
  EXPECT_EQ(bytesOf(av, "/opt/quillon/bin/quillon-appview.previous"), avBinary);
  EXPECT_EQ(bytesOf(hold, "/opt/quillon/bin/quillon-hold.previous"), holdBinary);
  EXPECT_TRUE(std::filesystem::exists(serverFile(hold, "/opt/quillon/bin/quillon-hold")));
  EXPECT_FALSE(contains(r.Out, "Rolling back"));
  const std::vector<std::string> inOrder = {
      "Running go generate ./...\n",
      "Building locally (GOOS=linux GOARCH=amd64)...\n  building tarn-appview...\n  building "
      "tarn-hold...\n",
      "\nDeploying appview (" + av + ")...\n",
      "  config sync: appview up to date\n",
      "  service unit: appview up to date\n",
      "  uploading tarn-appview → " + av + ":/opt/quillon/bin/quillon-appview\n",
      "  appview: updated and healthy\n",
      "\nDeploying hold (" + hold + ")...\n",
      "  hold: updated and healthy\n",
  };
  size_t at = 0;
  for (const auto& l : inOrder) {
    size_t found = r.Out.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << l << "\n--- output:\n" << r.Out;
    at = found + l.size();
  }
  // Neither unit changed: no daemon-reload, just the restart.
  EXPECT_EQ(systemctlLog(av), "restart quillon-appview\n");
}

TEST_F(MaintenanceTest, ChangedUnitIsRewrittenAndReloaded) {
  provisioned();
  const std::string hold = state_.Hold.PublicIP;
  appendTo(hold, "/etc/systemd/system/quillon-hold.service", "# edited by hand\n");
  clearSystemctlLog(hold);
  auto r = world().run({"update", "hold"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out, "  service unit: hold updated\n")) << r.Out;
  EXPECT_FALSE(contains(r.Out, "Deploying appview"));
  EXPECT_EQ(systemctlLog(hold), "daemon-reload\nrestart quillon-hold\n");
  EXPECT_FALSE(contains(readTextFile(serverFile(hold, "/etc/systemd/system/quillon-hold.service")),
                        "edited by hand"));
}

TEST_F(MaintenanceTest, FailedHealthCheckNamesTheJournalWhileTheScannerIsHealthy) {
  provisioned({"--with-scanner"});
  const std::string hold = state_.Hold.PublicIP;
  // The configuration makes every binary of hold unhealthy, the previous
  // one too: the rollback cannot help.
  appendTo(hold, "/etc/quillon/hold.yaml", "harness_health: fail\n");
  auto r = world().run({"update", "hold"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out, "  building tarn-scanner...\n"));
  const std::string hint = "  Check: ssh root@" + hold + " journalctl -u quillon-hold -n 50\n";
  EXPECT_TRUE(contains(r.Out, "  hold: updated but health check failed!\n" + hint)) << r.Out;
  EXPECT_TRUE(contains(r.Out, "  scanner: updated and healthy\n")) << r.Out;
  EXPECT_TRUE(contains(r.Out,
                       "  Rolling back hold to the previous binary...\n"
                       "  hold: rollback failed too\n" +
                           hint))
      << r.Out;
  EXPECT_FALSE(contains(r.Out, "Rolling back scanner")) << "the scanner is healthy";
  EXPECT_EQ(r.Err, "Error: update: hold failed its health check (rollback failed too)\n");
  // The operator's extra key survived the configuration sync.
  EXPECT_TRUE(
      contains(readTextFile(serverFile(hold, "/etc/quillon/hold.yaml")), "harness_health: fail"));
}

TEST_F(MaintenanceTest, AFailingNewBinaryIsRolledBackAndTheUpdateFails) {
  provisioned();
  ASSERT_EQ(world().run({"update"}).ExitCode, 0);
  const std::string hold = state_.Hold.PublicIP;
  const std::string serving = bytesOf(hold, "/opt/quillon/bin/quillon-hold");

  auto r = updateWithBrokenBuild("hold", {});
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  const std::string hint = "  Check: ssh root@" + hold + " journalctl -u quillon-hold -n 50\n";
  EXPECT_TRUE(contains(r.Out, "  appview: updated and healthy\n")) << r.Out;
  EXPECT_TRUE(contains(r.Out, "  hold: updated but health check failed!\n" + hint +
                                  "  Rolling back hold to the previous binary...\n"
                                  "  hold: rolled back, healthy\n"))
      << r.Out;
  EXPECT_EQ(lastLine(r.Err), "Error: update: hold failed its health check (rolled back)");
  // The old binary is back and serving; the broken one is gone.
  EXPECT_EQ(bytesOf(hold, "/opt/quillon/bin/quillon-hold"), serving);
  EXPECT_EQ(bytesOf(hold, "/opt/quillon/bin/quillon-hold.previous"), serving);
  EXPECT_EQ(unitState(hold, "quillon-hold"), "active");
  EXPECT_TRUE(contains(bytesOf(hold, "/var/lib/harness/systemd/health/quillon-hold.service"),
                       "status ok\n"));

  // A healthy update afterwards succeeds again.
  auto fixed = world().run({"update", "hold"});
  EXPECT_EQ(fixed.ExitCode, 0) << fixed.Out << fixed.Err;
  EXPECT_TRUE(contains(fixed.Out, "  hold: updated and healthy\n")) << fixed.Out;
}

TEST_F(MaintenanceTest, NoRollbackKeepsTheFailingBinaryForDebugging) {
  provisioned();
  const std::string av = state_.Appview.PublicIP;
  const std::string before = bytesOf(av, "/opt/quillon/bin/quillon-appview");
  auto r = updateWithBrokenBuild("appview", {"appview", "--no-rollback"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out, "  appview: updated but health check failed!\n  Check: ssh root@" +
                                  av +
                                  " journalctl -u quillon-appview -n 50\n"
                                  "  appview: new binary kept for debugging (--no-rollback)\n"))
      << r.Out;
  EXPECT_FALSE(contains(r.Out, "Rolling back"));
  EXPECT_EQ(lastLine(r.Err),
            "Error: update: appview failed its health check (new binary kept: --no-rollback)");
  EXPECT_NE(bytesOf(av, "/opt/quillon/bin/quillon-appview"), before);
  EXPECT_EQ(bytesOf(av, "/opt/quillon/bin/quillon-appview.previous"), before);
  EXPECT_TRUE(contains(bytesOf(av, "/var/lib/harness/systemd/health/quillon-appview.service"),
                       "status fail\n"));
}

TEST_F(MaintenanceTest, AFailingCompanionIsRolledBackOnItsOwn) {
  provisioned({"--with-scanner"});
  const std::string hold = state_.Hold.PublicIP;
  ASSERT_EQ(world().run({"update", "hold"}).ExitCode, 0);
  auto r = updateWithBrokenBuild("scanner", {"hold"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out, "  hold: updated and healthy\n")) << r.Out;
  EXPECT_TRUE(contains(r.Out,
                       "  Rolling back scanner to the previous binary...\n"
                       "  scanner: rolled back, healthy\n"))
      << r.Out;
  EXPECT_FALSE(contains(r.Out, "Rolling back hold"));
  EXPECT_EQ(lastLine(r.Err), "Error: update: scanner failed its health check (rolled back)");
  EXPECT_EQ(bytesOf(hold, "/opt/quillon/bin/quillon-scanner"),
            bytesOf(hold, "/opt/quillon/bin/quillon-scanner.previous"));
}

TEST_F(MaintenanceTest, UpdateWithScannerSetsItUpOnAHoldMadeWithoutIt) {
  provisioned();
  const std::string hold = state_.Hold.PublicIP;
  ASSERT_FALSE(
      std::filesystem::exists(serverFile(hold, "/etc/systemd/system/quillon-scanner.service")));
  ASSERT_EQ(yamlValue(hold, "/etc/quillon/hold.yaml", {"scanner", "secret"}), "");

  auto r = world().run({"update", "--with-scanner"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const std::string secret = world().state().ScannerSecret;
  ASSERT_EQ(secret.size(), 64u);
  const std::vector<std::string> inOrder = {
      "Generated scanner shared secret\n",
      "  building tarn-scanner...\n",
      "\nDeploying hold (" + hold + ")...\n",
      "  config sync: hold: empty scanner.secret filled in\n",
      "  Setting up scanner on hold...\n",
      "  scanner: set up (data directory, configuration, unit enabled)\n",
      "  config sync: scanner up to date\n",
      "  service unit: scanner up to date\n",
      "  uploading tarn-scanner → " + hold + ":/opt/quillon/bin/quillon-scanner\n",
      "  hold: updated and healthy\n",
      "  scanner: updated and healthy\n",
  };
  size_t at = 0;
  for (const auto& l : inOrder) {
    size_t found = r.Out.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << l << "\n--- output:\n" << r.Out;
    at = found + l.size();
  }
  // Both sides hold the same secret; nothing else of hold.yaml changed.
  EXPECT_EQ(yamlValue(hold, "/etc/quillon/hold.yaml", {"scanner", "secret"}), secret);
  EXPECT_EQ(yamlValue(hold, "/etc/quillon/scanner.yaml", {"hold", "secret"}), secret);
  EXPECT_EQ(yamlValue(hold, "/etc/quillon/hold.yaml", {"scanner", "rescan_interval"}), "168h0m0s");
  // Set up as a first boot would: data directories, configuration readable
  // by the service group only, the unit enabled and running.
  EXPECT_TRUE(std::filesystem::is_directory(serverFile(hold, "/var/lib/quillon/scanner/vulndb")));
  EXPECT_TRUE(std::filesystem::is_directory(serverFile(hold, "/var/lib/quillon/scanner/tmp")));
  EXPECT_EQ(modeOf(hold, "/etc/quillon/scanner.yaml"), 0640u);
  EXPECT_EQ(groupOf(hold, "/etc/quillon/scanner.yaml"), "quillon");
  EXPECT_TRUE(unitEnabled(hold, "quillon-scanner"));
  EXPECT_EQ(unitState(hold, "quillon-scanner"), "active");

  // The next update finds it set up; an operator's value stays.
  writeTextFile(serverFile(hold, "/etc/quillon/scanner.yaml"), [&] {
    std::string t = readTextFile(serverFile(hold, "/etc/quillon/scanner.yaml"));
    t.replace(t.find(secret), secret.size(), "operator-secret");
    return t;
  }());
  auto again = world().run({"update", "hold"});
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_FALSE(contains(again.Out, "Setting up")) << again.Out;
  EXPECT_TRUE(contains(again.Out, "  config sync: hold up to date\n")) << again.Out;
  EXPECT_TRUE(contains(again.Out, "  config sync: scanner up to date\n")) << again.Out;
  EXPECT_EQ(yamlValue(hold, "/etc/quillon/scanner.yaml", {"hold", "secret"}), "operator-secret");
}

TEST_F(MaintenanceTest, UpdateWithLabelerSetsItUpOnAnAppviewMadeWithoutIt) {
  provisioned();
  const std::string av = state_.Appview.PublicIP;
  // An operator's labeler configuration from earlier is kept.
  writeTextFile(serverFile(av, "/etc/quillon/labeler.yaml"), "labeler:\n    addr: :5002\n");
  auto r = world().run({"update", "appview", "--with-labeler"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out, "  building tarn-labeler...\n")) << r.Out;
  EXPECT_TRUE(contains(r.Out,
                       "  Setting up labeler on appview...\n"
                       "  labeler: set up (data directory, existing configuration kept, "
                       "unit enabled)\n"
                       "  config sync: labeler updated with new keys\n"))
      << r.Out;
  EXPECT_TRUE(contains(r.Out, "  appview: updated and healthy\n")) << r.Out;
  EXPECT_TRUE(std::filesystem::is_directory(serverFile(av, "/var/lib/quillon/labeler")));
  EXPECT_EQ(yamlValue(av, "/etc/quillon/labeler.yaml", {"labeler", "addr"}), ":5002");
  EXPECT_EQ(yamlValue(av, "/etc/quillon/labeler.yaml", {"labeler", "db_path"}),
            "/var/lib/quillon/labeler/labeler.db");
  EXPECT_TRUE(unitEnabled(av, "quillon-labeler"));
  EXPECT_EQ(unitState(av, "quillon-labeler"), "active");
  EXPECT_TRUE(contains(systemctlLog(av), "restart quillon-appview\nrestart quillon-labeler\n"));
}

TEST_F(MaintenanceTest, UnknownTargetStillSavesTheScannerSwitch) {
  provisioned();
  auto r = world().run({"update", "Hold", "--with-scanner"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err, "Error: unknown target: Hold (use: all, appview, hold)\n");
  EXPECT_EQ(r.Out, "Generated scanner shared secret\n");
  InfraState s = world().state();
  EXPECT_TRUE(s.ScannerEnabled);
  EXPECT_EQ(s.ScannerSecret.size(), 64u);

  // Already on: no new secret, no message.
  auto again = world().run({"update", "nope", "--with-scanner"});
  EXPECT_EQ(again.Out, "");
  EXPECT_EQ(world().state().ScannerSecret, s.ScannerSecret);
}

// The servers are updated one after the other: a restart that fails on
// appview is the run's error, and hold, built already, is not deployed.
TEST_F(MaintenanceTest, RestartFailureOnTheFirstTargetIsTheRunsError) {
  provisioned();
  // The appview's unit never got onto the server (systemd knows nothing of it).
  for (const char* path : {"/etc/systemd/system/quillon-appview.service",
                           "/var/lib/harness/systemd/loaded/quillon-appview.service"}) {
    std::filesystem::remove(serverFile(state_.Appview.PublicIP, path));
  }
  const std::string holdBinary = bytesOf(state_.Hold.PublicIP, "/opt/quillon/bin/quillon-hold");
  auto r = world().run({"update"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(lastLine(r.Err), "Error: restart appview failed") << r.Err;
  EXPECT_TRUE(contains(r.Out, "  service unit: appview not found (cloud-init will handle it)\n"));
  EXPECT_TRUE(contains(r.Out, "  ERROR: exit status ")) << r.Out;
  EXPECT_TRUE(contains(r.Out, "  building tarn-hold...\n")) << "every build comes first";
  EXPECT_TRUE(contains(r.Out, "\nNot deploying hold: appview did not end healthy\n")) << r.Out;
  EXPECT_FALSE(contains(r.Out, "\nDeploying hold (")) << r.Out;
  EXPECT_EQ(bytesOf(state_.Hold.PublicIP, "/opt/quillon/bin/quillon-hold"), holdBinary);
}

// One server after the other: each server's lines in one block, appview's
// first; hold only after appview ended healthy.
TEST_F(MaintenanceTest, ServersAreUpdatedOneAfterTheOther) {
  provisioned();
  ASSERT_EQ(world().run({"update"}).ExitCode, 0);
  const std::string av = state_.Appview.PublicIP, hold = state_.Hold.PublicIP;
  auto inOrder = [](const std::string& out, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const auto& l : lines) {
      size_t found = out.find(l, at);
      ASSERT_NE(found, std::string::npos) << "missing in order: " << l << "\n--- output:\n" << out;
      at = found + l.size();
    }
  };
  // Nothing of one server's block names the other server.
  auto blocks = [&](const std::string& out) {
    const size_t holdAt = out.find("\nDeploying hold (");
    ASSERT_NE(holdAt, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, holdAt).find(hold), std::string::npos) << out;
    EXPECT_EQ(out.substr(holdAt).find(av), std::string::npos) << out;
  };

  // Both new binaries would fail their checks: appview's is rolled back and
  // the run stops there; hold keeps its release.
  const std::string holdBinary = bytesOf(hold, "/opt/quillon/bin/quillon-hold");
  auto both = world().run({"update"}, "",
                          {{"GOFLAGS", "-tags=harness_unhealthy_appview,harness_unhealthy_hold"}});
  EXPECT_EQ(both.ExitCode, 1) << both.Out << both.Err;
  EXPECT_EQ(lastLine(both.Err), "Error: update: appview failed its health check (rolled back)");
  inOrder(both.Out, {
                        "\nDeploying appview (" + av + ")...\n",
                        "  appview: updated but health check failed!\n",
                        "  Rolling back appview to the previous binary...\n"
                        "  appview: rolled back, healthy\n",
                        "\nNot deploying hold: appview did not end healthy\n",
                    });
  EXPECT_FALSE(contains(both.Out, "\nDeploying hold (")) << both.Out;
  EXPECT_EQ(bytesOf(hold, "/opt/quillon/bin/quillon-hold"), holdBinary);

  // The second server's restart fails while the first one's succeeds: the
  // run ends with the second one's error, after all of its lines.
  for (const char* path : {"/etc/systemd/system/quillon-hold.service",
                           "/var/lib/harness/systemd/loaded/quillon-hold.service"}) {
    std::filesystem::remove(serverFile(hold, path));
  }
  auto r = world().run({"update"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_EQ(lastLine(r.Err), "Error: restart hold failed");
  inOrder(r.Out, {
                     "\nDeploying appview (" + av + ")...\n",
                     "  appview: updated and healthy\n",
                     "\nDeploying hold (" + hold + ")...\n",
                     "  service unit: hold not found (cloud-init will handle it)\n",
                     "  uploading tarn-hold → " + hold + ":/opt/quillon/bin/quillon-hold\n",
                     "  ERROR: exit status ",
                     "  Rolling back hold to the previous binary...\n",
                 });
  blocks(r.Out);
}

TEST_F(MaintenanceTest, AFailedSwitchSaveStopsTheUpdate) {
  provisioned();
  auto r = world().runThrough("bash",
                              {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", e2eBinary()},
                              {"update", "--with-labeler"});
  EXPECT_EQ(r.ExitCode, 1);
  // The preflight's probe of the state directory writes a block as a save
  // would, so the state directory that takes no save stops the run there,
  // before the switch is even tried.
  EXPECT_EQ(r.Err.rfind("Error: state directory " + e2eSourceDir() + " has no room: ", 0), 0u)
      << r.Err;
  EXPECT_FALSE(world().state().LabelerEnabled);
  EXPECT_FALSE(contains(r.Out, "Building locally"));
}

TEST_F(MaintenanceTest, StatusOfAHealthyDeployment) {
  provisioned();
  auto updated = world().run({"update"});
  ASSERT_EQ(updated.ExitCode, 0) << updated.Out << updated.Err;
  auto r = world().run({"status"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const InfraState& s = state_;
  auto lb = world().sim().resources()["load_balancers"][0];
  std::string nets;
  for (const auto& n : lb["networks"]) {
    nets += "  Network (" + n.value("type", "") + "): " + n.value("dns_name", "") + "\n";
  }
  const std::string want =
      "Zone: fi-hel2\n\n"
      "Appview   UUID: " +
      s.Appview.UUID +
      "\n"
      "          Public:  " +
      s.Appview.PublicIP +
      "\n"
      "          Private: " +
      s.Appview.PrivateIP +
      "\n"
      "          State:   started\n"
      "          Service: active\n"
      "          Health:  ok\n\n"
      "Hold      UUID: " +
      s.Hold.UUID +
      "\n"
      "          Public:  " +
      s.Hold.PublicIP +
      "\n"
      "          Private: " +
      s.Hold.PrivateIP +
      "\n"
      "          State:   started\n"
      "          Service: active\n"
      "          Health:  ok\n\n"
      "Load Balancer: " +
      s.LB.UUID +
      "\n"
      "  State: running\n" +
      nets + "\nNetwork: " + s.Network.UUID +
      "\n"
      "\nObject Storage: " +
      s.ObjectStorage.UUID +
      "\n"
      "  Endpoint:   " +
      s.ObjectStorage.Endpoint +
      "\n"
      "  Region:     " +
      s.ObjectStorage.Region +
      "\n"
      "  Bucket:     " +
      s.ObjectStorage.Bucket +
      "\n"
      "  Access Key: " +
      s.ObjectStorage.AccessKeyID + "\n";
  EXPECT_EQ(r.Out, want);
}

TEST_F(MaintenanceTest, StatusReportsTroubleAndStillSucceeds) {
  provisioned({"--with-scanner"});
  // The appview's service failed at start; the hold server is stopped and
  // its address unreachable; the load balancer is gone.
  appendTo(state_.Appview.PublicIP, "/etc/quillon/appview.yaml", "harness_start: fail\n");
  ASSERT_EQ(world().run({"update", "appview"}).ExitCode, 1);
  auto svc = api();
  auto ctx = cloud::Context::withTimeout(std::chrono::seconds(30));
  ASSERT_TRUE(svc.stopServer(ctx, state_.Hold.UUID, cloud::StopServerRequest{"hard", 0}));
  ASSERT_TRUE(world().sim().updateSettings(sim::Json{{"lb_delete_polls", 0}}));
  ASSERT_TRUE(svc.deleteLoadBalancer(ctx, state_.LB.UUID));
  InfraState s = state_;
  s.Hold.PublicIP = "127.0.2.1";  // no sshd answers there
  s.Hold.HostKey.clear();         // nor was any key of it ever met
  world().seedState(s);
  // The API gives that address too: status probes only a server that is
  // still at the address it records.
  world().answerServerWith(s.Hold.UUID,
                           {{state_.Hold.PublicIP, s.Hold.PublicIP}, {"started", "stopped"}});

  auto r = world().run({"status"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(contains(r.Out,
                       "          State:   started\n          Service: inactive\n"
                       "          Health:  fail\n"))
      << r.Out;
  EXPECT_TRUE(contains(
      r.Out, "          State:   stopped\n          Service: unreachable (connection refused)\n\n"))
      << r.Out;
  EXPECT_TRUE(contains(
      r.Out, "Scanner  (on hold server)\n          Service: unreachable (connection refused)\n\n"))
      << r.Out;
  EXPECT_TRUE(contains(r.Out, "Load Balancer: " + s.LB.UUID +
                                  "\n  State: error (RESOURCE_NOT_FOUND: Service not found. "
                                  "(404))\n\nNetwork: "))
      << r.Out;
}

TEST_F(MaintenanceTest, StatusShowsOneServiceLineForAStoppedUnit) {
  // Right after provision the services are installed but not started.
  provisioned({"--with-scanner"});
  auto r = world().run({"status"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(contains(r.Out,
                       "          State:   started\n          Service: inactive\n"
                       "          Health:  fail\n\nHold"))
      << r.Out;
  EXPECT_TRUE(contains(r.Out,
                       "Scanner  (on hold server)\n          Service: inactive\n"
                       "          Health:  fail\n\n"))
      << r.Out;
  size_t lines = 0;
  for (const auto& l : splitLines(r.Out)) lines += l == "          Service: inactive" ? 1 : 0;
  EXPECT_EQ(lines, 3u) << r.Out;
}

TEST_F(MaintenanceTest, StatusOfAnEmptyStateAndWithoutOne) {
  auto missing = world().run({"status"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(missing.Err.rfind("Error: read state.json: ", 0), 0u);
  EXPECT_TRUE(contains(missing.Err, "(run 'provision' first)\n"));
  EXPECT_EQ(missing.Out, "");
  // A missing state looks for labelled deployments it may have lost (the
  // account holds none here), and changes nothing.
  for (const auto& req : world().sim().requests()) EXPECT_EQ(req.value("method", ""), "GET");
  world().sim().clearRequests();

  writeTextFile(e2eStatePath(), "{}");
  auto r = world().run({"status"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "Zone: \n\n"
            "Appview   UUID: \n          Public:  \n          Private: \n\n"
            "Hold      UUID: \n          Public:  \n          Private: \n\n"
            "\nNetwork: \n");
  EXPECT_EQ(world().sim().requests().size(), 0u);
}

// The names provision gives the certificate bundles of the built-in
// template's domains in fi-hel2, in the order it creates them.
const std::vector<std::string> kBundleNames = {"tls-registry-example-com", "tls-cr-example-com",
                                               "tls-oci-example-com",
                                               "tls-fi-hel2-cove-registry-example-com"};

// What the simulator still holds, by kind.
std::map<std::string, size_t> leftOver(World& w) {
  std::map<std::string, size_t> out;
  // items() refers to the object it is called on, so the counts get a name that outlives the loop.
  // A temporary in the loop header could be gone before the first step.
  const sim::Json counts = w.sim().counts();
  // Kinds with a count of 0 are kept too, because the result is compared as a whole map with
  // kOnlyStorage or nothingLeft().
  for (const auto& [kind, n] : counts.items()) out[kind] = n.get<size_t>();
  return out;
}

// What a teardown that kept the object storage leaves: the storage with its
// user, key and bucket; nothing else.
const std::map<std::string, size_t> kOnlyStorage = {{"servers", 0},
                                                    {"storages", 0},
                                                    {"networks", 0},
                                                    {"load_balancers", 0},
                                                    {"load_balancers_deleting", 0},
                                                    {"certificate_bundles", 0},
                                                    {"object_storages", 1},
                                                    {"users", 1},
                                                    {"access_keys", 1},
                                                    {"buckets", 1}};

std::map<std::string, size_t> nothingLeft() {
  // Starts from kOnlyStorage so that both expectations cover the same kinds; one added there is
  // then expected here with 0.
  auto none = kOnlyStorage;
  for (auto& [kind, n] : none) n = 0;
  return none;
}

// The elapsed time of a wait, which differs from run to run.
std::string maskElapsed(std::string out) {
  // Only the number changes: "gone after 12s" becomes "gone after Ns", and the rest of the line is
  // still compared exactly.
  return std::regex_replace(out, std::regex("gone after [0-9]+s"), "gone after Ns");
}

TEST_F(MaintenanceTest, TeardownAnswersThatDoNotConfirm) {
  provisioned();
  for (const char* typed : {"Yes\n", "YES\n", "y\n", "\n"}) {
    auto r = world().run({"teardown"}, typed);
    EXPECT_EQ(r.ExitCode, 0) << typed;
    EXPECT_TRUE(contains(r.Out,
                         "\n  TLS certs: 4 (tls-registry-example-com, tls-cr-example-com, "
                         "tls-oci-example-com, tls-fi-hel2-cove-registry-example-com)\n"
                         "  Storage:  " +
                             state_.ObjectStorage.UUID +
                             " (kept: registry data)\n\n"
                             "Type 'yes' to confirm: Aborted.\n"))
        << r.Out;
  }
  // A pipe that ends without any answer has not said no: the run fails.
  auto none = world().run({"teardown"}, "");
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_EQ(none.Err, "Error: no answer on standard input: pass --yes to confirm\n");
  EXPECT_EQ(world().requests("DELETE", "*").size(), 0u);
  EXPECT_EQ(world().count("servers"), 2u);

  TempDir noConfig;
  auto noToken =
      world().run({"teardown"}, "yes\n",
                  {{"UPCLOUD_TOKEN", std::nullopt}, {"XDG_CONFIG_HOME", noConfig.path()}});
  const std::string upctl = noConfig.path() + "/upctl.yaml";
  EXPECT_EQ(noToken.ExitCode, 1);
  EXPECT_EQ(noToken.Err,
            "Error: create UpCloud client: no UpCloud credentials found (tried, in order: --token, "
            "UPCLOUD_TOKEN, UPCLOUD_USERNAME and UPCLOUD_PASSWORD, " +
                upctl +
                " (no such file))\n\nPass --token, set UPCLOUD_TOKEN (or UPCLOUD_USERNAME and "
                "UPCLOUD_PASSWORD), or write \"token: <your API token>\" into " +
                upctl + "\n");
  EXPECT_TRUE(world().hasState());
  EXPECT_EQ(world().requests("DELETE", "*").size(), 0u);
}

// With the simulator's lingering load balancer (it answers "delete-server"
// for a while after its deletion), one teardown waits for it, and then
// deletes the certificate bundles and the network; the object storage stays,
// recorded alone, and the servers' host keys are forgotten.
TEST_F(MaintenanceTest, TeardownFinishesInOneRunAndKeepsTheObjectStorage) {
  provisioned();
  const InfraState& s = state_;
  // The deployment's own known_hosts, beside state.json.
  const std::string knownHosts = e2eSourceDir() + "/known_hosts";
  for (const auto& ip : {s.Appview.PublicIP, s.Hold.PublicIP}) {
    ASSERT_TRUE(contains(readTextFile(knownHosts), ip + " ")) << "provision reached " << ip;
  }
  auto r = world().run({"teardown"}, "  yes  \n");
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  std::string deletingCerts;
  for (const auto& name : kBundleNames) deletingCerts += "Deleting TLS cert " + name + "...\n";
  EXPECT_EQ(maskElapsed(r.Out),
            "This will DESTROY all Quillon infrastructure:\n"
            "  Zone:     fi-hel2\n"
            "  Appview:  " +
                s.Appview.UUID + " (" + s.Appview.PublicIP +
                ")\n"
                "  Hold:     " +
                s.Hold.UUID + " (" + s.Hold.PublicIP +
                ")\n"
                "  Network:  " +
                s.Network.UUID +
                "\n"
                "  LB:       " +
                s.LB.UUID +
                "\n"
                "  TLS certs: 4 (tls-registry-example-com, tls-cr-example-com, "
                "tls-oci-example-com, tls-fi-hel2-cove-registry-example-com)\n"
                "  Storage:  " +
                s.ObjectStorage.UUID +
                " (kept: registry data)\n"
                "\n"
                "Type 'yes' to confirm: "
                "Deleting load balancer " +
                s.LB.UUID +
                "...\n"
                "Stopping server appview (" +
                s.Appview.UUID +
                ")...\n"
                "Deleting server appview...\n"
                "Stopping server hold (" +
                s.Hold.UUID +
                ")...\n"
                "Deleting server hold...\n"
                "Waiting for load balancer " +
                s.LB.UUID +
                " to be gone...\n"
                "  Load balancer gone after Ns\n" +
                deletingCerts + "Deleting network " + s.Network.UUID +
                "...\n"
                "\nTeardown complete. Kept: object storage " +
                s.ObjectStorage.UUID +
                " (registry data). Run `upcloud teardown --delete-storage` to delete it too.\n");
  EXPECT_GE(world().requests("GET", "/load-balancer/" + s.LB.UUID).size(), 2u)
      << "the load balancer lingered";
  // Servers deleted right after are stopped hard: no wait for the guest.
  const auto stops = world().requests("POST", "/server/*/stop");
  ASSERT_EQ(stops.size(), 2u);
  for (const auto& stop : stops) {
    EXPECT_EQ(stop["body"], (sim::Json{{"stop_server", sim::Json{{"stop_type", "hard"}}}}));
  }
  // Both servers and the load balancer are awaited together: both stops and
  // the load balancer's first poll come before either server's delete; the
  // bundles go only once the load balancer is gone.
  const sim::Json log = world().sim().requests();
  auto at = [&](const std::string& method, const std::string& part, int status, bool last) {
    size_t found = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
      const sim::Json& q = log[i];
      if (q.value("method", "") != method) continue;
      if (q.value("path", "").find(part) == std::string::npos) continue;
      if (status != 0 && q.value("status", 0) != status) continue;
      found = i;
      if (!last) break;
    }
    return found;
  };
  const size_t firstServerDelete = at("DELETE", "/server/", 0, false);
  ASSERT_LT(firstServerDelete, log.size());
  EXPECT_LT(at("POST", "/stop", 0, true), firstServerDelete);
  EXPECT_LT(at("GET", "/load-balancer/" + s.LB.UUID, 0, false), firstServerDelete);
  const size_t lbGone = at("GET", "/load-balancer/" + s.LB.UUID, 404, false);
  ASSERT_LT(lbGone, log.size());
  EXPECT_GT(at("DELETE", "/certificate-bundles/", 0, false), lbGone);
  EXPECT_EQ(leftOver(world()), kOnlyStorage);

  // The record holds the zone, the name, the deployment id and the object
  // storage, nothing else.
  InfraState kept;
  kept.Zone = s.Zone;
  kept.ClientName = s.ClientName;
  kept.DeploymentID = s.DeploymentID;
  kept.ObjectStorage = s.ObjectStorage;
  EXPECT_EQ(readTextFile(e2eStatePath()), *encodeState(kept));
  for (const auto& ip : {s.Appview.PublicIP, s.Hold.PublicIP}) {
    EXPECT_FALSE(contains(readTextFile(knownHosts), ip + " ")) << ip << " is forgotten";
  }

  auto status = world().run({"status"});
  ASSERT_EQ(status.ExitCode, 0) << status.Err;
  EXPECT_EQ(status.Out,
            "Zone: fi-hel2\n\n"
            "Appview   not provisioned\n"
            "Hold      not provisioned\n\n"
            "Object Storage: " +
                s.ObjectStorage.UUID +
                " (kept)\n"
                "  Endpoint:   " +
                s.ObjectStorage.Endpoint +
                "\n"
                "  Region:     " +
                s.ObjectStorage.Region +
                "\n"
                "  Bucket:     " +
                s.ObjectStorage.Bucket +
                "\n"
                "  Access Key: " +
                s.ObjectStorage.AccessKeyID +
                "\n\n"
                "Only the object storage exists (kept with the registry data). `upcloud "
                "provision` deploys onto it; `upcloud teardown --delete-storage` deletes it.\n");
  // Nothing runs: --check says so with its exit status, after the same text.
  auto check = world().run({"status", "--check"});
  EXPECT_EQ(check.ExitCode, 1);
  EXPECT_EQ(check.Out, status.Out);
  EXPECT_EQ(check.Err, "Error: status check failed: only the kept object storage exists\n");
}

// A provision onto the kept object storage reuses it. Its secret key is not
// known to that run, so the storage's user gets a fresh access key, shown
// once and given to the new hold. `teardown --delete-storage` then leaves
// nothing at all.
TEST_F(MaintenanceTest, KeptObjectStorageIsReusedAndDeletedOnRequest) {
  provisioned();
  const ObjectStorageState storage = state_.ObjectStorage;
  ASSERT_EQ(world().run({"teardown", "--yes"}).ExitCode, 0);
  ASSERT_EQ(leftOver(world()), kOnlyStorage);

  auto again = world().run(
      {"provision", "--ssh-key", world().sshKeyPath(), "--zone", "fi-hel2", "--plan", "1xCPU-2GB"});
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_EQ(world().count("object_storages"), 1u) << "the kept one is reused";
  const auto user = world().sim().resources()["object_storages"][0]["users"][0];
  ASSERT_EQ(user["access_keys"].size(), 1u) << "the key whose secret nobody has is replaced";
  const std::string keyID = user["access_keys"][0].value("access_key_id", "");
  const std::string secret = user["access_keys"][0].value("secret_access_key", "");
  EXPECT_NE(keyID, storage.AccessKeyID);
  EXPECT_TRUE(contains(again.Out, "Object storage: " + storage.UUID + " (exists)\n")) << again.Out;
  EXPECT_TRUE(contains(again.Out, "  Access key " + storage.AccessKeyID +
                                      ": deleted (its secret is not known)\n  Access key " + keyID +
                                      ": created\n  S3 Secret Key: " + secret + "\n"))
      << again.Out;
  InfraState s = world().state();
  EXPECT_EQ(s.ObjectStorage.UUID, storage.UUID);
  EXPECT_EQ(s.ObjectStorage.AccessKeyID, keyID);
  EXPECT_FALSE(contains(readTextFile(e2eStatePath()), secret)) << "the secret is never stored";
  const std::string holdConfig =
      readTextFile(world().harness().serverFile(s.Hold.PublicIP, "/etc/quillon/hold.yaml"));
  EXPECT_TRUE(contains(holdConfig, "secret_key: \"" + secret + "\"")) << holdConfig;

  auto r = world().run({"teardown", "--yes", "--delete-storage"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out, "  Storage:  " + storage.UUID +
                                  " (bucket quillon: 0 objects, 0 B)\n\nConfirmed with --yes.\n"))
      << r.Out;
  EXPECT_TRUE(contains(r.Out, "Deleting object storage " + storage.UUID +
                                  "...\n\nTeardown complete. All infrastructure destroyed.\n"))
      << r.Out;
  EXPECT_EQ(leftOver(world()), nothingLeft());
  EXPECT_FALSE(world().hasState());
}

// Deleted buckets that stay listed past the deadline hold the object
// storage back: the teardown says what is left, keeps it recorded and ends
// as incomplete, without sending the instance's deletion.
TEST_F(MaintenanceTest, ObjectStorageWhoseDeletedBucketsLingerStaysRecorded) {
  deployedInTheCloud();
  ASSERT_TRUE(world().sim().updateSettings(sim::Json{{"bucket_linger_polls", 100000}}));
  InfraState seeded;
  seeded.Zone = state_.Zone;
  seeded.ClientName = state_.ClientName;
  seeded.ObjectStorage = state_.ObjectStorage;
  world().seedState(seeded);
  auto r = world().run({"teardown", "--yes", "--delete-storage", "--timeout", "3s"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  EXPECT_EQ(r.Err,
            "Error: teardown incomplete: 1 resource(s) could not be deleted and are still "
            "recorded in state.json (run `upcloud teardown` again)\n");
  const std::string& uuid = state_.ObjectStorage.UUID;
  EXPECT_TRUE(contains(r.Out, "Deleting object storage " + uuid +
                                  "...\n  Warning: wait for deleted buckets: object storage " +
                                  uuid + " still lists 1 bucket(s) (" +
                                  state_.ObjectStorage.Bucket +
                                  " (deleted)): context deadline exceeded\n"))
      << r.Out;
  EXPECT_EQ(world().state().ObjectStorage.UUID, uuid);
  EXPECT_EQ(world().count("object_storages"), 1u);
  EXPECT_EQ(world().requests("DELETE", "/object-storage-2/*").size(), 0u);
}

TEST_F(MaintenanceTest, IncompleteTeardownKeepsWhatStillExists) {
  provisioned();
  // The hold server refuses to stop, so it cannot be deleted and the network
  // it is attached to cannot go either.
  ASSERT_TRUE(world().sim().addFault(sim::Json{
      {"method", "POST"}, {"path", "/1.3/server/" + state_.Hold.UUID + "/stop"}, {"status", 409}}));
  auto r = world().run({"teardown"}, "yes\n");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err,
            "Error: teardown incomplete: 2 resource(s) could not be deleted and are still "
            "recorded in state.json (run `upcloud teardown` again)\n");
  EXPECT_TRUE(contains(r.Out, "  Warning (stop): ")) << r.Out;
  EXPECT_TRUE(contains(r.Out, "  Warning (delete): ")) << r.Out;
  EXPECT_TRUE(contains(r.Out, "Deleting network " + state_.Network.UUID + "...\n  Warning: "))
      << r.Out;
  EXPECT_FALSE(contains(r.Out, "Teardown complete"));
  InfraState left = world().state();
  EXPECT_TRUE(left.LB.UUID.empty());
  EXPECT_TRUE(left.Appview.UUID.empty());
  EXPECT_EQ(left.Hold.UUID, state_.Hold.UUID);
  EXPECT_EQ(left.Network.UUID, state_.Network.UUID);
  EXPECT_EQ(left.ObjectStorage.UUID, state_.ObjectStorage.UUID) << "the storage is not forgotten";
  EXPECT_EQ(world().count("certificate_bundles"), 0u);

  // A second teardown finishes the job.
  auto again = world().run({"teardown"}, "yes\n");
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_EQ(leftOver(world()), kOnlyStorage);
  EXPECT_EQ(world().state().ObjectStorage.UUID, state_.ObjectStorage.UUID);
}

// A load balancer that does not go away keeps its record, and the network
// it holds stays recorded with it: whether its deletion keeps failing, or
// the API keeps answering it as being deleted until the command's deadline
// (--timeout) has passed.
TEST_F(MaintenanceTest, LoadBalancerThatDoesNotGoStaysRecorded) {
  struct Case {
    const char* Name;
    sim::Json Settings;
    sim::Json Fault;
    std::vector<std::string> Flags;
    const char* Warning;
  };
  const Case cases[] = {
      {"deletion refused",
       sim::Json::object(),
       sim::Json{
           {"method", "DELETE"}, {"path", "/1.3/load-balancer/*"}, {"status", 403}, {"times", 0}},
       {},
       "  Warning: SERVICE_ERROR: Simulated failure. (403)\n"},
      {"never gone",
       sim::Json{{"lb_delete_polls", -1}},
       sim::Json(nullptr),
       {"--timeout", "5s"},
       "is still being deleted (delete-server): context deadline exceeded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    world().reset();
    deployedInTheCloud();
    ASSERT_TRUE(world().sim().updateSettings(c.Settings));
    // Only the load balancer, its network and the storage are recorded: the
    // servers do not matter here.
    InfraState seeded;
    seeded.Zone = state_.Zone;
    seeded.LB = state_.LB;
    seeded.Network = state_.Network;
    seeded.ObjectStorage = state_.ObjectStorage;
    if (!c.Fault.is_null()) {
      ASSERT_TRUE(world().sim().addFault(c.Fault));
    }
    world().seedState(seeded);
    std::vector<std::string> args = {"teardown", "--yes"};
    args.insert(args.end(), c.Flags.begin(), c.Flags.end());
    auto r = world().run(args);
    EXPECT_EQ(r.ExitCode, 1) << r.Out;
    EXPECT_EQ(r.Err,
              "Error: teardown incomplete: 2 resource(s) could not be deleted and are still "
              "recorded in state.json (run `upcloud teardown` again)\n");
    EXPECT_TRUE(contains(r.Out, c.Warning)) << r.Out;
    EXPECT_TRUE(contains(
        r.Out, "  Warning: TLS certs kept while the load balancer " + state_.LB.UUID + " exists\n"))
        << r.Out;
    EXPECT_TRUE(contains(r.Out, "  Warning: network " + state_.Network.UUID +
                                    " kept while the load balancer " + state_.LB.UUID +
                                    " exists\n"))
        << r.Out;
    InfraState left = world().state();
    EXPECT_EQ(left.LB.UUID, state_.LB.UUID);
    EXPECT_EQ(left.Network.UUID, state_.Network.UUID);
    EXPECT_EQ(left.ObjectStorage.UUID, state_.ObjectStorage.UUID);
    EXPECT_EQ(world().count("certificate_bundles"), 4u);
    EXPECT_EQ(world().requests("DELETE", "/network/*").size(), 0u);
  }
}

// A bundle of one of the deployment's names that another load balancer uses
// is left alone with a warning; the rest goes.
TEST_F(MaintenanceTest, BundleUsedByAnotherLoadBalancerIsLeftAlone) {
  deployedInTheCloud();
  auto svc = api();
  auto ctx = cloud::Context::withTimeout(std::chrono::seconds(30));
  std::string shared;
  const sim::Json bundles = world().sim().resources()["certificate_bundles"];
  for (const auto& b : bundles) {
    if (b.value("name", "") == "tls-cr-example-com") shared = b.value("uuid", "");
  }
  ASSERT_FALSE(shared.empty());
  cloud::CreateNetworkRequest net;
  net.Name = "other-private";
  net.Zone = "fi-hel2";
  net.IPNetworks.resize(1);
  net.IPNetworks[0].Address = "10.0.9.0/24";
  auto otherNet = svc.createNetwork(ctx, net);
  ASSERT_TRUE(otherNet) << otherNet.error().message();
  InfraConfig other;
  other.Zone = "fi-hel2";
  other.BaseDomain = "other.example.net";
  auto otherLB = svc.createLoadBalancer(
      ctx, cloud::loadBalancerRequest(other, Naming{"other"}, otherNet->UUID, "10.0.9.2",
                                      "10.0.9.3", "fi-hel2.cove.other.example.net"));
  ASSERT_TRUE(otherLB) << otherLB.error().message();
  ASSERT_TRUE(svc.createFrontendTLSConfig(ctx, otherLB->UUID, "https",
                                          cloud::LBTLSConfig{"tls-cr-example-com", shared}));

  auto r = world().run({"teardown", "--yes"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out,
                       "Deleting TLS cert tls-cr-example-com...\n"
                       "  Warning: tls-cr-example-com is used by another load balancer, "
                       "left alone (RESOURCE_IN_USE: Certificate bundle is in use by load "
                       "balancer " +
                           otherLB->UUID + ". (409))\n"))
      << r.Out;
  EXPECT_TRUE(contains(r.Out, "\nTeardown complete. Kept: object storage ")) << r.Out;
  auto left = world().sim().resources()["certificate_bundles"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].value("uuid", ""), shared);
  EXPECT_EQ(world().count("load_balancers"), 1u) << "the other one";
}

TEST_F(MaintenanceTest, TeardownOfANetworkAlone) {
  provisioned();
  InfraState only;
  only.Zone = state_.Zone;
  only.Network = state_.Network;
  only.DeploymentID = state_.DeploymentID;
  only.CertificateBundles = state_.CertificateBundles;
  world().seedState(only);
  auto svc = api();
  auto ctx = cloud::Context::withTimeout(std::chrono::seconds(30));
  ASSERT_TRUE(world().sim().updateSettings(sim::Json{{"lb_delete_polls", 0}}));
  ASSERT_TRUE(svc.deleteLoadBalancer(ctx, state_.LB.UUID));
  for (const auto& id : {state_.Appview.UUID, state_.Hold.UUID}) {
    ASSERT_TRUE(svc.stopServer(ctx, id));
    ASSERT_TRUE(svc.waitForServerState(ctx, id, "stopped", std::chrono::milliseconds(1)));
    ASSERT_TRUE(svc.deleteServerAndStorages(ctx, id));
  }
  auto r = world().run({"teardown"}, "yes\n");
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // The deployment's certificate bundles are the ones its state records.
  std::string deletingCerts;
  for (const auto& name : kBundleNames) deletingCerts += "Deleting TLS cert " + name + "...\n";
  EXPECT_TRUE(contains(r.Out, "Type 'yes' to confirm: " + deletingCerts + "Deleting network " +
                                  state_.Network.UUID +
                                  "...\n\nTeardown complete. All infrastructure destroyed.\n"))
      << r.Out;
  EXPECT_FALSE(world().hasState());
  EXPECT_EQ(world().count("certificate_bundles"), 0u);
}

// A server that is stopped already is deleted without a stop request; one
// the API no longer knows is only forgotten.
TEST_F(MaintenanceTest, StoppedAndVanishedServersNeedNoStop) {
  deployedInTheCloud();
  auto svc = api();
  auto ctx = cloud::Context::withTimeout(std::chrono::seconds(30));
  ASSERT_TRUE(svc.stopServer(ctx, state_.Appview.UUID));
  ASSERT_TRUE(
      svc.waitForServerState(ctx, state_.Appview.UUID, "stopped", std::chrono::milliseconds(1)));
  ASSERT_TRUE(svc.stopServer(ctx, state_.Hold.UUID));
  ASSERT_TRUE(
      svc.waitForServerState(ctx, state_.Hold.UUID, "stopped", std::chrono::milliseconds(1)));
  ASSERT_TRUE(svc.deleteServerAndStorages(ctx, state_.Hold.UUID));
  world().sim().clearRequests();

  auto r = world().run({"teardown", "--yes"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_FALSE(contains(r.Out, "Stopping server")) << r.Out;
  EXPECT_TRUE(contains(r.Out, "Deleting server appview...\nDeleting server hold...\n")) << r.Out;
  EXPECT_EQ(world().requests("POST", "/server/*/stop").size(), 0u);
  EXPECT_EQ(world().requests("DELETE", "/server/*").size(), 1u);
  EXPECT_EQ(leftOver(world()), kOnlyStorage);
}

}  // namespace
}  // namespace upcloud::test
