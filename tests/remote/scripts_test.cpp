// Each remote script with the parser of what it prints: the parsers over a
// table of outputs, and the scripts whose output depends on a server's files
// run for real on a sandboxed server.
#include "remote/scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/fsutil.h"
#include "remote/remote_fixture.h"
#include "remote/ssh.h"
#include "support/direct_ssh.h"
#include "support/tool.h"

namespace upcloud::test {
namespace {

// Checks the shell scripts built for a server together with the functions that read their output
// back. The plain tests compare script text and run the parsers over fixed outputs, without a
// server. The ScriptsTest cases wipe a sandboxed server, place files on it where needed, run a
// generated script over ssh and parse what returns. Several parsers take the outcome of the run
// beside its text, since a good word printed by a failed run must not count. The name given here
// decides the expected paths and units, such as /opt/quillon/bin and quillon-scanner.
const Naming kNames{"quillon"};

TEST(MarkerLines, OnlyWholeLinesCount) {
  struct Row {
    std::string Output, Marker;
    bool Has;
  } rows[] = {
      {"HEALTH_OK\n", "HEALTH_OK", true},
      {"  HEALTH_OK \r\n", "HEALTH_OK", true},
      {"SCANNER_HEALTH_OK\n", "HEALTH_OK", false},
      {"not HEALTH_OK\n", "HEALTH_OK", false},
      {"", "HEALTH_OK", false},
  };
  // Blanks and a carriage return around a marker are tolerated, but SCANNER_HEALTH_OK contains
  // HEALTH_OK, so a plain substring search would take the scanner's result for the main service's.
  for (const auto& r : rows) EXPECT_EQ(hasMarkerLine(r.Output, r.Marker), r.Has) << r.Output;
  // The deploy script's step lines are the tool's, as the health markers.
  EXPECT_EQ(withoutMarkerLines("__UPCLOUD_STEP__ keep hold\nJob failed.\n__UPCLOUD_DONE__ keep "
                               "hold\nHEALTH_OK\n"),
            "Job failed.\n");
}

// The line end just before a marker belongs to the marker, not to the part. So "one", two line
// ends and a marker give "one\n", while a single line end gives "one", and a file without a final
// line end stays recognisable.
TEST(SplitParts, EachPartApartAndACutOneMissing) {
  struct Row {
    const char* What;
    std::string Output;
    // An empty string is a part that arrived with nothing in it; nullopt is a part that did not
    // arrive whole.
    std::vector<std::optional<std::string>> Want;
  } rows[] = {
      {"both", "\n__UPCLOUD_PART__ 0\none\n\n__UPCLOUD_PART__ 1\ntwo\n", {"one\n", "two\n"}},
      {"no final line end", "\n__UPCLOUD_PART__ 0\none\n__UPCLOUD_PART__ 1\ntwo", {"one", "two"}},
      {"a notice before",
       "Warning: Permanently added 'x' (ED25519) to the list of known hosts.\n"
       "\n__UPCLOUD_PART__ 0\n\n\n__UPCLOUD_PART__ 1\n",
       {"\n", ""}},
      {"cut after the first", "\n__UPCLOUD_PART__ 0\none", {"one", std::nullopt}},
      {"nothing", "", {std::nullopt, std::nullopt}},
      {"a file that holds a marker line",
       "\n__UPCLOUD_PART__ 0\nkey: 1\n__UPCLOUD_PART__ 1\nx\n\n__UPCLOUD_PART__ 1\ntwo\n",
       {std::nullopt, std::nullopt}},
  };
  // In the last row marker 1 appears twice, so where the second part begins is ambiguous, and both
  // parts are given up rather than split at a guess.
  for (const auto& r : rows) EXPECT_EQ(splitParts(r.Output, 2), r.Want) << r.What;
}

TEST(CompanionProbe, WordsOfWholeLines) {
  // Each test prints a word in both cases, so an absent file is an answer and does not make the
  // script fail.
  EXPECT_EQ(companionProbeScript(kScannerService, kNames),
            "test -f '/etc/systemd/system/quillon-scanner.service' && echo unit:yes || echo "
            "unit:no\n"
            "test -x '/opt/quillon/bin/quillon-scanner' && echo binary:yes || echo binary:no\n");
  struct Row {
    std::string Output;
    bool Reached, Unit, Binary;
  } rows[] = {
      {"unit:yes\nbinary:no\n", true, true, false},
      {"unit:no\r\nbinary:yes\n", true, false, true},
      {"unit:yes binary:yes\n", true, false, false},
      {"unit:yes\nbinary:yes\n", false, false, false},
  };
  for (const auto& r : rows) {
    // Both words on one line match neither check, and a server that was not reached reports false
    // for both even when the output says yes.
    CompanionPresence p = parseCompanionProbe(r.Output, r.Reached);
    EXPECT_EQ(p.Reached, r.Reached) << r.Output;
    EXPECT_EQ(p.Unit, r.Unit) << r.Output;
    EXPECT_EQ(p.Binary, r.Binary) << r.Output;
  }
}

TEST(ServiceProbe, TheFirstStateWordAndEachHealthLine) {
  // systemctl is-active exits non-zero for a state such as failed, after having printed it, so the
  // echo adds a second line. That is how "failed\ninactive" in the table comes about, for which
  // inactive is expected.
  EXPECT_EQ(serviceProbeScript("quillon-hold", "http://localhost:8080/xrpc/_health"),
            "systemctl is-active 'quillon-hold' 2>/dev/null || echo 'inactive'; curl -sf "
            "'http://localhost:8080/xrpc/_health' > /dev/null 2>&1 && echo 'health:ok' || echo "
            "'health:fail'");
  // Without a health address the curl half is left out, so no health line is printed.
  EXPECT_EQ(serviceProbeScript("quillon-labeler", ""),
            "systemctl is-active 'quillon-labeler' 2>/dev/null || echo 'inactive'");
  struct Row {
    std::string Output, Service;
    std::vector<std::string> Health;
  } rows[] = {
      {"active\nhealth:ok\n", "active", {"ok"}},
      {"failed\ninactive\nhealth:fail\n", "inactive", {"fail"}},
      {"activating\ninactive\n", "inactive", {}},
      {"  active \nhealth:\n", "active", {""}},
      {"", "", {}},
  };
  for (const auto& r : rows) {
    ServiceProbe p = parseServiceProbe(r.Output);
    EXPECT_EQ(p.Service, r.Service) << r.Output;
    // A bare "health:" still counts as one line with an empty word, unlike output without such a
    // line, which gives an empty list.
    EXPECT_EQ(p.Health, r.Health) << r.Output;
  }
}

TEST(Rollback, OutcomeFromItsOutput) {
  struct Row {
    const ServiceRow* Row;
    std::string Output;
    bool Ran;
    RollbackOutcome Want;
  } rows[] = {
      {&kHoldService, "NO_PREVIOUS\n", true, RollbackOutcome::NoPrevious},
      {&kHoldService, "HEALTH_OK\n", true, RollbackOutcome::Healthy},
      {&kHoldService, "HEALTH_FAIL\n", true, RollbackOutcome::Failed},
      {&kHoldService, "SCANNER_HEALTH_OK\n", true, RollbackOutcome::Failed},
      {&kHoldService, "HEALTH_OK\n", false, RollbackOutcome::Failed},
      {&kScannerService, "SCANNER_HEALTH_OK\n", true, RollbackOutcome::Healthy},
      // No health check: running through is healthy.
      {&kLabelerService, "", true, RollbackOutcome::Healthy},
      {&kLabelerService, "", false, RollbackOutcome::Failed},
  };
  for (const auto& r : rows) {
    // HEALTH_OK from a run that failed is still Failed, and hold does not accept the scanner's
    // marker as its own.
    EXPECT_EQ(rollbackOutcome(*r.Row, r.Output, r.Ran), r.Want) << r.Row->Name << " " << r.Output;
  }
}

TEST(HealthVerdict, MainAndCompanionMarkersApart) {
  struct Row {
    const ServiceRow* Row;
    std::string Output, Want;
  } rows[] = {
      {&kHoldService, "HEALTH_OK\nSCANNER_HEALTH_FAIL\n", "ok"},
      {&kScannerService, "HEALTH_OK\nSCANNER_HEALTH_FAIL\n", "fail"},
      {&kHoldService, "SCANNER_HEALTH_OK\n", ""},
      {&kLabelerService, "HEALTH_OK\n", ""},
  };
  // One output can carry the markers of two services, and the row decides which is read: the first
  // two cases share their text yet give ok and fail. An empty verdict means no marker that counts
  // for this service.
  for (const auto& r : rows) EXPECT_EQ(healthVerdict(r.Output, *r.Row), r.Want) << r.Output;
}

TEST(UploadMismatch, TheLineOfTheInstallCheck) {
  // SHA-256 is 64 hex digits long; a for the local file and b for the arrived one show which side
  // each number in the message came from.
  const FileDigest local{12, std::string(64, 'a')};
  auto e =
      uploadMismatchOf("__UPLOAD_MISMATCH__ 4 " + std::string(64, 'b') + "\n", "tarn-hold", local);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), "uploaded tarn-hold does not match the local file (12 bytes, sha256 " +
                              std::string(64, 'a') + " expected; 4 " + std::string(64, 'b') +
                              " arrived)");
  // Other output gives no value, so a failed mv is not reported as a damaged upload.
  EXPECT_FALSE(uploadMismatchOf("mv: cannot move\n", "tarn-hold", local).has_value());
}

// The scripts whose output depends on the server, run there.
class ScriptsTest : public RemoteTest {
 protected:
  // Clears what an earlier test left at this address, then makes the directories the tests put
  // files in. The paths spell out quillon and must change together with kNames.
  void freshServer(const std::string& ip) {
    ASSERT_TRUE(harness().wipe(ip));
    auto r = directSSH().runSSH(ip, "mkdir -p /etc/quillon /etc/systemd/system /opt/quillon/bin",
                                Stream::Off);
    ASSERT_TRUE(r.ok()) << r.Output;
  }
  // Writes straight into the server's file tree from this side, without an ssh session.
  void putFile(const std::string& ip, const std::string& path, const std::string& text) {
    writeTextFile(harness().serverFile(ip, path), text);
  }
};

TEST_F(ScriptsTest, TheReadSessionOfAServerTellsEachServiceApart) {
  const std::string ip = "127.0.1.40";
  freshServer(ip);
  // Hold with its configuration (no final line end), unit and binary; the
  // scanner with nothing yet.
  putFile(ip, "/etc/quillon/hold.yaml", "server:\n    addr: :8080");
  putFile(ip, "/etc/systemd/system/quillon-hold.service", "[Unit]\n\n");
  putFile(ip, "/opt/quillon/bin/quillon-hold", "binary");
  // Hashed on this side from the same file, so the digest the script reports is compared with an
  // independent one.
  auto digest = digestFile(harness().serverFile(ip, "/opt/quillon/bin/quillon-hold"));
  ASSERT_TRUE(digest);

  const std::vector<const ServiceRow*> services = {&kHoldService, &kScannerService};
  SSHResult r = directSSH().runSSH(ip, serviceReadScript(kNames, services), Stream::Off);
  ASSERT_TRUE(r.ok()) << r.Output;
  // The reads come back in the order of services: 0 is hold, 1 is the scanner.
  auto reads = parseServiceRead(r.Output, r.Status, services.size());
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].Config.Text, "server:\n    addr: :8080");
  // The unit was written with two line ends and comes back without them.
  EXPECT_EQ(reads[0].Unit.Text, "[Unit]");
  EXPECT_TRUE(reads[0].BinaryThere);
  EXPECT_EQ(reads[0].BinarySha256, digest->Sha256);
  // The session succeeded, so an absent file is reported as missing, which is a finding about the
  // server and not a failed read.
  EXPECT_TRUE(reads[1].Config.missing());
  EXPECT_TRUE(reads[1].Unit.missing());
  EXPECT_FALSE(reads[1].BinaryThere);

  // A session that did not run gives every read its failure; output cut
  // before a part gives that part a failure of its own.
  auto lost = parseServiceRead("", fail("ssh root@x failed"), 1);
  EXPECT_FALSE(lost[0].Config.ok());
  EXPECT_FALSE(lost[0].Unit.ok());
  EXPECT_FALSE(lost[0].BinaryThere);
  // The status passed here is a success, so the unit's failure can come only from part 1 not being
  // in the output.
  auto cut = parseServiceRead("\n__UPCLOUD_PART__ 0\nkey: 1\n", {}, 1);
  EXPECT_EQ(cut[0].Config.Text, "key: 1");
  EXPECT_FALSE(cut[0].Unit.ok());
}

TEST_F(ScriptsTest, TheDeployScriptStopsAtItsFirstFailingStep) {
  const std::string ip = "127.0.1.41";
  freshServer(ip);
  using K = DeployStep::Kind;
  // Each step in a subshell of its own: a step's umask and exit stay in it.
  const std::vector<DeployStep> steps = {
      {K::SetUp, &kScannerService, "umask 077\necho set up\nexit 0\n"},
      {K::Config, &kScannerService, "touch /tmp/after-setup; echo written"},
      {K::KeepPrevious, &kHoldService, "echo keeping; false\necho never"},
      {K::Restart, &kHoldService, "echo restarted > /tmp/restarted"},
  };
  const std::string script = deployScript(steps);
  SSHResult r = directSSH().runSSH(ip, script, Stream::Off);
  EXPECT_FALSE(r.ok()) << r.Output;
  auto runs = parseDeployScript(r.Output, steps);
  ASSERT_EQ(runs.size(), steps.size());
  // The first step ends with exit 0, which must end that step alone: it still counts as done and
  // the second one runs.
  EXPECT_TRUE(runs[0].Began && runs[0].Done);
  EXPECT_EQ(runs[0].Output, "set up\n");
  EXPECT_TRUE(runs[1].Done);
  EXPECT_EQ(runs[1].Output, "written\n");
  EXPECT_TRUE(runs[2].Began);
  EXPECT_FALSE(runs[2].Done);
  // The echo after false would succeed and hide the failure if the step ran on, so "never" must
  // not appear.
  EXPECT_EQ(runs[2].Output, "keeping\n");
  EXPECT_FALSE(runs[3].Began);
  // Looks at the server's files as well, so this does not rest on the parser alone.
  EXPECT_FALSE(std::filesystem::exists(harness().serverFile(ip, "/tmp/restarted")));
  // The first step's umask stayed inside it.
  struct stat st {};
  ASSERT_EQ(::stat(harness().serverFile(ip, "/tmp/after-setup").c_str(), &st), 0);
  // 0044 is read permission for group and others. A leaked umask of 077 would create the file as
  // 0600 and give 0 here; with the common 022 it is 0644, which gives 0044.
  EXPECT_NE(st.st_mode & 0044, 0u);
}

TEST_F(ScriptsTest, KeepPreviousKeepsOnlyTheBinaryLastInstalled) {
  const std::string ip = "127.0.1.42";
  freshServer(ip);
  const std::string bin = "/opt/quillon/bin/quillon-hold";
  putFile(ip, bin, "release 1");
  auto digest = digestFile(harness().serverFile(ip, bin));
  ASSERT_TRUE(digest);
  struct Row {
    const char* What;
    std::string Installed;
    bool Unchecked;
  } rows[] = {
      {"nothing recorded: kept", "", false},
      {"the one recorded: kept", digest->Sha256, false},
      {"another one: left alone", std::string(64, '0'), true},
  };
  for (const auto& row : rows) {
    // A copy kept by the row before would otherwise still be there and make the last row look as
    // if it had kept the binary.
    std::filesystem::remove(harness().serverFile(ip, bin + ".previous"));
    SSHResult r = directSSH().runSSH(ip, keepPreviousScript(kHoldService, kNames, row.Installed),
                                     Stream::Off);
    // Leaving the binary alone is no failure: the script still succeeds and says so in its output,
    // which previousUnchecked reads.
    ASSERT_TRUE(r.ok()) << row.What << r.Output;
    EXPECT_EQ(previousUnchecked(r.Output), row.Unchecked) << row.What;
    EXPECT_EQ(std::filesystem::exists(harness().serverFile(ip, bin + ".previous")), !row.Unchecked)
        << row.What;
  }
}

}  // namespace
}  // namespace upcloud::test
