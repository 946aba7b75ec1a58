// The fault matrix: a command's run is broken at each of its API requests in
// each way a request can break, then run again without faults, and the cloud
// must have converged: one of every resource, each recorded in state.json,
// and a clear message from the broken run.
//
// The requests are those of a fault-free run, counted first (not written
// down here), so the matrix follows the tool as it changes. The ways:
//   - a 500 instead of the handling;
//   - the connection dropped before the request is handled;
//   - the request handled, then the connection closed without a reply;
//   - SIGKILL of the tool as the request arrives (it is not handled);
//   - for a POST, the reply lost and the tool killed at its next request:
//     the resource exists, the run never saw it (only its name tells).
//
// The real binary runs against the simulator. The cloud part needs no
// servers: the project root is the fixture service tree with a `go generate`
// directive that fails, so every run stops right after its cloud work (the
// build is the first step after the load balancer), and ssh goes to a port
// where nothing listens, so recorded servers are simply unreachable.
//
// Cases run side by side in lanes (see CMakeLists.txt): each lane has its own
// simulator, state file, project root and copy of the tool.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "simulator.h"
#include "support/tool.h"

namespace upcloud::test {
namespace {

using sim::Json;
namespace fs = std::filesystem;

constexpr const char* kZone = "fi-hel2";
constexpr const char* kPlan = "1xCPU-2GB";
constexpr const char* kStopText = "the fault matrix stops the run after its cloud work";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the run got through its cloud work to the first wait for a server,
// where the lane's ssh stopped it (exit status 130).
bool stoppedAtTheWait(const ToolResult& r) {
  return r.ExitCode == 130 && contains(r.Out, "): waiting for SSH...\n");
}

// The tool's error, from its "Error: " line to the end: what `go generate`
// wrote to the same stream comes before it. Empty when there is none.
std::string errorOf(const std::string& err) {
  size_t at = err.rfind("\nError: ");
  if (err.rfind("Error: ", 0) == 0 && at == std::string::npos) return err;
  return at == std::string::npos ? "" : err.substr(at + 1);
}

// What went wrong in one case, in words.
using Problems = std::vector<std::string>;

void check(Problems& p, bool ok, const std::string& what) {
  if (!ok) p.push_back(what);
}

// ---- A lane: one simulator, one state file, one project root, one tool ----

class Lane {
 public:
  explicit Lane(int n)
      : root_(std::string(UPCLOUD_MATRIX_ROOT) + "/lane" + std::to_string(n)),
        sim_(std::make_unique<sim::Simulator>()) {}

  [[nodiscard]] Status start() {
    UC_TRY(sim_->start());
    // The fixture service tree (the build comes before the cloud work).
    std::error_code ec;
    fs::copy(std::string(UPCLOUD_TEST_SOURCE_DIR) + "/fixtures/registry", root_,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("copy the fixture tree: " + ec.message());
    // ssh and scp as the operator has them, pointed at port 1 of every
    // server: nothing answers there, so a recorded server is unreachable
    // at once, and the operator's own known-hosts file stays untouched.
    writeTextFile(root_ + "/ssh_config",
                  "Host *\n  Port 1\n  BatchMode yes\n  UserKnownHostsFile " + root_ +
                      "/known_hosts\n  GlobalKnownHostsFile /dev/null\n");
    // The first wait for a new server's SSH is where a run's cloud work is
    // over: there ssh stops the run as an operator's SIGTERM would (once per
    // run, so the tool gets one signal and ends at its safe point).
    writeTextFile(root_ + "/ssh-bin/ssh",
                  "#!/bin/sh\nscript=$(cat)\nif printf '%s\\n' \"$script\" | grep -qx 'echo "
                  "ssh_ready'; then\n"
                  "  if mkdir '" +
                      stopMark() + "' 2>/dev/null; then\n    echo '" + kStopText +
                      "' >&2\n    kill -TERM $PPID\n  fi\n  exit 255\nfi\n"
                      "exec /usr/bin/ssh -F '" +
                      root_ + "/ssh_config' \"$@\" </dev/null\n");
    writeTextFile(root_ + "/ssh-bin/scp",
                  "#!/bin/sh\nexec /usr/bin/scp -F '" + root_ + "/ssh_config' \"$@\"\n");
    for (const char* prog : {"ssh", "scp"}) {
      fs::permissions(root_ + "/ssh-bin/" + prog, fs::perms::owner_all, fs::perm_options::replace,
                      ec);
    }
    writeTextFile(keyPath(),
                  "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorTestKey operator@test\n");
    return {};
  }

  sim::Simulator& sim() { return *sim_; }
  std::string statePath() const { return root_ + "/deploy/upcloud/state.json"; }
  std::string keyPath() const { return root_ + "/operator.pub"; }
  std::string pidPath() const { return root_ + "/tool.pid"; }
  // Made by the ssh that stops a run (see start()); gone before each run.
  std::string stopMark() const { return root_ + "/stopped"; }

  // A fresh start: the default scenario, no state file.
  void reset() {
    sim_->reset();
    std::error_code ec;
    fs::remove(statePath(), ec);
    fs::remove(pidPath(), ec);
  }

  std::optional<InfraState> state() const {
    auto s = loadStateFrom(statePath());
    if (!s) return std::nullopt;
    return *s;
  }

  // The tool with args; with withPid, through a shell that writes the
  // tool's process id to pidPath() first (the simulator's signal fault reads
  // it there), then becomes the tool.
  ToolResult run(const std::vector<std::string>& args, bool withPid) {
    std::error_code removed;
    fs::remove(stopMark(), removed);
    ToolOptions o;
    const char* path = std::getenv("PATH");
    o.Env = {{"UPCLOUD_DEBUG_API_BASE_URL", sim_->baseURL()},
             {"UPCLOUD_TOKEN", std::string("test-token")},
             {"UPCLOUD_USERNAME", std::nullopt},
             {"UPCLOUD_PASSWORD", std::nullopt},
             {"PATH", root_ + "/ssh-bin:" + (path != nullptr ? path : "/usr/bin:/bin")}};
    const std::string tool = root_ + "/upcloud";
    if (!withPid) {
      o.Program = tool;
      return runTool(args, o);
    }
    std::error_code ec;
    fs::remove(pidPath(), ec);
    o.Program = "/bin/sh";
    std::vector<std::string> all = {
        "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec \"$@\"", pidPath(), tool};
    all.insert(all.end(), args.begin(), args.end());
    return runTool(all, o);
  }

 private:
  std::string root_;
  std::unique_ptr<sim::Simulator> sim_;
};

// ---- What the matrix breaks: a command, its starting point, its checks ----

// The closing line of a stopped provision run, from what the state records.
std::string recordedLine(const InfraState& s) {
  const std::vector<std::pair<const char*, std::string>> parts = {
      {"object storage", s.ObjectStorage.UUID},
      {"network", s.Network.UUID},
      {"appview", s.Appview.UUID},
      {"hold", s.Hold.UUID},
      {"load balancer", s.LB.UUID}};
  std::string list;
  for (const auto& [kind, uuid] : parts) {
    if (!uuid.empty()) list += (list.empty() ? "" : ", ") + std::string(kind) + " " + uuid;
  }
  if (list.empty())
    return "Nothing is recorded in state.json yet. Run `upcloud provision` again to continue.";
  return "Recorded in state.json: " + list + ". Run `upcloud provision` again to continue.";
}

// The IPv4 address of a server's interface of one type, as the simulator
// holds the server.
std::string addressOf(const Json& server, const std::string& type) {
  for (const auto& i : server["networking"]["interfaces"]["interface"]) {
    if (i.value("type", "") != type) continue;
    for (const auto& a : i["ip_addresses"]["ip_address"]) {
      if (a.value("family", "") == "IPv4") return a.value("address", "");
    }
  }
  return "";
}

ToolResult runProvision(Lane& lane, bool withPid) {
  return lane.run({"provision", "--ssh-key", lane.keyPath(), "--zone", kZone, "--plan", kPlan},
                  withPid);
}

// A provision run that was broken (and not killed): it failed, said why, and
// ended with what state.json records.
// A run that got through its cloud work was stopped at its first wait for a
// server (exit status 130) and said what state.json records.
void checkStoppedProvision(const ToolResult& r, const std::optional<InfraState>& state,
                           Problems& p) {
  const std::string error = errorOf(r.Err);
  check(p, !error.empty(), "no error line: " + r.Err);
  check(p, !contains(r.Out, "=== Provisioning Complete ==="), "claims to be complete");
  const std::string line = recordedLine(state.value_or(InfraState{}));
  if (stoppedAtTheWait(r)) {
    check(p, error == "Error: interrupted; run the command again to continue\n",
          "the stopped run's error: " + error);
    const std::string listed = line.substr(0, line.find(". Run `upcloud provision`"));
    check(p, contains(r.Out, "\n" + listed + "\n"), "no \"" + listed + "\" in: " + r.Out);
    return;
  }
  check(p, r.ExitCode == 1, "exit status " + std::to_string(r.ExitCode) + ", not 1");
  check(p, endsWith(error, "\n\n" + line + "\n"),
        "the error does not end with \"" + line + "\": " + error);
}

// After the run without faults: the run got through the whole cloud part
// (and was stopped at its first wait for a server, as every run here is), the cloud has exactly
// the resources of a fault-free run, and state.json records every one.
void checkConvergedProvision(Lane& lane, const ToolResult& r, const Json& want, Problems& p) {
  check(p, stoppedAtTheWait(r),
        "the run without faults did not get through the cloud part: " + r.Err);
  Json counts = lane.sim().counts();
  check(p, counts == want, "the cloud holds " + counts.dump() + ", not " + want.dump());
  auto state = lane.state();
  if (!state) {
    p.push_back("no state file after the run without faults");
    return;
  }
  const InfraState& s = *state;
  checkStoppedProvision(r, state, p);
  Json res = lane.sim().resources();

  for (const auto& os : res["object_storages"]) {
    check(p, os.value("uuid", "") == s.ObjectStorage.UUID, "object storage not recorded");
    check(p, os.value("region", "") == s.ObjectStorage.Region, "object storage region");
    check(p, !s.ObjectStorage.Endpoint.empty(), "object storage endpoint not recorded");
    for (const auto& u : os["users"]) {
      for (const auto& k : u["access_keys"]) {
        check(p, k.value("access_key_id", "") == s.ObjectStorage.AccessKeyID,
              "access key " + k.value("access_key_id", "") + " not recorded");
      }
    }
    for (const auto& b : os["buckets"]) {
      if (b.value("deleted", false)) continue;
      check(p, b.value("name", "") == s.ObjectStorage.Bucket, "bucket not recorded");
    }
  }
  for (const auto& n : res["networks"]) {
    check(p, n.value("uuid", "") == s.Network.UUID, "network not recorded");
  }
  for (const auto& srv : res["servers"]) {
    const std::string title = srv.value("title", "");
    const ServerState& rec = title == "quillon-appview" ? s.Appview : s.Hold;
    check(p, srv.value("uuid", "") == rec.UUID, "server " + title + " not recorded");
    check(p, addressOf(srv, "public") == rec.PublicIP, "public address of " + title);
    check(p, addressOf(srv, "private") == rec.PrivateIP, "private address of " + title);
  }
  std::set<std::string> attached;
  for (const auto& lb : res["load_balancers"]) {
    check(p, lb.value("uuid", "") == s.LB.UUID, "load balancer not recorded");
    for (const auto& fe : lb["frontends"]) {
      if (fe.value("name", "") != "https") continue;
      for (const auto& t : fe["tls_configs"])
        attached.insert(t.value("certificate_bundle_uuid", ""));
    }
  }
  // Bundles are reached through the recorded load balancer.
  for (const auto& b : res["certificate_bundles"]) {
    check(p, attached.count(b.value("uuid", "")) == 1,
          "certificate bundle " + b.value("name", "") + " is not attached");
  }
}

struct Command {
  const char* Name;
  // From a reset lane to the command's starting point (nothing to do for a
  // first provision).
  Status (*Prepare)(Lane&);
  ToolResult (*Run)(Lane&, bool withPid);
  // The broken run's own output (not asked of a killed run).
  void (*CheckStopped)(const ToolResult&, const std::optional<InfraState>&, Problems&);
  // After the run without faults, against the counts of a fault-free run.
  void (*CheckConverged)(Lane&, const ToolResult&, const Json&, Problems&);
};

// The commands the matrix breaks. Teardown's rows belong here once teardown
// resumes after every fault: Prepare = a fault-free provision (runProvision:
// it stops after the cloud work, which leaves a complete deployment in the
// cloud and in state.json), Run = `teardown` with its confirmation,
// CheckStopped = its message, CheckConverged = nothing left in the cloud
// (counts all zero) and no state file.
const Command kCommands[] = {
    {"provision", [](Lane&) -> Status { return {}; }, runProvision, checkStoppedProvision,
     checkConvergedProvision},
};

// ---- The faults ----

enum class Fault { Status500, Drop, LoseReply, Kill, LoseReplyThenKill };

struct FaultKind {
  Fault Kind;
  const char* Name;
  bool PostsOnly;
  bool Kills;
};

const FaultKind kFaults[] = {
    {Fault::Status500, "500", false, false},
    {Fault::Drop, "dropped before handling", false, false},
    {Fault::LoseReply, "reply lost after handling", false, false},
    {Fault::Kill, "SIGKILL as it arrives", false, true},
    {Fault::LoseReplyThenKill, "reply lost, SIGKILL at the next request", true, true},
};

// The faults of one case on request nth (counted from the simulator's reset).
Json faultsFor(Fault kind, int nth, const std::string& pidFile) {
  Json kill = Json{{"action", "signal"}, {"signal", 9}, {"pid_file", pidFile}};
  switch (kind) {
    case Fault::Status500:
      return Json::array({Json{{"nth", nth}, {"status", 500}}});
    case Fault::Drop:
      return Json::array({Json{{"nth", nth}, {"action", "drop"}}});
    case Fault::LoseReply:
      return Json::array({Json{{"nth", nth}, {"action", "lose_reply"}}});
    case Fault::Kill:
      kill["nth"] = nth;
      return Json::array({kill});
    case Fault::LoseReplyThenKill:
      kill["nth"] = nth + 1;
      return Json::array({Json{{"nth", nth}, {"action", "lose_reply"}}, kill});
  }
  return Json::array();
}

// A fault-free run of a command: its requests and the cloud it leaves.
struct Baseline {
  int Offset = 0;                     // requests of Prepare
  std::vector<std::string> Requests;  // "METHOD path" of the command's own
  Json Counts;
};

struct Case {
  const Command* Cmd;
  const Baseline* Base;
  const FaultKind* Fault;
  int K;  // 1-based, within the command's own requests
  std::string name() const {
    return std::string(Cmd->Name) + " request " + std::to_string(K) + " (" + Base->Requests[K - 1] +
           "): " + Fault->Name;
  }
};

Problems runCase(Lane& lane, const Case& c) {
  Problems p;
  lane.reset();
  if (auto st = c.Cmd->Prepare(lane); !st) return {"prepare: " + st.error().message()};
  const int nth = c.Base->Offset + c.K;
  if (auto st = lane.sim().addFault(faultsFor(c.Fault->Kind, nth, lane.pidPath())); !st) {
    return {"add fault: " + st.error().message()};
  }
  ToolResult broken = c.Cmd->Run(lane, c.Fault->Kills);
  int fired = 0;
  for (const auto& r : lane.sim().requests()) fired += r.contains("fault") ? 1 : 0;
  check(p, fired == static_cast<int>(faultsFor(c.Fault->Kind, nth, "").size()),
        "the fault did not fire: " + lane.sim().requests().dump());
  if (c.Fault->Kills) {
    check(p, broken.ExitCode == 128 + 9, "not killed: exit " + std::to_string(broken.ExitCode));
  } else {
    c.Cmd->CheckStopped(broken, lane.state(), p);
  }

  lane.sim().clearFaults();
  ToolResult again = c.Cmd->Run(lane, false);
  c.Cmd->CheckConverged(lane, again, c.Base->Counts, p);
  if (!p.empty()) {
    p.push_back("--- broken run:\n" + broken.Out + broken.Err);
    p.push_back("--- run without faults:\n" + again.Out + again.Err);
  }
  return p;
}

Result<Baseline> baselineOf(Lane& lane, const Command& cmd) {
  lane.reset();
  UC_TRY(cmd.Prepare(lane));
  Baseline b;
  b.Offset = static_cast<int>(lane.sim().requests().size());
  ToolResult r = cmd.Run(lane, false);
  Problems p;
  cmd.CheckStopped(r, lane.state(), p);
  if (!p.empty()) return fail("the fault-free run: " + p.front() + "\n" + r.Out + r.Err);
  Json log = lane.sim().requests();
  for (size_t i = static_cast<size_t>(b.Offset); i < log.size(); ++i) {
    b.Requests.push_back(log[i].value("method", "") + " " + log[i].value("path", ""));
  }
  b.Counts = lane.sim().counts();
  return b;
}

TEST(FaultMatrix, EveryRequestOfAFirstProvisionInEveryWayItCanFail) {
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 1; i <= UPCLOUD_MATRIX_LANES; ++i) {
    lanes.push_back(std::make_unique<Lane>(i));
    auto st = lanes.back()->start();
    ASSERT_TRUE(st) << st.error().message();
  }

  const auto started = std::chrono::steady_clock::now();
  std::vector<Baseline> baselines;
  for (const Command& cmd : kCommands) {
    auto b = baselineOf(*lanes.front(), cmd);
    ASSERT_TRUE(b) << b.error().message();
    baselines.push_back(std::move(*b));
  }
  // A first provision makes one of each (the bundles: one per domain).
  const Json& made = baselines.front().Counts;
  for (const char* kind :
       {"networks", "load_balancers", "object_storages", "users", "access_keys", "buckets"}) {
    EXPECT_EQ(made[kind], 1) << kind << ": " << made.dump();
  }
  EXPECT_EQ(made["servers"], 2) << made.dump();
  EXPECT_GT(made["certificate_bundles"].get<int>(), 0) << made.dump();

  std::vector<Case> cases;
  for (size_t c = 0; c < std::size(kCommands); ++c) {
    const Baseline& b = baselines[c];
    for (const FaultKind& f : kFaults) {
      for (int k = 1; k <= static_cast<int>(b.Requests.size()); ++k) {
        if (f.PostsOnly && b.Requests[k - 1].rfind("POST ", 0) != 0) continue;
        cases.push_back(Case{&kCommands[c], &b, &f, k});
      }
    }
  }

  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<std::pair<std::string, Problems>> failures;
  std::vector<std::thread> workers;
  for (auto& lane : lanes) {
    workers.emplace_back([&, l = lane.get()] {
      for (size_t i = next++; i < cases.size(); i = next++) {
        Problems p = runCase(*l, cases[i]);
        if (p.empty()) continue;
        std::lock_guard<std::mutex> lock(mu);
        failures.emplace_back(cases[i].name(), std::move(p));
      }
    });
  }
  for (auto& w : workers) w.join();
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

  std::cout << "fault matrix: " << cases.size() << " cases (";
  for (size_t c = 0; c < std::size(kCommands); ++c) {
    std::cout << (c == 0 ? "" : ", ") << kCommands[c].Name << ": " << baselines[c].Requests.size()
              << " requests";
  }
  std::cout << ") in " << took.count() << " s on " << lanes.size() << " lanes, " << failures.size()
            << " failed\n";
  std::sort(failures.begin(), failures.end());
  for (const auto& [name, problems] : failures) {
    std::string text;
    for (const auto& line : problems) text += "\n  " + line;
    ADD_FAILURE() << name << text;
  }
}

// ---- Around the matrix: what a run finds by name, and where it stops ----

class Converge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lane_ = new Lane(1);
    auto st = lane_->start();
    if (!st) startError_ = st.error().message();
  }
  static void TearDownTestSuite() {
    delete lane_;
    lane_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(startError_.empty()) << startError_;
    lane_->reset();
  }
  Lane& lane() { return *lane_; }
  ToolResult provision(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"provision", "--ssh-key", lane().keyPath(), "--zone", kZone,
                                     "--plan",    kPlan};
    args.insert(args.end(), extra.begin(), extra.end());
    return lane().run(args, false);
  }
  int requests(const std::string& method, const std::string& pathPrefix) {
    int n = 0;
    for (const auto& r : lane().sim().requests()) {
      if (r.value("method", "") == method && r.value("path", "").rfind(pathPrefix, 0) == 0) ++n;
    }
    return n;
  }

  static inline Lane* lane_ = nullptr;
  static inline std::string startError_;
};

// A state file lost after a run: the next run finds the deployment by its
// labels and stops before it writes anything, naming its id; `--recover
// <id>` rebuilds the state from the labelled resources, creating nothing,
// and a run after that creates nothing either. The access key is the
// exception: its secret was shown once, to a run whose record is gone, so
// the key is replaced.
// The deployment id of a state seeded by a test, and the labels of its
// resources.
constexpr const char* kSeededID = "0123456789abcdef";
Json seededLabels() {
  return Json::array({Json{{"key", "registry-deployment"}, {"value", kSeededID}},
                      Json{{"key", "registry-client"}, {"value", "quillon"}}});
}

TEST_F(Converge, ALostStateIsRecoveredFromTheLabels) {
  ToolResult first = provision();
  ASSERT_TRUE(stoppedAtTheWait(first)) << first.Out << first.Err;
  const InfraState before = lane().state().value_or(InfraState{});
  ASSERT_FALSE(before.DeploymentID.empty());
  const Json made = lane().sim().counts();
  std::error_code ec;
  fs::remove(lane().statePath(), ec);
  lane().sim().clearRequests();

  ToolResult stopped = provision();
  EXPECT_EQ(stopped.ExitCode, 1);
  EXPECT_TRUE(contains(stopped.Err, "  deployment " + before.DeploymentID + ": server "))
      << stopped.Err;
  EXPECT_TRUE(contains(stopped.Err, "upcloud provision --recover <id>")) << stopped.Err;
  for (const auto& r : lane().sim().requests()) {
    EXPECT_EQ(r.value("method", ""), "GET") << r.dump();
  }
  EXPECT_EQ(lane().sim().counts(), made);

  ToolResult again = provision({"--recover", before.DeploymentID});
  EXPECT_TRUE(stoppedAtTheWait(again)) << again.Out << again.Err;
  EXPECT_EQ(lane().sim().counts(), made);
  const InfraState after = lane().state().value_or(InfraState{});
  EXPECT_EQ(after.DeploymentID, before.DeploymentID);
  EXPECT_EQ(after.Zone, before.Zone);
  EXPECT_EQ(after.ObjectStorage.UUID, before.ObjectStorage.UUID);
  EXPECT_EQ(after.ObjectStorage.Region, before.ObjectStorage.Region);
  EXPECT_EQ(after.ObjectStorage.Endpoint, before.ObjectStorage.Endpoint);
  EXPECT_EQ(after.Network.UUID, before.Network.UUID);
  EXPECT_EQ(after.Appview.UUID, before.Appview.UUID);
  EXPECT_EQ(after.Appview.PublicIP, before.Appview.PublicIP);
  EXPECT_EQ(after.Appview.PrivateIP, before.Appview.PrivateIP);
  EXPECT_EQ(after.Hold.UUID, before.Hold.UUID);
  EXPECT_EQ(after.LB.UUID, before.LB.UUID);
  EXPECT_EQ(after.ObjectStorage.Bucket, "quillon");
  EXPECT_NE(after.ObjectStorage.AccessKeyID, before.ObjectStorage.AccessKeyID);
  const Json key = lane().sim().resources()["object_storages"][0]["users"][0]["access_keys"][0];
  EXPECT_EQ(key.value("access_key_id", ""), after.ObjectStorage.AccessKeyID);

  size_t at = 0;
  for (const std::string& line :
       {"Recovered deployment " + before.DeploymentID + " into " + lane().statePath() + "\n",
        "  Access key " + before.ObjectStorage.AccessKeyID +
            ": deleted (its secret is not known)\n  Access key " + after.ObjectStorage.AccessKeyID +
            ": created\n  S3 Secret Key: " + key.value("secret_access_key", "") + "\n",
        "Network: " + before.Network.UUID + " (exists)\n",
        "Load balancer: " + before.LB.UUID + " (exists)\n",
        std::string("  TLS certificate: registry.example.com (exists)\n")}) {
    size_t found = again.Out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << again.Out;
    at = found + line.size();
  }
  EXPECT_EQ(requests("POST", "/1.3/server"), 0);
  EXPECT_EQ(requests("POST", "/1.3/network"), 0);
  EXPECT_EQ(requests("POST", "/1.3/load-balancer"), 0);

  lane().sim().clearRequests();
  ToolResult third = provision();
  EXPECT_TRUE(stoppedAtTheWait(third)) << third.Out << third.Err;
  EXPECT_EQ(lane().sim().counts(), made);
  for (const auto& r : lane().sim().requests()) {
    EXPECT_NE(r.value("method", ""), "POST") << r.dump();
  }
}

TEST_F(Converge, WithTheSecretGivenTheKeyOfAnEarlierRunIsKept) {
  ToolResult first = provision();
  ASSERT_TRUE(stoppedAtTheWait(first)) << first.Out << first.Err;
  const Json key = lane().sim().resources()["object_storages"][0]["users"][0]["access_keys"][0];
  const std::string id = lane().state().value_or(InfraState{}).DeploymentID;
  std::error_code ec;
  fs::remove(lane().statePath(), ec);
  ToolResult again =
      provision({"--recover", id, "--s3-secret", key.value("secret_access_key", "")});
  EXPECT_TRUE(stoppedAtTheWait(again)) << again.Out << again.Err;
  EXPECT_EQ(lane().state().value_or(InfraState{}).ObjectStorage.AccessKeyID,
            key.value("access_key_id", ""));
  EXPECT_FALSE(contains(again.Out, "S3 Secret Key")) << again.Out;
  EXPECT_EQ(lane().sim().counts()["access_keys"], 1);
}

// An instance of an earlier run whose record is gone, with one key that was
// never used (its secret was lost with a reply) and one in use (a running
// service signs with it): the unused one is replaced, the used one stays.
TEST_F(Converge, OnlyKeysNothingUsesAreReplaced) {
  const std::string os = "12000000-0000-4000-8000-0000000000a1";
  auto key = [](const char* id, const char* lastUsed) {
    return Json{{"access_key_id", id},
                {"secret_access_key", "never-shown-again"},
                {"status", "Active"},
                {"created_at", "2026-01-01T00:00:00Z"},
                {"last_used_at", lastUsed}};
  };
  // A run that recorded only the deployment id before it stopped.
  InfraState seeded;
  seeded.DeploymentID = kSeededID;
  ASSERT_TRUE(saveStateTo(lane().statePath(), seeded));
  ASSERT_TRUE(lane().sim().loadScenario(Json{
      {"object_storages",
       Json::array({Json{
           {"uuid", os},
           {"name", "quillon"},
           {"region", "europe-1"},
           {"labels", seededLabels()},
           {"configured_status", "started"},
           {"operational_state", "running"},
           {"endpoints", Json::array({Json{{"type", "public"}, {"domain_name", "abcde.example"}}})},
           {"users", Json::array({Json{
                         {"username", "quillon"},
                         {"access_keys", Json::array({key("AKIAUNUSED", "0001-01-01T00:00:00Z"),
                                                      key("AKIAINUSE", "2026-01-02T03:04:05Z")})},
                         {"policies", Json::array({Json{{"name", "admin"}}})}}})},
           {"buckets", Json::array({Json{{"name", "quillon"}}})}}})}}));
  ToolResult r = provision();
  EXPECT_TRUE(stoppedAtTheWait(r)) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out, "  object storage: " + os + " (found by name, adopted)\n")) << r.Out;
  EXPECT_TRUE(contains(r.Out, "  Access key AKIAUNUSED: deleted (its secret is not known)\n"))
      << r.Out;
  EXPECT_TRUE(contains(r.Out,
                       "  Warning: access key AKIAINUSE is in use but not recorded; it "
                       "stays (pass --s3-secret with its secret to use it)\n"))
      << r.Out;
  std::set<std::string> keys;
  const Json res = lane().sim().resources();
  for (const auto& k : res["object_storages"][0]["users"][0]["access_keys"]) {
    keys.insert(k.value("access_key_id", ""));
  }
  const std::string recorded = lane().state().value_or(InfraState{}).ObjectStorage.AccessKeyID;
  EXPECT_EQ(keys, (std::set<std::string>{"AKIAINUSE", recorded}));
}

TEST_F(Converge, TwoResourcesOfOneNameStopTheRunBeforeItCreatesAnother) {
  auto net = [](const char* uuid) {
    return Json{{"uuid", uuid},
                {"name", "quillon-private"},
                {"type", "private"},
                {"zone", kZone},
                {"labels", seededLabels()},
                {"ip_networks", Json{{"ip_network", Json::array({Json{{"address", "10.0.1.0/24"},
                                                                      {"family", "IPv4"},
                                                                      {"dhcp", "yes"}}})}}}};
  };
  const char* a = "03000000-0000-4000-8000-0000000000a1";
  const char* b = "03000000-0000-4000-8000-0000000000a2";
  InfraState seeded;
  seeded.DeploymentID = kSeededID;
  ASSERT_TRUE(saveStateTo(lane().statePath(), seeded));
  ASSERT_TRUE(lane().sim().loadScenario(Json{{"networks", Json::array({net(a), net(b)})}}));
  ToolResult r = provision();
  EXPECT_EQ(r.ExitCode, 1);
  // The names are checked before anything is created.
  EXPECT_EQ(errorOf(r.Err),
            std::string("Error: create network: 2 networks named quillon-private in fi-hel2: ") +
                a + ", " + b + " (delete all but one, then run again)\n");
  EXPECT_EQ(requests("POST", "/1.3/network"), 0);
  EXPECT_EQ(requests("POST", "/1.3/object-storage-2"), 0);
  EXPECT_EQ(lane().sim().counts()["networks"], 2);
}

TEST_F(Converge, AServerReplyWithoutAUUIDStopsAtOnce) {
  ASSERT_TRUE(lane().sim().addFault(Json{
      {"method", "POST"},
      {"path", "/1.3/server"},
      {"status", 202},
      {"body", Json{{"server", Json{{"title", "quillon-appview"}, {"state", "maintenance"}}}}}}));
  ToolResult r = provision();
  EXPECT_EQ(r.ExitCode, 1);
  const InfraState s = lane().state().value_or(InfraState{});
  EXPECT_EQ(errorOf(r.Err),
            "Error: create appview: create server: reply has no uuid\n\n" + recordedLine(s) + "\n");
  EXPECT_FALSE(s.Network.UUID.empty());
  // Sent once, and nothing polled (the simulator's server uuids start with
  // "00"; "/1.3/server/" alone is the listing by label).
  EXPECT_EQ(requests("POST", "/1.3/server"), 1);
  EXPECT_EQ(requests("GET", "/1.3/server/00"), 0);
}

}  // namespace
}  // namespace upcloud::test
