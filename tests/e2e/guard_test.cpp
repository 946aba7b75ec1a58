// What keeps a deployment's record whole, with the real binary against the
// simulator and the sandboxed servers: the checks that fail a run before it
// creates anything, one run at a time on a state file, interrupts that stop
// a run at a safe point, and secrets that stay where they belong.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include "e2e/running_tool.h"
#include "e2e/world.h"

namespace upcloud::test {
namespace {

// The end of every state file error: what the file is to the operator.
const std::string kOnlyRecord =
    " (it is the only record of resources you pay for: fix or restore it, do not delete it)\n";

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class GuardTest : public WorldTest {
 protected:
  std::vector<std::string> provisionArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"provision", "--ssh-key", world().sshKeyPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // The requests that change something in the account.
  size_t changes() {
    size_t n = 0;
    for (const auto& r : world().sim().requests()) {
      if (r.value("method", "") != "GET") ++n;
    }
    return n;
  }
  // Every server, network and load balancer the account has is the one the
  // state records; nothing runs that the state has lost.
  void expectNoOrphans() {
    InfraState s = world().hasState() ? world().state() : InfraState{};
    auto all = world().sim().resources();
    std::set<std::string> recorded = {s.Appview.UUID, s.Hold.UUID, s.Network.UUID, s.LB.UUID,
                                      s.ObjectStorage.UUID};
    for (const char* kind : {"servers", "networks", "load_balancers", "object_storages"}) {
      if (!all.contains(kind)) continue;
      for (const auto& r : all[kind]) {
        std::string uuid = r.value("uuid", "");
        EXPECT_TRUE(recorded.count(uuid)) << kind << " " << uuid << " is not in state.json";
      }
    }
  }
  std::string lockedText(pid_t holder) {
    return "another upcloud run \\(pid " + std::to_string(holder) +
           ", started [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\) is using " + e2eStatePath();
  }
};

// ---- Checks before anything is created ----

TEST_F(GuardTest, FailedChecksCreateNothing) {
  TempDir dir("preflight");
  writeTextFile(dir.file("id_ed25519"),
                "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n"
                "-----END OPENSSH PRIVATE KEY-----\n");
  writeTextFile(dir.file("id_ed25519.pub"), readTextFile(world().sshKeyPath()));
  ASSERT_EQ(::mkfifo(dir.file("key.fifo").c_str(), 0600), 0);
  fs::create_directories(dir.file("no-go"));
  for (const char* program : {"ssh", "scp"}) {
    writeTextFile(dir.file(std::string("no-go/") + program), "#!/bin/sh\nexit 1\n");
    fs::permissions(dir.file(std::string("no-go/") + program), fs::perms::owner_all);
  }
  const std::string root = fs::weakly_canonical(e2eSourceDir() + "/../..").string();
  const std::string zone = "--zone";

  struct Row {
    const char* What;
    std::vector<std::string> Args;
    test::Env Env;
    std::string State;  // the state file's content beforehand, none when empty
    std::string Error;  // the whole standard error, or its start up to "..."
  };
  const std::vector<Row> rows = {
      {"a mistyped zone",
       provisionArgs({zone, "fi-hell2", "--plan", "1xCPU-2GB"}),
       {},
       "",
       "Error: --zone \"fi-hell2\" is not an UpCloud zone; did you mean \"fi-hel2\"?\n"},
      {"a mistyped plan",
       provisionArgs({zone, "fi-hel2", "--plan", "1xCPU-2G"}),
       {},
       "",
       "Error: --plan \"1xCPU-2G\" is not an UpCloud plan; did you mean \"1xCPU-2GB\"?\n"},
      {"an unknown zone",
       provisionArgs({zone, "mars-1"}),
       {},
       "",
       "Error: --zone \"mars-1\" is not an UpCloud zone; leave out --zone to choose one from the "
       "list\n"},
      {"the private key",
       {"provision", "--ssh-key", dir.file("id_ed25519"), zone, "fi-hel2"},
       {},
       "",
       "Error: SSH public key file " + dir.file("id_ed25519") +
           " holds a private key; pass the public key beside it: --ssh-key " +
           dir.file("id_ed25519.pub") + "\n"},
      {"a device",
       {"provision", "--ssh-key", "/dev/zero"},
       {},
       "",
       "Error: SSH public key file /dev/zero is a device, not a file; pass the public key file, "
       "e.g. ~/.ssh/id_ed25519.pub\n"},
      {"a named pipe",
       {"provision", "--ssh-key", dir.file("key.fifo")},
       {},
       "",
       "Error: SSH public key file " + dir.file("key.fifo") +
           " is a named pipe, not a file; pass the public key file, e.g. "
           "~/.ssh/id_ed25519.pub\n"},
      {"a wrong token in UPCLOUD_TOKEN",
       provisionArgs({zone, "fi-hel2"}),
       {{"UPCLOUD_TOKEN", "wrong-token"}},
       "",
       "Error: UpCloud rejected the API token from UPCLOUD_TOKEN: ..."},
      {"a wrong --token",
       provisionArgs({zone, "fi-hel2", "--token", "wrong-token"}),
       {},
       "",
       "Error: UpCloud rejected the API token from --token: ..."},
      {"a wrong username and password",
       provisionArgs({zone, "fi-hel2"}),
       {{"UPCLOUD_TOKEN", std::nullopt},
        {"UPCLOUD_USERNAME", "alice"},
        {"UPCLOUD_PASSWORD", "wrong"}},
       "",
       "Error: UpCloud rejected the username and password from UPCLOUD_USERNAME and "
       "UPCLOUD_PASSWORD: ..."},
      {"no go on PATH",
       provisionArgs({zone, "fi-hel2", "--plan", "1xCPU-2GB"}),
       {{"PATH", dir.file("no-go")}},
       "",
       "Error: not found on PATH: go (the build needs the Go toolchain's go; the servers are "
       "reached with OpenSSH's ssh and scp)\n"},
      {"a malformed debug base URL",
       provisionArgs({zone, "fi-hel2"}),
       {{"UPCLOUD_DEBUG_API_BASE_URL", "127.0.0.1:1"}},
       "",
       "Error: create UpCloud client: UPCLOUD_DEBUG_API_BASE_URL: \"127.0.0.1:1\" is not an "
       "absolute http or https URL with a host (for example https://proxy.example:8443)\n"},
      {"a state file holding null",
       provisionArgs({zone, "fi-hel2"}),
       {},
       "null",
       "Error: parse state.json: " + e2eStatePath() + ": cannot read null as a state record" +
           kOnlyRecord},
      {"a state whose client name is code",
       provisionArgs({zone, "fi-hel2"}),
       {},
       R"j({"client_name": "x$(touch /tmp/pwned)"})j",
       "Error: parse state.json: " + e2eStatePath() +
           ": client_name \"x$(touch /tmp/pwned)\" is not a valid name (1 to 32 lower-case "
           "letters, digits and hyphens, not starting with a hyphen)" +
           kOnlyRecord},
      {"teardown with a wrong token, before it asks",
       {"teardown"},
       {{"UPCLOUD_TOKEN", "wrong-token"}},
       R"({"zone": "fi-hel2", "network": {"uuid": "03000000-0000-4000-8000-000000000001"}})",
       "Error: UpCloud rejected the API token from UPCLOUD_TOKEN: ..."},
      {"update without go",
       {"update"},
       {{"PATH", dir.file("no-go")}},
       R"({"zone": "fi-hel2", "appview": {"public_ip": "127.0.1.1"}})",
       "Error: not found on PATH: go (the build needs the Go toolchain's go; the servers are "
       "reached with OpenSSH's ssh and scp)\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.What);
    world().sim().reset();
    (void)deleteStateAt(e2eStatePath());
    if (!r.State.empty()) writeTextFile(e2eStatePath(), r.State);
    auto res = world().run(r.Args, "yes\n", r.Env);
    EXPECT_EQ(res.ExitCode, 1) << res.Out << res.Err;
    if (r.Error.ends_with("...")) {
      EXPECT_TRUE(res.Err.starts_with(r.Error.substr(0, r.Error.size() - 3))) << res.Err;
    } else {
      EXPECT_EQ(res.Err, r.Error);
    }
    EXPECT_EQ(changes(), 0u) << world().sim().requests().dump(1);
    EXPECT_FALSE(contains(res.Out, "Type 'yes'")) << res.Out;
    EXPECT_FALSE(contains(res.Out, "Creating")) << res.Out;
    if (r.State.empty()) {
      EXPECT_FALSE(world().hasState());
    } else {
      EXPECT_EQ(readTextFile(e2eStatePath()), r.State);
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/pwned"));

  // A source tree without what the build needs.
  world().sim().reset();
  (void)deleteStateAt(e2eStatePath());
  fs::rename(root + "/cmd/hold", dir.file("hold-package"));
  auto res = world().run(provisionArgs({zone, "fi-hel2", "--plan", "1xCPU-2GB"}));
  fs::rename(dir.file("hold-package"), root + "/cmd/hold");
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_EQ(res.Err, "Error: project root " + root +
                         " lacks what the build needs: cmd/hold (the services are built from the "
                         "source tree two levels above the tool's own directory: check the tool "
                         "out as deploy/upcloud inside it)\n");
  EXPECT_EQ(changes(), 0u);
  EXPECT_FALSE(world().hasState());
}

// ---- One run at a time ----

TEST_F(GuardTest, TwoProvisionsAtOnceOnlyOneRuns) {
  // The first waits at the zone prompt, holding the lock.
  RunningTool first(provisionArgs(), world().environment());
  ASSERT_TRUE(first.waitForOutput("Select a zone"));
  ASSERT_TRUE(first.waitForLock());
  const size_t before = world().sim().requests().size();

  auto second = world().run(provisionArgs({"--zone", "fi-hel2", "--plan", "1xCPU-2GB"}));
  EXPECT_EQ(second.ExitCode, 1);
  EXPECT_TRUE(std::regex_match(second.Err, std::regex("Error: " + lockedText(first.pid()) + "\n")))
      << second.Err;
  EXPECT_EQ(second.Out, "");
  EXPECT_EQ(world().sim().requests().size(), before) << "the second run asked the API nothing";

  // Ctrl-C at the prompt: the first run ends at once, having created nothing.
  first.signal(SIGINT);
  auto ended = first.wait();
  EXPECT_EQ(ended.ExitCode, 130) << ended.Out << ended.Err;
  EXPECT_TRUE(contains(ended.Out, "\nRecorded in state.json: nothing\n")) << ended.Out;
  EXPECT_EQ(ended.Err,
            "\nInterrupt received: stopping after the current request (Ctrl-C again to stop "
            "now)\nError: interrupted; run the command again to continue\n");
  EXPECT_EQ(changes(), 0u);
  EXPECT_FALSE(world().hasState());
}

TEST_F(GuardTest, ALockLeftByAKilledRunIsNoObstacle) {
  RunningTool killed(provisionArgs(), world().environment());
  ASSERT_TRUE(killed.waitForLock());
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.wait().ExitCode, 128 + SIGKILL);

  // What an interrupted save leaves beside the state file goes with the
  // next run that takes the lock.
  const std::string stale = e2eSourceDir() + "/.state.json.tmp.Ab12Cd";
  writeTextFile(stale, "{\"zone\": ");
  auto next = world().run(provisionArgs({"--zone", "fi-hell2"}));
  EXPECT_EQ(next.ExitCode, 1);
  EXPECT_TRUE(next.Err.starts_with("Error: --zone \"fi-hell2\" is not an UpCloud zone"))
      << next.Err;
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(GuardTest, ProvisionAndTeardownAtOnceOnlyOneRunsAndNothingIsLost) {
  // Provision first: the teardown beside it fails at once.
  RunningTool provision(provisionArgs(), world().environment());
  ASSERT_TRUE(provision.waitForOutput("Select a zone"));
  ASSERT_TRUE(provision.waitForLock());
  auto teardown = world().run({"teardown"}, "yes\n");
  EXPECT_EQ(teardown.ExitCode, 1);
  EXPECT_TRUE(
      std::regex_match(teardown.Err, std::regex("Error: " + lockedText(provision.pid()) + "\n")))
      << teardown.Err;
  provision.type("fi-hel2\n");
  ASSERT_TRUE(provision.waitForOutput("Select a plan"));
  provision.type("1xCPU-2GB\n");
  auto provisioned = provision.wait();
  ASSERT_EQ(provisioned.ExitCode, 0) << provisioned.Out << provisioned.Err;
  EXPECT_EQ(world().count("servers"), 2u);
  EXPECT_EQ(world().count("load_balancers"), 1u);
  expectNoOrphans();

  // Teardown first: the provision beside it fails at once.
  RunningTool teardownFirst({"teardown", "--delete-storage"}, world().environment());
  ASSERT_TRUE(teardownFirst.waitForOutput("Type 'yes' to confirm: "));
  ASSERT_TRUE(teardownFirst.waitForLock());
  world().sim().clearRequests();
  auto second = world().run(provisionArgs({"--zone", "fi-hel2", "--plan", "1xCPU-2GB"}));
  EXPECT_EQ(second.ExitCode, 1);
  EXPECT_TRUE(
      std::regex_match(second.Err, std::regex("Error: " + lockedText(teardownFirst.pid()) + "\n")))
      << second.Err;
  EXPECT_EQ(world().sim().requests().size(), 0u);
  teardownFirst.type("yes\n");
  auto tornDown = teardownFirst.wait();
  ASSERT_EQ(tornDown.ExitCode, 0) << tornDown.Out << tornDown.Err;
  EXPECT_EQ(world().sim().counts()["servers"], 0);
  EXPECT_EQ(world().sim().counts()["networks"], 0);
  EXPECT_EQ(world().sim().counts()["object_storages"], 0);
  EXPECT_FALSE(world().hasState());
}

// ---- Interrupts ----

TEST_F(GuardTest, AnInterruptDuringACreateStopsAfterItsSave) {
  struct Row {
    int Signal;
    bool Resume;
  } rows[] = {{SIGINT, true}, {SIGTERM, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(strsignal(r.Signal));
    world().reset();
    std::optional<RunningTool> run;
    std::atomic<pid_t> target{0};
    // The signal arrives while the first server's create is in flight: the
    // API has made the server, its reply is still on the way.
    world().alsoOnServerCreated([&](const std::string&, const std::string&) {
      pid_t pid = target.exchange(0);
      if (pid > 0) ::kill(pid, r.Signal);
    });
    run.emplace(provisionArgs({"--zone", "fi-hel2", "--plan", "1xCPU-2GB"}), world().environment());
    target = run->pid();
    auto res = run->wait();
    world().alsoOnServerCreated(nullptr);

    EXPECT_EQ(res.ExitCode, 130) << res.Out << res.Err;
    // The signal is acknowledged at once, the error comes at the end.
    EXPECT_EQ(res.Err, std::string(r.Signal == SIGINT
                                       ? "\nInterrupt received: stopping after the current "
                                         "request (Ctrl-C again to stop now)\n"
                                       : "\nTermination requested: stopping after the current "
                                         "request (signal again to stop now)\n") +
                           "Error: interrupted; run the command again to continue\n");
    InfraState s = world().state();
    EXPECT_FALSE(s.Appview.UUID.empty()) << "the server in flight is recorded";
    EXPECT_TRUE(s.Hold.UUID.empty()) << "nothing is created after the interrupt";
    EXPECT_EQ(world().count("servers"), 1u);
    EXPECT_EQ(world().count("load_balancers"), 0u);
    expectNoOrphans();
    EXPECT_TRUE(contains(res.Out, "\nRecorded in state.json: object storage " +
                                      s.ObjectStorage.UUID + ", network " + s.Network.UUID +
                                      ", appview " + s.Appview.UUID + "\n"))
        << res.Out;
    EXPECT_FALSE(contains(res.Out, "Creating hold server")) << res.Out;
    if (!r.Resume) continue;

    // Running the command again continues where it stopped.
    auto again = world().run(provisionArgs({"--plan", "1xCPU-2GB"}));
    ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
    EXPECT_EQ(world().count("servers"), 2u);
    EXPECT_EQ(world().count("object_storages"), 1u);
    EXPECT_EQ(world().count("networks"), 1u);
    EXPECT_EQ(world().count("load_balancers"), 1u);
    EXPECT_EQ(world().state().Appview.UUID, s.Appview.UUID);
    expectNoOrphans();
  }
}

TEST_F(GuardTest, ASecondSignalEndsTheRunAtOnce) {
  // The create's reply is slow in coming; the operator does not wait for it.
  ASSERT_TRUE(world().sim().addFault(
      sim::Json{{"method", "POST"}, {"path", "/1.3/server"}, {"delay_after_ms", 15000}}));
  std::atomic<pid_t> target{0};
  world().alsoOnServerCreated([&](const std::string&, const std::string&) {
    pid_t pid = target.exchange(0);
    if (pid > 0) {
      ::kill(pid, SIGINT);
      ::kill(pid, SIGTERM);
    }
  });
  RunningTool run(provisionArgs({"--zone", "fi-hel2", "--plan", "1xCPU-2GB"}),
                  world().environment());
  target = run.pid();
  auto res = run.wait();
  world().alsoOnServerCreated(nullptr);
  EXPECT_EQ(res.ExitCode, 130) << res.Out << res.Err;
  EXPECT_FALSE(contains(res.Out, "Recorded in state.json")) << res.Out;
  EXPECT_TRUE(world().state().Appview.UUID.empty());
}

// ---- Secrets ----

TEST_F(GuardTest, TheS3SecretFromTheEnvironmentReachesTheServers) {
  // Object storage recorded by an earlier run; its secret comes from the
  // environment, not the command line.
  InfraState s;
  s.Zone = "fi-hel2";
  s.ObjectStorage = {"12000000-0000-4000-8000-000000000001",
                     "https://os.example.upcloudobjects.com", "europe-1", "quillon", "AKIAEXAMPLE"};
  // The recorded storage exists (a run asks for it before it uses it).
  ASSERT_TRUE(world().sim().loadScenario(
      sim::Json{{"object_storages", sim::Json::array({{{"uuid", s.ObjectStorage.UUID},
                                                       {"name", "quillon"},
                                                       {"region", "europe-1"},
                                                       {"operational_state", "running"}}})}}));
  world().seedState(s);
  // The hold server's configuration holds the secret; the run is stopped
  // once that server is made, its first-boot script in hand.
  std::atomic<pid_t> target{0};
  std::mutex mu;
  std::string userData;
  world().alsoOnServerCreated([&](const std::string&, const std::string& script) {
    std::lock_guard<std::mutex> lock(mu);
    if (!contains(script, "quillon-hold")) return;
    userData = script;
    pid_t pid = target.exchange(0);
    if (pid > 0) ::kill(pid, SIGINT);
  });
  RunningTool run(provisionArgs({"--plan", "1xCPU-2GB"}),
                  world().environment({{"UPCLOUD_S3_SECRET", "secret-from-the-environment"}}));
  target = run.pid();
  auto res = run.wait();
  world().alsoOnServerCreated(nullptr);
  EXPECT_EQ(res.ExitCode, 130) << res.Out << res.Err;
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(contains(userData, "secret-from-the-environment")) << userData;
  EXPECT_FALSE(contains(res.Out, "secret-from-the-environment"));
  EXPECT_FALSE(contains(readTextFile(e2eStatePath()), "secret-from-the-environment"));
}

}  // namespace
}  // namespace upcloud::test
