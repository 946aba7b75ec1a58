// The service catalogue: one row per service of a deployment (appview, hold,
// scanner, labeler) with everything the renderer, provision, update and
// status know about it. Adding a service is one row here plus its
// configuration and unit templates (templates/, src/CMakeLists.txt).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/naming.h"
#include "core/state.h"
#include "render/templates.h"

namespace upcloud {

// The two servers of a deployment. Each is named after its main service and
// runs the companion services whose switch is on.
enum class Host { Appview, Hold };

inline constexpr std::array<Host, 2> kHosts = {Host::Appview, Host::Hold};

// A configuration value that the tool derives itself (a field of
// ConfigValues) and that another file or resource of the deployment must
// agree with: the hold's scanner.secret and the scanner's hold.secret, say.
// Where a server's file has the key with an empty value, the sync writes the
// derived one; a value the file already holds is never changed.
struct DerivedKey {
  // The key's path from the file's root mapping: {"scanner", "secret"}.
  std::array<const char*, 2> Path;
  std::string ConfigValues::*Field;
};

// The derived keys of the hold's and the scanner's configurations.
inline constexpr DerivedKey kHoldDerivedKeys[] = {
    {{"scanner", "secret"}, &ConfigValues::ScannerSecret},
    {{"storage", "secret_key"}, &ConfigValues::S3SecretKey},
};
inline constexpr DerivedKey kScannerDerivedKeys[] = {
    {{"hold", "secret"}, &ConfigValues::ScannerSecret},
};

struct ServiceRow {
  // The word in the tool's messages ("render appview config: ..."), the
  // update target, the load balancer's backend.
  const char* Name;
  // The title of its first-boot phase and of its status row.
  const char* Title;
  Host On;
  // nullptr for a server's main service, which always runs; for a companion
  // service the state's switch that turns it on.
  bool InfraState::*Switch;

  // Names and paths on the server. ServiceName is the unit, the binary under
  // <install dir>/bin and the syslog identifier.
  std::string (Naming::*ServiceName)() const;
  std::string (Naming::*ConfigPath)() const;
  // A companion's data directory, made with the subdirectories named here
  // (empty entries are none) by its first-boot phase and by update; nullptr
  // for a main service, whose data lives in the base path.
  std::string (Naming::*DataDir)() const;
  std::array<const char*, 2> DataSubdirs;

  // The configuration template (filled from ConfigValues) and the unit
  // template (filled from the unit fields; see render.h).
  const std::string_view* ConfigTmpl;
  const std::string_view* UnitTmpl;
  // How the unit template is called in errors ("parse <UnitWhat> template:
  // ...", "template: <UnitTmplName>:1: ...") and the record type its errors
  // name.
  const char* UnitWhat;
  const char* UnitTmplName;
  const char* UnitRecord;
  // The unit's extra field that names the main service of its server
  // ("HoldServiceName"), or nullptr.
  const char* UnitMainField;

  // The local build: the directory below the project root ("" for the root
  // itself), the package, and the output file under <root>/bin.
  const char* BuildDir;
  const char* BuildPackage;
  const char* BuildOutput;

  // The port it serves on its server, the path of its health URL there
  // (nullptr: no health check) and the marker its verdict carries in the
  // output of update's restart script ("HEALTH" gives HEALTH_OK/HEALTH_FAIL).
  int Port;
  const char* HealthPath;
  const char* HealthMarker;

  // The keys of its configuration that hold values the tool derives.
  std::span<const DerivedKey> Derived;

  bool isMain() const { return Switch == nullptr; }
  // A main service always; a companion when its switch is on in s.
  bool enabledIn(const InfraState& s) const { return isMain() || s.*Switch; }
  // "http://localhost:<Port><HealthPath>", or empty without a health path.
  std::string healthURL() const;
  std::string serviceName(const Naming& n) const { return (n.*ServiceName)(); }
  std::string configPath(const Naming& n) const { return (n.*ConfigPath)(); }
  // Where its binary lives on the server: <install dir>/bin/<service name>.
  std::string binaryPath(const Naming& n) const;
};

inline constexpr ServiceRow kAppviewService{
    "appview",
    "Appview",
    Host::Appview,
    nullptr,
    &Naming::Appview,
    &Naming::AppviewConfigPath,
    nullptr,
    {nullptr, nullptr},
    &appviewConfigTmpl,
    &appviewServiceTmpl,
    "service",
    "service",
    "serviceUnitParams",
    nullptr,
    "",
    "./cmd/appview",
    "tarn-appview",
    5000,
    "/health",
    "HEALTH",
    {},
};

inline constexpr ServiceRow kHoldService{
    "hold",
    "Hold",
    Host::Hold,
    nullptr,
    &Naming::Hold,
    &Naming::HoldConfigPath,
    nullptr,
    {nullptr, nullptr},
    &holdConfigTmpl,
    &holdServiceTmpl,
    "service",
    "service",
    "serviceUnitParams",
    nullptr,
    "",
    "./cmd/hold",
    "tarn-hold",
    8080,
    "/xrpc/_health",
    "HEALTH",
    kHoldDerivedKeys,
};

inline constexpr ServiceRow kScannerService{
    "scanner",
    "Scanner",
    Host::Hold,
    &InfraState::ScannerEnabled,
    &Naming::Scanner,
    &Naming::ScannerConfigPath,
    &Naming::ScannerDataDir,
    {"vulndb", "tmp"},
    &scannerConfigTmpl,
    &scannerServiceTmpl,
    "scanner service",
    "scanner-service",
    "scannerServiceUnitParams",
    "HoldServiceName",
    "scanner",
    "./cmd/scanner",
    "tarn-scanner",
    9090,
    "/healthz",
    "SCANNER_HEALTH",
    kScannerDerivedKeys,
};

inline constexpr ServiceRow kLabelerService{
    "labeler",
    "Labeler",
    Host::Appview,
    &InfraState::LabelerEnabled,
    &Naming::Labeler,
    &Naming::LabelerConfigPath,
    &Naming::LabelerDataDir,
    {nullptr, nullptr},
    &labelerConfigTmpl,
    &labelerServiceTmpl,
    "labeler service",
    "labeler-service",
    "labelerServiceUnitParams",
    "AppviewServiceName",
    "",
    "./cmd/labeler",
    "tarn-labeler",
    0,
    nullptr,
    nullptr,
    {},
};

// Every service: the main services in server order, then the companions.
// Commands that go through them in turn keep this order.
inline constexpr std::array<const ServiceRow*, 4> kServiceCatalogue = {
    &kAppviewService, &kHoldService, &kScannerService, &kLabelerService};

// The main service of a server.
const ServiceRow& mainServiceOn(Host host);
// The companion services of a server that are on in state, in catalogue
// order.
std::vector<const ServiceRow*> companionsOn(Host host, const InfraState& state);
// The services of a server that get a binary: its main service, then the
// companions that are on in state.
std::vector<const ServiceRow*> servicesOn(Host host, const InfraState& state);
// The main service called name ("appview", "hold"), or nullptr.
const ServiceRow* findMainService(std::string_view name);

// A server's name in the tool's messages: its main service's ("appview").
inline const char* hostName(Host host) { return mainServiceOn(host).Name; }
// The record of a server in the state.
ServerState& serverOf(InfraState& state, Host host);
const ServerState& serverOf(const InfraState& state, Host host);

// The shell lines that make a companion's data directory and its
// subdirectories and give them to the service user, without a final line
// break (every path and name a single-quoted shell word):
//   mkdir -p '<dir>/vulndb' '<dir>/tmp'
//   chown -R '<user>:<user>' '<dir>'
std::string dataDirCommands(const ServiceRow& row, const Naming& n);

}  // namespace upcloud
