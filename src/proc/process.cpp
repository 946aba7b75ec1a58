#include "proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/fsutil.h"
#include "core/interrupt.h"

extern char** environ;

namespace upcloud::proc {

namespace {

using Clock = std::chrono::steady_clock;

// Writing to a child that has closed its standard input must give EPIPE,
// not kill the tool.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd Read, Write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  Pipe p;
  p.Read.fd = fds[0];
  p.Write.fd = fds[1];
  return p;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct Actions {
  posix_spawn_file_actions_t fa;
  Actions() { posix_spawn_file_actions_init(&fa); }
  ~Actions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
  posix_spawnattr_t attr;
  Attr() { posix_spawnattr_init(&attr); }
  ~Attr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

Error Outcome::exitError() const {
  if (TermSignal != 0) {
    return Error("signal: " + std::string(strsignal(TermSignal)), ErrorKind::ExitStatus)
        .withStatus(128 + TermSignal);
  }
  return Error("exit status " + std::to_string(ExitCode), ErrorKind::ExitStatus)
      .withStatus(ExitCode);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> withoutSecrets(std::vector<std::string> env) {
  std::vector<std::string> kept;
  kept.reserve(env.size());
  for (auto& entry : env) {
    bool secret = false;
    for (const char* name : kSecretVariables) {
      std::string_view n(name);
      if (entry.size() > n.size() && entry.compare(0, n.size(), n) == 0 && entry[n.size()] == '=') {
        secret = true;
      }
    }
    if (!secret) kept.push_back(std::move(entry));
  }
  return kept;
}

std::vector<std::string> childEnvironment() { return withoutSecrets(currentEnvironment()); }

std::vector<std::string> mergeEnvironment(std::vector<std::string> base,
                                          const std::vector<std::string>& overrides) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> merged;
  merged.reserve(base.size() + overrides.size());
  for (auto& entry : base) {
    bool overridden = false;
    for (const auto& o : overrides) {
      if (nameOf(o) == nameOf(entry)) {
        overridden = true;
        break;
      }
    }
    if (!overridden) merged.push_back(std::move(entry));
  }
  // An override may itself repeat a name; the last one wins.
  for (size_t i = 0; i < overrides.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < overrides.size(); ++j) {
      if (nameOf(overrides[j]) == nameOf(overrides[i])) later = true;
    }
    if (!later) merged.push_back(overrides[i]);
  }
  return merged;
}

namespace {

// A descriptor that becomes readable when the child exits, or -1 where the
// kernel has none (then the loop checks the child at short intervals).
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// True when the child has ended; it is left to be reaped by waitpid.
bool childExited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // no such child: nothing left to wait for
  }
  return info.si_pid == pid;
}

std::string startCause(const Launch& launch, int rc) {
  if (launch.Dir) {
    struct stat st {};
    if (::stat(launch.Dir->c_str(), &st) != 0) {
      return "working directory " + *launch.Dir + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode))
      return "working directory " + *launch.Dir + ": " + std::strerror(ENOTDIR);
  }
  if (rc == ENOENT && launch.Program.find('/') == std::string::npos) {
    return "executable file not found in $PATH";
  }
  return std::strerror(rc);
}

}  // namespace

namespace {

// A started child: its process id and the tool's ends of its pipes. The
// runner is three parts, as each child goes through them: start() spawns it
// and tells the interrupt handler, waitLoop() feeds its input and drains its
// output until it exits or the limit passes, reap() collects the rest and
// its exit status.
struct Child {
  pid_t Pid = 0;
  Fd Stdin, Stdout, Stderr;
  // Readable once the child exits; unset where the kernel has none.
  Fd Exited;
  size_t StdinOffset = 0;
};

Result<Child> start(const Launch& launch) {
  Actions actions;
  Attr attr;

  Pipe in, out, err;
  if (launch.Input == Input::Data) {
    UC_TRY_ASSIGN(in, makePipe());
    posix_spawn_file_actions_adddup2(&actions.fa, in.Read.fd, 0);
  } else if (launch.Input == Input::Null) {
    posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (launch.Output != Output::Inherit) {
    UC_TRY_ASSIGN(out, makePipe());
    posix_spawn_file_actions_adddup2(&actions.fa, out.Write.fd, 1);
    if (launch.Output == Output::Combined) {
      posix_spawn_file_actions_adddup2(&actions.fa, out.Write.fd, 2);
    } else {
      UC_TRY_ASSIGN(err, makePipe());
      posix_spawn_file_actions_adddup2(&actions.fa, err.Write.fd, 2);
    }
  }
  // Nothing but the three standard streams reaches the child, whatever else
  // the tool has open (sockets of the HTTP client, for instance).
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  if (launch.Dir) posix_spawn_file_actions_addchdir_np(&actions.fa, launch.Dir->c_str());

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  if (launch.OwnProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr.attr, 0);
  }
  posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<std::string> argvStore;
  argvStore.push_back(launch.Program);
  argvStore.insert(argvStore.end(), launch.Args.begin(), launch.Args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Without an environment of the caller's, the child gets the tool's own
  // without its secrets.
  std::vector<std::string> envStore = launch.Env ? *launch.Env : childEnvironment();
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child child;
  int rc = posix_spawnp(&child.Pid, launch.Program.c_str(), &actions.fa, &attr.attr, argv.data(),
                        envp.data());
  if (rc != 0) {
    return fail(Error("start " + launch.Program + ": " + startCause(launch, rc),
                      rc == ENOENT ? ErrorKind::NotFound : ErrorKind::Other));
  }
  noteChildStarted(child.Pid, launch.OwnProcessGroup ? ChildGroup::Own : ChildGroup::Shared);
  child.Exited = Fd(openPidfd(child.Pid));
  child.Stdin = std::move(in.Write);
  child.Stdout = std::move(out.Read);
  child.Stderr = std::move(err.Read);
  // The child's ends close here (in, out and err go out of scope), so the
  // tool sees the end of its output once the child and its own children
  // have closed theirs.
  if (launch.Input == Input::Data) {
    setNonBlocking(child.Stdin.fd);
    if (launch.StdinData.empty()) child.Stdin.reset();
  }
  if (child.Stdout.fd >= 0) setNonBlocking(child.Stdout.fd);
  if (child.Stderr.fd >= 0) setNonBlocking(child.Stderr.fd);
  return child;
}

// Reads what has arrived on one of the child's output pipes into the
// outcome (and, for Tee, the tool's own stream); closes it at its end.
void drain(const Launch& launch, Fd& fd, bool isErr, Outcome& outcome) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n > 0) {
      auto len = static_cast<size_t>(n);
      switch (launch.Output) {
        case Output::Combined:
          outcome.Output.append(buf, len);
          break;
        case Output::Tee:
          (void)writeAll(isErr ? 2 : 1, std::string_view(buf, len));
          outcome.Output.append(buf, len);
          break;
        case Output::Separate:
          (isErr ? outcome.Err : outcome.Out).append(buf, len);
          break;
        case Output::Inherit:
          break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();  // end of stream or a read error
    return;
  }
}

// Writes what the child's standard input takes now; closes it when all of
// the data is written or the child stopped reading.
void feed(const Launch& launch, Child& child, short revents) {
  if (revents & (POLLERR | POLLHUP)) {
    child.Stdin.reset();
    return;
  }
  size_t left = launch.StdinData.size() - child.StdinOffset;
  ssize_t w = ::write(child.Stdin.fd, launch.StdinData.data() + child.StdinOffset, left);
  if (w > 0) child.StdinOffset += static_cast<size_t>(w);
  if (w < 0 && errno != EAGAIN && errno != EINTR) child.Stdin.reset();
  if (child.StdinOffset == launch.StdinData.size()) child.Stdin.reset();
}

// One loop feeds standard input, drains the output pipes and watches the
// child and the limit; it ends when the child has exited (or the limit
// passed), not when the pipes close, so a grandchild that keeps them open
// cannot hold the caller.
void waitLoop(const Launch& launch, Child& child, Outcome& outcome) {
  const bool limited = launch.Limit.count() > 0;
  const auto deadline = Clock::now() + launch.Limit;
  // Without a pidfd the loop wakes up this often to look at the child.
  constexpr int kFallbackTick = 20;
  for (;;) {
    int timeout = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        // A child that ended just as the limit passed has not timed out.
        outcome.TimedOut = !childExited(child.Pid);
        return;
      }
      timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    pollfd fds[4];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1, pidIdx = -1;
    if (child.Stdin.fd >= 0) {
      inIdx = static_cast<int>(n);
      fds[n++] = {child.Stdin.fd, POLLOUT, 0};
    }
    if (child.Stdout.fd >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {child.Stdout.fd, POLLIN, 0};
    }
    if (child.Stderr.fd >= 0) {
      errIdx = static_cast<int>(n);
      fds[n++] = {child.Stderr.fd, POLLIN, 0};
    }
    if (child.Exited.fd >= 0) {
      pidIdx = static_cast<int>(n);
      fds[n++] = {child.Exited.fd, POLLIN, 0};
    } else {
      if (n == 0 && !limited) return;  // nothing to watch: reap() waits
      timeout = timeout < 0 ? kFallbackTick : std::min(timeout, kFallbackTick);
    }
    int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) feed(launch, child, fds[inIdx].revents);
    if (outIdx >= 0 && fds[outIdx].revents != 0) drain(launch, child.Stdout, false, outcome);
    if (errIdx >= 0 && fds[errIdx].revents != 0) drain(launch, child.Stderr, true, outcome);
    if (pidIdx >= 0 ? fds[pidIdx].revents != 0 : childExited(child.Pid)) return;
  }
}

// Kills a child whose limit passed, keeps what it wrote before it ended,
// and collects its exit status.
void reap(const Launch& launch, Child& child, Outcome& outcome) {
  if (outcome.TimedOut) ::kill(launch.OwnProcessGroup ? -child.Pid : child.Pid, SIGKILL);
  if (child.Stdout.fd >= 0) drain(launch, child.Stdout, false, outcome);
  if (child.Stderr.fd >= 0) drain(launch, child.Stderr, true, outcome);
  child.Stdin.reset();
  child.Stdout.reset();
  child.Stderr.reset();

  int status = 0;
  // An ended child is forgotten before it is reaped, so that the handler
  // never signals a process id the system may since have given to another
  // process; one still running (the blocking wait below) is forgotten after.
  const bool ended = childExited(child.Pid);
  if (ended) noteChildEnded(child.Pid);
  while (::waitpid(child.Pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  if (!ended) noteChildEnded(child.Pid);
  if (WIFEXITED(status)) outcome.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.TermSignal = WTERMSIG(status);
  if (outcome.TimedOut) outcome.TermSignal = 0;
}

}  // namespace

Result<Outcome> run(const Launch& launch) {
  // After an interrupt the run only finishes what is in flight.
  if (!launch.EvenAfterInterrupt) UC_TRY(checkInterrupt());
  ignoreSigpipe();
  // The child writes straight to the descriptors; whatever the tool has
  // printed so far must be out before it does.
  std::fflush(stdout);
  std::fflush(stderr);
  UC_TRY_ASSIGN(Child child, start(launch));
  Outcome outcome;
  waitLoop(launch, child, outcome);
  reap(launch, child, outcome);
  return outcome;
}

Status runChecked(const Launch& launch) {
  UC_TRY_ASSIGN(Outcome o, run(launch));
  if (o.TimedOut) return fail(launch.Program + " timed out", ErrorKind::Timeout);
  if (!o.success()) return fail(o.exitError());
  return {};
}

}  // namespace upcloud::proc
