// Rendering of the built-in templates: service configurations, systemd units
// and the first-boot script of each server. Everything here is a pure
// function of its arguments (the scanner secret aside): identical inputs give
// identical bytes, which the first-boot drift check relies on.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/naming.h"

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

// The scanner unit also names the hold service it runs beside.
struct scannerServiceUnitParams {
  std::string DisplayName;
  std::string User;
  std::string BinaryPath;
  std::string ConfigPath;
  std::string DataDir;
  std::string ServiceName;
  std::string HoldServiceName;
};

// The labeler unit also names the appview service it runs beside.
struct labelerServiceUnitParams {
  std::string DisplayName;
  std::string User;
  std::string BinaryPath;
  std::string ConfigPath;
  std::string DataDir;
  std::string ServiceName;
  std::string AppviewServiceName;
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

// The unit parameters of each service, all names and paths from n.
serviceUnitParams makeAppviewUnitParams(const Naming& n);
serviceUnitParams makeHoldUnitParams(const Naming& n);
scannerServiceUnitParams makeScannerUnitParams(const Naming& n);
labelerServiceUnitParams makeLabelerUnitParams(const Naming& n);

// Renders one of the four configuration templates with vals. Errors:
// "parse config template: %w" / "render config template: %w".
[[nodiscard]] Result<std::string> renderConfig(std::string_view tmplStr, const ConfigValues& vals);

// Renders appviewServiceTmpl or holdServiceTmpl. Errors:
// "parse service template: %w" / "render service template: %w".
[[nodiscard]] Result<std::string> renderServiceUnit(std::string_view tmplStr,
                                                    const serviceUnitParams& p);

// Renders scannerServiceTmpl. Errors: "parse scanner service template: %w" /
// "render scanner service template: %w".
[[nodiscard]] Result<std::string> renderScannerServiceUnit(const scannerServiceUnitParams& p);

// Renders labelerServiceTmpl. Errors: "parse labeler service template: %w" /
// "render labeler service template: %w".
[[nodiscard]] Result<std::string> renderLabelerServiceUnit(const labelerServiceUnitParams& p);

// Renders cloudInitTmpl. ConfigYAML and ServiceUnit go into quoted
// here-documents unchanged; a ConfigYAML with a line "CFGEOF" or a ServiceUnit
// with a line "SVCEOF" is refused (kind Invalid) rather than emitted. Errors:
// "parse cloudinit template: %w" / "render cloudinit template: %w".
[[nodiscard]] Result<std::string> generateCloudInit(const cloudInitParams& p);

// The appview server's first-boot script; with withLabeler the labeler phase
// follows the main script. Errors: "appview config: %w", "appview service
// unit: %w", "labeler config: %w", "labeler service unit: %w", or an error of
// generateCloudInit unchanged.
[[nodiscard]] Result<std::string> generateAppviewCloudInit(const InfraConfig& cfg,
                                                           const ConfigValues& vals,
                                                           bool withLabeler);

// The hold server's first-boot script; with withScanner the scanner phase
// follows the main script. Errors: "hold config: %w", "hold service unit: %w",
// "scanner config: %w", "scanner service unit: %w", or an error of
// generateCloudInit unchanged.
[[nodiscard]] Result<std::string> generateHoldCloudInit(const InfraConfig& cfg,
                                                        const ConfigValues& vals, bool withScanner);

// 32 bytes from OpenSSL's secure random source as 64 lower-case hex digits.
// Fails only when the random source does; callers add "generate scanner
// secret: %w".
[[nodiscard]] Result<std::string> generateScannerSecret();

}  // namespace upcloud
