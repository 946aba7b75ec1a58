// The command tree: turns a command line into one call of a command function,
// or into a text to print (help, version, completion script).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace upcloud::cli {

// What a parsed command line asks for.
struct Invocation {
  enum class Kind { Print, Run };
  Kind Action = Kind::Print;
  // Kind::Print: the text for standard output (help, version, completion).
  std::string Output;
  // Kind::Run: the sub-command and its values.
  std::string Command;
  std::vector<std::string> Args;
  std::string Token, Zone, Plan, SSHKey, S3Secret, LBPlan;
  std::string StatePath;      // --state: empty unless given
  std::string Recover;        // provision --recover: the id, empty when left out
  bool RecoverGiven = false;  // --recover given, with or without an id
  bool WithScanner = false;
  bool WithLabeler = false;
  bool NoRollback = false;
  // teardown: --yes (provision: with --recover alone), --delete-storage, --timeout (unset: the
  // command's own).
  bool Yes = false;
  bool DeleteStorage = false;
  std::optional<std::chrono::seconds> Timeout;
  // --check of status; --debug (persistent); the value of --output/-o of
  // provision and status: "text" (also when not given) or "json".
  bool Check = false;
  bool Debug = false;
  // --dry-run of provision, update and teardown.
  bool DryRun = false;
  std::string Format = "text";
  // logs: -f, -n (50 when not given), --since.
  bool Follow = false;
  int Lines = 50;
  std::string Since;
};

// Parses the arguments after the program name. Checks run in this order:
// sub-command lookup, flags, help, argument rule, required flags. Errors carry
// the exact texts the operator sees after "Error: ".
[[nodiscard]] Result<Invocation> parseCommandLine(const std::vector<std::string>& args);

// Runs a whole command line: parses it, prints help or calls the command
// function, prints an error once on standard error. Returns the exit status:
// 0, 1 after an error, 130 after an interrupt (kind Interrupted); a dry run
// returns 2 when its plan changes anything (kDryRunChangesExitStatus).
inline constexpr int kDryRunChangesExitStatus = 2;
int run(const std::vector<std::string>& args);

}  // namespace upcloud::cli
