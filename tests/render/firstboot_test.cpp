// The first-boot script, run for real: bash inside a bubblewrap sandbox whose
// root is a temporary directory (the host's /usr read-only), with stub
// commands for what must not touch the host (package manager, systemd, swap,
// the user database). The script runs unchanged, as the server would run it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/naming.h"
#include "core/strings.h"
#include "proc/process.h"
#include "render/render.h"
#include "render/templates.h"
#include "support/tool.h"

namespace upcloud {
namespace {

namespace fs = std::filesystem;

// Each stub records its name and arguments in /var/log/stub-calls.
const char* kStubs[][2] = {
    {"apt-get", ""},
    {"systemctl", ""},
    {"timedatectl", ""},
    {"getent", ""},  // the network probe succeeds at once
    {"mkswap", ""},
    {"swapon", ""},
    {"dd", "touch /swapfile\n"},
    // The sandbox maps only uid 0, so the service user is an alias of root;
    // chown itself is the real one.
    {"useradd",
     "for a; do u=$a; done\n"
     "echo \"$u:x:0:0::/nonexistent:/usr/sbin/nologin\" >> /etc/passwd\n"
     "echo \"$u:x:0:\" >> /etc/group\n"},
    {"chown", "exec /usr/bin/chown \"$@\"\n"},
    // Records the mode each file had before it was changed.
    {"chmod",
     "for a; do f=$a; done\n"
     "[ -f \"$f\" ] && stat -c '%a %n' \"$f\" >> /var/log/modes-before-chmod\n"
     "exec /usr/bin/chmod \"$@\"\n"},
};

class Sandbox {
 public:
  Sandbox() {
    root_ = dir_.file("root");
    for (const char* d : {"etc/systemd/system", "var/log", "var/lib", "opt", "tmp", "root"}) {
      fs::create_directories(root_ + "/" + d);
    }
    // A merged /usr (bin -> usr/bin and so on) as on Debian; a host whose
    // top directories are real ones gets them bound instead (see run()).
    for (const char* top : {"bin", "sbin", "lib", "lib64"}) {
      std::string host = "/" + std::string(top);
      std::error_code ec;
      if (fs::is_symlink(host, ec)) fs::create_symlink(fs::read_symlink(host), root_ + host);
    }
    test::writeTextFile(root_ + "/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    test::writeTextFile(root_ + "/etc/group", "root:x:0:\n");
    test::writeTextFile(root_ + "/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
    test::writeTextFile(root_ + "/etc/fstab", "");
    test::writeTextFile(root_ + "/etc/systemd/timesyncd.conf",
                        "[Time]\n#NTP=\n#FallbackNTP=ntp.example.org\n");
    std::string stubs = dir_.file("stubs");
    fs::create_directories(stubs);
    for (const auto& s : kStubs) {
      std::string path = stubs + "/" + s[0];
      test::writeTextFile(path, std::string("#!/bin/bash\necho \"") + s[0] +
                                    " $*\" >> /var/log/stub-calls\n" + s[1]);
      fs::permissions(path, fs::perms::owner_all);
    }
  }

  // The script's log goes through a tee of its own, which outlives the
  // script by a moment; the sandbox's processes all end with its first one,
  // so that one waits for the pipe the tee writes to as well.
  static constexpr const char* kRunUntilLogged =
      "/bin/bash /tmp/user-data 2>&1 | cat; exit \"${PIPESTATUS[0]}\"";

  // Runs script as /tmp/user-data with bash; returns the combined output.
  Result<proc::Outcome> run(const std::string& script) {
    test::writeTextFile(root_ + "/tmp/user-data", script);
    proc::Launch launch;
    launch.Program = "bwrap";
    launch.Args = {"--unshare-user", "--uid", "0", "--gid",     "0",    "--unshare-pid",
                   "--bind",         root_,   "/", "--ro-bind", "/usr", "/usr"};
    for (const char* top : {"bin", "sbin", "lib", "lib64"}) {
      std::string host = "/" + std::string(top);
      std::error_code ec;
      if (fs::is_symlink(host, ec) || !fs::exists(host, ec)) continue;
      launch.Args.insert(launch.Args.end(), {"--ro-bind", host, host});
    }
    launch.Args.insert(launch.Args.end(),
                       {"--ro-bind", dir_.file("stubs"), "/stubs", "--dev", "/dev", "--proc",
                        "/proc", "--clearenv", "--setenv", "PATH", "/stubs:/usr/bin:/usr/sbin",
                        "--setenv", "HOME", "/root", "/bin/bash", "-c", kRunUntilLogged});
    launch.Output = proc::Output::Combined;
    launch.Limit = std::chrono::seconds(60);
    return proc::run(launch);
  }

  std::string path(const std::string& p) const { return root_ + p; }
  std::string read(const std::string& p) const { return test::readTextFile(root_ + p); }
  bool exists(const std::string& p) const { return fs::exists(root_ + p); }
  mode_t mode(const std::string& p) const {
    struct stat st {};
    if (::stat((root_ + p).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  int count(const std::string& p, const std::string& what) const {
    std::string text = read(p);
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

 private:
  test::TempDir dir_{"firstboot"};
  std::string root_;
};

// Whether bubblewrap can make a sandbox here at all.
bool sandboxWorks() {
  Sandbox probe;
  auto r = probe.run("echo sandbox-ok\n");
  return r && r->success() && r->Output.find("sandbox-ok") != std::string::npos;
}

// Text that the shell would change if it ever expanded anything.
const std::string kTricky = "it's $HOME `id` $(touch /tmp/pwned) \\ \\n \\\\ ${x:-y} \"q\" !!";

ConfigValues trickyValues() {
  ConfigValues v;
  v.S3Endpoint = "https://abc.upcloudobjects.com";
  v.S3Region = "europe-1";
  v.S3Bucket = "quillon";
  v.S3AccessKey = "AKIA$PATH";
  v.S3SecretKey = kTricky;
  v.HoldDomain = "fi-hel2.cove.registry.example.com";
  v.HoldDid = "did:web:fi-hel2.cove.registry.example.com";
  v.BasePath = "/var/lib/quillon";
  v.ScannerSecret = "'$(touch /tmp/pwned2)'\\";
  return v;
}

TEST(FirstBoot, HoldScriptWithScannerWritesEveryFileExactly) {
  if (!sandboxWorks()) GTEST_SKIP() << "bubblewrap cannot create a sandbox here";
  InfraConfig cfg;
  cfg.ClientName = "quillon";
  Naming n = cfg.Naming();
  ConfigValues v = trickyValues();
  auto script = generateServerCloudInit(Host::Hold, cfg, v, {&kScannerService});
  ASSERT_TRUE(script) << script.error().message();
  auto holdConfig = renderConfig(holdConfigTmpl, v);
  auto scannerConfig = renderConfig(scannerConfigTmpl, v);
  auto holdUnit = renderUnit(kHoldService, n);
  auto scannerUnit = renderUnit(kScannerService, n);
  ASSERT_TRUE(holdConfig && scannerConfig && holdUnit && scannerUnit);

  Sandbox box;
  auto first = box.run(*script);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->success()) << first->Output;

  // The here-documents end each file with one more line break.
  EXPECT_EQ(box.read("/etc/quillon/hold.yaml"), *holdConfig + "\n");
  EXPECT_EQ(box.read("/etc/quillon/scanner.yaml"), *scannerConfig + "\n");
  EXPECT_EQ(box.read("/etc/systemd/system/quillon-hold.service"), *holdUnit + "\n");
  EXPECT_EQ(box.read("/etc/systemd/system/quillon-scanner.service"), *scannerUnit + "\n");
  EXPECT_NE(box.read("/etc/quillon/hold.yaml").find(kTricky), std::string::npos);
  EXPECT_FALSE(box.exists("/tmp/pwned"));
  EXPECT_FALSE(box.exists("/tmp/pwned2"));
  // Configurations hold secrets: root's, readable by the service group only.
  EXPECT_EQ(box.mode("/etc/quillon/hold.yaml"), 0640u);
  EXPECT_EQ(box.mode("/etc/quillon/scanner.yaml"), 0640u);
  EXPECT_EQ(box.count("/var/log/stub-calls", "chown root:quillon /etc/quillon/hold.yaml\n"), 1);
  EXPECT_EQ(box.count("/var/log/stub-calls", "chown root:quillon /etc/quillon/scanner.yaml\n"), 1);

  EXPECT_TRUE(fs::is_directory(box.path("/opt/quillon/bin")));
  EXPECT_TRUE(fs::is_directory(box.path("/var/lib/quillon/scanner/vulndb")));
  EXPECT_TRUE(fs::is_directory(box.path("/var/lib/quillon/scanner/tmp")));
  EXPECT_EQ(box.count("/var/log/stub-calls", "chown quillon:quillon /var/lib/quillon\n"), 1);
  EXPECT_EQ(box.count("/var/log/stub-calls", "chown -R quillon:quillon /var/lib/quillon/scanner\n"),
            1);
  EXPECT_EQ(box.count("/var/log/stub-calls",
                      "apt-get install -y git gcc make curl libsqlite3-dev nodejs npm htop "
                      "systemd-timesyncd\n"),
            1);
  EXPECT_EQ(box.read("/etc/systemd/timesyncd.conf"),
            "[Time]\nNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org 2.debian.pool.ntp.org "
            "3.debian.pool.ntp.org\n#FallbackNTP=ntp.example.org\n");
  EXPECT_EQ(box.read("/etc/fstab"), "/swapfile none swap sw 0 0\n");
  EXPECT_EQ(box.count("/var/log/stub-calls", "systemctl enable quillon-hold\n"), 1);
  EXPECT_EQ(box.count("/var/log/stub-calls", "systemctl enable quillon-scanner\n"), 1);
  EXPECT_EQ(box.count("/var/log/stub-calls", "systemctl daemon-reload\n"), 2);
  EXPECT_EQ(box.count("/var/log/stub-calls", "systemctl start"), 0);

  // The log gets what the script printed, in order.
  std::string log = box.read("/var/log/quillon-setup.log");
  EXPECT_TRUE(log.starts_with("=== Quillon Setup: quillon-hold ===\nStarted at ")) << log;
  EXPECT_NE(log.find("Network ready after 1s\n"), std::string::npos);
  size_t done = log.find("=== Setup complete at ");
  size_t scanner = log.find("=== Scanner setup complete ===\n");
  EXPECT_NE(done, std::string::npos);
  EXPECT_NE(scanner, std::string::npos);
  EXPECT_LT(done, scanner);

  // A second run keeps the hold's configuration as the server has it,
  // replaces the scanner's and the units, and enables again.
  test::writeTextFile(box.path("/etc/quillon/hold.yaml"), "edited: on the server\n");
  test::writeTextFile(box.path("/etc/quillon/scanner.yaml"), "edited: too\n");
  test::writeTextFile(box.path("/etc/systemd/system/quillon-hold.service"), "stale\n");
  auto second = box.run(*script);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(second->success()) << second->Output;
  EXPECT_NE(second->Output.find("Config /etc/quillon/hold.yaml already exists, skipping overwrite "
                                "(missing keys merged separately)\n"),
            std::string::npos)
      << second->Output;
  EXPECT_EQ(box.read("/etc/quillon/hold.yaml"), "edited: on the server\n");
  EXPECT_EQ(box.read("/etc/quillon/scanner.yaml"), *scannerConfig + "\n");
  EXPECT_EQ(box.read("/etc/systemd/system/quillon-hold.service"), *holdUnit + "\n");
  EXPECT_EQ(box.count("/var/log/stub-calls", "systemctl daemon-reload\n"), 4);
  EXPECT_EQ(box.count("/var/log/stub-calls", "systemctl enable quillon-hold\n"), 2);
  // The swap file exists now: not made again.
  EXPECT_EQ(box.count("/var/log/stub-calls", "dd if=/dev/zero of=/swapfile bs=1M count=2048\n"), 1);
  EXPECT_EQ(box.read("/etc/fstab"), "/swapfile none swap sw 0 0\n");
}

// The configurations hold the storage keys and the scanner's secret: each
// is created readable by root alone and only then given to the service
// group, whatever umask the script starts with.
TEST(FirstBoot, ConfigurationsAreNeverReadableByOthers) {
  if (!sandboxWorks()) GTEST_SKIP() << "bubblewrap cannot create a sandbox here";
  InfraConfig cfg;
  cfg.ClientName = "quillon";
  auto hold = generateServerCloudInit(Host::Hold, cfg, trickyValues(), {&kScannerService});
  auto appview = generateServerCloudInit(Host::Appview, cfg, trickyValues(), {&kLabelerService});
  ASSERT_TRUE(hold && appview);
  const mode_t old = ::umask(022);
  for (const std::string* script : {&*hold, &*appview}) {
    Sandbox box;
    auto r = box.run(*script);
    ASSERT_TRUE(r && r->success()) << (r ? r->Output : r.error().message());
    const std::string modes = box.read("/var/log/modes-before-chmod");
    int configs = 0;
    for (const auto& line : splitLines(modes)) {
      if (line.find("/etc/quillon/") == std::string::npos) continue;
      ++configs;
      EXPECT_TRUE(line.starts_with("600 ")) << line;
    }
    EXPECT_EQ(configs, 2) << modes;
  }
  ::umask(old);
}

TEST(FirstBoot, CompanionSetupOnARunningServerKeepsAnExistingConfiguration) {
  if (!sandboxWorks()) GTEST_SKIP() << "bubblewrap cannot create a sandbox here";
  InfraConfig cfg;
  cfg.ClientName = "quillon";
  Naming n = cfg.Naming();
  ConfigValues v = trickyValues();
  auto main = generateServerCloudInit(Host::Hold, cfg, v, {});
  auto setup = generateCompanionSetup(kScannerService, n, v);
  auto scannerConfig = renderConfig(scannerConfigTmpl, v);
  auto scannerUnit = renderUnit(kScannerService, n);
  ASSERT_TRUE(main && setup && scannerConfig && scannerUnit);

  // A hold server made without the scanner, then the scanner set up on it;
  // an earlier set-up cut short left half-written files beside their places.
  Sandbox box;
  auto first = box.run(*main);
  ASSERT_TRUE(first && first->success()) << (first ? first->Output : first.error().message());
  ASSERT_FALSE(box.exists("/etc/quillon/scanner.yaml"));
  test::writeTextFile(box.path("/etc/quillon/scanner.yaml.new"), "storage:\n  endp");
  test::writeTextFile(box.path("/etc/systemd/system/quillon-scanner.service.new"), "[Uni");
  auto set = box.run(*setup);
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_TRUE(set->success()) << set->Output;
  EXPECT_NE(set->Output.find("=== Scanner setup complete ===\n"), std::string::npos);
  EXPECT_EQ(set->Output.find("Config kept:"), std::string::npos);
  EXPECT_EQ(box.read("/etc/quillon/scanner.yaml"), *scannerConfig + "\n");
  EXPECT_EQ(box.read("/etc/systemd/system/quillon-scanner.service"), *scannerUnit + "\n");
  EXPECT_FALSE(box.exists("/etc/quillon/scanner.yaml.new"));
  EXPECT_FALSE(box.exists("/etc/systemd/system/quillon-scanner.service.new"));
  EXPECT_EQ(box.mode("/etc/quillon/scanner.yaml"), 0640u);
  EXPECT_EQ(box.count("/var/log/stub-calls", "chown root:quillon /etc/quillon/scanner.yaml.new\n"),
            1);
  EXPECT_TRUE(fs::is_directory(box.path("/var/lib/quillon/scanner/vulndb")));
  EXPECT_TRUE(fs::is_directory(box.path("/var/lib/quillon/scanner/tmp")));
  EXPECT_EQ(box.count("/var/log/stub-calls", "systemctl enable quillon-scanner\n"), 1);
  EXPECT_FALSE(box.exists("/tmp/pwned2"));

  // Run again over an operator's configuration: kept, and said so.
  test::writeTextFile(box.path("/etc/quillon/scanner.yaml"), "edited: on the server\n");
  auto again = box.run(*setup);
  ASSERT_TRUE(again && again->success()) << (again ? again->Output : again.error().message());
  EXPECT_NE(again->Output.find("Config kept: /etc/quillon/scanner.yaml\n"), std::string::npos)
      << again->Output;
  EXPECT_EQ(box.read("/etc/quillon/scanner.yaml"), "edited: on the server\n");
  EXPECT_EQ(box.count("/var/log/stub-calls", "systemctl enable quillon-scanner\n"), 2);
}

TEST(FirstBoot, UnitAndConfigurationTextsReachTheirFilesUnchanged) {
  if (!sandboxWorks()) GTEST_SKIP() << "bubblewrap cannot create a sandbox here";
  Naming n{"quillon"};
  cloudInitParams p;
  p.BinaryName = n.Appview();
  p.ServiceUnit = "[Service]\nExecStart=/bin/sh -c 'echo $HOME \\\\ `id`'\nEnvironment=A=\"$1\"\n";
  p.ConfigYAML = "quote: 'it''s'\ndollar: \"$(touch /tmp/pwned)\"\nslash: \\\\\\n\nend: '\n";
  p.ConfigPath = n.AppviewConfigPath();
  p.ServiceName = n.Appview();
  p.DataDir = n.BasePath();
  p.InstallDir = n.InstallDir();
  p.SystemUser = n.SystemUser();
  p.ConfigDir = n.ConfigDir();
  p.LogFile = n.LogFile();
  p.DisplayName = n.DisplayName();
  auto script = generateCloudInit(p);
  ASSERT_TRUE(script) << script.error().message();

  Sandbox box;
  auto r = box.run(*script);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->success()) << r->Output;
  EXPECT_EQ(box.read("/etc/quillon/appview.yaml"), p.ConfigYAML + "\n");
  EXPECT_EQ(box.read("/etc/systemd/system/quillon-appview.service"), p.ServiceUnit + "\n");
  EXPECT_FALSE(box.exists("/tmp/pwned"));
}

}  // namespace
}  // namespace upcloud
