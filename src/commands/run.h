// The shape every command shares: one run context that its steps work on,
// and a list of named steps run in order until one fails.
//
// A step is a function of the command's run record (which starts with the
// RunContext) returning Status. It does one part of the command from start
// to end: its lines, its requests, its saves. A step that does not apply to
// this run returns at once; a step after which nothing is left to do (the
// operator declined) sets Done. The first failing step ends the run with its
// error, unchanged: the error texts are the steps' own.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "cloud/api.h"
#include "cloud/context.h"
#include "core/error.h"
#include "core/interrupt.h"
#include "core/lock.h"
#include "core/naming.h"
#include "core/state.h"
#include "remote/knownhosts.h"
#include "remote/ssh.h"
#include "ui/reporter.h"

namespace upcloud {

struct RunContext {
  explicit RunContext(ui::Reporter& out)
      : Out(out), RemoteAccess(std::make_unique<OpenSSHRemote>(Sharing::PerServer)) {}

  // Where every line of the run goes.
  ui::Reporter& Out;
  // How the run reaches its servers: every ssh and scp call of its steps
  // (remote()). The real one shares one connection per server and closes
  // them when the run record goes, after everything declared after it (a
  // command's own members first), also after an interrupt. A step test puts
  // a double in its place.
  std::unique_ptr<Remote> RemoteAccess;
  // The run's settings: from the flags and the built-in templates for
  // provision, from the state for the other commands.
  InfraConfig Settings;
  // The names of the deployment's resources, services and paths.
  upcloud::Naming Names;
  // The record of the deployment; a step that changes it saves it.
  InfraState State;
  // The API client and the deadline of its calls, for the commands that
  // talk to the API.
  std::optional<cloud::Service> Api;
  cloud::Context Deadline = cloud::Context::background();
  // Set by a step after which the run ends successfully.
  bool Done = false;
  // The run lock, held from the first step of the commands that change the
  // deployment to the end of the run.
  std::optional<RunLock> Lock;
  // Set once State holds what the state file records (or the empty record
  // of a missing file): only then is there anything to save or show.
  bool Loaded = false;
  // Set by a step that ended the run at an interrupt before anything was
  // changed (a question not answered): its error says all there is, with
  // no advice to run the command again.
  bool StoppedUnchanged = false;

  cloud::Service& api() { return *Api; }
  // Also from a step that only reads the run record: the connections are
  // the run's, not the record's.
  Remote& remote() const { return *RemoteAccess; }
};

template <typename Run>
struct Step {
  const char* Name;  // what the step does, in a few words: "object storage"
  Status (*Do)(Run&);
};

// The end of a run that stopped because of an interrupt: saves the state
// when it was loaded and records anything, shows what state.json records,
// and returns interruptedError() (interrupted.cpp).
[[nodiscard]] Status finishInterrupted(RunContext& run);

// Runs the steps in order; stops at the first failure, or successfully once
// a step has set Done. After an interrupt no further step starts.
template <typename Run>
Status runSteps(Run& run, std::span<const Step<Run>> steps) {
  for (const Step<Run>& step : steps) {
    UC_TRY(checkInterrupt());
    UC_TRY(step.Do(run));
    if (run.Done) break;
  }
  return {};
}

// A command's whole run: its run record from the options and the reporter,
// then its steps. A run that stopped early (failed, or ended by a step)
// after an interrupt ends with finishInterrupted(): whatever error the
// interrupt caused, the operator learns that the run was interrupted. The
// run's ssh and scp calls share one connection per server (RunContext::
// remote()), closed when the run ends however it ends (any work the run
// record still waits for goes first).
template <typename Run, typename Options>
Status runCommand(const Options& options, ui::Reporter& out, std::span<const Step<Run>> steps) {
  DeploymentHostKeys hostKeys;
  forgetStateOnDisk();
  Run run(options, out);
  Status result = runSteps(run, steps);
  if (interruptRequested() && (!result || run.Done) && !run.StoppedUnchanged) {
    return finishInterrupted(run);
  }
  return result;
}

}  // namespace upcloud
