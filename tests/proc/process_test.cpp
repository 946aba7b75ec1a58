// The child-process runner with real processes: exit codes and signals,
// start failures, large data on every stream, write order, the time limit
// killing the whole group, and descriptors that must not leak either way.
#include "proc/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace upcloud::proc {
namespace {

using namespace std::chrono_literals;

// The name has no slash, so sh is looked up on PATH. Input, output, limit and environment keep the
// defaults of Launch, and some cases below test exactly those defaults.
Launch sh(const std::string& script) {
  Launch s;
  s.Program = "sh";
  s.Args = {"-c", script};
  return s;
}

// Takes the Launch by value, so f changes a copy and a table entry can be built in one expression.
// An empty {} as the first argument starts from a default Launch.
Launch with(Launch s, const std::function<void(Launch&)>& f) {
  f(s);
  return s;
}

// The directory iterator's own descriptor is counted too. That adds the same one to each call, so
// two counts can be compared, but neither is the exact number.
int openFdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Gone, or a zombie waiting for init: either way no longer running.
bool processEnded(pid_t pid) {
  // 200 polls 10ms apart give the kernel about two seconds to finish a kill that was already sent.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one to find. The state letter comes two characters on: in "123 (sleep) Z 1" the ')'
    // is at 10 and the Z at 12.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

const std::string kMiB(1 << 20, 'x');

// Steps of 7 go through all 26 letters, and i / 4096 shifts the pattern by one more at each
// 4096-byte block. Byte 0 is 'a', byte 1 is 'h' and byte 4096 is 'v', so a block lost or swapped
// with its neighbour shows in a comparison.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Check gets the whole Result, not just the Outcome, so that a case can also expect the start
// itself to fail.
struct RunCase {
  const char* Name;
  proc::Launch Launch;
  std::function<void(const Result<Outcome>&)> Check;
};

TEST(Process, RunsRealChildren) {
  const std::string input = patterned(1 << 20);
  const RunCase cases[] = {
      {"exit status 0", sh("exit 0"),
       [](const Result<Outcome>& r) {
         // A failed ASSERT returns from this lambda alone, so the loop below still runs the
         // remaining cases.
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->success());
       }},
      {"exit status 3", sh("echo out; exit 3"),
       [](const Result<Outcome>& r) {
         // A nonzero exit is still a successful run: the Result holds an Outcome, and exitError()
         // turns that into an Error when asked.
         ASSERT_TRUE(r);
         EXPECT_FALSE(r->success());
         EXPECT_EQ(r->ExitCode, 3);
         EXPECT_EQ(r->Output, "out\n");
         Error e = r->exitError();
         EXPECT_EQ(e.message(), "exit status 3");
         EXPECT_TRUE(e.is(ErrorKind::ExitStatus));
         EXPECT_EQ(e.status(), 3);
       }},
      {"killed by a signal", sh("kill -TERM $$"),
       [](const Result<Outcome>& r) {
         ASSERT_TRUE(r);
         EXPECT_FALSE(r->success());
         EXPECT_EQ(r->TermSignal, SIGTERM);
         EXPECT_EQ(r->exitError().message(), "signal: Terminated");
         // The shell's convention for a death by signal: 128 + 15 = 143 for SIGTERM.
         EXPECT_EQ(r->exitError().status(), 128 + SIGTERM);
       }},
      {"program not on PATH", with({}, [](Launch& s) { s.Program = "no-such-program-here"; }),
       [](const Result<Outcome>& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().message(),
                   "start no-such-program-here: executable file not found in $PATH");
         EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
       }},
      {"program path missing", with({}, [](Launch& s) { s.Program = "/nonexistent/prog"; }),
       [](const Result<Outcome>& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().message(), "start /nonexistent/prog: No such file or directory");
       }},
      {"working directory missing", with(sh("pwd"), [](Launch& s) { s.Dir = "/nonexistent/dir"; }),
       [](const Result<Outcome>& r) {
         ASSERT_FALSE(r);
         // The message names the directory, since the bare "No such file or directory" would read
         // as if sh were missing.
         EXPECT_EQ(r.error().message(),
                   "start sh: working directory /nonexistent/dir: No such file or directory");
         EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
       }},
      {"working directory is a file", with(sh("pwd"), [](Launch& s) { s.Dir = "/etc/passwd"; }),
       [](const Result<Outcome>& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().message(), "start sh: working directory /etc/passwd: Not a directory");
       }},
      {"working directory used", with(sh("pwd"), [](Launch& s) { s.Dir = "/usr/share"; }),
       [](const Result<Outcome>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->Output, "/usr/share\n");
       }},
      {"a megabyte on both streams at once",
       with(
           sh("head -c 1048576 /dev/zero | tr '\\0' x >&2 & head -c 1048576 /dev/zero | tr '\\0' x;"
              " wait"),
           [](Launch& s) { s.Output = Output::Separate; }),
       [](const Result<Outcome>& r) {
         // Each stream carries more than a pipe holds by default, and the shell keeps both open
         // until its wait returns. A runner that read one stream to its end before the other would
         // hang here.
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->success());
         // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of
         // text.
         EXPECT_TRUE(r->Out == kMiB) << r->Out.size();
         EXPECT_TRUE(r->Err == kMiB) << r->Err.size();
       }},
      {"a megabyte through stdin and back",
       with(sh("cat"),
            [&](Launch& s) {
              // cat writes while it still has input to read, so the runner must feed stdin and
              // drain the output at the same time, or both sides block on full pipes.
              s.Input = Input::Data;
              s.StdinData = input;
            }),
       [&](const Result<Outcome>& r) {
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->Output == input) << r->Output.size();
       }},
      {"a child that reads none of its stdin",
       with(sh("exit 0"),
            [&](Launch& s) {
              s.Input = Input::Data;
              s.StdinData = input;
            }),
       [](const Result<Outcome>& r) {
         // Writing to a child that has already gone must neither fail the run nor kill this
         // process with SIGPIPE.
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->success());
       }},
      {"empty stdin data is end of input",
       with(sh("cat; echo end"), [](Launch& s) { s.Input = Input::Data; }),
       [](const Result<Outcome>& r) {
         // cat ends only when the write end of its stdin is closed, so the runner must close it
         // even with nothing to write.
         ASSERT_TRUE(r);
         EXPECT_EQ(r->Output, "end\n");
       }},
      {"null stdin", sh("cat; echo end"),
       [](const Result<Outcome>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->Output, "end\n");
       }},
      {"combined output keeps write order", sh("echo 1; echo 2 >&2; echo 3; echo 4 >&2"),
       [](const Result<Outcome>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->Output, "1\n2\n3\n4\n");
       }},
      {"separate output",
       with(sh("echo 1; echo 2 >&2"), [](Launch& s) { s.Output = Output::Separate; }),
       [](const Result<Outcome>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->Out, "1\n");
         EXPECT_EQ(r->Err, "2\n");
         EXPECT_EQ(r->Output, "");
       }},
      {"environment replaced",
       with(sh("echo \"$A|${B-unset}\""),
            [](Launch& s) { s.Env = std::vector<std::string>{"A=1"}; }),
       [](const Result<Outcome>& r) {
         // ${B-unset} gives "unset" only when B is absent, not when it is empty. sh is found
         // although the new environment has no PATH.
         ASSERT_TRUE(r);
         EXPECT_EQ(r->Output, "1|unset\n");
       }},
      {"only the standard streams reach the child", sh("ls /proc/$$/fd"),
       [](const Result<Outcome>& r) {
         // $$ is the process the runner started, so a descriptor inherited from the test, such as
         // leaky below, would appear as an extra number.
         ASSERT_TRUE(r);
         EXPECT_EQ(r->Output, "0\n1\n2\n");
       }},
      {"limit with outputs closed",
       with(sh("exec >/dev/null 2>&1; sleep 30"), [](Launch& s) { s.Limit = 200ms; }),
       [](const Result<Outcome>& r) {
         // The outputs reach their end at once while the child sleeps on, so the limit must also
         // hold after there is nothing left to read.
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->TimedOut);
         EXPECT_FALSE(r->success());
       }},
      {"limit not reached", with(sh("echo quick"), [](Launch& s) { s.Limit = 10s; }),
       [](const Result<Outcome>& r) {
         ASSERT_TRUE(r);
         EXPECT_FALSE(r->TimedOut);
         EXPECT_EQ(r->Output, "quick\n");
       }},
  };

  // A descriptor the tool holds without close-on-exec must not reach a child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // Counted with leaky open, and counted again before it is closed, so the two numbers differ only
  // by what the runs left open.
  const int before = openFdCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto t0 = std::chrono::steady_clock::now();
    c.Check(run(c.Launch));
    // Well under the 30 seconds of the sleeping child, so a limit that is ignored fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  // Nor may the runner leave any of its own behind.
  EXPECT_EQ(openFdCount(), before);
  ::close(leaky);
}

TEST(Process, LimitKillsTheWholeGroupAndKeepsTheOutput) {
  auto t0 = std::chrono::steady_clock::now();
  // $! puts the background sleep's pid on the first line, which lets the test look for that
  // grandchild after the limit has struck.
  auto r = run(
      with(sh("sleep 30 & echo $!; echo started >&2; wait"), [](Launch& s) { s.Limit = 300ms; }));
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(r->TimedOut);
  // A run ended by its limit is told by TimedOut alone; the signal that ended the child is not
  // reported as its own.
  EXPECT_EQ(r->TermSignal, 0);
  auto nl = r->Output.find('\n');
  ASSERT_NE(nl, std::string::npos) << r->Output;
  EXPECT_EQ(r->Output.substr(nl + 1), "started\n");
  pid_t grandchild = std::stoi(r->Output.substr(0, nl));
  EXPECT_TRUE(processEnded(grandchild)) << "the background sleep survived the limit";

  // run() reports a timeout inside a successful Result, while runChecked() makes it an Error.
  auto checked = runChecked(with(sh("sleep 30"), [](Launch& s) { s.Limit = 100ms; }));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "sh timed out");
  EXPECT_TRUE(checked.error().is(ErrorKind::Timeout));
}

TEST(Process, ReturnsWhenTheChildExitsThoughAGrandchildHoldsItsOutput) {
  auto t0 = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe and keeps it open for 30 seconds, so waiting for
  // end of file would take that long. The child's own exit has to end the run. The pid printed
  // first serves to kill the sleep afterwards.
  auto r = run(sh("sleep 30 & echo $!; echo done"));
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(r->success());
  auto nl = r->Output.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r->Output.substr(nl + 1), "done\n");
  ::kill(std::stoi(r->Output.substr(0, nl)), SIGKILL);
}

TEST(Process, TeeCopiesEachStreamToTheToolsOwnAndCaptures) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::printf("before\n");  // buffered by stdio: must come out before the child's lines
  auto r = run(
      with(sh("echo out1; echo err1 >&2; echo out2"), [](Launch& s) { s.Output = Output::Tee; }));
  // Both captures are ended before the ASSERT, which would otherwise return with the test's own
  // streams still redirected.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "before\nout1\nout2\n");
  EXPECT_EQ(err, "err1\n");
  // Both streams are in the capture; their relative order depends on the
  // scheduling of two pipes, so only each stream's own order is fixed.
  EXPECT_EQ(r->Output.size(), std::string("out1\nerr1\nout2\n").size());
  EXPECT_NE(r->Output.find("err1\n"), std::string::npos);
  EXPECT_LT(r->Output.find("out1\n"), r->Output.find("out2\n"));
}

TEST(Process, MergeEnvironmentLeavesOneEntryPerNameWithTheOverrideLast) {
  struct Case {
    std::vector<std::string> Base, Overrides, Want;
  };
  // Names are compared whole, up to the '=': GOOS=linux removes both GOOS=a and GOOS=b but leaves
  // GOOSX=1. Overrides go after what is left of the base, and of X=1 and X=2 among them the later
  // one stays.
  const Case cases[] = {
      {{"A=1", "GOOS=darwin", "B=2"}, {"GOOS=linux"}, {"A=1", "B=2", "GOOS=linux"}},
      {{"A=1"}, {}, {"A=1"}},
      {{"GOOSX=1", "GOOS=a", "GOOS=b"}, {"GOOS=linux"}, {"GOOSX=1", "GOOS=linux"}},
      {{"A=1"}, {"X=1", "X=2"}, {"A=1", "X=2"}},
      {{"EMPTY="}, {"EMPTY=set"}, {"EMPTY=set"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeEnvironment(c.Base, c.Overrides), c.Want);
}

}  // namespace
}  // namespace upcloud::proc
