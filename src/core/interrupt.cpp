#include "core/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>

namespace upcloud {

namespace {

// Everything the handler touches is a lock-free atomic: safe to read and
// write from a signal handler.
std::atomic<int> requested{0};
std::atomic<bool> installed{false};

struct ChildSlot {
  std::atomic<pid_t> pid{0};
  std::atomic<int> ownGroup{0};
};
std::array<ChildSlot, 8> children;

// Passes the signal on to the running children as a terminal would have
// delivered it: a terminal signals the tool's whole foreground group, so a
// child in that group already has it when the signal came from there.
void forward(int sig, bool fromTerminal) {
  for (auto& slot : children) {
    pid_t pid = slot.pid.load();
    if (pid <= 0) continue;
    if (slot.ownGroup.load() != 0) {
      ::kill(-pid, sig);
    } else if (!fromTerminal) {
      ::kill(pid, sig);
    }
  }
}

void onSignal(int sig, siginfo_t* info, void*) {
  // Signals the terminal driver sends carry SI_KERNEL; kill() gives SI_USER.
  bool fromTerminal = info != nullptr && info->si_code == SI_KERNEL;
  // A hangup is passed on as the SIGTERM it stands for.
  forward(sig == SIGHUP ? SIGTERM : sig, fromTerminal && sig != SIGHUP);
  if (requested.exchange(1) != 0) ::_exit(kInterruptedExitStatus);
}

}  // namespace

void installInterruptHandlers() {
  if (installed.exchange(true)) return;
  struct sigaction sa {};
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: blocking reads return EINTR
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A closed terminal ends the run as a SIGTERM would: its summary shown
  // (where there is still somewhere to show it), its masters closed.
  ::sigaction(SIGHUP, &sa, nullptr);
}

bool interruptRequested() { return requested.load() != 0; }

Error interruptedError() {
  return Error("interrupted; run the command again to continue", ErrorKind::Interrupted);
}

Status checkInterrupt() {
  if (interruptRequested()) return fail(interruptedError());
  return {};
}

void noteChildStarted(pid_t pid, ChildGroup group) {
  for (auto& slot : children) {
    // The slot is claimed first (with a placeholder the handler skips), so
    // two threads that start children at once never take the same one; the
    // kind is written before the pid, so the handler never reads a slot's
    // pid with the kind of its previous child.
    pid_t expected = 0;
    if (!slot.pid.compare_exchange_strong(expected, -1)) continue;
    slot.ownGroup.store(group == ChildGroup::Own ? 1 : 0);
    slot.pid.store(pid);
    return;
  }
}

void noteChildEnded(pid_t pid) {
  for (auto& slot : children) {
    pid_t expected = pid;
    if (slot.pid.compare_exchange_strong(expected, 0)) return;
  }
}

void resetInterruptsForTesting() {
  requested.store(0);
  if (installed.exchange(false)) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
  }
}

}  // namespace upcloud
