// The five command functions. Each owns one run: it loads the state, does its
// work and returns one error value or none; the entry point prints the error.
// Everything a command shows goes through the reporter it is given; in the
// reporter's JSON mode (--output json) provision and status hand it one
// document instead of their text report.
#pragma once

#include <chrono>
#include <string>
#include <vector>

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
  // --lb-plan: the load balancer's plan; empty: the default ("essentials").
  std::string LBPlan = std::string();
  // --timeout: the deadline of the run's API calls and waits.
  std::chrono::seconds Timeout = std::chrono::minutes(15);
  // --recover: the deployment id whose labelled resources a state that
  // records nothing is rebuilt from. Given without an id (RecoverAsked with
  // Recover empty): the only deployment of the client name, once confirmed.
  std::string Recover = {};
  bool RecoverAsked = false;
  // --yes: that confirmation given without reading standard input.
  bool Yes = false;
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
  std::string Token;   // --token: for the API's word that the server is still there
  std::string Target;  // "appview" or "hold"; empty: list the targets
  // The command to run there (its words as given after "--"); empty: an
  // interactive login.
  std::vector<std::string> Command;
};

struct LogsOptions {
  std::string Token;    // --token: as for SSHOptions
  std::string Target;   // a service: "appview", "hold", "scanner" or "labeler"
  bool Follow = false;  // -f: follow the journal until Ctrl-C
  int Lines = 50;       // -n: the last lines shown first
  std::string Since;    // --since: journalctl's own time forms; empty: none
};

// An error without text: the entry point prints nothing and exits with its
// status (kind ExitStatus). What `ssh <target> -- command` passes on of the
// command's own exit status, and the 130 of a `logs -f` ended with Ctrl-C.
Error quietExit(int status);

// The journalctl command line run on the server for logs: the unit and every
// value given on the command line quoted as single shell words.
std::vector<std::string> journalCommand(const std::string& unit, const LogsOptions& options);

[[nodiscard]] Status cmdProvision(const ProvisionOptions& options, ui::Reporter& out);
[[nodiscard]] Status cmdStatus(const StatusOptions& options, ui::Reporter& out);
[[nodiscard]] Status cmdTeardown(const TeardownOptions& options, ui::Reporter& out);
[[nodiscard]] Status cmdUpdate(const UpdateOptions& options, ui::Reporter& out);
[[nodiscard]] Status cmdSSH(const SSHOptions& options, ui::Reporter& out);
[[nodiscard]] Status cmdLogs(const LogsOptions& options, ui::Reporter& out);

// --dry-run: what provision, update or teardown would do, shown as a plan
// (commands/plan.h) and worked out from the state, the checks before a run
// and read-only look-ups: no API request that writes, no file written on a
// server, no state saved. True when the run would change anything (or
// might: a part that could not be looked at). Errors: those of the
// command's steps up to its look-ups (settings, state, preflight, pickers).
[[nodiscard]] Result<bool> planProvision(const ProvisionOptions& options, ui::Reporter& out);
[[nodiscard]] Result<bool> planUpdate(const UpdateOptions& options, ui::Reporter& out);
[[nodiscard]] Result<bool> planTeardown(const TeardownOptions& options, ui::Reporter& out);

}  // namespace upcloud
