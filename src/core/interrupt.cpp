#include "core/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <thread>

namespace upcloud {

namespace {

// Everything the handler touches is a lock-free atomic: safe to read and
// write from a signal handler.
std::atomic<int> requested{0};
std::atomic<bool> installed{false};

struct ChildSlot {
  std::atomic<pid_t> Pid{0};
  std::atomic<int> OwnGroup{0};
};

// The slots for the running children: a chain of blocks that grows when
// every slot is taken, never shrinks and is never freed, so the handler can
// walk it at any moment without a lock.
struct ChildBlock {
  std::array<ChildSlot, 8> Slots;
  std::atomic<ChildBlock*> Next{nullptr};
};
ChildBlock children;

// The block after `block`, added when there is none yet.
ChildBlock* nextBlock(ChildBlock& block) {
  ChildBlock* next = block.Next.load();
  if (next != nullptr) return next;
  auto* fresh = new ChildBlock;
  if (block.Next.compare_exchange_strong(next, fresh)) return fresh;
  delete fresh;  // another thread added one first
  return next;
}

// Passes the signal on to the running children as a terminal would have
// delivered it: a terminal signals the tool's whole foreground group, so a
// child in that group already has it when the signal came from there.
void forward(int sig, bool fromTerminal) {
  for (ChildBlock* block = &children; block != nullptr; block = block->Next.load()) {
    for (auto& slot : block->Slots) {
      pid_t pid = slot.Pid.load();
      if (pid <= 0) continue;
      if (slot.OwnGroup.load() != 0) {
        ::kill(-pid, sig);
      } else if (!fromTerminal) {
        ::kill(pid, sig);
      }
    }
  }
}

// Set by a run whose interrupt needs no notice.
std::atomic<bool> silent{false};

void onSignal(int sig, siginfo_t* info, void*) {
  // Signals the terminal driver sends carry SI_KERNEL; kill() gives SI_USER.
  bool fromTerminal = info != nullptr && info->si_code == SI_KERNEL;
  // A hangup is passed on as the SIGTERM it stands for.
  forward(sig == SIGHUP ? SIGTERM : sig, fromTerminal && sig != SIGHUP);
  if (requested.exchange(1) != 0) ::_exit(kInterruptedExitStatus);
  if (silent.load()) return;
  // Said at once, from the handler (write is async-signal-safe), so the
  // operator knows the key was seen while the run reaches its safe point.
  static constexpr char kInterrupt[] =
      "\nInterrupt received: stopping after the current request (Ctrl-C again to stop now)\n";
  static constexpr char kTerminate[] =
      "\nTermination requested: stopping after the current request (signal again to stop "
      "now)\n";
  const bool interrupt = sig == SIGINT;
  ssize_t written = ::write(STDERR_FILENO, interrupt ? kInterrupt : kTerminate,
                            (interrupt ? sizeof kInterrupt : sizeof kTerminate) - 1);
  (void)written;
}

}  // namespace

void installInterruptHandlers(InterruptNotice notice) {
  if (notice == InterruptNotice::Silent) silent.store(true);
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

bool sleepUnlessInterrupted(std::chrono::steady_clock::duration d) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  const auto until = std::chrono::steady_clock::now() + d;
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    if (interruptRequested()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kSlice));
  }
  return !interruptRequested();
}

void noteChildStarted(pid_t pid, ChildGroup group) {
  for (ChildBlock* block = &children;; block = nextBlock(*block)) {
    for (auto& slot : block->Slots) {
      // The slot is claimed first (with a placeholder the handler skips), so
      // two threads that start children at once never take the same one;
      // the kind is written before the pid, so the handler never reads a
      // slot's pid with the kind of its previous child.
      pid_t expected = 0;
      if (!slot.Pid.compare_exchange_strong(expected, -1)) continue;
      slot.OwnGroup.store(group == ChildGroup::Own ? 1 : 0);
      slot.Pid.store(pid);
      return;
    }
  }
}

void noteChildEnded(pid_t pid) {
  for (ChildBlock* block = &children; block != nullptr; block = block->Next.load()) {
    for (auto& slot : block->Slots) {
      pid_t expected = pid;
      if (slot.Pid.compare_exchange_strong(expected, 0)) return;
    }
  }
}

void resetInterruptsForTesting() {
  requested.store(0);
  silent.store(false);
  if (installed.exchange(false)) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
  }
}

}  // namespace upcloud
