// The host key entry of a deleted server removed from the known-hosts file
// that the tool's own ssh calls use (here the harness's, which its ssh
// wrapper names), and the reading of `ssh -G` behind it.
#include "remote/knownhosts.h"

#include <gtest/gtest.h>

#include "proc/process.h"
#include "remote/remote_fixture.h"
#include "remote/ssh.h"
#include "support/direct_ssh.h"
#include "support/tool.h"

namespace upcloud::test {
namespace {

TEST(KnownHostsEntry, FromTheClientsConfiguration) {
  struct Case {
    const char* name;
    const char* config;
    const char* entry;
    std::vector<std::string> files;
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
    KnownHostsEntry e = parseKnownHostsEntry(c.config, "10.1.2.3");
    EXPECT_EQ(e.Name, c.entry) << c.name;
    EXPECT_EQ(e.Files, c.files) << c.name;
  }
}

class KnownHosts : public RemoteTest {
 protected:
  // Whether the harness's known-hosts file has an entry for the name.
  bool known(const std::string& name) {
    proc::Launch l;
    l.program = "ssh-keygen";
    l.args = {"-F", name, "-f", harness().dir() + "/known_hosts"};
    l.output = proc::Output::Separate;
    auto o = proc::run(l);
    return o && o->success() && !o->out.empty();
  }
};

TEST_F(KnownHosts, ForgottenAddressIsAFirstContactAgain) {
  ASSERT_TRUE(harness().forgetHostKeys());
  for (const char* ip : {"127.0.1.1", "127.0.1.2"}) {
    SSHResult r = directSSH().runSSH(ip, "true", Stream::Off);
    ASSERT_TRUE(r.ok()) << r.output;
    ASSERT_TRUE(known(ip)) << ip;
  }
  ASSERT_TRUE(forgetHostKey("127.0.1.1"));
  EXPECT_FALSE(known("127.0.1.1"));
  EXPECT_TRUE(known("127.0.1.2")) << "other servers' entries stay";
  // Nothing left to forget is no error; the next contact records it anew.
  EXPECT_TRUE(forgetHostKey("127.0.1.1"));
  SSHResult again = directSSH().runSSH("127.0.1.1", "true", Stream::Off);
  EXPECT_NE(again.output.find("Permanently added"), std::string::npos) << again.output;
}

TEST_F(KnownHosts, OnlyAddressesAreTakenFromTheState) {
  for (const char* bad : {"", "-oProxyCommand=x", "host name", "127.0.1.1 -f /etc/passwd"}) {
    auto st = forgetHostKey(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().is(ErrorKind::Invalid)) << st.error().message();
  }
  EXPECT_TRUE(forgetHostKey("2001:db8::5")) << "an address nobody knows";
}

}  // namespace
}  // namespace upcloud::test
