// Rendering of the built-in templates: service configurations, systemd units
// and the first-boot script of each server. Everything here is a pure
// function of its arguments (the scanner secret aside): identical inputs give
// identical bytes, which the first-boot drift check relies on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/naming.h"
#include "render/catalogue.h"

namespace upcloud {

// The fields of a systemd unit template.
struct serviceUnitParams {
  std::string DisplayName;
  std::string User;
  std::string BinaryPath;
  std::string ConfigPath;
  std::string DataDir;
  std::string ServiceName;
};

// The fields of the first-boot script template.
struct cloudInitParams {
  std::string BinaryName;
  std::string ServiceUnit;  // the rendered unit text
  std::string ConfigYAML;   // the rendered configuration text
  std::string ConfigPath;
  std::string ServiceName;
  std::string DataDir;
  std::string InstallDir;
  std::string SystemUser;
  std::string ConfigDir;
  std::string LogFile;
  std::string DisplayName;
};

// Renders one of the four configuration templates with vals. Errors:
// "parse config template: {}" / "render config template: {}".
[[nodiscard]] Result<std::string> renderConfig(std::string_view tmplStr, const ConfigValues& vals);

// Renders a unit template from explicit fields (the fields of the main
// services' units). Errors:
// "parse service template: {}" / "render service template: {}".
[[nodiscard]] Result<std::string> renderServiceUnit(std::string_view tmplStr,
                                                    const serviceUnitParams& p);

// Renders the unit of a catalogue service with its names from n (the unit
// fields, and for a companion the main service of its server). Errors:
// "parse <what> template: {}" / "render <what> template: {}", what being
// row.UnitWhat ("service", "scanner service").
[[nodiscard]] Result<std::string> renderUnit(const ServiceRow& row, const Naming& n);

// Renders cloudInitTmpl. ConfigYAML and ServiceUnit go into quoted
// here-documents unchanged; a ConfigYAML with a line "CFGEOF" or a ServiceUnit
// with a line "SVCEOF" is refused (kind Invalid) rather than emitted. Errors:
// "parse cloudinit template: {}" / "render cloudinit template: {}".
[[nodiscard]] Result<std::string> generateCloudInit(const cloudInitParams& p);

// The first-boot script of a server: its main service's script, followed by
// one phase per service of companions (in the order given), which sets that
// service up beside it. Errors: "<name> config: {}", "<name> service unit:
// {}" for the main service and each companion, or an error of
// generateCloudInit unchanged.
[[nodiscard]] Result<std::string> generateServerCloudInit(
    Host host, const InfraConfig& cfg, const ConfigValues& vals,
    const std::vector<const ServiceRow*>& companions);

// What the setup script of a companion prints, followed by the path, when it
// keeps a configuration file that is there already.
inline constexpr std::string_view kConfigKeptMarker = "Config kept:";

// The script that sets a companion service up on a server that runs without
// it, as its phase of the first-boot script does on a new server: the
// service user (made by the first-boot script's own line), then the phase's
// text, except that a configuration file that is there already is kept (the
// script prints kConfigKeptMarker and the path instead). It ends by printing
// "=== <Title> setup complete ===". Errors: "<name> config: {}", "<name>
// service unit: {}", "parse cloudinit template: {}" / "render cloudinit
// template: {}".
[[nodiscard]] Result<std::string> generateCompanionSetup(const ServiceRow& row, const Naming& n,
                                                         const ConfigValues& vals);

// 32 bytes from OpenSSL's secure random source as 64 lower-case hex digits.
// Fails only when the random source does; callers add "generate scanner
// secret: {}".
[[nodiscard]] Result<std::string> generateScannerSecret();

}  // namespace upcloud
