/*
 * Starts a child program, feeds its standard input, collects its output and waits for its end, all
 * under one optional time limit. run sets up pipes and spawn attributes, spawns, then serves the
 * pipes in a single poll loop until they are closed, and last reaps the child. Serving input and
 * output in the same loop matters: a child that blocks on a full output pipe would otherwise stop
 * reading its input, and both sides would wait forever. runChecked reduces the outcome to a
 * status.
 */
#include "remote/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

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

// Sole owner of a descriptor; -1 means none. A move leaves -1 behind, so no descriptor is closed
// twice, and run also reads -1 as "this stream is finished".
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
  Fd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of children that other threads start at the same time; a
  // copy held there would delay end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  Pipe p;
  p.read.fd = fds[0];
  p.write.fd = fds[1];
  return p;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Repeats after partial writes and interrupts. On another error the rest is dropped without a
// report, so a closed terminal does not end the run.
void writeFully(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Pairs init with destroy, so the early returns in run release the actions too.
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
  if (termSignal != 0) {
    // Follows the shell's convention: a child ended by SIGKILL (9) gets status 137.
    return Error("signal: " + std::string(strsignal(termSignal)), ErrorKind::ExitStatus)
        .withStatus(128 + termSignal);
  }
  return Error("exit status " + std::to_string(exitCode), ErrorKind::ExitStatus)
      .withStatus(exitCode);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// An error means that the child could not be set up or started. A failing exit and a passed limit
// are not errors here; they are reported in the Outcome.
Result<Outcome> run(const Spec& spec) {
  ignoreSigpipe();
  Actions actions;
  Attr attr;

  Pipe in, out, err;
  if (spec.input == Input::Data) {
    UC_TRY_ASSIGN(in, makePipe());
    posix_spawn_file_actions_adddup2(&actions.fa, in.read.fd, 0);
  } else if (spec.input == Input::Null) {
    posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.output != Output::Inherit) {
    UC_TRY_ASSIGN(out, makePipe());
    posix_spawn_file_actions_adddup2(&actions.fa, out.write.fd, 1);
    if (spec.output == Output::Combined) {
      posix_spawn_file_actions_adddup2(&actions.fa, out.write.fd, 2);
    } else {
      // Tee also takes this branch: with a pipe of its own, standard error can be passed on to the
      // tool's standard error. The order between the two streams in the collected output is then
      // only roughly the order of writing.
      UC_TRY_ASSIGN(err, makePipe());
      posix_spawn_file_actions_adddup2(&actions.fa, err.write.fd, 2);
    }
  }
  // Nothing but the three standard streams reaches the child, whatever else
  // the tool has open (sockets of the HTTP client, for instance).
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  if (spec.dir) posix_spawn_file_actions_addchdir_np(&actions.fa, spec.dir->c_str());

  // An ignored signal stays ignored across exec, so without this reset the child would inherit the
  // ignored SIGPIPE. The mask is emptied for the same reason: it is inherited too.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  if (spec.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which the kill on timeout relies
    // on.
    posix_spawnattr_setpgroup(&attr.attr, 0);
  }
  posix_spawnattr_setflags(&attr.attr, flags);

  // argv and envp only point into these stores, so the stores must stay unchanged until the spawn.
  std::vector<std::string> argvStore;
  argvStore.push_back(spec.program);
  argvStore.insert(argvStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore = spec.env ? *spec.env : std::vector<std::string>();
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, spec.program.c_str(), &actions.fa, &attr.attr, argv.data(),
                        spec.env ? envp.data() : environ);
  // posix_spawnp returns the error number itself. ENOENT can come from the program or from the
  // change of directory, so the directory is checked before the message is settled.
  if (rc != 0) {
    std::string cause = rc == ENOENT && spec.program.find('/') == std::string::npos
                            ? "executable file not found in $PATH"
                            : std::strerror(rc);
    if (rc == ENOENT && spec.dir && ::access(spec.dir->c_str(), F_OK) != 0) {
      cause = "working directory " + *spec.dir + ": " + std::strerror(rc);
    }
    return fail(Error("start " + spec.program + ": " + cause,
                      rc == ENOENT ? ErrorKind::NotFound : ErrorKind::Other));
  }
  // The tool must drop the child's ends: while it held a write end itself, reading would never
  // reach end of file.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  Outcome outcome;
  size_t stdinOffset = 0;
  if (spec.input == Input::Data) {
    setNonBlocking(in.write.fd);
    // With nothing to send, closing gives the child end of file at once.
    if (spec.stdinData.empty()) in.write.reset();
  }
  if (out.read.fd >= 0) setNonBlocking(out.read.fd);
  if (err.read.fd >= 0) setNonBlocking(err.read.fd);

  const bool limited = spec.limit.count() > 0;
  const auto deadline = Clock::now() + spec.limit;

  // Reads until the pipe is empty for now, which needs the non-blocking mode set above. At end of
  // stream it closes the descriptor, and that is what lets the poll loop finish.
  auto drain = [&](Fd& fd, bool isErr) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n > 0) {
        auto len = static_cast<size_t>(n);
        switch (spec.output) {
          case Output::Combined:
            outcome.output.append(buf, len);
            break;
          case Output::Tee:
            writeFully(isErr ? 2 : 1, buf, len);
            outcome.output.append(buf, len);
            break;
          case Output::Separate:
            (isErr ? outcome.err : outcome.out).append(buf, len);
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
  };

  while (in.write.fd >= 0 || out.read.fd >= 0 || err.read.fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    // Closed streams take no slot, so positions vary: once standard input is done, output is at 0
    // and errors at 1, and inIdx stays -1.
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (in.write.fd >= 0) {
      inIdx = static_cast<int>(n);
      fds[n++] = {in.write.fd, POLLOUT, 0};
    }
    if (out.read.fd >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {out.read.fd, POLLIN, 0};
    }
    if (err.read.fd >= 0) {
      errIdx = static_cast<int>(n);
      fds[n++] = {err.read.fd, POLLIN, 0};
    }
    int timeout = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        outcome.timedOut = true;
        break;
      }
      // The cast cuts fractions off, so 1.5 ms left waits 2 ms instead of waking early. The cap
      // keeps the value within an int; a longer limit just goes round again.
      timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // the deadline check at the top decides
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      // The child no longer reads; the input left over is dropped and the run goes on.
      if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
        in.write.reset();
      } else {
        // A write may take only part: of 100000 bytes with 65536 accepted, 34464 remain for the
        // next round. Closing after the last byte tells the child that its input is complete.
        size_t left = spec.stdinData.size() - stdinOffset;
        ssize_t w = ::write(in.write.fd, spec.stdinData.data() + stdinOffset, left);
        if (w > 0) stdinOffset += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) in.write.reset();
        if (stdinOffset == spec.stdinData.size()) in.write.reset();
      }
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) drain(out.read, false);
    if (errIdx >= 0 && fds[errIdx].revents != 0) drain(err.read, true);
  }

  // With its own group the negative pid reaches the child's helpers as well. The drains that
  // follow return as soon as a pipe is empty, so they do not wait for a writer that is still
  // alive.
  if (outcome.timedOut) {
    ::kill(spec.ownProcessGroup ? -pid : pid, SIGKILL);
    // Keep what the child wrote before it was killed.
    if (out.read.fd >= 0) drain(out.read, false);
    if (err.read.fd >= 0) drain(err.read, true);
  }
  in.write.reset();
  out.read.reset();
  err.read.reset();

  int status = 0;
  bool reaped = false;
  // The child may close its output and still run; the limit holds for it too.
  while (limited && !outcome.timedOut) {
    // Asks without blocking, so that the deadline can be checked between two tries.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      reaped = r == pid;
      break;
    }
    if (Clock::now() >= deadline) {
      outcome.timedOut = true;
      ::kill(spec.ownProcessGroup ? -pid : pid, SIGKILL);
      break;
    }
    ::usleep(5000);
  }
  // Blocks for a child without a limit, and also collects one that was just killed, so that no
  // zombie stays.
  while (!reaped && ::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.termSignal = WTERMSIG(status);
  // The kill came from the tool, so it is not shown as a signal that ended the child.
  if (outcome.timedOut) outcome.termSignal = 0;
  return outcome;
}

Status runChecked(const Spec& spec) {
  UC_TRY_ASSIGN(Outcome o, run(spec));
  // Asked first, because run has cleared the signal of a timed-out child and exitError could not
  // tell what happened.
  if (o.timedOut) return fail(spec.program + " timed out", ErrorKind::Timeout);
  if (!o.success()) return fail(o.exitError());
  return {};
}

}  // namespace upcloud::proc
