// The value types of a run and the naming scheme: every resource name,
// service name and server path of a deployment derives from one word, the
// client name.
#pragma once

#include <string>
#include <vector>

namespace upcloud {

// Derives names and paths from the client name. Pure value type.
struct Naming {
  std::string ClientName;

  // The client name with its first byte upper-cased ("quillon" -> "Quillon").
  std::string DisplayName() const;
  std::string SystemUser() const { return ClientName; }
  std::string InstallDir() const { return "/opt/" + ClientName; }
  std::string ConfigDir() const { return "/etc/" + ClientName; }
  std::string BasePath() const { return "/var/lib/" + ClientName; }
  std::string LogFile() const { return "/var/log/" + ClientName + "-setup.log"; }
  std::string Appview() const { return ClientName + "-appview"; }
  std::string Hold() const { return ClientName + "-hold"; }
  std::string AppviewConfigPath() const { return ConfigDir() + "/appview.yaml"; }
  std::string HoldConfigPath() const { return ConfigDir() + "/hold.yaml"; }
  std::string NetworkName() const { return ClientName + "-private"; }
  std::string LBName() const { return ClientName + "-lb"; }
  std::string Scanner() const { return ClientName + "-scanner"; }
  std::string ScannerConfigPath() const { return ConfigDir() + "/scanner.yaml"; }
  std::string ScannerDataDir() const { return BasePath() + "/scanner"; }
  std::string Labeler() const { return ClientName + "-labeler"; }
  std::string LabelerConfigPath() const { return ConfigDir() + "/labeler.yaml"; }
  std::string LabelerDataDir() const { return BasePath() + "/labeler"; }
  std::string S3Name() const { return ClientName; }
};

// The client name used when the state file records none.
inline constexpr const char* kDefaultClientName = "quillon";

// The settings of one provision run.
struct InfraConfig {
  std::string Zone;
  std::string Plan;
  std::string SSHPublicKey;
  std::string S3SecretKey;
  std::string ClientName;
  std::string BaseDomain;
  std::vector<std::string> RegistryDomains;
  std::string RepoBranch;
  // --lb-plan: the load balancer's plan; empty: the default plan.
  std::string LBPlan;

  // The Naming of ClientName exactly as held (no default applied).
  upcloud::Naming Naming() const { return upcloud::Naming{ClientName}; }
};

// The values substituted into the service configuration templates.
struct ConfigValues {
  std::string S3Endpoint;
  std::string S3Region;
  std::string S3Bucket;
  std::string S3AccessKey;
  std::string S3SecretKey;
  std::string Zone;
  std::string HoldDomain;
  std::string HoldDid;
  std::string BasePath;
  std::string ScannerSecret;
};

// The hold's public domain: zone + ".cove." + base domain.
std::string holdDomainFor(const std::string& zone, const std::string& baseDomain);

}  // namespace upcloud
