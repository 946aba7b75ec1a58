// The five command functions. Each owns one run: it loads the state, does its
// work and returns one error value or none; the entry point prints the error.
// Everything a command shows goes through the reporter it is given; in the
// reporter's JSON mode (--output json) provision and status hand it one
// document instead of their text report.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "ui/reporter.h"

namespace upcloud {

// Two-valued switches of the provision and update commands.
enum class Scanner { Off, On };
enum class Labeler { Off, On };
// Whether update restores the previous binary of a service that fails its
// health check (--no-rollback: Off).
enum class Rollback { On, Off };

// What the command line gives each command.
struct ProvisionOptions {
  std::string Token;
  std::string Zone;  // empty: picked interactively
  std::string Plan;  // empty: picked interactively when a server is created
  std::string SSHKeyPath;
  std::string S3Secret;
  Scanner WithScanner = Scanner::Off;
  Labeler WithLabeler = Labeler::Off;
  // --timeout: the deadline of the run's API calls and waits.
  std::chrono::seconds Timeout = std::chrono::minutes(15);
};

struct UpdateOptions {
  std::string Target = "all";  // "all", "appview" or "hold"
  Scanner WithScanner = Scanner::Off;
  Labeler WithLabeler = Labeler::Off;
  Rollback OnFailedHealth = Rollback::On;
  // The API token (--token); empty: the environment's credentials.
  std::string Token = "";
};

struct StatusOptions {
  std::string Token;
  // --check: fail when a server is not started, a service is not active or
  // not healthy, or the load balancer is not running.
  bool Check = false;
};

struct TeardownOptions {
  std::string Token;
  bool Yes = false;            // --yes: confirmed without reading standard input
  bool DeleteStorage = false;  // --delete-storage: the object storage goes too
  // --timeout: the deadline of all the command's API calls and waits.
  std::chrono::seconds Timeout = std::chrono::minutes(10);
};

struct SSHOptions {
  std::string Target;  // "appview" or "hold"
};

[[nodiscard]] Status cmdProvision(const ProvisionOptions& options, ui::Reporter& out);
[[nodiscard]] Status cmdStatus(const StatusOptions& options, ui::Reporter& out);
[[nodiscard]] Status cmdTeardown(const TeardownOptions& options, ui::Reporter& out);
[[nodiscard]] Status cmdUpdate(const UpdateOptions& options, ui::Reporter& out);
[[nodiscard]] Status cmdSSH(const SSHOptions& options, ui::Reporter& out);

}  // namespace upcloud
