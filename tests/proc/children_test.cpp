// Every kind of child the tool starts (go, ssh, scp, the master's ssh -O
// exit, ssh -G and ssh-keygen -R) run through stand-ins on PATH that write
// down their arguments and environment: none of them sees a secret of the
// tool's, though the callers pass no environment of their own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gobuild/build.h"
#include "proc/process.h"
#include "remote/knownhosts.h"
#include "remote/ssh.h"
#include "support/tool.h"
#include "ui/reporter.h"

namespace upcloud {
namespace {

namespace fs = std::filesystem;

// The tool's environment for the test's span: a variable set, or put back.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void writeStandIn(const std::string& path, const std::string& extra) {
  std::ofstream f(path);
  f << "#!/bin/sh\n"
       "{ echo \"args: $*\"; env; } > \"$STANDIN_REPORTS/$(basename \"$0\").$$\"\n"
    << extra;
  f.close();
  ::chmod(path.c_str(), 0755);
}

struct Report {
  std::string Program;
  std::string Text;
};

std::vector<Report> readReports(const std::string& dir) {
  std::vector<Report> reports;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream f(e.path());
    std::stringstream text;
    text << f.rdbuf();
    const std::string name = e.path().filename().string();
    reports.push_back({name.substr(0, name.find('.')), text.str()});
  }
  return reports;
}

TEST(ChildEnvironment, NoKindOfChildSeesTheToolsSecrets) {
  test::TempDir dir;
  const std::string bin = dir.file("bin"), reports = dir.file("reports");
  fs::create_directories(bin);
  fs::create_directories(reports);
  const std::string knownHosts = dir.file("known_hosts");
  std::ofstream(knownHosts) << "192.0.2.7 ssh-ed25519 AAAA\n";
  // ssh -G answers with the known-hosts file, so that ssh-keygen -R runs.
  writeStandIn(bin + "/ssh", "case \"$1\" in -G) echo \"userknownhostsfile " + knownHosts +
                                 "\"; echo 'port 22';; esac\nexit 0\n");
  writeStandIn(bin + "/scp", "exit 0\n");
  writeStandIn(bin + "/ssh-keygen", "exit 0\n");
  writeStandIn(bin + "/go", "exit 0\n");

  std::vector<std::unique_ptr<EnvVar>> env;
  for (const char* name : proc::kSecretVariables) {
    env.push_back(std::make_unique<EnvVar>(name, "secret-value"));
  }
  env.push_back(std::make_unique<EnvVar>("STANDIN_REPORTS", reports));
  env.push_back(std::make_unique<EnvVar>("PATH", bin + ":" + ::getenv("PATH")));

  ui::RecordingReporter out;
  const std::string ip = "192.0.2.7";
  {
    OpenSSHRemote shared(Sharing::PerServer);
    EXPECT_TRUE(shared.runSSH(ip, "true", Stream::Off).ok());
    const std::string file = dir.file("payload");
    std::ofstream(file) << "x";
    EXPECT_TRUE(shared.scpFile(out, file, ip, "/opt/payload", Stream::Off));
    EXPECT_TRUE(forgetHostKey(ip));
    EXPECT_TRUE(runGenerate(out, dir.path()));
    EXPECT_TRUE(buildLocal(out, dir.path(), dir.file("out"), "./cmd/x"));
  }  // the shared connection's master is closed here: ssh -O exit

  std::set<std::string> seen;
  for (const auto& r : readReports(reports)) {
    SCOPED_TRACE(r.Program + ": " + r.Text.substr(0, r.Text.find('\n')));
    std::string kind = r.Program;
    if (r.Text.rfind("args: -G ", 0) == 0) kind = "ssh -G";
    if (r.Text.find(" -O exit ") != std::string::npos) kind = "ssh -O exit";
    if (r.Text.rfind("args: -R ", 0) == 0) kind = "ssh-keygen -R";
    seen.insert(kind);
    EXPECT_EQ(r.Text.find("secret-value"), std::string::npos);
    for (const char* name : proc::kSecretVariables) {
      EXPECT_EQ(r.Text.find(std::string("\n") + name + "="), std::string::npos) << name;
    }
    EXPECT_NE(r.Text.find("\nSTANDIN_REPORTS=" + reports + "\n"), std::string::npos);
  }
  EXPECT_EQ(seen,
            (std::set<std::string>{"go", "ssh", "scp", "ssh -O exit", "ssh -G", "ssh-keygen -R"}));
}

// A caller that hands the child an environment of its own gets exactly it.
TEST(ChildEnvironment, AnEnvironmentGivenIsPassedWhole) {
  EnvVar secret("UPCLOUD_TOKEN", "secret-value");
  proc::Launch l;
  l.Program = "/usr/bin/env";
  auto byDefault = proc::run(l);
  ASSERT_TRUE(byDefault && byDefault->success());
  EXPECT_EQ(byDefault->Output.find("UPCLOUD_TOKEN="), std::string::npos);

  l.Env = std::vector<std::string>{"UPCLOUD_TOKEN=asked-for", "A=b"};
  auto given = proc::run(l);
  ASSERT_TRUE(given && given->success());
  EXPECT_EQ(given->Output, "UPCLOUD_TOKEN=asked-for\nA=b\n");
}

}  // namespace
}  // namespace upcloud
