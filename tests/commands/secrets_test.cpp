// The programs the tool starts on its own behalf (go generate, go build,
// ssh, scp) never see its secrets. Stand-ins for the four programs, first on
// PATH, record the environment they were given.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "gobuild/build.h"
#include "proc/process.h"
#include "remote/ssh.h"
#include "support/direct_ssh.h"
#include "support/tool.h"

namespace upcloud {
namespace {

namespace fs = std::filesystem;

TEST(Secrets, ChildProcessesDoNotInheritThem) {
  test::TempDir dir;
  fs::create_directories(dir.file("bin"));
  for (const char* program : {"go", "ssh", "scp"}) {
    std::string path = dir.file(std::string("bin/") + program);
    test::writeTextFile(path,
                        "#!/bin/sh\nenv >> \"$ENV_RECORD_DIR/" + std::string(program) + "\"\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  const std::string oldPath = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", (dir.file("bin") + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("ENV_RECORD_DIR", dir.path().c_str(), 1);
  for (const char* name : proc::kSecretVariables) ::setenv(name, "do-not-pass-on", 1);

  ui::RecordingReporter out;
  SSHResult ssh = test::directSSH().runSSH("127.0.1.1", "true", Stream::Off);
  Status scp = test::directSSH().scpFile(out, dir.file("bin/go"), "127.0.1.1", "/tmp/x");
  Status generate = runGenerate(out, dir.path());
  Status build = buildLocal(out, dir.path(), dir.file("out"), "./cmd/x");

  for (const char* name : proc::kSecretVariables) ::unsetenv(name);
  ::setenv("PATH", oldPath.c_str(), 1);
  ::unsetenv("ENV_RECORD_DIR");
  EXPECT_TRUE(ssh.ok() && scp && generate && build);

  for (const char* program : {"go", "ssh", "scp"}) {
    std::string seen = test::readTextFile(dir.file(program));
    EXPECT_NE(seen.find("ENV_RECORD_DIR="), std::string::npos) << program << " did not run";
    EXPECT_EQ(seen.find("do-not-pass-on"), std::string::npos) << program << ":\n" << seen;
  }
  // go build still gets its own settings.
  EXPECT_NE(test::readTextFile(dir.file("go")).find("GOOS=linux\n"), std::string::npos);
}

}  // namespace
}  // namespace upcloud
