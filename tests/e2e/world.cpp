/*
 * Joins the simulated API and the sandboxed servers into one environment, runs the tool inside it,
 * and lets a test change what the API answers or inspect what a run left behind. Creating a server
 * through the API calls back into the harness, which prepares the sandbox at that address. That
 * callback runs on the simulator's thread, so the extra hook a test may add is guarded by a mutex.
 * Runs take their environment from one shared set of options, which points the tool at the
 * simulator. The fixture at the end starts one environment per suite and resets it before each
 * test.
 */
#include "e2e/world.h"

#include <filesystem>

#include "cloud/http.h"
#include "core/fsutil.h"

namespace upcloud::test {

namespace {

// Addresses the simulator hands out in these tests (127.0.1.1, .2, ...);
// reset() wipes the servers behind the first of them.
constexpr int kWipedServers = 16;

}  // namespace

Result<std::unique_ptr<World>> World::create() {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<World> w(new World());
  UC_TRY_ASSIGN(w->harness_, Harness::start());
  UC_TRY(w->sim_.start());
  // A new server's first-boot script reaches the sandbox that stands for it,
  // which runs it at the first "cloud-init status --wait", as a real server
  // runs its user data at first boot.
  Harness* h = w->harness_.get();
  // The callback keeps raw pointers. They stay valid because the World lives on the heap and owns
  // the harness, so handing the unique_ptr to the caller moves neither object.
  World* self = w.get();
  w->sim_.onServerCreated([h, self](const std::string& publicIP, const std::string& userData) {
    (void)h->wipe(publicIP);
    (void)h->setUserData(publicIP, userData);
    // Held while the hook runs, so a hook must not call alsoOnServerCreated() itself: the mutex is
    // not recursive.
    std::lock_guard<std::mutex> lock(self->hookMu_);
    if (self->extraHook_) self->extraHook_(publicIP, userData);
  });
  w->keyPath_ = h->dir() + "/operator.pub";
  writeTextFile(w->keyPath_,
                "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorTestKey operator@test\n");
  return w;
}

// Members are destroyed in reverse order, which would leave sim_ until last. Stopping it here
// comes while the harness, mutex and hook its callback uses still exist.
World::~World() { sim_.stop(); }

std::map<std::string, std::string> World::serverFiles(const std::string& ip,
                                                      const std::vector<std::string>& dirs) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  const std::string root = harness_->serverRoot(ip);
  for (const std::string& top : dirs) {
    // The iterator throws on a missing directory, so one the server lacks adds nothing. The names
    // are joined without a separator and must start with "/".
    if (!fs::exists(root + top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root + top)) {
      // is_regular_file() follows links, hence the second test.
      if (e.is_regular_file() && !e.is_symlink()) {
        // Cutting off the root leaves the server's own path: with root "/tmp/s1",
        // "/tmp/s1/etc/hosts" becomes "/etc/hosts".
        out[e.path().string().substr(root.size())] = readTextFile(e.path().string());
      }
    }
  }
  return out;
}

void World::alsoOnServerCreated(ServerHook hook) {
  // Waits for a hook that is still running, so the old one is no longer in use once this returns.
  std::lock_guard<std::mutex> lock(hookMu_);
  extraHook_ = std::move(hook);
}

std::map<std::string, std::optional<std::string>> World::environment(
    const std::map<std::string, std::optional<std::string>>& env) {
  return options("", env).Env;
}

Status World::changeOutside(const std::string& method, const std::string& path,
                            const sim::Json& body) {
  http::Client client;
  http::Request req;
  req.Method = method;
  req.URL = sim_.baseURL() + "/1.3" + path;
  req.Headers = {"Authorization: Bearer test-token", "Content-Type: application/json"};
  req.Body = body.dump();
  UC_TRY_ASSIGN(http::Response res, client.perform(req));
  if (res.Status >= 300)
    return fail(fmt::format("{} {}: {} {}", method, path, res.Status, res.Body));
  return {};
}

void World::answerServerWith(const std::string& uuid,
                             const std::map<std::string, std::string>& changes) {
  // A snapshot: changes made to the server afterwards do not show in the prepared answer.
  const sim::Json resources = sim_.resources();
  for (const auto& held : resources["servers"]) {
    if (held.value("uuid", "") != uuid) continue;
    sim::Json server = held;
    server.erase("user_data");
    // Walks objects and arrays down to their strings and replaces whole values, not keys or parts
    // of a text. Each string is looked up once, so a map of a to b and b to a swaps the two.
    std::function<void(sim::Json&)> change = [&](sim::Json& j) {
      if (j.is_string()) {
        auto to = changes.find(j.get<std::string>());
        if (to != changes.end()) j = to->second;
      } else if (j.is_structured()) {
        for (auto& child : j) change(child);
      }
    };
    change(server);
    EXPECT_TRUE(sim_.addFault(sim::Json{{"method", "GET"},
                                        {"path", "/1.3/server/" + uuid},
                                        {"status", 200},
                                        {"times", 0},
                                        {"body", {{"server", server}}}}));
    return;
  }
  ADD_FAILURE() << "the simulator holds no server " << uuid;
}

void World::reset() {
  // Comes first so that a hook left by the previous test is gone before anything else is reset.
  alsoOnServerCreated(nullptr);
  sim_.reset();
  (void)deleteStateAt(e2eStatePath());
  for (int i = 1; i <= kWipedServers; ++i) (void)harness_->wipe("127.0.1." + std::to_string(i));
  (void)harness_->forgetHostKeys();
}

ToolResult World::run(const std::vector<std::string>& args, const std::string& stdinData,
                      const std::map<std::string, std::optional<std::string>>& env) {
  return runTool(args, options(stdinData, env));
}

ToolResult World::runThrough(const std::string& program, const std::vector<std::string>& preArgs,
                             const std::vector<std::string>& args) {
  // Replacing Program drops the tool's own path, so preArgs has to name the tool wherever the
  // other program needs it.
  ToolOptions o = options("", {});
  o.Program = program;
  std::vector<std::string> all = preArgs;
  all.insert(all.end(), args.begin(), args.end());
  return runTool(all, o);
}

ToolOptions World::options(const std::string& stdinData,
                           const std::map<std::string, std::optional<std::string>>& env) {
  ToolOptions o;
  o.StdinData = stdinData;
  // Username and password are removed so that credentials in the developer's shell do not reach
  // the tool.
  o.Env = {{"UPCLOUD_DEBUG_API_BASE_URL", sim_.baseURL()},
           {"UPCLOUD_TOKEN", std::string("test-token")},
           {"UPCLOUD_USERNAME", std::nullopt},
           {"UPCLOUD_PASSWORD", std::nullopt},
           {"PATH", harness_->pathWithWrappers()}};
  // Applied last, so a caller can override a default: UPCLOUD_TOKEN set to nullopt gives a run
  // without a token.
  for (const auto& [k, v] : env) o.Env[k] = v;
  return o;
}

InfraState World::state() const {
  auto s = loadStateFrom(e2eStatePath());
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  // After a failed load the test goes on with an empty state, so its later comparisons may fail as
  // well.
  return s ? *s : InfraState{};
}

bool World::hasState() const { return std::filesystem::exists(e2eStatePath()); }

void World::seedState(const InfraState& s) const {
  auto st = saveStateTo(e2eStatePath(), s);
  ASSERT_TRUE(st) << (st ? "" : st.error().message());
}

namespace {

// '*' matches any run of characters within one path segment; a pattern of
// just "*" matches every path.
bool pathMatches(const char* p, const char* s) {
  for (; *p != '\0'; ++p, ++s) {
    if (*p == '*') {
      for (const char* t = s;; ++t) {
        if (pathMatches(p + 1, t)) return true;
        if (*t == '\0' || *t == '/') return false;
      }
    }
    if (*s != *p) return false;
  }
  return *s == '\0';
}

}  // namespace

std::vector<sim::Json> World::requests(const std::string& method, const std::string& path) const {
  std::vector<sim::Json> out;
  const std::string prefix = "/1.3";
  for (const auto& r : sim_.requests()) {
    if (r.value("method", "") != method) continue;
    std::string p = r.value("path", "");
    if (p.rfind(prefix, 0) == 0) p = p.substr(prefix.size());
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // The lone "*" needs its own test: pathMatches() would stop at the leading "/" of every path.
    if (path == "*" || pathMatches(path.c_str(), p.c_str())) out.push_back(r);
  }
  return out;
}

size_t World::count(const std::string& kind) const {
  auto all = sim_.resources();
  return all.contains(kind) ? all[kind].size() : 0;
}

void WorldTest::SetUpTestSuite() {
  auto w = World::create();
  if (!w) {
    // Kept rather than reported here, so that SetUp() can skip or fail each test with the reason.
    startError_ = w.error();
    return;
  }
  // The static pointer now owns the World, until TearDownTestSuite() deletes it.
  world_ = w->release();
}

void WorldTest::TearDownTestSuite() {
  delete world_;
  world_ = nullptr;
}

void WorldTest::SetUp() {
  if (world_ == nullptr) {
    // Both macros return from SetUp(), so the reset below is not reached without a World.
    if (startError_ && startError_->is(ErrorKind::NotFound)) GTEST_SKIP() << startError_->message();
    FAIL() << (startError_ ? startError_->message() : "no test world");
  }
  world_->reset();
}

}  // namespace upcloud::test
