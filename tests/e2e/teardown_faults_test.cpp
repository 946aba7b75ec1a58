// Teardown killed (SIGKILL, by the simulator's signal fault) as each of its
// API requests arrives, then run again: whatever request it died at, the
// record it left names everything that still exists, and the second run
// leaves nothing of the deployment (the kept object storage aside) and
// nothing recorded. The deployment is made once by a real provision; each
// case starts from a copy of it in a simulator of its own and runs a copy of
// the tool bound to a state file of its own, so cases run side by side.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "e2e/world.h"

extern char** environ;

namespace upcloud::test {
namespace {

using namespace std::chrono_literals;

// The copies of the tool, one state file each (see CMakeLists.txt).
std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Outcome {
  int ExitCode = -1;
  int Signal = 0;
  std::string Out, Err;
};

enum class Mode { KeepStorage, DeleteStorage };

const char* modeName(Mode m) { return m == Mode::KeepStorage ? "teardown" : "--delete-storage"; }

// What every case starts from: the provisioned deployment as the simulator
// held it, its record, and a host key line for the known-hosts file.
struct Deployment {
  sim::Json Scenario;
  InfraState State;
  std::string HostKey;  // "ssh-ed25519 AAAA..."
};

// One worker's own world: a simulator, a copy of the tool with its state
// file, and an ssh client setup whose known-hosts file the tool cleans up.
class Slot {
 public:
  Slot(std::string binary, std::string sourceDir)
      : binary_(std::move(binary)), sourceDir_(std::move(sourceDir)), dir_("teardown-slot") {}

  Status start() {
    UC_TRY(sim_.start());
    std::filesystem::create_directories(dir_.path() + "/bin");
    writeTextFile(dir_.file("ssh_config"), "Host *\n  UserKnownHostsFile " +
                                               dir_.file("known_hosts") +
                                               "\n  GlobalKnownHostsFile /dev/null\n");
    const std::string wrapper = dir_.file("bin/ssh");
    writeTextFile(wrapper,
                  "#!/bin/sh\nexec /usr/bin/ssh -F '" + dir_.file("ssh_config") + "' \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    return {};
  }

  sim::Simulator& sim() { return sim_; }
  std::string statePath() const { return sourceDir_ + "/state.json"; }
  std::string knownHosts() const { return dir_.file("known_hosts"); }

  // A fresh copy of the deployment: in the simulator, in the state file and
  // in the known-hosts file.
  void seed(const Deployment& d) {
    ASSERT_TRUE(sim_.loadScenario(d.Scenario));
    ASSERT_TRUE(saveStateTo(statePath(), d.State));
    writeTextFile(knownHosts(), d.State.Appview.PublicIP + " " + d.HostKey + "\n" +
                                    d.State.Hold.PublicIP + " " + d.HostKey + "\n");
  }

  // Kills the next run as its k-th API request arrives.
  void killAt(int k) {
    std::filesystem::remove(pidFile());
    ASSERT_TRUE(sim_.addFault(
        sim::Json{{"nth", k}, {"action", "signal"}, {"signal", 9}, {"pid_file", pidFile()}}));
  }

  Outcome teardown(Mode mode) {
    std::vector<std::string> args = {binary_, "teardown", "--yes"};
    if (mode == Mode::DeleteStorage) args.push_back("--delete-storage");
    return spawnAndWait(args);
  }

 private:
  std::string pidFile() const { return dir_.file("tool.pid"); }

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      for (const char* drop : {"UPCLOUD_", "PATH="}) {
        if (entry.rfind(drop, 0) == 0) entry.clear();
      }
      if (!entry.empty()) env.push_back(entry);
    }
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + dir_.file("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    env.push_back("UPCLOUD_DEBUG_API_BASE_URL=" + sim_.baseURL());
    env.push_back("UPCLOUD_TOKEN=test-token");
    return env;
  }

  // Starts the tool with standard input empty and its output in files,
  // writes its pid where the simulator's signal fault reads it, and waits.
  Outcome spawnAndWait(const std::vector<std::string>& args) {
    Outcome o;
    const std::string outFile = dir_.file("out"), errFile = dir_.file("err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env = environment();
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      o.Err = "posix_spawn failed";
      return o;
    }
    writeTextFile(pidFile() + ".tmp", std::to_string(pid) + "\n");
    std::filesystem::rename(pidFile() + ".tmp", pidFile());

    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + 5min;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        o.Err = "timed out; ";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (WIFEXITED(status)) o.ExitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) o.Signal = WTERMSIG(status);
    o.Out = readTextFile(outFile);
    o.Err += readTextFile(errFile);
    return o;
  }

  std::string binary_, sourceDir_;
  TempDir dir_;
  sim::Simulator sim_;
};

// Every resource the simulator still holds is recorded: nothing of the
// deployment is forgotten, wherever the run died. (The certificate bundles
// are found by their names and need no record.)
void expectEverythingLeftRecorded(Slot& slot, const std::string& where) {
  auto state = loadStateFrom(slot.statePath());
  ASSERT_TRUE(state) << where << ": " << state.error().message();
  const sim::Json held = slot.sim().resources();
  for (const auto& s : held["servers"]) {
    const std::string uuid = s.value("uuid", "");
    EXPECT_TRUE(uuid == state->Appview.UUID || uuid == state->Hold.UUID)
        << where << ": server " << uuid << " exists but is not recorded";
  }
  for (const auto& n : held["networks"]) {
    EXPECT_EQ(n.value("uuid", ""), state->Network.UUID) << where << ": network not recorded";
  }
  for (const auto& l : held["load_balancers"]) {
    EXPECT_EQ(l.value("uuid", ""), state->LB.UUID) << where << ": load balancer not recorded";
  }
  for (const auto& o : held["object_storages"]) {
    EXPECT_EQ(o.value("uuid", ""), state->ObjectStorage.UUID)
        << where << ": object storage not recorded";
  }
}

std::map<std::string, size_t> leftOver(Slot& slot) {
  std::map<std::string, size_t> out;
  const sim::Json counts = slot.sim().counts();
  for (const auto& [kind, n] : counts.items()) out[kind] = n.get<size_t>();
  return out;
}

// What a finished teardown leaves in the simulator and in the state file.
void expectFinished(Slot& slot, Mode mode, const Deployment& d, const std::string& where) {
  auto left = leftOver(slot);
  const size_t storage = mode == Mode::KeepStorage ? 1 : 0;
  for (const auto& [kind, n] : left) {
    const bool storagePart =
        kind == "object_storages" || kind == "users" || kind == "access_keys" || kind == "buckets";
    EXPECT_EQ(n, storagePart ? storage : 0u) << where << ": " << kind << " left";
  }
  if (mode == Mode::DeleteStorage) {
    EXPECT_FALSE(std::filesystem::exists(slot.statePath())) << where << ": still recorded";
  } else {
    InfraState kept;
    kept.Zone = d.State.Zone;
    kept.ClientName = d.State.ClientName;
    kept.DeploymentID = d.State.DeploymentID;
    kept.ObjectStorage = d.State.ObjectStorage;
    EXPECT_EQ(readTextFile(slot.statePath()), *encodeState(kept)) << where;
  }
  const std::string known = readTextFile(slot.knownHosts());
  for (const auto& ip : {d.State.Appview.PublicIP, d.State.Hold.PublicIP}) {
    EXPECT_FALSE(contains(known, ip + " ")) << where << ": host key of " << ip << " kept";
  }
}

class TeardownFaults : public WorldTest {};

TEST_F(TeardownFaults, KilledAtEveryRequestThenRunAgain) {
  auto provisioned = world().run(
      {"provision", "--ssh-key", world().sshKeyPath(), "--zone", "fi-hel2", "--plan", "1xCPU-2GB"});
  ASSERT_EQ(provisioned.ExitCode, 0) << provisioned.Out << provisioned.Err;
  Deployment d;
  const sim::Json held = world().sim().resources();
  for (const char* kind :
       {"servers", "networks", "load_balancers", "certificate_bundles", "object_storages"}) {
    d.Scenario[kind] = held[kind];
  }
  d.State = world().state();
  const std::string hostKey = readTextFile(world().harness().dir() + "/host_ed25519.pub");
  d.HostKey = hostKey.substr(0, hostKey.find(' ', hostKey.find(' ') + 1));

  const auto binaries = splitList(UPCLOUD_SLOT_BINARIES);
  const auto sourceDirs = splitList(UPCLOUD_SLOT_SOURCE_DIRS);
  ASSERT_EQ(binaries.size(), sourceDirs.size());
  ASSERT_FALSE(binaries.empty());
  std::vector<std::unique_ptr<Slot>> slots;
  for (size_t i = 0; i < binaries.size(); ++i) {
    slots.push_back(std::make_unique<Slot>(binaries[i], sourceDirs[i]));
    ASSERT_TRUE(slots.back()->start());
  }

  // How many requests an undisturbed teardown sends: the rows of the table.
  struct Case {
    test::Mode Mode;
    int K;
  };
  std::vector<Case> cases;
  for (Mode mode : {Mode::KeepStorage, Mode::DeleteStorage}) {
    Slot& slot = *slots.front();
    slot.seed(d);
    Outcome clean = slot.teardown(mode);
    ASSERT_EQ(clean.ExitCode, 0) << clean.Out << clean.Err;
    expectFinished(slot, mode, d, modeName(mode));
    const int requests = static_cast<int>(slot.sim().requests().size());
    ASSERT_GT(requests, 10) << "an undisturbed teardown talks to the API";
    for (int k = 1; k <= requests; ++k) cases.push_back({mode, k});
  }

  std::atomic<size_t> next{0};
  auto work = [&](Slot& slot) {
    for (size_t i = next++; i < cases.size(); i = next++) {
      const Case& c = cases[i];
      const std::string where =
          std::string(modeName(c.Mode)) + " killed at request " + std::to_string(c.K);
      slot.seed(d);
      slot.killAt(c.K);
      Outcome killed = slot.teardown(c.Mode);
      EXPECT_EQ(killed.Signal, SIGKILL) << where << ": " << killed.Out << killed.Err;
      slot.sim().clearFaults();
      expectEverythingLeftRecorded(slot, where);

      Outcome again = slot.teardown(c.Mode);
      EXPECT_EQ(again.ExitCode, 0) << where << ":\n" << again.Out << again.Err;
      EXPECT_TRUE(contains(again.Out, "\nTeardown complete. ")) << where << ":\n" << again.Out;
      expectFinished(slot, c.Mode, d, where);
    }
  };
  std::vector<std::thread> workers;
  for (auto& slot : slots) workers.emplace_back(work, std::ref(*slot));
  for (auto& w : workers) w.join();
}

}  // namespace
}  // namespace upcloud::test
