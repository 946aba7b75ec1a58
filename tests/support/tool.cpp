/*
 * Gives tests scratch directories, a way to run the tool as a child process with its output
 * captured, and small file helpers. runTool starts from the test's own environment, lays the
 * caller's changes over it and folds the ways a run can end into one ToolResult. The binary and
 * source directory are looked up on each call, and the state path is built from the source
 * directory, so it follows the same lane.
 */
#include "support/tool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "proc/process.h"

namespace upcloud::test {

TempDir::TempDir(const std::string& prefix) {
  std::string base = std::string(UPCLOUD_BUILD_DIR) + "/test-tmp";
  std::filesystem::create_directories(base);
  std::string tmpl = base + "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy; the name is
  // read back from that copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // This is null outside a running test, and the directory is then removed. A failure recorded
  // after this destructor has run can't keep the files.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  bool failed = info != nullptr && info->result() != nullptr && info->result()->Failed();
  if (!failed) {
    // With an error code, a removal that fails doesn't throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

ToolResult runTool(const std::vector<std::string>& args, const ToolOptions& opts) {
  proc::Launch launch;
  launch.Program = opts.Program.value_or(e2eBinary());
  launch.Args = args;
  launch.Dir = opts.Cwd;
  launch.Output = proc::Output::Separate;
  launch.Input = proc::Input::Data;
  launch.StdinData = opts.StdinData;
  launch.Limit = std::chrono::minutes(5);
  // The tool gets the test's own environment, credentials included, as a
  // user's shell would give it.
  {
    std::map<std::string, std::string> env;
    for (const auto& e : proc::currentEnvironment()) {
      auto eq = e.find('=');
      // Split at the first '=' only, so "A=b=c" gives the name A and the value "b=c".
      if (eq != std::string::npos) env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    for (const auto& [k, v] : opts.Env) {
      if (v) {
        env[k] = *v;
      } else {
        env.erase(k);
      }
    }
    std::vector<std::string> flat;
    for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
    launch.Env = flat;
  }
  auto outcome = proc::run(launch);
  ToolResult r;
  if (!outcome) {
    // ExitCode keeps its default of -1 here, the same number as for a timeout; the message in Err
    // tells them apart.
    r.Err = outcome.error().message();
    return r;
  }
  // A child ended by a signal is reported as a shell would: signal 9 gives 137.
  r.ExitCode = outcome->TimedOut
                   ? -1
                   : (outcome->TermSignal ? 128 + outcome->TermSignal : outcome->ExitCode);
  r.Out = outcome->Out;
  r.Err = outcome->Err;
  return r;
}

namespace {

// A lane of end-to-end tests (CTest sets these for the tests of the second
// lane) has a copy of the tool bound to a source directory of its own.
std::string fromEnvironment(const char* name, const char* fallback) {
  // A variable that is set but empty counts as unset.
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string e2eBinary() { return fromEnvironment("UPCLOUD_E2E_LANE_BINARY", UPCLOUD_E2E_BINARY); }
std::string e2eSourceDir() {
  return fromEnvironment("UPCLOUD_E2E_LANE_SOURCE_DIR", UPCLOUD_E2E_SOURCE_DIR);
}
std::string e2eStatePath() { return e2eSourceDir() + "/state.json"; }

void writeTextFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string readTextFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace upcloud::test
