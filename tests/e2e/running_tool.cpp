/*
 * Spawns the binary with its standard input on a pipe and its output and errors in files of a
 * temporary directory, which the waiting methods read back. The constructor records the child's
 * pid and the pipe's write end; later calls signal, feed or poll that child. Reaping it in wait()
 * sets ended_ and stores the result, after which the pid is no longer signalled.
 */
#include "e2e/running_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "proc/process.h"

namespace upcloud::test {

namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 120s;

template <typename Done>
bool poll(Done done) {
  for (auto until = std::chrono::steady_clock::now() + kBound;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return false;
}

}  // namespace

RunningTool::RunningTool(const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> vars;
  for (const auto& e : proc::currentEnvironment()) {
    auto eq = e.find('=');
    if (eq != std::string::npos) vars[e.substr(0, eq)] = e.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // Only nullopt removes a variable; an empty string keeps it set, as "K=".
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> envStore;
  for (const auto& [k, v] : vars) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once envStore is complete, since growing the vector could move the strings.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = {e2eBinary()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2];
  // Close-on-exec keeps the write end out of the child, which would otherwise never see end of
  // input; the dup2 onto 0 survives the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  const std::string out = dir_.file("out"), err = dir_.file("err");
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  // Ignored signals stay ignored across exec, so each is put back to its default.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  if (::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  input_ = in[1];
}

RunningTool::~RunningTool() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  closeInput();
}

void RunningTool::type(const std::string& text) {
  if (input_ >= 0) (void)!::write(input_, text.data(), text.size());
}

void RunningTool::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void RunningTool::signal(int sig) {
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

bool RunningTool::waitForOutput(const std::string& text) {
  // The poll also ends when the run does, so the file is read again to tell which happened.
  // WNOWAIT leaves the child unreaped, and wait() can still collect its status.
  return poll([&] {
           if (readTextFile(dir_.file("out")).find(text) != std::string::npos) return true;
           // A run that has ended will not print it any more.
           siginfo_t info{};
           return ended_ || (::waitid(P_PID, static_cast<id_t>(pid_), &info,
                                      WEXITED | WNOHANG | WNOWAIT) == 0 &&
                             info.si_pid == pid_);
         }) &&
         readTextFile(dir_.file("out")).find(text) != std::string::npos;
}

bool RunningTool::waitForLock() {
  // The trailing space keeps pid 12 from matching a lock held by 123.
  const std::string holder = std::to_string(pid_) + " ";
  return poll([&] { return readTextFile(e2eStatePath() + ".lock").rfind(holder, 0) == 0; });
}

ToolResult RunningTool::wait() {
  // A child reading to end of input would otherwise never exit.
  closeInput();
  if (!ended_ && pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    // A run killed by SIGKILL (9) gives 137.
    result_.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result_.Out = readTextFile(dir_.file("out"));
    result_.Err = readTextFile(dir_.file("err"));
  }
  return result_;
}

}  // namespace upcloud::test
