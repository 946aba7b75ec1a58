/*
 * Pins the names and paths that are built from one client name, with each expected string written
 * out in full so that a changed pattern shows at once. The client name goes in unchanged
 * everywhere except in the display name.
 */
#include "core/naming.h"

#include <gtest/gtest.h>

namespace upcloud {
namespace {

TEST(Naming, DerivesEveryNameFromTheClientName) {
  Naming n{"quillon"};
  struct Row {
    std::string Got, Want;
  } rows[] = {
      {n.DisplayName(), "Quillon"},
      {n.SystemUser(), "quillon"},
      {n.InstallDir(), "/opt/quillon"},
      {n.ConfigDir(), "/etc/quillon"},
      {n.BasePath(), "/var/lib/quillon"},
      {n.LogFile(), "/var/log/quillon-setup.log"},
      {n.Appview(), "quillon-appview"},
      {n.Hold(), "quillon-hold"},
      {n.AppviewConfigPath(), "/etc/quillon/appview.yaml"},
      {n.HoldConfigPath(), "/etc/quillon/hold.yaml"},
      {n.NetworkName(), "quillon-private"},
      {n.LBName(), "quillon-lb"},
      {n.Scanner(), "quillon-scanner"},
      {n.ScannerConfigPath(), "/etc/quillon/scanner.yaml"},
      {n.ScannerDataDir(), "/var/lib/quillon/scanner"},
      {n.Labeler(), "quillon-labeler"},
      {n.LabelerConfigPath(), "/etc/quillon/labeler.yaml"},
      {n.LabelerDataDir(), "/var/lib/quillon/labeler"},
      {n.S3Name(), "quillon"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.Got, r.Want);
}

TEST(Naming, DisplayNameChangesOnlyTheFirstByte) {
  EXPECT_EQ(Naming{"Quillon"}.DisplayName(), "Quillon");
  // The remaining bytes are not lowered, so "qUILL" gives "QUILL" and not "Quill".
  EXPECT_EQ(Naming{"qUILL"}.DisplayName(), "QUILL");
  EXPECT_EQ(Naming{"9lives"}.DisplayName(), "9lives");
  // A multi-byte first character is left as it is.
  EXPECT_EQ(Naming{"\xc3\xa9t\xc3\xa9"}.DisplayName(), "\xc3\xa9t\xc3\xa9");
}

TEST(Naming, EmptyClientNameGivesTheFixedPartsAlone) {
  Naming n{""};
  EXPECT_EQ(n.DisplayName(), "");
  EXPECT_EQ(n.InstallDir(), "/opt/");
  EXPECT_EQ(n.Appview(), "-appview");
  // The parts are put together without cleaning the path, so an empty name leaves a double slash.
  EXPECT_EQ(n.ScannerDataDir(), "/var/lib//scanner");
}

TEST(Naming, InfraConfigAppliesNoDefault) {
  InfraConfig cfg;
  // An unset name stays empty here, whereas a decoded state record without one falls back to
  // "quillon".
  EXPECT_EQ(cfg.Naming().ClientName, "");
  cfg.ClientName = "acme";
  EXPECT_EQ(cfg.Naming().Hold(), "acme-hold");
}

TEST(Naming, HoldDomain) {
  // The zone becomes the leftmost label, followed by the fixed "cove" and then the base domain.
  EXPECT_EQ(holdDomainFor("fi-hel2", "example.com"), "fi-hel2.cove.example.com");
}

}  // namespace
}  // namespace upcloud
