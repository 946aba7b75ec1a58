/*
 * Checks with literal inputs, and no server, how a restart script's output becomes verdict lines,
 * which of its lines the operator still sees, and which config values follow from a recorded
 * state. The tests share nothing, so each can run alone. The first two walk a table of rows and
 * print the row's name or input on a mismatch.
 */
#include "commands/update.h"

#include <gtest/gtest.h>

namespace upcloud {
namespace {

// SCANNER_HEALTH_OK contains HEALTH_OK, so a plain substring search would credit the scanner's
// verdict to the hold. A missing marker also reads differently by role: the main service is
// reported as inconclusive, a companion gets no line.
TEST(HealthReport, VerdictsFromTheRestartOutput) {
  const std::string hint = "  Check: ssh root@127.0.1.2 journalctl -u quillon-hold -n 50\n";
  const std::string scannerHint =
      "  Check: ssh root@127.0.1.2 journalctl -u quillon-scanner -n 50\n";
  struct Row {
    const char* What;
    // The companion's unit name; when empty, no companion is passed and its markers in the output
    // count for nothing.
    std::string Scanner;
    std::string Output;
    std::string Want;
  } rows[] = {
      {"healthy", "", "HEALTH_OK\n", "  hold: updated and healthy\n"},
      {"failed", "", "HEALTH_FAIL\n", "  hold: updated but health check failed!\n" + hint},
      {"inconclusive: no marker", "", "", "  hold: updated (health check inconclusive)\n"},
      {"scanner markers never count for the main service", "quillon-scanner", "SCANNER_HEALTH_OK\n",
       "  hold: updated (health check inconclusive)\n  scanner: updated and healthy\n"},
      {"main fails, scanner healthy", "quillon-scanner", "HEALTH_FAIL\nSCANNER_HEALTH_OK\n",
       "  hold: updated but health check failed!\n" + hint + "  scanner: updated and healthy\n"},
      {"both fail", "quillon-scanner", "HEALTH_FAIL\r\nSCANNER_HEALTH_FAIL\n",
       "  hold: updated but health check failed!\n" + hint +
           "  scanner: updated but health check failed!\n" + scannerHint},
      {"no scanner verdict without its marker", "quillon-scanner", "HEALTH_OK\n",
       "  hold: updated and healthy\n"},
      {"scanner ignored when not enabled", "", "HEALTH_OK\nSCANNER_HEALTH_FAIL\n",
       "  hold: updated and healthy\n"},
  };
  for (const auto& r : rows) {
    std::vector<HealthCheck> companions;
    // The last field is the marker's stem, completed by _OK or _FAIL in the output.
    if (!r.Scanner.empty()) companions.push_back({"scanner", r.Scanner, "SCANNER_HEALTH"});
    EXPECT_EQ(healthReport("127.0.1.2", {"hold", "quillon-hold", "HEALTH"}, companions, r.Output),
              r.Want)
        << r.What;
  }
}

// What the operator is shown of a restart or rollback script: everything
// but the whole lines the tool judges it by.
TEST(WithoutMarkerLines, KeepsEverythingButTheMarkers) {
  struct Row {
    std::string Output, Shown;
  } rows[] = {
      {"HEALTH_OK\n", ""},
      {"Job for x failed.\nHEALTH_FAIL\nSCANNER_HEALTH_OK\n", "Job for x failed.\n"},
      {"  HEALTH_OK \r\nNO_PREVIOUS\nnot HEALTH_OK\n", "not HEALTH_OK\n"},
      {"warning: a\nwarning: b", "warning: a\nwarning: b\n"},
      {"", ""},
  };
  // Blanks and a carriage return around a marker don't save it, but other words on the line do. An
  // unterminated last line gains a newline: "warning: b" comes back as "warning: b\n".
  for (const auto& r : rows) {
    EXPECT_EQ(withoutMarkerLines(r.Output), r.Shown) << ::testing::PrintToString(r.Output);
  }
}

TEST(ConfigValsFromState, DerivesFromTheStateAlone) {
  InfraState s;
  s.Zone = "de-fra1";
  s.ClientName = "acme";
  s.ObjectStorage = {"os", "https://x.upcloudobjects.com", "europe-1", "acme", "AKIA1"};
  s.ScannerSecret = "abc";
  ConfigValues v = configValsFromState(s);
  EXPECT_EQ(v.S3Endpoint, "https://x.upcloudobjects.com");
  EXPECT_EQ(v.S3Region, "europe-1");
  EXPECT_EQ(v.S3Bucket, "acme");
  EXPECT_EQ(v.S3AccessKey, "AKIA1");
  // The state filled in above holds an access key but no secret one, so this stays empty.
  EXPECT_EQ(v.S3SecretKey, "");
  // rfind from position 0 is a prefix test: the domain must start with the zone, and its ending is
  // left open.
  EXPECT_EQ(v.HoldDomain.rfind("de-fra1.cove.", 0), 0u);
  EXPECT_EQ(v.HoldDid, "did:web:" + v.HoldDomain);
  EXPECT_EQ(v.BasePath, "/var/lib/acme");
  EXPECT_EQ(v.ScannerSecret, "abc");
}

}  // namespace
}  // namespace upcloud
