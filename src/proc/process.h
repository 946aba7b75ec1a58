// Child processes: every program the tool starts (ssh, scp, go, ssh-keygen)
// goes through run(). Argument vectors only, never a local shell; one poll
// loop feeds standard input, drains the output pipes and enforces the time
// limit. A child never sees the tool's secrets unless its caller hands it an
// environment that holds them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace upcloud::proc {

enum class Input {
  Null,     // /dev/null
  Inherit,  // the tool's own standard input
  Data,     // Launch::StdinData, then end of input
};

enum class Output {
  Inherit,   // the tool's own standard output and standard error
  Combined,  // both streams through one pipe into Outcome::Output, in write order
  Tee,       // each stream copied to the tool's own stream and into Outcome::Output
  Separate,  // standard output into Outcome::Out, standard error into Outcome::Err
};

struct Launch {
  std::string Program;             // a path, or a name looked up on PATH
  std::vector<std::string> Args;   // the arguments after the program name
  std::optional<std::string> Dir;  // working directory; the tool's own when unset
  // The whole environment. When unset, the tool's own without its secrets
  // (childEnvironment()); a caller that means to pass anything else, a
  // secret included, sets it here in full.
  std::optional<std::vector<std::string>> Env;
  proc::Input Input = proc::Input::Null;
  std::string StdinData;
  proc::Output Output = proc::Output::Combined;
  // Zero means no limit. When the limit passes the child's process group is
  // sent SIGKILL and the output collected so far is returned.
  std::chrono::milliseconds Limit{0};
  // Start the child in a process group of its own (required for a limit).
  // Interactive children that need the terminal keep the tool's group.
  bool OwnProcessGroup = true;
  // Start it even after the run was interrupted: only for what an
  // interrupted run must still do to end cleanly (closing its connections).
  bool EvenAfterInterrupt = false;
};

struct Outcome {
  int ExitCode = 0;    // valid when TermSignal == 0 and !TimedOut
  int TermSignal = 0;  // the signal that ended the child, or 0
  bool TimedOut = false;
  std::string Output;  // Combined and Tee
  std::string Out;     // Separate
  std::string Err;     // Separate

  bool success() const { return !TimedOut && TermSignal == 0 && ExitCode == 0; }
  // "exit status N" or "signal: N" (kind ExitStatus, status() = exit code or
  // 128 + signal); only meaningful when !success() and !TimedOut.
  Error exitError() const;
};

// Starts the child and waits for it. Fails only when it cannot be started
// (program not found, bad working directory): "start <program>: <cause>";
// and, once the run was interrupted (core/interrupt.h), without starting it:
// interruptedError(). While it runs, the interrupt handler knows the child
// and passes SIGINT and SIGTERM on to it as a terminal would.
// The tool's stdio buffers are flushed first, so lines printed before the
// call come out before the child's output. The wait ends when the child
// exits: output still held open by a background grandchild is read as far as
// it has arrived, and the grandchild keeps running (a limit kills the whole
// group of a child with ownProcessGroup).
[[nodiscard]] Result<Outcome> run(const Launch& launch);

// run() and then the exit status as an error: success, or exitError().
// A time limit that fired is reported as "<program> timed out" (kind Timeout).
[[nodiscard]] Status runChecked(const Launch& launch);

// The tool's own environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// The variables that hold the tool's own secrets (the API credentials and the
// object storage's secret key); no child process needs them.
inline constexpr const char* kSecretVariables[] = {"UPCLOUD_TOKEN", "UPCLOUD_USERNAME",
                                                   "UPCLOUD_PASSWORD", "UPCLOUD_S3_SECRET"};

// env without the entries of kSecretVariables, in its order.
std::vector<std::string> withoutSecrets(std::vector<std::string> env);

// The environment of the programs the tool starts on its own behalf (go,
// ssh, scp, ssh-keygen): the tool's own without its secrets. What a Launch
// without an env gets.
std::vector<std::string> childEnvironment();

// base followed by overrides, with every entry of base whose name an override
// sets left out, so each name occurs once and the override is in effect for
// every reader (some programs take the first of duplicate entries, others the
// last). Order: the remaining base entries, then overrides as given.
std::vector<std::string> mergeEnvironment(std::vector<std::string> base,
                                          const std::vector<std::string>& overrides);

}  // namespace upcloud::proc
