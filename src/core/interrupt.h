// Interrupts of a run. Once a command that changes the deployment has taken
// its run lock, the first SIGINT or SIGTERM does not end the process: it
// marks the run as interrupted, and the run stops at its next safe point
// (after the request in flight and the save that records what it created),
// tells what exists and exits with status 130. The first signal is
// acknowledged at once on standard error ("Interrupt received: stopping
// after the current request (Ctrl-C again to stop now)"); a second one ends
// the process at once.
//
// Child processes get the signal as a terminal would give it: those in a
// process group of their own (which a terminal's Ctrl-C never reaches) are
// sent it by the handler, and so are those in the tool's group when the
// signal did not come from the terminal (a `kill` of the tool alone).
#pragma once

#include <sys/types.h>

#include <chrono>

#include "core/error.h"

namespace upcloud {

// The exit status of an interrupted run: 128 + SIGINT, as shells report it.
inline constexpr int kInterruptedExitStatus = 130;

// Installs the SIGINT and SIGTERM handlers, and SIGHUP's (a closed terminal),
// which counts as SIGTERM; calling it again does nothing.
// Interrupted system calls are not restarted, so a blocking read at a prompt
// returns and the prompt gives up.
// A run that has nothing to stop after the current request (following a
// journal, a remote command) passes InterruptNotice::Silent: the signal then
// ends it without the notice.
enum class InterruptNotice { Shown, Silent };
void installInterruptHandlers(InterruptNotice notice = InterruptNotice::Shown);

// Whether a SIGINT or SIGTERM has arrived since the handlers were installed.
bool interruptRequested();

// "interrupted; run the command again to continue", kind Interrupted.
Error interruptedError();

// Fails with interruptedError() once an interrupt was requested.
[[nodiscard]] Status checkInterrupt();

// Sleeps for d in short slices, so that an interrupt ends the sleep within a
// tenth of a second; false when it was ended that way (at once when the run
// was interrupted already). Every wait and poll of a run sleeps through it.
[[nodiscard]] bool sleepUnlessInterrupted(std::chrono::steady_clock::duration d);

// Where a started child process runs: in the tool's own process group (a
// terminal's signals reach it directly) or in a group of its own (they do
// not; the handler passes them on to the whole group).
enum class ChildGroup { Shared, Own };

// The child-process runner tells the handler which children are running: a
// child is noted after it started and forgotten before it is reaped, from
// any thread. Every running child is tracked, however many there are.
void noteChildStarted(pid_t pid, ChildGroup group);
void noteChildEnded(pid_t pid);

// Tests only: forgets a requested interrupt and restores the default
// dispositions of SIGINT and SIGTERM.
void resetInterruptsForTesting();

}  // namespace upcloud
