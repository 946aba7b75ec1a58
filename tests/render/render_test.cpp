// Field substitution, units, first-boot scripts and the scanner secret.
#include "render/render.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "render/heredoc.h"
#include "render/templates.h"

namespace upcloud {
namespace {

// Checks the text that rendering produces, without running any of it: templates filled from
// ConfigValues, systemd units, and the first-boot and companion scripts that wrap both in
// here-documents. Most script tests share one client name and one set of plain values, then
// compare whole scripts or the pieces between known markers. Several build the expected text by
// rendering the configuration or unit separately and looking for it inside the script. The rest
// cover refusals, where the exact error message matters, and the generated scanner secret.
InfraConfig quillon() {
  InfraConfig c;
  c.ClientName = "quillon";
  return c;
}

// Plain one-line values, so no here-document check trips unless a test changes a field. The
// scanner secret has the length of a generated one, 64 characters.
ConfigValues someValues() {
  ConfigValues v;
  v.S3Endpoint = "https://abc.upcloudobjects.com";
  v.S3Region = "europe-1";
  v.S3Bucket = "quillon";
  v.S3AccessKey = "AKIA1";
  v.S3SecretKey = "secret1";
  v.Zone = "fi-hel2";
  v.HoldDomain = "fi-hel2.cove.registry.example.com";
  v.HoldDid = "did:web:fi-hel2.cove.registry.example.com";
  v.BasePath = "/var/lib/quillon";
  v.ScannerSecret = std::string(64, 'f');
  return v;
}

TEST(FieldTemplate, SubstitutesFieldsAsTheyStand) {
  ConfigValues v;
  v.BasePath = "/data";
  v.HoldDid = "it's $HOME \\n {{.BasePath}}";
  // In the last line the first two closing braces end the field and the other two are ordinary
  // text, which gives /data}}. The value of HoldDid contains a field reference itself, to show
  // that substitution makes a single pass.
  auto out = renderConfig("a: \"{{.BasePath}}/x\"\nb: {{.HoldDid}}\nc: {{.BasePath}}}}\n", v);
  ASSERT_TRUE(out) << out.error().message();
  // No quoting or escaping, and a value is never read as a template.
  EXPECT_EQ(*out, "a: \"/data/x\"\nb: it's $HOME \\n {{.BasePath}}\nc: /data}}\n");
}

TEST(FieldTemplate, Errors) {
  struct {
    std::string Tmpl;
    std::string Want;
  } rows[] = {
      {"a: 1\nb: {{.Nope}}\n",
       "render config template: template: config:2:4: executing \"config\" at <.Nope>: can't "
       "evaluate field Nope in type ConfigValues"},
      {"a: {{ .BasePath }}\n",
       "parse config template: template: config:1: malformed field reference \"{{ .BasePath }}\""},
      {"a: {{BasePath}}\n",
       "parse config template: template: config:1: malformed field reference \"{{BasePath}}\""},
      {"a: 1\n\nb: {{.BasePath\n}}\n",
       "parse config template: template: config:3: unclosed action"},
      {"a: {{.}}\n",
       "parse config template: template: config:1: malformed field reference \"{{.}}\""},
  };
  for (const auto& r : rows) {
    auto out = renderConfig(r.Tmpl, ConfigValues{});
    ASSERT_FALSE(out) << r.Tmpl;
    EXPECT_EQ(out.error().message(), r.Want);
    EXPECT_TRUE(out.error().is(ErrorKind::Invalid));
  }
  auto unit = renderServiceUnit("X={{.Zone}}\n", serviceUnitParams{});
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error().message(),
            "render service template: template: service:1:3: executing \"service\" at <.Zone>: "
            "can't evaluate field Zone in type serviceUnitParams");
}

// Compares the unit byte for byte, so a change to any directive or blank line has to be made here
// as well. The next test looks at single lines of the other units.
TEST(Units, AppviewUnitForQuillon) {
  auto unit = renderUnit(kAppviewService, Naming{"quillon"});
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit, R"([Unit]
Description=Quillon AppView (Registry + Web UI)
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
User=quillon
Group=quillon
ExecStart=/opt/quillon/bin/quillon-appview serve --config /etc/quillon/appview.yaml
Restart=on-failure
RestartSec=5

ReadWritePaths=/var/lib/quillon
ProtectSystem=strict
ProtectHome=yes
NoNewPrivileges=yes
PrivateTmp=yes

StandardOutput=journal
StandardError=journal
SyslogIdentifier=quillon-appview

[Install]
WantedBy=multi-user.target
)");
}

// The four units share every line but these.
TEST(Units, DifferOnlyInDescriptionOrderingAndRestartDelay) {
  Naming n{"quillon"};
  auto hold = renderUnit(kHoldService, n);
  auto scanner = renderUnit(kScannerService, n);
  auto labeler = renderUnit(kLabelerService, n);
  ASSERT_TRUE(hold && scanner && labeler);
  // Returns the first line that starts with prefix, without its line break. Searching for a break
  // before the prefix keeps it from matching in the middle of a line, but also means the text's
  // very first line is never found. A missing line gives an empty string, which fails the
  // comparisons below.
  auto line = [](const std::string& text, const std::string& prefix) {
    size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) return std::string();
    size_t end = text.find('\n', at + 1);
    return text.substr(at + 1, end - at - 1);
  };
  EXPECT_EQ(line(*hold, "Description="), "Description=Quillon Hold (Storage Service)");
  EXPECT_EQ(line(*hold, "RestartSec="), "RestartSec=5");
  EXPECT_EQ(line(*scanner, "Description="), "Description=Quillon Scanner (Vulnerability Scanning)");
  EXPECT_EQ(line(*scanner, "After="), "After=network-online.target quillon-hold.service");
  EXPECT_EQ(line(*scanner, "RestartSec="), "RestartSec=10");
  EXPECT_EQ(line(*scanner, "ExecStart="),
            "ExecStart=/opt/quillon/bin/quillon-scanner serve --config /etc/quillon/scanner.yaml");
  EXPECT_EQ(line(*scanner, "ReadWritePaths="), "ReadWritePaths=/var/lib/quillon");
  EXPECT_EQ(line(*labeler, "Description="), "Description=Quillon Labeler (Content Moderation)");
  EXPECT_EQ(line(*labeler, "After="), "After=network-online.target quillon-appview.service");
  EXPECT_EQ(line(*labeler, "SyslogIdentifier="), "SyslogIdentifier=quillon-labeler");
  for (const std::string* u : {&*hold, &*scanner, &*labeler}) {
    EXPECT_EQ(line(*u, "Wants="), "Wants=network-online.target");
    EXPECT_TRUE(u->ends_with("[Install]\nWantedBy=multi-user.target\n"));
  }
}

TEST(CloudInit, MainScriptIsAPrefixOfTheScriptWithItsPhase) {
  ConfigValues v = someValues();
  auto hold = generateServerCloudInit(Host::Hold, quillon(), v, {});
  auto holdScanner = generateServerCloudInit(Host::Hold, quillon(), v, {&kScannerService});
  auto appview = generateServerCloudInit(Host::Appview, quillon(), v, {});
  auto appviewLabeler = generateServerCloudInit(Host::Appview, quillon(), v, {&kLabelerService});
  ASSERT_TRUE(hold && holdScanner && appview && appviewLabeler);
  // Asserted rather than expected, because the phases are cut out below by the main script's
  // length; without a true prefix that cut would land at an arbitrary place.
  ASSERT_TRUE(holdScanner->starts_with(*hold));
  ASSERT_TRUE(appviewLabeler->starts_with(*appview));
  EXPECT_TRUE(hold->ends_with("\necho \"=== Setup complete at $(date -u) ===\"\n"));

  auto scannerConfig = renderConfig(scannerConfigTmpl, v);
  auto scannerUnit = renderUnit(kScannerService, Naming{"quillon"});
  ASSERT_TRUE(scannerConfig && scannerUnit);
  // The umask is set in a subshell, so the configuration is created with mode 0600 (0666 without
  // the 077 bits) while the unit written later keeps the script's own umask. Group access comes
  // afterwards, from chmod and chown. The line break before each delimiter is added to whatever
  // the rendered text ends with.
  EXPECT_EQ(holdScanner->substr(hold->size()),
            "\n# === Scanner Setup ===\n\n"
            "# Scanner data dirs\n"
            "mkdir -p '/var/lib/quillon/scanner/vulndb' '/var/lib/quillon/scanner/tmp'\n"
            "chown -R 'quillon:quillon' '/var/lib/quillon/scanner'\n"
            "\n# Scanner config\n"
            "(umask 077\n"
            "cat > '/etc/quillon/scanner.yaml' << 'CFGEOF'\n" +
                *scannerConfig +
                "\nCFGEOF\n"
                ")\n"
                "chmod 0640 '/etc/quillon/scanner.yaml'\n"
                "chown 'root:quillon' '/etc/quillon/scanner.yaml'\n"
                "\n# Scanner systemd service\n"
                "cat > '/etc/systemd/system/quillon-scanner.service' << 'SVCEOF'\n" +
                *scannerUnit +
                "\nSVCEOF\n"
                "systemctl daemon-reload\n"
                "systemctl enable 'quillon-scanner'\n"
                "\necho \"=== Scanner setup complete ===\"\n");

  std::string phase = appviewLabeler->substr(appview->size());
  EXPECT_TRUE(
      phase.starts_with("\n# === Labeler Setup ===\n\n# Labeler data dirs\n"
                        "mkdir -p '/var/lib/quillon/labeler'\n"
                        "chown -R 'quillon:quillon' '/var/lib/quillon/labeler'\n"))
      << phase;
  EXPECT_NE(phase.find("(umask 077\ncat > '/etc/quillon/labeler.yaml' << 'CFGEOF'\n"),
            std::string::npos);
  EXPECT_NE(phase.find("systemctl enable 'quillon-labeler'\n"), std::string::npos);
  EXPECT_TRUE(phase.ends_with("\necho \"=== Labeler setup complete ===\"\n"));
}

TEST(CompanionSetup, IsTheFirstBootPhaseKeepingAnExistingConfiguration) {
  ConfigValues v = someValues();
  for (const ServiceRow* row : {&kScannerService, &kLabelerService}) {
    SCOPED_TRACE(row->Name);
    const Host host = row->On;
    auto main = generateServerCloudInit(host, quillon(), v, {});
    auto withPhase = generateServerCloudInit(host, quillon(), v, {row});
    auto setup = generateCompanionSetup(*row, Naming{"quillon"}, v);
    ASSERT_TRUE(main && withPhase && setup) << (setup ? "" : setup.error().message());
    const std::string phase = withPhase->substr(main->size());

    // The service user as the first-boot script makes it, then its phase.
    const std::string head =
        "set -euo pipefail\numask 027\n\n# Service user\n"
        "useradd --system --no-create-home --shell /usr/sbin/nologin 'quillon' || true\n";
    ASSERT_TRUE(setup->starts_with(head)) << *setup;
    EXPECT_NE(main->find("\nuseradd --system --no-create-home --shell /usr/sbin/nologin 'quillon' "
                         "|| true\n"),
              std::string::npos);
    std::string body = setup->substr(head.size());

    // The phase's own text, with only the configuration's write guarded,
    // and each file written beside its place and renamed into it once whole.
    const std::string path = row->configPath(Naming{"quillon"});
    const std::string unit =
        "/etc/systemd/system/" + row->serviceName(Naming{"quillon"}) + ".service";
    const std::string guard = "if [ ! -f '" + path + "' ]; then\n";
    const std::string otherwise = "else\n    echo 'Config kept: " + path + "'\nfi\n";
    const std::string configMove = "mv -f '" + path + ".new' '" + path + "'\n";
    const std::string unitMove = "mv -f '" + unit + ".new' '" + unit + "'\n";
    size_t g = body.find(guard);
    size_t o = body.find(otherwise);
    ASSERT_NE(g, std::string::npos) << body;
    ASSERT_NE(o, std::string::npos) << body;
    EXPECT_LT(g, o);
    // The configuration is renamed after its chown, the unit before the
    // reload that reads it.
    const size_t cm = body.find(configMove);
    const size_t um = body.find(unitMove);
    ASSERT_NE(cm, std::string::npos) << body;
    ASSERT_NE(um, std::string::npos) << body;
    EXPECT_LT(body.find("chown 'root:quillon' '" + path + ".new'\n"), cm);
    EXPECT_EQ(cm + configMove.size(), o) << body;
    EXPECT_EQ(body.find("SVCEOF\n" + unitMove + "systemctl daemon-reload\n"),
              um - std::string("SVCEOF\n").size())
        << body;
    body.erase(um, unitMove.size());
    body.erase(o, otherwise.size());
    body.erase(cm, configMove.size());
    body.erase(g, guard.size());
    for (const std::string& p : {path, unit}) {
      for (size_t at = body.find(p + ".new"); at != std::string::npos; at = body.find(p + ".new")) {
        body.erase(at + p.size(), 4);
      }
    }
    EXPECT_EQ(body, phase);
  }
}

TEST(CloudInit, MainScriptCarriesTheConfigurationAndUnitUnchanged) {
  ConfigValues v = someValues();
  auto script = generateServerCloudInit(Host::Appview, quillon(), v, {});
  auto config = renderConfig(appviewConfigTmpl, v);
  auto unit = renderUnit(kAppviewService, Naming{"quillon"});
  ASSERT_TRUE(script && config && unit);
  EXPECT_TRUE(script->starts_with(
      "#!/bin/bash\nset -euo pipefail\nexec > >(tee '/var/log/quillon-setup.log') 2>&1\n\n"
      "echo \"=== Quillon Setup: quillon-appview ===\"\n"));
  // The fragment runs up to "else" because the main script, too, writes its configuration inside a
  // condition. The mode and owner are set in that same branch, so a configuration that is kept is
  // not touched by them.
  EXPECT_NE(script->find("(umask 077\ncat > '/etc/quillon/appview.yaml' << 'CFGEOF'\n" + *config +
                         "\nCFGEOF\n)\n    chmod 0640 '/etc/quillon/appview.yaml'\n"
                         "    chown 'root:quillon' '/etc/quillon/appview.yaml'\nelse\n"),
            std::string::npos);
  EXPECT_NE(
      script->find("cat > '/etc/systemd/system/quillon-appview.service' << 'SVCEOF'\n" + *unit +
                   "\nSVCEOF\nsystemctl daemon-reload\n"
                   "systemctl enable 'quillon-appview'\n"),
      std::string::npos);
}

TEST(CloudInit, IdenticalInputsGiveIdenticalBytesAndAnyChangeShows) {
  ConfigValues v = someValues();
  auto a = generateServerCloudInit(Host::Hold, quillon(), v, {&kScannerService});
  auto b = generateServerCloudInit(Host::Hold, quillon(), v, {&kScannerService});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);

  std::set<std::string> seen{*a};
  // True only when the script differs from every one generated so far, not just from the first:
  // insert reports false for text already in the set. Two different changes leading to the same
  // script would therefore fail as well.
  auto changed = [&](ConfigValues w, InfraConfig c = quillon()) {
    auto s = generateServerCloudInit(Host::Hold, c, w, {&kScannerService});
    EXPECT_TRUE(s);
    return s && seen.insert(*s).second;
  };
  ConfigValues w = v;
  w.S3SecretKey = "rotated";
  EXPECT_TRUE(changed(w));
  // Starting again from v keeps each case to a single changed field; otherwise an earlier change
  // could hide one that has no effect.
  w = v;
  w.S3AccessKey = "AKIA2";
  EXPECT_TRUE(changed(w));
  w = v;
  w.ScannerSecret = std::string(64, 'e');
  EXPECT_TRUE(changed(w));  // only the scanner phase and the hold config hold it
  w = v;
  w.HoldDomain = "de-fra1.cove.registry.example.com";
  EXPECT_TRUE(changed(w));
  InfraConfig other = quillon();
  other.ClientName = "otter";
  EXPECT_TRUE(changed(v, other));
  // The zone and the hold's DID are not used by the hold's files.
  w = v;
  w.Zone = "de-fra1";
  // Compared with the first script directly, since here the change must not show.
  auto same = generateServerCloudInit(Host::Hold, quillon(), w, {&kScannerService});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *a);
}

// Content holding a line equal to a here-document delimiter would run the
// rest of the file as root commands: it is refused.
TEST(CloudInit, RefusesContentThatWouldEndItsHereDocument) {
  ConfigValues v = someValues();
  // The value brings its own line breaks on both sides, so the delimiter stands alone on a line
  // whatever the template puts around the field.
  v.S3SecretKey = "x\nCFGEOF\ntouch /pwned";
  auto hold = generateServerCloudInit(Host::Hold, quillon(), v, {});
  ASSERT_FALSE(hold);
  EXPECT_TRUE(hold.error().is(ErrorKind::Invalid));
  EXPECT_EQ(hold.error().message(),
            "render cloudinit template: config /etc/quillon/hold.yaml: content has a line "
            "\"CFGEOF\", which would end its here-document");

  // Every value of the phases' configurations is in the main one as well,
  // so the main script's check comes first.
  v = someValues();
  v.ScannerSecret = "\nCFGEOF\n";
  auto withScanner = generateServerCloudInit(Host::Hold, quillon(), v, {&kScannerService});
  ASSERT_FALSE(withScanner);
  EXPECT_TRUE(withScanner.error().message().starts_with(
      "render cloudinit template: config /etc/quillon/hold.yaml: "));

  // Filling the parameters by hand gets a bad line into the unit text, which the values used above
  // do not reach. The configuration is harmless here so that the error can only come from the
  // unit.
  cloudInitParams p;
  p.ConfigYAML = "a: 1\n";
  p.ServiceUnit = "[Unit]\nSVCEOF\n";
  p.ServiceName = "quillon-hold";
  auto unit = generateCloudInit(p);
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error().message(),
            "render cloudinit template: service unit quillon-hold: content has a line "
            "\"SVCEOF\", which would end its here-document");
  // The same word inside a line is harmless.
  p.ServiceUnit = "# not SVCEOF\nSVCEOF \n";
  // Only a line equal to the delimiter ends a here-document. The second line here has a trailing
  // space, which is enough to make it content.
  EXPECT_TRUE(generateCloudInit(p));
}

TEST(Heredoc, WriteCommand) {
  // A body that ends in a line break goes straight on to the delimiter, and one that does not,
  // like the unit below, gets a break added. The command itself ends without one, so a caller must
  // add it before any further command. Quoting the delimiter keeps the shell from expanding the
  // body.
  auto cfg = heredocWriteCommand("/etc/q/a.yaml", kConfigDelimiter, "a: 1\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, "cat > /etc/q/a.yaml << 'CFGEOF'\na: 1\nCFGEOF");
  auto unit = heredocWriteCommand("/etc/systemd/system/q.service", kUnitDelimiter, "[Unit]");
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit, "cat > /etc/systemd/system/q.service << 'SVCEOF'\n[Unit]\nSVCEOF");
  // The delimiter as the only line, as the last line without a break, as the first line, and as
  // the last line with a break: a check that searched only for breaks on both sides would miss
  // some of these.
  for (const char* body : {"CFGEOF", "a\nCFGEOF", "CFGEOF\nb\n", "a\nCFGEOF\n"}) {
    auto bad = heredocWriteCommand("/x", kConfigDelimiter, body);
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(bad.error().is(ErrorKind::Invalid));
  }
  EXPECT_TRUE(heredocWriteCommand("/x", kConfigDelimiter, "CFGEOF2\n xCFGEOF\n"));
}

TEST(ScannerSecret, SixtyFourLowerHexDigitsAndFreshEachTime) {
  auto a = generateScannerSecret();
  auto b = generateScannerSecret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  // The search finds nothing only if every character is in the set, so an upper-case digit fails
  // too. At four bits a digit, 64 digits stand for 32 bytes.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace upcloud
