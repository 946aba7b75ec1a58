// The host key entry of a deleted server removed from the known-hosts file
// that the tool's own ssh calls use (here the harness's, which its ssh
// wrapper names), and the reading of `ssh -G` behind it.
#include "remote/knownhosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <thread>

#include "core/state.h"
#include "core/strings.h"
#include "proc/process.h"
#include "remote/remote_fixture.h"
#include "remote/ssh.h"
#include "support/direct_ssh.h"
#include "support/tool.h"

namespace upcloud::test {
namespace {

TEST(KnownHostsEntry, FromTheClientsConfiguration) {
  struct Case {
    const char* Name;
    const char* Config;
    const char* Entry;
    std::vector<std::string> Files;
  };
  const Case cases[] = {
      {"defaults",
       "hostname 10.1.2.3\nport 22\nuserknownhostsfile /r/.ssh/kh /r/.ssh/kh2\n",
       "10.1.2.3",
       {"/r/.ssh/kh", "/r/.ssh/kh2"}},
      {"another port", "port 2222\nuserknownhostsfile /k\n", "[10.1.2.3]:2222", {"/k"}},
      {"an alias", "port 2222\nhostkeyalias web-1\nuserknownhostsfile /k\n", "web-1", {"/k"}},
      {"no file", "userknownhostsfile none\n", "10.1.2.3", {}},
      {"nothing said", "", "10.1.2.3", {}},
  };
  for (const Case& c : cases) {
    KnownHostsEntry e = parseKnownHostsEntry(c.Config, "10.1.2.3");
    EXPECT_EQ(e.Name, c.Entry) << c.Name;
    EXPECT_EQ(e.Files, c.Files) << c.Name;
  }
}

class KnownHosts : public RemoteTest {
 protected:
  // Whether the harness's known-hosts file has an entry for the name.
  bool known(const std::string& name) {
    proc::Launch l;
    l.Program = "ssh-keygen";
    l.Args = {"-F", name, "-f", harness().dir() + "/known_hosts"};
    l.Output = proc::Output::Separate;
    auto o = proc::run(l);
    return o && o->success() && !o->Out.empty();
  }
};

TEST_F(KnownHosts, ForgottenAddressIsAFirstContactAgain) {
  ASSERT_TRUE(harness().forgetHostKeys());
  for (const char* ip : {"127.0.1.1", "127.0.1.2"}) {
    SSHResult r = directSSH().runSSH(ip, "true", Stream::Off);
    ASSERT_TRUE(r.ok()) << r.Output;
    ASSERT_TRUE(known(ip)) << ip;
  }
  ASSERT_TRUE(forgetHostKey("127.0.1.1"));
  EXPECT_FALSE(known("127.0.1.1"));
  EXPECT_TRUE(known("127.0.1.2")) << "other servers' entries stay";
  // Nothing left to forget is no error; the next contact records it anew.
  EXPECT_TRUE(forgetHostKey("127.0.1.1"));
  SSHResult again = directSSH().runSSH("127.0.1.1", "true", Stream::Off);
  EXPECT_NE(again.Output.find("Permanently added"), std::string::npos) << again.Output;
}

TEST_F(KnownHosts, OnlyAddressesAreTakenFromTheState) {
  for (const char* bad : {"", "-oProxyCommand=x", "host name", "127.0.1.1 -f /etc/passwd"}) {
    auto st = forgetHostKey(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().is(ErrorKind::Invalid)) << st.error().message();
  }
  EXPECT_TRUE(forgetHostKey("2001:db8::5")) << "an address nobody knows";
}

// The deployment's own file while a run learns keys: servers met for the
// first time side by side, entries left by earlier servers at their
// addresses, and the keys pinned once learned.
class DeploymentKeys : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // No state file: nothing is recorded for any address.
    previousState_ = statePath();
    setStatePath(dir_.file("state.json"));
    proc::Launch gen;
    gen.Program = "ssh-keygen";
    gen.Args = {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", dir_.file("stranger")};
    gen.Input = proc::Input::Null;
    gen.Output = proc::Output::Separate;
    auto made = proc::run(gen);
    ASSERT_TRUE(made && made->success());
    const std::string pub = readTextFile(dir_.file("stranger.pub"));
    strangerKey_ = trimSpace(pub);
    auto fp = fingerprintIn(knownHostsWith("127.0.9.9 " + strangerKey_ + "\n"), "127.0.9.9");
    ASSERT_TRUE(fp && !fp->empty());
    strangerFingerprint_ = *fp;
  }
  void TearDown() override {
    if (!previousState_.empty()) setStatePath(previousState_);
  }

  // A scratch known-hosts file holding text.
  std::string knownHostsWith(const std::string& text) {
    const std::string f = dir_.file("scratch_known_hosts");
    writeTextFile(f, text);
    return f;
  }

  static bool strict(const std::string& ip) {
    auto o = hostKeyUseFor(ip).Options;
    return std::find(o.begin(), o.end(), "StrictHostKeyChecking=yes") != o.end();
  }

  TempDir dir_;
  std::string previousState_;
  std::string strangerKey_;  // "ssh-ed25519 AAAA..."
  std::string strangerFingerprint_;
};

TEST_F(DeploymentKeys, FirstContactsSideBySideKeepEveryKey) {
  const std::vector<std::string> ips = {"127.0.1.1", "127.0.1.2"};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir run;
    const std::string file = run.file("known_hosts");
    // Earlier servers' keys at both addresses, a server elsewhere, and a
    // learning file an interrupted run left behind.
    writeTextFile(file, "127.0.1.1 " + strangerKey_ + "\n192.0.2.9 " + strangerKey_ +
                            "\n127.0.1.2 " + strangerKey_ + "\n");
    writeTextFile(file + ".learning-127.0.1.1", "127.0.1.1 " + strangerKey_ + "\n");
    {
      DeploymentHostKeys keys(file);
      std::latch start(static_cast<std::ptrdiff_t>(ips.size()));
      std::vector<SSHResult> results(ips.size());
      std::vector<std::thread> threads;
      for (size_t i = 0; i < ips.size(); ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          results[i] = directSSH().runSSH(ips[i], "true", Stream::Off);
        });
      }
      for (auto& t : threads) t.join();
      const auto learned = learnedHostKeys();
      for (size_t i = 0; i < ips.size(); ++i) {
        const std::string& ip = ips[i];
        ASSERT_TRUE(results[i].ok()) << ip << ": " << results[i].Output;
        auto inFile = fingerprintIn(file, ip);
        ASSERT_TRUE(inFile) << inFile.error().message();
        ASSERT_FALSE(inFile->empty()) << ip << " lost its key:\n" << readTextFile(file);
        EXPECT_NE(*inFile, strangerFingerprint_) << ip << ": the earlier server's key stayed";
        EXPECT_EQ(learned.count(ip) ? learned.at(ip) : "", *inFile) << ip;
      }
      // Later sessions check the learned keys strictly, and reach both.
      for (const auto& ip : ips) {
        EXPECT_TRUE(strict(ip)) << ip;
        SSHResult again = directSSH().runSSH(ip, "true", Stream::Off);
        EXPECT_TRUE(again.ok()) << ip << ": " << again.Output;
      }
      auto other = fingerprintIn(file, "192.0.2.9");
      ASSERT_TRUE(other);
      EXPECT_EQ(*other, strangerFingerprint_) << "another address's entry stays";
    }
    // Nothing but the deployment file is left, private to the operator.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(run.path())) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"known_hosts"});
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST_F(DeploymentKeys, ALearnedKeyIsPinned) {
  TempDir run;
  const std::string file = run.file("known_hosts");
  DeploymentHostKeys keys(file);
  for (const char* ip : {"127.0.1.1", "127.0.1.2"}) {
    SSHResult first = directSSH().runSSH(ip, "true", Stream::Off);
    ASSERT_TRUE(first.ok()) << first.Output;
    ASSERT_TRUE(strict(ip)) << ip;
  }
  // A forgotten address leaves the deployment's file, and nothing else does.
  ASSERT_TRUE(forgetHostKey("127.0.1.2"));
  auto gone = fingerprintIn(file, "127.0.1.2");
  auto kept = fingerprintIn(file, "127.0.1.1");
  ASSERT_TRUE(gone && kept);
  EXPECT_EQ(*gone, "");
  EXPECT_EQ(*kept, learnedHostKeys()["127.0.1.1"]);
  // Another key at that address from now on: nothing is sent to it.
  writeTextFile(file, "127.0.1.1 " + strangerKey_ + "\n");
  SSHResult stranger = directSSH().runSSH("127.0.1.1", "echo reached", Stream::Off);
  ASSERT_FALSE(stranger.ok());
  EXPECT_TRUE(isHostKeyRefusal(stranger.Status.error())) << stranger.Status.error().message();
  EXPECT_EQ(stranger.Output.find("reached"), std::string::npos);
}

}  // namespace
}  // namespace upcloud::test
