/*
 * Drives a harness script as a child process: server operations become one subcommand run each,
 * with the harness directory as the first argument after the subcommand. Starting either adopts a
 * directory named by the environment or creates and owns one, and that ownership decides what
 * destruction cleans up. Paths, logs and session records are read straight from files under that
 * directory, without the script. Overriding PATH is separate state, undone on destruction whether
 * or not the directory is owned.
 */
#include "harness/harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "core/fsutil.h"
#include "proc/process.h"
#include "support/tool.h"

namespace upcloud::test {

namespace {

Result<std::string> runHarness(std::vector<std::string> args) {
  proc::Launch launch;
  launch.Program = harnessScript();
  launch.Args = std::move(args);
  launch.Output = proc::Output::Separate;
  launch.Limit = std::chrono::seconds(60);
  UC_TRY_ASSIGN(proc::Outcome o, proc::run(launch));
  while (!o.Err.empty() && o.Err.back() == '\n') o.Err.pop_back();
  // Exit status 77 becomes NotFound with the script's stderr as the message, so callers can tell a
  // machine that can't run servers from a harness that broke.
  if (!o.TimedOut && o.ExitCode == 77) return fail(Error(o.Err, ErrorKind::NotFound));
  if (!o.success()) {
    return fail(fmt::format("harness {}: {}: {}", launch.Args.at(0),
                            o.TimedOut ? "timed out" : o.exitError().message(), o.Err));
  }
  return o.Out;
}

}  // namespace

std::string harnessScript() { return std::string(UPCLOUD_TEST_SOURCE_DIR) + "/harness/harness"; }

Result<std::unique_ptr<Harness>> Harness::start(const HarnessOptions& opts) {
  // Runs before the shared directory is considered, so a NotFound from here reaches the caller in
  // both modes with nothing created yet.
  UC_TRY(runHarness({"check"}));
  std::unique_ptr<Harness> h(new Harness());
  if (const char* shared = ::getenv("HARNESS_DIR"); shared != nullptr && *shared != '\0') {
    h->dir_ = shared;
    if (!std::filesystem::exists(h->dir_ + "/port")) {
      return fail("harness: HARNESS_DIR=" + h->dir_ + " has no running servers");
    }
    // owned_ is still false here, so the destructor leaves the shared servers and their files
    // alone.
    return h;
  }
  std::string base = std::string(UPCLOUD_BUILD_DIR) + "/harness";
  std::filesystem::create_directories(base);
  std::string tmpl = base + "/h.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return fail(systemError("mkdtemp " + tmpl, errno));
  h->dir_ = buf.data();
  // Set before the start command: if that fails, destroying h still issues a stop and handles the
  // directory.
  h->owned_ = true;
  std::vector<std::string> args{"start", h->dir_};
  if (opts.RealSleep) args.push_back("--real-sleep");
  UC_TRY(runHarness(args));
  return h;
}

Harness::~Harness() {
  if (savedPath_) ::setenv("PATH", savedPath_->c_str(), 1);
  if (!owned_) return;
  (void)runHarness({"stop", dir_});
  // Failed() covers the whole test program, so one failure in an unrelated test also keeps the
  // directory.
  if (::testing::UnitTest::GetInstance()->Failed()) {
    fmt::print(stderr, "harness: servers and logs kept in {}\n", dir_);
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Harness::pathWithWrappers() const {
  const char* path = ::getenv("PATH");
  // Starts from the saved PATH once the override is active, otherwise binDir() would appear twice.
  std::string p = savedPath_ ? *savedPath_ : (path != nullptr ? path : "/usr/bin:/bin");
  return binDir() + ":" + p;
}

void Harness::usePathInProcess() {
  // A second call must not save the already prefixed PATH as the one to restore.
  if (savedPath_) return;
  const char* path = ::getenv("PATH");
  savedPath_ = path != nullptr ? path : "/usr/bin:/bin";
  std::string p = binDir() + ":" + *savedPath_;
  ::setenv("PATH", p.c_str(), 1);
}

std::string Harness::serverRoot(const std::string& ip) const { return dir_ + "/servers/" + ip; }

std::string Harness::serverFile(const std::string& ip, const std::string& path) const {
  return serverRoot(ip) + path;
}

Status Harness::wipe(const std::string& ip) {
  UC_TRY(runHarness({"reset", dir_, ip}));
  return {};
}

Status Harness::setUserData(const std::string& ip, const std::string& script) {
  std::string tmp = dir_ + "/user-data/." + ip + ".new";
  writeTextFile(tmp, script);
  auto r = runHarness({"user-data", dir_, ip, tmp});
  std::filesystem::remove(tmp);
  if (!r) return fail(r.error());
  return {};
}

Status Harness::refuseLogins(const std::string& ip, int n) {
  UC_TRY(runHarness({"refuse", dir_, ip, std::to_string(n)}));
  return {};
}

Status Harness::silence(const std::vector<std::string>& ips) {
  std::vector<std::string> args = {"silence", dir_};
  args.insert(args.end(), ips.begin(), ips.end());
  UC_TRY(runHarness(args));
  return {};
}

Status Harness::forgetHostKeys() {
  UC_TRY(runHarness({"forget", dir_}));
  return {};
}

std::string Harness::clientLog() const { return readTextFile(dir_ + "/logs/client.log"); }

std::vector<std::string> Harness::sessionConnections(const std::string& ip) const {
  // Session logs are named "<start time in ns>-<pid>-<ip>.log": by name is by
  // start.
  std::vector<std::string> logs;
  std::error_code ec;
  const std::string suffix = "-" + ip + ".log";
  for (auto it = std::filesystem::directory_iterator(dir_ + "/logs/sessions", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) logs.push_back(it->path().string());
  }
  std::sort(logs.begin(), logs.end());
  std::vector<std::string> connections;
  for (const auto& log : logs) {
    std::string text = readTextFile(log);
    const std::string key = "\nconnection: ";
    size_t at = text.find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    connections.push_back(text.substr(at, text.find('\n', at) - at));
  }
  return connections;
}

int Harness::sessionCount() const {
  int n = 0;
  std::error_code ec;
  // If the directory can't be opened, ec ends the loop at once and the count is 0.
  for (auto it = std::filesystem::directory_iterator(dir_ + "/logs/sessions", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace upcloud::test
