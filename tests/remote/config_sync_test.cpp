// syncConfigKeys and syncServiceUnit against sandboxed servers: the files
// they leave on the server and the lines they print.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/strings.h"
#include "proc/process.h"
#include "remote/remote_fixture.h"
#include "remote/ssh.h"
#include "remote/sync.h"
#include "render/heredoc.h"
#include "support/direct_ssh.h"
#include "support/tool.h"

namespace upcloud::test {
namespace {

const std::string kConfigPath = "/etc/quillon/appview.yaml";
// The start of every error of a merge that did not come about.
const std::string kUnchanged = "merge into " + kConfigPath + " (left unchanged): ";

// A template as the renderer gives it: two keys new to the servers below
// (server.new_flag inside an existing mapping, metrics at the top).
const std::string kTemplate =
    "version: \"0.1\"\n"
    "log_level: info\n"
    "server:\n"
    "    addr: :5000\n"
    "    base_url: \"https://registry.example.com\"\n"
    "    new_flag: 'on'\n"
    "    registry_domains:\n"
    "        - \"cr.example.com\"\n"
    "        - \"oci.example.com\"\n"
    "ui:\n"
    "    theme: quillon\n"
    "legal:\n"
    "    company_name: Quillon\n"
    "metrics:\n"
    "    enabled: true\n"
    "    path: /metrics\n";

class SyncTest : public RemoteTest {
 protected:
  // A fresh server at ip whose file at path holds text (nothing when text is
  // empty and absent is set).
  void freshServer(const std::string& ip) {
    ASSERT_TRUE(harness().wipe(ip));
    auto r = directSSH().runSSH(ip, "mkdir -p /etc/quillon /etc/systemd/system", Stream::Off);
    ASSERT_TRUE(r.ok()) << r.Output;
  }
  void putFile(const std::string& ip, const std::string& path, const std::string& text) {
    writeTextFile(harness().serverFile(ip, path), text);
  }
  std::string fileOn(const std::string& ip, const std::string& path) {
    return readTextFile(harness().serverFile(ip, path));
  }
  // The files in the directory of path on the server, by name.
  std::vector<std::string> filesBeside(const std::string& ip, const std::string& path) {
    std::vector<std::string> names;
    auto dir = std::filesystem::path(harness().serverFile(ip, path)).parent_path();
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Prints, with what the call returned.
struct Shown {
  std::string Out;
  upcloud::Status Status;
};

Shown syncConfig(const std::string& ip, const std::string& path, const std::string& tmpl) {
  ui::RecordingReporter rec1;
  Status st = syncConfigKeys(directSSH(), rec1, "appview", ip, path, tmpl);
  return {rec1.out(), std::move(st)};
}

TEST_F(SyncTest, OperatorValuesAndKeysStayAndTheTemplatesNewKeysAreAdded) {
  const std::string ip = "127.0.1.10";
  freshServer(ip);
  // Edited values, a quoted value in another style, a key the template does
  // not know (also inside a mapping), a shorter sequence, a scalar where the
  // template has a mapping, a comment, and two-space indentation.
  putFile(ip, kConfigPath,
          "# edited by hand\n"
          "version: \"0.1\"\n"
          "log_level: debug\n"
          "server:\n"
          "  addr: :6000\n"
          "  base_url: 'https://other.example.org'\n"
          "  registry_domains:\n"
          "    - \"cr.example.org\"\n"
          "  operator_note: keep me\n"
          "ui: ~\n"
          "legal: moved\n"
          "extra_section:\n"
          "  answer: 42\n");
  ASSERT_EQ(::chmod(harness().serverFile(ip, kConfigPath).c_str(), 0640), 0);
  ASSERT_EQ(::chown(harness().serverFile(ip, kConfigPath).c_str(), 1234, 4321), 0);

  Shown s = syncConfig(ip, kConfigPath, kTemplate);
  ASSERT_TRUE(s.Status) << s.Status.error().message();
  EXPECT_EQ(s.Out, "  config sync: appview updated with new keys\n");
  // The emitter's layout; every old key and value as it was; new keys at the
  // end of their mapping with the template's styles.
  EXPECT_EQ(fileOn(ip, kConfigPath),
            "# edited by hand\n"
            "version: \"0.1\"\n"
            "log_level: debug\n"
            "server:\n"
            "    addr: :6000\n"
            "    base_url: 'https://other.example.org'\n"
            "    registry_domains:\n"
            "        - \"cr.example.org\"\n"
            "    operator_note: keep me\n"
            "    new_flag: 'on'\n"
            "ui: ~\n"
            "legal: moved\n"
            "extra_section:\n"
            "    answer: 42\n"
            "metrics:\n"
            "    enabled: true\n"
            "    path: /metrics\n");
  // Replaced through a file beside it: the old owner and mode, nothing left
  // behind.
  struct stat st {};
  ASSERT_EQ(::stat(harness().serverFile(ip, kConfigPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(filesBeside(ip, kConfigPath), std::vector<std::string>{"appview.yaml"});

  // A second sync finds nothing to add and leaves the file alone.
  std::string after = fileOn(ip, kConfigPath);
  Shown again = syncConfig(ip, kConfigPath, kTemplate);
  ASSERT_TRUE(again.Status);
  EXPECT_EQ(again.Out, "  config sync: appview up to date\n");
  EXPECT_EQ(fileOn(ip, kConfigPath), after);
}

TEST_F(SyncTest, DerivedValuesFillTheKeysTheServerHoldsEmpty) {
  const std::string ip = "127.0.1.10";
  const std::string path = "/etc/quillon/hold.yaml";
  const std::string tmpl = "scanner:\n    secret: \"abc123\"\n    rescan_interval: 168h0m0s\n";
  const std::vector<DerivedValue> derived = {{{"scanner", "secret"}, "abc123"},
                                             {{"storage", "secret_key"}, "s3s3"}};
  struct Row {
    const char* What;
    std::string Remote;
    std::string Lines;
    std::string After;
  } rows[] = {
      {"empty values filled, a missing key added",
       "scanner:\n    secret: \"\"\nstorage:\n    secret_key: ''\n",
       "  config sync: hold updated with new keys\n"
       "  config sync: hold: empty scanner.secret, storage.secret_key filled in\n",
       "scanner:\n    secret: \"abc123\"\n    rescan_interval: 168h0m0s\nstorage:\n    secret_key: "
       "'s3s3'\n"},
      {"only filled", "scanner:\n    secret: \"\"\n    rescan_interval: 1h\n",
       "  config sync: hold: empty scanner.secret filled in\n",
       "scanner:\n    secret: \"abc123\"\n    rescan_interval: 1h\n"},
      {"operator's values stay", "scanner:\n    secret: theirs\n    rescan_interval: 1h\n",
       "  config sync: hold up to date\n",
       "scanner:\n    secret: theirs\n    rescan_interval: 1h\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.What);
    freshServer(ip);
    putFile(ip, path, r.Remote);
    ui::RecordingReporter rec;
    Status st = syncConfigFile(directSSH(), rec, "hold", ip, path, tmpl, derived);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(rec.out(), r.Lines);
    EXPECT_EQ(fileOn(ip, path), r.After);
    EXPECT_EQ(rec.out().find("abc123"), std::string::npos) << "no value is shown";
  }
}

TEST_F(SyncTest, OutcomesThatLeaveTheFileAsItIs) {
  const std::string ip = "127.0.1.11";
  struct Case {
    const char* What;
    std::optional<std::string> File;  // none: absent
    std::string Out;
    std::string Error;  // the returned error's prefix, empty for success
  };
  // Every key of the template, other values, a layout the emitter would
  // change: a rewrite would show.
  const std::string allKeysOtherValues =
      "version:   \"0.2\"\n"
      "log_level: warn\n"
      "server:\n"
      "  addr: :7000\n"
      "  base_url: \"\"\n"
      "  new_flag: off\n"
      "  registry_domains: [a.example]\n"
      "ui: {theme: dark}\n"
      "legal:\n"
      "  company_name: Other\n"
      "metrics:\n"
      "  enabled: false\n"
      "  path: /m\n";
  const Case cases[] = {
      {"all keys, other values", allKeysOtherValues, "  config sync: appview up to date\n", ""},
      {"absent", std::nullopt,
       "  config sync: appview not yet created (cloud-init will handle it)\n", ""},
      {"empty", "", "  config sync: appview skipped (unexpected YAML structure)\n", ""},
      {"white space", "  \n\n\t\n", "  config sync: appview skipped (unexpected YAML structure)\n",
       ""},
      {"root sequence", "- a\n- b\n", "  config sync: appview up to date\n", ""},
      {"root scalar", "just text\n", "  config sync: appview up to date\n", ""},
      {"invalid", "server:\n  addr: [unclosed\n", "", kUnchanged + "parse remote yaml: "},
      {"several documents", "version: \"0.1\"\n---\nlog_level: info\n", "",
       kUnchanged + "parse remote yaml: line 2, column 1: more than one YAML document in the text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    freshServer(ip);
    if (c.File) putFile(ip, kConfigPath, *c.File);
    Shown s = syncConfig(ip, kConfigPath, kTemplate);
    if (c.Error.empty()) {
      EXPECT_TRUE(s.Status) << s.Status.error().message();
    } else {
      ASSERT_FALSE(s.Status);
      EXPECT_EQ(s.Status.error().message().rfind(c.Error, 0), 0u) << s.Status.error().message();
      EXPECT_TRUE(s.Status.error().is(ErrorKind::Invalid));
    }
    EXPECT_EQ(s.Out, c.Out);
    if (c.File) {
      EXPECT_EQ(fileOn(ip, kConfigPath), *c.File);
    } else {
      EXPECT_FALSE(std::filesystem::exists(harness().serverFile(ip, kConfigPath)));
    }
  }
}

TEST_F(SyncTest, BrokenTemplateAndFailedWriteAreErrors) {
  const std::string ip = "127.0.1.12";
  freshServer(ip);
  putFile(ip, kConfigPath, "version: \"0.1\"\n");
  Shown bad = syncConfig(ip, kConfigPath, "a: [\n");
  ASSERT_FALSE(bad.Status);
  EXPECT_EQ(bad.Status.error().message().rfind(kUnchanged + "parse template yaml: ", 0), 0u)
      << bad.Status.error().message();
  EXPECT_EQ(bad.Out, "");
  EXPECT_EQ(fileOn(ip, kConfigPath), "version: \"0.1\"\n");

  // A file that reads as a mapping in a directory that nobody can write to:
  // the merge wants to add keys, and the write fails on the server.
  Shown ro = syncConfig(ip, "/proc/meminfo", "MemTotal: 1\nnot_a_meminfo_key: 1\n");
  ASSERT_FALSE(ro.Status);
  EXPECT_EQ(ro.Status.error().message(), "write merged config: exit status 1");
  EXPECT_TRUE(ro.Status.error().is(ErrorKind::ExitStatus));
  EXPECT_EQ(ro.Out, "");
}

TEST_F(SyncTest, UnreachableServerIsReportedAndNotAnError) {
  const std::string ip = "127.0.0.9";  // no sshd there
  Shown s = syncConfig(ip, kConfigPath, kTemplate);
  ASSERT_TRUE(s.Status);
  const std::string why =
      "ssh root@127.0.0.9 failed (exit status 255): ssh: connect to host 127.0.0.9 port 22: "
      "Connection refused; try it by hand: ssh root@127.0.0.9";
  EXPECT_EQ(s.Out.rfind("  config sync: could not reach appview (" + why + ")\n", 0), 0u) << s.Out;

  ui::RecordingReporter rec2;
  auto unit = syncServiceUnit(directSSH(), rec2, "appview", ip, "quillon-appview", "[Unit]\n");
  std::string out = rec2.out();
  ASSERT_TRUE(unit);
  EXPECT_FALSE(*unit);
  EXPECT_EQ(out, "  service unit sync: could not reach appview (" + why + ")\n");
}

// The binary check rides on the configuration sync's own ssh session: one
// session tells which binaries are there as executable files, and the sync
// goes on as without it.
TEST_F(SyncTest, TheBinaryCheckSharesTheSyncsSession) {
  const std::string ip = "127.0.1.16";
  const std::string appview = "/opt/quillon/bin/quillon-appview";
  const std::string labeler = "/opt/quillon/bin/quillon-labeler";
  struct Case {
    const char* Name;
    bool AppviewThere, AppviewExecutable, LabelerThere, ConfigThere, FirstContact;
    std::vector<std::string> Missing;
    std::string Out;
  };
  const std::string updated = "  config sync: appview updated with new keys\n";
  const std::vector<Case> cases = {
      {"both there", true, true, true, true, false, {}, updated},
      {"one missing", true, true, false, true, false, {labeler}, updated},
      {"one not executable", true, false, true, true, false, {appview}, updated},
      {"none yet, nor the configuration",
       false,
       false,
       false,
       false,
       false,
       {appview, labeler},
       "  config sync: appview not yet created (cloud-init will handle it)\n"},
      {"first contact", true, true, false, true, true, {labeler}, updated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    freshServer(ip);
    if (c.ConfigThere) putFile(ip, kConfigPath, "version: \"0.1\"\nlog_level: info\n");
    auto place = [&](const std::string& path, bool executable) {
      putFile(ip, path, "#!/bin/sh\n");
      ::chmod(harness().serverFile(ip, path).c_str(), executable ? 0755 : 0644);
    };
    if (c.AppviewThere) place(appview, c.AppviewExecutable);
    if (c.LabelerThere) place(labeler, true);
    if (c.FirstContact) {
      ASSERT_TRUE(harness().forgetHostKeys());
    }
    const int sessions = harness().sessionCount();
    ui::RecordingReporter rec;
    auto check = syncConfigKeysCheckingBinaries(directSSH(), rec, "appview", ip, kConfigPath,
                                                "version: \"0.1\"\nlog_level: info\nnew: 1\n",
                                                {appview, labeler});
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_TRUE(check->Known);
    EXPECT_EQ(check->Missing, c.Missing);
    EXPECT_EQ(rec.out(), c.Out);
    // The read and the check in one session, and the write of the merge.
    EXPECT_EQ(harness().sessionCount() - sessions, c.ConfigThere ? 2 : 1);
    if (c.ConfigThere) {
      EXPECT_EQ(fileOn(ip, kConfigPath), "version: \"0.1\"\nlog_level: info\nnew: 1\n");
    }
  }

  // A server that cannot be asked tells nothing about its binaries.
  ui::RecordingReporter rec;
  auto unknown = syncConfigKeysCheckingBinaries(directSSH(), rec, "appview", "127.0.0.9",
                                                kConfigPath, kTemplate, {appview});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->Known);
  EXPECT_EQ(rec.out().rfind("  config sync: could not reach appview (", 0), 0u) << rec.out();
}

// Two reads in one session come back apart, each as its own session would
// have given it: a file without a final line end, a missing one, and the
// failure of a server that cannot be reached in both.
TEST_F(SyncTest, TwoReadsInOneSession) {
  const std::string ip = "127.0.1.17";
  freshServer(ip);
  putFile(ip, "/etc/quillon/a.yaml", "a: 1\nno-line-end: true");
  const int sessions = harness().sessionCount();
  auto [first, second] = runSSHBoth(directSSH(), ip, readFileScript("/etc/quillon/a.yaml"),
                                    readFileScript("/etc/quillon/none"));
  EXPECT_EQ(harness().sessionCount() - sessions, 1);
  RemoteRead a = remoteReadOf(std::move(first));
  RemoteRead b = remoteReadOf(std::move(second));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.Text, "a: 1\nno-line-end: true");
  EXPECT_TRUE(b.missing()) << b.Text;

  auto [lost, alsoLost] = runSSHBoth(directSSH(), "127.0.0.9", "echo one", "echo two");
  EXPECT_FALSE(lost.ok());
  EXPECT_FALSE(alsoLost.ok());
}

TEST_F(SyncTest, FirstContactNoticeIsNeitherParsedNorWrittenBack) {
  const std::string ip = "127.0.1.13";
  freshServer(ip);
  putFile(ip, kConfigPath, "version: \"0.1\"\nlog_level: info\n");
  // The next contact is a first contact: the client adds its notice to the
  // captured output, where it would read as a key "Warning".
  ASSERT_TRUE(harness().forgetHostKeys());
  Shown s = syncConfig(ip, kConfigPath, "version: \"0.1\"\nlog_level: info\nnew: 1\n");
  ASSERT_TRUE(s.Status) << s.Status.error().message();
  EXPECT_EQ(s.Out, "  config sync: appview updated with new keys\n");
  EXPECT_EQ(fileOn(ip, kConfigPath), "version: \"0.1\"\nlog_level: info\nnew: 1\n");

  // The same for a unit that is up to date.
  putFile(ip, "/etc/systemd/system/quillon-appview.service", "[Unit]\nDescription=x\n");
  ASSERT_TRUE(harness().forgetHostKeys());
  ui::RecordingReporter rec3;
  auto unit = syncServiceUnit(directSSH(), rec3, "appview", ip, "quillon-appview",
                              "[Unit]\nDescription=x\n");
  std::string out = rec3.out();
  ASSERT_TRUE(unit);
  EXPECT_FALSE(*unit);
  EXPECT_EQ(out, "  service unit: appview up to date\n");
}

TEST_F(SyncTest, AWriteCutOffMidwayLeavesTheOldFile) {
  const std::string ip = "127.0.1.14";
  freshServer(ip);
  putFile(ip, kConfigPath, "old: value\n");
  std::string text = "old: value\n";
  for (int i = 0; i < 200; ++i)
    text += "key" + std::to_string(i) + ": " + std::string(40, 'x') + "\n";
  auto script = replaceFileScript(kConfigPath, text);
  ASSERT_TRUE(script);
  // What the server's bash receives when the connection is lost in the middle
  // of the file's text, or just before the rename.
  for (size_t cut : {script->size() / 2, script->rfind("mv -f"), script->size() - 2}) {
    SCOPED_TRACE(cut);
    (void)directSSH().runSSH(ip, script->substr(0, cut), Stream::Off);
    EXPECT_EQ(fileOn(ip, kConfigPath), "old: value\n");
    EXPECT_EQ(filesBeside(ip, kConfigPath), std::vector<std::string>{"appview.yaml"});
  }
  // The whole script replaces it exactly.
  auto r = directSSH().runSSH(ip, *script, Stream::Off);
  ASSERT_TRUE(r.ok()) << r.Output;
  EXPECT_EQ(fileOn(ip, kConfigPath), text);
  EXPECT_EQ(filesBeside(ip, kConfigPath), std::vector<std::string>{"appview.yaml"});

  // A text that would end its here-document early is refused.
  auto refused = replaceFileScript(kConfigPath, "a: |\nCFGEOF\nrm -rf /\n");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::Invalid));
}

// The session ends while the script is still arriving: bash has read a
// part of it. Sent as runSSH sends it (one unit), no command of it runs,
// so a unit written in place, as a first-boot phase writes it, stays whole.
TEST_F(SyncTest, AScriptCutOffInTransitRunsNoneOfIt) {
  const std::string ip = "127.0.1.16";
  const std::string unitPath = "/etc/systemd/system/quillon-hold.service";
  freshServer(ip);
  const std::string old = "[Unit]\nDescription=old\n";
  putFile(ip, unitPath, old);
  std::string unit = "[Unit]\nDescription=Quillon Hold\n\n[Service]\n";
  for (int i = 0; i < 40; ++i) unit += "Environment=K" + std::to_string(i) + "=v\n";
  unit += "ExecStart=/opt/quillon/bin/quillon-hold serve\n";
  auto write = heredocWriteCommand(shellQuote(unitPath), kUnitDelimiter, unit);
  ASSERT_TRUE(write);
  const std::string script = "set -e\n" + *write + "\ntouch /tmp/ran-on\n";
  const std::string sent = oneUnit(script);
  for (size_t cut : {sent.find("Environment=K20"), sent.find("touch"), sent.size() - 2}) {
    SCOPED_TRACE(cut);
    proc::Launch launch;
    launch.Program = "ssh";
    launch.Args = directSSH().runSSHArgs(ip);
    launch.Input = proc::Input::Data;
    launch.StdinData = sent.substr(0, cut);
    launch.Output = proc::Output::Combined;
    launch.Limit = std::chrono::seconds(60);
    ASSERT_TRUE(proc::run(launch));
    EXPECT_EQ(fileOn(ip, unitPath), old);
    EXPECT_FALSE(std::filesystem::exists(harness().serverFile(ip, "/tmp/ran-on")));
  }
  auto whole = directSSH().runSSH(ip, script, Stream::Off);
  ASSERT_TRUE(whole.ok()) << whole.Output;
  EXPECT_EQ(fileOn(ip, unitPath), unit);
  EXPECT_TRUE(std::filesystem::exists(harness().serverFile(ip, "/tmp/ran-on")));
  // An empty script is a valid unit, and a script's own status is the run's.
  EXPECT_TRUE(directSSH().runSSH(ip, "", Stream::Off).ok());
  EXPECT_EQ(directSSH().runSSH(ip, "false", Stream::Off).Status.error().message(), "exit status 1");
}

TEST_F(SyncTest, ServiceUnitIsReplacedOnlyWhenItsContentDiffers) {
  const std::string ip = "127.0.1.15";
  const std::string unitPath = "/etc/systemd/system/quillon-hold.service";
  const std::string rendered =
      "[Unit]\nDescription=Quillon Hold\n\n[Service]\nExecStart=/opt/quillon/bin/quillon-hold "
      "serve --config /etc/quillon/hold.yaml\nEnvironment='A=$B' C=\\\\d\n";
  struct Case {
    const char* What;
    std::optional<std::string> File;
    bool Changed;
    std::string Out;
    std::string After;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false,
       "  service unit: hold not found (cloud-init will handle it)\n", ""},
      // The first-boot script writes the unit with an extra empty last line.
      {"surrounding white space", "\n  " + rendered + "\n\n", false,
       "  service unit: hold up to date\n", "\n  " + rendered + "\n\n"},
      {"other content", "[Unit]\nDescription=old\n", true, "  service unit: hold updated\n",
       rendered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    freshServer(ip);
    if (c.File) putFile(ip, unitPath, *c.File);
    ui::RecordingReporter rec4;
    auto r =
        syncServiceUnit(directSSH(), rec4, "hold", ip, "quillon-hold", "\n" + rendered + "\n\n");
    std::string out = rec4.out();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.Changed);
    EXPECT_EQ(out, c.Out);
    if (c.File) {
      EXPECT_EQ(fileOn(ip, unitPath), c.After);
    } else {
      EXPECT_FALSE(std::filesystem::exists(harness().serverFile(ip, unitPath)));
    }
  }
}

}  // namespace
}  // namespace upcloud::test
