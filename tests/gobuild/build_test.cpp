// The local build with the real go toolchain on the fixture service tree,
// and the built binaries deployed onto a sandboxed server: health there
// depends on what was really uploaded and restarted.
#include "gobuild/build.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/fsutil.h"
#include "core/state.h"
#include "proc/process.h"
#include "remote/remote_fixture.h"
#include "remote/ssh.h"
#include "render/catalogue.h"
#include "support/direct_ssh.h"
#include "support/tool.h"

namespace upcloud::test {
namespace {

namespace fs = std::filesystem;

bool haveGo() {
  // The toolchain needs a cache directory; without HOME it has none.
  if (::getenv("GOCACHE") == nullptr && ::getenv("XDG_CACHE_HOME") == nullptr &&
      ::getenv("HOME") == nullptr) {
    ::setenv("GOCACHE", (std::string(UPCLOUD_BUILD_DIR) + "/go-cache").c_str(), 0);
  }
  proc::Launch s;
  s.Program = "go";
  s.Args = {"version"};
  auto o = proc::run(s);
  return o && o->success();
}

// ELF identification and machine of a file: true for a 64-bit little-endian
// x86-64 executable for Linux (or the System V ABI Go uses for Linux).
::testing::AssertionResult isLinuxAmd64Elf(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  unsigned char h[20] = {};
  if (!f.read(reinterpret_cast<char*>(h), sizeof h)) {
    return ::testing::AssertionFailure() << path << ": unreadable";
  }
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') {
    return ::testing::AssertionFailure() << path << ": not an ELF file";
  }
  if (h[4] != 2 || h[5] != 1) return ::testing::AssertionFailure() << path << ": not ELF64 LE";
  if (h[7] != 0 && h[7] != 3) return ::testing::AssertionFailure() << path << ": OS ABI " << +h[7];
  int type = h[16] | (h[17] << 8);
  int machine = h[18] | (h[19] << 8);
  if (type != 2 && type != 3) return ::testing::AssertionFailure() << path << ": type " << type;
  if (machine != 62) return ::testing::AssertionFailure() << path << ": machine " << machine;
  return ::testing::AssertionSuccess();
}

std::string runBinary(const std::string& path, std::vector<std::string> args) {
  proc::Launch s;
  s.Program = path;
  s.Args = std::move(args);
  s.Limit = std::chrono::seconds(30);
  auto o = proc::run(s);
  return o ? o->Output : o.error().message();
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// This binary's project root holds a fresh copy of the fixture tree.
std::string freshProjectRoot() {
  std::string root = projectRoot();
  for (const char* stale : {"bin", "cmd", "internal", "scanner", "go.mod"})
    fs::remove_all(root + "/" + stale);
  fs::create_directories(root);
  fs::copy(std::string(UPCLOUD_TEST_SOURCE_DIR) + "/fixtures/registry", root,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove(root + "/internal/buildinfo/zz_generated.go");
  return root;
}

TEST(ProjectRoot, IsTwoLevelsAboveTheSourceDirectoryWhereverTheToolRuns) {
  const std::string want = cleanPath(sourceDir() + "/../..");
  EXPECT_EQ(projectRoot(), want);
  EXPECT_EQ(projectRoot().find(".."), std::string::npos);
  EXPECT_EQ(projectRoot().front(), '/');
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(projectRoot(), want);
  ASSERT_EQ(::chdir(cwd), 0);
  // The end-to-end binary's root carries the fixture tree, beside its state.
  EXPECT_TRUE(fs::exists(cleanPath(e2eSourceDir() + "/../../cmd/appview/main.go")));
  EXPECT_TRUE(fs::exists(cleanPath(e2eSourceDir() + "/../../scanner/go.mod")));
}

TEST(BuildEnvironment, AppendsTheTargetLastAndDropsInheritedSettings) {
  EXPECT_EQ(buildEnvironment(
                {"GOOS=darwin", "PATH=/usr/bin", "CGO_ENABLED=0", "GOARCH=arm64", "GOFLAGS=-v"}),
            (std::vector<std::string>{"PATH=/usr/bin", "GOFLAGS=-v", "GOOS=linux", "GOARCH=amd64",
                                      "CGO_ENABLED=1"}));
}

class BuildTest : public RemoteTest {};

TEST_F(BuildTest, BuildsAllFourForLinuxAmd64WhateverTheEnvironmentSays) {
  if (!haveGo()) GTEST_SKIP() << "no go toolchain (package golang-go)";
  const std::string root = freshProjectRoot();
  ScopedEnv goos("GOOS", "darwin");
  ScopedEnv cgo("CGO_ENABLED", "0");

  ui::RecordingReporter rec1;
  Status st = runGenerate(rec1, root);
  for (const ServiceRow* b :
       {&kAppviewService, &kHoldService, &kLabelerService, &kScannerService}) {
    if (!st) break;
    st = buildLocal(rec1, joinPath(root, b->BuildDir), root + "/bin/" + b->BuildOutput,
                    b->BuildPackage);
  }
  std::string shown = rec1.out();
  ASSERT_TRUE(st) << st.error().message() << "\n" << shown;
  EXPECT_EQ(shown,
            "Running go generate ./...\n  building tarn-appview...\n  building tarn-hold...\n"
            "  building tarn-labeler...\n  building tarn-scanner...\n");

  // The go:generate line ran, and every binary knows it.
  EXPECT_TRUE(fs::exists(root + "/internal/buildinfo/zz_generated.go"));
  for (const char* name : {"appview", "hold", "labeler", "scanner"}) {
    std::string bin = root + "/bin/tarn-" + std::string(name);
    EXPECT_TRUE(isLinuxAmd64Elf(bin));
    EXPECT_EQ(runBinary(bin, {"version"}),
              std::string(name) + " generated=yes cgo=on goos=linux goarch=amd64\n");
  }
}

TEST_F(BuildTest, ToolchainFailuresAreReturned) {
  if (!haveGo()) GTEST_SKIP() << "no go toolchain (package golang-go)";
  const std::string root = freshProjectRoot();
  ui::RecordingReporter rec2;
  Status missingDir = buildLocal(rec2, root + "/nowhere", root + "/bin/x", "./cmd/x");
  Status missingPkg = buildLocal(rec2, root, root + "/bin/tarn-nothing", "./cmd/nothing");
  Status badGenerate = runGenerate(rec2, root + "/nowhere");
  std::string shown = rec2.out();

  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error().message(),
            "start go: working directory " + root + "/nowhere: No such file or directory");
  ASSERT_FALSE(missingPkg);
  EXPECT_EQ(missingPkg.error().message(), "exit status 1");
  EXPECT_TRUE(missingPkg.error().is(ErrorKind::ExitStatus));
  // The toolchain's own message is shown after the line of its step.
  size_t step = shown.find("  building tarn-nothing...\n");
  ASSERT_NE(step, std::string::npos) << shown;
  EXPECT_NE(shown.find("nothing", step + 26), std::string::npos) << shown;
  ASSERT_FALSE(badGenerate);
  EXPECT_EQ(badGenerate.error().message(),
            "start go: working directory " + root + "/nowhere: No such file or directory");
}

TEST_F(BuildTest, ATreeWithoutAGoModuleNamesTheBoundSourceDirectory) {
  if (!haveGo()) GTEST_SKIP() << "no go toolchain (package golang-go)";
  // A directory with no go.mod in it or above it: what a binary compiled
  // outside the registry's tree would build in.
  TempDir bare("bare");
  ui::RecordingReporter rec;
  Status st = buildLocal(rec, bare.path(), bare.file("bin/tarn-hold"), "./cmd/hold");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::ExitStatus));
  EXPECT_EQ(st.error().message(),
            "exit status 1: no Go module at " + bare.path() +
                " (no go.mod there or above): this upcloud binary is bound to " + sourceDir() +
                " and builds the tree two levels above it; check this repository out as "
                "deploy/upcloud inside the registry's source tree and build the tool there");
  // go words it by what lies above (no go.mod at all, or a git checkout
  // without one): its own line is shown either way.
  EXPECT_NE(rec.out().find("go: "), std::string::npos) << "go's own words are shown too";
}

// The restart-and-health script an update runs, for the hold service.
const char* kRestart =
    "set -euo pipefail\nsystemctl daemon-reload\nsystemctl restart tarn-hold\nsleep 2\n"
    "curl -sf http://localhost:8080/xrpc/_health > /dev/null && echo \"HEALTH_OK\" || echo "
    "\"HEALTH_FAIL\"\n";

TEST_F(BuildTest, UploadedBinariesServeHealthOnTheServer) {
  if (!haveGo()) GTEST_SKIP() << "no go toolchain (package golang-go)";
  const std::string root = freshProjectRoot();
  ui::RecordingReporter rec3;
  Status st = buildLocal(rec3, root, root + "/bin/tarn-hold", "./cmd/hold");
  ASSERT_TRUE(st) << st.error().message();

  const std::string ip = "127.0.1.21";
  ASSERT_TRUE(harness().wipe(ip));
  auto setup = directSSH().runSSH(
      ip,
      "mkdir -p /opt/tarn/bin /etc/tarn\n"
      "cat > /etc/systemd/system/tarn-hold.service << 'SVCEOF'\n[Service]\n"
      "ExecStart=/opt/tarn/bin/tarn-hold serve --config /etc/tarn/hold.yaml\n"
      "SVCEOF\n"
      "cat > /etc/tarn/hold.yaml << 'CFGEOF'\nserver:\n    addr: :8080\nCFGEOF\n",
      Stream::Off);
  ASSERT_TRUE(setup.ok()) << setup.Output;

  auto restart = [&] {
    auto r = directSSH().runSSH(ip, kRestart, Stream::Off);
    return (r.ok() ? "" : r.Status.error().message() + ": ") + stripSSHNotices(r.Output);
  };
  // Nothing uploaded yet: the restart fails.
  EXPECT_NE(restart().find("Job for tarn-hold.service failed"), std::string::npos);

  ui::RecordingReporter rec4;
  ASSERT_TRUE(directSSH().scpFile(rec4, root + "/bin/tarn-hold", ip, "/opt/tarn/bin/tarn-hold"));
  EXPECT_EQ(restart(), "HEALTH_OK\n");

  // A configuration the service rejects, and one on another port.
  writeTextFile(harness().serverFile(ip, "/etc/tarn/hold.yaml"),
                "server:\n    addr: :8080\nharness_health: fail\n");
  EXPECT_EQ(restart(), "HEALTH_FAIL\n");
  writeTextFile(harness().serverFile(ip, "/etc/tarn/hold.yaml"), "server:\n    addr: :8081\n");
  EXPECT_EQ(restart(), "HEALTH_FAIL\n");
}

}  // namespace
}  // namespace upcloud::test
